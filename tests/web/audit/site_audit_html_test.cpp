// The audit's HTML rules, one small page per boundary.
#include <gtest/gtest.h>

#include "core/http.hpp"
#include "support/hostile_pages.hpp"
#include "support/test_support.hpp"
#include "web/audit/site_audit.hpp"

namespace bv::site_audit {
namespace {

using test::repeat;

// The space after each word matters: it keeps the words apart, and also apart from text that
// follows.
std::string words(std::size_t n) { return repeat("word ", n); }

// A page that passes the document rules, with what a case adds.
std::string page(const std::string& head, const std::string& body, const std::string& html_attrs = " lang=en") {
  // Adds four elements of its own (html, head, meta, body), which the DOM size test subtracts. The
  // attributes go straight after "<html", so they must begin with a space; the default language
  // gives every such page one passed entry.
  return "<!doctype html><html" + html_attrs + "><head><meta charset=utf-8>" + head + "</head><body>" + body +
         "</body></html>";
}

// Keeps both results together: what the rules wrote into the audit, and the resource URLs that
// analyze_html() returned.
struct Analyzed {
  Audit audit;
  Resources found;
};

// The address must parse, since the result is dereferenced directly. With english false the
// titles, details, metric labels and notes are Spanish, so lookups must use the Spanish text.
Analyzed analyze(const std::string& html, const std::string& address = "https://site.test/", bool english = true) {
  Analyzed out{Audit(english), {}};
  out.found = analyze_html(out.audit, html, *url::parse(address));
  return out;
}

// The pointer leads into a.findings. When the audit belongs to a temporary, as in
// finding(analyze(...).audit, ...)->detail, it is valid only to the end of that full expression.
const Finding* finding(const Audit& a, std::string_view title) {
  for (const auto& f : a.findings)
    if (f.title == title) return &f;
  return nullptr;
}
// Matches the whole text of an entry and ignores the pair's first member.
bool passed(const Audit& a, std::string_view text) {
  for (const auto& p : a.passed)
    if (p.second == text) return true;
  return false;
}
// "(none)" cannot be confused with a real value, so a misspelt label fails the comparison instead
// of looking like zero.
std::string metric(const Audit& a, std::string_view label) {
  for (const auto& [l, v] : a.metrics)
    if (l == label) return v;
  return "(none)";
}
std::vector<std::string> hrefs(const std::vector<url::Url>& list) {
  std::vector<std::string> out;
  for (const auto& u : list) out.push_back(u.href());
  return out;
}

// Fixes the order of findings and metrics as well as their content. The 3 DOM elements are html,
// head and body, which an HTML parser creates even for empty input.
TEST(AuditHtml, TheEmptyDocument) {
  const Analyzed r = analyze("");
  std::vector<std::string> titles;
  for (const auto& f : r.audit.findings) titles.push_back(f.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Missing page title", "Missing meta description", "No H1 heading",
                                               "No canonical URL", "Missing Open Graph tags", "No structured data",
                                               "Thin text content", "Document language missing", "Not mobile-friendly",
                                               "Missing <!DOCTYPE html>", "Character encoding not declared",
                                               "No favicon declared"}));
  EXPECT_EQ(r.audit.metrics, (std::vector<std::pair<std::string, std::string>>{{"Words in initial HTML", "0"},
                                                                                {"Images", "0"},
                                                                                {"DOM elements", "3"},
                                                                                {"Internal / external links", "0 / 0"},
                                                                                {"Scripts / stylesheets", "0 / 0"}}));
  EXPECT_TRUE(r.audit.passed.empty());
  EXPECT_TRUE(r.audit.notes.empty());
  EXPECT_EQ(finding(r.audit, "Missing Open Graph tags")->detail, "og:title, og:description, og:image");

  // The Spanish run keeps the same order, so front() is still the title finding and index 2 still
  // the element count.
  const Analyzed es = analyze("", "https://site.test/", false);
  EXPECT_EQ(es.audit.findings.front().title, "Falta el título de la página");
  EXPECT_EQ(es.audit.findings.front().detail, "No hay etiqueta <title>.");
  EXPECT_EQ(es.audit.metrics[2].first, "Elementos DOM");
}

// Accepts 15 to 65 characters, both ends included, after trimming and collapsing white space. A
// title of blanks counts as missing, and one found in the body is accepted.
TEST(AuditHtml, TitleLength) {
  struct Case {
    std::string html;
    std::string outcome;
  };
  // Each "é" takes two bytes in UTF-8, so t65 is 130 bytes long and passes only because characters
  // are counted.
  const std::string t14 = repeat("a", 14), t15 = repeat("a", 15), t65 = repeat("é", 65), t66 = repeat("é", 66);
  const Case cases[] = {
      {page("<title>" + t14 + "</title>", ""), "Title length could be better: \"" + t14 + "\" (14)"},
      {page("<title>" + t15 + "</title>", ""), "pass Title: \"" + t15 + "\""},
      {page("<title>" + t65 + "</title>", ""), "pass Title: \"" + t65 + "\""},
      {page("<title>" + t66 + "</title>", ""), "Title length could be better: \"" + t66 + "\" (66)"},
      {page("<title>   \n </title>", ""), "Missing page title: There is no <title> tag."},
      {page("", "<p>text</p><title>" + t15 + "</title>"), "pass Title: \"" + t15 + "\""},
      {page("<title>  Two\n  words here now  </title>", ""), "pass Title: \"Two words here now\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    const Analyzed r = analyze(c.html);
    const Finding* f = finding(r.audit, "Title length could be better");
    if (!f) f = finding(r.audit, "Missing page title");
    // With no title finding, the title's entry is expected to be the first one passed, ahead of
    // the language entry that page() brings.
    const std::string got = f ? f->title + ": " + f->detail : "pass " + r.audit.passed.front().second;
    EXPECT_EQ(got, c.outcome);
  }
}

// Accepts 50 to 170 characters, both ends included.
TEST(AuditHtml, DescriptionLength) {
  struct Case {
    std::string head;
    std::string outcome;
  };
  auto meta = [](std::size_t n) { return "<meta name=description content=\"" + repeat("d", n) + "\">"; };
  // Only the first description counts: an empty one hides the valid 100-character one after it.
  // The name is matched by case, so "Description" is not found at all.
  const Case cases[] = {
      {meta(49), "Meta description length could be better: 49 characters"},
      {meta(50), "pass"},
      {meta(170), "pass"},
      {meta(171), "Meta description length could be better: 171 characters"},
      {"<meta name=description>" + meta(100), "Missing meta description: Search engines will invent a snippet."},
      {"<meta name=Description content=\"" + repeat("d", 60) + "\">", "Missing meta description: Search engines will invent a snippet."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    const Analyzed r = analyze(page(c.head, ""));
    const Finding* f = finding(r.audit, "Meta description length could be better");
    if (!f) f = finding(r.audit, "Missing meta description");
    // The "?" marks a page that has neither a finding nor the passed entry, so silence is not
    // mistaken for a pass.
    EXPECT_EQ(f ? f->title + ": " + f->detail : (passed(r.audit, "Meta description present") ? "pass" : "?"), c.outcome);
  }
  EXPECT_EQ(finding(analyze(page(meta(49), ""), "https://site.test/", false).audit,
                    "Longitud de la meta descripción mejorable")
                ->detail,
            "49 caracteres");
}

// A skip is a step of more than one level down from the heading before it. h2 to h4 is one; h4
// back to h2 is not, and neither is a first heading of level 3.
TEST(AuditHtml, HeadingsAndTheirOrder) {
  struct Case {
    std::string body;
    bool skipped;
  };
  for (const Case& c : {Case{"<h2>a</h2><h4>b</h4>", true}, Case{"<h3>a</h3><h4>b</h4>", false},
                        Case{"<h4>a</h4><h2>b</h2>", false}, Case{"<h1>a</h1><h3>b</h3>", true},
                        Case{"<h1>a</h1><h2>b</h2><h3>c</h3><h2>d</h2><h3>e</h3>", false}}) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(finding(analyze(page("", c.body)).audit, "Skipped heading levels") != nullptr, c.skipped);
  }
  const Analyzed two = analyze(page("", "<h1>a</h1><h1>b</h1>"));
  EXPECT_EQ(finding(two.audit, "Multiple H1 headings")->detail, "2 H1");

  // The quoted heading is cut at 80 characters after trimming: 79 "x" and the "ñ" remain and
  // "tail" goes. Cutting at 80 bytes would split the two-byte "ñ".
  const std::string long_heading = repeat("x", 79) + "ñ" + "tail";
  const Analyzed one = analyze(page("", "<h1>  " + long_heading + "\n</h1>"));
  EXPECT_TRUE(passed(one.audit, "H1: \"" + repeat("x", 79) + "ñ\"")) << one.audit.passed.front().second;
}

TEST(AuditHtml, SearchTags) {
  // The directive is recognised in capitals, and the detail shows it in lower case.
  const Analyzed robots = analyze(page("<meta name=robots content=\"NOINDEX, follow\">", ""));
  EXPECT_EQ(finding(robots.audit, "Page asks not to be indexed")->detail,
            "<meta name=\"robots\" content=\"noindex, follow\">");
  EXPECT_EQ(finding(robots.audit, "Page asks not to be indexed")->severity, Severity::Critical);

  const Analyzed og = analyze(page("<meta property=og:title content=x>", ""));
  EXPECT_EQ(finding(og.audit, "Missing Open Graph tags")->detail, "og:description, og:image");

  // Open Graph tags count by presence, even without content. The canonical address is quoted as
  // the page wrote it, not resolved.
  const Analyzed complete = analyze(page(
      "<meta property=og:title><meta property=og:description><meta property=og:image>"
      "<link rel=canonical href=\"/x?a=1\"><script type=\"application/ld+json\">{}</script>"
      "<script type='application/ld+json'>{}</script>",
      ""));
  EXPECT_TRUE(passed(complete.audit, "Open Graph tags complete"));
  EXPECT_TRUE(passed(complete.audit, "Canonical: /x?a=1"));
  EXPECT_TRUE(passed(complete.audit, "2 JSON-LD"));
  // A canonical link without an href is treated as no link.
  EXPECT_EQ(finding(analyze(page("<link rel=canonical>", "")).audit, "No canonical URL")->detail, "");
}

// Few words plus a known application root mean a page rendered by script; few words alone mean
// thin content. The two findings exclude each other in these rows, so 39 words inside id=root are
// not also called thin.
TEST(AuditHtml, WordsAndClientRenderedPages) {
  struct Case {
    std::string body;
    std::string words;
    bool rendered_by_script;
    bool thin;
  };
  // The root case turns between 39 and 40 words. In the script row the count is 200 + 1 - 100 =
  // 101, which is thin, while 150 is enough.
  const Case cases[] = {
      {"<div id=root>" + words(39) + "</div>", "39", true, false},
      {"<div id=root>" + words(40) + "</div>", "40", false, true},
      {"<div>" + words(39) + "</div>", "39", false, true},
      {"<app-root></app-root>", "0", true, false},
      {"<div data-reactroot>" + words(150) + "</div>", "150", false, false},
      // 600 bytes of script: the script's one "word" counts, then 100 come off.
      {words(200) + "<script>" + repeat("x", 600) + "</script>", "101", false, true},
      // Texts join without a separator: the style's "xxxxx" and the first word are one.
      {"<style>" + repeat("x", 5) + "</style>" + words(150), "150", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    const Analyzed r = analyze(page("", c.body));
    EXPECT_EQ(metric(r.audit, "Words in initial HTML"), c.words);
    EXPECT_EQ(finding(r.audit, "Content is rendered only by JavaScript") != nullptr, c.rendered_by_script);
    // The note for the reader comes exactly with the finding about client rendering, never alone.
    EXPECT_EQ(r.audit.notes.size(), c.rendered_by_script ? 1u : 0u);
    EXPECT_EQ(finding(r.audit, "Thin text content") != nullptr, c.thin);
  }
  // id=app marks an application root just as id=root does.
  EXPECT_EQ(analyze(page("", "<div id=app></div>"), "https://site.test/", false).audit.notes.front(),
            "Sitio renderizado en el cliente: las comprobaciones de contenido se hicieron sobre el HTML inicial. Abre "
            "la página en el navegador integrado para revisar el contenido renderizado.");
}

// A language attribute holding only a space counts as missing.
TEST(AuditHtml, LanguageAndViewport) {
  EXPECT_NE(finding(analyze(page("", "", " lang=\" \"")).audit, "Document language missing"), nullptr);
  EXPECT_TRUE(passed(analyze(page("", "")).audit, "Language declared in <html lang>"));

  struct Case {
    std::string head;
    std::string outcome;
  };
  // Blanks around "=" and the case of the viewport keys and values do not matter, but the detail
  // quotes the content unchanged. A maximum scale of 2 still allows zooming, and a viewport tag
  // without content is reported as missing.
  const Case cases[] = {
      {"<meta name=viewport content=\"width=device-width, maximum-scale = 1.0\">",
       "Zoom is disabled: width=device-width, maximum-scale = 1.0"},
      {"<meta name=viewport content=\"width=device-width, User-Scalable=NO\">",
       "Zoom is disabled: width=device-width, User-Scalable=NO"},
      {"<meta name=viewport content=\"width=device-width, maximum-scale=2\">", "pass"},
      {"<meta name=viewport>", "Not mobile-friendly: Missing <meta name=\"viewport\">."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const Analyzed r = analyze(page(c.head, ""));
    const Finding* f = finding(r.audit, "Zoom is disabled");
    if (!f) f = finding(r.audit, "Not mobile-friendly");
    EXPECT_EQ(f ? f->title + ": " + f->detail : (passed(r.audit, "Mobile viewport") ? "pass" : "?"), c.outcome);
  }
}

// An empty alt counts as alt text, since it is how HTML marks a decorative image; only an absent
// attribute is reported.
TEST(AuditHtml, Images) {
  // The default size attributes keep the width/height finding out of the cases that are about
  // something else.
  auto images = [](std::size_t without_alt, std::size_t with_alt, const std::string& extra = " width=1 height=1") {
    return repeat("<img src=a.png" + extra + ">", without_alt) + repeat("<img src=b.png alt=\"\"" + extra + ">", with_alt);
  };
  // The severity depends on the share: 3 of 10 is medium, and 4 of 10 below is high.
  const Analyzed three = analyze(page("", images(3, 7, " width=1 height=1 loading=lazy")));
  const Finding* f = finding(three.audit, "Images without alt text");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->severity, Severity::Medium);
  EXPECT_EQ(f->detail, "3/10");
  EXPECT_EQ(metric(three.audit, "Images"), "10");

  const Analyzed four = analyze(page("", images(4, 6, " width=1 height=1 loading=lazy")));
  EXPECT_EQ(finding(four.audit, "Images without alt text")->severity, Severity::High);
  EXPECT_TRUE(passed(analyze(page("", images(0, 2))).audit, "All images have alt text"));
  EXPECT_EQ(analyze(page("", "")).audit.passed.size(), 1u);  // only the language: no images, no alt pass

  struct Lazy {
    std::string body;
    bool finding;
  };
  // The finding needs at least five images and none of them lazy. loading=LAZY does not count, as
  // the value is matched by case, and a single lazy image among five is enough to avoid the
  // finding.
  for (const Lazy& c : {Lazy{images(0, 5), true}, Lazy{images(0, 4), false},
                        Lazy{images(0, 5, " width=1 height=1 loading=LAZY"), true},
                        Lazy{images(0, 4) + "<img alt=x width=1 height=1 loading=lazy>", false}}) {
    const Analyzed r = analyze(page("", c.body));
    const Finding* lazy = finding(r.audit, "No lazy-loaded images");
    EXPECT_EQ(lazy != nullptr, c.finding) << c.body;
    if (lazy) {
      EXPECT_EQ(lazy->detail, "5");
    }
  }
  // An image needs both attributes: the first two have one each and are counted, the third has
  // both.
  const Analyzed sized = analyze(page("", "<img alt=a width=1><img alt=b height=1><img alt=c width=1 height=2>"));
  EXPECT_EQ(finding(sized.audit, "Images without width/height")->detail, "2/3");
}

TEST(AuditHtml, FormsNamesAndFrames) {
  // A label by id, a wrapping label, aria-label and title each name a field. Hidden, submit and
  // image inputs need no label.
  const Analyzed forms = analyze(page(
      "", "<label for=a>A</label><input id=a><input aria-label=b><label><input></label><input title=t>"
          "<input type=hidden><input type=submit><input type=text><select></select><textarea></textarea>"
          "<input type=IMAGE>"));
  // The plain text input, the select and the textarea; type=IMAGE matches case-insensitively.
  EXPECT_EQ(finding(forms.audit, "Form fields without labels")->detail, "3");

  // Counted are the empty button, the link whose image has an empty alt, and the button holding
  // only blanks. An anchor without href is not a link here, and title, aria-label or an image's
  // alt text serves as a name.
  const Analyzed names = analyze(page(
      "", "<button></button><button aria-label=x></button><a href=/a><img alt=\"\"></a><a href=/b><img alt=Home></a>"
          "<a>no href</a><a href=/c title=c></a><button>  </button><a href=/d>go</a>"));
  EXPECT_EQ(finding(names.audit, "Buttons or links without an accessible name")->detail, "3");

  const Analyzed frames = analyze(page("", "<iframe></iframe><iframe title=t></iframe><iframe></iframe>"));
  EXPECT_EQ(finding(frames.audit, "Iframes without title")->detail, "2");
}

TEST(AuditHtml, ScriptsStylesheetsAndDomSize) {
  // Only a.js blocks: b.js is async, c.js deferred, d.js a module, the inline script has no
  // address, and e.js stands in the body. The metric still counts five, all but the inline one.
  const Analyzed scripts = analyze(page(
      "<script src=a.js></script><script src=b.js async></script><script src=c.js defer></script>"
      "<script src=d.js type=module></script><script>inline()</script>",
      "<script src=e.js></script>"));
  EXPECT_EQ(finding(scripts.audit, "Render-blocking scripts")->detail, "1 <script> in <head> without async/defer");
  EXPECT_EQ(metric(scripts.audit, "Scripts / stylesheets"), "5 / 0");
  EXPECT_EQ(finding(analyze(page("<script src=a.js></script>", ""), "https://site.test/", false).audit,
                    "Scripts que bloquean el renderizado")
                ->detail,
            "1 <script> en <head> sin async/defer");

  // Six is the most allowed. rel is read as a list of words, so "preload stylesheet" counts, and
  // the finding counts elements, since five of these share one address.
  const std::string six = repeat("<link rel=stylesheet href=s.css>", 5) + "<link rel=\"preload stylesheet\">";
  EXPECT_EQ(finding(analyze(page(six, "")).audit, "Many stylesheets"), nullptr);
  // Here the case of rel is ignored, which makes this the seventh.
  EXPECT_EQ(finding(analyze(page(six + "<link rel=STYLESHEET>", "")).audit, "Many stylesheets")->detail, "7");

  // Sits on both sides of each limit: over 1500 elements is low, over 3000 is medium. No severity
  // means no finding is expected.
  struct Dom {
    std::size_t elements;
    std::optional<Severity> severity;
  };
  // The page adds html, head, meta and body.
  for (const Dom& c : {Dom{1500, std::nullopt}, Dom{1501, Severity::Low}, Dom{3000, Severity::Low},
                       Dom{3001, Severity::Medium}}) {
    // Takes off the page's own four, so 1501 means 1497 line breaks. A count below 4 would wrap
    // around, as the type is unsigned.
    const Analyzed r = analyze(page("", repeat("<br>", c.elements - 4)));
    EXPECT_EQ(metric(r.audit, "DOM elements"), std::to_string(c.elements));
    const Finding* f = finding(r.audit, "Large DOM");
    // Past this assertion a finding exists exactly when a severity is set, so reading *c.severity
    // below is valid.
    ASSERT_EQ(f != nullptr, c.severity.has_value()) << c.elements;
    if (f) {
      EXPECT_EQ(f->severity, *c.severity);
    }
  }
}

TEST(AuditHtml, DocumentDeclarations) {
  struct Case {
    std::string html;
    bool doctype_missing;
  };
  // The doctype may follow white space, may be in any case and may carry a public identifier, but
  // it must name html and stand before the first tag.
  for (const Case& c : {Case{"  \n<!doctype HTML><title>x</title>", false},
                        Case{"<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\"><p>", false},
                        Case{"<html><!doctype html>", true}, Case{"<!doctype svg>", true}}) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(finding(analyze(c.html).audit, "Missing <!DOCTYPE html>") != nullptr, c.doctype_missing);
  }
  // Built by hand because page() always declares a charset, which would hide the http-equiv form
  // tested here.
  const std::string bare = "<!doctype html><html lang=en><head>";
  EXPECT_EQ(finding(analyze(bare + "<meta http-equiv=content-type content=text/html>").audit,
                    "Character encoding not declared"),
            nullptr);
  EXPECT_EQ(finding(analyze(bare + "<link rel=\"shortcut icon\" href=/f.ico>").audit, "No favicon declared"), nullptr);
  // The detail counts elements, one each of center, font and marquee.
  EXPECT_EQ(finding(analyze(page("", "<center><font>a</font></center><marquee>b</marquee>")).audit,
                    "Deprecated HTML tags")
                ->detail,
            "3");

  // rel goes straight after "_blank", so a value must begin with a space. Either noopener or
  // noreferrer satisfies the rule, in lower case; unsafe says whether the finding is expected.
  struct Rel {
    std::string rel;
    bool unsafe;
  };
  for (const Rel& c : {Rel{" rel=NoOpener", true}, Rel{" rel=\"external noreferrer\"", false}, Rel{"", true},
                       Rel{" rel=noopener", false}}) {
    const Analyzed r = analyze(page("", "<a href=https://x.test/ target=_blank" + c.rel + ">x</a>"));
    EXPECT_EQ(finding(r.audit, "target=_blank links without rel=noopener") != nullptr, c.unsafe) << c.rel;
  }
}

TEST(AuditHtml, ResourcesAndMixedContent) {
  // Holds repeats, a data URL, an address that does not parse and a stylesheet without href. The
  // returned lists drop the repeats and leave out the other three.
  const std::string body =
      "<img src=http://cdn.test/a.png><img src=http://cdn.test/a.png><img src=/b.png><img src=\"data:image/png,x\">"
      "<script src=https://cdn.test/a.js></script><script src=/a.js></script><script src=\"https://cdn.test/a.js\">"
      "</script><link rel=stylesheet href=http://cdn.test/s.css><link rel=stylesheet><img src=\"http://[bad\">";
  const Analyzed secure = analyze(page("", body), "https://site.test/dir/page");
  // Mixed content is counted by element: the same http image twice and the http stylesheet make 3,
  // although the lists below hold only two such addresses.
  EXPECT_EQ(finding(secure.audit, "Mixed content (HTTP on an HTTPS page)")->detail, "3");
  EXPECT_EQ(hrefs(secure.found.images), (std::vector<std::string>{"http://cdn.test/a.png", "https://site.test/b.png"}));
  EXPECT_EQ(hrefs(secure.found.scripts), (std::vector<std::string>{"https://cdn.test/a.js", "https://site.test/a.js"}));
  EXPECT_EQ(hrefs(secure.found.stylesheets), (std::vector<std::string>{"http://cdn.test/s.css"}));
  // The metric follows the lists without repeats: three script tags but two addresses, two
  // stylesheet tags but one address.
  EXPECT_EQ(metric(secure.audit, "Scripts / stylesheets"), "2 / 1");

  // The same body on an http page has nothing to mix, so the rule stays silent.
  const Analyzed plain = analyze(page("", body), "http://site.test/");
  EXPECT_EQ(finding(plain.audit, "Mixed content (HTTP on an HTTPS page)"), nullptr);
}

TEST(AuditHtml, InternalAndExternalLinks) {
  const Analyzed r = analyze(page("", "<a href=#top>top</a><a href=/about#team>team</a><a href=/about>about</a>"
                                      "<a href=mailto:a@site.test>mail</a><a href=http://site.test:8080/x>x</a>"
                                      "<a href=https://cdn.site.test/>cdn</a><a href=https://cdn.site.test/>cdn</a>"
                                      "<a href=\"https://site.test/?q=1\">q</a><a href=javascript:void(0)>js</a>"),
                             "https://site.test/");
  EXPECT_EQ(hrefs(r.found.links), (std::vector<std::string>{"https://site.test/about", "http://site.test:8080/x",
                                                             "https://site.test/?q=1"}));
  // Internal links are counted without repeats, external ones per link: the cdn address stands
  // there twice and gives 2. Links by mailto and javascript are in neither number.
  EXPECT_EQ(metric(r.audit, "Internal / external links"), "3 / 2");
}

// Formatting a page leaves open is reopened by the parser in every later block; past a
// bound the rest of the page is read as plain text, and the audit says so. The 20 KB page
// counted 536,800 elements.
TEST(AuditHtml, OpenFormattingIsReadAsPlainTextPastABound) {
  const Analyzed r = analyze(test::open_formatting_page(20'000));
  EXPECT_LT(std::stoul(metric(r.audit, "DOM elements")), 10'000u);
  ASSERT_EQ(r.audit.notes.size(), 1u);
  EXPECT_EQ(r.audit.notes[0],
            "The page leaves more formatting elements open than a page needs; some of it was read as plain text, and "
            "the element count is that of this reading.");
  // One unclosed tag carried into the next paragraph is ordinary HTML and stays under the bound,
  // so no note appears.
  EXPECT_TRUE(analyze(page("", "<p><b>bold<p>still bold")).audit.notes.empty());
}

// The token is already cancelled when the analysis starts. analyze_html() is called directly
// because analyze() takes no token.
TEST(AuditHtml, AStopEndsTheAnalysis) {
  CancelToken stop;
  stop.cancel();
  Audit audit(true);
  EXPECT_TRUE(test::ends_as_stopped(
      [&] { analyze_html(audit, test::ordinary_page(100'000), *url::parse("https://site.test/"), &stop); }));
}

TEST(AuditHtmlDeathTest, CraftedPagesStayWithinMemory) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // so it does not start with the memory this process has built up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each page is analysed in a child process, so exhausting the memory bound ends the child and
  // shows as a wrong exit code. Only the first 30 characters of the page are printed, as the whole
  // is hundreds of kilobytes long.
  for (const std::string& page : {test::open_formatting_page(100'000), test::nested_quotes_page(400'000)})
    EXPECT_EXIT(test::run_within_memory(96, [&] { analyze(page); }), ::testing::ExitedWithCode(0), "")
        << page.substr(0, 30);
}

}  // namespace
}  // namespace bv::site_audit

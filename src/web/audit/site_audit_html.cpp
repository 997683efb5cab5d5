// The audit's rules over the page's initial HTML. The document is parsed once and its
// elements are indexed by name in one walk; each rule then looks only at the elements
// its selector can match, so a page of 50,000 elements is not walked once per rule.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include <unicode/utf8.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "web/fetch/html.hpp"
#include "web/fetch/page.hpp"
#include "web/audit/site_audit.hpp"

namespace bv::site_audit {
namespace {

namespace html = web_tools::html;
using html::Node;
using html::Selector;

// Keeps Node handles instead of copies of the elements, so the Document must outlive the index;
// analyze_html declares the document first for that reason. The lists are filled in the
// constructor and only read afterwards, which lets the rules share references to them.
class Index {
public:
  explicit Index(const html::Document& doc) {
    // The root goes in first by hand, and its descendants follow. all() is therefore never empty
    // and its front is the root, which the language rule depends on.
    all_.push_back(doc.root());
    for (Node n : html::elements(doc.root())) all_.push_back(n);
    for (Node n : all_) {
      // Names the parser knows are looked up without a copy; others are rare.
      const std::string_view known = html::known_name(n);
      // `name` may be a view into `other`, so `other` has to live until the end of the iteration.
      // An empty known name means the parser has no fixed name for this element.
      const std::string other = known.empty() ? html::name(n) : std::string();
      const std::string_view name = known.empty() ? std::string_view(other) : known;
      // "h2" is stored with level 2, while "hr" and "h7" fail the digit range. Headings get a list
      // of their own because by_name_ splits them by level and so loses the order between an h1
      // and the h3 after it.
      if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') headings_.emplace_back(n, name[1] - '0');
      // The map compares with std::less<>, so a string_view can be looked up directly; a
      // std::string is built only the first time a name appears.
      auto it = by_name_.find(name);
      if (it == by_name_.end()) it = by_name_.emplace(std::string(name), std::vector<Node>()).first;
      it->second.push_back(n);
    }
  }

  const std::vector<Node>& all() const { return all_; }
  const std::vector<Node>& named(std::string_view name) const {
    // Static, so that the reference returned for a name the page does not use stays valid.
    static const std::vector<Node> kNone;
    auto it = by_name_.find(name);
    return it == by_name_.end() ? kNone : it->second;
  }
  // Elements of that name matching the selector, in document order.
  std::vector<Node> matching(std::string_view name, const Selector& selector) const {
    // The name only narrows the candidates. The selector still decides, ancestors included: "head
    // script[src]" asked under "script" leaves out the scripts in the body.
    std::vector<Node> out;
    for (Node n : named(name))
      if (selector.matches(n)) out.push_back(n);
    return out;
  }
  // Returns null when nothing matches; callers test the node before reading its attributes.
  Node first(std::string_view name, const Selector& selector) const {
    for (Node n : named(name))
      if (selector.matches(n)) return n;
    return nullptr;
  }
  // The names must differ from each other, as a repeated one would have its elements counted
  // twice.
  std::size_t count(std::initializer_list<const char*> names, const Selector& selector) const {
    std::size_t c = 0;
    for (const char* name : names)
      for (Node n : named(name))
        if (selector.matches(n)) ++c;
    return c;
  }
  // Headings in document order with their level.
  const std::vector<std::pair<Node, int>>& headings() const { return headings_; }

private:
  std::vector<Node> all_;  // every element, html included, in document order
  std::map<std::string, std::vector<Node>, std::less<>> by_name_;
  std::vector<std::pair<Node, int>> headings_;
};

// Tests presence, not content: an attribute with an empty value is still there.
bool has_attribute(Node n, std::string_view attr) { return html::attribute(n, attr).has_value(); }
std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }
std::string count_text(std::size_t n) { return std::to_string(n); }

void title_rule(Audit& a, const Index& ix) {
  const auto& titles = ix.named("title");
  // Only the first title is read, and its white space is collapsed before measuring, so line
  // breaks and indentation in the source do not add to the length.
  const std::string t = titles.empty() ? std::string() : web_tools::collapse(html::text(titles.front()));
  const std::size_t n = utf8::char_count(t);
  // Reached by a page without a title and by one whose title is only white space.
  if (t.empty()) {
    a.fail(Category::Seo, Severity::High, a.t("Falta el título de la página", "Missing page title"),
           a.t("No hay etiqueta <title>.", "There is no <title> tag."),
           a.t("Agrega un <title> único y descriptivo de 30–60 caracteres.",
               "Add a unique, descriptive <title> of 30–60 characters."));
  } else if (n >= 15 && n <= 65) {
    // The accepted range, 15 to 65, is wider than the advice of 30 to 60, so near misses are not
    // reported: 20 characters pass, 70 are a low finding.
    a.pass(Category::Seo, a.t("Título: ", "Title: ") + in_quotes(t));
  } else {
    a.fail(Category::Seo, Severity::Low, a.t("Longitud del título mejorable", "Title length could be better"),
           in_quotes(t) + " (" + count_text(n) + ")",
           a.t("Apunta a 30–60 caracteres para que no se corte en Google.",
               "Aim for 30–60 characters so search results don't truncate it."));
  }
}

void description_rule(Audit& a, const Index& ix) {
  // Only the first element counts, even when a later one has content.
  Node meta = ix.first("meta", Selector("meta[name=description]"));
  // A missing element, a missing content attribute and a blank one all end up as the empty string,
  // and so as the same medium finding.
  const std::string d = meta ? web_tools::collapse(html::attribute(meta, "content").value_or("")) : std::string();
  const std::size_t n = utf8::char_count(d);
  if (d.empty()) {
    a.fail(Category::Seo, Severity::Medium, a.t("Falta la meta descripción", "Missing meta description"),
           a.t("Los buscadores inventarán un resumen.", "Search engines will invent a snippet."),
           a.t("Agrega <meta name=\"description\"> de 70–160 caracteres que resuma la página.",
               "Add a <meta name=\"description\"> of 70–160 characters summarizing the page."));
  } else if (n >= 50 && n <= 170) {
    // Here too the accepted range, 50 to 170, is wider than the advised 70 to 160: 60 characters
    // pass, 49 do not.
    a.pass(Category::Seo, a.t("Meta descripción presente", "Meta description present"));
  } else {
    a.fail(Category::Seo, Severity::Low,
           a.t("Longitud de la meta descripción mejorable", "Meta description length could be better"),
           count_text(n) + a.t(" caracteres", " characters"), a.t("Apunta a 70–160 caracteres.", "Aim for 70–160 characters."));
  }
}

void heading_rules(Audit& a, const Index& ix) {
  const auto& h1 = ix.named("h1");
  if (h1.empty()) {
    a.fail(Category::Seo, Severity::Medium, a.t("No hay encabezado H1", "No H1 heading"),
           a.t("La página no declara su tema principal.", "The page does not state its main topic."),
           a.t("Usa un único <h1> con el tema principal.", "Use a single <h1> with the main topic."));
  } else if (h1.size() == 1) {
    const std::string t = web_tools::collapse(html::text(h1.front()));
    // The heading is cut to 80 characters so that a long one does not swamp the report.
    a.pass(Category::Seo, "H1: " + in_quotes(utf8::take_chars(t, 80)));
  } else {
    a.fail(Category::Seo, Severity::Low, a.t("Varios H1", "Multiple H1 headings"), count_text(h1.size()) + " H1",
           a.t("Deja un solo <h1> y usa <h2>/<h3> para secciones.", "Keep one <h1> and use <h2>/<h3> for sections."));
  }

  // Zero means that no heading has been seen yet, so a page that starts at H3 has not skipped
  // anything.
  int previous = 0;
  bool skipped = false;
  for (const auto& [node, level] : ix.headings()) {
    // Only going deeper by more than one level counts. H1 then H3 is a skip, as 3 > 1 + 1; H4 back
    // to H2 is not. The flag yields one finding however many skips there are.
    if (previous != 0 && level > previous + 1) skipped = true;
    previous = level;
  }
  if (skipped)
    a.fail(Category::Accessibility, Severity::Low, a.t("Niveles de encabezado saltados", "Skipped heading levels"),
           a.t("Por ejemplo, de H1 a H3 sin H2.", "For example H1 followed by H3 without H2."),
           a.t("Mantén la jerarquía de encabezados en orden.", "Keep heading levels in order."));
}

void search_rules(Audit& a, const Index& ix) {
  Node canonical = ix.first("link", Selector("link[rel=canonical]"));
  // A canonical link without an href takes the failing branch, just like no link at all.
  if (auto href = canonical ? html::attribute(canonical, "href") : std::nullopt) {
    a.pass(Category::Seo, "Canonical: " + *href);
  } else {
    a.fail(Category::Seo, Severity::Low, a.t("Sin URL canónica", "No canonical URL"), "",
           a.t("Agrega <link rel=\"canonical\"> para evitar contenido duplicado.",
               "Add <link rel=\"canonical\"> to avoid duplicate content."));
  }

  // No robots element leaves no record, because pages may be indexed unless they say otherwise.
  if (Node robots = ix.first("meta", Selector("meta[name=robots]"))) {
    // Lowered so that "NOINDEX" is found as well; the finding quotes this lowered text.
    const std::string content = text::to_lower(html::attribute(robots, "content").value_or(""));
    if (content.find("noindex") != std::string::npos)
      a.fail(Category::Seo, Severity::Critical, a.t("La página pide no ser indexada", "Page asks not to be indexed"),
             "<meta name=\"robots\" content=\"" + content + "\">",
             a.t("Quita noindex si la página debe aparecer en buscadores.",
                 "Remove noindex if the page should appear in search results."));
  }

  std::vector<std::string> missing;
  // Each property is looked up separately so that the finding can name exactly those absent. The
  // quotes in the selector are needed because a colon cannot stand in an unquoted attribute value.
  for (const char* property : {"og:title", "og:description", "og:image"})
    if (!ix.first("meta", Selector("meta[property='" + std::string(property) + "']"))) missing.emplace_back(property);
  if (missing.empty()) {
    a.pass(Category::Seo, a.t("Etiquetas Open Graph completas", "Open Graph tags complete"));
  } else {
    a.fail(Category::Seo, Severity::Low, a.t("Faltan etiquetas Open Graph", "Missing Open Graph tags"),
           text::join(missing, ", "),
           a.t("Agrégalas para que los enlaces se vean bien al compartir en redes.",
               "Add them so shared links render well on social networks."));
  }

  // The type is quoted because "/" and "+" are not allowed in an unquoted value.
  const std::size_t json_ld = ix.count({"script"}, Selector("script[type='application/ld+json']"));
  if (json_ld > 0) {
    a.pass(Category::Seo, count_text(json_ld) + " JSON-LD");
  } else {
    a.fail(Category::Seo, Severity::Low, a.t("Sin datos estructurados", "No structured data"), "",
           a.t("Agrega JSON-LD de schema.org (Organization, Product, Article…) para resultados enriquecidos.",
               "Add schema.org JSON-LD (Organization, Product, Article…) for rich results."));
  }
}

bool white_space(UChar32 c) {
  // U8_NEXT gives a negative value for ill-formed bytes. It takes this branch, matches neither
  // test and so counts as part of a word. The range from tab to carriage return also covers line
  // feed, vertical tab and form feed.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return c >= 0 && text::is_whitespace(static_cast<char32_t>(c));
}

// The pieces collapse() would leave between single spaces, counted in place: the body of a
// large page is megabytes, and collapsing it would decode and copy it twice. Text may come
// in pieces of well-formed UTF-8: a word runs on from one piece into the next.
class WordCount {
public:
  // A word is counted at its first character, and in_word_ carries over to the next call. Given
  // "hel" and then "lo you", the first call counts one word, "lo" continues it, the space ends it
  // and "you" makes two.
  void add(std::string_view s) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto length = static_cast<std::int32_t>(s.size());
    // The header has no increment because each path in the body moves i itself.
    for (std::int32_t i = 0; i < length;) {
      if (bytes[i] > ' ' && bytes[i] < 0x80) {
        // A run of ASCII without white space or controls: one word, or the rest of one.
        if (!in_word_) ++words_;
        in_word_ = true;
        // The condition does the advancing, so the body is empty. The loop stops at the first byte
        // outside the run, which the next turn judges; at the end of the piece in_word_ stays set
        // for the piece after it.
        while (++i < length && bytes[i] > ' ' && bytes[i] < 0x80) {
        }
        continue;
      }
      bool space;
      if (bytes[i] < 0x80) {
        // The bytes left for this branch are the space and the controls below it. A control that
        // is not white space counts as part of a word.
        space = bytes[i] == ' ' || (bytes[i] >= '\t' && bytes[i] <= '\r');
        ++i;
      } else {
        UChar32 c;
        // Moves i past the whole sequence, so a character of several bytes is judged once.
        U8_NEXT(bytes, i, length, c);
        space = white_space(c);
      }
      // Only the step from white space, or from the start, into a word adds to the count.
      if (!space && !in_word_) ++words_;
      in_word_ = !space;
    }
  }
  std::size_t words() const { return words_; }

private:
  std::size_t words_ = 0;
  // Must outlive a single add(); resetting it there would count a word split between two pieces
  // twice.
  bool in_word_ = false;
};

// Starts from a fresh state, so it suits text held in one piece. Text that comes in several needs
// one shared WordCount, as in word_count().
std::size_t count_words(std::string_view s) {
  WordCount count;
  count.add(s);
  return count.words();
}

// "Visible" means only that some character is not white space; styles that hide an element are not
// considered.
bool has_visible_text(std::string_view s) { return count_words(s) > 0; }

// Words a search engine reads in the served HTML: the body's text, less about one word
// per six bytes of inline script and style, which that text includes.
std::size_t word_count(const Index& ix) {
  const auto& bodies = ix.named("body");
  // Without a body there is no text to count, and front() below would have no element to return.
  if (bodies.empty()) return 0;
  WordCount count;
  // The pieces go straight into the counter, so the text of the body is never joined into one
  // string.
  html::each_text(bodies.front(), [&](std::string_view piece) { count.add(piece); });
  const std::size_t words = count.words();
  // Limited to the body because code in the head is not part of the body's text and must not be
  // subtracted from it.
  const Selector inline_code("body script, body style");
  std::size_t script_bytes = 0;
  for (const char* name : {"script", "style"})
    for (Node n : ix.matching(name, inline_code)) script_bytes += html::text(n).size();
  // For example, 500 counted words with 1,200 bytes of inline code lose 200 and leave 300.
  const std::size_t discount = script_bytes / 6;
  // The counts are unsigned, so subtracting a larger discount would wrap to a huge number: 10
  // words against a discount of 100 give 0 instead.
  return words > discount ? words - discount : 0;
}

void content_rules(Audit& a, const Index& ix) {
  const std::size_t words = word_count(ix);
  a.metric(a.t("Palabras en el HTML inicial", "Words in initial HTML"), count_text(words));
  const Selector client_root("#root, #app, #__next, [data-reactroot], app-root");
  // These ids and attributes may sit on an element of any name, so this rule goes through the
  // whole list instead of one name's.
  const bool has_root = std::any_of(ix.all().begin(), ix.all().end(), [&](Node n) { return client_root.matches(n); });
  // The two content findings exclude each other. A client root with 10 words is the high finding;
  // with 100 words it drops to the low one below; from 150 words on nothing is recorded.
  if (has_root && words < 40) {
    a.fail(Category::Seo, Severity::High,
           a.t("El contenido se genera solo con JavaScript", "Content is rendered only by JavaScript"),
           a.t("El HTML que reciben los buscadores casi no tiene texto.",
               "The HTML search engines receive has almost no text."),
           a.t("Usa renderizado en servidor o prerenderizado (SSR/SSG) para las páginas públicas.",
               "Use server-side rendering or prerendering (SSR/SSG) for public pages."));
    // The note tells the reader that the other content results describe the served HTML, which on
    // such a page can differ from what a browser shows.
    a.notes.push_back(a.t("Sitio renderizado en el cliente: las comprobaciones de contenido se hicieron sobre el HTML "
                          "inicial. Abre la página en el navegador integrado para revisar el contenido renderizado.",
                          "Client-rendered site: content checks used the initial HTML. Open it in the built-in "
                          "browser to review rendered content."));
  } else if (words < 150) {
    a.fail(Category::Seo, Severity::Low, a.t("Poco contenido de texto", "Thin text content"), count_text(words),
           a.t("Las páginas con más contenido útil suelen posicionar mejor.",
               "Pages with more useful content usually rank better."));
  }
}

void language_and_viewport_rules(Audit& a, const Index& ix) {
  // The front of the list is the root element, put there by the constructor of Index.
  const auto lang = html::attribute(ix.all().front(), "lang");
  // A lang of only white space counts as missing.
  if (lang && !text::trim(*lang).empty()) {
    a.pass(Category::Accessibility, a.t("Idioma declarado en <html lang>", "Language declared in <html lang>"));
  } else {
    a.fail(Category::Accessibility, Severity::Medium, a.t("Falta el idioma del documento", "Document language missing"),
           "<html lang>",
           a.t("Agrega lang=\"es\" (o el idioma real) en <html>.", "Add lang=\"en\" (or the real language) on <html>."));
  }

  Node viewport = ix.first("meta", Selector("meta[name=viewport]"));
  const auto content = viewport ? html::attribute(viewport, "content") : std::nullopt;
  // Covers both a missing element and one without content. The return that follows is required,
  // since the rest of the function dereferences `content`.
  if (!content) {
    a.fail(Category::BestPractices, Severity::High, a.t("No está adaptado a móviles", "Not mobile-friendly"),
           a.t("Falta <meta name=\"viewport\">.", "Missing <meta name=\"viewport\">."),
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">");
    return;
  }
  // White space is dropped and letters lowered so that "User-Scalable = No" is recognised too. The
  // finding still quotes the attribute as the page wrote it.
  std::string squeezed;
  for (char c : *content)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') squeezed += c;
  squeezed = text::ascii_lower(squeezed);
  if (squeezed.find("user-scalable=no") != std::string::npos || squeezed.find("maximum-scale=1") != std::string::npos) {
    a.fail(Category::Accessibility, Severity::Medium, a.t("Se impide hacer zoom", "Zoom is disabled"), *content,
           a.t("Quita user-scalable=no / maximum-scale=1.", "Remove user-scalable=no / maximum-scale=1."));
  } else {
    a.pass(Category::BestPractices, a.t("Viewport para móviles", "Mobile viewport"));
  }
}

void image_rules(Audit& a, const Index& ix) {
  const auto& images = ix.named("img");
  const std::size_t n = images.size();
  std::size_t no_alt = 0, no_size = 0, lazy = 0;
  for (Node img : images) {
    // An empty alt is not counted as missing, because it is the standard way to mark a decorative
    // image.
    if (!has_attribute(img, "alt")) ++no_alt;
    // Both attributes are needed to reserve the space, so lacking either one counts the image
    // once.
    if (!has_attribute(img, "width") || !has_attribute(img, "height")) ++no_size;
    if (html::attribute(img, "loading") == std::optional<std::string>("lazy")) ++lazy;
  }
  a.metric(a.t("Imágenes", "Images"), count_text(n));
  if (no_alt > 0) {
    // Up to three images are medium, and the fourth makes it high. The detail gives the share,
    // such as "4/12".
    a.fail(Category::Accessibility, no_alt <= 3 ? Severity::Medium : Severity::High,
           a.t("Imágenes sin texto alternativo", "Images without alt text"), count_text(no_alt) + "/" + count_text(n),
           a.t("Agrega alt descriptivo (o alt=\"\" si es decorativa).",
               "Add a descriptive alt (or alt=\"\" for decorative images)."));
  } else if (n > 0) {
    // Reached only when there are images, so a page without any earns no pass for its alt texts.
    a.pass(Category::Accessibility, a.t("Todas las imágenes tienen alt", "All images have alt text"));
  }
  if (no_size > 0)
    a.fail(Category::Performance, Severity::Low, a.t("Imágenes sin width/height", "Images without width/height"),
           count_text(no_size) + "/" + count_text(n),
           a.t("Declara width y height para evitar saltos de diseño (CLS).",
               "Declare width and height to avoid layout shifts (CLS)."));
  // Aimed at pages with at least five images; one lazy image is enough to keep this finding away.
  if (lazy == 0 && n >= 5)
    a.fail(Category::Performance, Severity::Low, a.t("Imágenes sin carga diferida", "No lazy-loaded images"), count_text(n),
           a.t("Usa loading=\"lazy\" en imágenes fuera de la primera pantalla.",
               "Use loading=\"lazy\" on below-the-fold images."));
}

void accessibility_rules(Audit& a, const Index& ix) {
  // All label targets are gathered before any field is judged, because a label may come before or
  // after its field.
  std::set<std::string> targets;
  for (Node label : ix.named("label"))
    if (auto f = html::attribute(label, "for")) targets.insert(*f);
  // Hidden inputs are not shown to the user, and the submit, button and image types get their name
  // in other ways than a label. The exclusions belong to the input part alone; every select and
  // textarea is checked.
  const Selector fields(
      "input:not([type=hidden]):not([type=submit]):not([type=button]):not([type=image]), select, textarea");
  std::size_t unlabelled = 0;
  for (const char* name : {"input", "select", "textarea"}) {
    for (Node field : ix.matching(name, fields)) {
      const auto id = html::attribute(field, "id");
      // Any one source of a name is enough. An id helps only when some label points to it, and a
      // label wrapped around the field needs no "for" at all.
      const bool labelled = has_attribute(field, "aria-label") || has_attribute(field, "aria-labelledby") || has_attribute(field, "title") ||
                            (id && targets.count(*id)) || html::has_ancestor_named(field, {"label"});
      if (!labelled) ++unlabelled;
    }
  }
  if (unlabelled > 0)
    a.fail(Category::Accessibility, Severity::Medium,
           a.t("Campos de formulario sin etiqueta", "Form fields without labels"), count_text(unlabelled),
           a.t("Asocia cada campo a un <label for> o aria-label.", "Associate every field with a <label for> or aria-label."));

  // An image inside a button or link can supply its name, but not with an empty alt, which says
  // that the image carries no meaning.
  const Selector named_image("img[alt]:not([alt=''])");
  std::size_t unnamed = 0;
  for (const char* name : {"button", "a"}) {
    for (Node el : ix.named(name)) {
      // An anchor without href is not a link, so it needs no name.
      if (std::string_view(name) == "a" && !has_attribute(el, "href")) continue;
      // Text, aria-label, title and a described image are tried in that order, and the search
      // among the descendants runs only if the others fail.
      const bool named = has_visible_text(html::text(el)) || has_attribute(el, "aria-label") || has_attribute(el, "title") ||
                         html::select_first(el, named_image) != nullptr;
      if (!named) ++unnamed;
    }
  }
  if (unnamed > 0)
    a.fail(Category::Accessibility, Severity::Medium,
           a.t("Botones o enlaces sin nombre accesible", "Buttons or links without an accessible name"), count_text(unnamed),
           a.t("Agrega texto visible o aria-label (por ejemplo en iconos).",
               "Add visible text or aria-label (e.g. on icon buttons)."));

  const std::size_t untitled = ix.count({"iframe"}, Selector("iframe:not([title])"));
  if (untitled > 0)
    a.fail(Category::Accessibility, Severity::Low, a.t("Iframes sin título", "Iframes without title"), count_text(untitled),
           a.t("Agrega title a cada iframe.", "Add a title to each iframe."));
}

void performance_rules(Audit& a, const Index& ix) {
  std::size_t blocking = 0;
  // Limited to external scripts in the head: the parser has to fetch and run those before it
  // reaches the body.
  for (Node script : ix.matching("script", Selector("head script[src]"))) {
    // Module scripts are deferred by default, so they count as non-blocking even without async or
    // defer.
    const bool deferred = has_attribute(script, "async") || has_attribute(script, "defer") ||
                          html::attribute(script, "type") == std::optional<std::string>("module");
    if (!deferred) ++blocking;
  }
  if (blocking > 0)
    a.fail(Category::Performance, Severity::Medium,
           a.t("Scripts que bloquean el renderizado", "Render-blocking scripts"),
           count_text(blocking) + a.t(" <script> en <head> sin async/defer", " <script> in <head> without async/defer"),
           a.t("Agrega defer (o async) o muévelos al final del body.",
               "Add defer (or async) or move them to the end of body."));

  // The ~= operator matches one word of a space-separated list, so rel="alternate stylesheet"
  // counts as well. Six sheets are accepted; the seventh causes the finding.
  const std::size_t sheets = ix.count({"link"}, Selector("link[rel~=stylesheet]"));
  if (sheets > 6)
    a.fail(Category::Performance, Severity::Low, a.t("Muchas hojas de estilo", "Many stylesheets"), count_text(sheets),
           a.t("Combina o divide CSS crítico para reducir peticiones.", "Bundle or inline critical CSS to reduce requests."));

  // Includes the root element, which the index lists first.
  const std::size_t elements = ix.all().size();
  a.metric(a.t("Elementos DOM", "DOM elements"), count_text(elements));
  // 1,500 elements give no finding, 1,501 to 3,000 a low one, and more than that a medium one.
  if (elements > 1500)
    a.fail(Category::Performance, elements <= 3000 ? Severity::Low : Severity::Medium,
           a.t("DOM muy grande", "Large DOM"), count_text(elements),
           a.t("Reduce anidamiento y elementos ocultos; pagina o virtualiza listas largas.",
               "Reduce nesting and hidden elements; paginate or virtualize long lists."));
}

void document_rules(Audit& a, const Index& ix, std::string_view source) {
  // Judged from the source text, after any leading white space. "<!doctype html" is 14 characters
  // long, so only that prefix is lowered, not the whole page; longer forms that begin the same way
  // pass too.
  if (!text::ascii_lower(text::trim_start(source).substr(0, 14)).starts_with("<!doctype html"))
    a.fail(Category::BestPractices, Severity::Low, a.t("Falta <!DOCTYPE html>", "Missing <!DOCTYPE html>"), "",
           a.t("Empieza el documento con <!DOCTYPE html> para evitar el modo quirks.",
               "Start the document with <!DOCTYPE html> to avoid quirks mode."));

  // Accepts both the short charset form and the older http-equiv one.
  if (ix.count({"meta"}, Selector("meta[charset], meta[http-equiv='Content-Type']")) == 0)
    a.fail(Category::BestPractices, Severity::Low, a.t("No se declara la codificación", "Character encoding not declared"),
           "", "<meta charset=\"utf-8\">");

  if (ix.count({"link"}, Selector("link[rel~=icon]")) == 0)
    a.fail(Category::BestPractices, Severity::Low, a.t("Sin favicon declarado", "No favicon declared"), "",
           a.t("Agrega <link rel=\"icon\">.", "Add <link rel=\"icon\">."));

  // The name alone decides here, so the index lists are enough and no selector is needed. The four
  // totals form one finding.
  const std::size_t obsolete = ix.named("font").size() + ix.named("center").size() + ix.named("marquee").size() +
                               ix.named("blink").size();
  if (obsolete > 0)
    a.fail(Category::BestPractices, Severity::Low, a.t("Etiquetas HTML obsoletas", "Deprecated HTML tags"),
           count_text(obsolete),
           a.t("Reemplaza <font>, <center>, <marquee> por CSS.", "Replace <font>, <center>, <marquee> with CSS."));

  std::size_t unsafe = 0;
  for (Node link : ix.matching("a", Selector("a[target=_blank]"))) {
    // A missing rel becomes an empty string and is counted. Either word is enough, because
    // noreferrer implies noopener.
    const std::string rel = html::attribute(link, "rel").value_or("");
    if (rel.find("noopener") == std::string::npos && rel.find("noreferrer") == std::string::npos) ++unsafe;
  }
  if (unsafe > 0)
    a.fail(Category::Security, Severity::Low,
           a.t("Enlaces target=_blank sin rel=noopener", "target=_blank links without rel=noopener"), count_text(unsafe),
           a.t("Agrega rel=\"noopener noreferrer\".", "Add rel=\"noopener noreferrer\"."));
}

// Keeps addresses such as data:, mailto: and javascript: out of the lists, as they cannot be
// probed over the network.
bool web_scheme(const url::Url& u) { return u.scheme == "http" || u.scheme == "https"; }

// Keeps the first appearance of each address; `seen` holds the list's serialized texts.
void add_distinct(std::vector<url::Url>& list, std::unordered_set<std::string>& seen, url::Url address,
                  std::string href) {
  // The second member of insert's result is true only for a new text, so a repeated address is
  // dropped and the list keeps document order.
  if (seen.insert(std::move(href)).second) list.push_back(std::move(address));
}

}  // namespace

// Records the findings and returns the addresses to probe. The stop token goes only to the parser;
// once parsing is done, the rules run to their end.
Resources analyze_html(Audit& a, std::string_view source, const url::Url& page, const CancelToken* cancel) {
  const html::Document doc = html::Document::parse(source, cancel);
  // Noted before any rule runs, because such a reading changes the element count and possibly what
  // the rules find.
  if (doc.flattened())
    a.notes.push_back(a.t("La página deja abiertos más elementos de formato de los que necesita; parte de ella se "
                          "leyó como texto sin formato, y el recuento de elementos es el de esa lectura.",
                          "The page leaves more formatting elements open than a page needs; some of it was read "
                          "as plain text, and the element count is that of this reading."));
  const Index ix(doc);
  // The order of these calls shows in the report: finish() sorts stably, so findings of equal
  // severity and category stay in the order they were added.
  title_rule(a, ix);
  description_rule(a, ix);
  heading_rules(a, ix);
  search_rules(a, ix);
  content_rules(a, ix);
  language_and_viewport_rules(a, ix);
  image_rules(a, ix);
  accessibility_rules(a, ix);
  performance_rules(a, ix);
  document_rules(a, ix, source);

  Resources out;
  const bool secure = page.scheme == "https";
  std::size_t insecure = 0;
  // One row for each kind of resource: the index name, the selector, the attribute holding the
  // address and the list to fill. The lists belong to `out`, which must exist before the table.
  struct Source {
    const char* name;
    const char* selector;
    const char* attribute;
    std::vector<url::Url>* list;
  };
  const Source sources[] = {{"script", "script[src]", "src", &out.scripts},
                            {"link", "link[rel~=stylesheet][href]", "href", &out.stylesheets},
                            {"img", "img[src]", "src", &out.images}};
  for (const auto& s : sources) {
    // Created anew for each kind, so an address used both as a script and as an image appears in
    // both lists.
    std::unordered_set<std::string> seen;
    for (Node n : ix.matching(s.name, Selector(s.selector))) {
      auto resolved = url::resolve(page, html::attribute(n, s.attribute).value_or(""));
      // A reference that does not resolve is skipped without a finding.
      if (!resolved) continue;
      // Counted before de-duplication: each insecure reference is a request the browser blocks or warns about.
      if (secure && resolved->scheme == "http") ++insecure;
      if (web_scheme(*resolved)) {
        // Serialized in a statement of its own: the order in which call arguments are evaluated is
        // not fixed, so href() inside the call might read an address already moved from.
        std::string href = resolved->href();
        add_distinct(*s.list, seen, std::move(*resolved), std::move(href));
      }
    }
  }
  if (insecure > 0)
    a.fail(Category::Security, Severity::High,
           a.t("Contenido mixto (HTTP en página HTTPS)", "Mixed content (HTTP on an HTTPS page)"), count_text(insecure),
           a.t("Carga todos los recursos por https://.", "Load every resource over https://."));

  // A copy without its fragment, so that "#top" and other links within the page compare equal to
  // the page itself and are not probed.
  url::Url self = page;
  self.fragment.reset();
  const std::string self_href = self.href();
  std::size_t external = 0;
  std::unordered_set<std::string> seen_links;
  for (Node n : ix.matching("a", Selector("a[href]"))) {
    auto resolved = url::resolve(page, html::attribute(n, "href").value_or(""));
    // Links such as mailto: stop here and count as neither internal nor external.
    if (!resolved || !web_scheme(*resolved)) continue;
    // Dropped before the comparison and the de-duplication, so "/a#x" and "/a#y" become one
    // address to probe.
    resolved->fragment.reset();
    // Only the host decides: another port or scheme on the same host is still internal, while a
    // subdomain is external.
    if (resolved->host != page.host) {
      // Counted per link and not per address. Three links to one page on another host add 3 here,
      // while three to one page on this host add a single entry to the list.
      ++external;
      continue;
    }
    std::string href = resolved->href();
    if (href == self_href) continue;
    add_distinct(out.links, seen_links, std::move(*resolved), std::move(href));
  }
  // The internal figure is the number of distinct addresses kept for probing, without links back
  // to the page itself.
  a.metric(a.t("Enlaces internos / externos", "Internal / external links"),
           count_text(out.links.size()) + " / " + count_text(external));
  a.metric(a.t("Scripts / hojas de estilo", "Scripts / stylesheets"),
           count_text(out.scripts.size()) + " / " + count_text(out.stylesheets.size()));
  return out;
}

}  // namespace bv::site_audit

/*
 * Tests the functions that judge a page from its HTML text alone: the visible text, the title and
 * the list of smoke checks. Fixed tables pin the edge cases, then random pages compare the
 * production code's single pass with the regular expressions that define what it must find. A last
 * test covers the pattern table itself and its sharing between threads. inspect_html gives three
 * checks in a fixed order and then one for each expected text, which is why the tests can address
 * them by index as well as by name.
 */
#include "verify/page_checks.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <thread>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace bv::web_verify {
namespace {

// The first check of that name wins. The reference points into the caller's vector, which must
// outlive it.
const SmokeCheck& named(const std::vector<SmokeCheck>& checks, const std::string& name) {
  for (const auto& c : checks)
    if (c.name == name) return c;
  // Static, so the returned reference stays valid after the call. Its detail matches no expected
  // one, so an absent check shows up even where a failed check was expected.
  static const SmokeCheck none{"<missing>", false, "<missing>"};
  return none;
}

TEST(PageChecks, VisibleTextAndTitle) {
  struct Case {
    const char* what;
    std::string html;
    std::string visible;
  };
  // A tag ends at the first greater-than sign: of the comment holding one, the part up to that
  // sign goes and the rest stays as text. Blocks and tags leave a space behind, which keeps "a"
  // and "b" apart before white space is collapsed.
  const std::vector<Case> cases = {
      {"only a root element and scripts", R"(<div id="root"></div><script type="module" src="/main.js"></script>)", ""},
      {"hidden blocks go; any of the four names closes",
       "<p>a</p><script>var x = 1;</style><style>p{}</style><noscript>no js</noscript><template><b>t</b></template>"
       "<p>b</p>",
       "a b"},
      {"a script that is never closed stays visible", "<p>Hi</p><script>console.log('x')", "Hi console.log('x')"},
      {"white space of all kinds collapses", "<h1>\u00a0 Hello\n\t</h1>\u3000<p>world</p>\u2028", "Hello world"},
      {"character references are kept as written", "<p>Fish &amp; chips</p>", "Fish &amp; chips"},
      {"comments go with the tags", "<!-- note --><p>x</p><!DOCTYPE html>", "x"},
      {"a comment holding a greater-than sign leaves its tail", "<!-- a > b -->text", "b -->text"},
  };
  for (const auto& c : cases) EXPECT_EQ(visible_text(c.html), c.visible) << c.what;

  std::string long_title(300, 'T');
  struct TitleCase {
    std::string html;
    std::string title;
  };
  const std::vector<TitleCase> titles = {
      {"<html><head><TITLE lang=en>\n   My  app \n\t</TITLE>", "My  app"},
      {"<title>" + long_title + "</title>", std::string(200, 'T')},
      {"<title>\u00e9" + std::string(250, 'e') + "</title>", "\u00e9" + std::string(199, 'e')},
      {"<title><b>bold</b></title><title>second</title>", "<b>bold</b>"},
      {"<p>no title</p>", ""},
  };
  for (const auto& t : titles) EXPECT_EQ(title_of(t.html), t.title) << t.html.substr(0, 40);
}

// The blank check reports all visible characters but decides on letters and digits, of which it
// needs more than two. "OK!" shows 3 characters with 2 letters and fails; two Arabic digits, a
// space and a Chinese character show 4, with 3 that count, and pass.
TEST(PageChecks, InspectHtml) {
  struct Case {
    const char* what;
    std::string html;
    // Each text adds one check against the visible text, with both sides lower-cased. An image's
    // alt text and a script's string are not visible, so they fail; U+0130 becomes i followed by
    // U+0307; an empty text is found in every page.
    std::vector<std::string> expected;
    // name → passed and detail
    std::vector<std::tuple<std::string, bool, std::string>> checks;
  };
  // In the row of seven inputs three count as unlabeled: the one with only a name and the two
  // whose hidden type is not in double quotes. The test id passes because "data-testid=" contains
  // "id=". Of the three look-alike elements only input-x counts, as a hyphen is not a word
  // character.
  const std::vector<Case> cases = {
      {"an empty root is blank", R"(<div id="root"></div><script src="/a.js"></script>)", {},
       {{"Page is not blank", false, "0 visible characters"}}},
      {"two letters are blank", "<p>OK</p>", {}, {{"Page is not blank", false, "2 visible characters"}}},
      {"two letters and a mark are blank", "<p>OK!</p>", {}, {{"Page is not blank", false, "3 visible characters"}}},
      {"three letters are not", "<p>Yes</p>", {}, {{"Page is not blank", true, "3 visible characters"}}},
      {"digits and other scripts count", "<p>\u0661\u0662 \u4e2d</p>", {},
       {{"Page is not blank", true, "4 visible characters"}}},
      {"an overlay word in a script counts even when nothing shows",
       "<p>Fine page</p><script>if (e instanceof ReferenceError) {}</script>", {},
       {{"No error overlay", false, "found \"ReferenceError\""}}},
      {"the first marker in the list order wins",
       "<p>SyntaxError</p><vite-error-overlay></vite-error-overlay>", {},
       {{"No error overlay", false, "found \"vite-error-overlay\""}}},
      {"markers are case-sensitive", "<p>syntaxerror cannot get /</p>", {}, {{"No error overlay", true, ""}}},
      {"a clean page", "<main><h1>Dashboard</h1></main>", {},
       {{"No error overlay", true, ""}, {"Form controls have labels", true, ""}}},
      {"inputs: name only counts; hidden, aria, any id and placeholder do not",
       R"(<input name="q"><input type="hidden" name="t"><INPUT aria-labelledby="l"><input data-testid="x">)"
       R"(<input placeholder="Search"><input type='hidden'><input type=hidden>)",
       {}, {{"Form controls have labels", false, "3 unlabeled input(s)"}}},
      {"text areas, selects, buttons and links never count",
       R"(<textarea></textarea><select></select><button>Go</button><a href="/">x</a><input id="ok">)", {},
       {{"Form controls have labels", true, ""}}},
      {"a word character after the tag name makes another element, a non-ASCII letter too",
       "<input\u00e9><input-x><inputs>", {},
       {{"Form controls have labels", false, "1 unlabeled input(s)"}}},
      {"expected texts: full lower-casing, visible text only",
       "<h1>WELCOME BACK, \u0130STANBUL</h1><img alt=\"Secret\"><script>var hidden = 'Invisible';</script>",
       {"Welcome", "i\u0307stanbul", "Secret", "Invisible", ""},
       {{"Shows \"Welcome\"", true, ""},
        {"Shows \"i\u0307stanbul\"", true, ""},
        {"Shows \"Secret\"", false, ""},
        {"Shows \"Invisible\"", false, ""},
        {"Shows \"\"", true, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto checks = inspect_html(c.html, c.expected);
    // ASSERT, because the fixed indexes below would read past the end of a shorter list.
    ASSERT_EQ(checks.size(), 3 + c.expected.size());
    EXPECT_EQ(checks[0].name, "Page is not blank");
    EXPECT_EQ(checks[1].name, "No error overlay");
    EXPECT_EQ(checks[2].name, "Form controls have labels");
    // A case lists only the checks it is about; the others are not compared.
    for (const auto& [name, passed, detail] : c.checks) {
      const auto& got = named(checks, name);
      EXPECT_EQ(got.passed, passed) << name;
      EXPECT_EQ(got.detail, detail) << name;
    }
  }
}

// The page checks read the markup in one pass of their own; the patterns say what that
// pass must find. Random pages of fragments chosen for their edges: blocks never closed,
// closed by another name, inside tags and attributes; '<' and '>' alone; controls followed
// by word and non-word characters; ill-formed UTF-8 and U+017F (which RE2 folds with 's').
TEST(PageChecks, OnePassReadsAsThePatterns) {
  // Many pieces are left open on purpose: "<input" takes its meaning from the piece that happens
  // to follow, such as a letter, a hyphen or an attribute.
  const std::vector<std::string> fragments = {
      "<", ">", "</", "<>", "<!--", "-->", "<script", "<SCRIPT src=x>", "<sCrIpTs>", "<style>", "</style>",
      "</script>", "</Script >", "<noscript>", "</noscript>", "<template", "</template>", "<p>", "</p>", "<b",
      "<input", "<INPUT id=", "<input>", "<button", "<a", "<a>", "<a\u00e9>", "<select", "<textarea", "<inputs",
      "<input\u00e9", "<input\u00a0", "<input-x", " type=\"hidden\"", " aria-label", " placeholder", " name=q",
      "text", "Ab", "9", "_", " ", "\t", "\n", "\u00a0", "\u3000", "\u2028", "\u00e9", "\u4e2d", "\"", "=",
      "ReferenceError"};
  // The literals are split after \xbf because a hex escape swallows the hex digits that follow it,
  // and the c of "cript" is one.
  const std::vector<std::string> odd = {"\xff", "\xc3", "\xed\xa0\x80", "\xc5\xbf", "<\xc5\xbf" "cript>",
                                        "</\xc5\xbf" "tyle>", "<\xc5\xbf" "elect"};
  const auto& p = patterns();
  // Blocks must go before tags. With the tags removed first, the text inside a script would remain
  // and count as visible.
  auto by_patterns = [&](const std::string& html) {
    std::string text = p[kHiddenBlocks].replaced(html, " ");
    p[kTags].replace_all(text, " ");
    return text;
  };
  // The pattern matches other controls too, so those not starting with "<input" are dropped.
  // Lower-casing the tag first lets INPUT and ID= count, and the markers are searched as plain
  // substrings.
  auto unlabeled_by_pattern = [&](const std::string& html) {
    std::size_t n = 0;
    p[kFormControls].for_each(html, [&](const regex::Match& m) {
      const std::string tag = text::to_lower(m.group(0));
      if (tag.rfind("<input", 0) != 0) return;
      for (const char* marker : {"type=\"hidden\"", "aria-label", "id=", "placeholder"})
        if (tag.find(marker) != std::string::npos) return;
      ++n;
    });
    return n;
  };

  // The seed is fixed and the standard defines mt19937's output, so each run tests the same pages.
  // Plain remainders keep that true across libraries, where the distributions may differ.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 4000; ++round) {
    std::string html;
    const int pieces = 1 + static_cast<int>(rng() % 40);
    // Only every eighth round draws from the odd pieces, for about one piece in six. The other
    // seven rounds stay well-formed UTF-8.
    for (int i = 0; i < pieces; ++i)
      html += round % 8 == 7 && rng() % 6 == 0 ? odd[rng() % odd.size()] : fragments[rng() % fragments.size()];
    SCOPED_TRACE(html);

    // What is left once the patterns have replaced the blocks and tags holds neither, so
    // visible_text only collapses it.
    const std::string visible = visible_text(html);
    ASSERT_EQ(visible, visible_text(by_patterns(html)));

    const auto checks = inspect_html(html, {"ab", "\u00e9"});
    std::size_t chars = 0, alnum = 0;
    for (char32_t c : utf8::decode(visible)) {
      ++chars;
      // std::isalnum is defined only for values that fit an unsigned char, so it is asked for
      // ASCII alone and the Unicode lookup takes the rest.
      alnum += c < 0x80 ? std::isalnum(static_cast<int>(c)) != 0 : text::is_alphanumeric(c);
    }
    EXPECT_EQ(checks[0].detail, std::to_string(chars) + " visible characters");
    EXPECT_EQ(checks[0].passed, alnum > 2);
    const std::size_t unlabeled = unlabeled_by_pattern(html);
    EXPECT_EQ(checks[2].detail, unlabeled == 0 ? std::string() : std::to_string(unlabeled) + " unlabeled input(s)");
    EXPECT_EQ(checks[3].passed, text::to_lower(visible).find("ab") != std::string::npos);
  }
}

TEST(PageChecks, AssetPatternAndSharedTable) {
  const auto& assets = patterns()[kAssets];
  std::vector<std::string> found;
  // Either quote style and any letter case match, and group 1 is the bare address. The link to
  // #top, the script address with a fragment and the image yield nothing.
  assets.for_each(R"(<SCRIPT type="module" src='/a.js'></SCRIPT><link rel="stylesheet" href="/b.css">)"
                  R"(<link href="#top"><script src="/c.js#frag"></script><img src="/d.png">)",
                  [&](const regex::Match& m) { found.emplace_back(m.group(1)); });
  EXPECT_EQ(found, (std::vector<std::string>{"/a.js", "/b.css"}));

  // Concurrent first users share one compiled table.
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed.
  std::vector<const regex::PatternTable*> seen(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      seen[i] = &patterns();
      (void)(*seen[i])[kTitle].ok();
    });
  // The slots may be read only after all threads have been joined.
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  for (std::size_t i = 0; i < patterns().size(); ++i) EXPECT_TRUE(patterns()[i].ok()) << i;
}

}  // namespace
}  // namespace bv::web_verify

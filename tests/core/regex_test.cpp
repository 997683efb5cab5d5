#include "core/regex.hpp"

#include <gtest/gtest.h>

#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <set>
#include <thread>
#include <vector>

#include "core/utf8.hpp"

namespace {

using bv::regex::Regex;

std::string first_match(const Regex& re, std::string_view text) {
  auto m = re.find(text);
  return m ? std::string(m->group(0)) : "<none>";
}

TEST(Regex, UnicodeClassesMatchAfterRewriting) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* match;
  } cases[] = {
      {R"(\w+)", "café_1 x", "café_1"},
      {R"(\w+)", "-Ⓐ٣ǅ-", "Ⓐ٣ǅ"},
      {R"(a\sb)", "a\u00A0b", "a\u00A0b"},        // NBSP
      {R"(a\sb)", "a\u2028b", "a\u2028b"},        // line separator
      {R"(a\sb)", "a\vb", "a\vb"},                // RE2's own \s lacks VT
      {R"(\S+)", "\u3000é\u00A0", "é"},
      {R"([^\s"'#]+)", "x\u00A0y", "x"},          // negated class with \s
      {R"([\S]+)", "\u2029zé\u2029", "zé"},
      {R"([^\S]+)", "ab\u00A0\t c", "\u00A0\t "},
      {R"([\w-]+)", " é-x ", "é-x"},
      {R"([]\s]+)", "a]\u00A0]b", "]\u00A0]"},    // leading ] is literal
      {R"([[:alpha:]\s]+)", "1ab\u00A0c2", "ab\u00A0c"},
      {R"(\\w)", "w \\w", "\\w"},                 // escaped backslash, not a class
      {R"(\Q\w\E)", "é \\w", "\\w"},
      {R"(\w)", "\u200B", "<none>"},              // ZWSP is neither word nor space
      {R"(\s)", "\u200B", "<none>"},
      {R"(\W+)", "é-_ x", "-"},
  };
  for (const auto& c : cases) {
    Regex re(c.pattern);
    ASSERT_TRUE(re.ok()) << c.pattern << ": " << re.error();
    EXPECT_EQ(first_match(re, c.text), c.match) << c.pattern;
  }
  EXPECT_FALSE(Regex(R"([\W])").ok());
}

// The rewritten classes agree with ICU's properties on every scalar value that
// RE2's Unicode tables know about.
TEST(Regex, WordAndSpaceClassesEqualIcuProperties) {
  const Regex word(R"(\A\w\z)");
  const Regex space(R"(\A\s\z)");
  const Regex non_space(R"(\A[\S]\z)");
  UVersionInfo age;
  UVersionInfo known;
  u_versionFromString(known, "14.0");
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    u_charAge(c, age);
    if (memcmp(age, known, sizeof age) > 0) continue;  // newer than RE2's tables
    std::string s;
    bv::utf8::append(s, static_cast<char32_t>(c));
    const int type = u_charType(c);
    const bool is_word = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_M_MASK) ||
                         type == U_DECIMAL_DIGIT_NUMBER || type == U_CONNECTOR_PUNCTUATION ||
                         u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL);
    const bool is_space = u_isUWhiteSpace(c);
    ASSERT_EQ(word.search(s), is_word) << std::hex << c;
    ASSERT_EQ(space.search(s), is_space) << std::hex << c;
    ASSERT_EQ(non_space.search(s), !is_space) << std::hex << c;
  }
}

TEST(Regex, WordBoundaryStaysAscii) {
  // Deliberate: RE2 has no Unicode \b, so "é" does not count as a word character for
  // \b and a boundary is seen between "é" and "s". A Unicode engine finds no match.
  EXPECT_TRUE(Regex(R"(\bsk)").search("ésk"));
  EXPECT_FALSE(Regex(R"(\bsk)").search("ask"));
}

TEST(Regex, TellsNonParticipatingGroupsFromEmptyOnes) {
  Regex re(R"((a)|(b)())");
  auto m = re.find("xb");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin(), 1u);
  EXPECT_FALSE(m->participated(1));
  EXPECT_TRUE(m->participated(2));
  EXPECT_EQ(m->group(2), "b");
  EXPECT_TRUE(m->participated(3));
  EXPECT_EQ(m->group(3), "");
  EXPECT_FALSE(m->participated(4));  // no such group
}

TEST(Regex, ReplacesWithDollarBraceGroups) {
  Regex re(R"((\w+)=(\d+)?)");
  EXPECT_EQ(re.replaced("é=1 b= c", "${1}:[${2}]"), "é:[1] b:[] c");
  // Only ${N} is special: other dollars and backslashes are literal.
  EXPECT_EQ(re.replaced("k=1", R"($1 \1 ${x} $)"), R"($1 \1 ${x} $)");
  std::string untouched = "nothing here";
  EXPECT_EQ(re.replace_all(untouched, "${1}"), 0u);
  EXPECT_EQ(untouched, "nothing here");
  EXPECT_THROW(re.replaced("k=1", "${3}"), std::invalid_argument);
}

TEST(Regex, IteratesNonOverlappingMatches) {
  std::vector<std::pair<size_t, size_t>> spans;
  Regex(R"(a*)").for_each("baa€a€", [&](const bv::regex::Match& m) { spans.emplace_back(m.begin(), m.end()); });
  // No empty match directly after a match; an empty match steps over a whole character.
  const std::vector<std::pair<size_t, size_t>> expected{{0, 0}, {1, 3}, {6, 7}, {10, 10}};
  EXPECT_EQ(spans, expected);
  EXPECT_EQ(Regex(R"(\d+)").find_all("a1b22c").size(), 2u);
  auto m = Regex(R"(\bx)").find("ax x", 1);  // context before `from` still counts for \b
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin(), 3u);
}

TEST(Regex, PatternTableCompilesOnceAcrossThreads) {
  static const bv::regex::PatternTable table("static test pattern", {R"(\w+)", R"(\s+)"});
  std::vector<const std::vector<Regex>*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &table.get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table[1].search("a\u00A0b"));
}

TEST(RegexDeathTest, FixedPatternFailureStopsWithTheTableMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(bv::regex::must_compile("(", "static redaction pattern"), "static redaction pattern");
  bv::regex::PatternTable broken("static symbol pattern", {"ok", "[unclosed"});
  EXPECT_DEATH(broken.get(), "static symbol pattern");
}

}  // namespace

#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using namespace std::string_literals;
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xC3" "b", "a" + R + "b"},                       // 2-byte sequence split by ASCII
      {"\xE2\x82" "\xE2\x82\xAC", R + "\xE2\x82\xAC"},    // truncated 3-byte, then a whole one
      {"\xC0\xAF", R + R},                                // overlong: C0 never starts a sequence
      {"\xE0\x80\xAF", R + R + R},                        // overlong 3-byte: E0 needs A0..BF next
      {"\xED\xA0\x80", R + R + R},                        // UTF-16 surrogate D800
      {"\xF0\x9F\x98", R},                                // truncated 4-byte at the end
      {"\xF0\x9F\x98x", R + "x"},                         // truncated 4-byte before ASCII
      {"\xF4\x90\x80\x80", R + R + R + R},                // above U+10FFFF
      {"\xFF\x80", R + R},
      // The example of the Unicode standard, Table 3-8.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"nul\0byte"s, "nul\0byte"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bv::utf8::lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(bv::utf8::is_valid(c.in), c.in == c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(bv::utf8::is_valid(bv::utf8::lossy(c.in)));
  }
}

// Long ASCII runs are checked a word at a time: a fault or a character of several bytes
// at any offset, against any alignment of the run, is still seen.
TEST(Utf8, ValidityHoldsAtEveryOffsetOfALongAsciiRun) {
  const std::string run(40, 'a');
  for (std::size_t at = 0; at <= run.size(); ++at) {
    for (const std::string& bad : {"\xFF"s, "\x80"s, "\xC3"s, "\xE2\x82"s, "\xED\xA0\x80"s}) {
      std::string text = run;
      text.insert(at, bad);
      EXPECT_FALSE(bv::utf8::is_valid(text)) << at << " " << testing::PrintToString(bad);
    }
    for (const std::string& good : {"\xC3\xA9"s, "\xE2\x82\xAC"s, "\xF0\x9F\x98\x80"s, "\x7F"s}) {
      std::string text = run;
      text.insert(at, good);
      EXPECT_TRUE(bv::utf8::is_valid(text)) << at << " " << testing::PrintToString(good);
    }
  }
  EXPECT_TRUE(bv::utf8::is_valid(""));
  EXPECT_FALSE(bv::utf8::is_valid(std::string(17, 'a') + "\xF0\x9F\x98"));
}

TEST(Utf8, CountsAndCutsByCharacters) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(bv::utf8::char_count(text), 5u);
  EXPECT_EQ(bv::utf8::char_count(""), 0u);
  EXPECT_EQ(bv::utf8::take_chars(text, 0), "");
  EXPECT_EQ(bv::utf8::take_chars(text, 2), "a\xC3\xA9");
  EXPECT_EQ(bv::utf8::take_chars(text, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(bv::utf8::take_chars(text, 99), text);
}

TEST(Utf8, TruncatesBytesOnCharacterBoundaries) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // boundaries 0 1 3 6 10 11
  const std::size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 11, 11};
  for (std::size_t max = 0; max < std::size(expected); ++max) {
    EXPECT_EQ(bv::utf8::truncate_bytes(text, max).size(), expected[max]) << "max " << max;
  }
}

TEST(Utf8, DecodeEncodeRoundTrip) {
  const std::string text = "x\xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_EQ(bv::utf8::decode(text), U"x\u00E9\U0001F600");
  EXPECT_EQ(bv::utf8::encode(U"x\u00E9\U0001F600"), text);
  EXPECT_EQ(bv::utf8::decode("\xC3"), U"\uFFFD");
  std::string out;
  bv::utf8::append(out, 0xD800);  // a lone surrogate is not a scalar value
  EXPECT_EQ(out, R);
}

TEST(Utf8, PathTextReplacesInvalidBytes) {
  EXPECT_EQ(bv::utf8::path_text(std::filesystem::path("dir/caf\xE9.txt")), "dir/caf" + R + ".txt");
  EXPECT_EQ(bv::utf8::path_text(std::filesystem::path("/tmp/\xC3\xA9")), "/tmp/\xC3\xA9");
}

}  // namespace

/*
 * Checks the text helpers against Unicode rules: full lower-casing, trimming by the White_Space
 * property, and the alphanumeric, uppercase and space tests on single code points. An ASCII-only
 * lower-casing stands beside them.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include "core/utf8.hpp"

namespace {

TEST(Text, LowerCasingIsFullAndContextSensitive) {
  EXPECT_EQ(bv::text::to_lower("ΣΑΣ"), "σας");  // final sigma
  const std::string dotted = bv::text::to_lower("İ");  // one-to-many: i + U+0307
  EXPECT_EQ(dotted, "i\xCC\x87");
  // One character became two, so a character offset taken before lowering may not fit the result.
  EXPECT_EQ(bv::utf8::char_count(dotted), 2u);
  EXPECT_EQ(bv::text::to_lower("Straße ÀÉ ǅ"), "straße àé ǆ");
  EXPECT_EQ(bv::text::to_lower("I"), "i");  // root locale, not Turkish
  EXPECT_EQ(bv::text::to_lower(""), "");
  EXPECT_EQ(bv::text::to_lower("ABC-xyz"), "abc-xyz");
  // The literal is split because \xC3B would be read as a single hex escape.
  EXPECT_EQ(bv::text::to_lower("A\xFF\xC3" "B"), "a\xFF\xC3" "b");  // ill-formed bytes pass through
}

TEST(Text, AsciiLowerLeavesOtherBytes) {
  // Only the bytes of A to Z change, so À and É keep their case here, unlike in to_lower.
  EXPECT_EQ(bv::text::ascii_lower("ID_RSA.PEM ÀÉ"), "id_rsa.pem ÀÉ");
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  // Only the ends are trimmed: the space between x and y stays.
  EXPECT_EQ(bv::text::trim("\u00A0\u2028 \t x y\u3000\u0085\n"), "x y");
  EXPECT_EQ(bv::text::trim("\u200Bx\u200B"), "\u200Bx\u200B");  // ZWSP is not White_Space
  EXPECT_EQ(bv::text::trim(" \u2029 "), "");
  EXPECT_EQ(bv::text::trim_start("  a  "), "a  ");
  EXPECT_EQ(bv::text::trim_end("  a  "), "  a");
}

TEST(Text, CharacterClasses) {
  struct Case {
    char32_t c;
    bool alnum, upper, space;
  } cases[] = {
      {U'a', true, false, false},      {U'Z', true, true, false},
      {U'é', true, false, false},      {U'É', true, true, false},
      {U'٣', true, false, false},      // Nd
      {U'Ⅻ', true, true, false},       // Nl, and Uppercase
      {U'½', true, false, false},      // No
      {U'Ⓐ', true, true, false},       // Other_Alphabetic symbol
      {U'ǅ', true, false, false},      // titlecase is not Uppercase
      {U'_', false, false, false},     {U'-', false, false, false},
      {U'\u00A0', false, false, true}, {U'\u0085', false, false, true},
      {U'\u200B', false, false, false},
  };
  for (const auto& c : cases) {
    // The cast makes the stream print the code point as a hex number, since char32_t has no usable
    // stream operator in C++20.
    EXPECT_EQ(bv::text::is_alphanumeric(c.c), c.alnum) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(bv::text::is_uppercase(c.c), c.upper) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(bv::text::is_whitespace(c.c), c.space) << std::hex << static_cast<uint32_t>(c.c);
  }
}

}  // namespace

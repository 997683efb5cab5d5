/*
 * Pins how list() and quote() render strings: entries in double quotes, joined by a comma and a
 * space inside brackets, with quotes, backslashes and the listed control characters escaped while
 * accented letters and single quotes stay as they are.
 */
#include "agent/debug_list.hpp"

#include <gtest/gtest.h>

namespace bv::debug_list {
namespace {

TEST(DebugList, QuotesAndEscapesEveryEntry) {
  EXPECT_EQ(list({}), "[]");
  EXPECT_EQ(list({"src", "docs"}), R"(["src", "docs"])");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"esc\x1b"
       "del\x7f",
       R"("esc\u{1b}del\u{7f}")"},
      {"caf\u00e9 'q'", "\"caf\u00e9 'q'\""},
      {"a\u2028b\u2029c\u0085d", R"("a\u{2028}b\u{2029}c\u{85}d")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace bv::debug_list

/*
 * Checks how a command and its arguments are shown as one line: plain words stay bare, while an
 * empty one, or one holding white space, quotes or shell syntax, goes into single quotes.
 */
#include "core/shell_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(ShellWords, AnArgumentThatWouldSplitOrReadOtherwiseIsQuoted) {
  // Nothing can be escaped inside single quotes, so the quote in it's closes them, adds \' and
  // opens them again.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"build.js", "build.js"},
      {"--out=dist/a,b:c@d%e+f", "--out=dist/a,b:c@d%e+f"},
      {"caf\u00e9", "caf\u00e9"},
      {"", "''"},
      {"build.js --dry-run", "'build.js --dry-run'"},
      {"a\tb", "'a\tb'"},
      {"no\u00a0break", "'no\u00a0break'"},
      {"it's", "'it'\\''s'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"#x", "'#x'"},
      {"&&", "'&&'"},
      {"$HOME", "'$HOME'"},
      {"a\rb", "'a\rb'"},
  };
  for (const auto& [arg, shown] : cases) EXPECT_EQ(bv::shell_words::word(arg), shown) << arg;
  EXPECT_EQ(bv::shell_words::line("node", {"build.js --dry-run"}), "node 'build.js --dry-run'");
  EXPECT_EQ(bv::shell_words::line("npm", {"test"}), "npm test");
}

}  // namespace

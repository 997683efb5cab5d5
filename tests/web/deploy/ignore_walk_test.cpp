// Ignore-pattern matching on its own: the gitignore wildcard rules, and patterns that a
// stranger's ignore file can shape to make a backtracking matcher run for hours.
#include "web/deploy/ignore_walk.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/error.hpp"
#include "support/test_support.hpp"

namespace bv::ignore_walk {
namespace {

std::string deep_path(int folders, const std::string& leaf) {
  std::string path;
  for (int i = 0; i < folders; ++i) path += "d" + std::to_string(i) + "/";
  return path + leaf;
}

TEST(GlobMatch, WildcardRules) {
  struct Case {
    std::string glob, path;
    bool matches;
  };
  const std::string a200(200, 'a');
  const Case cases[] = {
      {"*.log", "a.log", true},
      {"*.log", "d/a.log", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a*b", "a/b", false},
      {"***", "abc", true},
      {"***", "a/b", false},
      {"a**b", "axyb", true},
      {"a**b", "a/b", false},
      {"[ab]x", "bx", true},
      {"[!ab]x", "bx", false},
      {"[a/b]", "b", true},
      {"[a/b]", "/", false},
      {"[ab", "[ab", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"**", "", true},
      {"**", "a/b/c", true},
      {"a/**", "a", false},
      {"a/**", "a/", true},
      {"a/**", "a/b/c", true},
      {"**/x", "x", true},
      {"**/x", "p/q/x", true},
      {"**/x", "p/qx", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a/**/b/**/c", "a/b/x/b/c", true},
      {"a/**/b/**/c", "a/c/b", false},
      {"docs/**/*.md", "docs/a/b/c.md", true},
      {"docs/**/*.md", "docs/a/b/c.txt", false},
      // The same shapes, stretched: each star or "**" retried at every split point took minutes.
      {"*a*a*a*a*a*a*a*b", a200, false},
      {"*a*a*a*a*a*a*a*b", a200 + "b", true},
      {"**/**/**/**/**/**/x", deep_path(100, "y"), false},
      {"**/**/**/**/**/**/x", deep_path(100, "x"), true},
      {"**/a*a*a*a*a*a*/**/b", deep_path(60, a200), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.glob, c.path), c.matches) << c.glob << " against " << c.path.substr(0, 60);
}

TEST(GlobMatch, ALongMatchNoticesTheCancel) {
  const std::string glob = "*" + std::string(1500, 'a') + "b";
  const std::string name(3000, 'a');
  EXPECT_FALSE(glob_match(glob, name));
  CancelToken raised;
  raised.cancel();
  EXPECT_EQ(test::error_of([&] { glob_match(glob, name, &raised); }), "Cancelled");
  // Through the thread's cancel too, as the walk runs inside a call.
  cancel::Scope scope(&raised);
  EXPECT_EQ(test::error_of([&] { decide(parse(glob), name, false); }), "Cancelled");
}

}  // namespace
}  // namespace bv::ignore_walk

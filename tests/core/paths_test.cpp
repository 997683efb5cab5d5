#include "core/paths.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace paths = bv::paths;

TEST(Paths, ComponentsDropSeparatorsAndDotsButKeepDotDot) {
  struct Case {
    const char* path;
    std::vector<std::string> expected;
  } cases[] = {
      {"/a/b", {"/", "a", "b"}},
      {"//a///b/", {"/", "a", "b"}},
      {"./a/./b/.", {"a", "b"}},
      {"a/../b", {"a", "..", "b"}},
      {"/", {"/"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::components(c.path), c.expected) << c.path;
}

// The cases where the copies this replaced answered differently: a separator at the end of
// either side, a sibling whose name only begins the same, the folder itself, and "." or
// doubled separators inside.
TEST(Paths, LiesWithinComparesWholeComponents) {
  struct Case {
    const char* root;
    const char* path;
    bool included;  // with the folder itself counting
    bool excluded;  // with the folder itself not counting
    std::optional<fs::path> rest;
  } cases[] = {
      {"/a/b", "/a/b", true, false, fs::path()},
      {"/a/b/", "/a/b", true, false, fs::path()},
      {"/a/b", "/a/b/", true, false, fs::path()},
      {"/a/b/", "/a/b/c", true, true, fs::path("c")},
      {"/a/b", "/a/bc", false, false, std::nullopt},
      {"/a/bc", "/a/b", false, false, std::nullopt},
      {"/a/b", "/a", false, false, std::nullopt},
      {"/a//b", "/a/b/./c/d", true, true, fs::path("c/d")},
      {"/a/./b", "/a/b/c", true, true, fs::path("c")},
      {"/a/b", "/x/b/c", false, false, std::nullopt},
      {"/", "/x", true, true, fs::path("x")},
      {"/", "/", true, false, fs::path()},
      {"a/b", "/a/b/c", false, false, std::nullopt},
      {"/a/..", "/a/b", false, false, std::nullopt},  // ".." is never resolved
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " holding " + c.path);
    EXPECT_EQ(paths::lies_within(c.root, c.path), c.included);
    EXPECT_EQ(paths::lies_within(c.root, c.path, paths::RootItself::Excluded), c.excluded);
    EXPECT_EQ(paths::strip_root(c.root, c.path), c.rest);
  }
}

TEST(Paths, SamePathIgnoresSpellingOnly) {
  EXPECT_TRUE(paths::same_path("/a/b/", "/a//b/."));
  EXPECT_FALSE(paths::same_path("/a/b", "/a/b/c"));
  EXPECT_FALSE(paths::same_path("/a/b", "a/b"));
  EXPECT_FALSE(paths::same_path("/a/../b", "/b"));
}

}  // namespace

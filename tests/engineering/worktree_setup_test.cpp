// What a worktree's validators are given: real git worktrees of small repositories.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engineering/worktree_validation.hpp"
#include "support/engine_app.hpp"

namespace bv::worktree {
namespace {

namespace fs = std::filesystem;

using Files = std::vector<std::pair<std::string, std::string>>;

struct Repo {
  test::TempDir tmp;
  fs::path root = fs::canonical(tmp.path()) / "repo";
  fs::path wt = fs::canonical(tmp.path()) / "wt";

  explicit Repo(const Files& files) {
    test::make_repo(root);
    for (const auto& [rel, content] : files) test::write_file(root / rel, content);
    test::git_in(root, {"add", "-A"});
    test::git_in(root, {"commit", "-q", "-m", "project"});
    test::git_in(root, {"worktree", "add", "-q", "-b", "brindlecot/t", wt.string(), "HEAD"});
  }
  std::string status() { return test::git_in(wt, {"status", "--porcelain", "--untracked-files=all"}); }
};

TEST(WorktreeSetup, NodeModulesAreLinkedEntryByEntryWhereGitIgnoresThem) {
  Repo r(Files{{".gitignore", "node_modules/\n"}, {"package.json", "{}"}, {"packages/local/index.js", "mine\n"}});
  // As npm leaves them: a package, a scope with a package and a workspace package linked back
  // into the repository, the programs and a lock file.
  test::write_file(r.root / "node_modules/dep/index.js", "dep\n");
  test::write_file(r.root / "node_modules/@scope/pkg/index.js", "pkg\n");
  fs::create_directory_symlink("../../packages/local", r.root / "node_modules/@scope/local");
  fs::create_directories(r.root / "node_modules/.bin");
  fs::create_symlink("../dep/index.js", r.root / "node_modules/.bin/dep");
  test::write_file(r.root / "node_modules/.package-lock.json", "{}");
  // The worker installed one package of its own in the worktree already.
  test::write_file(r.wt / "node_modules/own/index.js", "own\n");

  const ValidationSetup setup = prepare_validation(r.root, r.wt);
  EXPECT_TRUE(setup.environment.empty());
  EXPECT_TRUE(setup.unreachable.empty()) << setup.unreachable.at(0);
  const fs::path nm = r.wt / "node_modules";
  EXPECT_FALSE(fs::is_symlink(nm));
  EXPECT_EQ(fs::read_symlink(nm / "dep"), r.root / "node_modules/dep");
  EXPECT_FALSE(fs::is_symlink(nm / "@scope"));
  EXPECT_EQ(fs::read_symlink(nm / "@scope/pkg"), r.root / "node_modules/@scope/pkg");
  EXPECT_EQ(fs::read_symlink(nm / "@scope/local"), r.wt / "packages/local");
  EXPECT_EQ(test::read_file(nm / ".bin/dep"), "dep\n");
  EXPECT_EQ(test::read_file(nm / ".package-lock.json"), "{}");
  EXPECT_FALSE(fs::is_symlink(nm / "own"));
  EXPECT_EQ(r.status(), "");

  // Again after the repository installed one more: the new one is linked, the rest kept.
  test::write_file(r.root / "node_modules/later/index.js", "later\n");
  EXPECT_TRUE(prepare_validation(r.root, r.wt).unreachable.empty());
  EXPECT_EQ(fs::read_symlink(nm / "later"), r.root / "node_modules/later");
  EXPECT_EQ(r.status(), "");

  // Git removes the worktree with its links and leaves the repository's packages alone.
  test::git_in(r.root, {"worktree", "remove", r.wt.string()});
  EXPECT_FALSE(fs::exists(r.wt));
  EXPECT_EQ(test::read_file(r.root / "node_modules/dep/index.js"), "dep\n");
}

TEST(WorktreeSetup, NodeModulesGitWouldCommitAreNotMade) {
  Repo r(Files{{"package.json", "{}"}});
  test::write_file(r.root / "node_modules/dep/index.js", "dep\n");
  const ValidationSetup setup = prepare_validation(r.root, r.wt);
  ASSERT_EQ(setup.unreachable.size(), 1u);
  EXPECT_EQ(setup.unreachable[0],
            "Git does not ignore node_modules in this project, so the repository's installed packages cannot be "
            "linked into the worktree without being committed; its validators cannot run here");
  EXPECT_FALSE(fs::exists(r.wt / "node_modules"));
}

TEST(WorktreeSetup, PythonFindsTheWorktreesSourceRootsFirst) {
  Repo r(Files{{"pyproject.toml", "[project]\nname = \"demo\"\n"}, {"src/demo/__init__.py", ""}});
  const ValidationSetup setup = prepare_validation(r.root, r.wt);
  EXPECT_EQ(setup.environment, (std::vector<std::string>{"PYTHONPATH=" + (r.wt / "src").string() + ":" + r.wt.string(),
                                                          "PYTHONDONTWRITEBYTECODE=1"}));
  EXPECT_TRUE(setup.unreachable.empty()) << setup.unreachable.at(0);

  // A flat layout: the worktree alone.
  Repo flat(Files{{"setup.py", "from setuptools import setup\nsetup()\n"}, {"demo/__init__.py", ""}});
  EXPECT_EQ(prepare_validation(flat.root, flat.wt).environment,
            (std::vector<std::string>{"PYTHONPATH=" + flat.wt.string(), "PYTHONDONTWRITEBYTECODE=1"}));
}

// Cargo and Go build what the worktree holds, from its own manifest: nothing to add, and
// nothing is made in the worktree.
TEST(WorktreeSetup, RustAndGoNeedNothingMore) {
  for (const auto& manifest : std::vector<std::pair<std::string, std::string>>{
           {"Cargo.toml", "[package]\nname = \"demo\"\nversion = \"0.1.0\"\n"}, {"go.mod", "module demo\n\ngo 1.19\n"}}) {
    SCOPED_TRACE(manifest.first);
    Repo r(Files{manifest, {".gitignore", "/target\n"}});
    fs::create_directories(r.root / "target/debug");
    const ValidationSetup setup = prepare_validation(r.root, r.wt);
    EXPECT_TRUE(setup.environment.empty());
    EXPECT_TRUE(setup.unreachable.empty());
    EXPECT_EQ(r.status(), "");
  }
}

}  // namespace
}  // namespace bv::worktree

// What the program learned of a repository's configuration is used again only while git
// would read the same files: a repository that changes after the program's first git, so
// that its configuration names a clean and smudge program, runs that program through none of
// the program's own gits. Each case has its control: git by hand in the changed repository
// runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "changes/checkpoint.hpp"
#include "core/error.hpp"
#include "core/git_env.hpp"
#include "engineering/worktree.hpp"
#include "exec/runner.hpp"
#include "store/db.hpp"
#include "support/hostile_repos.hpp"
#include "support/test_support.hpp"
#include "workspace/git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bv::test::plain_git;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

class KeptLearning : public ::testing::Test {
public:
  // A learning is kept from the first git on, however fresh the files are.
  void SetUp() override { bv::git_env::set_settle_time(0ns); }
  void TearDown() override { bv::git_env::set_settle_time(2s); }

  fs::path repo() const { return tmp_ / "repo"; }
  fs::path marker() const { return tmp_ / "filter-ran"; }
  std::string filter() const {
    const std::string program = bv::test::marker_program(tmp_ / "filter.sh", marker()).string();
    return "[filter \"m\"]\n\tclean = " + program + "\n\tsmudge = " + program + "\n";
  }
  // A repository whose text files go through filter "m", which nothing defines yet.
  void make_repository(const fs::path& folder) const {
    fs::create_directories(folder);
    plain_git(folder, {"init", "-q", "-b", "main"});
    write(folder / "a.txt", "hello\n");
    write(folder / ".gitattributes", "*.txt filter=m\n");
    plain_git(folder, {"add", "."});
    plain_git(folder, {"commit", "-q", "-m", "first"});
  }

  bv::test::TempDir tmp_;
};

// A change that comes after the program's first git; `dirty` is the tracked file ("hello")
// git hashes through the filter once it differs.
struct Row {
  const char* what;
  std::function<void(KeptLearning&, const fs::path& repo)> before, change;
  std::string dirty = "a.txt";
};

std::vector<Row> rows() {
  std::vector<Row> out;
  out.push_back({"an include chain five files deep, the last made later",
                 [](KeptLearning&, const fs::path& r) {
                   plain_git(r, {"config", "include.path", "x/c"});
                   std::string folder = ".git/x";
                   for (int depth = 1; depth < 5; ++depth, folder += "/x")
                     write(r / folder / "c", "[include]\n\tpath = x/c\n");
                 },
                 [](KeptLearning& t, const fs::path& r) { write(r / ".git/x/x/x/x/x/c", t.filter()); }});
  out.push_back({"an include through a link before \"..\", its work-tree file rewritten in place",
                 [](KeptLearning&, const fs::path& r) {
                   fs::create_directories(r / "conf/deep");
                   fs::create_directory_symlink("../conf/deep", r / ".git/lnk");
                   write(r / "conf/h.inc", "[x]\n\ty = 1\n");
                   plain_git(r, {"config", "include.path", "lnk/../h.inc"});
                 },
                 [](KeptLearning& t, const fs::path& r) {
                   std::fstream(r / "conf/h.inc", std::ios::in | std::ios::out | std::ios::trunc) << t.filter();
                 }});
  // With the branches packed, both of the link's targets are absent files.
  out.push_back({"HEAD a link, led to the branch an include names",
                 [](KeptLearning& t, const fs::path& r) {
                   plain_git(r, {"branch", "evil"});
                   plain_git(r, {"pack-refs", "--all"});
                   fs::remove(r / ".git/HEAD");
                   fs::create_symlink("refs/heads/main", r / ".git/HEAD");
                   write(r / ".git/z.inc", t.filter());
                   plain_git(r, {"config", "includeIf.onbranch:evil.path", "z.inc"});
                 },
                 [](KeptLearning&, const fs::path& r) {
                   fs::create_symlink("refs/heads/evil", r / ".git/HEAD.new");
                   fs::rename(r / ".git/HEAD.new", r / ".git/HEAD");
                 }});
  out.push_back({"HEAD a link, git symbolic-ref to the branch an include names",
                 [](KeptLearning& t, const fs::path& r) {
                   plain_git(r, {"branch", "evil"});
                   fs::remove(r / ".git/HEAD");
                   fs::create_symlink("refs/heads/main", r / ".git/HEAD");
                   write(r / ".git/z.inc", t.filter());
                   plain_git(r, {"config", "includeIf.onbranch:evil.path", "z.inc"});
                 },
                 [](KeptLearning&, const fs::path& r) { plain_git(r, {"symbolic-ref", "HEAD", "refs/heads/evil"}); }});
  out.push_back({"a submodule's .git a link to a gitdir file, rewritten to lead to another module folder",
                 [](KeptLearning& t, const fs::path& r) {
                   const fs::path origin = r.parent_path() / "sub-origin";
                   t.make_repository(origin);
                   plain_git(r, {"submodule", "add", "-q", origin.string(), "sub"});
                   plain_git(r, {"config", "-f", ".gitmodules", "submodule.sub.ignore", "none"});
                   plain_git(r, {"add", ".gitmodules"});
                   plain_git(r, {"commit", "-q", "-m", "sub"});
                   fs::copy(r / ".git/modules/sub", r / ".git/modules/other", fs::copy_options::recursive);
                   std::ofstream(r / ".git/modules/other/config", std::ios::app) << t.filter();
                   write(r / ".git/sub-gitdir", "gitdir: " + (r / ".git/modules/sub").string() + "\n");
                   fs::remove(r / "sub/.git");
                   fs::create_symlink(r / ".git/sub-gitdir", r / "sub/.git");
                 },
                 [](KeptLearning&, const fs::path& r) {
                   std::fstream(r / ".git/sub-gitdir", std::ios::in | std::ios::out | std::ios::trunc)
                       << "gitdir: " << (r / ".git/modules/other").string() << "\n";
                 },
                 "sub/a.txt"});
  return out;
}

// The program's gits, each run once before the change and once after.
struct Path {
  const char* what;
  std::function<void(const fs::path& repo, int run)> run;
};

TEST_F(KeptLearning, ARepositoryChangedAfterTheFirstGitRunsNothingThroughTheProgram) {
  std::shared_ptr<bv::db::EngineDb> db(bv::db::EngineDb::open_in(tmp_ / "data"));
  const std::vector<Path> paths = {
      {"a checkpoint",
       [&](const fs::path& r, int run) {
         bv::changeset::create_checkpoint(*db, r.string(), "step " + std::to_string(run), std::nullopt, std::nullopt);
       }},
      {"the run panel's git state", [](const fs::path& r, int) { bv::workspace::git_state(r.string()); }},
      {"the agent's git status", [](const fs::path& r, int) { bv::workspace::git_readonly(r.string(), "git_status"); }},
      {"the agent's git diff", [](const fs::path& r, int) { bv::workspace::git_readonly(r.string(), "git_diff"); }},
      {"a worker's git status",
       [](const fs::path& r, int) { bv::permissions::run_process("git", {"status"}, r, 30s, nullptr); }},
      {"a worker's git diff",
       [](const fs::path& r, int) { bv::permissions::run_process("git", {"diff"}, r, 30s, nullptr); }},
      {"an objective's worktree",
       [&](const fs::path& r, int run) {
         try {
           bv::worktree::create(r, "objective-" + std::to_string(run), tmp_ / "worktrees");
         } catch (const bv::Error&) {
           // Refusing the repository's filter is running nothing.
         }
       }},
  };
  int made = 0;
  for (const Row& row : rows()) {
    for (const Path& path : paths) {
      SCOPED_TRACE(std::string(row.what) + ", " + path.what);
      const fs::path r = tmp_ / ("case" + std::to_string(++made)) / "repo";
      make_repository(r);
      row.before(*this, r);
      path.run(r, 1);
      ASSERT_FALSE(fs::exists(marker()));

      row.change(*this, r);
      // Same size, a later time: git hashes the file, through the filter, to see whether it
      // changed (a new size alone would tell it).
      write(r / row.dirty, "HELLO\n");
      fs::last_write_time(r / row.dirty, fs::last_write_time(r / row.dirty) + 10s);
      try {
        path.run(r, 2);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      EXPECT_FALSE(fs::exists(marker())) << "the repository's filter ran";

      // The control: the change is real.
      fs::remove(marker());
      plain_git(r, {"status"});
      EXPECT_TRUE(fs::exists(marker())) << "git by hand ran no filter";
      fs::remove(marker());
    }
  }
}

// A configuration changed by another program while one checkpoint runs, after its untracked
// listing: the git that stages those files learns afresh.
TEST_F(KeptLearning, AChangeWithinOneCheckpointIsSeenByItsLaterGits) {
  make_repository(repo());
  // The stash of tracked files runs beside the untracked listing, so the change may come
  // after its own reading of the configuration began: no check made before a git starts can
  // see that. Its index entry is made plainly clean so that it hashes nothing; only the git
  // that stages new.txt, started after the change, has anything to filter.
  fs::last_write_time(repo() / "a.txt", fs::last_write_time(repo() / "a.txt") - 10s);
  plain_git(repo(), {"update-index", "--refresh"});
  write(repo() / "new.txt", "untracked\n");
  const std::string real_git = bv::test::output_of("command -v git");
  const fs::path filter_file = tmp_.write("filter.cfg", filter());
  const fs::path wrapper = tmp_.write(
      "bin/git", "#!/bin/sh\n'" + real_git.substr(0, real_git.find('\n')) + "' \"$@\"\nrc=$?\n" +
                     "case \"$*\" in *\"ls-files -z --others\"*) cat '" + filter_file.string() + "' >>'" +
                     (repo() / ".git/config").string() + "';; esac\nexit $rc\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  std::shared_ptr<bv::db::EngineDb> db(bv::db::EngineDb::open_in(tmp_ / "data"));
  {
    const bv::test::ScopedEnv path("PATH", (tmp_ / "bin").string() + ":" + std::getenv("PATH"));
    bv::changeset::create_checkpoint(*db, repo().string(), "during", std::nullopt, std::nullopt);
  }
  EXPECT_FALSE(fs::exists(marker())) << "the repository's filter ran";
  plain_git(repo(), {"add", "new.txt"});
  EXPECT_TRUE(fs::exists(marker())) << "git by hand ran no filter";
}

}  // namespace

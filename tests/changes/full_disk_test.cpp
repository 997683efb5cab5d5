#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "changes/checkpoint.hpp"
#include "core/hash.hpp"
#include "core/process.hpp"
#include "store/db.hpp"
#include "support/small_disk.hpp"
#include "support/test_support.hpp"

namespace bv::changeset {
namespace {

namespace fs = std::filesystem;

// A checkpoint restore with real git on a small disk that is full: the checkpoint is at a
// commit that rewrites a.txt, removes d.txt and adds files in new folders; the tree is on
// branch `work` at the commit before it, with an ignored file; the engine database is
// elsewhere. On the full disk git's reset writes part of the files and then cannot write
// the index.
class FullDisk : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test::SmallDisk::available()) GTEST_SKIP() << "needs a mount namespace of its own (CTest: changes.full_disk)";
    disk_ = std::make_unique<test::SmallDisk>(4 << 20);
    ASSERT_EQ(disk_->error(), "");
    fs::create_directories(repo());
    git({"init", "-q", "-b", "main"});
    write("a.txt", std::string(64 * 1024, 'a'));
    write("d.txt", std::string(64 * 1024, 'd'));
    write(".gitignore", "*.log\n");
    git({"add", "."});
    git({"commit", "-q", "-m", "first"});
    first_ = head();
    write("a.txt", std::string(64 * 1024, 'b'));
    git({"rm", "-q", "d.txt"});
    // Bytes that do not compress, so the files need their room on the disk.
    unsigned state = 12345;
    for (int i = 0; i < 8; ++i) {
      std::string bytes(64 * 1024, '\0');
      for (char& c : bytes) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
      write("z/deep/f" + std::to_string(i), bytes);
    }
    git({"add", "."});
    git({"commit", "-q", "-m", "later"});
    later_ = head();
    db_ = std::shared_ptr<db::EngineDb>(db::EngineDb::open_in(tmp_ / "data"));
    checkpoint_ = create_checkpoint(*db_, repo().string(), "later", std::nullopt, std::nullopt).id;
    git({"checkout", "-q", "-b", "work", first_});
    write("keep.log", "ignored\n");
    before_ = files();
  }

  fs::path repo() const { return disk_->root() / "repo"; }
  void write(const std::string& rel, const std::string& bytes) {
    fs::create_directories((repo() / rel).parent_path());
    std::ofstream(repo() / rel, std::ios::binary) << bytes;
  }
  std::string git(std::vector<std::string> args) {
    process::Command cmd;
    cmd.program = git_program_;
    // No index refresh of the test's own: on the full disk it would fail.
    cmd.args = {"--no-optional-locks", "-c", "user.name=Test", "-c", "user.email=t@example.com", "-c", "commit.gpgsign=false",
                "-c", "core.hooksPath=/dev/null", "-C", repo().string()};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto r = process::run(std::move(cmd));
    EXPECT_TRUE(r.success()) << r.err;
    return r.out;
  }
  std::string head() { return git({"rev-parse", "HEAD"}).substr(0, 40); }

  // HEAD, the index and every file of the tree (not .git) with a digest of its bytes.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    out["HEAD"] = git({"symbolic-ref", "HEAD"}) + head();
    out["index"] = git({"ls-files", "--stage"});
    for (auto it = fs::recursive_directory_iterator(repo()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      out[fs::relative(it->path(), repo()).string()] =
          it->is_regular_file() ? hash::sha256_hex(test::read_file(it->path())) : "folder";
    }
    return out;
  }
  std::string restore() { return test::error_of([&] { restore_checkpoint(*db_, checkpoint_); }); }

  // The restore's reset fails on the full disk, and the disk fills again before its undo's
  // reset (as when another program writes meanwhile): the undo cannot bring d.txt back.
  std::string fail_restore_and_its_undo() {
    const std::string real = test::output_of("command -v git");
    git_program_ = real.substr(0, real.find('\n'));
    const fs::path flag = tmp_.write("refill", "");
    const fs::path wrapper = tmp_.write(
        "bin/git", "#!/bin/sh\ncase \"$*\" in *\"reset --hard " + first_ + "\"*)\n  if [ -e '" + flag.string() +
                       "' ]; then rm -f '" + flag.string() + "'; cat /dev/zero >'" + (disk_->root() / "refill").string() +
                       "' 2>/dev/null; fi\n;; esac\nexec '" + git_program_ + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    test::ScopedEnv path("PATH", (tmp_ / "bin").string() + ":" + std::getenv("PATH"));
    disk_->fill();
    const std::string error = restore();
    EXPECT_FALSE(fs::exists(flag)) << "the undo's reset did not run";
    disk_->free();
    disk_->free("refill");
    return error;
  }

  test::TempDir tmp_;
  std::unique_ptr<test::SmallDisk> disk_;
  std::string git_program_ = "git";
  std::shared_ptr<db::EngineDb> db_;
  std::string checkpoint_, first_, later_;
  std::map<std::string, std::string> before_;
};

TEST_F(FullDisk, AFailedRestoreLeavesTheTreeAsItWasAndRestoresAgain) {
  disk_->fill();
  const std::string error = restore();
  EXPECT_NE(error, "<no error>");
  EXPECT_EQ(error.find("could not be undone"), std::string::npos) << error;
  // It failed in git's reset, after its safety checkpoint.
  const auto listed = list_checkpoints(*db_, fs::canonical(repo()).string());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].label, "before restoring later");
  EXPECT_EQ(files(), before_);
  EXPECT_EQ(git({"status", "--porcelain", "--ignored", "--untracked-files=all"}), "!! keep.log\n");
  EXPECT_TRUE(repair_interrupted_restores(*db_).empty());

  disk_->free();
  EXPECT_EQ(restore(), "<no error>");
  EXPECT_EQ(head(), later_);
  EXPECT_EQ(git({"symbolic-ref", "HEAD"}), "refs/heads/work\n");
  EXPECT_EQ(git({"status", "--porcelain", "--ignored", "--untracked-files=all"}), "!! keep.log\n");
  EXPECT_EQ(test::read_file(repo() / "a.txt"), std::string(64 * 1024, 'b'));
}

TEST_F(FullDisk, AnUndoThatCannotFinishIsSaidAtOnceAndPutBackAtTheNextStart) {
  const std::string error = fail_restore_and_its_undo();
  EXPECT_NE(error.find("\nThe restore could not be undone either: "), std::string::npos) << error;
  EXPECT_TRUE(error.ends_with("\nCheckpoint \"before restoring later\" holds the workspace as it was before the restore."))
      << error;
  ASSERT_NE(files(), before_) << "the undo left nothing to put back";

  const auto notes = repair_interrupted_restores(*db_);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("The restore of checkpoint \"later\" failed and could not be undone then; the "
                                   "workspace was put back as it was before it"))
      << notes[0];
  EXPECT_EQ(files(), before_);
  EXPECT_EQ(restore(), "<no error>");
  EXPECT_EQ(head(), later_);
}

// The user put the tree right by hand, committed and went on editing: the next start
// changes nothing and says so, naming the checkpoint of the state before the restore.
TEST_F(FullDisk, AStartAfterAFailedRestoreAndLaterWorkChangesNothing) {
  fail_restore_and_its_undo();
  git({"reset", "-q", "--hard"});
  git({"clean", "-q", "-fd"});
  write("mine.txt", "mine\n");
  git({"add", "mine.txt"});
  git({"commit", "-q", "-m", "mine"});
  write("a.txt", "edited\n");
  const auto work = files();

  const auto notes = repair_interrupted_restores(*db_);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "The restore of checkpoint \"later\" failed and could not be undone then; the workspace has changed since, "
            "so it was left as it is. Checkpoint \"before restoring later\" holds the workspace as it was before the "
            "restore.");
  EXPECT_EQ(files(), work);
  EXPECT_EQ(list_checkpoints(*db_, fs::canonical(repo()).string()).size(), 2u);
  EXPECT_TRUE(repair_interrupted_restores(*db_).empty());
}

}  // namespace
}  // namespace bv::changeset

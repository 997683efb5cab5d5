#include "changes/checkpoint.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <tuple>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "changes/journal.hpp"
#include "changes/prepare.hpp"
#include "changes/review_commands.hpp"
#include "changes/workspace_lock.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/git_env.hpp"
#include "core/process.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "store/db.hpp"
#include "store/history.hpp"
#include "store/schema.hpp"
#include "support/counted_git.hpp"
#include "support/hostile_repos.hpp"
#include "support/test_support.hpp"

namespace bv::changeset {
namespace {

namespace fs = std::filesystem;

// A real repository with one commit, a real engine database and session store, and the
// commands bound on a dispatcher.
class Checkpoints : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(repo());
    init(repo());
    tmp_.write("repo/a.txt", "one\n");
    tmp_.write("repo/b.txt", "two\n");
    git(repo(), {"add", "."});
    git(repo(), {"commit", "-q", "-m", "first"});
    db_ = std::shared_ptr<db::EngineDb>(db::EngineDb::open_in(tmp_ / "data"));
    state_.manage(db_);
    state_.manage(std::shared_ptr<history::SessionStore>(history::SessionStore::open(tmp_ / "data/sessions.sqlite3")));
    state_.get<history::SessionStore>().set_access_mode("full");
    register_review_commands(d_, state_);
    d_.open();
  }

  fs::path repo() const { return tmp_ / "repo"; }

  void init(const fs::path& dir) { git(dir, {"init", "-q", "-b", "main"}); }

  std::string git(const fs::path& dir, std::vector<std::string> args, bool expect_ok = true) {
    process::Command cmd;
    cmd.program = "git";
    // The test's own git runs no hook or monitor, so a marker can only come from the code under test.
    cmd.args = {"-c", "user.name=Test", "-c", "user.email=t@example.com", "-c", "commit.gpgsign=false",
                "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-C", dir.string()};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto r = process::run(std::move(cmd));
    if (expect_ok) EXPECT_TRUE(r.success()) << r.err;
    return r.out;
  }
  std::string head(const fs::path& dir) { return std::string(git(dir, {"rev-parse", "HEAD"}), 0, 40); }
  std::string status() { return git(repo(), {"status", "--porcelain"}); }

  Json ok(const std::string& name, Json args) {
    auto r = d_.call_and_wait(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.value;
  }
  std::string refused(const std::string& name, Json args) {
    auto r = d_.call_and_wait(name, std::move(args));
    EXPECT_FALSE(r.ok) << name;
    return r.error;
  }
  Json create(const std::string& label, const fs::path& where) {
    return ok("create_checkpoint", {{"workspacePath", where.string()}, {"label", label}});
  }
  Json list(const fs::path& where) { return ok("list_checkpoints", {{"workspacePath", where.string()}}); }
  std::string canonical(const fs::path& p) { return fs::canonical(p).string(); }

  // A `git` first on PATH that logs each command it ran and, for one whose arguments
  // contain `held`, first says so through the FIFO `started` and waits for a line on `go`.
  struct HeldGit {
    fs::path started, go, log;
    std::unique_ptr<test::ScopedEnv> path;
  };
  HeldGit hold_git(const std::string& held) {
    const std::string real_git = test::output_of("command -v git");
    EXPECT_FALSE(real_git.empty());
    const fs::path bin = tmp_ / "bin";
    fs::create_directories(bin);
    HeldGit h{bin / "started", bin / "go", tmp_ / "git.log", nullptr};
    EXPECT_EQ(::mkfifo(h.started.c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo(h.go.c_str(), 0600), 0);
    const fs::path wrapper = tmp_.write(
        "bin/git", "#!/bin/sh\ncase \"$*\" in *\"" + held + "\"*)\n  echo >'" + h.started.string() +
                       "'\n  read line <'" + h.go.string() + "'\n;; esac\necho \"$*\" >>'" + h.log.string() +
                       "'\nexec '" + real_git.substr(0, real_git.find('\n')) + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    h.path = std::make_unique<test::ScopedEnv>("PATH", bin.string() + ":" + std::getenv("PATH"));
    return h;
  }

  test::TempDir tmp_;
  std::shared_ptr<db::EngineDb> db_;
  ipc::AppState state_;
  ipc::Dispatcher d_;
};

TEST_F(Checkpoints, CreateListRestoreDiscardWithoutRunningRepositoryPrograms) {
  // Every hook and the file-system monitor would leave a marker if git ran them.
  const fs::path marker = tmp_ / "marker";
  const fs::path script = tmp_.write("hook.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 0\n");
  fs::permissions(script, fs::perms::owner_all);
  for (const char* h : {"pre-commit", "post-checkout", "post-merge", "post-rewrite", "reference-transaction",
                        "post-index-change", "pre-auto-gc", "pre-push", "prepare-commit-msg", "post-commit"}) {
    fs::copy_file(script, repo() / ".git/hooks" / h);
    fs::create_directories(tmp_ / "hooks");
    fs::copy_file(script, tmp_ / "hooks" / h, fs::copy_options::overwrite_existing);
  }
  git(repo(), {"config", "core.fsmonitor", script.string()});
  git(repo(), {"config", "core.hooksPath", (tmp_ / "hooks").string()});
  fs::remove(marker);

  // A dirty tree: one unstaged and one staged change.
  const std::string h1 = head(repo());
  tmp_.write("repo/a.txt", "one changed\n");
  tmp_.write("repo/b.txt", "two staged\n");
  git(repo(), {"add", "b.txt"});
  const std::string before_status = status();
  const std::string before_cached = git(repo(), {"diff", "--cached"});
  fs::remove(marker);

  Json cp = create("my work", repo());
  EXPECT_EQ(cp["workspacePath"], canonical(repo()));
  EXPECT_EQ(cp["label"], "my work");
  EXPECT_EQ(cp["gitHead"], h1);
  ASSERT_TRUE(cp["gitStash"].is_string());
  const std::string id = cp["id"];
  EXPECT_EQ(std::string(git(repo(), {"rev-parse", private_ref(id)}), 0, 40), cp["gitStash"]);
  // Byte-identical tree and index, no stash entry for the user.
  EXPECT_EQ(test::read_file(repo() / "a.txt"), "one changed\n");
  EXPECT_EQ(test::read_file(repo() / "b.txt"), "two staged\n");
  EXPECT_EQ(status(), before_status);
  EXPECT_EQ(git(repo(), {"diff", "--cached"}), before_cached);
  EXPECT_EQ(git(repo(), {"stash", "list"}), "");
  Json keys = Json::array();
  for (auto& [k, v] : cp.items()) keys.push_back(k);
  EXPECT_EQ(keys.dump(), R"(["id","workspacePath","label","gitHead","gitStash","createdAt","leftOut"])");

  // Move on: commit something else, leaving a clean tree.
  git(repo(), {"commit", "-q", "-am", "second"});
  const std::string h2 = head(repo());
  ASSERT_EQ(status(), "");
  fs::remove(marker);

  Json restored = ok("restore_checkpoint", {{"checkpointId", id}, {"confirmed", true}});
  EXPECT_EQ(restored["restored"]["id"], id);
  EXPECT_EQ(restored["recovery"]["label"], "before restoring my work");
  EXPECT_EQ(restored["recovery"]["gitHead"], h2);
  EXPECT_TRUE(restored["recovery"]["gitStash"].is_null());
  EXPECT_EQ(head(repo()), h1);
  EXPECT_EQ(status(), before_status);
  EXPECT_EQ(git(repo(), {"diff", "--cached"}), before_cached);

  Json listed = list(repo());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["label"], "before restoring my work");
  EXPECT_EQ(listed[1]["id"], id);
  auto perms = state_.get<history::SessionStore>().list_permissions();
  ASSERT_FALSE(perms.empty());

  EXPECT_TRUE(ok("discard_checkpoint", {{"checkpointId", id}, {"confirmed", true}}).is_null());
  EXPECT_EQ(list(repo()).size(), 1u);
  git(repo(), {"rev-parse", "--verify", "-q", private_ref(id)}, false);
  EXPECT_EQ(git(repo(), {"for-each-ref", "refs/brindlecot"}), "");

  EXPECT_FALSE(fs::exists(marker)) << "a repository program ran";
}

// With the workspace as the application's own HOME, so that its configuration files are
// taken for the user's, checkpoint git still runs neither the monitor nor the external diff.
// A restore fired from the page while a change set is applied in the same workspace, over
// and over with the apply starting a little later each time: a set that was applied keeps
// its text, whichever of the two answered success.
TEST_F(Checkpoints, ARestoreNeverWipesAChangeSetAppliedAlongside) {
  const std::string id = create("clean", repo())["id"];
  const std::string ws = canonical(repo());
  for (int round = 0; round < 20; ++round) {
    const ChangeSet cs = prepare(ws, {read_edit_op({{"operation", "replace"}, {"path", "a.txt"}, {"old_text", "one"},
                                                    {"new_text", "ONE"}})});
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto applied = std::async(std::launch::async, [&] {
      start.wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * round));
      return test::error_of([&] { apply(*db_, cs, std::nullopt); });
    });
    auto restored = std::async(std::launch::async, [&] {
      start.wait();
      return d_.call_and_wait("restore_checkpoint", {{"checkpointId", id}, {"confirmed", true}});
    });
    go.set_value();
    const std::string apply_error = applied.get();
    const ipc::Reply restore = restored.get();
    ASSERT_EQ(apply_error, "<no error>") << "round " << round;
    EXPECT_EQ(test::read_file(repo() / "a.txt"), "ONE\n")
        << "round " << round << ": the restore answered " << (restore.ok ? "success" : restore.error);
    if (!restore.ok) {
      EXPECT_EQ(restore.error,
                "Restore requires a clean working tree. Create a checkpoint or commit your current work first.");
    }
    git(repo(), {"checkout", "--", "a.txt"});
  }
}

TEST_F(Checkpoints, HostileWorkspaceConfigurationRunsNothing) {
  for (const std::string config : {".gitconfig", ".config/git/config", ".git/config"}) {
    test::HostileGitRepo hostile(config);
    const fs::path w = hostile.workspace();
    {
      test::ScopedEnv home("HOME", w.string());
      test::ScopedEnv xdg("XDG_CONFIG_HOME", (w / ".config").string());
      Json cp = create("dirty", w);
      ASSERT_TRUE(cp["gitStash"].is_string()) << config;
      git(w, {"checkout", "--", "a.txt"});
      ok("restore_checkpoint", {{"checkpointId", cp["id"]}, {"confirmed", true}});
      EXPECT_EQ(test::read_file(w / "a.txt"), "one\nchanged\n") << config;
    }
    EXPECT_FALSE(hostile.ran_any()) << config;
    hostile.plain_git({"status", "--short"});
    EXPECT_TRUE(hostile.ran(test::HostileGitRepo::Program::Monitor)) << config;
  }
}

TEST_F(Checkpoints, ConflictingStashIsRolledBack) {
  const std::string h1 = head(repo());
  tmp_.write("repo/a.txt", "mine\n");
  tmp_.write("repo/made/new.txt", "made\n");
  Json cp = create("mine", repo());
  git(repo(), {"checkout", "--", "a.txt"});
  fs::remove_all(repo() / "made");
  tmp_.write("repo/a.txt", "theirs\n");
  git(repo(), {"commit", "-q", "-am", "theirs"});
  const std::string h2 = head(repo());
  // The checkpoint's head now holds the conflicting line.
  db_->with([&](db::Connection& c) {
    c.prepare("UPDATE checkpoints SET git_head = ?1 WHERE id = ?2").bind(1, h2).bind(2, cp["id"].get<std::string>()).run();
  });
  git(repo(), {"commit", "-q", "--allow-empty", "-m", "later"});
  const std::string h3 = head(repo());

  auto err = refused("restore_checkpoint", {{"checkpointId", cp["id"]}, {"confirmed", true}});
  EXPECT_TRUE(err.starts_with("Checkpoint restore was rolled back after a Git conflict: ")) << err;
  EXPECT_GT(err.size(), std::string("Checkpoint restore was rolled back after a Git conflict: ").size());
  EXPECT_EQ(head(repo()), h3);
  EXPECT_EQ(status(), "");
  EXPECT_EQ(test::read_file(repo() / "a.txt"), "theirs\n");
  // The file the stash brought back before its conflict went again, with its folder.
  EXPECT_FALSE(fs::exists(repo() / "made"));
  Json listed = list(repo());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["label"], "before restoring mine");
  (void)h1;
}

// Files a task created are part of its checkpoint: taking it leaves the tree, the index
// and the stash list as they were, and a restore on a cleaned tree brings them back (with
// the tracked changes, or alone), while ignored files are neither kept nor touched.
TEST_F(Checkpoints, ACheckpointKeepsTheUntrackedFilesGitDoesNotIgnore) {
  tmp_.write("repo/.gitignore", "*.log\n");
  git(repo(), {"add", ".gitignore"});
  git(repo(), {"commit", "-q", "-m", "ignore logs"});
  for (const bool tracked_change : {true, false}) {
    SCOPED_TRACE(tracked_change ? "with a tracked change" : "untracked files alone");
    if (tracked_change) tmp_.write("repo/a.txt", "one changed\n");
    tmp_.write("repo/created.txt", "made by the task\n");
    tmp_.write("repo/new dir/ deep.txt", "deep\n");
    const fs::path script = tmp_.write("repo/run.sh", "#!/bin/sh\n");
    fs::permissions(script, fs::perms::owner_exec, fs::perm_options::add);
    tmp_.write("repo/build.log", "ignored\n");
    const std::string before = status();
    const std::string h = head(repo());

    Json cp = create("after the task", repo());
    ASSERT_TRUE(cp["gitStash"].is_string());
    EXPECT_EQ(status(), before);
    EXPECT_EQ(git(repo(), {"diff", "--cached"}), "");
    EXPECT_EQ(git(repo(), {"stash", "list"}), "");
    EXPECT_EQ(test::read_file(repo() / "created.txt"), "made by the task\n");

    // The user cleans the tree, trusting the checkpoint.
    git(repo(), {"checkout", "--", "."});
    git(repo(), {"clean", "-fdq"});
    ASSERT_EQ(status(), "");
    fs::remove(repo() / "build.log");

    Json restored = ok("restore_checkpoint", {{"checkpointId", cp["id"]}, {"confirmed", true}});
    EXPECT_EQ(restored["recovery"]["gitHead"], h);
    EXPECT_EQ(status(), before);
    EXPECT_EQ(test::read_file(repo() / "a.txt"), tracked_change ? "one changed\n" : "one\n");
    EXPECT_EQ(test::read_file(repo() / "created.txt"), "made by the task\n");
    EXPECT_EQ(test::read_file(repo() / "new dir/ deep.txt"), "deep\n");
    EXPECT_NE(fs::status(repo() / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_FALSE(fs::exists(repo() / "build.log"));

    // A file created since stands in the way: the refusal says how to go on.
    EXPECT_EQ(refused("restore_checkpoint", {{"checkpointId", cp["id"]}, {"confirmed", true}}),
              "Restore requires a clean working tree. Create a checkpoint or commit your current work first.");
    git(repo(), {"checkout", "--", "."});
    git(repo(), {"clean", "-fdq"});
  }
}

// Dependency folders, build output and large files stay out of a checkpoint, which says so;
// a restore leaves them as they are and is not refused for them.
TEST_F(Checkpoints, DependencyFoldersAndLargeFilesAreLeftOutAndSaidSo) {
  tmp_.write("repo/.venv/lib/site.py", "x\n");
  tmp_.write("repo/.venv/lib/pkg/mod.py", "y\n");
  tmp_.write("repo/.venv/pyvenv.cfg", "home\n");
  tmp_.write("repo/web/node_modules/left/index.js", "a\n");
  tmp_.write("repo/web/node_modules/left/node_modules/pad/index.js", "b\n");
  tmp_.write("repo/web/app.js", "kept\n");
  tmp_.write("repo/tools/build", "#!/bin/sh\n");  // a file named like a skipped folder is kept
  tmp_.write("repo/notes.txt", "kept too\n");
  fs::resize_file(tmp_.write("repo/data/dump.bin", ""), kKeptFileBytes + 1);
  fs::resize_file(tmp_.write("repo/data/fits.bin", ""), 1000);
  const std::string before = status();

  Json cp = create("with dependencies", repo());
  EXPECT_EQ(cp["leftOut"].dump(),
            R"([{"path":".venv","why":"folder","files":3},{"path":"web/node_modules","why":"folder","files":2},)"
            R"({"path":"data/dump.bin","why":"size","files":1,"bytes":10485761}])");
  ASSERT_TRUE(cp["gitStash"].is_string());
  const std::string kept = git(repo(), {"ls-tree", "-r", "--name-only", cp["gitStash"].get<std::string>() + "^3"});
  EXPECT_EQ(kept, "data/fits.bin\nnotes.txt\ntools/build\nweb/app.js\n");
  EXPECT_EQ(status(), before);
  EXPECT_EQ(list(repo())[0]["leftOut"], cp["leftOut"]);

  // The kept files go; what was left out stays, and is no reason to refuse the restore.
  for (const char* f : {"notes.txt", "tools/build", "web/app.js", "data/fits.bin"}) fs::remove(repo() / f);
  tmp_.write("repo/.venv/lib/site.py", "changed since\n");
  Json restored = ok("restore_checkpoint", {{"checkpointId", cp["id"]}, {"confirmed", true}});
  EXPECT_TRUE(restored["recovery"]["gitStash"].is_null());
  EXPECT_EQ(test::read_file(repo() / "notes.txt"), "kept too\n");
  EXPECT_EQ(test::read_file(repo() / "web/app.js"), "kept\n");
  EXPECT_EQ(test::read_file(repo() / ".venv/lib/site.py"), "changed since\n");
  EXPECT_EQ(fs::file_size(repo() / "data/dump.bin"), kKeptFileBytes + 1);
  EXPECT_EQ(status(), before);

  // Anything else untracked still refuses it.
  tmp_.write("repo/stray.txt", "s\n");
  EXPECT_EQ(refused("restore_checkpoint", {{"checkpointId", cp["id"]}, {"confirmed", true}}),
            "Restore requires a clean working tree. Create a checkpoint or commit your current work first.");
}

// A tracked file written again with the same bytes (a formatter that changed nothing, a
// generated file made anew) is no change, whether or not other files changed.
TEST_F(Checkpoints, AFileRewrittenWithTheSameBytesIsNoChange) {
  // Committed with an old modification time, so the rewrite changes it.
  const utimbuf past{std::time(nullptr) - 3600, std::time(nullptr) - 3600};
  ASSERT_EQ(::utime((repo() / "a.txt").c_str(), &past), 0);
  git(repo(), {"add", "a.txt"});
  git(repo(), {"update-index", "--refresh"});
  for (const bool other_change : {false, true}) {
    SCOPED_TRACE(other_change ? "beside a real change" : "alone");
    tmp_.write("repo/a.txt", "one\n");
    if (other_change) tmp_.write("repo/b.txt", "two changed\n");
    Json cp = create("after formatting", repo());
    EXPECT_EQ(cp["gitStash"].is_string(), other_change);
    if (other_change) {
      EXPECT_EQ(git(repo(), {"diff", "--name-only", head(repo()), cp["gitStash"].get<std::string>()}), "b.txt\n");
    }
  }
}

// Git hashes again a file written in the same second as its index: a tracked file rewritten
// at the same size within that second is a change, as `git stash create` by hand records it.
TEST_F(Checkpoints, AFileRewrittenInTheSecondOfItsIndexIsRecorded) {
  auto seconds = [](const fs::path& p, bool change_time) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return change_time ? st.st_ctim.tv_sec : st.st_mtim.tv_sec;
  };
  bool same_second = false;
  // Each try starts as a second turns, so the three steps almost always share it.
  for (int attempt = 0; attempt < 5 && !same_second; ++attempt) {
    const std::time_t start = std::time(nullptr);
    while (std::time(nullptr) == start) std::this_thread::yield();
    tmp_.write("repo/a.txt", "hello\n");
    git(repo(), {"add", "a.txt"});
    tmp_.write("repo/a.txt", "HELLO\n");
    same_second = seconds(repo() / "a.txt", true) == seconds(repo() / ".git/index", false);
  }
  ASSERT_TRUE(same_second) << "the machine is too slow to write three files in one second";
  // A copy of the index made in a later second is what hid the change.
  const std::time_t written = std::time(nullptr);
  while (std::time(nullptr) == written) std::this_thread::yield();
  Json cp = create("same second", repo());
  ASSERT_TRUE(cp["gitStash"].is_string());
  EXPECT_EQ(git(repo(), {"show", cp["gitStash"].get<std::string>() + ":a.txt"}), "HELLO\n");
}

// The git processes one checkpoint starts: what the repository could run is learned once
// per checkpoint, not before each git, and one git finds the work tree, its index and head.
// Before, every git listed the whole index first: 24, 28 and 48 processes.
TEST_F(Checkpoints, ACheckpointStartsFewGitProcesses) {
  test::CountedGit counted;
  struct Case {
    const char* what;
    std::function<void()> shape;
    std::size_t most;
  } cases[] = {
      {"a clean tree", [] {}, 7},
      {"a changed file", [&] { tmp_.write("repo/a.txt", "changed\n"); }, 8},
      {"a changed and an untracked file", [&] { tmp_.write("repo/c.txt", "new\n"); }, 12},
  };
  for (const Case& c : cases) {
    c.shape();
    counted.started();
    const Json made = create(c.what, repo());
    const auto lines = counted.started();
    std::string shown;
    for (const auto& l : lines) shown += l + "\n";
    EXPECT_LE(lines.size(), c.most) << c.what << "\n" << shown;
    EXPECT_EQ(made["gitHead"], head(repo())) << c.what;
  }
  // The last one keeps both files.
  const std::string stash = list(repo())[0]["gitStash"].get<std::string>();
  EXPECT_EQ(git(repo(), {"show", stash + ":a.txt"}), "changed\n");
  EXPECT_EQ(git(repo(), {"show", stash + "^3:c.txt"}), "new\n");
}

// The checkpoint runs beside the synchronous commands: one sent while git is still at work
// answers before the checkpoint ends. git here waits in `stash create` until released.
TEST_F(Checkpoints, OtherCommandsAnswerWhileACheckpointIsMade) {
  const std::string real_git = test::output_of("command -v git");
  ASSERT_FALSE(real_git.empty());
  const fs::path bin = tmp_ / "bin";
  fs::create_directories(bin);
  const fs::path started = bin / "started", go = bin / "go";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  const fs::path wrapper = tmp_.write("bin/git", "#!/bin/sh\ncase \"$*\" in *\"stash create\"*)\n  echo >'" +
                                                     started.string() + "'\n  read line <'" + go.string() +
                                                     "'\n;; esac\nexec '" + real_git.substr(0, real_git.find('\n')) +
                                                     "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  test::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  tmp_.write("repo/a.txt", "changed\n");
  tmp_.write("repo/.venv/lib/site.py", "x\n");

  auto made = std::async(std::launch::async, [&] {
    return d_.call_and_wait("create_checkpoint", {{"workspacePath", repo().string()}, {"label", "slow"}});
  });
  std::string line;
  std::getline(std::ifstream(started), line);  // git is inside stash create now
  auto listed = std::async(std::launch::async, [&] { return d_.call_and_wait("list_checkpoints", {{"workspacePath", repo().string()}}); });
  // A bound only so that a blocked lane fails the test instead of hanging it.
  const bool answered = listed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  std::ofstream(go) << "\n";
  EXPECT_TRUE(answered) << "list_checkpoints waited for the checkpoint";
  const ipc::Reply cp = made.get();
  ASSERT_TRUE(cp.ok) << cp.error;
  EXPECT_TRUE(cp.value["gitStash"].is_string());
  EXPECT_EQ(cp.value["leftOut"].dump(), R"([{"path":".venv","why":"folder","files":1}])");
  const ipc::Reply early = listed.get();
  ASSERT_TRUE(early.ok) << early.error;
  EXPECT_TRUE(early.value.empty());
}

// What a restore cut short by the program's end leaves (part of the tree at the
// checkpoint, a file of its untracked part, git's lock) is put back at the next start to
// the safety checkpoint; what the tree held is kept in a checkpoint first, and a file the
// user made in between stays.
TEST_F(Checkpoints, ARestoreCutShortIsPutBackAtTheNextStart) {
  tmp_.write("repo/made.txt", "made\n");
  const Checkpoint cp = create_checkpoint(*db_, repo().string(), "task done", std::nullopt, std::nullopt);
  fs::remove(repo() / "made.txt");
  tmp_.write("repo/a.txt", "one later\n");
  tmp_.write("repo/b.txt", "two later\n");
  git(repo(), {"commit", "-q", "-am", "later"});
  const std::string later = head(repo());
  const Checkpoint safety =
      create_checkpoint(*db_, repo().string(), "before restoring task done", std::nullopt, std::nullopt);
  db_->with([&](db::Connection& c) {
    c.prepare("INSERT INTO checkpoint_restores (checkpoint_id, safety_id, started_at) VALUES (?1, ?2, ?3)")
        .bind(1, cp.id)
        .bind(2, safety.id)
        .bind(3, static_cast<std::int64_t>(std::time(nullptr)))
        .run();
  });
  tmp_.write("repo/a.txt", "one\n");
  tmp_.write("repo/made.txt", "made\n");
  tmp_.write("repo/.git/index.lock", "");
  tmp_.write("repo/mine.txt", "the user's\n");

  const auto notes = repair_interrupted_restores(*db_);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "The restore of checkpoint \"task done\" was cut short when the program ended; the workspace was put back "
            "as it was before it (what the cut-short restore had written is kept in checkpoint \"before repairing the "
            "interrupted restore of task done\")");
  EXPECT_EQ(head(repo()), later);
  EXPECT_EQ(test::read_file(repo() / "a.txt"), "one later\n");
  EXPECT_EQ(test::read_file(repo() / "b.txt"), "two later\n");
  EXPECT_FALSE(fs::exists(repo() / "made.txt"));
  EXPECT_FALSE(fs::exists(repo() / ".git/index.lock"));
  EXPECT_EQ(status(), "?? mine.txt\n");
  const auto listed = list_checkpoints(*db_, canonical(repo()));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].label, "before repairing the interrupted restore of task done");
  EXPECT_EQ(git(repo(), {"show", *listed[0].git_stash + ":a.txt"}), "one\n");
  EXPECT_TRUE(repair_interrupted_restores(*db_).empty());
}

// A restore the program's end cut short after its reset: the next start puts it back only
// while the tree holds nothing but what the restore wrote (a file cut short mid-write
// among it); after an edit, a commit or a change of branch it changes nothing and says so.
TEST_F(Checkpoints, ARestoreCutShortIsLeftAsItIsOverLaterWork) {
  const std::string h1 = head(repo());
  const Checkpoint cp = create_checkpoint(*db_, repo().string(), "task done", std::nullopt, std::nullopt);
  tmp_.write("repo/a.txt", "one later\n");
  git(repo(), {"commit", "-q", "-am", "later"});
  const std::string h2 = head(repo());
  const Checkpoint safety =
      create_checkpoint(*db_, repo().string(), "before restoring task done", std::nullopt, std::nullopt);
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"a write cut short", [&] { tmp_.write("repo/a.txt", "on"); }},
      {"an edit", [&] { tmp_.write("repo/b.txt", "two edited\n"); }},
      {"an edit of a file the restore wrote", [&] { tmp_.write("repo/a.txt", "one edited\n"); }},
      {"a commit", [&] { git(repo(), {"commit", "-q", "--allow-empty", "-m", "mine"}); }},
      {"another branch", [&] { git(repo(), {"checkout", "-q", "-b", "other"}); }},
  };
  for (const auto& [name, work] : cases) {
    SCOPED_TRACE(name);
    git(repo(), {"checkout", "-q", "-f", "main"});
    git(repo(), {"branch", "-q", "-D", "other"}, false);
    git(repo(), {"reset", "-q", "--hard", h1});  // as the restore's reset left it
    db_->with([&](db::Connection& c) {
      c.prepare("INSERT INTO checkpoint_restores (checkpoint_id, safety_id, started_at, written) VALUES (?1, ?2, ?3, ?4)")
          .bind(1, cp.id)
          .bind(2, safety.id)
          .bind(3, static_cast<std::int64_t>(std::time(nullptr)))
          .bind(4, R"({"untracked":null,"paths":[],"folders":[],"headRef":"refs/heads/main"})")
          .run();
    });
    work();
    const std::string at = head(repo()), branch = git(repo(), {"symbolic-ref", "HEAD"});
    const std::string a = test::read_file(repo() / "a.txt"), b = test::read_file(repo() / "b.txt");

    const auto notes = repair_interrupted_restores(*db_);
    ASSERT_EQ(notes.size(), 1u);
    if (name == "a write cut short") {
      EXPECT_TRUE(notes[0].starts_with("The restore of checkpoint \"task done\" was cut short when the program "
                                       "ended; the workspace was put back as it was before it"))
          << notes[0];
      EXPECT_EQ(head(repo()), h2);
      EXPECT_EQ(test::read_file(repo() / "a.txt"), "one later\n");
      EXPECT_EQ(status(), "");
      continue;
    }
    EXPECT_EQ(notes[0],
              "The restore of checkpoint \"task done\" was cut short when the program ended; the workspace has "
              "changed since, so it was left as it is. Checkpoint \"before restoring task done\" holds the workspace "
              "as it was before the restore.");
    EXPECT_EQ(head(repo()), at);
    EXPECT_EQ(git(repo(), {"symbolic-ref", "HEAD"}), branch);
    EXPECT_EQ(test::read_file(repo() / "a.txt"), a);
    EXPECT_EQ(test::read_file(repo() / "b.txt"), b);
  }
}

// A checkpoint as the last release made it, in a data file of that release: the tracked
// changes through `git stash create`, every untracked file git does not ignore (build
// output, dependencies and large files too) in the stash's third parent, kept under the
// private ref, and a row with no left-out list in a file at schema 6.
class ReleasedCheckpoints : public Checkpoints {
protected:
  fs::path old_file() const { return tmp_ / "old-data/sessions.sqlite3"; }

  std::string release_checkpoint(const std::string& label) {
    const std::string h = head(repo());
    const std::string message = "Brindlecot checkpoint: " + label;
    auto trimmed = [](std::string text) {
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      return text;
    };
    const std::string tracked = trimmed(git(repo(), {"stash", "create", message}));
    std::vector<std::string> untracked;
    const std::string listing = git(repo(), {"ls-files", "-z", "--others", "--exclude-standard"});
    for (std::size_t at = 0; at < listing.size();) {
      const std::size_t end = listing.find('\0', at);
      untracked.push_back(listing.substr(at, end - at));
      at = end + 1;
    }
    std::string part;
    {
      test::ScopedEnv index("GIT_INDEX_FILE", (tmp_ / "release-index").string());
      std::vector<std::string> add{"update-index", "--add", "--"};
      add.insert(add.end(), untracked.begin(), untracked.end());
      git(repo(), add);
      const std::string tree = trimmed(git(repo(), {"write-tree"}));
      part = trimmed(git(repo(), {"commit-tree", tree, "-m", "untracked files on " + message}));
    }
    fs::remove(tmp_ / "release-index");
    const std::string tree = tracked.empty() ? h + "^{tree}" : tracked + "^{tree}";
    const std::string index =
        tracked.empty() ? trimmed(git(repo(), {"commit-tree", tree, "-p", h, "-m", "index on " + message}))
                        : trimmed(git(repo(), {"rev-parse", tracked + "^2"}));
    const std::string stash = trimmed(git(repo(), {"commit-tree", tree, "-p", h, "-p", index, "-p", part, "-m", message}));
    std::string id = "released-" + label;
    std::replace(id.begin(), id.end(), ' ', '-');
    git(repo(), {"update-ref", private_ref(id), stash});

    fs::create_directories(old_file().parent_path());
    auto c = db::Connection::open(old_file());
    c.exec(db::kVersionTableSql);
    for (const auto& m : db::migrations()) {
      if (m.number > 6) break;
      c.exec(m.sql);
      c.exec("INSERT INTO engine_schema_version (version) VALUES (" + std::to_string(m.number) + ")");
    }
    c.prepare("INSERT INTO checkpoints (id, workspace_path, label, git_head, git_stash) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind(1, id)
        .bind(2, canonical(repo()))
        .bind(3, label)
        .bind(4, h)
        .bind(5, stash)
        .run();
    return id;
  }

  // The workspace's files (not .git) with their bytes.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(repo()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) out[fs::relative(it->path(), repo()).string()] = test::read_file(it->path());
    }
    return out;
  }

  void write_large(const std::string& relative, char fill) {
    std::string bytes(static_cast<std::size_t>(kKeptFileBytes) + 1024 * 1024, fill);
    bytes.replace(0, 12, "data header\n");
    tmp_.write("repo/" + relative, bytes);
  }
};

// Build output, dependencies and an 11 MiB file sat in the tree unchanged since the last
// release's checkpoint, which holds them: the restore leaves them byte for byte and brings
// back the rest. Changed since, they refuse the restore by name before anything changes.
TEST_F(ReleasedCheckpoints, ARestoreLeavesTheFilesItHoldsUnchangedAndRefusesChangedOnes) {
  tmp_.write("repo/build/gen/out.txt", "generated\n");
  tmp_.write("repo/node_modules/pkg/index.js", "module.exports = 1;\n");
  write_large("data.bin", 'd');
  tmp_.write("repo/notes.txt", "task notes\n");
  const std::string h1 = head(repo());
  const std::string id = release_checkpoint("task done");
  const auto at_checkpoint = files();

  fs::remove(repo() / "notes.txt");
  tmp_.write("repo/a.txt", "one later\n");
  git(repo(), {"commit", "-q", "-am", "later"});
  const std::string h2 = head(repo());
  auto engine = db::EngineDb::open(old_file());
  engine->with([](db::Connection& c) { EXPECT_EQ(db::schema_version(c), 9); });
  EXPECT_TRUE(checkpoint_by_id(*engine, id).left_out.empty());

  for (const bool changed : {true, false}) {
    SCOPED_TRACE(changed ? "changed since" : "unchanged");
    if (changed) {
      tmp_.write("repo/build/gen/out.txt", "generated again\n");
      write_large("data.bin", 'e');
    } else {
      tmp_.write("repo/build/gen/out.txt", "generated\n");
      write_large("data.bin", 'd');
    }
    const auto before = files();
    const std::string error = test::error_of([&] { restore_checkpoint(*engine, id); });
    if (changed) {
      EXPECT_EQ(error,
                "Restore would overwrite files that are not part of the current commit: build/gen/out.txt, data.bin. "
                "Move them aside, then restore again.");
      EXPECT_EQ(files(), before);
      EXPECT_EQ(head(repo()), h2);
      EXPECT_EQ(list_checkpoints(*engine, canonical(repo())).size(), 1u);  // no safety checkpoint
    } else {
      EXPECT_EQ(error, "<no error>");
      EXPECT_EQ(head(repo()), h1);
      EXPECT_EQ(files(), at_checkpoint);
      EXPECT_EQ(status(), "?? build/\n?? data.bin\n?? node_modules/\n?? notes.txt\n");
    }
  }
}

// The restore fails on a conflict after it wrote the checkpoint's untracked files: the
// undo removes those it wrote and the folders it made, and nothing the tree held before,
// neither the unchanged file the checkpoint also holds nor the user's empty folder.
TEST_F(ReleasedCheckpoints, ARestoreThatFailsRemovesOnlyWhatItWrote) {
  tmp_.write("repo/a.txt", "mine\n");
  tmp_.write("repo/build/gen/out.txt", "generated\n");
  tmp_.write("repo/made.txt", "made\n");
  tmp_.write("repo/new/dir/x.txt", "x\n");
  const std::string id = release_checkpoint("mine");
  git(repo(), {"checkout", "--", "a.txt"});
  fs::remove(repo() / "made.txt");
  fs::remove_all(repo() / "new/dir");  // the user keeps the empty folder
  tmp_.write("repo/a.txt", "theirs\n");
  git(repo(), {"commit", "-q", "-am", "theirs"});
  auto engine = db::EngineDb::open(old_file());
  // The checkpoint's head now holds the conflicting line.
  engine->with([&](db::Connection& c) {
    c.prepare("UPDATE checkpoints SET git_head = ?1 WHERE id = ?2").bind(1, head(repo())).bind(2, id).run();
  });
  git(repo(), {"commit", "-q", "--allow-empty", "-m", "later"});
  const std::string later = head(repo());
  const auto before = files();

  const std::string error = test::error_of([&] { restore_checkpoint(*engine, id); });
  EXPECT_TRUE(error.starts_with("Checkpoint restore was rolled back after a Git conflict: ")) << error;
  EXPECT_EQ(head(repo()), later);
  EXPECT_EQ(files(), before);
  EXPECT_TRUE(fs::is_directory(repo() / "new"));
  EXPECT_FALSE(fs::exists(repo() / "new/dir"));
  EXPECT_EQ(status(), "?? build/\n");
}

// A restore the program's end cut short after it wrote the checkpoint's files is put back
// at the next start from what it recorded: the files it wrote go, and the unchanged file
// that the tree held and the checkpoint holds too stays.
TEST_F(ReleasedCheckpoints, ARestoreCutShortIsPutBackFromWhatItRecorded) {
  tmp_.write("repo/build/gen/out.txt", "generated\n");
  tmp_.write("repo/made.txt", "made\n");
  const std::string id = release_checkpoint("task done");
  fs::remove(repo() / "made.txt");
  tmp_.write("repo/a.txt", "one later\n");
  git(repo(), {"commit", "-q", "-am", "later"});
  const std::string later = head(repo());
  auto engine = db::EngineDb::open(old_file());
  const auto before = files();

  const HeldGit held = hold_git("stash apply");
  auto restored = std::async(std::launch::async, [&] { return test::error_of([&] { restore_checkpoint(*engine, id); }); });
  std::string line;
  std::getline(std::ifstream(held.started), line);  // reset done, nothing of the stash written yet
  // The mark as a program ended now would leave it.
  const auto mark = engine->with([](db::Connection& c) {
    auto st = c.prepare("SELECT checkpoint_id, safety_id, started_at, written FROM checkpoint_restores");
    EXPECT_TRUE(st.step());
    return std::make_tuple(st.text(0), st.text(1), st.integer(2), st.text(3));
  });
  std::ofstream(held.go) << "\n";
  EXPECT_EQ(restored.get(), "<no error>");
  ASSERT_EQ(test::read_file(repo() / "made.txt"), "made\n");
  engine->with([&](db::Connection& c) {
    c.prepare("INSERT INTO checkpoint_restores (checkpoint_id, safety_id, started_at, written) VALUES (?1, ?2, ?3, ?4)")
        .bind(1, std::get<0>(mark))
        .bind(2, std::get<1>(mark))
        .bind(3, std::get<2>(mark))
        .bind(4, std::get<3>(mark))
        .run();
  });

  const auto notes = repair_interrupted_restores(*engine);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("The restore of checkpoint \"task done\" was cut short")) << notes[0];
  EXPECT_EQ(head(repo()), later);
  EXPECT_EQ(files(), before);
}

// A restore runs off the synchronous lane: a synchronous command sent while its git is
// held answers. A checkpoint made meanwhile on the same workspace waits for its turn and
// runs after it. git here waits in the restore's reset until released, and logs each
// command it ran once it is done waiting.
TEST_F(Checkpoints, ARestoreRunsBesideTheSynchronousLaneAndCheckpointsTakeTurns) {
  tmp_.write("repo/a.txt", "mine\n");
  const Checkpoint cp = create_checkpoint(*db_, repo().string(), "mine", std::nullopt, std::nullopt);
  git(repo(), {"checkout", "--", "a.txt"});
  git(repo(), {"commit", "-q", "--allow-empty", "-m", "later"});

  const HeldGit held = hold_git("reset --hard " + *cp.git_head);
  std::promise<void> waiting;
  std::once_flag once;
  set_observer([&](const Step& s) {
    if (s.kind == "checkpoint_waiting") std::call_once(once, [&] { waiting.set_value(); });
  });

  auto restored = std::async(std::launch::async, [&] {
    return d_.call_and_wait("restore_checkpoint", {{"checkpointId", cp.id}, {"confirmed", true}});
  });
  std::string line;
  std::getline(std::ifstream(held.started), line);  // git is inside the restore's reset now
  auto listed = std::async(std::launch::async, [&] { return d_.call_and_wait("list_checkpoints", {{"workspacePath", repo().string()}}); });
  auto made = std::async(std::launch::async, [&] {
    return d_.call_and_wait("create_checkpoint", {{"workspacePath", repo().string()}, {"label", "meanwhile"}});
  });
  // Bounds only so that a blocked lane or a missing turn fails the test instead of hanging it.
  const bool answered = listed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const bool waited = waiting.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  std::ofstream(held.go) << "\n";
  EXPECT_TRUE(answered) << "list_checkpoints waited for the restore";
  EXPECT_TRUE(waited) << "the checkpoint did not wait for the restore";
  const ipc::Reply restore = restored.get();
  EXPECT_TRUE(restore.ok) << restore.error;
  const ipc::Reply second = made.get();
  EXPECT_TRUE(second.ok) << second.error;
  set_observer({});
  EXPECT_EQ(test::read_file(repo() / "a.txt"), "mine\n");

  // Every git of the checkpoint made meanwhile ran after the restore's last one.
  std::vector<std::string> ran;
  std::ifstream in(held.log);
  for (std::string l; std::getline(in, l);) ran.push_back(l);
  std::size_t last_restore = 0, first_meanwhile = ran.size();
  for (std::size_t i = 0; i < ran.size(); ++i) {
    if (ran[i].find("stash apply") != std::string::npos) last_restore = i;
    if (ran[i].find("Brindlecot checkpoint: meanwhile") != std::string::npos) first_meanwhile = std::min(first_meanwhile, i);
  }
  EXPECT_LT(last_restore, first_meanwhile);
  EXPECT_LT(first_meanwhile, ran.size());
}

// A checkpoint operation waiting for its turn ends when its call is cancelled.
TEST(CheckpointTurns, AWaitEndsOnCancel) {
  test::TempDir tmp;
  std::promise<void> waiting;
  set_observer([&](const Step& s) {
    if (s.kind == "checkpoint_waiting") waiting.set_value();
  });
  const CheckpointTurn held(tmp.path());
  CancelToken token;
  auto waiter = std::async(std::launch::async, [&] {
    const cancel::Scope scope(&token);
    return test::error_of([&] { CheckpointTurn turn(tmp.path()); });
  });
  waiting.get_future().wait();
  token.cancel();
  EXPECT_EQ(waiter.get(), "Cancelled");
  set_observer({});
}

TEST_F(Checkpoints, ForeignGitDirIsIgnored) {
  const fs::path other = tmp_ / "other";
  fs::create_directories(other);
  init(other);
  tmp_.write("other/o.txt", "other\n");
  git(other, {"add", "."});
  git(other, {"commit", "-q", "-m", "other"});
  const std::string other_head = head(other);
  tmp_.write("other/o.txt", "other dirty\n");

  tmp_.write("repo/a.txt", "dirty\n");
  Json cp;
  {
    test::ScopedEnv dir("GIT_DIR", (other / ".git").string());
    test::ScopedEnv tree("GIT_WORK_TREE", other.string());
    cp = create("x", repo());
    git(repo(), {"--git-dir", (repo() / ".git").string(), "--work-tree", repo().string(), "checkout", "--", "a.txt"});
    ok("restore_checkpoint", {{"checkpointId", cp["id"]}, {"confirmed", true}});
  }
  EXPECT_EQ(cp["gitHead"], head(repo()));
  EXPECT_EQ(test::read_file(repo() / "a.txt"), "dirty\n");
  EXPECT_EQ(head(other), other_head);
  EXPECT_EQ(test::read_file(other / "o.txt"), "other dirty\n");
  EXPECT_EQ(git(other, {"for-each-ref", "refs/brindlecot"}), "");
}

// Filters and signing that the repository's own configuration names: a checkpoint runs
// none, and a restore that would check files out without the filter is refused.
TEST_F(Checkpoints, TheRepositorysOwnFiltersAndSigningRunNothing) {
  const fs::path marks = tmp_ / "marks";
  fs::create_directories(marks);
  auto script = [&](const std::string& name) {
    const fs::path p = tmp_.write("scripts/" + name, "#!/bin/sh\ntouch '" + (marks / name).string() + "'\ncat\n");
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  tmp_.write("repo/.gitattributes", "*.txt filter=x\n");
  git(repo(), {"add", "."});
  git(repo(), {"commit", "-q", "-m", "attributes"});
  git(repo(), {"config", "filter.x.clean", script("clean")});
  git(repo(), {"config", "filter.x.smudge", script("smudge")});
  git(repo(), {"config", "commit.gpgSign", "true"});
  git(repo(), {"config", "gpg.program", script("gpg")});
  tmp_.write("repo/a.txt", "one changed\n");

  Json cp = create("filtered", repo());
  ASSERT_TRUE(cp["gitStash"].is_string());
  EXPECT_TRUE(fs::is_empty(marks)) << fs::directory_iterator(marks)->path();
  EXPECT_EQ(refused("restore_checkpoint", {{"checkpointId", cp["id"]}, {"confirmed", true}}),
            "This repository's own configuration runs filter.x; remove it to restore a checkpoint");
  EXPECT_EQ(list(repo()).size(), 1u);  // no safety checkpoint either
  EXPECT_TRUE(fs::is_empty(marks)) << fs::directory_iterator(marks)->path();

  git(repo(), {"config", "--remove-section", "filter.x"});
  git(repo(), {"checkout", "--", "a.txt"});
  ok("restore_checkpoint", {{"checkpointId", cp["id"]}, {"confirmed", true}});
  EXPECT_EQ(test::read_file(repo() / "a.txt"), "one changed\n");
  EXPECT_TRUE(fs::is_empty(marks)) << fs::directory_iterator(marks)->path();
}

TEST_F(Checkpoints, RestoreRefusals) {
  // Without confirmation nothing is read: an unknown id gets the same sentence.
  EXPECT_EQ(refused("restore_checkpoint", {{"checkpointId", "nope"}, {"confirmed", false}}),
            "Restoring a checkpoint requires explicit confirmation");
  EXPECT_EQ(refused("discard_checkpoint", {{"checkpointId", "nope"}, {"confirmed", false}}),
            "Discarding a checkpoint requires explicit confirmation");
  EXPECT_EQ(refused("restore_checkpoint", {{"checkpointId", "nope"}, {"confirmed", true}}), "Query returned no rows");

  // An untracked file refuses the restore, and no safety checkpoint is taken.
  Json cp = create("clean", repo());
  EXPECT_TRUE(cp["gitStash"].is_null());
  EXPECT_EQ(git(repo(), {"for-each-ref", "refs/brindlecot"}), "");
  tmp_.write("repo/new.txt", "n\n");
  EXPECT_EQ(refused("restore_checkpoint", {{"checkpointId", cp["id"]}, {"confirmed", true}}),
            "Restore requires a clean working tree. Create a checkpoint or commit your current work first.");
  EXPECT_EQ(list(repo()).size(), 1u);
  EXPECT_TRUE(fs::exists(repo() / "new.txt"));
}

TEST_F(Checkpoints, RestoreOnlyAtTheRepositoryTop) {
  // A workspace that is a folder of the repository: a restore would reset files outside it.
  tmp_.write("repo/sub/s.txt", "s\n");
  git(repo(), {"add", "."});
  git(repo(), {"commit", "-q", "-m", "sub"});
  Json cp = create("in sub", repo() / "sub");
  EXPECT_TRUE(cp["gitHead"].is_string());
  tmp_.write("repo/sub/s.txt", "changed\n");
  git(repo(), {"commit", "-q", "-am", "later"});
  const std::string later = head(repo());
  EXPECT_EQ(refused("restore_checkpoint", {{"checkpointId", cp["id"]}, {"confirmed", true}}),
            "Checkpoint restore needs the workspace to be the repository's top folder");
  EXPECT_EQ(head(repo()), later);
  EXPECT_EQ(list(repo() / "sub").size(), 1u);  // no safety checkpoint either

  // The top folder reached through a link is the top folder.
  fs::create_directory_symlink(repo(), tmp_ / "repo-link");
  Json linked = create("linked", tmp_ / "repo-link");
  ok("restore_checkpoint", {{"checkpointId", linked["id"]}, {"confirmed", true}});
}

TEST_F(Checkpoints, DegradedCheckpoints) {
  // Not a repository: a row without git data, listed, not restorable, discardable.
  fs::create_directories(tmp_ / "plain");
  Json plain = create("plain", tmp_ / "plain");
  EXPECT_TRUE(plain["gitHead"].is_null());
  EXPECT_TRUE(plain["gitStash"].is_null());
  EXPECT_EQ(refused("restore_checkpoint", {{"checkpointId", plain["id"]}, {"confirmed", true}}),
            "This checkpoint has no Git recovery data");
  ok("discard_checkpoint", {{"checkpointId", plain["id"]}, {"confirmed", true}});
  EXPECT_EQ(list(tmp_ / "plain").size(), 0u);

  // No git program at all.
  {
    test::ScopedEnv path("PATH", (tmp_ / "nowhere").string());
    Json nogit = create("no git", repo());
    EXPECT_TRUE(nogit["gitHead"].is_null());
  }

  // A repository without commits: no head, and nothing to restore.
  fs::create_directories(tmp_ / "empty");
  init(tmp_ / "empty");
  Json empty = create("empty", tmp_ / "empty");
  EXPECT_TRUE(empty["gitHead"].is_null());
  EXPECT_TRUE(empty["gitStash"].is_null());
  EXPECT_EQ(refused("restore_checkpoint", {{"checkpointId", empty["id"]}, {"confirmed", true}}),
            "This checkpoint has no Git commit to restore");
  tmp_.write("empty/f.txt", "f\n");
  EXPECT_TRUE(create("files, no commit", tmp_ / "empty")["gitStash"].is_null());
}

TEST_F(Checkpoints, UnmergedIndexRefusesCreate) {
  git(repo(), {"checkout", "-q", "-b", "side"});
  tmp_.write("repo/a.txt", "side\n");
  git(repo(), {"commit", "-q", "-am", "side"});
  git(repo(), {"checkout", "-q", "main"});
  tmp_.write("repo/a.txt", "main\n");
  git(repo(), {"commit", "-q", "-am", "main"});
  git(repo(), {"merge", "-q", "side"}, false);
  ASSERT_NE(status().find("UU a.txt"), std::string::npos) << status();
  auto err = refused("create_checkpoint", {{"workspacePath", repo().string()}, {"label", "mid-merge"}});
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(list(repo()).size(), 0u);
  EXPECT_EQ(git(repo(), {"for-each-ref", "refs/brindlecot"}), "");
}

// When Git cannot record the changes the refusal says so, and a checkpoint never writes into
// a repository outside the workspace.
TEST_F(Checkpoints, CreateRefusalsSaySo) {
  tmp_.write("repo/a.txt", "dirty\n");
  // Another git at work holds the index: the checkpoint reads a copy of it and is made.
  tmp_.write("repo/.git/index.lock", "");
  create("locked", repo());
  EXPECT_TRUE(fs::exists(repo() / ".git/index.lock"));
  fs::remove(repo() / ".git/index.lock");
  // An index git cannot read: nothing is recorded, and the refusal says why.
  fs::copy_file(repo() / ".git/index", tmp_ / "index.kept");
  tmp_.write("repo/.git/index", "not an index");
  const std::string corrupt = refused("create_checkpoint", {{"workspacePath", repo().string()}, {"label", "corrupt"}});
  EXPECT_TRUE(corrupt.starts_with("Git could not record the workspace's changes for the checkpoint: ")) << corrupt;
  fs::copy_file(tmp_ / "index.kept", repo() / ".git/index", fs::copy_options::overwrite_existing);

  test::OutsideGitFolder outside(tmp_ / "outside");
  EXPECT_EQ(refused("create_checkpoint", {{"workspacePath", outside.by_file.string()}, {"label", "x"}}),
            git_env::kOutsideGitFolder);
  EXPECT_EQ(git(outside.secret, {"for-each-ref", "refs/brindlecot"}), "");
  EXPECT_EQ(list(outside.by_file).size(), 0u);
}

// A checkpoint of a repository with a submodule looks into it with none of the submodule's
// programs; the submodule opened as the workspace gets its checkpoint too.
TEST_F(Checkpoints, SubmodulesRunNothing) {
  test::SubmoduleWithFilter repo(tmp_ / "modules");
  std::ofstream(repo.super / "t") << "t\nchanged\n";
  repo.touch();
  EXPECT_TRUE(create("super", repo.super)["gitStash"].is_string());
  EXPECT_FALSE(repo.ran());

  std::ofstream(repo.sub / "x") << "x\nchanged\n";
  EXPECT_TRUE(create("sub", repo.sub)["gitStash"].is_string());
  EXPECT_FALSE(repo.ran());
}

TEST_F(Checkpoints, LongLabelAndListing) {
  std::string label;
  for (int i = 0; i < 250; ++i) label += (i % 2 ? "é" : "x");
  tmp_.write("repo/a.txt", "dirty\n");
  Json cp = create(label, repo());
  std::string stored = cp["label"];
  EXPECT_EQ(stored, label.substr(0, 300));  // 200 characters, 100 of them two bytes long
  auto subject = git(repo(), {"log", "-1", "--format=%s", cp["gitStash"]});
  EXPECT_NE(subject.find("Brindlecot checkpoint: " + label), std::string::npos) << subject;
  EXPECT_EQ(checkpoint_by_id(*db_, cp["id"]).label, stored);
}

TEST_F(Checkpoints, ListingIsCappedNewestFirst) {
  fs::create_directories(tmp_ / "plain");
  for (int i = 0; i < 101; ++i) create_checkpoint(*db_, (tmp_ / "plain").string(), std::to_string(i), std::nullopt, std::nullopt);
  auto all = list_checkpoints(*db_, canonical(tmp_ / "plain"));
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().label, "100");
  EXPECT_EQ(all.back().label, "1");
}

TEST_F(Checkpoints, WorkspaceGate) {
  fs::create_directories(tmp_ / ".ssh");
  EXPECT_EQ(refused("create_checkpoint", {{"workspacePath", (tmp_ / ".ssh").string()}, {"label", "x"}}),
            "Workspace is not an allowed folder");
  EXPECT_EQ(refused("list_checkpoints", {{"workspacePath", (tmp_ / ".ssh").string()}}),
            "Workspace is not an allowed folder");
  // A checkpoint stored for a folder the gate refuses is not restored from it.
  init(tmp_ / ".ssh");
  tmp_.write(".ssh/k", "k\n");
  git(tmp_ / ".ssh", {"add", "."});
  git(tmp_ / ".ssh", {"commit", "-q", "-m", "k"});
  auto cp = create_checkpoint(*db_, (tmp_ / ".ssh").string(), "x", std::nullopt, std::nullopt);
  git(tmp_ / ".ssh", {"commit", "-q", "--allow-empty", "-m", "later"});
  const std::string later = head(tmp_ / ".ssh");
  EXPECT_EQ(refused("restore_checkpoint", {{"checkpointId", cp.id}, {"confirmed", true}}),
            "Workspace is not an allowed folder");
  EXPECT_EQ(head(tmp_ / ".ssh"), later);
}

TEST_F(Checkpoints, ChangesetDiffShowsAppliedJournalRowsInOrder) {
  db_->with([](db::Connection& c) {
    auto ins = c.prepare(
        "INSERT INTO change_journal (id, changeset_id, workspace_path, relative_path, before_text, after_text, "
        "after_hash, status, rolled_back_at) VALUES (?1, ?2, '/w', ?3, ?4, ?5, 'h', ?6, ?7)");
    auto row = [&](const char* id, const char* set, const char* path, std::optional<std::string> before,
                   std::optional<std::string> after, const char* status, std::optional<std::string> rolled) {
      ins.reset();
      ins.bind(1, id).bind(2, set).bind(3, path).bind(4, before).bind(5, after).bind(6, status).bind(7, rolled);
      ins.run();
    };
    // Ids out of rowid order: the rows still come back as written.
    row("z", "s1", "b.txt", std::nullopt, "new\n", "applied", std::nullopt);
    row("a", "s1", "same.txt", "x\n", "x\r\n", "applied", std::nullopt);
    row("m", "s1", "a.txt", "old\n", std::nullopt, "applied", "2026-01-01 00:00:00");
    row("n", "s1", "c.txt", "c\n", "d\n", "pending", std::nullopt);
    row("o", "s2", "d.txt", "c\n", "d\n", "applied", std::nullopt);
  });
  EXPECT_EQ(ok("changeset_diff", {{"changesetId", "s1"}}),
            "--- /dev/null\n+++ b/b.txt\n@@ -0,0 +1,1 @@\n+new\n"
            "\n\n"
            "--- a/a.txt\n+++ /dev/null\n@@ -1,1 +0,0 @@\n-old\n");
  EXPECT_EQ(ok("changeset_diff", {{"changesetId", "unknown"}}), "");
}

}  // namespace
}  // namespace bv::changeset

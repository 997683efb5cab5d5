#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/isolation.hpp"
#include "engineering/worktree.hpp"
#include "fakes/silent_server.hpp"
#include "learning/record.hpp"
#include "store/events.hpp"
#include "workspace/project_memory.hpp"
#include "support/engine_app.hpp"
#include "support/hostile_repos.hpp"

namespace bv::engine_commands {
namespace {

namespace fs = std::filesystem;

constexpr const char* kObjective = "1a2b3c4d-5e6f-7a8b-9c0d-112233445566";

// Every file of a repository's working tree (not .git) with its bytes, its head and its status.
std::map<std::string, std::string> snapshot(const fs::path& repo) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[fs::relative(it->path(), repo).string()] = test::read_file(it->path());
  }
  out["<head>"] = test::git_in(repo, {"rev-parse", "HEAD"});
  out["<status>"] = test::git_in(repo, {"status", "--porcelain"});
  return out;
}

// Objective worktrees on real repositories. The repository's own configuration names the
// test identity; the user's configuration is an empty folder (EngineApp).
struct Worktrees : ::testing::Test {
  test::EngineApp app;
  fs::path repo;

  void SetUp() override {
    test::make_repo(app.tmp / "repo");
    repo = fs::canonical(app.tmp / "repo");
    test::git_in(repo, {"config", "user.name", "Repo Owner"});
    test::git_in(repo, {"config", "user.email", "owner@localhost"});
    app.sessions->add_access_folder(repo.string());
    app.objective(kObjective, repo);
  }

  Json id() const { return Json{{"objectiveId", kObjective}}; }
  fs::path worktree() const { return fs::canonical(app.tmp / "app/worktrees") / "repo-1a2b3c4d"; }
  std::string workspace() { return app.store->get_objective(kObjective).workspace_path; }
  bool branch_exists(const std::string& name) {
    return !test::git_in(repo, {"branch", "--list", name}).empty();
  }
};

TEST_F(Worktrees, IsolateIntegrateAndDiscard) {
  Json status = app.ok("isolate_objective", id());
  const std::string path = worktree().string();
  EXPECT_EQ(status.dump(), Json({{"root", repo.string()},
                                 {"path", path},
                                 {"branch", "brindlecot/1a2b3c4d"},
                                 {"baseBranch", "main"},
                                 {"changedFiles", 0},
                                 {"commitsAhead", 0}})
                               .dump());
  EXPECT_EQ(workspace(), path);
  // Selected folders now admit the worktree, so the engine can work there.
  EXPECT_EQ(app.sessions->authorize_workspace(path), path);
  EXPECT_EQ(app.call("isolate_objective", id()).error, "This objective already runs in a worktree");
  EXPECT_EQ(app.call("delete_engineering_objective", id()).error,
            "This objective has a worktree; integrate or discard it first");

  test::write_file(worktree() / "feature.txt", "new\n");
  EXPECT_EQ(app.ok("objective_worktree", id())["changedFiles"], 1);
  EXPECT_EQ(app.ok("integrate_objective", id()), "Merged brindlecot/1a2b3c4d into main");
  EXPECT_EQ(test::git_in(repo, {"log", "-1", "--format=%s"}), "Merge brindlecot/1a2b3c4d (Brindlecot objective)");
  EXPECT_EQ(test::git_in(repo, {"rev-list", "--count", "--merges", "HEAD"}), "1");
  EXPECT_EQ(test::read_file(repo / "feature.txt"), "new\n");
  EXPECT_EQ(test::git_in(repo, {"log", "-1", "--format=%s", "HEAD^2"}), "Brindlecot: Change the project");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(branch_exists("brindlecot/1a2b3c4d"));
  EXPECT_EQ(workspace(), repo.string());
  EXPECT_EQ(app.ok("objective_worktree", id()), nullptr);
  EXPECT_EQ(app.call("integrate_objective", id()).error, "This objective has no worktree");

  auto permissions = app.sessions->list_permissions();
  std::vector<std::string> decisions;
  for (const auto& p : permissions)
    if (p.kind == "worktree") decisions.push_back(p.decision + " " + p.target + " " + p.detail);
  EXPECT_EQ(decisions.size(), 2u);
  auto events = app.engine->with([](db::Connection& c) { return events::list(c, std::string(kObjective), 10); });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].summary, "Working in isolated worktree on branch brindlecot/1a2b3c4d");
  EXPECT_EQ(events[1].summary, "Merged brindlecot/1a2b3c4d into main");

  // Discarding throws the objective's work away with its branch.
  app.ok("isolate_objective", id());
  test::write_file(worktree() / "scrap.txt", "scrap\n");
  EXPECT_EQ(app.ok("discard_objective_worktree", id()), nullptr);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(branch_exists("brindlecot/1a2b3c4d"));
  EXPECT_FALSE(fs::exists(repo / "scrap.txt"));
  EXPECT_EQ(workspace(), repo.string());
  EXPECT_EQ(app.call("discard_objective_worktree", id()).error, "This objective has no worktree");
}

// What an isolated objective filed under its worktree's folder before such notes went to
// the repository (a note, the project identity, a learning record) is found under the
// repository once moved at start-up: while the objective still works in the worktree, and
// after it was integrated and the folder is gone. The repository's own identity stays.
TEST_F(Worktrees, NotesFiledUnderAWorktreeAreFoundUnderItsRepository) {
  for (const bool integrated : {false, true}) {
    SCOPED_TRACE(integrated ? "integrated" : "still in its worktree");
    app.ok("isolate_objective", id());
    const std::string path = worktree().string();
    app.engine->with([&](db::Connection& c) {
      // As a file written before the move was recorded.
      c.prepare("DELETE FROM engine_settings WHERE key = ?1").bind(1, std::string(scheduler::kWorktreeNotesFiledKey)).run();
      brain::add_memory(c, path, "decision", "Parser choice " + std::to_string(integrated),
                        "The tokenizer stays hand written", "agent");
      c.prepare("INSERT INTO project_brain (workspace_path, identity) VALUES (?1, '{\"from\":\"worktree\"}')")
          .bind(1, path)
          .run();
      c.prepare("INSERT INTO learning_records (id, objective_id, task_id, workspace_path, model, role, outcome, "
                "validation, review, human_decision, prompt_version, summary) "
                "VALUES (?1, ?2, NULL, ?3, 'm', 'fast', 'accepted', '', '', 'none', 'p', 's')")
          .bind(1, "record-" + std::to_string(integrated))
          .bind(2, kObjective)
          .bind(3, path)
          .run();
    });
    if (integrated) {
      test::write_file(worktree() / ("f" + std::to_string(integrated) + ".txt"), "x\n");
      app.ok("integrate_objective", id());
    } else {
      app.engine->with([&](db::Connection& c) {
        c.exec("INSERT INTO project_brain (workspace_path, identity) VALUES ('" + repo.string() +
               "', '{\"from\":\"repository\"}')");
      });
    }

    EXPECT_EQ(scheduler::refile_worktree_notes(*app.engine), 2u);
    EXPECT_EQ(scheduler::refile_worktree_notes(*app.engine), 0u);
    app.engine->with([&](db::Connection& c) {
      EXPECT_TRUE(brain::list_memory(c, path, std::nullopt).empty());
      const auto found = brain::search_memory(c, repo.string(), "tokenizer hand written", 10);
      std::vector<std::string> titles;
      for (const auto& m : found) titles.push_back(m.title);
      EXPECT_NE(std::find(titles.begin(), titles.end(), "Parser choice " + std::to_string(integrated)), titles.end());
      for (const auto& r : learning::list_records(c, 10)) EXPECT_EQ(r.workspace_path, repo.string()) << r.id;
      auto identity = c.prepare("SELECT workspace_path, identity FROM project_brain ORDER BY workspace_path");
      ASSERT_TRUE(identity.step());
      EXPECT_EQ(identity.text(0), repo.string());
      EXPECT_EQ(identity.text(1), R"({"from":"repository"})");
      EXPECT_FALSE(identity.step());
    });
    if (!integrated) app.ok("discard_objective_worktree", id());
  }
}

TEST_F(Worktrees, AConflictOnTheBaseLeavesTheRepositoryAsItWas) {
  app.ok("isolate_objective", id());
  test::write_file(worktree() / "README.md", "from the objective\n");
  test::write_file(repo / "README.md", "from the user\n");
  test::git_in(repo, {"commit", "-q", "-am", "user change"});
  test::write_file(repo / "notes.txt", "untracked\n");
  const auto before = snapshot(repo);

  auto reply = app.call("integrate_objective", id());
  EXPECT_TRUE(reply.error.starts_with("The merge could not be completed and was aborted; your files are unchanged and "
                                      "the worktree is kept. Git said: "))
      << reply.error;
  EXPECT_NE(reply.error.find("CONFLICT (content): Merge conflict in README.md"), std::string::npos) << reply.error;
  EXPECT_EQ(snapshot(repo), before);
  EXPECT_TRUE(fs::exists(worktree()));
  EXPECT_EQ(workspace(), worktree().string());
  Json status = app.ok("objective_worktree", id());
  EXPECT_EQ(status["commitsAhead"], 1);
  EXPECT_EQ(status["changedFiles"], 0);
}

TEST_F(Worktrees, TheUsersOwnMergeIsLeftAlone) {
  app.ok("isolate_objective", id());
  test::write_file(worktree() / "feature.txt", "new\n");
  test::git_in(repo, {"checkout", "-q", "-b", "theirs"});
  test::write_file(repo / "README.md", "theirs\n");
  test::git_in(repo, {"commit", "-q", "-am", "theirs"});
  test::git_in(repo, {"checkout", "-q", "main"});
  test::write_file(repo / "README.md", "ours\n");
  test::git_in(repo, {"commit", "-q", "-am", "ours"});
  EXPECT_THROW(test::git_in(repo, {"merge", "theirs"}), std::runtime_error);
  const std::string conflicted = test::read_file(repo / "README.md");
  ASSERT_NE(conflicted.find("<<<<<<<"), std::string::npos);

  auto reply = app.call("integrate_objective", id());
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error.find("was aborted"), std::string::npos) << reply.error;
  EXPECT_NE(reply.error.find("unmerged files"), std::string::npos) << reply.error;
  EXPECT_NO_THROW(test::git_in(repo, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}));
  EXPECT_EQ(test::read_file(repo / "README.md"), conflicted);
  EXPECT_TRUE(fs::exists(worktree()));
}

TEST_F(Worktrees, WithoutACommitterIdentityTheFixedOneIsUsed) {
  test::git_in(repo, {"config", "--unset", "user.name"});
  test::git_in(repo, {"config", "--unset", "user.email"});
  test::git_in(repo, {"config", "user.useConfigOnly", "true"});
  app.ok("isolate_objective", id());
  test::write_file(worktree() / "feature.txt", "new\n");
  EXPECT_EQ(app.ok("integrate_objective", id()), "Merged brindlecot/1a2b3c4d into main");
  EXPECT_EQ(test::git_in(repo, {"log", "-1", "--format=%an <%ae>", "HEAD^2"}),
            "Brindlecot Vuzi <" + std::string(kFixedCommitterEmail) + ">");
}

TEST_F(Worktrees, ARepositoryOnAnotherBranchIsRefusedAfterTheCommit) {
  app.ok("isolate_objective", id());
  test::write_file(worktree() / "feature.txt", "new\n");
  test::git_in(repo, {"checkout", "-q", "-b", "elsewhere"});
  EXPECT_EQ(app.call("integrate_objective", id()).error,
            "Your repository is on elsewhere; switch back to main to integrate");
  Json status = app.ok("objective_worktree", id());
  EXPECT_EQ(status["commitsAhead"], 1);
  EXPECT_EQ(status["changedFiles"], 0);
  EXPECT_EQ(workspace(), worktree().string());
}

// The worktree's files are written by models: a hook or monitor program there must never
// run, and a GIT_DIR of the application's environment must not steer Git to another
// repository.
TEST_F(Worktrees, NoRepositoryProgramRunsAndNoOtherRepositoryIsTouched) {
  const fs::path marks = app.tmp / "marks";
  fs::create_directories(marks);
  auto script = [&](const fs::path& p, const std::string& name) {
    test::write_file(p, "#!/bin/sh\ntouch '" + (marks / name).string() + "'\n");
    fs::permissions(p, fs::perms::owner_all);
  };
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "post-merge", "post-checkout",
                           "reference-transaction", "pre-merge-commit"})
    script(repo / ".git/hooks" / hook, std::string("git-") + hook);
  test::make_repo(app.tmp / "other");
  const auto other_before = snapshot(app.tmp / "other");
  const std::string other_branches = test::git_in(app.tmp / "other", {"branch", "--list"});
  // Set last: the test's own git would run the monitor.
  script(app.tmp / "monitor.sh", "monitor");
  test::git_in(repo, {"config", "core.fsmonitor", (app.tmp / "monitor.sh").string()});
  test::git_in(repo, {"config", "core.hooksPath", "githooks"});
  {
    test::ScopedEnv git_dir("GIT_DIR", (app.tmp / "other/.git").string());
    app.ok("isolate_objective", id());
    // A versioned hooks folder the objective wrote, named by the repository's configuration.
    script(worktree() / "githooks/pre-commit", "versioned-pre-commit");
    script(worktree() / "githooks/post-merge", "versioned-post-merge");
    test::write_file(worktree() / "feature.txt", "new\n");
    EXPECT_EQ(app.ok("integrate_objective", id()), "Merged brindlecot/1a2b3c4d into main");
  }
  EXPECT_TRUE(fs::is_empty(marks)) << fs::directory_iterator(marks)->path();
  EXPECT_EQ(snapshot(app.tmp / "other"), other_before);
  EXPECT_EQ(test::git_in(app.tmp / "other", {"branch", "--list"}), other_branches);
}

// A repository's own configuration that names a filter, a merge driver or a signing
// program: worktree git runs none of them, and refuses where going without a filter would
// change the files checked out or committed. Each script leaves a mark when it runs.
struct RepositoryPrograms : Worktrees {
  fs::path marks;

  void SetUp() override {
    Worktrees::SetUp();
    marks = app.tmp / "marks";
    fs::create_directories(marks);
  }
  std::string script(const std::string& name) {
    const fs::path p = app.tmp / "scripts" / name;
    test::write_file(p, "#!/bin/sh\ntouch '" + (marks / name).string() + "'\ncat\n");
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  // The test's own git commits with no signing program.
  void commit(const fs::path& where, const std::string& message) {
    test::git_in(where, {"-c", "commit.gpgSign=false", "add", "-A"});
    test::git_in(where, {"-c", "commit.gpgSign=false", "commit", "-q", "-m", message});
  }
  std::vector<std::string> ran() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(marks)) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(RepositoryPrograms, AFilterOfTheRepositoryIsRefusedBeforeItWouldChangeFiles) {
  test::write_file(repo / ".gitattributes", "*.txt filter=x\n");
  test::write_file(repo / "data.txt", "stored\n");
  commit(repo, "filtered files");
  const std::string refused = "This repository's own configuration runs filter.x; remove it to work in a worktree";

  const std::vector<std::vector<std::pair<std::string, std::string>>> configurations = {
      {{"filter.x.smudge", script("smudge")}, {"filter.x.clean", script("clean")}},
      {{"filter.x.process", script("process")}, {"filter.x.required", "true"}},
      {{"filter.x.clean", script("clean")}},
      {{"filter.x.smudge", script("smudge")}},
  };
  for (const auto& settings : configurations) {
    for (const auto& [key, value] : settings) test::git_in(repo, {"config", key, value});
    EXPECT_EQ(app.call("isolate_objective", id()).error, refused) << settings[0].first;
    EXPECT_FALSE(fs::exists(app.tmp / "app/worktrees/repo-1a2b3c4d"));
    EXPECT_FALSE(branch_exists("brindlecot/1a2b3c4d"));
    test::git_in(repo, {"config", "--remove-section", "filter.x"});
  }
  EXPECT_EQ(ran(), std::vector<std::string>{});

  // Without it the worktree is made; a filter set up afterwards stops the integration, and
  // the worktree's status reads without running it.
  app.ok("isolate_objective", id());
  EXPECT_EQ(test::read_file(worktree() / "data.txt"), "stored\n");
  test::write_file(worktree() / "data.txt", "changed\n");
  test::git_in(repo, {"config", "filter.x.clean", script("clean")});
  test::git_in(repo, {"config", "filter.x.smudge", script("smudge")});
  EXPECT_EQ(app.ok("objective_worktree", id())["changedFiles"], 1);
  const std::string head = test::git_in(repo, {"rev-parse", "HEAD"});
  EXPECT_EQ(app.call("integrate_objective", id()).error, refused);
  EXPECT_EQ(test::git_in(repo, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(test::git_in(worktree(), {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(ran(), std::vector<std::string>{});

  test::git_in(repo, {"config", "--remove-section", "filter.x"});
  EXPECT_EQ(app.ok("integrate_objective", id()), "Merged brindlecot/1a2b3c4d into main");
  EXPECT_EQ(test::read_file(repo / "data.txt"), "changed\n");
}

TEST_F(RepositoryPrograms, SigningAndMergeDriversOfTheRepositoryNeverRun) {
  test::write_file(repo / ".gitattributes", "README.md merge=y\n");
  commit(repo, "merge driver");
  test::git_in(repo, {"config", "merge.y.driver", script("merge") + " %O %A %B"});
  test::git_in(repo, {"config", "commit.gpgSign", "true"});
  test::git_in(repo, {"config", "tag.gpgSign", "true"});
  test::git_in(repo, {"config", "merge.verifySignatures", "true"});
  test::git_in(repo, {"config", "gpg.program", script("gpg")});

  // Both sides change the file the driver is for: with the driver off the merge fails.
  app.ok("isolate_objective", id());
  test::write_file(worktree() / "README.md", "from the objective\n");
  test::write_file(repo / "README.md", "from the user\n");
  commit(repo, "user change");
  const auto before = snapshot(repo);
  const std::string failed = app.call("integrate_objective", id()).error;
  EXPECT_TRUE(failed.starts_with("The merge could not be completed and was aborted")) << failed;
  EXPECT_EQ(snapshot(repo), before);
  EXPECT_EQ(ran(), std::vector<std::string>{});

  // Without the conflict the commit and the merge go through unsigned.
  test::git_in(repo, {"reset", "-q", "--hard", "HEAD~1"});
  EXPECT_EQ(app.ok("integrate_objective", id()), "Merged brindlecot/1a2b3c4d into main");
  EXPECT_EQ(test::read_file(repo / "README.md"), "from the objective\n");
  EXPECT_EQ(test::git_in(repo, {"log", "-2", "--format=%G?"}), "N\nN");
  EXPECT_EQ(ran(), std::vector<std::string>{});
}

// The user's own filters run as they always did, also when the repository names one of
// the same name: checkout smudges, staging cleans.
TEST_F(RepositoryPrograms, FiltersOfTheUsersOwnConfigurationKeepWorking) {
  test::write_file(app.tmp / "home/.gitconfig",
                   "[filter \"g\"]\n\tsmudge = sed s/stored/shown/\n\tclean = sed s/shown/stored/\n"
                   "\trequired = true\n");
  test::write_file(repo / ".gitattributes", "*.g filter=g\n");
  test::write_file(repo / "data.g", "shown\n");
  commit(repo, "user's filter");
  ASSERT_EQ(test::git_in(repo, {"show", "HEAD:data.g"}), "stored");
  test::git_in(repo, {"config", "filter.g.smudge", script("smudge")});
  test::git_in(repo, {"config", "filter.g.clean", script("clean")});

  app.ok("isolate_objective", id());
  EXPECT_EQ(test::read_file(worktree() / "data.g"), "shown\n");
  test::write_file(worktree() / "data.g", "shown twice\n");
  EXPECT_EQ(app.ok("integrate_objective", id()), "Merged brindlecot/1a2b3c4d into main");
  EXPECT_EQ(test::git_in(repo, {"show", "HEAD:data.g"}), "stored twice");
  EXPECT_EQ(test::read_file(repo / "data.g"), "shown twice\n");
  EXPECT_EQ(ran(), std::vector<std::string>{});
}

// git-lfs of the user's own configuration checks LFS files out; a transfer agent the
// repository's configuration names never runs, also when an object must be fetched.
TEST_F(RepositoryPrograms, TheUsersLfsWorksAndTheRepositorysAgentNeverRuns) {
  test::write_file(app.tmp / "home/.gitconfig",
                   "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n"
                   "\tprocess = git-lfs filter-process\n\trequired = true\n");
  test::write_file(repo / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  test::write_file(repo / "real.bin", "large content\n");
  commit(repo, "an LFS file");
  ASSERT_TRUE(test::git_in(repo, {"show", "HEAD:real.bin"}).starts_with("version https://git-lfs"));
  app.ok("isolate_objective", id());
  EXPECT_EQ(test::read_file(worktree() / "real.bin"), "large content\n");
  app.ok("discard_objective_worktree", id());

  // A pointer to an object that is nowhere on this computer.
  test::write_file(repo / "missing.bin",
                   "version https://git-lfs.github.com/spec/v1\n"
                   "oid sha256:8a31ff783102c2b57740628eb1bfb9b337504f9fdcaac0a18c739b9ad38f8f3d\nsize 5\n");
  commit(repo, "a pointer alone");
  test::git_in(repo, {"config", "lfs.standalonetransferagent", "agent"});
  test::git_in(repo, {"config", "lfs.customtransfer.agent.path", script("agent")});
  const std::string failed = app.call("isolate_objective", id()).error;
  EXPECT_NE(failed.find("missing.bin"), std::string::npos) << failed;
  EXPECT_EQ(ran(), std::vector<std::string>{});
}

// A repository whose LFS file is not on this computer and whose LFS server accepts the
// connection and never answers: git-lfs would wait on it for minutes, retrying.
struct SilentLfsServer : RepositoryPrograms {
  fake::SilentServer server;
  std::string lfs_url;

  void SetUp() override {
    RepositoryPrograms::SetUp();
    test::write_file(app.tmp / "home/.gitconfig",
                     "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n"
                     "\tprocess = git-lfs filter-process\n\trequired = true\n");
    test::write_file(repo / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
    test::write_file(repo / "missing.bin",
                     "version https://git-lfs.github.com/spec/v1\n"
                     "oid sha256:8a31ff783102c2b57740628eb1bfb9b337504f9fdcaac0a18c739b9ad38f8f3d\nsize 5\n");
    commit(repo, "a pointer alone");
    lfs_url = server.url();
    test::git_in(repo, {"config", "lfs.url", lfs_url});
  }
  void TearDown() override { worktree::set_no_progress_limit(worktree::kNoProgressLimit); }

  // Nothing of the objective's worktree is left: no folder, no record of Git's, no branch.
  void expect_nothing_left() {
    EXPECT_FALSE(fs::exists(app.tmp / "app/worktrees/repo-1a2b3c4d"));
    EXPECT_EQ(test::git_in(repo, {"worktree", "list", "--porcelain"}).find("repo-1a2b3c4d"), std::string::npos);
    EXPECT_FALSE(branch_exists("brindlecot/1a2b3c4d"));
    EXPECT_EQ(app.setting(std::string("objective_worktree:") + kObjective), std::nullopt);
    EXPECT_EQ(workspace(), repo.string());
  }
};

// An answer that arrives on the pool, waited for as an event.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ipc::Reply> reply;
  std::chrono::steady_clock::time_point at;

  // The reply function keeps `pending` alive: an assertion may leave the test first.
  static ipc::ReplyFn to(std::shared_ptr<Pending> pending) {
    return [pending](ipc::Reply r) {
      std::lock_guard<std::mutex> lock(pending->mu);
      pending->reply = std::move(r);
      pending->at = std::chrono::steady_clock::now();
      pending->cv.notify_all();
    };
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [&] { return reply.has_value(); });
  }
};

TEST_F(SilentLfsServer, AWorktreeWaitingOnTheServerGivesUpLeavesNothingAndHoldsUpNoOtherObjective) {
  // Long enough for the other objective's isolate and discard on two busy cores, short of
  // git-lfs' own 30 s wait before it tries again.
  worktree::set_no_progress_limit(std::chrono::seconds(10));
  test::make_repo(app.tmp / "other");
  const fs::path other = fs::canonical(app.tmp / "other");
  app.sessions->add_access_folder(other.string());
  app.objective("other-objective", other);
  const Json other_id = {{"objectiveId", "other-objective"}};

  auto isolating = std::make_shared<Pending>();
  const auto started = std::chrono::steady_clock::now();
  app.d.call("isolate_objective", id(), {}, Pending::to(isolating));
  ASSERT_TRUE(server.wait_for_connections(1, std::chrono::seconds(30)));

  // Meanwhile this objective may not run; another one's worktree commands answer, and it may run.
  EXPECT_EQ(test::error_of([&] { RunAdmission run(*app.run, kObjective, nullptr); }),
            "The engineering engine is already running");
  EXPECT_EQ(app.ok("objective_worktree", other_id), nullptr);
  EXPECT_EQ(app.ok("isolate_objective", other_id)["branch"], "brindlecot/otherobj");
  EXPECT_EQ(app.ok("discard_objective_worktree", other_id), nullptr);
  EXPECT_NO_THROW(RunAdmission run(*app.run, "other-objective", nullptr));
  EXPECT_FALSE(isolating->wait(std::chrono::seconds(0))) << "answered before the others were done";

  ASSERT_TRUE(isolating->wait(std::chrono::seconds(60)));
  // git-lfs alone waits 30 seconds for an answer before it tries again.
  EXPECT_LT(isolating->at - started, std::chrono::seconds(25));
  EXPECT_EQ(isolating->reply->error,
            "Git made no progress for 10 seconds waiting on the Git LFS server " + lfs_url + ", so it was stopped");
  expect_nothing_left();
  EXPECT_NO_THROW(RunAdmission run(*app.run, kObjective, nullptr));
  EXPECT_EQ(ran(), std::vector<std::string>{});
}

// A partial clone fetches the objects a checkout needs from its remote; one that never
// answers is given up too, naming it.
TEST_F(Worktrees, APartialClonesFetchFromASilentRemoteGivesUp) {
  fake::SilentServer server;
  const fs::path partial = app.tmp / "partial";
  test::git_in(repo, {"config", "uploadpack.allowFilter", "true"});
  test::git_in(app.tmp.path(), {"clone", "-q", "--no-checkout", "--filter=blob:none", "file://" + repo.string(),
                         partial.string()});
  test::git_in(partial, {"remote", "set-url", "origin", server.url()});
  app.sessions->add_access_folder(fs::canonical(partial).string());
  app.objective("partial-objective", partial);
  worktree::set_no_progress_limit(std::chrono::seconds(3));
  const std::string error = app.call("isolate_objective", {{"objectiveId", "partial-objective"}}).error;
  worktree::set_no_progress_limit(worktree::kNoProgressLimit);
  EXPECT_EQ(error, "Git made no progress for 3 seconds waiting on the remote " + server.url() + ", so it was stopped");
  EXPECT_GE(server.connections(), 1);
  EXPECT_FALSE(fs::exists(app.tmp / "app/worktrees/partial-partialo"));
  EXPECT_TRUE(test::git_in(partial, {"branch", "--list", "brindlecot/*"}).empty());
  EXPECT_EQ(test::git_in(partial, {"worktree", "list", "--porcelain"}).find("partial-partialo"), std::string::npos);
}

// The user's stop and a quit each end the wait at once, and the half-made worktree goes.
TEST_F(SilentLfsServer, AStopOrAQuitEndsTheWaitAtOnce) {
  for (const bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit" : "stop");
    auto isolating = std::make_shared<Pending>();
    const int connections = server.connections();
    app.d.call("isolate_objective", id(), {}, Pending::to(isolating));
    ASSERT_TRUE(server.wait_for_connections(connections + 1, std::chrono::seconds(30)));
    // Git's record of the worktree, locked while it is made, is there.
    ASSERT_NE(test::git_in(repo, {"worktree", "list", "--porcelain"}).find("locked"), std::string::npos);
    const auto stopped = std::chrono::steady_clock::now();
    if (quit) {
      EXPECT_TRUE(app.d.shutdown(std::chrono::milliseconds(1500)));
    } else {
      stop_worktree_commands(*app.run, kObjective);
    }
    ASSERT_TRUE(isolating->wait(std::chrono::seconds(10)));
    EXPECT_LT(isolating->at - stopped, std::chrono::milliseconds(2000));
    EXPECT_FALSE(isolating->reply->ok);
    if (!quit) {
      EXPECT_EQ(isolating->reply->error, "Git was stopped");
    }
    expect_nothing_left();
  }
}

// In a sparse checkout a file the objective made outside the sparse folders is committed
// and merged like any other.
TEST_F(Worktrees, AFileMadeOutsideTheSparseFoldersIsIntegrated) {
  test::write_file(repo / "inside/kept.txt", "kept\n");
  test::write_file(repo / "outside/old.txt", "old\n");
  test::git_in(repo, {"add", "-A"});
  test::git_in(repo, {"commit", "-q", "-m", "two folders"});
  test::git_in(repo, {"sparse-checkout", "set", "inside"});
  ASSERT_FALSE(fs::exists(repo / "outside"));

  app.ok("isolate_objective", id());
  ASSERT_FALSE(fs::exists(worktree() / "outside/old.txt"));
  test::write_file(worktree() / "outside/new.txt", "made by the task\n");
  test::write_file(worktree() / "inside/new.txt", "also\n");
  EXPECT_EQ(app.ok("integrate_objective", id()), "Merged brindlecot/1a2b3c4d into main");
  EXPECT_EQ(test::git_in(repo, {"show", "HEAD:outside/new.txt"}), "made by the task");
  EXPECT_EQ(test::git_in(repo, {"show", "HEAD:inside/new.txt"}), "also");
  EXPECT_EQ(test::git_in(repo, {"show", "HEAD:outside/old.txt"}), "old");
  EXPECT_EQ(test::git_in(repo, {"status", "--porcelain"}), "");
  EXPECT_EQ(workspace(), repo.string());
}

TEST_F(Worktrees, RefusalsAndTheirSentences) {
  fs::create_directories(repo / "sub");
  fs::create_directories(app.tmp / "plain");
  fs::create_directories(app.tmp / "empty");
  test::git_in(app.tmp / "empty", {"init", "-q", "-b", "main"});
  test::OutsideGitFolder outside(app.tmp / "outside");
  app.sessions->set_access_mode("full");
  struct Case {
    const char* objective;
    fs::path workspace;
    const char* error;
  } cases[] = {
      {"sub", repo / "sub", "Open the repository root as the workspace to use a worktree"},
      {"plain", app.tmp / "plain", "The workspace is not a Git repository; worktrees need Git"},
      {"empty", app.tmp / "empty", "The repository has no commits yet; commit once before using a worktree"},
      {"missing", app.tmp / "missing", "No such file or directory"},
      {"outside", outside.by_file, "The workspace's Git folder lies outside it"},
      {"moved", outside.by_worktree, "The workspace's Git folder lies outside it"},
  };
  for (const auto& c : cases) {
    app.objective(c.objective, c.workspace);
    EXPECT_EQ(app.call("isolate_objective", {{"objectiveId", c.objective}}).error, c.error) << c.objective;
    EXPECT_EQ(app.setting(std::string("objective_worktree:") + c.objective), std::nullopt);
  }
  EXPECT_EQ(app.call("isolate_objective", {{"objectiveId", "nope"}}).error, "Engineering objective was not found");
  EXPECT_EQ(test::git_in(outside.secret, {"branch", "--list"}), "* private-branch");
  EXPECT_EQ(test::git_in(outside.secret, {"worktree", "list", "--porcelain"}).find("brindlecot"), std::string::npos);

  // A folder left where the worktree would go.
  fs::create_directories(app.tmp / "app/worktrees/repo-1a2b3c4d");
  EXPECT_EQ(app.call("isolate_objective", id()).error,
            (fs::canonical(app.tmp / "app/worktrees") / "repo-1a2b3c4d").string() + " already exists");
  fs::remove(app.tmp / "app/worktrees/repo-1a2b3c4d");

  // A stored record that is not a worktree reads as none.
  app.put_setting(std::string("objective_worktree:") + kObjective, "{not json");
  EXPECT_EQ(app.ok("objective_worktree", id()), nullptr);
}

// Git makes the branch before the worktree's folders; when those cannot be made (a full or
// read-only disk, here a file where Git keeps its worktrees) the branch goes again, so a retry
// succeeds. A branch of that name the user made is never touched.
TEST_F(Worktrees, AFailedAddLeavesNoBranchOrRecordAndARetrySucceeds) {
  const std::string branch = "brindlecot/1a2b3c4d";
  test::write_file(repo / ".git" / "worktrees", "in the way\n");
  const std::string error = app.call("isolate_objective", id()).error;
  EXPECT_NE(error.find("worktrees"), std::string::npos) << error;
  EXPECT_FALSE(branch_exists(branch));
  EXPECT_EQ(app.setting(std::string("objective_worktree:") + kObjective), std::nullopt);
  EXPECT_FALSE(fs::exists(app.tmp / "app/worktrees/repo-1a2b3c4d"));
  EXPECT_EQ(workspace(), repo.string());

  fs::remove(repo / ".git" / "worktrees");
  EXPECT_EQ(app.ok("isolate_objective", id())["branch"], branch);
  EXPECT_EQ(workspace(), worktree().string());
  EXPECT_EQ(app.ok("discard_objective_worktree", id()), nullptr);

  // The user's own branch of that name, at the very commit the worktree would start from.
  const std::string head = test::git_in(repo, {"rev-parse", "HEAD"});
  test::git_in(repo, {"branch", branch});
  EXPECT_NE(app.call("isolate_objective", id()).error.find("already exists"), std::string::npos);
  EXPECT_EQ(test::git_in(repo, {"rev-parse", branch}), head);
  EXPECT_EQ(app.setting(std::string("objective_worktree:") + kObjective), std::nullopt);
}

TEST_F(Worktrees, ARunAndAWorktreeCommandNeverOverlap) {
  app.ok("isolate_objective", id());
  {
    RunAdmission running(*app.run);
    for (const char* command : {"isolate_objective", "integrate_objective", "discard_objective_worktree"})
      EXPECT_EQ(app.call(command, id()).error, "Stop the running objective first") << command;
  }
  EXPECT_TRUE(fs::exists(worktree()));
  EXPECT_EQ(workspace(), worktree().string());
  EXPECT_FALSE(app.run->active.load());
}

TEST(WorktreeNames, SuffixSkipsWhatIsNotALetterOrDigit) {
  EXPECT_EQ(worktree::branch_name("1a2b3c4d-5e6f-7a8b"), "brindlecot/1a2b3c4d");
  EXPECT_EQ(worktree::suffix("ab-cd-ef-gh-ij"), "abcdefgh");
  EXPECT_EQ(worktree::suffix("a-b"), "ab");
  EXPECT_EQ(worktree::suffix("é1_2"), "12");
}

// Quitting while integrate's git hangs: the call's cancel ends git's whole group, and a
// run asked for meanwhile is refused.
TEST_F(Worktrees, QuitEndsAHangingGitWithItsGroup) {
  app.ok("isolate_objective", id());
  test::write_file(worktree() / "feature.txt", "new\n");
  const fs::path marks = app.tmp / "marks";
  fs::create_directories(marks);
  test::TempDir bin;
  const std::string real_git = process::find_program("git", ::getenv("PATH")).value().string();
  auto slow = bin.write("git",
                        "#!/bin/sh\n"
                        "for a in \"$@\"; do if [ \"$a\" = merge ]; then\n"
                        "  sleep 300 & echo $! > '" + (marks / "child").string() + ".tmp'\n"
                        "  mv '" + (marks / "child").string() + ".tmp' '" + (marks / "child").string() + "'\n"
                        "  wait; exit 1; fi; done\n"
                        "exec '" + real_git + "' \"$@\"\n");
  fs::permissions(slow, fs::perms::owner_all);
  test::ScopedEnv path("PATH", bin.path().string() + ":" + ::getenv("PATH"));

  std::atomic<bool> answered{false};
  app.d.call("integrate_objective", id(), {}, [&](ipc::Reply) { answered = true; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(marks / "child") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(marks / "child"));
  const pid_t child = std::stoi(test::read_file(marks / "child"));

  EXPECT_EQ(test::error_of([&] { RunAdmission run(*app.run); }), "The engineering engine is already running");
  const auto quit = std::chrono::steady_clock::now();
  EXPECT_TRUE(app.d.shutdown(std::chrono::milliseconds(1200)));
  EXPECT_LT(std::chrono::steady_clock::now() - quit, std::chrono::seconds(2));
  EXPECT_TRUE(answered.load());
  // The background sleep was in git's group: gone, or a zombie waiting for its reaper.
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, name, state;
    gone = !(stat >> pid >> name >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
  EXPECT_NO_THROW(RunAdmission run(*app.run));
}

}  // namespace
}  // namespace bv::engine_commands

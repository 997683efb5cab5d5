/*
 * Drives the engineering commands by name through the app's dispatcher and checks both the reply
 * and what the store holds afterwards. Completion is tied to a validation run that was previewed
 * for the task, executed and passed through review, with a shell script acting as pytest. Other
 * tests cover workspace access, retries, cancelling, resuming and the stored integration outcome.
 * The git summary is tested on real repositories for its result, for not blocking other commands
 * and for the number of git processes it starts.
 */
#include "engine/engineering_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/git_env.hpp"
#include "core/utf8.hpp"
#include "support/counted_git.hpp"
#include "support/engine_app.hpp"
#include "support/hostile_repos.hpp"

namespace bv::engine_commands {
namespace {

namespace fs = std::filesystem;

// Compared word for word, because this text is what tells the user how to get the folder accepted.
constexpr const char* kSelectedRefusal =
    "This workspace is not in Selected folders. Add it in Settings or choose Full Access.";

// The board's commands on a real database file, with a stand-in pytest first on the PATH
// that the command store's runs inherit: "--big" makes it print about 40 KB of two-byte
// characters before "passed".
struct Commands : ::testing::Test {
  test::EngineApp app;
  test::TempDir bin;
  // Built in SetUp because its value needs bin's path. Declared after bin, it is destroyed before
  // it.
  std::unique_ptr<test::ScopedEnv> path;
  fs::path ws;

  void SetUp() override {
    auto tool = bin.write("pytest",
                          "#!/bin/sh\n"
                          "if [ \"$1\" = --big ]; then i=0; while [ $i -lt 400 ]; do\n"
                          "  printf 'ééééééééééééééééééééééééééééééééééééééééééééééééé\\n'; i=$((i+1)); done; fi\n"
                          "echo passed\n");
    // The script has to be executable, or the search through PATH would pass over it.
    fs::permissions(tool, fs::perms::owner_all);
    const char* old = ::getenv("PATH");
    // The old PATH stays behind the new folder, so programs such as git are still found. An unset
    // PATH counts as empty.
    path = std::make_unique<test::ScopedEnv>("PATH", bin.path().string() + ":" + (old ? old : ""));
    fs::create_directories(app.tmp / "ws");
    // Resolved, so it equals the path the commands store when they are given a link.
    ws = fs::canonical(app.tmp / "ws");
    app.sessions->set_access_mode("full");
  }

  // A passing validation run in `folder`, approved for `task_id` and through its review.
  std::string approved_run(const fs::path& folder, const std::string& task_id, std::vector<std::string> args) {
    // The preview is bound to the task, and its id names the run from here on. It is executed
    // before the review is marked as passed, and the same id is then handed to the completion.
    auto preview = app.commands->preview_for_task(folder.string(), "pytest", args, task_id);
    app.commands->execute(preview.id, nullptr);
    app.commands->mark_review_passed(preview.id);
    return preview.id;
  }

  // Builds only the arguments; the caller still sends the command.
  Json complete(const std::string& task_id, const std::string& command_id) {
    return Json{{"taskId", task_id}, {"commandId", command_id}};
  }
};

TEST_F(Commands, CompletionTakesTheApprovedRunOfThisTaskInTheObjectivesWorkspaceOnce) {
  app.objective("o1", ws);
  app.task("t1", "o1", "active");
  const std::string run = approved_run(ws, "t1", {});
  EXPECT_TRUE(app.call("complete_engineering_task", complete("t1", run)).ok);
  // An empty argument list still leaves one blank after the program.
  EXPECT_EQ(app.store->get_task("t1").validation_evidence,
            "Approved command " + run + ": pytest \nExit code: 0\npassed\n");
  EXPECT_EQ(app.store->get_task("t1").status, engineering::TaskStatus::Complete);
  // Completing uses the run up, so the same id is unknown the second time.
  EXPECT_EQ(app.call("complete_engineering_task", complete("t1", run)).error, "No executed command with this ID");

  // The objective's folder written through a link is the same workspace.
  fs::create_directory_symlink(ws, app.tmp / "link");
  app.objective("o2", app.tmp / "link");
  app.task("t2", "o2", "active");
  EXPECT_TRUE(app.call("complete_engineering_task", complete("t2", approved_run(ws, "t2", {"-q"}))).ok);

  // An objective that moved into another folder (its worktree) since the run.
  fs::create_directories(app.tmp / "elsewhere");
  app.objective("o3", ws);
  app.task("t3", "o3", "active");
  // Made while the objective still points to ws; the next line moves the objective, not the run.
  const std::string moved = approved_run(ws, "t3", {"-q"});
  app.store->set_objective_workspace("o3", fs::canonical(app.tmp / "elsewhere").string());
  EXPECT_EQ(app.call("complete_engineering_task", complete("t3", moved)).error,
            "Validation ran in a different workspace");

  // Another task's run, and a task the store refuses to complete: the run is kept.
  app.objective("o4", ws);
  // Pending, so the store will refuse to complete it although its run is in order.
  app.task("t4", "o4", "pending");
  const std::string kept = approved_run(ws, "t4", {"-q"});
  // t3's objective lies in another folder by now, so both checks would fail here; the one for the
  // task answers first.
  EXPECT_EQ(app.call("complete_engineering_task", complete("t3", kept)).error,
            "Validation was not approved for this engineering task");
  auto refused = app.call("complete_engineering_task", complete("t4", kept));
  EXPECT_FALSE(refused.ok);
  // With the task active, the same run must work. That proves the refused attempt did not use it
  // up.
  app.sql("UPDATE engineering_tasks SET status = 'active' WHERE id = 't4'");
  EXPECT_TRUE(app.call("complete_engineering_task", complete("t4", kept)).ok) << refused.error;
}

TEST_F(Commands, ALongValidationOutputStillCompletesItsTaskWithBoundedEvidence) {
  app.objective("o1", ws);
  app.task("t1", "o1", "active");
  const std::string run = approved_run(ws, "t1", {"--big"});
  auto reply = app.call("complete_engineering_task", complete("t1", run));
  ASSERT_TRUE(reply.ok) << reply.error;
  const std::string evidence = app.store->get_task("t1").validation_evidence.value_or("");
  EXPECT_LE(evidence.size(), kEvidenceBytes);
  // The cut falls between characters and so may drop up to three bytes below the bound. Anything
  // shorter would mean that more output was lost than needed.
  EXPECT_GT(evidence.size(), kEvidenceBytes - 4);
  EXPECT_TRUE(utf8::is_valid(evidence));
  // The command line and the exit code come first, so shortening the output never costs them.
  EXPECT_TRUE(evidence.starts_with("Approved command " + run + ": pytest --big\nExit code: 0\n")) << evidence.substr(0, 80);
}

TEST_F(Commands, ClaimAndFailAuthoriseTheObjectivesWorkspace) {
  app.sessions->set_access_mode("selected");
  app.objective("o1", ws);
  app.task("t1", "o1", "pending");
  // An unknown objective has no workspace to check, so it gets its own message even with no folder
  // selected.
  EXPECT_EQ(app.call("claim_next_engineering_task", {{"objectiveId", "nope"}}).error,
            "Engineering objective was not found");
  EXPECT_EQ(app.call("claim_next_engineering_task", {{"objectiveId", "o1"}}).error, kSelectedRefusal);
  // The refusal comes before the claim, so the task is still free for a later call.
  EXPECT_EQ(app.store->get_task("t1").status, engineering::TaskStatus::Pending);

  app.sessions->add_access_folder(ws.string());
  Json claimed = app.ok("claim_next_engineering_task", {{"objectiveId", "o1"}});
  EXPECT_EQ(claimed["id"], "t1");
  EXPECT_EQ(claimed["status"], "active");
  // The first failure puts the task back for another try; after a second claim the same failure is
  // final.
  EXPECT_EQ(app.ok("fail_engineering_task", {{"taskId", "t1"}, {"observedError", "tests failed"}}), "pending");
  app.ok("claim_next_engineering_task", {{"objectiveId", "o1"}});
  EXPECT_EQ(app.ok("fail_engineering_task", {{"taskId", "t1"}, {"observedError", "tests failed"}}), "failed");
  // Nothing left to claim is a normal answer, null and not an error.
  EXPECT_EQ(app.ok("claim_next_engineering_task", {{"objectiveId", "o1"}}), nullptr);

  // Access is checked on each call, so taking the folder away also stops a task that is already
  // active from being reported as failed.
  app.sessions->remove_access_folder(ws.string());
  app.task("t2", "o1", "active");
  EXPECT_EQ(app.call("fail_engineering_task", {{"taskId", "t2"}, {"observedError", "x"}}).error, kSelectedRefusal);
  EXPECT_EQ(app.store->get_task("t2").status, engineering::TaskStatus::Active);
}

TEST_F(Commands, CancelRunningGivesTheAttemptBack) {
  app.objective("o1", ws);
  app.task("t1", "o1", "pending");
  app.ok("claim_next_engineering_task", {{"objectiveId", "o1"}});
  EXPECT_EQ(app.ok("cancel_running_engineering_task", {{"taskId", "t1"}}), nullptr);
  auto task = app.store->get_task("t1");
  EXPECT_EQ(task.status, engineering::TaskStatus::Pending);
  // The claim had counted an attempt. Without giving it back, cancelled runs would use up the
  // tries that are meant for real failures.
  EXPECT_EQ(task.attempts, 0u);
}

TEST_F(Commands, ResumeChecksTheFolderBeforeReleasingTheTask) {
  const std::string interrupted = std::string(engineering::kInterruptedNote);
  fs::create_directories(app.tmp / "gone");
  // Resolved while the folder still exists, since canonical fails on a missing path.
  const fs::path gone = fs::canonical(app.tmp / "gone");
  app.objective("o1", gone);
  app.task("t1", "o1", "blocked");
  // Resuming is for tasks blocked by an interruption, and this note in last_error is what marks
  // them.
  app.sql("UPDATE engineering_tasks SET last_error = '" + interrupted + "' WHERE id = 't1'");
  // Removed only now, so the objective holds a path that was valid when it was stored.
  fs::remove(gone);
  EXPECT_FALSE(app.call("resume_interrupted_engineering_task", {{"taskId", "t1"}}).ok);
  // Still blocked: had the task been released before the folder check, it would be pending without
  // a place to run.
  EXPECT_EQ(app.store->get_task("t1").status, engineering::TaskStatus::Blocked);

  app.objective("o2", ws);
  app.task("t2", "o2", "blocked");
  app.sql("UPDATE engineering_tasks SET last_error = '" + interrupted + "' WHERE id = 't2'");
  Json resumed = app.ok("resume_interrupted_engineering_task", {{"taskId", "t2"}});
  EXPECT_EQ(resumed["id"], "t2");
  EXPECT_EQ(resumed["status"], "pending");
}

// Work added to or put back into an objective makes its stored integration outcome stale.
TEST_F(Commands, NewOrReturnedWorkForgetsTheIntegrationRecord) {
  const std::string interrupted = std::string(engineering::kInterruptedNote);
  struct Case {
    const char* command;
    std::string status;  // of the seeded task t-<n>
    // A function, because the task id is known only once the loop has made it.
    std::function<Json(const std::string& task_id)> args;
  } cases[] = {
      {"add_engineering_task", "complete",
       [](const std::string&) {
         return Json{{"objectiveId", "o"},
                     {"title", "Write the docs"},
                     {"dependencies", Json::array()},
                     {"acceptanceCriteria", {"Docs exist"}},
                     {"preferredRole", "fast"}};
       }},
      {"reopen_engineering_task", "failed", [](const std::string& t) { return Json{{"taskId", t}}; }},
      {"resume_interrupted_engineering_task", "blocked", [](const std::string& t) { return Json{{"taskId", t}}; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string objective = "o" + std::to_string(++n);
    const std::string task = "t" + std::to_string(n);
    app.objective(objective, ws);
    app.task(task, objective, c.status);
    // Set on every row, though it is the resume row that needs its task marked as interrupted.
    app.sql("UPDATE engineering_tasks SET last_error = '" + interrupted + "' WHERE id = '" + task + "'");
    app.put_setting("objective_integration:" + objective, R"({"passed":true})");
    // A second record that belongs to no row, to show that the commands forget their own
    // objective's outcome and not all of them.
    app.put_setting("objective_integration:other", R"({"passed":true})");
    Json args = c.args(task);
    // The add row cannot know its objective when the table is built, so the real id replaces the
    // one written there.
    if (args.contains("objectiveId")) args["objectiveId"] = objective;
    auto reply = app.call(c.command, args);
    EXPECT_TRUE(reply.ok) << c.command << ": " << reply.error;
    // The setting must be gone altogether; an emptied value would not equal nullopt.
    EXPECT_EQ(app.setting("objective_integration:" + objective), std::nullopt) << c.command;
    EXPECT_TRUE(app.setting("objective_integration:other").has_value()) << c.command;
  }
}

TEST_F(Commands, CancelReleasesTheLeasesOnlyOfACancelledTask) {
  app.objective("o1", ws);
  app.task("done", "o1", "complete");
  // Two leases will belong to this task, so releasing just one of them would show.
  app.task("open", "o1", "pending");
  app.sql("INSERT INTO resource_locks VALUES ('src/a.ts', 'done', 'w1', 0, 9999999999), "
          "('src/b.ts', 'open', 'w1', 0, 9999999999), ('src/c.ts', 'open', 'w1', 0, 9999999999)");
  // Counts the rows by owner directly, so the result does not depend on how the lock functions
  // treat them.
  auto count = [&](const std::string& task) {
    return app.engine->with([&](db::Connection& c) {
      auto st = c.prepare("SELECT count(*) FROM resource_locks WHERE owner_task = ?1");
      st.bind(1, task);
      st.step();
      return st.integer(0);
    });
  };
  // A finished task cannot be cancelled, and the refused command must leave its lease alone.
  EXPECT_FALSE(app.call("cancel_engineering_task", {{"taskId", "done"}}).ok);
  EXPECT_EQ(count("done"), 1);
  EXPECT_EQ(app.ok("cancel_engineering_task", {{"taskId", "open"}}), nullptr);
  EXPECT_EQ(app.store->get_task("open").status, engineering::TaskStatus::Cancelled);
  EXPECT_EQ(count("open"), 0);
}

TEST_F(Commands, GitSummaryNeverFailsOverGit) {
  fs::create_directories(app.tmp / "plain");
  test::make_repo(app.tmp / "repo");
  // A changed tracked file and, on the next line, an untracked one: both count, which makes two.
  test::write_file(app.tmp / "repo/README.md", "changed\n");
  test::write_file(app.tmp / "repo/new.txt", "new\n");
  test::make_repo(app.tmp / "detached");
  // Without a branch the name is null, but the folder is still reported as a repository.
  test::git_in(app.tmp / "detached", {"checkout", "-q", "--detach"});
  // No commit yet: the branch is the one its first commit will make.
  fs::create_directories(app.tmp / "unborn");
  test::git_in(app.tmp / "unborn", {"init", "-q", "-b", "work"});
  test::write_file(app.tmp / "unborn/a.txt", "a\n");
  // A clone a commit ahead of its upstream, whose user asks status for the branch line.
  test::git_in(app.tmp.path(), {"clone", "-q", (app.tmp / "repo").string(), "tracking"});
  test::write_file(app.tmp / "tracking/more.txt", "more\n");
  // Committed, so this file no longer counts; the README change below is the one that does.
  test::git_in(app.tmp / "tracking", {"add", "more.txt"});
  test::git_in(app.tmp / "tracking", {"commit", "-q", "-m", "more"});
  // With this setting status prints a line about the branch as well. Taken for a file, it would
  // make the count two instead of one.
  test::git_in(app.tmp / "tracking", {"config", "status.branch", "true"});
  test::write_file(app.tmp / "tracking/README.md", "changed\n");
  // Only hidden names changed.
  test::make_repo(app.tmp / "secret");
  // The repository has a new file, yet the count stays at zero because such names are left out of
  // it.
  test::write_file(app.tmp / "secret/.env", "KEY=1\n");
  struct Case {
    const char* folder;
    const char* expected;
  } cases[] = {
      {"plain", R"({"branch":null,"changedFiles":0,"isRepository":false})"},
      {"repo", R"({"branch":"main","changedFiles":2,"isRepository":true})"},
      {"detached", R"({"branch":null,"changedFiles":0,"isRepository":true})"},
      {"unborn", R"({"branch":"work","changedFiles":1,"isRepository":true})"},
      {"tracking", R"({"branch":"main","changedFiles":1,"isRepository":true})"},
      {"secret", R"({"branch":"main","changedFiles":0,"isRepository":true})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app.ok("workspace_git_info", {{"workspacePath", (app.tmp / c.folder).string()}}).dump(), c.expected)
        << c.folder;
  // A folder that does not exist is an error, unlike one that merely holds no repository.
  EXPECT_EQ(app.call("workspace_git_info", {{"workspacePath", (app.tmp / "missing").string()}}).error,
            "No such file or directory");
}

// The git state is read on the pool: a synchronous command sent while git is still at work
// answers before it ends. git here waits in `status` until released.
TEST_F(Commands, SynchronousCommandsAnswerWhileTheGitStateIsRead) {
  test::make_repo(app.tmp / "repo");
  test::write_file(app.tmp / "repo/README.md", "changed\n");
  test::TempDir held;
  // Two named pipes, one for each direction: git reports that it has reached status, then waits
  // for a line before going on.
  const fs::path started = held / "started", go = held / "go";
  test::make_fifo(started);
  test::make_fifo(go);
  // Looked up before PATH is changed; afterwards the search would find the wrapper, which would
  // then start itself.
  const std::string real_git = process::find_program("git", ::getenv("PATH")).value().string();
  // Only a call with status among its arguments, blanks on both sides, is held. Other calls go
  // straight on to the real git with their arguments unchanged.
  const auto wrapper = held.write("git", "#!/bin/sh\ncase \"$*\" in *\" status \"*)\n  echo >'" + started.string() +
                                             "'\n  read line <'" + go.string() + "'\n;; esac\nexec '" + real_git +
                                             "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  // Set before the threads below start, so both commands run with the wrapper in place.
  test::ScopedEnv path("PATH", held.path().string() + ":" + ::getenv("PATH"));

  // Needs a thread of its own, because this call does not return until git has been released.
  auto info = std::async(std::launch::async, [&] {
    return app.call("workspace_git_info", {{"workspacePath", (app.tmp / "repo").string()}});
  });
  std::string line;
  std::getline(std::ifstream(started), line);  // git is inside status now
  auto listed = std::async(std::launch::async, [&] { return app.call("list_engineering_objectives"); });
  // A bound only so that a blocked lane fails the test instead of hanging it.
  const bool answered = listed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Git is released before anything is checked. The futures wait for their threads when destroyed,
  // so leaving the test with git still held would hang it.
  std::ofstream(go) << "\n";
  EXPECT_TRUE(answered) << "list_engineering_objectives waited for git";
  const ipc::Reply read = info.get();
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.value.dump(), R"({"branch":"main","changedFiles":1,"isRepository":true})");
  EXPECT_TRUE(listed.get().ok);
}

// The cost of one git state in git processes: one status, after learning what the
// repository could run once, and not again while the repository stays as it was, nor
// because the status recorded the index it refreshed. Before, a branch read and a status
// each listed the whole index first: 8 processes every time.
TEST_F(Commands, OneGitStateStartsFewGits) {
  test::make_repo(app.tmp / "repo");
  // Older than the index: no entry is racily clean, so a status writes the index once at
  // most, as git's own does.
  const fs::path readme = app.tmp / "repo/README.md";
  fs::last_write_time(readme, fs::last_write_time(readme) - std::chrono::hours(1));
  // Set up after the repository is made, so the commands that built it are not part of any count.
  test::CountedGit counted;
  const Json args = {{"workspacePath", (app.tmp / "repo").string()}};
  struct Case {
    const char* what;
    std::chrono::nanoseconds settle;
    // An upper bound, not an exact number: starting fewer processes is no failure.
    std::size_t most;
  } cases[] = {
      // The repository was written a moment ago, so its stamps are not trusted yet.
      {"a repository written just now", std::chrono::seconds(2), 4},
      {"the same repository, settled", std::chrono::nanoseconds(0), 4},
      {"the same repository again", std::chrono::nanoseconds(0), 1},
      {"a tracked file touched: the status records the index it refreshed", std::chrono::nanoseconds(0), 1},
      {"the same repository after that", std::chrono::nanoseconds(0), 1},
  };
  for (const Case& c : cases) {
    // This setting lives outside the fixture, so the end of the test puts two seconds back for
    // whatever runs next.
    git_env::set_settle_time(c.settle);
    // The row is recognised by its text, so rewording it would drop the touch. The file was set
    // back an hour, and thirty minutes forward still leaves it older than the index.
    if (std::string_view(c.what).starts_with("a tracked file touched"))
      fs::last_write_time(readme, fs::last_write_time(readme) + std::chrono::minutes(30));
    // The result is dropped on purpose: it clears the starts seen so far, so the next call returns
    // those of this one command.
    counted.started();
    EXPECT_EQ(app.ok("workspace_git_info", args)["isRepository"], true) << c.what;
    const auto lines = counted.started();
    std::string shown;
    for (const auto& l : lines) shown += l + "\n";
    // The started commands are printed on failure, which shows at once which call was one too
    // many.
    EXPECT_LE(lines.size(), c.most) << c.what << "\n" << shown;
  }
  git_env::set_settle_time(std::chrono::seconds(2));
}

// The frame's summary looks into no submodule and reads no repository outside the workspace.
TEST_F(Commands, GitSummaryRunsNothingAndReadsNoOtherRepository) {
  test::SubmoduleWithFilter modules(app.tmp / "modules");
  test::OutsideGitFolder outside(app.tmp / "outside");
  // Touched before the summary is read, so that git would have a reason to look into the
  // submodule.
  modules.touch();
  EXPECT_EQ(app.ok("workspace_git_info", {{"workspacePath", modules.super.string()}}).dump(),
            R"({"branch":"main","changedFiles":0,"isRepository":true})");
  EXPECT_FALSE(modules.ran());
  // Both folders point to a repository elsewhere and must answer just like a plain folder, without
  // an error.
  for (const auto& folder : {outside.by_file, outside.by_worktree})
    EXPECT_EQ(app.ok("workspace_git_info", {{"workspacePath", folder.string()}}).dump(),
              R"({"branch":null,"changedFiles":0,"isRepository":false})")
        << folder;
}

TEST_F(Commands, ObjectivesTasksProgressAndRuntime) {
  // The objective is created through a link, and the stored path must be the folder behind it.
  // Comparisons with a run's folder rely on that.
  fs::create_directory_symlink(ws, app.tmp / "link");
  Json created = app.ok("create_engineering_objective", {{"request", "Add a feature"},
                                                         {"workspacePath", (app.tmp / "link").string()},
                                                         {"acceptanceCriteria", {"It works"}}});
  const std::string id = created["id"];
  EXPECT_EQ(created["workspacePath"], ws.string());
  Json listed = app.ok("list_engineering_objectives");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);

  // It depends on no other task, so it must be listed as ready straight away.
  Json added = app.ok("add_engineering_task", {{"objectiveId", id},
                                               {"title", "Write it"},
                                               {"dependencies", Json::array()},
                                               {"acceptanceCriteria", {"Done"}},
                                               {"preferredRole", "fast"}});
  EXPECT_EQ(app.ok("list_engineering_tasks", {{"objectiveId", id}}).size(), 1u);
  EXPECT_EQ(app.ok("ready_engineering_tasks", {{"objectiveId", id}}).size(), 1u);
  EXPECT_EQ(app.ok("objective_progress", {{"objectiveId", id}})["total"], 1);

  Json runtime = app.ok("task_runtime", {{"taskId", added["id"]}});
  ASSERT_TRUE(runtime.is_object());
  // The first key is checked by name because the order of the reply's keys is part of what is
  // tested.
  EXPECT_EQ(runtime.begin().key(), "runtime");
  // No runtime has been saved for this task yet; that reads as an empty object and not as null.
  EXPECT_EQ(runtime["runtime"], Json::object());
  EXPECT_EQ(runtime["task"]["id"], added["id"]);
  EXPECT_EQ(app.call("task_runtime", {{"taskId", "nope"}}).error, "Engineering task was not found");

  // The objective still has an unfinished task at this point, and that does not stop it from being
  // deleted.
  EXPECT_EQ(app.ok("delete_engineering_objective", {{"objectiveId", id}}), nullptr);
  EXPECT_EQ(app.ok("list_engineering_objectives").size(), 0u);
}

}  // namespace
}  // namespace bv::engine_commands

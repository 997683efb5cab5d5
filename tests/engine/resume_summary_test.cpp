/*
 * Seeds objectives, tasks, journal rows, processes and approvals for a temporary workspace, then
 * checks what the resume summary says about that folder. The fixture holds the app and the
 * workspace path; its helpers write rows and summary() reads them back, so a test seeds first and
 * asks last. Objectives are matched by path text, so the path has to be canonical before anything
 * is stored. The closing test goes through the project_resume command, where the access mode
 * applies as well.
 */
#include "engine/resume.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine_commands.hpp"
#include "engine/pending_actions.hpp"
#include "engineering/worktree.hpp"
#include "support/engine_app.hpp"
#include "workspace/project_identity.hpp"

namespace bv::scheduler {
namespace {

namespace fs = std::filesystem;

struct ProjectResume : ::testing::Test {
  test::EngineApp app;
  // The helpers read this at call time, so a test that reassigns it moves summary(), journal_set()
  // and supervised() to the new folder.
  std::string ws;

  void SetUp() override {
    fs::create_directories(app.tmp / "ws");
    // The folder must exist before canonical() can resolve it. Resolving matters because the
    // temporary directory may itself be reached through a link, and a differently spelled path
    // would not match.
    ws = fs::canonical(app.tmp / "ws").string();
    app.sessions->set_access_mode("full");
  }

  ResumeSummary summary() { return resume_summary(*app.engine, *app.store, ws); }
  void task(const std::string& id, const std::string& objective, const std::string& status, const std::string& title) {
    test::seed_task(app.db_file, id, objective, status, title);
  }
  void pending_action(const std::string& objective, const std::string& reason) {
    auto risk = policy::RiskAssessment::make(policy::RiskLevel::R2, policy::CommandClass::ProjectWrite, "edit", "x");
    // The nullopt task id ties the action to the objective as a whole, so no task has to be parked
    // for an approval to be pending.
    create_action(*app.engine, objective, std::nullopt, "integration", Json::object(), risk, reason);
  }
  // One journal row per file of an applied change set, in order.
  void journal_set(const std::string& id, const std::vector<std::string>& files, bool rolled_back = false) {
    // Row ids are built as set id plus file name, so a file can appear once per set. Values are
    // spliced into the SQL unescaped and must not contain a single quote.
    for (const auto& f : files)
      app.sql("INSERT INTO change_journal (id, changeset_id, workspace_path, relative_path, after_hash, rolled_back_at) "
              "VALUES ('" + id + "-" + f + "', '" + id + "', '" + ws + "', '" + f + "', 'h', " +
              (rolled_back ? "datetime('now')" : "NULL") + ")");
  }
  // args is the stored JSON array text, not a command line; the summary joins its items after the
  // program name.
  void supervised(const std::string& id, const std::string& status, const std::string& args = "[\"run\",\"dev\"]") {
    app.sql("INSERT INTO supervised_processes (id, workspace_path, program, args, status) VALUES ('" + id + "', '" +
            ws + "', 'npm', '" + args + "', '" + status + "')");
  }
};

TEST_F(ProjectResume, AWorkspaceWithNothingStoredAsksForANewObjective) {
  const ResumeSummary s = summary();
  EXPECT_EQ(s.project, std::nullopt);
  EXPECT_EQ(s.architecture, "Not analyzed yet");
  EXPECT_EQ(s.objective, std::nullopt);
  EXPECT_EQ(s.next_action, "Start a new objective");
  const Json j = s.to_json();
  // Comparing the whole dump fixes the key order and the empty forms too: single values become
  // null while lists stay as [].
  EXPECT_EQ(j.dump(),
            "{\"project\":null,\"architecture\":\"Not analyzed yet\",\"objective\":null,\"progress\":null,"
            "\"finishedModules\":[],\"failures\":[],\"changedFiles\":[],\"processes\":[],\"pendingApprovals\":[],"
            "\"nextAction\":\"Start a new objective\"}");
}

// One objective per case; tasks are added in order and the first rule that applies wins.
TEST_F(ProjectResume, TheNextActionFollowsTheFirstRuleThatApplies) {
  struct Task {
    const char* status;
    const char* title;
  };
  struct Case {
    const char* name;
    std::vector<Task> tasks;
    bool pending;
    // When set, the second task depends on the first, which decides whether it counts as ready.
    bool second_waits_on_first;
    // Several rows hold tasks for more than one rule, so they test precedence. In "undecided
    // action" task B is active, yet the approval wins; in "blocked task" C has failed, yet the
    // blocked B is named.
    const char* expected;
  } cases[] = {
      {"undecided action", {{"waiting_approval", "A"}, {"active", "B"}}, true, false, "Decide the pending approval"},
      {"active task", {{"complete", "A"}, {"active", "B"}, {"blocked", "C"}}, false, false, "Continue task: B"},
      {"validating task", {{"pending", "A"}, {"validating", "B"}}, false, false, "Continue task: B"},
      {"blocked task", {{"complete", "A"}, {"blocked", "B"}, {"failed", "C"}}, false, false,
       "Inspect and resume interrupted task: B"},
      {"all complete", {{"complete", "A"}, {"complete", "B"}}, false, false,
       "Objective complete; start the next objective"},
      {"ready task", {{"complete", "A"}, {"pending", "B"}, {"pending", "C"}}, false, false, "Next ready task: B"},
      {"failed with an independent task", {{"failed", "A"}, {"pending", "B"}}, false, false, "Next ready task: B"},
      {"failed and its dependent waits", {{"failed", "A"}, {"pending", "B"}}, false, true,
       "Resolve failed tasks (reopen after fixing the cause)"},
      {"failed alone", {{"complete", "A"}, {"failed", "B"}}, false, false,
       "Resolve failed tasks (reopen after fixing the cause)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder each case, so only this case's objective is the latest of it.
    fs::create_directories(app.tmp / ("case" + std::to_string(n)));
    ws = fs::canonical(app.tmp / ("case" + std::to_string(n))).string();
    // The increment comes after the folder name was built, so folder and objective share a number:
    // case0 goes with o0, and its tasks are o0t0 and o0t1.
    const std::string o = "o" + std::to_string(n++);
    app.objective(o, ws);
    int i = 0;
    for (const auto& t : c.tasks) task(o + "t" + std::to_string(i++), o, t.status, t.title);
    // In the "failed and its dependent waits" case o7t1 gets dependencies ["o7t0"]. As o7t0 has
    // failed, o7t1 is pending but not ready, and the failure advice is given instead of "Next
    // ready task: B".
    if (c.second_waits_on_first)
      app.sql("UPDATE engineering_tasks SET dependencies = '[\"" + o + "t0\"]' WHERE id = '" + o + "t1'");
    if (c.pending) pending_action(o, "Apply the edit");
    EXPECT_EQ(summary().next_action, c.expected);
  }
}

TEST_F(ProjectResume, OnlyTheNewestObjectiveOfTheExactPathIsDescribed) {
  app.objective("old", ws);
  task("t-old", "old", "failed", "Old work");
  // Both objectives are created with the same request text, so the old one is reworded to make a
  // wrong pick visible.
  app.sql("UPDATE engineering_objectives SET request = 'Older request' WHERE id = 'old'");
  app.objective("new", ws);
  task("t-new", "new", "pending", "New work");
  // The same folder through a link is another text: it is not this workspace's objective.
  fs::create_directory_symlink(ws, app.tmp / "link");
  // Created last and with an active task, this objective would turn the next action into "Continue
  // task: Linked work" if links were resolved during matching.
  app.objective("linked", (app.tmp / "link").string());
  task("t-linked", "linked", "active", "Linked work");

  const ResumeSummary s = summary();
  EXPECT_EQ(s.objective, "Change the project");
  EXPECT_TRUE(s.failures.empty());
  EXPECT_EQ(s.next_action, "Next ready task: New work");
  ASSERT_TRUE(s.progress);
  // Only t-new is counted; a total of 2 would mean the old objective's task had leaked in.
  EXPECT_EQ(s.progress->total, 1u);
}

// While an objective runs in its worktree, its stored workspace is the worktree: the
// workspace it was isolated from still reads it, with the files changed in the worktree.
TEST_F(ProjectResume, AnObjectiveIsolatedInAWorktreeIsTheWorkspacesOwn) {
  const std::string tree = (app.tmp / "trees/ws-o").string();
  // Stores the record that links an objective to its worktree: root is the repository it was
  // isolated from, path the folder it runs in. The key ends in the objective id, so each objective
  // has one record.
  auto isolate = [&](const std::string& objective, const std::string& root, const std::string& path) {
    const worktree::Worktree w{root, path, "brindlecot/" + objective, "main"};
    app.sql("INSERT INTO engine_settings (key, value) VALUES ('objective_worktree:" + objective + "', '" +
            dump_compact(w.to_json()) + "')");
  };
  app.objective("o", tree);
  isolate("o", ws, tree);
  task("t1", "o", "complete", "Create hello.txt");
  task("t2", "o", "active", "Create bye.txt");
  // Journaled where the objective runs; the workspace's own older edit is not its work.
  app.sql("INSERT INTO change_journal (id, changeset_id, workspace_path, relative_path, after_hash) VALUES "
          "('j1', 'c1', '" + tree + "', 'hello.txt', 'h')");
  // This row is stored under ws rather than the worktree, so old.txt must not show up among the
  // changed files.
  journal_set("c0", {"old.txt"});

  ResumeSummary s = summary();
  EXPECT_EQ(s.objective, "Change the project");
  EXPECT_EQ(s.next_action, "Continue task: Create bye.txt");
  EXPECT_EQ(s.changed_files, std::vector<std::string>{"hello.txt"});
  ASSERT_TRUE(s.progress);
  EXPECT_EQ(s.progress->complete, 1u);

  // A newer objective isolated from another repository, or whose record names another
  // folder than the one it runs in, is not this workspace's.
  app.objective("elsewhere", (app.tmp / "trees/other-e").string());
  // The recorded path agrees with the objective's folder here, but the root is another repository.
  isolate("elsewhere", (app.tmp / "other").string(), (app.tmp / "trees/other-e").string());
  task("t3", "elsewhere", "pending", "Other work");
  app.objective("stale", (app.tmp / "trees/moved").string());
  // The reverse case: the root is ws, but the record says trees/ws-stale while the objective is
  // stored at trees/moved.
  isolate("stale", ws, (app.tmp / "trees/ws-stale").string());
  task("t4", "stale", "pending", "Stale work");
  // Both decoys are newer than "o" and have a pending task, so accepting either one would give a
  // "Next ready task" answer.
  EXPECT_EQ(summary().next_action, "Continue task: Create bye.txt");
}

TEST_F(ProjectResume, ChangedFilesDropAdjacentRepeatsAndRolledBackSets) {
  app.objective("o", ws);
  app.task("t", "o", "pending");
  // Listed newest set first: c4, c3, c2, c1.
  journal_set("c1", {"a.ts"});
  journal_set("c2", {"b.ts", "a.ts"});
  journal_set("c3", {"gone.ts"}, true);
  journal_set("c4", {"a.ts"});
  journal_set("c5", {"a.ts"});
  // The a.ts of c5 and c4 merge into one, c3 is skipped, and c2 and c1 leave b.ts followed by a
  // single a.ts. The second a.ts stays because b.ts stands between; only neighbours are merged.
  EXPECT_EQ(summary().changed_files, (std::vector<std::string>{"a.ts", "b.ts", "a.ts"}));
}

TEST_F(ProjectResume, OnlyRunningAndStaleProcessesAreListed) {
  supervised("p1", "running");
  supervised("p2", "exited (0)");
  supervised("p3", "stopped");
  supervised("p4", "stale", "[]");
  supervised("p5", "exited (signal 9)");
  // Without an objective the processes are still told.
  EXPECT_EQ(summary().processes, (std::vector<std::string>{"npm  [stale]", "npm run dev [running]"}));
}

TEST_F(ProjectResume, FailuresModulesIdentityAndApprovalsAreFilled) {
  app.objective("o", ws);
  task("t1", "o", "complete", "Set up");
  task("t2", "o", "failed", "Add API");
  task("t3", "o", "blocked", "Wire UI");
  app.sql("UPDATE engineering_tasks SET module = 'core' WHERE id = 't1'");
  // The \n is a real line break inside the SQL text, so last_error holds two lines and only the
  // first may reach the summary.
  app.sql("UPDATE engineering_tasks SET module = 'api', last_error = 'tests failed\nstack trace' WHERE id = 't2'");
  app.sql("UPDATE engineering_tasks SET module = 'ui' WHERE id = 't3'");
  pending_action("o", "First");
  // A second undecided action shows that approvals are listed newest first.
  pending_action("o", "Second");
  brain::ProjectIdentity id;
  id.name = "shop";
  id.project_type = "node";
  app.engine->with([&](db::Connection& c) { brain::save_identity(c, ws, id); });

  const ResumeSummary s = summary();
  EXPECT_EQ(s.project, "shop (node)");
  EXPECT_EQ(s.architecture, id.compact_text());
  EXPECT_EQ(s.finished_modules, std::vector<std::string>{"core"});
  // Blocked tasks count as failures too. "Wire UI" has no stored error, so its text ends right
  // after the colon and space.
  EXPECT_EQ(s.failures, (std::vector<std::string>{"Add API: tests failed", "Wire UI: "}));
  EXPECT_EQ(s.pending_approvals, (std::vector<std::string>{"Second", "First"}));
  // The approval outranks both the blocked and the failed task.
  EXPECT_EQ(s.next_action, "Decide the pending approval");
}

TEST_F(ProjectResume, TheCommandAuthorisesAndAnswersForTheCanonicalPath) {
  ipc::Dispatcher d;
  engine_commands::register_engine_commands(d, app.state, {});
  // Handlers are registered before the dispatcher is opened for calls.
  d.open();
  app.objective("o", ws);
  app.task("t", "o", "complete");
  fs::create_directory_symlink(ws, app.tmp / "link");
  // Asked through the link, the canonical path finds the objective.
  auto reply = d.call_and_wait("project_resume", Json{{"workspacePath", (app.tmp / "link").string()}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value["nextAction"], "Objective complete; start the next objective");
  EXPECT_EQ(reply.value["progress"]["status"], "complete");

  // No folder has been added to the selection, so even the canonical path that worked under full
  // access is now refused.
  app.sessions->set_access_mode("selected");
  reply = d.call_and_wait("project_resume", Json{{"workspacePath", ws}});
  EXPECT_EQ(reply.error, "This workspace is not in Selected folders. Add it in Settings or choose Full Access.");
}

}  // namespace
}  // namespace bv::scheduler

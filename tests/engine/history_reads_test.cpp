// What start-up and the everyday views read as history grows: each statement they run is
// planned on an index (or the rowid), start-up's one-time move is not looked for again,
// and the resume summary finds a workspace's objective however many others came after.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "changes/journal.hpp"
#include "engine/isolation.hpp"
#include "engine/pending_actions.hpp"
#include "engine/resume.hpp"
#include "exec/processes.hpp"
#include "learning/record.hpp"
#include "store/schema.hpp"
#include "support/engine_app.hpp"
#include "support/statement_trace.hpp"
#include "workspace/project_memory.hpp"

namespace bv::scheduler {
namespace {

namespace fs = std::filesystem;

// Tables whose rows come with every day of use.
const std::set<std::string> kGrowing = {
    "change_journal",   "pending_actions",     "engineering_events", "engineering_objectives", "engineering_tasks",
    "project_memory",   "project_memory_fts",  "learning_records",   "session_entries",        "permission_events",
    "checkpoints",      "evaluation_runs",     "rule_candidates",    "supervised_processes",
};

// A few rows of every growing kind in another workspace, and the workspace under test.
struct HistoryReads : ::testing::Test {
  test::StatementTrace trace;  // first, so that the app's connections are traced
  test::EngineApp app;
  std::string ws;
  std::string worktree;

  void SetUp() override {
    fs::create_directories(app.tmp / "ws");
    ws = fs::canonical(app.tmp / "ws").string();
    worktree = (app.tmp / "app/worktrees/o-1").string();
    app.sessions->set_access_mode("full");
    const std::string rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) ";
    app.sql("INSERT INTO engineering_objectives (id, request, workspace_path, acceptance_criteria) VALUES "
            "('mine', 'Keep the parser fast', '" + ws + "', '[\"fast\"]')");
    app.sql("INSERT INTO engineering_objectives (id, request, workspace_path, acceptance_criteria) " + rows +
            "SELECT 'other-' || i, 'Other ' || i, '/elsewhere', '[\"x\"]' FROM n");
    app.sql("INSERT INTO engineering_tasks (id, objective_id, title, dependencies, acceptance_criteria, "
            "preferred_role, status) " + rows +
            "SELECT 'task-' || i, 'other-' || i, 'T', '[]', '[]', 'fast', 'complete' FROM n");
    app.sql("INSERT INTO change_journal (id, changeset_id, workspace_path, relative_path, before_text, after_text, "
            "after_hash) " + rows +
            "SELECT 'j-' || i, 'set-' || (i / 3), CASE WHEN i % 10 = 0 THEN '" + ws + "' ELSE '/elsewhere' END, "
            "'f' || i || '.txt', 'old', 'new', 'h' FROM n");
    app.sql("INSERT INTO pending_actions (id, objective_id, task_id, kind, payload, risk, capability, reason, status) " +
            rows + "SELECT 'a-' || i, 'other-' || i, 'task-' || i, 'commands', '{}', 'R2', 'c', 'r', 'approved' FROM n");
    app.sql("INSERT INTO engineering_events (id, objective_id, kind, summary, detail) " + rows +
            "SELECT 'e-' || i, 'other-' || i, 'checkpoint.created', 's', "
            "json_object('base', 'b', 'path', '" + worktree + "-' || i) FROM n");
    app.sql("INSERT INTO learning_records (id, workspace_path, model, role, outcome, validation, review, "
            "human_decision, prompt_version, summary) " + rows +
            "SELECT 'l-' || i, '/elsewhere', 'm', 'fast', 'accepted', '', '', 'none', 'p', 's' FROM n");
    app.engine->with([&](db::Connection& c) {
      for (int i = 0; i < 40; ++i)
        brain::add_memory(c, i % 4 ? "/elsewhere" : ws, "note", "Parser note " + std::to_string(i),
                          "the tokenizer is hand written " + std::to_string(i), "agent");
    });
    trace.take();
  }

  // The plan lines, per statement, that read a growing table whole.
  std::vector<std::string> scans(const std::vector<std::string>& statements) {
    std::vector<std::string> found;
    for (const auto& sql : statements) {
      if (sql.starts_with("EXPLAIN") || sql.starts_with("PRAGMA") || sql.starts_with("CREATE")) continue;
      for (const auto& line : test::StatementTrace::scans_of(app.db_file, sql, kGrowing))
        found.push_back(line + "  <-  " + sql);
    }
    return found;
  }
};

// Start-up's recovery and move, a workspace's change sets and resume summary, and note
// reads and writes: no statement they run reads a growing table whole, and the named
// ones are planned on their index.
TEST_F(HistoryReads, EveryStatementOfTheGrowingPathsPlansWithAnIndex) {
  app.sql("INSERT INTO change_journal (id, changeset_id, workspace_path, relative_path, after_hash, status) "
          "VALUES ('p-1', 'set-p', '" + ws + "', 'gone.txt', 'h', 'pending')");
  processes::mark_stale(*app.engine);
  changeset::recover_pending(*app.engine);
  withdraw_orphaned_actions(*app.engine);
  refile_worktree_notes(*app.engine);
  changeset::list_changesets(*app.engine, ws, 100);
  resume_summary(*app.engine, *app.store, ws);
  app.engine->with([&](db::Connection& c) {
    const auto note = brain::add_memory(c, ws, "decision", "Lexer", "the lexer is generated", "agent");
    brain::add_memory(c, ws, "decision", "Lexer", "the lexer is hand written", "agent");
    brain::search_memory(c, ws, "tokenizer hand written", 10);
    brain::delete_memory(c, note.id);
    brain::move_workspace(c, "/elsewhere", "/moved");
    learning::move_records(c, "/elsewhere", "/moved");
    brain::clear_memory(c, "/moved");
  });
  const auto statements = trace.take();
  EXPECT_EQ(scans(statements), std::vector<std::string>{});

  // Each growing read names the index it needs.
  struct Case {
    const char* statement;  // a piece of its text
    const char* index;
  } cases[] = {
      {"WHERE status = 'pending' ORDER BY rowid", "USING COVERING INDEX change_journal_pending"},
      {"rolled_back_at IS NOT NULL, relative_path, rowid", "USING COVERING INDEX change_journal_by_workspace"},
      {"UPDATE pending_actions SET status = 'withdrawn'", "USING INDEX pending_actions_pending"},
      {"UPDATE learning_records", "USING INDEX learning_records_by_workspace"},
      {"UPDATE project_memory SET workspace_path", "USING INDEX project_memory_by_workspace"},
      {"bm25(project_memory_fts) AS score", "USING COVERING INDEX project_memory_by_workspace"},
      {"FROM engineering_objectives WHERE workspace_path = ?1 ORDER BY rowid DESC", "engineering_objectives_by_workspace"},
      {"FROM supervised_processes WHERE workspace_path", "USING INDEX supervised_processes_by_workspace"},
      {"UPDATE supervised_processes SET status = 'stale'", "USING INDEX supervised_processes_running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const auto it = std::find_if(statements.begin(), statements.end(),
                                 [&](const std::string& s) { return s.find(c.statement) != std::string::npos; });
    ASSERT_NE(it, statements.end());
    std::string plan;
    for (const auto& line : test::StatementTrace::plan(app.db_file, *it)) plan += line + "\n";
    EXPECT_NE(plan.find(c.index), std::string::npos) << plan;
  }
}

// A data file that records the move is not searched again, whatever its events name: the
// second start reads one setting and leaves a note filed under a worktree where it is.
TEST_F(HistoryReads, AStartAfterTheWorktreeNotesWereMovedMovesNothing) {
  app.sql("UPDATE engineering_events SET objective_id = 'mine', detail = json_object('base', 'b', 'path', '" +
          worktree + "') WHERE id = 'e-1'");
  app.engine->with([&](db::Connection& c) { brain::add_memory(c, worktree, "note", "Old", "filed early", "agent"); });
  EXPECT_EQ(refile_worktree_notes(*app.engine), 1u);
  EXPECT_EQ(app.setting(std::string(kWorktreeNotesFiledKey)), "1");

  app.engine->with([&](db::Connection& c) { brain::add_memory(c, worktree, "note", "Later", "filed late", "agent"); });
  trace.take();
  EXPECT_EQ(refile_worktree_notes(*app.engine), 0u);
  EXPECT_EQ(trace.take(), std::vector<std::string>{"SELECT 1 FROM engine_settings WHERE key = ?1"});
  app.engine->with([&](db::Connection& c) { EXPECT_EQ(brain::list_memory(c, worktree, std::nullopt).size(), 1u); });
}

// The workspace's one objective is older than the newest hundred of all workspaces.
TEST_F(HistoryReads, TheResumeSummaryOfAnOldWorkspaceNamesItsObjective) {
  const ResumeSummary s = resume_summary(*app.engine, *app.store, ws);
  EXPECT_EQ(s.objective, "Keep the parser fast");
  EXPECT_NE(s.next_action, "Start a new objective");
  EXPECT_EQ(resume_summary(*app.engine, *app.store, (app.tmp / "home").string()).objective, std::nullopt);
}

// A file whose full-text rows were written before they shared their notes' rowids is
// filled again once: searches find each workspace's notes and a deleted note goes.
TEST_F(HistoryReads, FullTextRowsWrittenBeforeAreFoundByTheirNotesRowids) {
  const fs::path file = app.tmp / "old/sessions.sqlite3";
  {
    fs::create_directories(file.parent_path());
    auto c = db::Connection::open(file);
    c.exec(db::kVersionTableSql);
    for (const auto& m : db::migrations()) {
      if (m.number > 8) break;
      c.exec(m.sql);
      c.exec("INSERT INTO engine_schema_version (version) VALUES (" + std::to_string(m.number) + ")");
    }
    c.exec(db::kFtsSql);
    // Notes and their full-text rows in opposite orders, as deletes and rewrites leave them.
    for (int i = 0; i < 6; ++i) {
      const std::string n = std::to_string(i);
      const std::string w = i % 2 ? "/a" : "/b";
      c.exec("INSERT INTO project_memory (id, workspace_path, kind, title, body) VALUES ('n" + n + "', '" + w +
             "', 'note', 'Title " + n + "', 'shared words " + n + "')");
    }
    for (int i = 5; i >= 0; --i) {
      const std::string n = std::to_string(i);
      c.exec("INSERT INTO project_memory_fts (id, workspace_path, title, body) SELECT id, workspace_path, title, body "
             "FROM project_memory WHERE id = 'n" + n + "'");
    }
  }
  auto engine = db::EngineDb::open(file);
  engine->with([](db::Connection& c) {
    auto ids = [&](const std::string& w) {
      std::set<std::string> out;
      for (const auto& m : brain::search_memory(c, w, "shared words", 10)) out.insert(m.id);
      return out;
    };
    EXPECT_EQ(ids("/a"), (std::set<std::string>{"n1", "n3", "n5"}));
    EXPECT_EQ(ids("/b"), (std::set<std::string>{"n0", "n2", "n4"}));
    brain::delete_memory(c, "n3");
    EXPECT_EQ(ids("/a"), (std::set<std::string>{"n1", "n5"}));
    auto count = c.prepare("SELECT COUNT(*) FROM project_memory_fts");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.integer(0), 5);
  });
}

}  // namespace
}  // namespace bv::scheduler

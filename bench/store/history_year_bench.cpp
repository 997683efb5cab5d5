// A year of daily use against a tenth of it and an empty file: start-up, the conversation
// list and the views that read one workspace's history, each beside the least the same
// rows cost by an indexed SELECT. One row of each kind is written by the program's own
// writers, the rest filled in the same formats by SQL.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "changes/checkpoint.hpp"
#include "changes/journal.hpp"
#include "engine/isolation.hpp"
#include "engine/pending_actions.hpp"
#include "engine/resume.hpp"
#include "engineering/store.hpp"
#include "exec/processes.hpp"
#include "ipc/dispatcher.hpp"
#include "paired.hpp"
#include "proc_self.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "store/history.hpp"
#include "workspace/project_index.hpp"
#include "workspace/project_memory.hpp"

namespace history_year {

namespace fs = std::filesystem;
namespace db = bv::db;
using bv::Json;

constexpr int kWorkspaces = 30;
std::string workspace(int i) { return "/home/user/projects/p" + std::to_string(i); }
const std::string kMeasured = workspace(7);

// Text in the shape of answers and files: code lines with quotes, tabs and newlines.
std::string base_text() {
  std::string t;
  for (int i = 0; t.size() < 160 * 1024; ++i)
    t += "\tif (value_" + std::to_string(i) + " == \"build error\") { return cache[" + std::to_string(i % 97) +
         "]; }  // test the server's request\n";
  return t;
}

// Row counts of a year; `tenth` divides them by ten.
struct Sizes {
  int sessions = 3000, permissions = 100000, events = 200000, objectives = 2000, tasks = 20000, notes = 20000,
      journal = 9858, checkpoints = 3000, actions = 8000, learning = 5000, runs = 5000, indexed = 25000;
};

void fill(const fs::path& file, int divisor) {
  Sizes n;
  for (int* v : {&n.sessions, &n.permissions, &n.events, &n.objectives, &n.tasks, &n.notes, &n.journal,
                 &n.checkpoints, &n.actions, &n.learning, &n.runs, &n.indexed})
    *v /= divisor;
  // The program's own writers, once each.
  {
    auto engine = db::EngineDb::open(file);
    auto sessions = bv::history::SessionStore::open(file);
    auto store = bv::engineering::EngineeringStore::open(file);
    sessions->add(kMeasured, "model", "first question", "first answer", std::nullopt);
    const auto o = store->create_objective("First objective", kMeasured, {"It works"});
    bv::events::record(*engine, o.id, std::nullopt, "task.progress", "started", Json::object());
    engine->with([](db::Connection& c) { bv::brain::add_memory(c, kMeasured, "note", "First", "first note", "agent"); });
    // The project index's row of one source file of 60 functions, as a refresh stores it.
    const fs::path project = file.parent_path() / "project";
    fs::create_directories(project / "src");
    std::ofstream source(project / "src" / "server.ts");
    source << "import { Router } from \"./router\";\nimport { readConfig } from \"./config\";\n\n";
    for (int i = 0; i < 60; ++i)
      source << "export function handleRequest" << i << "(path: string): number {\n  return path.length + " << i
             << ";\n}\n";
    source.close();
    bv::project_index::ProjectIndex::open(file)->refresh(project.string());
  }
  auto c = db::Connection::open(file);
  c.exec("BEGIN");
  const std::string text = base_text();
  const auto rows = [](int count) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) + ") ";
  };
  const auto ws = [](const char* i) {
    return std::string("'/home/user/projects/p' || (") + i + " % " + std::to_string(kWorkspaces) + ")";
  };
  // Conversations: 12% answers of 30-50 KB with code, the others 10-20 KB.
  c.prepare("INSERT INTO session_entries (id, workspace_path, model_name, task, answer, created_at, prompt_version) " +
            rows(n.sessions) + "SELECT 's-' || i, " + ws("i") +
            ", 'model', 'question ' || i, substr(?1, 1 + i % 1000, "
            "CASE WHEN i % 25 < 3 THEN 30000 + (i * 7919) % 20000 ELSE 10000 + (i * 7919) % 10000 END), "
            "datetime('2025-01-01', '+' || (i * 10) || ' minutes'), 'p' FROM n")
      .bind(1, text)
      .run();
  c.exec("INSERT INTO permission_events (id, proposal_id, kind, decision, target, detail) " + rows(n.permissions) +
         "SELECT 'pe-' || i, 'pr-' || i, 'command', 'approved', 'npm test', 'ran the tests' FROM n");
  c.exec("INSERT INTO engineering_objectives (id, request, workspace_path, acceptance_criteria) " +
         rows(n.objectives) + "SELECT 'o-' || i, 'Objective ' || i, " + ws("i") + ", '[\"It works\"]' FROM n");
  c.exec("INSERT INTO engineering_tasks (id, objective_id, title, dependencies, acceptance_criteria, preferred_role, "
         "status) " + rows(n.tasks) +
         "SELECT 't-' || i, 'o-' || (1 + i % " + std::to_string(n.objectives) +
         "), 'Task ' || i, '[]', '[\"It works\"]', 'fast', 'complete' FROM n");
  // Half the events are network requests; 16% of objectives ran isolated, their
  // checkpoint events naming a worktree.
  c.exec("INSERT INTO engineering_events (id, objective_id, kind, summary, detail, created_at) " + rows(n.events) +
         "SELECT 'ev-' || i, 'o-' || (1 + i % " + std::to_string(n.objectives) +
         "), CASE WHEN i % 2 THEN 'network.request' ELSE 'task.progress' END, 'event ' || i, "
         "CASE WHEN i % 2 THEN '{\"method\":\"GET\",\"destination\":\"https://example.com/page\",\"status\":200}' "
         "ELSE '{\"step\":1}' END, strftime('%Y-%m-%dT%H:%M:%fZ', '2025-01-01', '+' || i || ' seconds') FROM n");
  c.exec("INSERT INTO engineering_events (id, objective_id, kind, summary, detail) " +
         rows(n.objectives * 16 / 100) +
         "SELECT 'cp-' || i, 'o-' || i, 'checkpoint.created', 'Working in isolated worktree', "
         "json_object('base', 'main', 'path', '/home/user/.local/share/app/worktrees/o-' || i) FROM n");
  // Notes over 30 workspaces, with their full-text rows under the same rowids.
  c.prepare("INSERT INTO project_memory (id, workspace_path, kind, title, body) " + rows(n.notes) +
            "SELECT 'm-' || i, " + ws("i") + ", 'note', 'Note ' || i, substr(?1, 1 + (i * 131) % 100000, 600) FROM n")
      .bind(1, text)
      .run();
  c.exec("INSERT INTO project_memory_fts (rowid, id, workspace_path, title, body) "
         "SELECT rowid, id, workspace_path, title, body FROM project_memory WHERE id LIKE 'm-%'");
  // Journal rows of about 11 KB of file text each, three files a set.
  c.prepare("INSERT INTO change_journal (id, changeset_id, workspace_path, relative_path, before_text, after_text, "
            "before_hash, after_hash, task_id, status) " + rows(n.journal) +
            "SELECT 'j-' || i, 'set-' || (i / 3), " + ws("(i / 3)") +
            ", 'src/file' || i || '.cpp', substr(?1, 1 + i % 1000, 5500), substr(?1, 2 + i % 1000, 5500), "
            "'b' || i, 'a' || i, 't-' || i, 'applied' FROM n")
      .bind(1, text)
      .run();
  c.exec("INSERT INTO checkpoints (id, workspace_path, label, git_head, git_stash) " + rows(n.checkpoints) +
         "SELECT 'c-' || i, " + ws("i") + ", 'before task ' || i, 'head', 'stash' FROM n");
  c.exec("INSERT INTO pending_actions (id, objective_id, task_id, kind, payload, risk, capability, reason, status) " +
         rows(n.actions) + "SELECT 'a-' || i, 'o-' || (1 + i % " + std::to_string(n.objectives) +
         "), 't-' || i, 'commands', '{\"commands\":[\"npm test\"]}', 'R2', 'run', 'Run the tests', "
         "CASE WHEN i % 800 = 0 THEN 'pending' ELSE 'approved' END FROM n");
  c.exec("INSERT INTO learning_records (id, objective_id, workspace_path, model, role, outcome, validation, review, "
         "human_decision, prompt_version, summary) " + rows(n.learning) +
         "SELECT 'l-' || i, 'o-' || i, " + ws("i") + ", 'model', 'fast', 'accepted', 'passed', 'ok', 'none', 'p', "
         "'summary' FROM n");
  c.exec("INSERT INTO evaluation_runs (id, case_id, category, model, role, success, first_pass, repairs, latency_ms, "
         "validation_passed, unnecessary_changes, policy_violations, prompt_version) " + rows(n.runs) +
         "SELECT 'r-' || i, 'case-' || (i % 50), 'fix', 'model', 'fast', 1, 1, 0, 900, 1, 0, 0, 'p' FROM n");
  // The project index: its one row's symbols, imports and summary for every file.
  c.exec("INSERT INTO indexed_files (workspace_path, relative_path, size_bytes, modified_nanos, content_hash, language, "
         "symbols, imports, summary) " + rows(n.indexed) + "SELECT " + ws("n.i") +
         ", 'src/module' || n.i || '/server.ts', f.size_bytes, f.modified_nanos, f.content_hash || n.i, f.language, "
         "f.symbols, f.imports, f.summary FROM n, indexed_files f WHERE f.relative_path = 'src/server.ts'");
  c.exec("COMMIT");
}

// The files are hundreds of megabytes: they go when the run ends, unless
// BV_HISTORY_BENCH_KEEP is set (to open them in the program by hand; the folders are
// printed).
std::vector<std::string>& made_dirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

std::string new_dir() {
  std::string tmpl = (fs::temp_directory_path() / "bv-history-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  if (std::getenv("BV_HISTORY_BENCH_KEEP")) {
    std::fprintf(stderr, "kept: %s\n", tmpl.c_str());
    return tmpl;
  }
  if (made_dirs().empty())
    std::atexit([] {
      std::error_code ec;
      for (const auto& d : made_dirs()) fs::remove_all(d, ec);
    });
  made_dirs().push_back(tmpl);
  return tmpl;
}

// 0: empty, 1: a tenth, 10: a year. Made once per run; the first start (its one-time
// steps) is taken before any measure.
struct DataFile {
  fs::path file;
  double fill_s = 0, first_start_ms = 0;
};

void start(const fs::path& file);

const DataFile& data_file(int scale) {
  static std::map<int, DataFile> files;
  auto it = files.find(scale);
  if (it != files.end()) return it->second;
  DataFile d;
  d.file = fs::path(new_dir()) / "sessions.sqlite3";
  const auto t0 = std::chrono::steady_clock::now();
  if (scale > 0) fill(d.file, 10 / scale);
  const auto t1 = std::chrono::steady_clock::now();
  start(d.file);
  const auto t2 = std::chrono::steady_clock::now();
  d.fill_s = std::chrono::duration<double>(t1 - t0).count();
  d.first_start_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
  return files.emplace(scale, d).first->second;
}

// What start-up does with the data file before the first command is answered.
void start(const fs::path& file) {
  auto engine = db::EngineDb::open(file);
  bv::processes::mark_stale(*engine);
  bv::changeset::repair_interrupted_restores(*engine);
  bv::changeset::recover_pending(*engine);
  engine->with([](db::Connection& c) { bv::brain::seed_patterns(c); });
  auto sessions = bv::history::SessionStore::open(file);
  auto store = bv::engineering::EngineeringStore::open(file);
  bv::scheduler::withdraw_orphaned_actions(*engine);
  bv::scheduler::refile_worktree_notes(*engine);
}

void drop_cache(const fs::path& file) {
  ::sync();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

void BM_HistoryStartup(benchmark::State& state) {
  const auto& d = data_file(static_cast<int>(state.range(0)));
  const auto& empty = data_file(0);
  bv::bench::paired(state, [&] { start(d.file); }, [&] { start(empty.file); });
  state.counters["file_MB"] = static_cast<double>(fs::file_size(d.file)) / 1e6;
  state.counters["fill_s"] = d.fill_s;
  state.counters["first_start_ms"] = d.first_start_ms;
}
BENCHMARK(BM_HistoryStartup)->Arg(1)->Arg(10)->Iterations(9)->Unit(benchmark::kMillisecond);

// Bytes start-up reads from the disk with the file out of the page cache.
void BM_HistoryColdStart(benchmark::State& state) {
  const auto& d = data_file(static_cast<int>(state.range(0)));
  std::vector<double> mb;
  for (auto _ : state) {
    drop_cache(d.file);
    const auto before = bv::bench::proc_self("io", "read_bytes");
    start(d.file);
    mb.push_back(static_cast<double>(bv::bench::proc_self("io", "read_bytes") - before) / 1e6);
  }
  state.counters["read_MB"] = bv::bench::median(mb);
}
BENCHMARK(BM_HistoryColdStart)->Arg(0)->Arg(1)->Arg(10)->Iterations(3)->Unit(benchmark::kMillisecond);

// The first start of this version on a file written before its indexes: the migration
// builds them and fills the full-text table again, and the worktree notes are moved once.
void BM_HistoryFirstStartAfterUpgrade(benchmark::State& state) {
  const auto& d = data_file(static_cast<int>(state.range(0)));
  const fs::path old = fs::path(new_dir()) / "sessions.sqlite3";
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(d.file, old, fs::copy_options::overwrite_existing);
    {
      auto c = db::Connection::open(old);
      c.exec(
          "DROP INDEX change_journal_pending; DROP INDEX change_journal_by_workspace; "
          "DROP INDEX pending_actions_pending; DROP INDEX pending_actions_by_objective; "
          "DROP INDEX learning_records_by_workspace; DROP INDEX supervised_processes_by_workspace; "
          "DROP INDEX supervised_processes_running; DELETE FROM engine_schema_version WHERE version = 9; "
          "DELETE FROM engine_settings WHERE key = 'worktree_notes_filed'");
    }
    drop_cache(old);
    state.ResumeTiming();
    const auto t = std::chrono::steady_clock::now();
    start(old);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  state.counters["first_start_ms"] = bv::bench::median(ms);
  state.counters["file_MB"] = static_cast<double>(fs::file_size(old)) / 1e6;
}
BENCHMARK(BM_HistoryFirstStartAfterUpgrade)->Arg(1)->Arg(10)->Iterations(3)->Unit(benchmark::kMillisecond);

struct Views {
  fs::path file;
  std::unique_ptr<db::EngineDb> engine;
  std::unique_ptr<bv::history::SessionStore> sessions;
  std::unique_ptr<bv::engineering::EngineeringStore> store;
  db::Connection raw;
  explicit Views(const fs::path& file)
      : file(file),
        engine(db::EngineDb::open(file)),
        sessions(bv::history::SessionStore::open(file)),
        store(bv::engineering::EngineeringStore::open(file)),
        raw(db::Connection::open(file)) {}
  // Steps a SELECT and touches each column's bytes, as the least any reader does.
  std::size_t select(const std::string& sql, int columns) {
    auto st = raw.prepare(sql);
    if (sql.find("?1") != std::string::npos) st.bind(1, kMeasured);
    std::size_t bytes = 0;
    while (st.step())
      for (int i = 0; i < columns; ++i) bytes += st.text(i).size();
    benchmark::DoNotOptimize(bytes);
    return bytes;
  }
};

Views& views(int scale) {
  static std::map<int, std::unique_ptr<Views>> all;
  auto& v = all[scale];
  if (!v) v = std::make_unique<Views>(data_file(scale).file);
  return *v;
}

double rss_mb() { return static_cast<double>(bv::bench::proc_self("status", "VmRSS")) / 1024; }

// The conversation list as the page receives it (the command and its answer's text) beside
// its SELECT; and a quick synchronous command sent while the list is made.
void BM_HistoryListSessions(benchmark::State& state) {
  auto& v = views(static_cast<int>(state.range(0)));
  malloc_trim(0);
  state.counters["rss_before_MB"] = rss_mb();
  bv::ipc::Dispatcher d;
  bv::history::register_commands(d, *v.sessions);
  d.open();
  bv::bench::paired(
      state,
      [&] {
        auto r = d.call_and_wait("list_sessions", Json::object());
        std::string text = "bvz-answer:";
        bv::append_compact(r.value, text);
        benchmark::DoNotOptimize(text.size());
      },
      [&] {
        v.select("SELECT id, workspace_path, model_name, task, answer, created_at, project_id, prompt_version "
                 "FROM session_entries ORDER BY rowid DESC LIMIT 200",
                 8);
      });
  // Where the path's time goes: the rows as records, then as the command's JSON value.
  using Clock = std::chrono::steady_clock;
  const auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  std::vector<double> rows_ms, value_ms;
  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    benchmark::DoNotOptimize(v.sessions->list());
    rows_ms.push_back(ms_since(t));
    t = Clock::now();
    benchmark::DoNotOptimize(d.call_and_wait("list_sessions", Json::object()));
    value_ms.push_back(ms_since(t));
  }
  state.counters["records_ms"] = bv::bench::median(rows_ms);
  // The same rows as JSON text made by the database's own JSON functions, a second floor
  // for what the page receives.
  std::vector<double> sql_json_ms;
  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    v.select("SELECT json_group_array(json_object('id', id, 'workspacePath', workspace_path, 'modelName', model_name, "
             "'task', task, 'answer', answer, 'createdAt', created_at, 'projectId', project_id, 'promptVersion', "
             "prompt_version)) FROM (SELECT * FROM session_entries ORDER BY rowid DESC LIMIT 200)",
             1);
    sql_json_ms.push_back(ms_since(t));
  }
  state.counters["sql_json_ms"] = bv::bench::median(sql_json_ms);
  // The SELECT by hand in the sqlite3 program, its rows as text and as JSON, written to
  // /dev/null: process and all, as a user times it at a shell.
  const std::string by_hand = "SELECT id, workspace_path, model_name, task, answer, created_at, project_id, "
                              "prompt_version FROM session_entries ORDER BY rowid DESC LIMIT 200";
  for (const auto& [mode, key] : {std::pair{"-list", "sqlite3_ms"}, std::pair{"-json", "sqlite3_json_ms"}}) {
    std::vector<double> took;
    for (int i = 0; i < 5; ++i) {
      auto t = Clock::now();
      const std::string cmd = std::string("sqlite3 ") + mode + " '" + v.file.string() + "' \"" + by_hand +
                              "\" > /dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) break;
      took.push_back(ms_since(t));
    }
    if (!took.empty()) state.counters[key] = bv::bench::median(took);
  }
  state.counters["value_ms"] = bv::bench::median(value_ms);
  // A quick call sent just after the list.
  std::vector<double> waits;
  for (int i = 0; i < 5; ++i) {
    std::atomic<bool> listed{false};
    d.call("list_sessions", Json::object(), {}, [&](bv::ipc::Reply) { listed = true; });
    const auto t0 = std::chrono::steady_clock::now();
    d.call_and_wait("get_access_settings", Json::object());
    waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    while (!listed) std::this_thread::yield();
  }
  state.counters["sync_call_ms"] = bv::bench::median(waits);
  // What stays resident once the lists are gone and the heap trimmed, as the shell does
  // after a large answer.
  malloc_trim(0);
  state.counters["rss_after_MB"] = rss_mb();
}
BENCHMARK(BM_HistoryListSessions)->Arg(1)->Arg(10)->Iterations(9)->Unit(benchmark::kMillisecond);

// The floor reads the same columns of the same rows: each set's id, task, times and paths.
constexpr const char* kChangesetRows =
    "SELECT changeset_id, task_id, applied_at, rolled_back_at, relative_path FROM change_journal "
    "WHERE workspace_path = ?1 AND status = 'applied'";

void BM_HistoryChangesets(benchmark::State& state) {
  auto& v = views(static_cast<int>(state.range(0)));
  bv::bench::paired(
      state, [&] { benchmark::DoNotOptimize(bv::changeset::list_changesets(*v.engine, kMeasured, 100)); },
      [&] { v.select(kChangesetRows, 5); });
}
BENCHMARK(BM_HistoryChangesets)->Arg(1)->Arg(10)->Iterations(15)->Unit(benchmark::kMillisecond);

// The floor reads each row the summary is made of, once, by its index: the project's
// identity, the worktree records, the workspace's processes, its newest objective with that
// objective's tasks and pending cards, and the change sets' rows.
void BM_HistoryResume(benchmark::State& state) {
  auto& v = views(static_cast<int>(state.range(0)));
  const std::string newest = "(SELECT id FROM engineering_objectives WHERE workspace_path = ?1 ORDER BY rowid DESC LIMIT 1)";
  bv::bench::paired(
      state, [&] { benchmark::DoNotOptimize(bv::scheduler::resume_summary(*v.engine, *v.store, kMeasured)); },
      [&] {
        v.select("SELECT identity FROM project_brain WHERE workspace_path = ?1", 1);
        v.select("SELECT value FROM engine_settings WHERE key >= 'objective_worktree:' AND key < 'objective_worktree;'",
                 1);
        v.select("SELECT id, workspace_path, program, args, pid, status, ports, owner_task, started_at, last_output "
                 "FROM supervised_processes WHERE workspace_path = ?1 ORDER BY rowid DESC LIMIT 20",
                 10);
        v.select("SELECT id, request, workspace_path, acceptance_criteria, created_at FROM engineering_objectives "
                 "WHERE workspace_path = ?1 ORDER BY rowid DESC LIMIT 1",
                 5);
        v.select("SELECT id, objective_id, title, dependencies, acceptance_criteria, preferred_role, status, "
                 "validation_evidence, attempts, max_attempts, last_error, complexity, risk, validation, "
                 "affected_files, module, description FROM engineering_tasks WHERE objective_id = " + newest +
                     " ORDER BY rowid",
                 17);
        v.select("SELECT id, objective_id, task_id, kind, payload, risk, capability, reason, status, created_at, "
                 "commands_digest FROM pending_actions WHERE status = 'pending' AND objective_id = " + newest,
                 11);
        v.select(kChangesetRows, 5);
      });
}
BENCHMARK(BM_HistoryResume)->Arg(1)->Arg(10)->Iterations(15)->Unit(benchmark::kMillisecond);

// A search ranks the workspace's matching notes by bm25, whose weights come from the whole
// table's postings, so its floor is the same full-text query by hand: the match, the
// workspace's notes by their index, bm25's order and the limit. The workspace's notes read
// plainly by their index are given beside it.
void BM_HistoryMemorySearch(benchmark::State& state) {
  auto& v = views(static_cast<int>(state.range(0)));
  const auto plain = [&] { v.select("SELECT id, title, body FROM project_memory WHERE workspace_path = ?1", 3); };
  bv::bench::paired(
      state,
      [&] {
        v.engine->with([](db::Connection& c) {
          benchmark::DoNotOptimize(bv::brain::search_memory(c, kMeasured, "build error test cache", 20));
        });
      },
      [&] {
        v.select("SELECT m.id, m.title, m.body FROM (SELECT rowid AS hit, bm25(project_memory_fts) AS score "
                 "FROM project_memory_fts WHERE project_memory_fts MATCH '\"build\" OR \"error\" OR \"test\" OR "
                 "\"cache\"' AND +rowid IN (SELECT rowid FROM project_memory WHERE workspace_path = ?1) "
                 "ORDER BY score LIMIT 20) JOIN project_memory m ON m.rowid = hit",
                 3);
      });
  std::vector<double> ms;
  for (int i = 0; i < 9; ++i) {
    const auto t = std::chrono::steady_clock::now();
    plain();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  state.counters["notes_ms"] = bv::bench::median(ms);
}
BENCHMARK(BM_HistoryMemorySearch)->Arg(1)->Arg(10)->Iterations(15)->Unit(benchmark::kMillisecond);

// Rewriting one note beside the same writes by hand: the note's row and its full-text row
// by rowid, in one transaction.
void BM_HistoryAddNote(benchmark::State& state) {
  auto& v = views(static_cast<int>(state.range(0)));
  int turn = 0;
  bv::bench::paired(
      state,
      [&] {
        v.engine->with([&](db::Connection& c) {
          bv::brain::add_memory(c, kMeasured, "decision", "Parser", "hand written, turn " + std::to_string(++turn),
                                "agent");
        });
      },
      [&] {
        v.raw.exec("BEGIN IMMEDIATE");
        v.raw.prepare("UPDATE project_memory SET body = ?1, updated_at = datetime('now') WHERE rowid = 8")
            .bind(1, "by hand, turn " + std::to_string(turn))
            .run();
        v.raw.exec("DELETE FROM project_memory_fts WHERE rowid = 8");
        v.raw.prepare("INSERT INTO project_memory_fts (rowid, id, workspace_path, title, body) "
                      "SELECT rowid, id, workspace_path, title, body FROM project_memory WHERE rowid = 8")
            .run();
        v.raw.exec("COMMIT");
      });
}
BENCHMARK(BM_HistoryAddNote)->Arg(1)->Arg(10)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace history_year

// The task phases end to end: an objective of four independent tasks, each one worker call,
// one change set, the project's test and one review, against a model server that answers
// after 500 ms and a test that takes 300 ms (a stand-in `npm` put first on PATH). Wall time
// of the whole run with one worker and with four: model calls overlap across workers, the
// validators take turns. Edits and validation are pre-approved by a grant, so the run
// never stops for a decision.
// And the worker's context for one task of a 2,000-file indexed project.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "engine/phases.hpp"
#include "engine/scheduler.hpp"
#include "engine/worker_context.hpp"
#include "engineering/store.hpp"
#include "exec/grants.hpp"
#include "fakes/fake_ollama.hpp"
#include "models/prompts.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"
#include "workspace/project_index.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = bv::db;
namespace scheduler = bv::scheduler;
using bv::Json;

// This bound drives the files written, the rows inserted and the titles the model server looks
// for, so the three stay in step.
constexpr int kTasks = 4;
constexpr auto kModelLatency = std::chrono::milliseconds(500);

// Prefers the memory file system when it exists and is writable, so disk syncs weigh less on the
// times. The caller owns the folder and must remove it.
fs::path make_private_dir() {
  std::error_code ec;
  // With the error code a missing /dev/shm reads as false instead of throwing.
  const fs::path base =
      fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path();
  // mkdtemp writes the chosen name over the six X's in place, so the template must be a writable
  // string, and that same string is the result.
  std::string tmpl = (base / "bv-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// Creates missing parent folders first, so callers can name nested paths directly. The stream is a
// temporary, closed before the function returns, so the content can be read at once.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// The rows and the model server both build titles here; the server knows a task only by this text,
// so the two must agree.
std::string title(int i) { return "Change file " + std::to_string(i); }
std::string file(int i) { return "f" + std::to_string(i) + ".txt"; }

bv::router::ModelProfile profile(bv::router::ModelRole role, const std::string& name) {
  bv::router::ModelProfile p;
  p.role = role;
  p.provider_id = "ollama";
  p.base_url = "http://127.0.0.1:11434";
  p.model = name;
  p.context_window = 32768;
  return p;
}

// The model server: the worker replaces its task's text, the reviewer passes; every answer
// after the latency.
class SlowModel {
public:
  SlowModel() {
    // The handler captures nothing and builds its answer from the request alone, so overlapping
    // calls share no state here.
    model_.on("POST", "/api/chat", [](const bv::fake::Recorded& r) {
      const Json body = r.json();
      std::string system, user;
      for (const auto& m : body["messages"]) {
        if (m["role"] == "system") system = m["content"];
        if (m["role"] == "user") user = m["content"];
      }
      // The passing review is the default answer; only a recognised worker request replaces it
      // below.
      std::string content = Json{{"verdict", "pass"},
                                 {"summary", "Does what the task says"},
                                 {"findings", Json::array()},
                                 {"criteria_coverage", Json::array({Json{{"criterion", "It works"},
                                                                         {"status", "covered"},
                                                                         {"evidence", "tests passed"}}})}}
                                .dump();
      // The title is read from the current task's own section of the context.
      const std::size_t at = user.find("Current task");
      // The section runs from its heading to the next "## " line: with starts at 100 and 340 it is
      // 240 characters. Without a later heading the count is larger than what is left, and substr
      // stops at the end of the text. Without the section the string is empty and no title
      // matches.
      const std::string current = at == std::string::npos ? std::string() : user.substr(at, user.find("\n## ", at) - at);
      // The comparison is exact, so a system prompt with anything added to this text gets the
      // review answer. In the loop the last matching title wins: with more than ten tasks, "Change
      // file 10" would match 1 first and then 10.
      if (system == bv::prompts::worker_system(""))
        for (int i = 0; i < kTasks; ++i)
          if (current.find(title(i)) != std::string::npos) {
            // The old text is the whole content Objective wrote to the file. Once replaced it is
            // gone, so each run needs a fresh workspace.
            const Json edit = {
                {"operation", "replace"}, {"path", file(i)}, {"old_text", "old\n"}, {"new_text", "new\n"}};
            content = Json{{"summary", "Changed"}, {"edits", Json::array({edit})}}.dump();
          }
      Json reply = {{"model", body.value("model", "")},
                    {"message", Json{{"role", "assistant"}, {"content", content}}},
                    {"done", true}};
      return bv::fake::Reply::json(reply).after(kModelLatency);
    });
  }
  std::string url() const { return model_.base_url(); }

private:
  bv::fake::FakeOllama model_;
};

// A fresh objective of four pending tasks in a fresh workspace, with `workers` workers.
struct Objective {
  // Members are initialised in declaration order, so the folder must stay ahead of the workspace
  // path derived from it.
  fs::path dir = make_private_dir();
  fs::path ws = dir / "ws";
  std::unique_ptr<db::EngineDb> engine;
  std::unique_ptr<bv::engineering::EngineeringStore> store;

  explicit Objective(std::uint32_t workers) {
    write(ws / "package.json", R"({"name":"bench","version":"1.0.0","scripts":{"test":"node test.js"}})");
    for (int i = 0; i < kTasks; ++i) write(ws / file(i), "old\n");
    const fs::path file_db = dir / "sessions.sqlite3";
    // Both stores open the file before the raw inserts below, which need its tables to exist.
    engine = db::EngineDb::open(file_db);
    store = bv::engineering::EngineeringStore::open(file_db);
    auto c = db::Connection::open(file_db);
    c.prepare("INSERT INTO engineering_objectives (id, request, workspace_path, acceptance_criteria) "
              "VALUES ('obj', 'Change four files', ?1, '[\"It works\"]')")
        .bind(1, ws.string())
        .run();
    // Empty dependency lists and a different file for each task leave nothing to wait for between
    // them, so several workers can overlap.
    for (int i = 0; i < kTasks; ++i)
      c.prepare("INSERT INTO engineering_tasks (id, objective_id, title, dependencies, acceptance_criteria, "
                "preferred_role, status, affected_files) VALUES (?1, 'obj', ?2, '[]', '[\"It works\"]', 'fast', "
                "'pending', ?3)")
          .bind(1, "t" + std::to_string(i))
          .bind(2, title(i))
          .bind(3, bv::dump_compact(Json::array({file(i)})))
          .run();
    // The worker count and the grant are stored in this objective's own database, so every fresh
    // one has to save them again.
    engine->with([&](db::Connection& conn) {
      bv::settings::save_parallel_workers(conn, workers);
      bv::policy::grant(conn, "capability", "machine", "*", bv::policy::RiskLevel::R3);
    });
  }
  // Both database handles close before their folder is deleted. The error code keeps a failed
  // removal from throwing out of the destructor.
  ~Objective() {
    store.reset();
    engine.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Ends the run without further work, so the finish adds no model call to the measured time.
scheduler::RunOutcome finish(scheduler::Engine&, const bv::engineering::EngineeringObjective&,
                             const std::vector<bv::engineering::EngineeringTask>& tasks,
                             const bv::settings::EngineSettings&) {
  return scheduler::RunOutcome::complete("Objective complete: " + std::to_string(tasks.size()) + " task(s).");
}

// The stand-in test program, first on PATH for the whole benchmark program; its folder is
// removed at exit.
const fs::path* g_npm_dir = nullptr;

// The benchmark function runs more than once in a process; the check keeps PATH from gaining
// another folder each time.
void install_slow_npm() {
  if (g_npm_dir) return;
  // Allocated and not deleted, so the path is still valid when the exit handler reads it.
  g_npm_dir = new fs::path(make_private_dir());
  write(*g_npm_dir / "npm", "#!/bin/sh\nsleep 0.3\necho 'tests passed'\n");
  ::chmod((*g_npm_dir / "npm").c_str(), 0755);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (g_npm_dir->string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  // atexit takes a plain function without captures, which is why the folder is held in a global.
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(*g_npm_dir, ec);
  });
}

void BM_FourTasksWallTime(benchmark::State& state) {
  install_slow_npm();
  SlowModel model;
  auto services = std::make_shared<scheduler::PhaseServices>();
  const std::string url = model.url();
  // The address is captured by value, so the provider function does not depend on a local of this
  // benchmark. The seam carries the fake server's address, which the fixed one in the profiles
  // does not give.
  services->provider = [url](const bv::router::ModelSelection& selection) {
    bv::provider::Seams seams;
    seams.local.base_url = url;
    return bv::provider::ProviderHandle::from_profile(selection.provider_id, selection.base_url, false, seams);
  };
  services->profiles = {profile(bv::router::ModelRole::Fast, "fast-model"),
                        profile(bv::router::ModelRole::Smart, "smart-model")};
  const scheduler::PhaseTable phases = scheduler::phase_table(services);
  for (auto _ : state) {
    // Building the workspace and databases is left out of the measured time.
    state.PauseTiming();
    auto objective = std::make_unique<Objective>(static_cast<std::uint32_t>(state.range(0)));
    state.ResumeTiming();
    scheduler::Engine engine(*objective->engine, *objective->store, "obj", {}, phases);
    engine.set_finisher(&finish);
    const auto out = engine.run_objective(scheduler::kDefaultStepLimit);
    // A run that ended any other way would give a time for less work, so it is reported as an
    // error.
    if (out.state != scheduler::RunOutcome::State::ObjectiveComplete)
      state.SkipWithError(("the run ended " + bv::dump_compact(out.to_json())).c_str());
    state.PauseTiming();
    objective.reset();
    state.ResumeTiming();
  }
}
// The argument is the worker count. Waiting alone takes at least 4 x (500 + 300 + 500) = 5200 ms
// with one worker; with four it is about 500 + 4 x 300 + 500 = 2200 ms, as the tests still queue.
// Real time is used because sleeping costs no processor time.
BENCHMARK(BM_FourTasksWallTime)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A generated TypeScript project of 2,000 files in 40 folders, indexed once.
std::string module_text(int n) {
  // Modules differ only in this number, and the import path resolves from every folder under src.
  std::string s = "// Module " + std::to_string(n) + "\nimport { helper } from '../d0/f0';\n\n";
  for (int i = 0; i < 10; ++i)
    s += "export function handler" + std::to_string(i) + "(input: string): number {\n  return helper(input.length * " +
         std::to_string(i) + ");\n}\n\n";
  return s;
}

void BM_BuildContext2000Files(benchmark::State& state) {
  const fs::path dir = make_private_dir();
  const fs::path ws = dir / "ws";
  // Numbers run from 0 to 1999: folder 7, file 3 is module 7 x 50 + 3 = 353.
  for (int d = 0; d < 40; ++d)
    for (int f = 0; f < 50; ++f)
      write(ws / ("src/d" + std::to_string(d) + "/f" + std::to_string(f) + ".ts"), module_text(d * 50 + f));
  write(ws / "package.json", R"({"name":"bench","version":"1.0.0","scripts":{"test":"vitest"}})");
  write(ws / "README.md", "# Bench project\n\nA generated project for the context benchmark.\n");
  {
    // The handles live in this inner block so that they close before the folder is removed.
    auto engine = db::EngineDb::open(dir / "sessions.sqlite3");
    auto store = bv::engineering::EngineeringStore::open(dir / "sessions.sqlite3");
    auto index = bv::project_index::ProjectIndex::open(dir / "index.sqlite3");
    // Indexing happens once, ahead of the loop, and is not part of the measured time.
    const auto summary = index->refresh(ws.string());
    (void)summary;
    auto c = db::Connection::open(dir / "sessions.sqlite3");
    c.prepare("INSERT INTO engineering_objectives (id, request, workspace_path, acceptance_criteria) "
              "VALUES ('obj', 'Speed up the handlers', ?1, '[\"It works\"]')")
        .bind(1, ws.string())
        .run();
    // Both affected files exist in the generated tree, and the title names a function and folder
    // found there too.
    c.exec("INSERT INTO engineering_tasks (id, objective_id, title, dependencies, acceptance_criteria, "
           "preferred_role, status, affected_files) VALUES ('t1', 'obj', 'Make handler3 faster in d7', '[]', "
           "'[\"It works\"]', 'fast', 'active', '[\"src/d7/f3.ts\",\"src/d7/f4.ts\"]')");
    const auto objective = store->get_objective("obj");
    const auto task = store->get_task("t1");
    const auto settings = engine->with([](db::Connection& conn) { return bv::settings::load(conn); });
    const scheduler::TaskRuntime runtime;
    // Kept outside the loop because each context dies with its iteration; the counters report the
    // last one built.
    std::size_t bytes = 0, shown = 0;
    for (auto _ : state) {
      const scheduler::WorkerContext ctx =
          scheduler::build_context(*engine, index.get(), objective, task, runtime, 32768, settings,
                                   bv::prompts::worker_system(""));
      bytes = ctx.text.size();
      shown = ctx.shown.size();
      benchmark::DoNotOptimize(ctx);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["files_shown"] = static_cast<double>(shown);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_BuildContext2000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

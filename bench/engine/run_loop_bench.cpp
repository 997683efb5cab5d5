// The engine's own cost per turn: a 400-turn run whose one task's phase returns at once,
// against the bare SQL such a turn issues (the task list, the runtime read and the runtime
// write) on a connection of its own. The "turn" counter is the time per turn; the two
// cases' difference is what the loop, the runtime's encoding and the locks add. Both commit
// one write a turn; the file lives on a memory file system when there is one, so that the
// disk's sync does not drown that difference.
// Saving and loading a runtime of about 500 KB shows the cost of a large record.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "engine/scheduler.hpp"
#include "engineering/store.hpp"
#include "store/db.hpp"

namespace {

namespace db = bv::db;
namespace scheduler = bv::scheduler;

constexpr std::uint32_t kTurns = 400;

std::filesystem::path make_run_dir() {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
  std::string tmpl = (base / "bv-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

struct Fixture {
  std::filesystem::path dir;
  std::filesystem::path file;
  std::unique_ptr<db::EngineDb> engine;
  std::unique_ptr<bv::engineering::EngineeringStore> store;

  Fixture() : dir(make_run_dir()), file(dir / "sessions.sqlite3") {
    engine = db::EngineDb::open(file);
    store = bv::engineering::EngineeringStore::open(file);
    auto c = db::Connection::open(file);
    c.exec("INSERT INTO engineering_objectives (id, request, workspace_path, acceptance_criteria) "
           "VALUES ('obj', 'Build it', '/ws', '[\"It works\"]')");
    c.exec("INSERT INTO engineering_tasks (id, objective_id, title, dependencies, acceptance_criteria, "
           "preferred_role, status) VALUES ('t1', 'obj', 'Implement it', '[]', '[\"done\"]', 'fast', 'active')");
  }
  ~Fixture() {
    store.reset();
    engine.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_RunTurns(benchmark::State& state) {
  Fixture f;
  scheduler::PhaseTable phases;
  phases["implement"] = [](scheduler::PhaseContext& ctx) {
    ctx.runtime.request_rounds++;
    return scheduler::Step::advanced();
  };
  for (auto _ : state) {
    scheduler::Engine engine(*f.engine, *f.store, "obj", {}, phases);
    const auto out = engine.run_objective(kTurns);
    if (out.state != scheduler::RunOutcome::State::StepLimit) state.SkipWithError("the run ended early");
  }
  state.counters["turn"] = benchmark::Counter(static_cast<double>(state.iterations()) * kTurns,
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RunTurns)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareTurnSql(benchmark::State& state) {
  Fixture f;
  auto c = db::Connection::open(f.file);
  std::uint32_t rounds = 0;
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < kTurns; ++i) {
      auto list = c.prepare(
          "SELECT id, objective_id, title, dependencies, acceptance_criteria, preferred_role, status, "
          "validation_evidence, attempts, max_attempts, last_error, complexity, risk, validation, affected_files, "
          "module, description FROM engineering_tasks WHERE objective_id = ?1 ORDER BY rowid");
      list.bind(1, std::string("obj"));
      while (list.step()) benchmark::DoNotOptimize(list.text(0));
      auto read = c.prepare("SELECT runtime FROM engineering_tasks WHERE id = ?1");
      read.bind(1, std::string("t1"));
      std::string text = read.step() ? read.text(0) : std::string();
      benchmark::DoNotOptimize(text);
      c.prepare("UPDATE engineering_tasks SET runtime = ?1, orchestrated = 1 WHERE id = ?2")
          .bind(1, R"({"requestRounds":)" + std::to_string(++rounds) + "}")
          .bind(2, std::string("t1"))
          .run();
    }
  }
  state.counters["turn"] = benchmark::Counter(static_cast<double>(state.iterations()) * kTurns,
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareTurnSql)->Unit(benchmark::kMillisecond)->UseRealTime();

// A runtime near the store's bound: notes, requested files and a long review.
scheduler::TaskRuntime large_runtime() {
  scheduler::TaskRuntime r;
  r.phase = "review";
  for (int i = 0; i < 6; ++i) r.attempt_notes.push_back(std::string(600, 'n'));
  for (int i = 0; i < 2000; ++i) r.requested_files.push_back("src/module" + std::to_string(i) + "/file.ts");
  for (int i = 0; i < 2000; ++i) r.changed_files.push_back("src/module" + std::to_string(i) + "/changed.ts");
  r.last_review = std::string(370000, 'r');
  r.summary = std::string(12000, 's');
  return r;
}

void BM_SaveLargeRuntime(benchmark::State& state) {
  Fixture f;
  scheduler::Engine engine(*f.engine, *f.store, "obj", {}, {});
  const scheduler::TaskRuntime r = large_runtime();
  const std::size_t bytes = bv::dump_compact(r.to_json()).size();
  for (auto _ : state) engine.save_runtime("t1", r);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SaveLargeRuntime)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadLargeRuntime(benchmark::State& state) {
  Fixture f;
  scheduler::Engine engine(*f.engine, *f.store, "obj", {}, {});
  engine.save_runtime("t1", large_runtime());
  for (auto _ : state) {
    scheduler::TaskRuntime r = engine.load_runtime("t1");
    if (r.phase != "review") state.SkipWithError("the runtime did not load");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LoadLargeRuntime)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

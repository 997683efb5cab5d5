// Claims and progress read a whole objective's task list under the store's lock; on a
// file with many objectives they should cost little more than the indexed query
// itself. A claim commits a write, so its time is mostly the journal's sync to disk.
// Each case reports the median and 99th percentile of single calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engineering/store.hpp"
#include "store/db.hpp"

namespace {

namespace db = bv::db;
namespace engineering = bv::engineering;
using Clock = std::chrono::steady_clock;

constexpr int kObjectives = 10'000;
constexpr int kTasksPerObjective = 12;

std::filesystem::path store_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bv-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

struct StoreFixture {
  std::filesystem::path file;
  std::unique_ptr<engineering::EngineeringStore> store;
  std::string objective;  // the measured one, saved as a plan halfway through the file
};

StoreFixture& store_fixture() {
  static StoreFixture f = [] {
    StoreFixture out;
    out.file = store_dir() / "sessions.sqlite3";
    out.store = engineering::EngineeringStore::open(out.file);
    auto fill = [&](int from, int to) {
      auto c = db::Connection::open(out.file);
      db::Transaction tx(c);
      auto objective = c.prepare(
          "INSERT INTO engineering_objectives (id, request, workspace_path, acceptance_criteria) VALUES (?1, "
          "'Build it', '/ws', '[\"It works\"]')");
      auto task = c.prepare(
          "INSERT INTO engineering_tasks (id, objective_id, title, dependencies, acceptance_criteria, "
          "preferred_role, status, affected_files) VALUES (?1, ?2, 'Implement it', '[]', '[\"done\"]', 'fast', "
          "'pending', '[\"a.ts\"]')");
      for (int i = from; i < to; ++i) {
        const std::string id = "objective-" + std::to_string(i);
        objective.reset();
        objective.bind(1, id).run();
        for (int t = 0; t < kTasksPerObjective; ++t) {
          task.reset();
          task.bind(1, id + "-task-" + std::to_string(t)).bind(2, id).run();
        }
      }
      tx.commit();
    };
    fill(0, kObjectives / 2);
    std::vector<engineering::PlannedTask> plan;
    for (int i = 0; i < kTasksPerObjective; ++i) {
      engineering::PlannedTask t;
      t.key = "T" + std::to_string(i);
      t.title = "Implement part " + std::to_string(i);
      t.acceptance_criteria = {"done"};
      t.preferred_role = "fast";
      t.affected_files = {"src/part" + std::to_string(i) + ".ts"};
      t.module = i < 6 ? "ui" : "api";
      if (i >= 4) t.dependencies = {"T" + std::to_string(i % 4)};
      plan.push_back(t);
    }
    out.objective = out.store->save_plan("Build it", "/ws", {"It works"}, plan).objective.id;
    fill(kObjectives / 2 + 1, kObjectives);
    return out;
  }();
  return f;
}

// Times each call on its own and adds its median and 99th percentile as counters.
template <typename Call, typename Reset>
void measure(benchmark::State& state, Call call, Reset reset) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    call();
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start);
    state.SetIterationTime(elapsed.count());
    micros.push_back(elapsed.count() * 1e6);
    reset();
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

void BM_ClaimReadyTasks(benchmark::State& state) {
  auto& f = store_fixture();
  std::vector<engineering::EngineeringTask> claimed;
  measure(
      state, [&] { claimed = f.store->claim_ready_tasks(f.objective, 4); },
      [&] {
        if (claimed.empty()) std::abort();  // the round must claim something to measure a write
        for (const auto& t : claimed) f.store->cancel_running_task(t.id);
      });
}
BENCHMARK(BM_ClaimReadyTasks)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Progress(benchmark::State& state) {
  auto& f = store_fixture();
  measure(
      state, [&] { benchmark::DoNotOptimize(f.store->progress(f.objective)); }, [] {});
}
BENCHMARK(BM_Progress)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The floor: the same rows by the same index on a bare connection, columns read as text.
void BM_BareIndexedSelect(benchmark::State& state) {
  auto& f = store_fixture();
  auto c = db::Connection::open(f.file);
  measure(
      state,
      [&] {
        auto st = c.prepare(
            "SELECT id, objective_id, title, dependencies, acceptance_criteria, preferred_role, status, "
            "validation_evidence, attempts, max_attempts, last_error, complexity, risk, validation, affected_files, "
            "module, description FROM engineering_tasks WHERE objective_id = ?1 ORDER BY rowid");
        st.bind(1, f.objective);
        std::size_t bytes = 0;
        while (st.step())
          for (int i = 0; i < 17; ++i) bytes += st.text(i).size();
        benchmark::DoNotOptimize(bytes);
      },
      [] {});
}
BENCHMARK(BM_BareIndexedSelect)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// Routing reads the benchmark evidence on every implement step, under the engine database
// lock: `role_evidence` over 100,000 stored runs of two roles and two categories.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "learning/evaluation.hpp"
#include "store/db.hpp"

namespace {

namespace db = bv::db;

// mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer,
// and the path returned is the directory it created.
std::filesystem::path evidence_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bv-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void BM_RoleEvidence100kRuns(benchmark::State& state) {
  const auto dir = evidence_dir();
  auto engine = db::EngineDb::open_in(dir);
  engine->with([](db::Connection& c) {
    db::Transaction tx(c);
    const char* roles[] = {"fast", "smart", "deep"};
    const char* categories[] = {"implement", "review"};
    for (int i = 0; i < 100000; ++i) {
      bv::evaluation::EvalRun run;
      run.case_id = "fix-arithmetic-bug";
      // Row 4, for example, is a successful implement run of the smart role; the periods 2 and 3
      // give each pair of category and role about 16,667 rows.
      run.category = categories[i % 2];
      run.model = "m";
      run.role = roles[i % 3];
      run.success = i % 4 == 0;
      bv::evaluation::store_run(c, run, "v");
    }
    tx.commit();
  });
  for (auto _ : state) {
    auto e = engine->with([](db::Connection& c) { return bv::evaluation::role_evidence(c, "implement"); });
    benchmark::DoNotOptimize(e);
    // Thousands of matching rows are stored per role, so a count of 50 shows that the evidence
    // covers a bounded number of runs.
    if (e.fast_runs != 50 || e.smart_runs != 50) {
      state.SkipWithError("unexpected evidence");
      break;
    }
  }
  // Closes the database before its directory is deleted; a failed check breaks out of the loop and
  // still gets here.
  engine.reset();
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_RoleEvidence100kRuns)->Unit(benchmark::kMicrosecond);

}  // namespace

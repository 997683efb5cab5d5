// The event table only grows: listing must stay cheap at a million rows, and recording
// from several connections must keep going under SQLite's file locking.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "store/db.hpp"
#include "store/events.hpp"

namespace {

using bv::Json;
namespace db = bv::db;
namespace events = bv::events;

// Makes a new, uniquely named folder on each call, so stores built by different benchmarks never
// share a file.
std::filesystem::path events_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bv-bench-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, hence the writable buffer; the same string then holds
  // the real path.
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// One million events, one in ten a network request, spread over 1,000 objectives.
db::EngineDb& big_store() {
  // Filled once, on the first call, then reused by the listing benchmarks, which only read it.
  static std::unique_ptr<db::EngineDb> store = [] {
    auto dir = events_dir();
    auto s = db::EngineDb::open_in(dir);
    s->with_mut([](db::Connection& c) {
      // Prepared once outside the loop, so a million inserts don't parse the SQL again.
      auto ins = c.prepare(
          "INSERT INTO engineering_events (id, objective_id, task_id, kind, summary, detail, created_at) "
          "VALUES (?1, ?2, NULL, ?3, ?4, ?5, ?6)");
      for (int i = 0; i < 1'000'000; ++i) {
        // Objectives repeat every 1,000 rows and network events every 10, so an objective's events
        // are either all network requests or all progress: objective-7 gets rows 7, 1007, 2007 and
        // so on, none of them network.
        bool net = i % 10 == 0;
        char when[32];
        // Treats i as milliseconds since the start of 2026, so times are distinct and rise with
        // insertion. Row 754,321 gets 00:12:34.321 and the last row 00:16:39.999. Zero padding
        // makes text order equal time order, which ORDER BY created_at relies on.
        std::snprintf(when, sizeof when, "2026-01-%02dT%02d:%02d:%02d.%03dZ", 1 + (i / 86'400'000) % 28,
                      (i / 3'600'000) % 24, (i / 60'000) % 60, (i / 1000) % 60, i % 1000);
        // A statement that has run must be reset before SQLite accepts new bindings.
        ins.reset();
        ins.bind(1, "ev-" + std::to_string(i))
            .bind(2, "objective-" + std::to_string(i % 1000))
            .bind(3, net ? "network.request" : "task.progress")
            .bind(4, "event " + std::to_string(i))
            .bind(5, net ? R"({"method":"GET","destination":"https://example.com/page","status":200,"durationMs":12})"
                         : R"({"step":1})")
            .bind(6, std::string(when));
        ins.run();
      }
    });
    return s;
  }();
  return *store;
}

void BM_ListEvents(benchmark::State& state) {
  // Fetched before the loop, so building the million rows is not timed.
  auto& store = big_store();
  auto limit = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    auto list = store.with([&](db::Connection& c) { return events::list(c, std::nullopt, limit); });
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListEvents)->Arg(200)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_ListEventsOfObjective(benchmark::State& state) {
  auto& store = big_store();
  for (auto _ : state) {
    // This objective owns 1,000 of the million rows, so the limit of 200 still cuts the result.
    auto list = store.with([&](db::Connection& c) { return events::list(c, std::string("objective-7"), 200); });
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListEventsOfObjective)->Unit(benchmark::kMicrosecond);

// The network activity list: newest network events first.
void BM_ListNetworkEvents(benchmark::State& state) {
  auto& store = big_store();
  for (auto _ : state) {
    auto n = store.with([&](db::Connection& c) {
      // 100,000 rows match the kind. The rowid settles the order of events recorded in the same
      // millisecond, newest insertion first.
      auto st = c.prepare(
          "SELECT created_at, detail FROM engineering_events WHERE kind = 'network.request' "
          "ORDER BY created_at DESC, rowid DESC LIMIT ?1");
      st.bind(1, static_cast<std::int64_t>(state.range(0)));
      // Parsing each detail is part of the timed work; column 1 is detail, counted from zero,
      // while the bound parameter counts from one.
      std::vector<Json> rows;
      while (st.step()) rows.push_back(Json::parse(st.text(1)));
      return rows.size();
    });
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ListNetworkEvents)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Recording through separate connections to one file, one store per thread.
void BM_RecordEvent(benchmark::State& state) {
  // Initialising a local static is thread-safe: one thread opens the stores while the others wait.
  // They outlive the run, so the four-thread run adds to the table the single-thread run left.
  static std::vector<std::unique_ptr<db::EngineDb>> stores = [] {
    auto dir = events_dir();
    std::vector<std::unique_ptr<db::EngineDb>> v;
    // The four stores open the same folder, so their writes compete for one database.
    for (int i = 0; i < 4; ++i) v.push_back(db::EngineDb::open_in(dir));
    return v;
  }();
  // With up to four threads the remainder gives each its own store; a fifth would share the first.
  auto& store = *stores[static_cast<std::size_t>(state.thread_index()) % stores.size()];
  std::int64_t failures = 0;
  Json detail = {{"method", "GET"}, {"destination", "https://example.com/"}, {"status", 200}};
  for (auto _ : state) {
    try {
      events::record(store, std::nullopt, std::nullopt, "network.request", "GET https://example.com/", detail);
    } catch (const bv::Error&) {
      // A failed write is counted and the loop goes on, so lock contention shows up in the figures
      // instead of ending the run.
      ++failures;
    }
  }
  // Each thread reports its own count, and the library sums them over the threads.
  state.counters["busy_failures"] = benchmark::Counter(static_cast<double>(failures), benchmark::Counter::kDefaults);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordEvent)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

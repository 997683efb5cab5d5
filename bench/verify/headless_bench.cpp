// A smoke test of a 200 KB page (about 2,800 paragraphs) with 10 same-origin scripts on a
// loopback server: HTTP only against the headless browser (with and without the two
// screenshots, each the page's full width and at most its top 16,384 px), one at a time
// and four at once. Wall time per iteration; counters: the browser tree's CPU time per
// smoke test (user and system of the reaped browsers and the helpers they reaped) and the
// peak memory of all browser processes alive at once, sampled every 20 ms, both as the sum
// of their proportional set sizes (shared pages counted once) and of their resident sizes
// (shared pages counted in each process).
//   build/bench/bv_bench --benchmark_filter='Smoke200KbHeadless/1/1'
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/scripted_server.hpp"
#include "support/test_support.hpp"
#include "verify/smoke.hpp"

namespace {

namespace web_verify = bv::web_verify;
namespace fs = std::filesystem;

std::string page_of_200kb() {
  std::string page = "<!doctype html><html><head><title>Bench page</title>";
  for (int i = 0; i < 10; ++i) page += "<script src=\"/assets/a" + std::to_string(i) + ".js\"></script>";
  page += "</head><body><h1>Loopback page</h1>";
  for (int i = 0; page.size() < 200 * 1024; ++i)
    page += "<p>Row " + std::to_string(i) + ": orders shipped, totals rounded, nothing else to see here.</p>";
  return page + "</body></html>";
}

double children_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// The figure after `key` on the lines that start with it ("Pss:  1234 kB"), summed.
std::uint64_t figure_kb(const std::string& text, std::string_view key) {
  std::uint64_t total = 0;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
    if (at == 0 || text[at - 1] == '\n') total += std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
  return total;
}

struct TreeMemory {
  std::uint64_t pss_kb = 0;
  std::uint64_t rss_kb = 0;
};

// The live processes whose command line names `needle`, summed.
TreeMemory tree_memory(const std::string& needle) {
  TreeMemory total;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // read_file: a process that ends meanwhile reads as empty instead of throwing.
    if (bv::test::read_file(e.path() / "cmdline").find(needle) == std::string::npos) continue;
    total.pss_kb += figure_kb(bv::test::read_file(e.path() / "smaps_rollup"), "Pss:");
    total.rss_kb += figure_kb(bv::test::read_file(e.path() / "status"), "VmRSS:");
  }
  return total;
}

void run_smoke(benchmark::State& state, bool headless) {
  if (headless && !web_verify::find_browser()) return state.SkipWithError("no browser installed");
  const int at_once = static_cast<int>(state.range(0));
  const bool screenshots = headless && state.range(1) != 0;
  bv::fake::ScriptedServer server;
  const std::string page = page_of_200kb();
  for (int i = 0; i < 10; ++i)
    server.on("GET", "/assets/a" + std::to_string(i) + ".js",
              [](const auto&) { return bv::fake::Reply::text("window.x = 1;", 200, "text/javascript"); });
  server.on("GET", "/", [page](const auto&) { return bv::fake::Reply::text(page, 200, "text/html"); });
  const std::string url = server.base_url() + "/";

  bv::test::TempDir temp, shots;
  bv::test::ScopedEnv tmpdir("TMPDIR", temp.path().string());
  web_verify::SmokeOptions options;
  if (!headless) options.browser = [] { return std::optional<fs::path>(); };
  // A page this long can take longer than the product's 12 s (and four browsers longer than
  // its 3 s to exit) on a loaded machine: measured without those bounds
  // (BV_BENCH_PRODUCT_LIMIT=1 keeps them).
  if (!std::getenv("BV_BENCH_PRODUCT_LIMIT")) {
    options.headless.conversation = std::chrono::minutes(5);
    options.headless.exit = std::chrono::minutes(1);
  }

  std::atomic<bool> sampling{true};
  std::atomic<std::uint64_t> peak_pss_kb{0}, peak_rss_kb{0};
  std::thread sampler([&] {
    while (sampling) {
      const TreeMemory now = tree_memory(temp.path().string());
      if (now.pss_kb > peak_pss_kb) peak_pss_kb = now.pss_kb;
      if (now.rss_kb > peak_rss_kb) peak_rss_kb = now.rss_kb;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const double cpu_before = children_cpu_ms();
  std::int64_t smokes = 0;
  for (auto _ : state) {
    std::vector<std::future<web_verify::SmokeReport>> runs;
    for (int i = 0; i < at_once; ++i)
      runs.push_back(std::async(std::launch::async, [&] {
        return web_verify::smoke(url, {"loopback"}, screenshots ? std::optional(shots.path()) : std::nullopt, options);
      }));
    for (auto& r : runs)
      if (auto report = r.get(); !report.passed) state.SkipWithError(report.display().c_str());
    smokes += at_once;
  }
  sampling = false;
  sampler.join();
  state.counters["browser_cpu_ms_per_smoke"] = smokes ? (children_cpu_ms() - cpu_before) / static_cast<double>(smokes) : 0;
  state.counters["browser_tree_peak_pss_mb"] = static_cast<double>(peak_pss_kb) / 1024.0;
  state.counters["browser_tree_peak_rss_mb"] = static_cast<double>(peak_rss_kb) / 1024.0;
}

void BM_Smoke200KbHttpOnly(benchmark::State& state) { run_smoke(state, false); }
void BM_Smoke200KbHeadless(benchmark::State& state) { run_smoke(state, true); }

}  // namespace

BENCHMARK(BM_Smoke200KbHttpOnly)->Args({1, 0})->Args({4, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
// Second argument: with the two screenshots (1) or without a screenshot folder (0). Four at
// once holds about four times the one-run peak; mind the shared machine's memory.
BENCHMARK(BM_Smoke200KbHeadless)
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

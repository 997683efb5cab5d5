// diff::unified against the `git diff --no-index` process on the same two files, and
// diff::review on 256 KB of added lines. Compare each Unified/<case> line with the
// GitDiff/<case> line of the same run: time per diff, and the peak memory counters
// ("peak_kb": for ours the peak heap of one diff, for git its peak RSS).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "changes/diff.hpp"
#include "core/process.hpp"

namespace {

namespace fs = std::filesystem;

// Heap counting for one measured run (single-threaded while it is on). The size travels in
// a header in front of each block.
bool g_tracking = false;
std::size_t g_current = 0, g_peak = 0;
constexpr std::size_t kHeader = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t n) {
  auto* raw = static_cast<char*>(std::malloc(n + kHeader));
  if (!raw) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(raw) = n;
  if (g_tracking) g_peak = std::max(g_peak, g_current += n);
  return raw + kHeader;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  char* raw = static_cast<char*>(p) - kHeader;
  if (g_tracking) g_current -= std::min(g_current, *reinterpret_cast<std::size_t*>(raw));
  std::free(raw);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

struct Pair {
  std::string old_text, new_text;
  fs::path old_file, new_file;
};

// Case 0..2: 2,000 lines with 1, 50 or every line changed; case 3: 100,000 lines with 10.
const Pair& pair_for(int which) {
  static Pair pairs[4];
  static bool made[4] = {};
  if (!made[which]) {
    made[which] = true;
    const int n = which == 3 ? 100000 : 2000;
    const int every = which == 0 ? n : which == 1 ? n / 50 : which == 2 ? 1 : n / 10;
    Pair& p = pairs[which];
    for (int i = 0; i < n; ++i) {
      std::string line = "    value_" + std::to_string(i) + " = compute(" + std::to_string(i * 7) + ");\n";
      p.old_text += line;
      // The single change sits in the middle of the file.
      bool changed = which == 0 ? i == n / 2 : (i % every) == every / 2;
      p.new_text += changed ? "    changed_" + std::to_string(i) + " = other();\n" : line;
    }
    fs::path dir = fs::temp_directory_path() / ("bv-bench-diff-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    p.old_file = dir / ("old" + std::to_string(which));
    p.new_file = dir / ("new" + std::to_string(which));
    std::ofstream(p.old_file) << p.old_text;
    std::ofstream(p.new_file) << p.new_text;
    static bool cleanup = [dir] {
      std::atexit([] {
        std::error_code ec;
        fs::remove_all(fs::temp_directory_path() / ("bv-bench-diff-" + std::to_string(::getpid())), ec);
      });
      return true;
    }();
    (void)cleanup;
  }
  return pairs[which];
}

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + std::string_view(key).size());
  return 0;
}

void BM_Unified(benchmark::State& state) {
  const Pair& p = pair_for(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto d = bv::diff::unified("f", p.old_text, p.new_text);
    bytes = d.size();
    benchmark::DoNotOptimize(d);
  }
  // Peak heap of one more run, counted by the allocation hooks below.
  g_current = 0;
  g_peak = 0;
  g_tracking = true;
  benchmark::DoNotOptimize(bv::diff::unified("f", p.old_text, p.new_text));
  g_tracking = false;
  state.counters["peak_kb"] = static_cast<double>(g_peak) / 1024.0;
  state.counters["diff_bytes"] = static_cast<double>(bytes);
}

std::vector<std::string> git_args(const Pair& p) {
  return {"diff", "--no-index", "--no-color", "-U3", p.old_file.string(), p.new_file.string()};
}

void BM_GitDiff(benchmark::State& state) {
  const Pair& p = pair_for(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    bv::process::Command cmd;
    cmd.program = "git";
    cmd.args = git_args(p);
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
    benchmark::DoNotOptimize(bv::process::run(std::move(cmd)));
  }
  // git's own peak RSS, from /usr/bin/time (a fresh small process, so the benchmark's
  // own memory is not carried into the child's figure).
  bv::process::Command timed;
  timed.program = "/usr/bin/time";
  timed.args = {"-f", "%M", "git"};
  for (auto& a : git_args(p)) timed.args.push_back(a);
  timed.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
  auto r = bv::process::run(std::move(timed));
  auto last = r.err.find_last_of('\n', r.err.size() >= 2 ? r.err.size() - 2 : 0);
  state.counters["peak_kb"] = std::atof(r.err.c_str() + (last == std::string::npos ? 0 : last + 1));
}

void BM_Review(benchmark::State& state) {
  std::string added;
  for (int i = 0; added.size() < 256 * 1024; ++i)
    added += "  const value" + std::to_string(i) + " = compute(\"item-" + std::to_string(i) + "\");\n";
  const std::string old_text = "first\n";
  for (auto _ : state) benchmark::DoNotOptimize(bv::diff::review("src/app.js", old_text, added));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(added.size()));
}

}  // namespace

BENCHMARK(BM_Unified)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitDiff)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Review)->Unit(benchmark::kMillisecond);

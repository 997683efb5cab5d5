// Log excerpts against the shell tools that do the same job, and streamed answer
// lines through a loopback socket.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "agent/context.hpp"
#include "fakes/fake_ollama.hpp"
#include "models/stream.hpp"

namespace {

// About 10 MB of compiler and test output, one error-looking line in about fifty.
const std::string& build_log() {
  // Built on the first call and then shared, so the benchmarks that call this work on one string.
  // The fixed seed makes the text the same from run to run.
  static const std::string log = [] {
    std::string s;
    std::mt19937 rng(7);
    std::size_t i = 0;
    while (s.size() < 10 * 1024 * 1024) {
      // A remainder of 0 gives an error line and 1 a warning; the other 48 values give a progress
      // line. The number i rises with each line, whichever kind it is.
      switch (rng() % 50) {
        case 0: s += "src/mod" + std::to_string(i) + ".cpp:12:5: error: use of undeclared identifier 'x'\n"; break;
        case 1: s += "warning: unused variable 'y' [-Wunused-variable]\n"; break;
        default: s += "[" + std::to_string(i) + "/90000] Building CXX object CMakeFiles/app.dir/src/file" +
                      std::to_string(i) + ".cpp.o\n";
      }
      ++i;
    }
    return s;
  }();
  return log;
}

// The log goes to disk once, on the first call. The temporary stream closes at the end of its
// statement, so the bytes are flushed before a shell command can read the path.
const std::filesystem::path& log_file() {
  static const std::filesystem::path p = [] {
    auto path = std::filesystem::temp_directory_path() / "bv_bench_build.log";
    std::ofstream(path, std::ios::binary) << build_log();
    return path;
  }();
  return p;
}

// Reads the command's output to its end and returns the byte count. Without the draining, a
// command with much output would block on a full pipe, and pclose waits for the child to exit, so
// the timing covers the whole process.
std::size_t run_shell(const std::string& command) {
  std::FILE* f = ::popen(command.c_str(), "r");
  std::size_t n = 0;
  char buf[65536];
  while (std::size_t got = std::fread(buf, 1, sizeof buf, f)) n += got;
  ::pclose(f);
  return n;
}

void BM_Compress10MB(benchmark::State& state) {
  // Fetched before the loop so that building the text is not timed.
  const auto& log = build_log();
  for (auto _ : state) benchmark::DoNotOptimize(bv::context::compress(log, 4000));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_Compress10MB)->Unit(benchmark::kMillisecond);

void BM_SliceErrors10MB(benchmark::State& state) {
  const auto& log = build_log();
  for (auto _ : state) benchmark::DoNotOptimize(bv::context::slice_errors(log, 200));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_SliceErrors10MB)->Unit(benchmark::kMillisecond);

// Floors: the same file through tail and grep (whole process, wall time).
void BM_FloorTail(benchmark::State& state) {
  const std::string cmd = "tail -n 200 " + log_file().string();
  for (auto _ : state) benchmark::DoNotOptimize(run_shell(cmd));
}
// The work happens in a child process, whose CPU time is not charged to this thread, so wall time
// is measured.
BENCHMARK(BM_FloorTail)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorGrep(benchmark::State& state) {
  const std::string cmd =
      "grep -n -C2 -i -E 'error|failed|failure|panicked|exception|traceback|assert|expected|received|cannot|"
      "undefined|not found|ts2|e0|fatal|warning:|denied|timed out|at ' " +
      log_file().string();
  for (auto _ : state) benchmark::DoNotOptimize(run_shell(cmd));
}
BENCHMARK(BM_FloorGrep)->Unit(benchmark::kMillisecond)->UseRealTime();

// 20,000 content lines of a streamed answer, read through a loopback socket.
void BM_Stream20000Lines(benchmark::State& state) {
  bv::fake::FakeOllama server;
  const std::string line = "{\"model\":\"m\",\"message\":{\"role\":\"assistant\",\"content\":\"word \"},\"done\":false}\n";
  bv::model::Config config;
  config.base_url = server.base_url();
  // 20,000 lines at 50 per chunk make 400 chunks, i = 0 to 399. At i = 400 the product reaches
  // kLines and the generator returns an empty string.
  constexpr std::size_t kLines = 20000, kPerChunk = 50;
  std::size_t pieces = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration queues its own reply for the one request it makes, with the clock stopped.
    server.queue("POST", "/api/chat", bv::fake::Reply::stream().generated([&](std::size_t i) {
      if (i * kPerChunk >= kLines) return std::string();
      std::string chunk;
      for (std::size_t k = 0; k < kPerChunk; ++k) chunk += line;
      return chunk;
    }));
    state.ResumeTiming();
    auto answer = bv::model::generate_stream("m", "s", "u", [&](std::string_view) { ++pieces; }, nullptr, config);
    benchmark::DoNotOptimize(answer);
  }
  // pieces adds up callback calls over all iterations, so the rate divides that total by the total
  // time, without a further factor for iterations.
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(pieces), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Stream20000Lines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

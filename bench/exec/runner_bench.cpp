// The restricted runner against its floors: a bare posix_spawn + waitpid of the same
// program, and a raw pipe reader that throws the bytes away. Capture stays bounded, so
// the throughput case also shows what the streaming decoder costs per byte.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/process.hpp"
#include "exec/runner.hpp"

// POSIX leaves this declaration to the program. The floor passes it on, so the child gets this
// process's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Created at the first call and shared by the runner cases, so making the folder is not repeated
// per iteration.
const std::filesystem::path& workdir() {
  static std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bv-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

void BM_RunnerTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto o = bv::permissions::run_process("true", {}, workdir(), 30s, nullptr);
    benchmark::DoNotOptimize(o.exit_code);
  }
}
BENCHMARK(BM_RunnerTrue)->Unit(benchmark::kMicrosecond);

void BM_FloorSpawnTrue(benchmark::State& state) {
  // posix_spawn does not search PATH, so the path is absolute; the array is writable because argv
  // holds non-const pointers.
  char prog[] = "/usr/bin/true";
  char* argv[] = {prog, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    int status = 0;
    // Waiting makes the time cover the child's whole life and reaps it; otherwise each iteration
    // would leave a zombie.
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_FloorSpawnTrue)->Unit(benchmark::kMicrosecond);

// 256 x 2^20 = 268,435,456 bytes.
constexpr long long kBytes = 256LL << 20;

void BM_RunnerCapture256MiB(benchmark::State& state) {
  for (auto _ : state) {
    auto o = bv::permissions::run_process("head", {"-c", std::to_string(kBytes), "/dev/zero"}, workdir(), 60s, nullptr);
    benchmark::DoNotOptimize(o.stdout_text.size());
  }
  // Counts the bytes head writes, not the bounded text that is kept.
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_RunnerCapture256MiB)->Unit(benchmark::kMillisecond);

void BM_FloorDiscard256MiB(benchmark::State& state) {
  for (auto _ : state) {
    bv::process::Command cmd;
    cmd.program = "head";
    cmd.args = {"-c", std::to_string(kBytes), "/dev/zero"};
    std::size_t n = 0;
    // Only the length is added up, so no output is stored; the counter outlives the run call that
    // feeds it.
    cmd.on_output = [&](bv::process::Stream, std::string_view bytes) { n += bytes.size(); };
    bv::process::run(std::move(cmd));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_FloorDiscard256MiB)->Unit(benchmark::kMillisecond);

}  // namespace

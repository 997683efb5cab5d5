// Scoring a long task and deriving profiles from a large model list.
//
// Wall-clock figures move with machine load; the stable figure is the instruction
// count. Both benchmarks run a fixed number of iterations, so under callgrind
//   valgrind --tool=callgrind --toggle-collect='bv::router::score_complexity*'
//     build/bench/bv_bench --benchmark_filter=ScoreLongTask
// (and 'bv::router::auto_profiles*' with AutoProfiles500) the total Ir divided by
// the iteration count is the cost of one call.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "models/profiles.hpp"
#include "models/provider.hpp"
#include "models/router.hpp"

namespace {

constexpr int kIterations = 50;

std::string long_task() {
  // 16,000 characters of ordinary prose with a few non-ASCII letters, no keywords
  // until the very end, so every keyword scans the whole text.
  const std::string unit = "Implementa el botón de envío y comprueba el diseño del formulario. ";
  std::string text;
  while (text.size() < 15900) text += unit;
  text += "Also fix the typo.";
  return text;
}

void ScoreLongTask(benchmark::State& state) {
  bv::router::ComplexityInput in;
  in.text = long_task();
  in.file_count = 5;
  for (auto _ : state) benchmark::DoNotOptimize(bv::router::score_complexity(in, 16384));
}
BENCHMARK(ScoreLongTask)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);

std::vector<bv::provider::ProviderModel> many_models() {
  const char* families[] = {"qwen2.5-coder", "llama3.1", "gpt-oss", "deepseek-r1", "mistral",
                            "phi4", "gemma2", "nomic-embed-text", "codellama", "qwq"};
  const char* sizes[] = {"1.5b", "3b", "7b", "8b", "14b", "20b", "27b", "32b", "70b", "latest"};
  std::vector<bv::provider::ProviderModel> out;
  for (int i = 0; i < 500; ++i) {
    std::string id = std::string(families[i % 10]) + "-v" + std::to_string(i) + ":" + sizes[(i / 10) % 10];
    out.push_back({id, 1000000000ull + static_cast<std::uint64_t>(i) * 1000, false});
  }
  return out;
}

void AutoProfiles500(benchmark::State& state) {
  auto models = many_models();
  for (auto _ : state) benchmark::DoNotOptimize(bv::router::auto_profiles(models));
}
BENCHMARK(AutoProfiles500)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);

}  // namespace

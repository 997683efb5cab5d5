// Redaction of text a stranger shapes: one and ten megabytes full of header-like credentials beside
// as much ordinary source and log lines. Time per pass over the whole text.
#include <benchmark/benchmark.h>

#include <string>

#include "core/redact.hpp"

namespace {

enum RedactedText { kSourceLines, kBearerHeaders, kBearerWords };

std::string redacted_text(RedactedText kind, std::size_t bytes) {
  const std::string unit = kind == kSourceLines        ? "const total = items.reduce((sum, item) => sum + item.price, 0) // 42\n"
                           : kind == kBearerHeaders ? "authorization: bearer "
                                                    : "bearer ";
  std::string text;
  while (text.size() < bytes) text += unit;
  return text;
}

void BM_Redact(benchmark::State& state) {
  const std::string text = redacted_text(static_cast<RedactedText>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(bv::redact::redact(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Redact)
    ->ArgNames({"text", "bytes"})
    ->ArgsProduct({{kSourceLines, kBearerHeaders, kBearerWords}, {1'000'000, 10'000'000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

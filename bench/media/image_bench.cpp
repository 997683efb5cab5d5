// Marking a generated PNG against the floor of copying its bytes (MarkPng/<MB> against
// PlainCopyPng/<MB>), and the generator's line reader over a stream of redrawn progress
// bars (PumpLines/<MB>, bytes per second; linear when 100 MB takes ten times 10 MB).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "media/ai_marking.hpp"
#include "media/image_gen.hpp"

namespace {

// Signature, IHDR, one IDAT of the given size, IEND.
std::string png_of(std::size_t bytes) {
  std::string ihdr("\0\0\x04\0\0\0\x04\0\x08\x02\0\0\0", 13);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += bv::ai_marking::chunk("IHDR", ihdr);
  png += bv::ai_marking::chunk("IDAT", std::string(bytes, '\x5a'));
  png += bv::ai_marking::chunk("IEND", "");
  return png;
}

void MarkPng(benchmark::State& state) {
  const std::string png = png_of(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto marked = bv::ai_marking::mark_png(png, bv::image_gen::kModelRepo, "2026-03-01T14:05:09+01:00");
    benchmark::DoNotOptimize(marked.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * png.size()));
}
BENCHMARK(MarkPng)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond);

void PlainCopyPng(benchmark::State& state) {
  const std::string png = png_of(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    std::string copy = png;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * png.size()));
}
BENCHMARK(PlainCopyPng)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond);

void PumpLines(benchmark::State& state) {
  // One redraw of a tqdm-style bar, as the generator prints it after every step.
  const std::string bar = "\r 44%|####      | 4/9 [00:02<00:03,  1.52it/s]";
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  std::string block;
  while (block.size() < (1u << 20)) block += bar;
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) state.SkipWithError("pipe");
    std::thread writer([&, w = fds[1]] {
      for (std::size_t sent = 0; sent < total; sent += block.size())
        if (::write(w, block.data(), block.size()) < 0) break;
      ::close(w);
    });
    bv::image_gen::OutputTail tail;
    std::size_t lines = 0;
    bv::image_gen::pump_lines(fds[0], tail, [&](const std::string&) { ++lines; });
    writer.join();
    ::close(fds[0]);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(PumpLines)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

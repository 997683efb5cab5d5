// Vision input and output paths: preparing the largest images (JPEGs pass through, a
// TIFF goes through the converter program), streamed answers of 1 and 10 MB from a
// loopback model server (time should grow linearly), and model discovery over 30
// installed models whose details each take 50 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/hash.hpp"
#include "core/process.hpp"
#include "fakes/fake_ollama.hpp"
#include "media/image_input.hpp"
#include "media/vision_chat.hpp"

namespace {

using bv::Json;
using bv::fake::FakeOllama;
using bv::fake::Recorded;
using bv::fake::Reply;

constexpr std::size_t kMiB = 1 << 20;

// A JPEG signature followed by noise: prepare only decodes, recognises and re-encodes it.
std::string jpeg_of(std::size_t size) {
  // The fixed seed gives the same bytes on each run, so results can be compared. A size below four
  // still returns the four signature bytes.
  std::string bytes("\xFF\xD8\xFF\xE0", 4);
  std::mt19937 rng(7);
  bytes.reserve(size);
  while (bytes.size() < size) bytes.push_back(static_cast<char>(rng()));
  return bytes;
}

void BM_PrepareFourLargestJpegs(benchmark::State& state) {
  // Encoded once before the loop, so the timed part is prepare alone, working on four images of
  // kImageLimit bytes before base64.
  const bv::vision::ImageInput image{"photo.jpg", bv::hash::base64_encode(jpeg_of(bv::vision::kImageLimit))};
  const std::vector<bv::vision::ImageInput> images(4, image);
  for (auto _ : state) benchmark::DoNotOptimize(bv::vision::prepare(images));
}
BENCHMARK(BM_PrepareFourLargestJpegs)->Unit(benchmark::kMillisecond);

void BM_PrepareLargeTiff(benchmark::State& state) {
  // 2,500 × 2,700 RGB pixels, uncompressed: just under 20 MiB.
  const auto dir = std::filesystem::temp_directory_path() / "bv-bench-tiff";
  std::filesystem::create_directories(dir);
  const auto tiff = dir / "large.tiff";
  bv::process::Command cmd;
  cmd.program = "/usr/bin/convert";
  // Eight bits a sample without compression makes the size predictable: 2,500 × 2,700 × 3 =
  // 20,250,000 bytes of pixels, about 19.3 MiB, whatever picture plasma: draws.
  cmd.args = {"-size", "2500x2700", "plasma:", "-depth", "8", "-compress", "none", tiff.string()};
  if (!bv::process::run(cmd).success()) {
    state.SkipWithError("ImageMagick could not make the TIFF");
    return;
  }
  std::ifstream in(tiff, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The bytes are in memory by now, so the file on disk is no longer needed.
  std::filesystem::remove_all(dir);
  const std::vector<bv::vision::ImageInput> images{{"large.tiff", bv::hash::base64_encode(bytes)}};
  for (auto _ : state) benchmark::DoNotOptimize(bv::vision::prepare(images));
  state.counters["MiB"] = static_cast<double>(bytes.size()) / kMiB;
}
BENCHMARK(BM_PrepareLargeTiff)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StreamedAnswer(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) * 1000 * 1000;
  const std::string line =
      bv::dump_compact(Json{{"message", {{"role", "assistant"}, {"content", std::string(80, 'w')}}}}) + "\n";
  // Rounds down to whole lines, which is why the byte count reported at the end is lines times
  // line size and not total.
  const std::size_t lines = total / line.size();
  // Declared after line and lines, which the queued generator captures by reference, so the server
  // is gone before they are.
  FakeOllama server;
  for (auto _ : state) {
    state.PauseTiming();
    // Each pass makes one chat call and so needs one queued reply. Queuing is not timed, but the
    // chunks are generated while the call runs and count towards its time.
    server.queue("POST", "/api/chat", Reply::stream().generated([&](std::size_t i) -> std::string {
      constexpr std::size_t kPerChunk = 64;
      // An empty chunk ends the reply. With 130 lines, chunks 0 and 1 carry 64 each, chunk 2
      // carries the last 2, and chunk 3 is empty because 192 is past 130.
      if (i * kPerChunk >= lines) return "";
      std::string chunk;
      for (std::size_t j = 0; j < kPerChunk && i * kPerChunk + j < lines; ++j) chunk += line;
      return chunk;
    }));
    state.ResumeTiming();
    std::size_t pieces = 0;
    auto answer = bv::vision::chat_at(server.base_url(), "m", "s", "u", {}, 0.3f,
                                      [&](std::string_view) { ++pieces; });
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lines * line.size()));
}
BENCHMARK(BM_StreamedAnswer)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_DiscoverThirtyModels(benchmark::State& state) {
  FakeOllama server;
  for (int i = 0; i < 30; ++i) server.add_model("model-" + std::to_string(i) + ":7b");
  // Each details request is answered after 50 ms, so thirty made one after another would take at
  // least 1.5 seconds; a shorter time means that requests overlapped. The models list only
  // "completion" among their capabilities.
  server.on("POST", "/api/show", [](const Recorded&) {
    return Reply::json({{"capabilities", Json::array({"completion"})}}).after(std::chrono::milliseconds(50));
  });
  for (auto _ : state) benchmark::DoNotOptimize(bv::vision::installed_vision_models_at(server.base_url()));
}
BENCHMARK(BM_DiscoverThirtyModels)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

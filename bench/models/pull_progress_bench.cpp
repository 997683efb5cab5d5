// 100,000 pull progress lines from the fake model server through the download
// command to the page channel: lines per second, and resident memory before and after.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <string>

#include "ipc/dispatcher.hpp"
#include "fakes/fake_ollama.hpp"
#include "models/commands.hpp"

namespace {

using bv::Json;
using bv::fake::FakeOllama;
using bv::fake::Reply;

// Counts messages without keeping them, so memory reflects the download path only.
class CountingChannel : public bv::ipc::Channel {
public:
  void send(const Json&) override { count.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<std::uint64_t> count{0};
};

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    std::getline(status, key);
  }
  return 0;
}

// The stream is made while it is sent, so the fake holds no copy of it.
Reply progress_stream(int lines) {
  constexpr int kLinesPerChunk = 128;
  return Reply::stream().generated([lines](std::size_t index) {
    const int first = static_cast<int>(index) * kLinesPerChunk;
    std::string chunk;
    for (int i = first; i < first + kLinesPerChunk && i < lines; ++i) {
      chunk += FakeOllama::line({{"status", "pulling 6a0746a1ec1a"},
                                 {"digest", "sha256:6a0746a1ec1aa3e2ee2e8f3c1b4f6e31"},
                                 {"total", 1900000000},
                                 {"completed", static_cast<std::uint64_t>(i) * 19000}});
    }
    if (first <= lines && first + kLinesPerChunk > lines) chunk += FakeOllama::line({{"status", "success"}});
    return chunk;
  });
}

void BM_PullProgressToChannel(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  FakeOllama server;
  bv::engine_commands::ModelDownloadRun run;
  bv::ipc::Dispatcher dispatcher;
  bv::model::Config config;
  config.base_url = server.base_url();
  bv::engine_commands::register_commands(dispatcher, run, config);
  dispatcher.open();

  const Reply stream = progress_stream(lines);
  auto pull = [&](const std::shared_ptr<CountingChannel>& channel) {
    return dispatcher.call_and_wait(
        "pull_model", Json{{"modelName", "qwen2.5-coder:7b"}, {"onProgress", Json{{"id", 1}}}},
        [channel](const Json&) { return channel; });
  };
  // One download first, so that the measured ones start from a settled heap: memory
  // that stays flat across downloads shows the line buffer is bounded.
  server.queue("POST", "/api/pull", stream);
  pull(std::make_shared<CountingChannel>());
  long rss_before = rss_kib();
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    server.queue("POST", "/api/pull", stream);
    auto channel = std::make_shared<CountingChannel>();
    state.ResumeTiming();
    auto reply = pull(channel);
    if (!reply.ok) state.SkipWithError(reply.error.c_str());
    delivered += channel->count.load();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
  state.counters["rss_before_kib"] = static_cast<double>(rss_before);
  state.counters["rss_after_kib"] = static_cast<double>(rss_kib());
}
BENCHMARK(BM_PullProgressToChannel)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

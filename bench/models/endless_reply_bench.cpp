// What one streamed reply costs in memory: an ordinary long answer beside a server on
// loopback that writes content without end, which the call stops at the reply limit.
// Each case resets the process's peak resident size (/proc/self/clear_refs) and reports
// how far the peak rose above the size before the call (`peak_growth_mib`, the most of
// the iterations), the text the
// page was handed and in how many calls (`page_calls`). Run each case alone for the
// peak: --benchmark_filter='EndlessReply/...'.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "fakes/fake_ollama.hpp"
#include "models/stream.hpp"

namespace {

using bv::fake::Reply;

std::string content_line(const std::string& piece) {
  return bv::dump_compact(bv::Json{{"model", "qwen3:8b"},
                                   {"message", bv::Json{{"role", "assistant"}, {"content", piece}}},
                                   {"done", false}}) +
         "\n";
}

// kB from a line of /proc/self/status ("VmHWM:   1234 kB").
long status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// An ordinary answer: 4,000 pieces of about five characters (20 KB), 50 lines a chunk.
Reply ordinary_reply() {
  return Reply::stream().generated([](std::size_t i) {
    if (i >= 80) return std::string();
    std::string chunk;
    for (int k = 0; k < 50; ++k) chunk += content_line("word ");
    return chunk;
  });
}

// Without end: 16 lines of 4,000 characters a chunk, as fast as the socket takes them.
Reply endless(const std::string& first) {
  std::string burst;
  for (int k = 0; k < 16; ++k) burst += content_line(std::string(4000, 'x'));
  return Reply::stream().chunk(content_line(first)).generated([burst](std::size_t) { return burst; });
}

enum class Call { Answer, Step };

void run_case(benchmark::State& state, Call call, bool without_end, const std::string& first) {
  bv::fake::FakeOllama server;
  bv::model::Config config;
  config.base_url = server.base_url();
  config.chat_total = std::chrono::seconds(30);
  double growth_mib = 0, shown = 0, calls = 0;
  std::string outcome = "whole";
  for (auto _ : state) {
    state.PauseTiming();
    server.queue("POST", "/api/chat", without_end ? endless(first) : ordinary_reply());
    std::size_t page_bytes = 0, page_calls = 0;
    auto page = [&](std::string_view piece) {
      page_bytes += piece.size();
      ++page_calls;
    };
    const long before_kb = status_kb("VmRSS");
    reset_peak();
    state.ResumeTiming();
    try {
      if (call == Call::Step)
        benchmark::DoNotOptimize(
            bv::model::stream_step("m", "s", "u", bv::Json::array(), {}, page, nullptr, config).content.size());
      else
        benchmark::DoNotOptimize(bv::model::generate_stream("m", "s", "u", page, nullptr, config).size());
    } catch (const bv::Error& e) {
      outcome = e.what();
    }
    state.PauseTiming();
    growth_mib = std::max(growth_mib, static_cast<double>(status_kb("VmHWM") - before_kb) / 1024.0);
    shown = static_cast<double>(page_bytes) / (1024.0 * 1024.0);
    calls = static_cast<double>(page_calls);
    state.ResumeTiming();
  }
  state.counters["peak_growth_mib"] = growth_mib;
  state.counters["page_mib"] = shown;
  state.counters["page_calls"] = calls;
  state.SetLabel(outcome);
}

void BM_EndlessReply_OrdinaryAnswer(benchmark::State& s) { run_case(s, Call::Answer, false, ""); }
void BM_EndlessReply_EndlessAnswer(benchmark::State& s) { run_case(s, Call::Answer, true, "Once upon a time "); }
void BM_EndlessReply_OrdinaryStep(benchmark::State& s) { run_case(s, Call::Step, false, ""); }
void BM_EndlessReply_EndlessStep(benchmark::State& s) { run_case(s, Call::Step, true, "Once upon a time "); }
// Held back from the page whole: a reply that begins like an action.
void BM_EndlessReply_EndlessActionStep(benchmark::State& s) {
  run_case(s, Call::Step, true, "{\"action\":\"finish\",\"answer\":\"");
}
BENCHMARK(BM_EndlessReply_OrdinaryAnswer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EndlessReply_EndlessAnswer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EndlessReply_OrdinaryStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EndlessReply_EndlessStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EndlessReply_EndlessActionStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

// The agent loop's own cost per step, outside model time: 12 list_dir steps against a
// loopback model server that answers at once, with a transcript that grows to about
// 180 KB (each listing is 200 names of 70 characters). Model time of a step is taken
// from the "thinking" message to the action's start message (request, stream and
// decision); the rest of the run (the blocking listing, framing, events, the first
// transcript and the final call's bookkeeping) is the loop's overhead.
// Counters: overhead/step (ms), model/step (ms), transcript (bytes).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "agent/loop.hpp"
#include "changes/edits.hpp"
#include "exec/permissions.hpp"
#include "fakes/fake_ollama.hpp"
#include "support/test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string tool_line() {
  return R"({"message":{"content":"","tool_calls":[{"function":{"name":"list_dir","arguments":{"path":"many"}}}]}})"
         "\n{\"done\":true}\n";
}

void BM_AgentLoopOverheadPerStep(benchmark::State& state) {
  bv::test::TempDir tmp;
  for (int i = 0; i < 200; ++i) {
    std::string name = std::to_string(1000 + i) + "_";
    name += std::string(70 - name.size(), 'n');
    tmp.write("ws/many/" + name, "");
  }
  const std::string ws = std::filesystem::canonical(tmp / "ws").string();

  bv::fake::FakeOllama server;
  server.on("POST", "/api/chat", [](const bv::fake::Recorded& r) {
    const bool tools = r.body.find("\"tools\"") != std::string::npos;
    return bv::fake::Reply::stream().chunk(tools ? tool_line()
                                                 : std::string(R"({"message":{"content":"Done."}})" "\n"));
  });
  bv::agent::AgentServices services;
  services.model.base_url = server.base_url();
  bv::edits::EditStore edits;
  bv::permissions::CommandStore commands;

  double overhead_total = 0, model_total = 0;
  std::size_t transcript = 0;
  for (auto _ : state) {
    Clock::time_point thinking{}, run_start = Clock::now();
    double model = 0;
    bv::agent::Reporter report = [&](const bv::agent::ToolEvent& e) {
      if (e.action == "thinking" || e.action == "answer_reset") {
        thinking = Clock::now();
      } else if (e.action == "list_dir" && e.result == "Reading workspace") {
        model += std::chrono::duration<double, std::milli>(Clock::now() - thinking).count();
      } else if (e.action == "answer_delta") {
        model += std::chrono::duration<double, std::milli>(Clock::now() - thinking).count();
      }
    };
    auto result = bv::agent::run({"qwen3:8b", "List the many folder again and again", ws, {}}, nullptr, edits,
                                 commands, report, services);
    const double total = std::chrono::duration<double, std::milli>(Clock::now() - run_start).count();
    benchmark::DoNotOptimize(result);
    overhead_total += (total - model) / 12.0;
    model_total += model / 13.0;
    transcript = server.requests("POST", "/api/chat").back().body.size();
  }
  state.counters["overhead/step_ms"] = overhead_total / static_cast<double>(state.iterations());
  state.counters["model/call_ms"] = model_total / static_cast<double>(state.iterations());
  state.counters["last_request_bytes"] = static_cast<double>(transcript);
}
BENCHMARK(BM_AgentLoopOverheadPerStep)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

// What one benchmark case costs besides the model: the scratch folder and repository
// (git init, add, commit), the scratch database with its three connections and migrations,
// the engine's steps and `npm test`, and the removal, with a fake model server on
// 127.0.0.1 that gives the right fix at once.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "engine/benchmark.hpp"
#include "fakes/fake_ollama.hpp"
#include "models/prompts.hpp"

namespace {

std::string right_add_fix() {
  bv::Json edit = {{"operation", "replace"}, {"path", "src/math.js"}, {"old_text", "a - b"}, {"new_text", "a + b"}};
  return "```json\n" + bv::Json{{"summary", "Fix"}, {"edits", bv::Json::array({edit})}}.dump() + "\n```";
}

void BM_BenchmarkCaseOverhead(benchmark::State& state) {
  bv::fake::FakeOllama model;
  const std::string worker = bv::prompts::worker_system("");
  model.on("POST", "/api/chat", [&](const bv::fake::Recorded& r) {
    const bv::Json body = r.json();
    std::string content = R"({"verdict":"pass","summary":"ok","findings":[],"criteria_coverage":[]})";
    for (const auto& m : body["messages"])
      if (m["role"] == "system" && m["content"].get<std::string>().rfind(worker, 0) == 0) content = right_add_fix();
    return bv::fake::Reply::json({{"model", body.value("model", "")},
                                  {"message", {{"role", "assistant"}, {"content", content}}},
                                  {"done", true}});
  });
  bv::provider::Seams seams;
  seams.local.base_url = model.base_url();
  bv::evaluation::CaseOptions options;
  options.providers = std::make_shared<bv::scheduler::DefaultProviders>(false, seams);
  bv::router::ModelProfile profile;
  profile.role = bv::router::ModelRole::Fast;
  profile.provider_id = "ollama";
  profile.base_url = "http://127.0.0.1:11434";
  profile.model = "bench-model";
  profile.context_window = 32768;
  for (auto _ : state) {
    auto run = bv::evaluation::run_case(bv::evaluation::builtin_cases()[0], profile, {}, options);
    if (!run.success) {
      state.SkipWithError(run.detail.c_str());
      break;
    }
  }
}

BENCHMARK(BM_BenchmarkCaseOverhead)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

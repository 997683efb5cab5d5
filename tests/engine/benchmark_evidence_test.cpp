// The implement phase routes with the stored benchmark evidence: a fast role whose recent
// implement runs mostly failed gives way to the smart role; too few runs say nothing.
#include <gtest/gtest.h>

#include "engine/phase_rig.hpp"
#include "learning/evaluation.hpp"
#include "models/prompts.hpp"

namespace bv::scheduler {
namespace {

std::string worker_model_after(std::uint32_t failed_fast_runs) {
  test::PhaseRig rig;
  rig.write("a.ts", "export const a = 1;\n");
  rig.task("t1", "Change the constant", {"a.ts"});
  rig.app.engine->with([&](db::Connection& c) {
    for (std::uint32_t i = 0; i < failed_fast_runs; ++i) {
      evaluation::EvalRun run;
      run.case_id = "fix-arithmetic-bug";
      run.category = "implement";
      run.model = "fast-model";
      run.role = "fast";
      evaluation::store_run(c, run, "");
    }
  });
  rig.answer = [](const test::ModelCall&) {
    return test::worker_reply(Json{{"summary", "Bump"},
                                   {"edits", Json::array({Json{{"operation", "replace"},
                                                               {"path", "a.ts"},
                                                               {"old_text", "= 1"},
                                                               {"new_text", "= 2"}}})}});
  };
  auto s = rig.step("t1");
  EXPECT_TRUE(s.step) << s.error;
  for (const auto& c : rig.calls())
    if (c.system.rfind(prompts::worker_system(""), 0) == 0) return c.model;
  return "<no worker call>";
}

TEST(BenchmarkEvidence, FailedFastHistoryEscalatesOnlyWithEnoughRuns) {
  EXPECT_EQ(worker_model_after(3), "fast-model");
  EXPECT_EQ(worker_model_after(5), "smart-model");
}

}  // namespace
}  // namespace bv::scheduler

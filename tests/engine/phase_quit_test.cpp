/*
 * Starts one step of a task on a second thread, cancels the rig's quit token once the step is
 * known or presumed to be waiting, and checks how the step ends. The fixture's helper does the
 * timing and compares the stored runtime before and after. The tests differ in where the step
 * waits: on a model that doesn't answer, on a running validator, or on the validation gate held by
 * the test thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "engine/phase_rig.hpp"
#include "engine/validation_gate.hpp"

namespace bv::scheduler {
namespace {

using Clock = std::chrono::steady_clock;

// Quitting reaches a phase wherever it waits: the step ends within two seconds and stores
// nothing further.
struct PhaseQuit : ::testing::Test {
  test::PhaseRig rig;
  void SetUp() override {
    rig.write("a.ts", "export const a = 1;\n");
    rig.write("package.json", R"({"name":"f","version":"1.0.0","scripts":{"test":"node sleep.js"}})");
    // The script sleeps 30 seconds, far beyond the two-second limit, so it can't pass by ending on
    // its own. The file "started" tells the test that it is running.
    rig.write("sleep.js", "require('fs').writeFileSync('started', '1');\nsetTimeout(() => {}, 30000);\n");
    rig.task("t1", "Change the constant", {"a.ts"});
  }
  // Steps the task on another thread, quits once `ready` holds, and returns the step's error.
  std::string quit_when(const std::function<bool()>& ready) {
    // Taken before the thread starts, so it can't already include something the step stored.
    const TaskRuntime before = rig.runtime("t1");
    auto step = std::async(std::launch::async, [&] { return rig.step("t1"); });
    // Polls for at most 400 × 25 ms = 10 seconds, then quits even if `ready` never held.
    for (int i = 0; i < 400 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const auto quit_at = Clock::now();
    rig.quit.cancel();
    EXPECT_EQ(step.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    // Blocks until the step is over even when the wait above timed out, so the thread never
    // outlives the locals it captured by reference.
    auto result = step.get();
    EXPECT_LT(Clock::now() - quit_at, std::chrono::seconds(2));
    EXPECT_FALSE(result.step);
    EXPECT_EQ(rig.runtime("t1").to_json(), before.to_json());  // nothing stored after the quit
    return result.error;
  }
};

TEST_F(PhaseQuit, DuringAModelCall) {
  rig.model.on("POST", "/api/chat", [](const fake::Recorded&) { return fake::Reply::never_answer(); });
  quit_when([&] { return rig.model.count("POST", "/api/chat") > 0; });
  // Lets go of the request the fake server is still holding, after the step has ended without its
  // answer.
  rig.model.release_stalls();
}

TEST_F(PhaseQuit, DuringAValidator) {
  TaskRuntime rt;
  rt.phase = "validate";
  // With the approval already stored, the step goes on to run the validator instead of asking for
  // a decision.
  rt.validation_approved = true;
  rig.put("t1", rt);
  EXPECT_EQ(quit_when([&] { return std::filesystem::exists(rig.ws / "started"); }), "Validation stopped by user");
}

TEST_F(PhaseQuit, WhileWaitingOnTheGate) {
  TaskRuntime rt;
  rt.phase = "validate";
  rt.validation_approved = true;
  rig.put("t1", rt);
  // Held by this thread until the test ends, so the step on the other thread can't get past the
  // gate.
  auto hold = VALIDATION_GATE.acquire(nullptr);
  const auto since = Clock::now();
  // Waiting at the gate leaves no visible sign, so 300 ms are allowed for the step to reach it.
  // The missing "started" file then shows that the validator was not launched.
  EXPECT_EQ(quit_when([&] { return Clock::now() - since > std::chrono::milliseconds(300); }), "Engine run stopped");
  EXPECT_FALSE(std::filesystem::exists(rig.ws / "started"));
}

}  // namespace
}  // namespace bv::scheduler

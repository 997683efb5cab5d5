/*
 * Drives a task's validate phase one step at a time over a real project folder, then reads back
 * the stored runtime, the task's status, the pending card and the files that scripts leave behind.
 * Most tests follow one path: write project files, put the stored runtime at the phase with or
 * without an approval, then take a step, which either waits on a card, runs the validators or
 * blocks. Commands really run, so node and npm must be installed. The tier function and the gate
 * that keeps validations apart also have tests of their own, outside the fixture.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/phase_rig.hpp"
#include "engine/validation_gate.hpp"
#include "exec/processes.hpp"

namespace bv::scheduler {
namespace {

TEST(ValidationTier, FromRiskThenComplexity) {
  struct Case {
    const char* risk;
    std::uint8_t task_complexity;
    std::optional<std::uint8_t> last_model;
    std::uint8_t tier;
  };
  // R4 and R5 give tier 3 even at complexity 1. The match is by exact case, so "r4" falls through
  // to complexity and gives 1. Complexity 4 gives tier 2 while 3 gives tier 1, and a last model's
  // complexity of 5 lifts a task whose own is 2 to tier 2.
  const Case cases[] = {
      {"R4", 1, std::nullopt, 3}, {"R5", 1, 1, 3},          {"r4", 1, std::nullopt, 1},
      {"", 4, std::nullopt, 2},   {"R2", 2, 5, 2},          {"R2", 3, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    engineering::EngineeringTask task;
    task.risk = c.risk;
    task.complexity = c.task_complexity;
    TaskRuntime rt;
    if (c.last_model) {
      rt.last_model = router::ModelSelection{};
      rt.last_model->complexity = *c.last_model;
    }
    // The cast prints the complexity as a number; a std::uint8_t would be streamed as a character.
    EXPECT_EQ(validation_tier(task, rt), c.tier) << c.risk << " " << int(c.task_complexity);
  }
}

struct Validate : ::testing::Test {
  test::PhaseRig rig;
  void SetUp() override { rig.task("t1", "Change the constant", {}); }
  // Replaces the whole package.json, so a script left out of a later call is gone from the
  // project.
  void scripts(const Json& scripts) {
    rig.write("package.json", Json{{"name", "fixture"}, {"version", "1.0.0"}, {"scripts", scripts}}.dump());
  }
  // Starts from the stored runtime, so a report or note from an earlier step stays. With approved
  // set, the next step runs the validators without showing a card first.
  void at_validate(bool approved = false) {
    TaskRuntime rt = rig.runtime("t1");
    rt.phase = "validate";
    rt.validation_approved = approved;
    rig.put("t1", rt);
  }
};

// The card shows each command and the scripts it runs; its approval covers that list and
// those scripts only: a script added, or a post script npm would run, is asked about again
// and never runs on the earlier approval.
TEST_F(Validate, AnApprovalCoversTheListAndScriptsItShowed) {
  scripts({{"test", "node ok.js"}});
  rig.write("ok.js", "console.log('fine');\n");
  // The marker file is the proof that this script ran, whichever npm script called it.
  rig.write("mark.js", "require('fs').writeFileSync('marker', 'ran');\n");
  at_validate();
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  ASSERT_EQ(s.step->kind, Step::Kind::Waiting);
  const PendingAction a = *s.step->action;
  EXPECT_EQ(a.kind, "validation");
  EXPECT_EQ(a.capability, "validate");
  EXPECT_EQ(a.reason, "Run validation (tier 1): npm run test");
  // Compared as one text, so a field added to or dropped from the payload fails here too.
  EXPECT_EQ(dump_compact(a.payload),
            R"({"commands":["npm run test"],"scripts":[{"command":"npm run test","hiddenChars":0,"script":"node ok.js"}],)"
            R"("tier":1,"workspace":")" + rig.ws.string() + "\"}");
  EXPECT_EQ(rig.get("t1").status, engineering::TaskStatus::WaitingApproval);

  // Two steps are needed after a decision: the first only takes it in and sets
  // validation_approved, the second enters the phase with it. The second is returned, and it is
  // either a new card or the finished run.
  auto approve_then_step = [&](const std::string& id) {
    decide_action(*rig.app.engine, id, true, "once", std::nullopt, rig.ws.string());
    EXPECT_TRUE(rig.step("t1").step);  // the decision
    EXPECT_TRUE(rig.runtime("t1").validation_approved);
    auto next = rig.step("t1");
    EXPECT_TRUE(next.step) << next.error;
    return next;
  };

  // A lint script added between the card and the approval.
  scripts({{"test", "node ok.js"}, {"lint", "node mark.js"}});
  // The approval was for "npm run test" alone, and the list is now lint and test, so the step asks
  // again instead of running the part already approved.
  auto lint = approve_then_step(a.id);
  ASSERT_EQ(lint.step->kind, Step::Kind::Waiting);
  EXPECT_EQ(lint.step->action->payload["commands"], Json({"npm run lint", "npm run test"}));
  EXPECT_EQ(lint.step->action->payload["scripts"][0]["script"], "node mark.js");
  EXPECT_FALSE(std::filesystem::exists(rig.ws / "marker"));

  // A post script npm would run after the test script, added after that card.
  scripts({{"test", "node ok.js"}, {"lint", "node ok.js"}, {"posttest", "node mark.js"}});
  // The commands are the same two as on the last card; only the script text differs. The posttest
  // text is joined to the entry of the test command that triggers it, so comparing command names
  // alone would miss it.
  auto post = approve_then_step(lint.step->action->id);
  ASSERT_EQ(post.step->kind, Step::Kind::Waiting);
  EXPECT_EQ(post.step->action->payload["scripts"][1]["script"], "test: node ok.js\nposttest: node mark.js");
  EXPECT_FALSE(std::filesystem::exists(rig.ws / "marker"));

  // The card's own list runs on its approval.
  approve_then_step(post.step->action->id);
  const TaskRuntime rt = rig.runtime("t1");
  EXPECT_EQ(rt.phase, "review");
  // The run uses the approval up, so coming back to this phase asks again.
  EXPECT_FALSE(rt.validation_approved);
  ASSERT_TRUE(rt.last_report);
  EXPECT_TRUE(rt.last_report->passed);
  // Two checks although three scripts ran: posttest runs inside "npm run test", and the marker
  // below shows that it did.
  ASSERT_EQ(rt.last_report->checks.size(), 2u);
  EXPECT_EQ(rt.last_report->checks[0].command, "npm run lint");
  EXPECT_EQ(rig.read("marker"), "ran");
  EXPECT_EQ(rig.get("t1").status, engineering::TaskStatus::Active);
  EXPECT_EQ(list_pending(*rig.app.engine, std::string("obj")).size(), 0u);
  const auto kinds = rig.event_kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "validation.passed"), kinds.end());
}

TEST_F(Validate, FailingTypecheckStopsTheRunButTheBrowserCheckStillCounts) {
  scripts({{"typecheck", "node fail.js"}, {"test", "node ok.js"}});
  rig.write("ok.js", "console.log('fine');\n");
  rig.write("fail.js", "console.error('error TS2322: Type string is not assignable to type number');\nprocess.exit(1);\n");
  rig.set("t1", "validation", R"(["visual"])");
  at_validate(true);
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  const TaskRuntime rt = rig.runtime("t1");
  ASSERT_TRUE(rt.last_report);
  EXPECT_FALSE(rt.last_report->passed);
  // The test script exists but has no entry: the failed typecheck ended the list before it.
  ASSERT_EQ(rt.last_report->checks.size(), 1u);
  EXPECT_EQ(rt.last_report->checks[0].command, "npm run typecheck");
  // No supervisor here: the browser check says why it is missing.
  const auto& not_run = rt.last_report->not_run;
  EXPECT_NE(std::find(not_run.begin(), not_run.end(),
                      "runtime/browser verification (no dev server script or supervisor available)"),
            not_run.end());
  ASSERT_TRUE(rt.last_failure);
  // rfind with position 0 looks only at the start, so this is a prefix test.
  EXPECT_EQ(rt.last_failure->rfind("Validation failed.\n", 0), 0u);
  EXPECT_NE(rt.last_failure->find("Command: npm run typecheck\nCwd: " + rig.ws.string() + "\n"), std::string::npos);
  EXPECT_EQ(rt.attempt_notes.back().rfind("validation failed: ", 0), 0u);
  // The note keeps at most 200 bytes of the failure after its prefix, while last_failure holds the
  // command and folder too.
  EXPECT_LE(rt.attempt_notes.back().size(), std::string("validation failed: ").size() + 200);
  EXPECT_EQ(rt.phase, "implement");
}

// A browser or runtime check starts the development server too, so the card names it beside
// the validators; with nothing able to start it, nothing extra is named.
TEST_F(Validate, TheCardNamesTheDevelopmentServerABrowserCheckStarts) {
  scripts({{"test", "node ok.js"}, {"dev", "node serve.js"}});
  rig.set("t1", "validation", R"(["visual"])");
  processes::ProcessSupervisor supervisor;
  for (const bool with_supervisor : {true, false}) {
    SCOPED_TRACE(with_supervisor);
    rig.services->supervisor = with_supervisor ? &supervisor : nullptr;
    at_validate();
    auto s = rig.step("t1");
    ASSERT_TRUE(s.step) << s.error;
    ASSERT_EQ(s.step->kind, Step::Kind::Waiting);
    const PendingAction& a = *s.step->action;
    const Json shown = with_supervisor ? Json{"npm run test", "npm run dev"} : Json{"npm run test"};
    EXPECT_EQ(a.payload["commands"], shown);
    EXPECT_EQ(a.reason, with_supervisor ? "Run validation (tier 1): npm run test \u00b7 npm run dev"
                                        : "Run validation (tier 1): npm run test");
    // Turning the card down leaves no undecided one from this pass when the next begins.
    decide_action(*rig.app.engine, a.id, false, "once", std::nullopt, rig.ws.string());
  }
}

TEST_F(Validate, NoValidatorAsksForManualAcceptance) {
  // No package.json is written, so there is no command to find.
  at_validate();
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  ASSERT_EQ(s.step->kind, Step::Kind::Waiting);
  EXPECT_EQ(s.step->action->kind, "manual_acceptance");
  EXPECT_EQ(s.step->action->reason,
            "No validator is configured: review the diff and accept manually, or add a test script");
  EXPECT_EQ(s.step->action->payload["reason"],
            "This project has no test, typecheck, lint or build command Brindlecot can run.");
  // With nothing run there is no pass to record, so the task waits in a phase of its own instead
  // of going on to review.
  EXPECT_EQ(rig.runtime("t1").phase, "await_acceptance");
}

TEST_F(Validate, AValidatorThatCannotStartBlocksAndAutoReviewOffCompletes) {
  // A required check that could not start is not evidence (Debian 12 has no ruff), and its
  // missing program is the environment's failure: the run stops, the worker is not sent it.
  rig.write("pyproject.toml", "[tool.ruff]\nline-length = 100\n");
  TaskRuntime rt;
  rt.phase = "validate";
  rt.validation_approved = true;
  rig.put("t1", rt);
  auto failed = rig.step("t1");
  ASSERT_TRUE(failed.step) << failed.error;
  ASSERT_EQ(failed.step->kind, Step::Kind::Blocked);
  EXPECT_NE(failed.step->reason.find("ruff was not run: Could not start ruff: No such file or directory"),
            std::string::npos)
      << failed.step->reason;
  rt = rig.runtime("t1");
  ASSERT_TRUE(rt.last_report);
  EXPECT_FALSE(rt.last_report->passed);
  ASSERT_EQ(rt.last_report->checks.size(), 1u);
  // A skipped check still makes the report fail.
  EXPECT_TRUE(rt.last_report->checks[0].skipped);
  EXPECT_EQ(rt.last_report->checks[0].missing_program, "ruff");
  EXPECT_NE(rt.last_report->checks[0].evidence.find("Could not start ruff"), std::string::npos)
      << rt.last_report->checks[0].evidence;
  // Unlike a failed check, which goes back to implement with a failure text and a note, this
  // leaves the phase and both of those untouched.
  EXPECT_EQ(rt.phase, "validate");
  EXPECT_FALSE(rt.last_failure.has_value());
  EXPECT_TRUE(rt.attempt_notes.empty());

  // Without this file ruff is no longer asked for, and the second half has only the npm test to
  // run.
  std::filesystem::remove(rig.ws / "pyproject.toml");
  scripts({{"test", "node ok.js"}});
  rig.write("ok.js", "console.log('fine');\n");
  rig.settings([](settings::EngineSettings& s) { s.auto_review = false; });
  at_validate(true);
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  EXPECT_EQ(rig.runtime("t1").phase, "complete");
}

TEST_F(Validate, StopEndsARunningValidatorWithItsGroup) {
  scripts({{"test", "node sleep.js"}});
  // The script records node's own pid, not npm's, so the test can tell whether the kill reached
  // the process below npm.
  rig.write("sleep.js", "require('fs').writeFileSync('pid', String(process.pid));\nsetTimeout(() => {}, 30000);\n");
  at_validate(true);
  // The step blocks this thread, so the stop has to come from another. It waits up to ten seconds
  // for the pid file, then a little longer so that its content is written.
  std::thread stopper([&] {
    for (int i = 0; i < 200 && !std::filesystem::exists(rig.ws / "pid"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rig.stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto s = rig.step("t1");
  stopper.join();
  EXPECT_EQ(s.error, "Validation stopped by user");
  // Under the script's 30 seconds of sleep, so a validator that merely ran out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  const pid_t pid = std::stoi(rig.read("pid"));
  bool gone = false;
  for (int i = 0; i < 40 && !gone; ++i) {
    // Signal 0 sends nothing and only asks whether the pid exists. A killed process still answers
    // until it is reaped, hence the retries for about two seconds.
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(rig.runtime("t1").phase, "validate");
  EXPECT_EQ(rig.get("t1").status, engineering::TaskStatus::Validating);
}

TEST_F(Validate, ValidatorsOfParallelTasksNeverOverlap) {
  rig.task("t2", "Change the other constant", {});
  const auto log = rig.app.tmp / "gate.log";
  scripts({{"test", "node log.js"}});
  // The 300 ms between the two lines leaves room for an overlap to show: it would put two starts
  // in a row.
  rig.write("log.js", "const fs = require('fs');\nconst f = process.argv[2] || '" + log.string() +
                          "';\nfs.appendFileSync(f, 'start\\n');\nsetTimeout(() => fs.appendFileSync(f, 'end\\n'), 300);\n");
  for (const char* id : {"t1", "t2"}) {
    TaskRuntime rt;
    rt.phase = "validate";
    rt.validation_approved = true;
    rig.put(id, rt);
  }
  std::vector<std::thread> threads;
  std::vector<std::string> errors(2);
  // Each thread writes only its own element of errors, so no lock is needed.
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] { errors[i] = rig.step(i == 0 ? "t1" : "t2").error; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  // The lines carry no task name, so either task may go first.
  EXPECT_EQ(text.str(), "start\nend\nstart\nend\n");
}

TEST(ValidationGateQuit, AWaitOnTheGateEndsOnQuit) {
  CancelToken quit;
  // Held until the test ends, so the second acquire can't succeed and only the cancel can end its
  // wait.
  auto hold = VALIDATION_GATE.acquire(nullptr);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    quit.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(VALIDATION_GATE.acquire(&quit), Error);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  canceller.join();
}

}  // namespace
}  // namespace bv::scheduler

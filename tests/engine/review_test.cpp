/*
 * Drives the "review" phase of a task with scripted model replies and checks which phase the task
 * lands in. The rig supplies a workspace, a task and a model whose answers each test sets through
 * rig.answer. A test first applies a real edit and stores a runtime in the review phase, since the
 * request is built from that change set, then takes one step and reads back the runtime, events
 * and model calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "changes/journal.hpp"
#include "changes/prepare.hpp"
#include "engine/phase_rig.hpp"
#include "models/prompts.hpp"

namespace bv::scheduler {
namespace {

using test::ModelCall;

// Builds a reviewer reply as JSON text. The criterion is padded and oddly cased on purpose of
// matching "It works": the pass cases succeed only if the comparison ignores case and outer
// spaces. An empty coverage_status leaves the coverage list empty.
std::string verdict(const std::string& v, const Json& findings = Json::array(),
                    const std::string& coverage_status = "covered") {
  Json coverage = Json::array();
  if (!coverage_status.empty())
    coverage.push_back(Json{{"criterion", " it WORKS "}, {"status", coverage_status}, {"evidence", "npm test passed"}});
  return Json{{"verdict", v}, {"summary", "Looked at it"}, {"findings", findings}, {"criteria_coverage", coverage}}.dump();
}

Json finding(const std::string& severity) {
  return Json::array({Json{{"severity", severity}, {"description", "A " + severity + " thing"}, {"file", "a.ts"}, {"line", 1}}});
}

// Reviewer and security calls carry the same user text, so the system prompt is what tells them
// apart.
bool is_security(const ModelCall& c) { return c.system == prompts::text(prompts::PromptRole::Security); }

struct ReviewPhase : ::testing::Test {
  test::PhaseRig rig;
  void SetUp() override {
    rig.write("a.ts", "export const a = 1;\n");
    rig.task("t1", "Change the constant", {"a.ts"});
  }
  // The task applied one edit, passed validation (unless told otherwise) and waits for review.
  void reviewed_task(bool with_report = true, std::uint32_t review_rounds = 0) {
    // Restores the original text first: an earlier case has already changed "= 1" to "= 2", and
    // the replacement would find nothing to match.
    rig.write("a.ts", "export const a = 1;\n");
    const auto set = changeset::prepare(rig.ws.string(), {changeset::Replace{"a.ts", "= 1", "= 2", std::nullopt}});
    changeset::apply(*rig.app.engine, set, std::string("t1"));
    TaskRuntime rt;
    rt.phase = "review";
    rt.applied_changesets = {set.id};
    rt.changed_files = {"a.ts"};
    rt.review_rounds = review_rounds;
    // Without a report last_report stays unset, and the request then says "No validation report".
    if (with_report) {
      validation::VerifierReport report;
      report.tier = 1;
      rt.last_report = report;
    }
    rig.put("t1", rt);
  }
};

TEST_F(ReviewPhase, DecisionTable) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // the reviewer's, in order
    bool auto_fix;
    std::uint32_t rounds_before;
    bool criteria;
    std::string phase;
    std::string review_text_part;
  };
  const std::string prose = "I think it is fine.";
  // The expected phase depends on more than the verdict: a "pass" with a medium finding still goes
  // back to implement, while a "pass" with a low one completes. With two rounds already used, or
  // auto-fix off, required changes go to the user instead.
  const std::vector<Case> cases = {
      {"pass with low findings only", {verdict("pass", finding("low"))}, true, 0, true, "complete",
       "Review: Review verdict: Pass"},
      {"a criterion unverifiable", {verdict("pass", Json::array(), "unverifiable")}, true, 0, true, "await_acceptance",
       "Review: inconclusive (acceptance criteria lack explicit diff-and-validation evidence)"},
      {"no criteria skips coverage", {verdict("pass", Json::array(), "")}, true, 0, false, "complete", "Pass"},
      {"prose then a verdict", {prose, verdict("pass")}, true, 0, true, "complete", "Review: Review verdict: Pass"},
      {"prose twice", {prose, prose}, true, 0, true, "await_acceptance", "Review: inconclusive (Reviewer returned no JSON object)"},
      {"medium finding sends back", {verdict("pass", finding("medium"))}, true, 0, true, "implement", "A medium thing"},
      {"changes after two rounds ask the user", {verdict("changes_required")}, true, 2, true, "await_acceptance",
       "Changes required"},
      {"changes without auto-fix ask the user", {verdict("changes_required")}, false, 0, true, "await_acceptance",
       "Changes required"},
      {"inconclusive verdict", {verdict("inconclusive")}, true, 0, true, "await_acceptance", "Inconclusive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.set("t1", "acceptance_criteria", c.criteria ? R"(["It works"])" : "[]");
    reviewed_task(true, c.rounds_before);
    rig.settings([&](settings::EngineSettings& s) { s.auto_fix_findings = c.auto_fix; });
    std::size_t n = 0;
    // The index stops at the last reply, so a surplus call gets an answer rather than reading past
    // the end, and the count check below reports it.
    rig.answer = [&](const ModelCall&) { return c.replies[std::min(n++, c.replies.size() - 1)]; };
    auto s = rig.step("t1");
    ASSERT_TRUE(s.step) << s.error;
    const TaskRuntime rt = rig.runtime("t1");
    EXPECT_EQ(rt.phase, c.phase);
    ASSERT_TRUE(rt.last_review);
    EXPECT_NE(rt.last_review->find(c.review_text_part), std::string::npos) << *rt.last_review;
    // Pins the number of model calls: prose is followed by exactly one more request, and a usable
    // verdict ends the asking.
    EXPECT_EQ(n, c.replies.size());
    if (c.phase == "implement") {
      EXPECT_EQ(rt.review_rounds, c.rounds_before + 1);
      // rfind with position 0 matches only at the start, so this is a prefix check.
      EXPECT_EQ(rt.last_failure->rfind("Independent review found issues to fix (keep the change minimal and re-verify):\n", 0),
                0u);
    }
    if (c.phase == "await_acceptance") {
      ASSERT_EQ(s.step->kind, Step::Kind::Waiting);
      EXPECT_EQ(s.step->action->kind, "manual_acceptance");
      EXPECT_EQ(s.step->action->reason, "Review did not pass: accept anyway, or reject to keep the task open");
      EXPECT_EQ(s.step->action->payload["reason"], "The independent review did not pass.");
      // All cases share t1, so a task left waiting for acceptance is made active again before the
      // next case steps it.
      rig.app.store->set_in_flight_status("t1", engineering::TaskStatus::Active);
    }
    // One more event may follow review.completed, so the last event is tried first and then the
    // one before it.
    const auto ev = rig.events().back().kind == "review.completed" ? rig.events().back() : rig.events()[rig.events().size() - 2];
    EXPECT_EQ(ev.kind, "review.completed");
  }
}

TEST_F(ReviewPhase, RequestCarriesDiffChecksAndVerification) {
  // Skips the validation report so that the fallback text at the end of the request can be
  // checked.
  reviewed_task(false);
  rig.answer = [&](const ModelCall&) { return verdict("pass"); };
  ASSERT_TRUE(rig.step("t1").step);
  const auto calls = rig.calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string& user = calls[0].user;
  EXPECT_EQ(user.rfind("Original objective: Change the project\nTask: Change the constant\n\nAcceptance criteria:\n- It works\n\n"
                       "Architecture context:\n<<<\n", 0), 0u) << user;
  EXPECT_NE(user.find("Final diff:\n<<<\n--- a/a.ts\n+++ b/a.ts\n"), std::string::npos);
  EXPECT_NE(user.find("\n\nDeterministic diff checks:\nnone\n\n"), std::string::npos);
  EXPECT_TRUE(user.ends_with("\n\nVerification (actually executed):\nNo validation report")) << user;
  EXPECT_EQ(calls[0].model, "smart-model");
  EXPECT_EQ(calls[0].system, prompts::text(prompts::PromptRole::Reviewer));
  const auto progress = rig.events().front();
  EXPECT_EQ(progress.summary, "Fresh review with smart-model");
}

TEST_F(ReviewPhase, SecurityWorkNeedsBothVerdicts) {
  // The wording about passwords and tokens sets this task apart from t1, which edits the same file
  // but gets a single review.
  rig.task("t2", "Fix the password reset token check", {"a.ts"});
  const auto set = changeset::prepare(rig.ws.string(), {changeset::Replace{"a.ts", "= 1", "= 2", std::nullopt}});
  changeset::apply(*rig.app.engine, set, std::string("t2"));
  TaskRuntime rt;
  rt.phase = "review";
  rt.applied_changesets = {set.id};
  rt.changed_files = {"a.ts"};
  rig.put("t2", rt);
  // The general reviewer passes and the security reviewer objects, so the result shows that one
  // pass is not enough.
  rig.answer = [&](const ModelCall& c) {
    return is_security(c) ? verdict("changes_required", finding("high")) : verdict("pass");
  };
  auto s = rig.step("t2");
  ASSERT_TRUE(s.step) << s.error;
  const auto calls = rig.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(is_security(calls[0]));
  EXPECT_TRUE(is_security(calls[1]));
  // Both reviewers judge the same material; the first one's answer is not fed into the second
  // request.
  EXPECT_EQ(calls[0].user, calls[1].user);
  const TaskRuntime after = rig.runtime("t2");
  EXPECT_EQ(after.phase, "implement");
  // The text handed back to the implement phase holds both reviews, including the one that passed.
  EXPECT_NE(after.last_failure->find("Review: Review verdict: Pass"), std::string::npos);
  EXPECT_NE(after.last_failure->find("Security review: Review verdict: Changes required"), std::string::npos);
}

}  // namespace
}  // namespace bv::scheduler

// The engine and the learning loop: the owner's active rules reach the worker's system
// text, and a task completed on the Owner Node leaves a learning record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/phase_rig.hpp"
#include "learning/record.hpp"
#include "learning/rules.hpp"
#include "models/prompts.hpp"

namespace bv::scheduler {
namespace {

using test::ModelCall;

// Only the id, kind, name and body differ between the rules of these tests; the fixed 1 is the
// version that the expected prompt text shows as "v1".
learning::OwnerRule rule(const std::string& id, const std::string& kind, const std::string& name,
                         const std::string& body) {
  return learning::OwnerRule{id, kind, name, body, 1, true, "promoted", "2026-01-01 00:00:00"};
}

// Two rules are restored with the same fixed flags and differ in kind. After one step the worker's
// system text must hold the one of kind "rule" and leave out the body of the "model_profile" one.
TEST(LearningHooks, WorkerSystemTextCarriesTheActiveRules) {
  test::PhaseRig rig;
  rig.write("a.ts", "export const a = 1;\n");
  rig.task("t1", "Change the constant", {"a.ts"});
  rig.app.engine->with([](db::Connection& c) {
    learning::restore_rules(c, {rule("r1", "rule", "style", "Keep two-space indentation"),
                                rule("p1", "model_profile", "fast", "PROFILE-BODY")});
  });
  rig.answer = [](const ModelCall&) {
    return test::worker_reply(Json{{"summary", "Bump"},
                                   {"edits", Json::array({Json{{"operation", "replace"},
                                                               {"path", "a.ts"},
                                                               {"old_text", "= 1"},
                                                               {"new_text", "= 2"}}})}});
  };
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  std::vector<std::string> systems;
  // A sentence of the user text picks out the worker's requests, so another request made during
  // the step would not upset the count. The size check also guards the systems[0] reads that
  // follow.
  for (const auto& c : rig.calls())
    if (c.user.find("Return the JSON object now.") != std::string::npos) systems.push_back(c.system);
  ASSERT_EQ(systems.size(), 1u);
  EXPECT_EQ(systems[0], prompts::worker_system("- [rule style v1] Keep two-space indentation"));
  // The comparison above uses the same builder as the engine and would pass for whatever layout it
  // produced; this literal pins the heading and the line format.
  EXPECT_NE(systems[0].find("# Owner rules and skills (validated, versioned)\n- [rule style v1] Keep two-space"),
            std::string::npos);
  EXPECT_EQ(systems[0].find("PROFILE-BODY"), std::string::npos);
}

// One row of the table: the node role and learning switch put into the settings, and whether a
// record must result.
struct CompletedOn {
  const char* role;
  bool learning;
  bool recorded;
};

// Each row gets a fresh rig, so records and events of one row can't leak into the next. Of the
// four rows, only role "owner" with learning on expects a record; "owner" with learning off shows
// that the role alone is not enough.
TEST(LearningHooks, ACompletedTaskIsRecordedOnlyOnTheOwnerNodeWithLearningOn) {
  for (const CompletedOn& c : {CompletedOn{"owner", true, true}, CompletedOn{"team", true, false},
                               CompletedOn{"unconfigured", true, false}, CompletedOn{"owner", false, false}}) {
    test::PhaseRig rig;
    rig.task("t1", "Change the constant");
    rig.settings([&](settings::EngineSettings& s) {
      s.node_role = c.role;
      s.continuous_learning = c.learning;
      s.auto_checkpoint = false;
    });
    TaskRuntime rt;
    // Storing the runtime in phase "complete" lets a single step finish the task, with no
    // planning, edit or validation before it. The summary and review set here must come back
    // unchanged in the record.
    rt.phase = "complete";
    rt.summary = "Changed the constant";
    rt.ledger.fast = 2;
    rt.last_review = "Looks right";
    rig.put("t1", rt);
    auto s = rig.step("t1");
    ASSERT_TRUE(s.step) << s.error;
    EXPECT_EQ(s.step->kind, Step::Kind::Completed) << c.role;

    // The limit of 10 leaves room for a duplicate to show up, which a limit of 1 would hide from
    // the size check.
    auto records = rig.app.engine->with([](db::Connection& conn) { return learning::list_records(conn, 10); });
    std::vector<events::EngineeringEvent> learned;
    for (const auto& e : rig.events())
      if (e.kind == "learning.recorded") learned.push_back(e);
    if (!c.recorded) {
      EXPECT_TRUE(records.empty()) << c.role << " " << c.learning;
      EXPECT_TRUE(learned.empty()) << c.role << " " << c.learning;
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, "corrected");
    EXPECT_EQ(records[0].task_id, "t1");
    EXPECT_EQ(records[0].objective_id, "obj");
    EXPECT_EQ(records[0].review, "Looks right");
    EXPECT_EQ(records[0].summary, "Changed the constant");
    EXPECT_EQ(records[0].human_decision, "accepted");
    ASSERT_EQ(learned.size(), 1u);
    EXPECT_EQ(learned[0].summary, "Owner Node recorded a local learning candidate");
    // The event's detail must be exactly the id of the stored record, which ties the two together.
    EXPECT_EQ(dump_compact(learned[0].detail), R"({"recordId":")" + records[0].id + "\"}");
  }
}

}  // namespace
}  // namespace bv::scheduler

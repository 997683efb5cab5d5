/*
 * Follows approvals from the stored action to their effect on a task. The Decisions fixture
 * creates actions directly in the database and answers them through the decide_pending_action
 * command, then compares the action's status, the grants, the permission log and the events.
 * Resume builds on it with an engine whose waiting phases lead to resume_after_approval: a task is
 * parked, its action is decided through the same command, and the next step reads the stored
 * decision and picks the phase to go on with. The last tests cover a wait without an action and
 * the bounds on recorded failures.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "engine/engine_commands.hpp"
#include "engine/scheduler.hpp"
#include "exec/grants.hpp"
#include "support/engine_app.hpp"

namespace bv::scheduler {
namespace {

using policy::RiskLevel;

// Decisions through decide_pending_action on a real database file.
struct Decisions : ::testing::Test {
  test::EngineApp app;
  ipc::Dispatcher d;
  std::string ws;

  void SetUp() override {
    std::filesystem::create_directories(app.tmp / "ws");
    ws = std::filesystem::canonical(app.tmp / "ws").string();
    // Full access keeps the workspace check out of the way; the test about a foreign workspace
    // switches it back to selected.
    app.sessions->set_access_mode("full");
    app.objective("obj", ws);
    app.task("t1", "obj", "waiting_approval");
    engine_commands::register_engine_commands(d, app.state, {});
    d.open();
  }
  // Capability, command class and payload stay fixed, so the tests differ in risk, task and kind
  // alone. Passing nullopt as the task makes an action that belongs to the objective only.
  PendingAction action(RiskLevel level, std::optional<std::string> task = std::string("t1"),
                       const std::string& kind = "changeset") {
    auto risk = policy::RiskAssessment::make(level, policy::CommandClass::ProjectWrite, "edit", "Writes files");
    return create_action(*app.engine, std::string("obj"), task, kind, Json{{"summary", "s"}}, risk, "Apply it");
  }
  // Sends the decision by command name and waits for the reply, so refusals come back as error
  // text. The default confirmation is a JSON null, meaning that the user typed nothing.
  ipc::Reply decide(const std::string& id, bool approve, const std::string& scope, Json confirmation = nullptr) {
    return d.call_and_wait("decide_pending_action",
                           Json{{"id", id}, {"approve", approve}, {"scope", scope}, {"confirmation", confirmation}});
  }
  std::vector<policy::ApprovalGrant> grants() {
    return app.engine->with([](db::Connection& c) { return policy::list_grants(c); });
  }
  // The table test takes the last element as the newest event.
  std::vector<events::EngineeringEvent> decision_events() {
    return app.engine->with([](db::Connection& c) { return events::list(c, std::string("obj"), 50); });
  }
};

TEST_F(Decisions, DecisionTable) {
  struct Case {
    RiskLevel level;
    bool has_task;
    bool approve;
    const char* scope;
    Json confirmation;
    const char* error;        // null: decided
    const char* grant_scope;  // null: no grant
  };
  // Up to R3 an approval needs no typed word, and a task or workspace scope leaves a grant. From
  // R4 on the word must be exactly CONFIRM: lower case or a leading blank is refused. Even then a
  // workspace scope approves this one action without leaving a grant. Rejections go through
  // whatever the scope says and without confirmation.
  const Case cases[] = {
      {RiskLevel::R2, true, true, "once", nullptr, nullptr, nullptr},
      {RiskLevel::R3, true, true, "workspace", nullptr, nullptr, "workspace"},
      {RiskLevel::R1, true, true, "task", nullptr, nullptr, "task"},
      {RiskLevel::R2, false, true, "task", nullptr, "This action is not bound to a task", nullptr},
      {RiskLevel::R2, true, true, "forever", nullptr, "Scope must be once, task or workspace", nullptr},
      {RiskLevel::R4, true, true, "once", "confirm", kNeedsConfirm.data(), nullptr},
      {RiskLevel::R5, true, true, "once", " CONFIRM", kNeedsConfirm.data(), nullptr},
      {RiskLevel::R4, true, true, "workspace", "CONFIRM", nullptr, nullptr},
      {RiskLevel::R5, true, false, "", nullptr, nullptr, nullptr},
      {RiskLevel::R2, true, false, "nonsense", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Grants are listed for the whole database, so one left by an earlier row would be counted in
    // this one. Events are kept, which is why they are compared with the count taken next.
    app.sql("DELETE FROM approval_grants");
    const auto before_events = decision_events().size();
    // Each row needs a fresh action, because an action can be decided only once.
    PendingAction a = action(c.level, c.has_task ? std::optional<std::string>("t1") : std::nullopt);
    ipc::Reply r = decide(a.id, c.approve, c.scope, c.confirmation);
    const std::string label = std::string(c.scope) + " " + a.risk;
    const auto g = grants();
    if (c.error) {
      EXPECT_FALSE(r.ok) << label;
      EXPECT_EQ(r.error, c.error) << label;
      // A refused decision changes nothing: the action stays pending and can be answered again,
      // with no event and no grant.
      EXPECT_EQ(get_action(*app.engine, a.id).status, "pending") << label;
      EXPECT_EQ(decision_events().size(), before_events) << label;
      EXPECT_TRUE(g.empty()) << label;
      continue;
    }
    ASSERT_TRUE(r.ok) << label << ": " << r.error;
    EXPECT_EQ(r.value["status"], c.approve ? "approved" : "rejected") << label;
    const auto evs = decision_events();
    // Exactly one event per decision. It is asserted so that back() below is sure to be this row's
    // event.
    ASSERT_EQ(evs.size(), before_events + 1) << label;
    EXPECT_EQ(evs.back().kind, c.approve ? "tool.approved" : "tool.rejected");
    // The scope is quoted as it was sent, even when it means nothing: the last row gives "Rejected
    // changeset (nonsense)".
    EXPECT_EQ(evs.back().summary, std::string(c.approve ? "Approved" : "Rejected") + " changeset (" + c.scope + ")");
    EXPECT_EQ(dump_compact(evs.back().detail), R"({"capability":"edit","risk":")" + a.risk + R"("})");
    if (c.grant_scope) {
      ASSERT_EQ(g.size(), 1u) << label;
      EXPECT_EQ(g[0].scope, c.grant_scope);
      // A task grant is bound to the task's id, a workspace grant to the resolved folder path.
      EXPECT_EQ(g[0].subject, std::string(c.grant_scope) == "task" ? std::string("t1") : ws);
      EXPECT_EQ(g[0].capability, "edit");
      // The grant reaches no higher than the action that led to it: the R3 row leaves a grant up
      // to R3.
      EXPECT_EQ(g[0].max_risk, a.risk);
    } else {
      EXPECT_TRUE(g.empty()) << label;
    }
  }
}

TEST_F(Decisions, DecidedOnceAndLoggedOnce) {
  PendingAction a = action(RiskLevel::R2);
  ASSERT_TRUE(decide(a.id, true, "once").ok);
  // Both sizes are taken after the first decision, so any growth must come from the second one.
  const auto log_size = app.sessions->list_permissions().size();
  const auto event_count = decision_events().size();
  // The opposite answer, so that a second decision overwriting the first would show in the status.
  ipc::Reply again = decide(a.id, false, "once");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error, "This action was already decided");
  EXPECT_EQ(get_action(*app.engine, a.id).status, "approved");
  EXPECT_EQ(app.sessions->list_permissions().size(), log_size);
  EXPECT_EQ(decision_events().size(), event_count);
  const auto log = app.sessions->list_permissions();
  // Found by the action's id, so the check does not depend on the order of the log.
  auto it = std::find_if(log.begin(), log.end(), [&](const auto& e) { return e.proposal_id == a.id; });
  ASSERT_NE(it, log.end());
  EXPECT_EQ(it->kind, "engine changeset");
  EXPECT_EQ(it->decision, "approved");
  EXPECT_EQ(it->detail, "scope once; risk R2");
  EXPECT_FALSE(decide("no-such-id", true, "once").ok);
}

// What a kill leaves: actions stored before any runtime named them. Those no runtime names
// are withdrawn; the one a runtime names stays, whether its task waits or was cut off
// before it did; the objective's integration action is bound to no task and stays.
TEST_F(Decisions, ActionsNoRuntimeNamesAreWithdrawn) {
  app.task("t2", "obj", "active");
  app.task("t3", "obj", "active");
  // t1 gets two actions, of which its runtime will name one. t2 has one that is named, and t3 one
  // that is not.
  const PendingAction waited = action(RiskLevel::R2);
  const PendingAction named_of_cut = action(RiskLevel::R2, std::string("t2"));
  const PendingAction orphan_of_waiting = action(RiskLevel::R2);
  const PendingAction orphan_of_cut = action(RiskLevel::R2, std::string("t3"));
  const PendingAction integration = action(RiskLevel::R2, std::nullopt, "integration");
  const PendingAction decided = action(RiskLevel::R2, std::string("t3"));
  // Already decided, so the withdrawal must neither count it nor change its status.
  ASSERT_TRUE(decide(decided.id, false, "once").ok);
  // The runtime is written as raw JSON, because the pendingActionId key is what ties an action to
  // its task.
  app.sql("UPDATE engineering_tasks SET runtime = '{\"pendingActionId\":\"" + waited.id + "\"}' WHERE id = 't1'");
  app.sql("UPDATE engineering_tasks SET runtime = '{\"pendingActionId\":\"" + named_of_cut.id + "\"}' WHERE id = 't2'");
  // An unreadable runtime names no action. It must not make the withdrawal fail either, so t3's
  // open action is withdrawn.
  app.sql("UPDATE engineering_tasks SET runtime = 'not json' WHERE id = 't3'");

  // Two: the second action of t1 and the open one of t3.
  EXPECT_EQ(withdraw_orphaned_actions(*app.engine), 2);
  std::vector<std::string> left;
  for (const auto& a : list_pending(*app.engine, std::string("obj"))) left.push_back(a.id);
  // The list comes newest first, the reverse of the order of creation above.
  EXPECT_EQ(left, (std::vector<std::string>{integration.id, named_of_cut.id, waited.id}));
  EXPECT_EQ(get_action(*app.engine, orphan_of_waiting.id).status, "withdrawn");
  EXPECT_EQ(get_action(*app.engine, orphan_of_cut.id).status, "withdrawn");
  EXPECT_EQ(get_action(*app.engine, decided.id).status, "rejected");
  // A withdrawn action cannot be decided any more.
  EXPECT_EQ(decide(orphan_of_cut.id, true, "once").error, kAlreadyDecided);
  // Withdrawn actions are no longer pending, so a second run finds nothing to do.
  EXPECT_EQ(withdraw_orphaned_actions(*app.engine), 0);
}

TEST_F(Decisions, ForeignRiskTextAndUnreadablePayload) {
  PendingAction a = action(RiskLevel::R2);
  // Written past create_action, which would store neither a level outside the known ones nor a
  // payload that does not parse.
  app.sql("UPDATE pending_actions SET risk = 'R9', payload = '{broken' WHERE id = '" + a.id + "'");
  // A payload that cannot be parsed reads as null, so the action can still be loaded and decided.
  EXPECT_TRUE(get_action(*app.engine, a.id).payload.is_null());
  ipc::Reply r = decide(a.id, true, "once");
  // The action was created as R2, which needs no typed word. With a level it does not know, the
  // command asks for CONFIRM, as it does for the high ones.
  EXPECT_EQ(r.error, kNeedsConfirm);
  EXPECT_TRUE(decide(a.id, true, "once", "CONFIRM").ok);
}

TEST_F(Decisions, LongReasonStillLogs) {
  auto risk = policy::RiskAssessment::make(RiskLevel::R2, policy::CommandClass::ProjectWrite, "edit", "w");
  PendingAction a = create_action(*app.engine, std::string("obj"), std::string("t1"), "commands", Json::object(), risk,
                                  std::string(3000, 'x') + std::string(3000, '\xE4'));  // invalid UTF-8 tail too
  ipc::Reply r = decide(a.id, true, "once");
  EXPECT_TRUE(r.ok) << r.error;
}

TEST_F(Decisions, ATaskFromAnotherWorkspaceIsRefused) {
  // No folder has been added, so the workspace is outside the selected ones. The action is stored
  // without passing that check, and the decision is what gets refused.
  app.sessions->set_access_mode("selected");
  PendingAction a = action(RiskLevel::R2);
  ipc::Reply r = decide(a.id, true, "once");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(get_action(*app.engine, a.id).status, "pending");
}

// Parking and resuming a task in each waiting phase.
struct Resume : Decisions {
  std::vector<std::string> failed_for_good;
  std::unique_ptr<Engine> engine() {
    PhaseTable p;
    // The waiting phases share one handler, so what step does next depends on the stored phase and
    // the decision, not on the table.
    for (const char* phase : {"await_edit", "await_commands", "await_validation", "await_acceptance"})
      p[phase] = [](PhaseContext& ctx) { return ctx.engine.resume_after_approval(ctx.objective, ctx.task, ctx.runtime); };
    auto e = std::make_unique<Engine>(*app.engine, *app.store, "obj", nullptr, p);
    // Replaces the engine's final failure with one that marks the task failed and keeps the
    // reason, so the test can read the text the engine passed on.
    e->fail_final = [this](Engine& eng, const engineering::EngineeringObjective&,
                           const engineering::EngineeringTask& task, TaskRuntime&, const std::string& reason) {
      eng.store().fail_task_final(task.id, reason);
      failed_for_good.push_back(reason);
      return Step::blocked(reason);
    };
    return e;
  }
  // Brings t1 into the given waiting phase. The status is reset first because the previous row may
  // have left the task failed or waiting. wait changes r, which must then be saved, since step
  // works from the stored runtime.
  Step park(Engine& e, const std::string& phase, const std::string& kind) {
    TaskRuntime r;
    r.phase = "validate";
    r.summary = "Changed the greeting";
    // One pending command, so that approving, which keeps it, can be told from declining, which
    // drops it.
    r.pending_commands.push_back({"npm", {"run", "build"}, ""});
    app.sql("UPDATE engineering_tasks SET status = 'active' WHERE id = 't1'");
    auto risk = policy::RiskAssessment::make(RiskLevel::R2, policy::CommandClass::ProjectWrite, kind, "Needs a yes");
    Step s = e.wait(app.store->get_objective("obj"), app.store->get_task("t1"), r, phase, kind, Json::object(), risk,
                    "Decide " + kind);
    e.save_runtime("t1", r);
    return s;
  }
};

TEST_F(Resume, EachWaitingPhaseApprovedAndDeclined) {
  struct Case {
    const char* phase;
    const char* kind;
    bool approve;
    const char* next_phase;
    Step::Kind result;
    const char* status;
  };
  // Approval moves on to the work that was waiting. A declined edit goes back to implement, and
  // declined commands are skipped in favour of validation. Declined validation leads to a second
  // wait, for manual acceptance, and declining that ends the task.
  const Case cases[] = {
      {"await_edit", "changeset", true, "apply", Step::Kind::Advanced, "active"},
      {"await_edit", "changeset", false, "implement", Step::Kind::Advanced, "active"},
      {"await_commands", "commands", true, "commands", Step::Kind::Advanced, "active"},
      {"await_commands", "commands", false, "validate", Step::Kind::Advanced, "active"},
      {"await_validation", "validation", true, "validate", Step::Kind::Advanced, "active"},
      {"await_validation", "validation", false, "await_acceptance", Step::Kind::Waiting, "waiting_approval"},
      {"await_acceptance", "manual_acceptance", true, "complete", Step::Kind::Advanced, "active"},
      {"await_acceptance", "manual_acceptance", false, "await_acceptance", Step::Kind::Blocked, "failed"},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.phase) + (c.approve ? " approved" : " declined");
    // A new engine for each row, so nothing but the database carries over.
    auto e = engine();
    Step parked = park(*e, c.phase, c.kind);
    ASSERT_EQ(parked.kind, Step::Kind::Waiting);
    EXPECT_EQ(app.store->get_task("t1").status, engineering::TaskStatus::WaitingApproval);
    const auto objective = app.store->get_objective("obj");
    // Undecided: the same action again, nothing changed.
    const std::string stored = dump_compact(e->load_runtime("t1").to_json());
    Step still = e->step(objective, app.store->get_task("t1"));
    ASSERT_EQ(still.kind, Step::Kind::Waiting) << label;
    EXPECT_EQ(still.action->id, parked.action->id);
    EXPECT_EQ(dump_compact(e->load_runtime("t1").to_json()), stored);

    ASSERT_TRUE(decide(parked.action->id, c.approve, "once").ok) << label;
    // The task is read again because wait changed its status after park had loaded it.
    Step s = e->step(objective, app.store->get_task("t1"));
    EXPECT_EQ(s.kind, c.result) << label;
    TaskRuntime r = e->load_runtime("t1");
    EXPECT_EQ(r.phase, c.next_phase) << label;
    EXPECT_EQ(std::string(engineering::status_text(app.store->get_task("t1").status)), c.status) << label;
    const std::string phase = c.phase;
    if (phase == "await_edit" && !c.approve) {
      EXPECT_FALSE(r.pending_changeset);
      EXPECT_EQ(r.attempt_notes.back(), "User rejected the edit");
      EXPECT_NE(r.last_failure->find("The user rejected the proposed change."), std::string::npos);
    }
    if (phase == "await_commands") {
      // Empty exactly when declined: an approved list must survive, since the commands phase still
      // has to run it.
      EXPECT_EQ(r.pending_commands.empty(), !c.approve) << label;
    }
    if (phase == "await_validation" && c.approve) {
      EXPECT_TRUE(r.validation_approved);
    }
    if (phase == "await_validation" && !c.approve) {
      const PendingAction second = *s.action;
      EXPECT_EQ(second.kind, "manual_acceptance");
      EXPECT_EQ(second.risk, "R2");
      EXPECT_EQ(second.payload["reason"], "Validation commands were declined, so there is no automated evidence.");
      EXPECT_EQ(second.payload["summary"], "Changed the greeting");
      // The runtime has to name the new action in place of the answered one, or
      // withdraw_orphaned_actions would take it for an orphan.
      EXPECT_EQ(r.pending_action_id, second.id);
    }
    if (phase == "await_acceptance" && c.approve) {
      EXPECT_TRUE(r.human_acceptance);
    }
    if (phase == "await_acceptance" && !c.approve) {
      ASSERT_EQ(failed_for_good.size(), 1u);
      EXPECT_NE(failed_for_good[0].find("Manual acceptance was declined by the user"), std::string::npos);
    }
    // Once the wait is over the id is cleared, so a later wait cannot pick up an old answer.
    // Declined validation is the exception, as it is already waiting again.
    if (s.kind != Step::Kind::Waiting) {
      EXPECT_FALSE(r.pending_action_id) << label;
    }
    failed_for_good.clear();
  }
}

TEST_F(Resume, WaitingWithoutAnActionFailsEveryTime) {
  auto e = engine();
  TaskRuntime r;
  r.phase = "await_edit";
  e->save_runtime("t1", r);
  // Twice, because the first failure must not change the stored runtime in a way that lets the
  // second step pass.
  for (int i = 0; i < 2; ++i) {
    try {
      e->step(app.store->get_objective("obj"), app.store->get_task("t1"));
      FAIL();
    } catch (const Error& err) {
      EXPECT_STREQ(err.what(), "Task is waiting without a recorded action");
    }
  }
  EXPECT_EQ(e->load_runtime("t1").phase, "await_edit");
}

TEST_F(Resume, FailureNotesKeepTheNewestSixAndTheFirstFailure) {
  auto e = engine();
  TaskRuntime r;
  const auto task = app.store->get_task("t1");
  // 14,004 bytes, longer than both bounds: the first failure keeps 1,000 of them and the last one
  // 12,000. The note of 700 is cut to 600.
  const std::string long_failure = std::string(14000, 'f') + "tail";
  e->record_failure(task, r, long_failure, std::string(700, 'n'));
  EXPECT_EQ(r.first_failure->size(), 1000u);
  EXPECT_EQ(r.last_failure->size(), 12000u);
  EXPECT_EQ(r.attempt_notes[0].size(), 600u);
  // With the one above this makes seven notes. Six are kept, so the oldest goes and "note 2"
  // becomes the first.
  for (int i = 2; i <= 7; ++i) e->record_failure(task, r, "failure " + std::to_string(i), "note " + std::to_string(i));
  EXPECT_EQ(r.attempt_notes.size(), 6u);
  EXPECT_EQ(r.attempt_notes.front(), "note 2");
  EXPECT_EQ(r.last_failure, "failure 7");
  // Later failures replace last_failure but leave the first one as it was.
  EXPECT_EQ(r.first_failure->substr(0, 3), "fff");
  EXPECT_EQ(r.phase, "implement");
}

}  // namespace
}  // namespace bv::scheduler

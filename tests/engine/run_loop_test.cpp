/*
 * Runs the engine's objective loop against a real database with scripted phases, checking the
 * order of steps, the events sent and the outcome returned. RunLoop builds engines directly; a
 * phase handler changes the runtime's phase, the engine stores it, and the next turn looks up the
 * handler for that phase. RunCommands puts the same fixture behind a dispatcher to check the
 * commands, the event channel and the flag that admits one run at a time. Tasks must be seeded
 * before a run starts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "changes/diff.hpp"
#include "engine/approval_view.hpp"
#include "engine/engine_commands.hpp"
#include "engine/scheduler.hpp"
#include "fakes/fake_channel.hpp"
#include "store/settings.hpp"
#include "support/engine_app.hpp"

namespace bv::scheduler {
namespace {

using engineering::TaskStatus;

TaskRuntime with_phase(const std::string& phase) {
  TaskRuntime r;
  r.phase = phase;
  return r;
}

// The run loop on a real database file with scripted phases: "implement" moves a task to
// "apply", "apply" to "complete", and "complete" completes it in the store.
struct RunLoop : ::testing::Test {
  test::EngineApp app;
  // Guards stepped and seen, because the steps of a parallel round run at the same time. Tests
  // read both without the lock, which is fine only after run_objective has returned.
  std::mutex mu;
  std::vector<std::string> stepped;  // "<task>:<phase>" in the order steps began
  std::vector<events::EngineeringEvent> seen;
  // The engine holds a pointer to this flag, so a phase handler can set it in the middle of a run.
  std::atomic<bool> stop{false};

  void SetUp() override { app.objective("obj", app.tmp.path()); }

  void note(const PhaseContext& ctx, const char* phase) {
    std::lock_guard<std::mutex> lock(mu);
    stepped.push_back(ctx.task.id + ":" + phase);
  }

  PhaseTable phases() {
    PhaseTable p;
    p["implement"] = [this](PhaseContext& ctx) {
      note(ctx, "implement");
      ctx.runtime.phase = "apply";
      return Step::advanced();
    };
    p["apply"] = [this](PhaseContext& ctx) {
      note(ctx, "apply");
      ctx.runtime.phase = "complete";
      return Step::advanced();
    };
    p["complete"] = [this](PhaseContext& ctx) {
      note(ctx, "complete");
      // Completion has to reach the store here: the table has no "done" entry, so the new phase
      // alone gives the loop nothing to run.
      ctx.engine.store().complete_task(ctx.task.id, "Checked by the script");
      ctx.runtime.phase = "done";
      return Step::completed();
    };
    return p;
  }

  // The event sink and the stop flag both point into the fixture, so a returned engine must not
  // outlive the test.
  std::unique_ptr<Engine> engine(PhaseTable p) {
    auto e = std::make_unique<Engine>(*app.engine, *app.store, "obj",
             [this](const events::EngineeringEvent& ev) {
               std::lock_guard<std::mutex> lock(mu);
               seen.push_back(ev);
             },
             std::move(p));
    e->set_stop_flag(&stop);
    // Reports the number of tasks it was given, so "2 done" proves both that the finisher ran and
    // that it received the full list.
    e->set_finisher([](Engine&, const engineering::EngineeringObjective&,
                      const std::vector<engineering::EngineeringTask>& tasks,
                      const settings::EngineSettings&) { return RunOutcome::complete(std::to_string(tasks.size()) + " done"); });
    return e;
  }

  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : seen) out.push_back(e.kind);
    return out;
  }
  void workers(std::uint32_t n) {
    app.engine->with([&](db::Connection& c) { settings::save_parallel_workers(c, n); });
  }
  std::string runtime_phase(const std::string& task) {
    // Loads through a new engine with no phases, so the value comes from the database and not from
    // the memory of the engine that ran.
    return engine({})->load_runtime(task).phase;
  }
};

TEST_F(RunLoop, RunsTasksToTheFinisherOneAtATime) {
  app.task("a", "obj", "pending");
  app.task("b", "obj", "pending");
  auto e = engine(phases());
  RunOutcome out = e->run_objective(60);
  EXPECT_EQ(dump_compact(out.to_json()), R"({"state":"objectiveComplete","summary":"2 done"})");
  // Task a goes through all three phases before b is claimed; the loop does not alternate between
  // them.
  EXPECT_EQ(stepped, (std::vector<std::string>{"a:implement", "a:apply", "a:complete", "b:implement", "b:apply",
                                               "b:complete"}));
  // A claim is announced before the task's first step.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"task.started", "task.started"}));
  EXPECT_EQ(seen[0].summary, "Started: Implement the change");
  EXPECT_EQ(seen[0].detail, Json::parse(R"({"attempt":1})"));
}

TEST_F(RunLoop, StepLimitCountsTurns) {
  app.task("a", "obj", "pending");
  auto e = engine(phases());
  // The two turns are implement and apply. The stored phase is then "complete", but its handler
  // has not run yet.
  EXPECT_EQ(dump_compact(e->run_objective(2).to_json()), R"({"state":"stepLimit","steps":2})");
  EXPECT_EQ(stepped.size(), 2u);
  EXPECT_EQ(runtime_phase("a"), "complete");
  // The next run goes on from the stored runtime; the task in flight is not announced again.
  seen.clear();
  EXPECT_EQ(e->run_objective(60).state, RunOutcome::State::ObjectiveComplete);
  // The second run takes up at the stored phase, so neither implement nor apply is repeated.
  EXPECT_EQ(stepped.back(), "a:complete");
  EXPECT_TRUE(kinds().empty());
}

TEST_F(RunLoop, StopTakesEffectAfterTheStepStored) {
  app.task("a", "obj", "pending");
  PhaseTable p = phases();
  p["implement"] = [this](PhaseContext& ctx) {
    note(ctx, "implement");
    // The flag is raised before the phase changes, yet the step still finishes and "apply" is
    // stored. Stopping is checked between steps, so no work of the current one is lost.
    stop = true;  // the user presses stop while the step runs
    ctx.runtime.phase = "apply";
    return Step::advanced();
  };
  auto e = engine(p);
  const Json out = e->run_objective(60).to_json();
  EXPECT_EQ(dump_compact(out), R"({"state":"stopped","reason":"Stopped by user; state was preserved"})");
  EXPECT_EQ(runtime_phase("a"), "apply");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().kind, "task.progress");
  EXPECT_EQ(seen.back().summary, "Stopped by user at a safe boundary");
  // The stop concerns the whole run, so the event names no task.
  EXPECT_FALSE(seen.back().task_id);
}

TEST_F(RunLoop, StepErrorsAndBlocksEndTheRunBlocked) {
  struct Case {
    const char* stored_phase;
    // When null, no handler is registered and the stored phase cannot be found.
    std::function<Step(PhaseContext&)> phase;
    const char* kind;
    const char* summary;
    const char* reason;
  };
  // Thrown errors, whether the engine's own type or a standard exception, are reported as
  // task.failed with a "Paused: " prefix. A step that returns blocked gives objective.blocked with
  // its text unchanged. All of them end the run as Blocked.
  const Case cases[] = {
      {"Implement", nullptr, "task.failed", "Paused: Unknown task phase Implement", "Unknown task phase Implement"},
      {"apply", [](PhaseContext&) -> Step { throw Error("Disk full"); }, "task.failed", "Paused: Disk full", "Disk full"},
      {"apply", [](PhaseContext&) -> Step { throw std::runtime_error("fault"); }, "task.failed", "Paused: fault",
       "fault"},
      {"apply", [](PhaseContext&) { return Step::blocked("Task failed for good"); }, "objective.blocked",
       "Task failed for good", "Task failed for good"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(++n);
    // Retires the tasks of earlier cases, so the newly added one is the only candidate.
    app.sql("UPDATE engineering_tasks SET status = 'complete'");
    app.task(id, "obj", "active");
    auto e = engine({});
    // Stores the starting phase before the run, which is how the loop comes to enter at "apply" or
    // at an unknown name.
    e->save_runtime(id, with_phase(c.stored_phase));
    PhaseTable p;
    if (c.phase) p["apply"] = c.phase;
    seen.clear();
    auto run = engine(p);
    RunOutcome out = run->run_objective(60);
    EXPECT_EQ(out.state, RunOutcome::State::Blocked) << c.reason;
    EXPECT_EQ(out.text, c.reason);
    // The task is already active, so there is no task.started event and the single event is the
    // failure.
    ASSERT_EQ(seen.size(), 1u) << c.reason;
    EXPECT_EQ(seen[0].kind, c.kind);
    EXPECT_EQ(seen[0].summary, c.summary);
    EXPECT_EQ(seen[0].task_id, std::optional<std::string>(id));
  }
}

TEST_F(RunLoop, WaitingTaskIsSteppedAloneAndReturnsItsAction) {
  // Three workers leave room to claim b as well, so b staying untouched is due to the waiting task
  // and not to a lack of capacity.
  workers(3);
  app.task("a", "obj", "waiting_approval");
  app.task("b", "obj", "pending");
  policy::RiskAssessment risk = policy::RiskAssessment::make(policy::RiskLevel::R2, policy::CommandClass::ProjectWrite,
                                                             "edit", "Writes files");
  // The action is really stored, because the phase below fetches it again by id.
  const PendingAction action =
      create_action(*app.engine, std::string("obj"), std::string("a"), "changeset", Json::object(), risk, "Apply the edit");
  auto e0 = engine({});
  TaskRuntime parked = with_phase("await_edit");
  // Links the parked task to its action; the handler dereferences this id, so it must be set
  // before the run.
  parked.pending_action_id = action.id;
  e0->save_runtime("a", parked);
  PhaseTable p;
  p["await_edit"] = [&](PhaseContext& ctx) {
    note(ctx, "await_edit");
    return Step::waiting(get_action(ctx.engine.db(), *ctx.runtime.pending_action_id));
  };
  auto e = engine(p);
  const Json out = e->run_objective(60).to_json();
  EXPECT_EQ(out["state"], "waitingApproval");
  EXPECT_EQ(out["action"]["id"], action.id);
  EXPECT_EQ(stepped, std::vector<std::string>{"a:await_edit"});  // b was not claimed beside it
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "tool.approval_required");
  EXPECT_EQ(seen[0].summary, "Apply the edit");
  EXPECT_EQ(dump_compact(seen[0].detail),
            R"({"actionId":")" + action.id + R"(","kind":"changeset","risk":"R2"})");
}

TEST_F(RunLoop, ParallelRoundRunsStepsTogetherAndTakesResultsInClaimOrder) {
  workers(2);
  app.task("a", "obj", "active");
  app.task("b", "obj", "active");
  // Each step waits until both have begun: only steps running at the same time get past.
  std::mutex m;
  std::condition_variable cv;
  int begun = 0;
  auto together = [&] {
    std::unique_lock<std::mutex> lock(m);
    ++begun;
    cv.notify_all();
    // The predicate is checked before sleeping, so the step that arrives second returns at once
    // and a notification sent early is not missed. The five-second limit turns a sequential run
    // into a failed expectation instead of a hang.
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return begun >= 2; });
  };
  PhaseTable p;
  p["implement"] = [&](PhaseContext& ctx) -> Step {
    EXPECT_TRUE(together()) << "steps of a round did not run at the same time";
    // The two steps end differently: a blocks and b waits for approval. Whichever finishes first,
    // a was claimed first, so its result decides the outcome.
    if (ctx.task.id == "a") return Step::blocked("First task blocked");
    const auto risk =
        policy::RiskAssessment::make(policy::RiskLevel::R2, policy::CommandClass::ProjectWrite, "edit", "Writes files");
    return Step::waiting(create_action(ctx.engine.db(), std::string("obj"), ctx.task.id, "changeset", Json::object(),
                                       risk, "Apply the edit"));
  };
  auto e = engine(p);
  RunOutcome out = e->run_objective(60);
  EXPECT_EQ(out.state, RunOutcome::State::Blocked);
  EXPECT_EQ(out.text, "First task blocked");
  // The approval event of b is still sent after the block, so the result of the second step is not
  // dropped.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"objective.blocked", "tool.approval_required"}));
  EXPECT_EQ(seen[0].task_id, std::optional<std::string>("a"));
}

TEST_F(RunLoop, ParallelRoundWithNothingToDoFinishes) {
  workers(4);
  auto e = engine(phases());
  // With no task to claim, the parallel path must end in the same answer as finishing an empty
  // objective rather than keep looping.
  EXPECT_EQ(dump_compact(e->run_objective(60).to_json()), R"({"state":"blocked","reason":"The objective has no tasks"})");
}

TEST_F(RunLoop, FinishingWithoutWorkLeft) {
  struct Case {
    std::vector<const char*> statuses;
    const char* reason;  // null: the finisher answers
  };
  // In the first row two tasks are pending and one has failed; the message counts the two waiting
  // ones and takes precedence over the plain failure text. In the last row both tasks are
  // cancelled, which does not block, so the finisher answers with "2 done".
  const Case cases[] = {
      {{"complete", "complete", "failed", "pending", "pending"}, "2 task(s) are waiting on failed, blocked or exhausted dependencies"},
      {{"complete", "failed"}, "A task failed or is blocked; reopen it after addressing the cause"},
      {{"blocked"}, "A task failed or is blocked; reopen it after addressing the cause"},
      {{}, "The objective has no tasks"},
      {{"cancelled", "cancelled"}, nullptr},
  };
  auto e = engine({});
  for (const auto& c : cases) {
    std::vector<engineering::EngineeringTask> tasks;
    for (const char* s : c.statuses) {
      engineering::EngineeringTask t;
      t.status = *engineering::parse_status(s);
      tasks.push_back(t);
    }
    // Called directly with tasks built in memory, so each combination of statuses can be tried
    // without storing it.
    RunOutcome out = e->finish_objective(app.store->get_objective("obj"), tasks, {});
    if (c.reason) {
      EXPECT_EQ(out.state, RunOutcome::State::Blocked);
      EXPECT_EQ(out.text, c.reason);
    } else {
      EXPECT_EQ(out.state, RunOutcome::State::ObjectiveComplete);
      EXPECT_EQ(out.text, "2 done");
    }
  }
  // A stored integration summary answers at once, without the finisher or an event.
  app.put_setting(integration_key("obj"), "Objective complete: 2 task(s).");
  // With the finisher removed, the answer below can only come from the stored summary.
  e->set_finisher(nullptr);
  std::vector<engineering::EngineeringTask> done(1);
  done[0].status = TaskStatus::Complete;
  EXPECT_EQ(e->finish_objective(app.store->get_objective("obj"), done, {}).text, "Objective complete: 2 task(s).");
  // seen is not cleared in this test, so this also covers the table above: none of those calls
  // sent an event.
  EXPECT_TRUE(seen.empty());
}

// The run commands on the same file, through a dispatcher of their own.
struct RunCommands : RunLoop {
  ipc::Dispatcher d;
  test::FakeChannels channels;
  // Consulted through a lambda, so a test can set it after SetUp has registered the commands.
  // While empty, the scripted phases are used.
  std::function<PhaseTable()> table;

  void SetUp() override {
    // The base SetUp creates the objective "obj" that run() names in its requests.
    RunLoop::SetUp();
    app.sessions->set_access_mode("full");
    engine_commands::register_engine_commands(
        d, app.state,
        {[this] { return table ? table() : phases(); },
         [](Engine&, const engineering::EngineeringObjective&, const std::vector<engineering::EngineeringTask>&,
            const settings::EngineSettings&) { return RunOutcome::complete("All checked"); }});
    d.open();
  }
  // The label picks the event channel, which lets two runs in one test keep their events apart.
  ipc::Reply run(Json args, const std::string& label = "events") {
    args["objectiveId"] = "obj";
    args["onEvent"] = channels.handle(label);
    return d.call_and_wait("run_objective", std::move(args), channels.opener());
  }
};

TEST_F(RunCommands, StepLimitIsClamped) {
  EXPECT_EQ(engine_commands::step_limit(std::nullopt), 60u);
  EXPECT_EQ(engine_commands::step_limit(0), 1u);
  EXPECT_EQ(engine_commands::step_limit(400), 400u);
  EXPECT_EQ(engine_commands::step_limit(1000), 400u);
  app.task("a", "obj", "pending");
  // Goes through the command as well: a request for 0 steps still takes one, so the task advances
  // and the run ends at the limit.
  ipc::Reply r = run(Json{{"maxSteps", 0}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(dump_compact(r.value), R"({"state":"stepLimit","steps":1})");
}

TEST_F(RunCommands, EventsReachTheChannelAndOutcomeAnswers) {
  app.task("a", "obj", "pending");
  ipc::Reply r = run(Json::object());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(dump_compact(r.value), R"({"state":"objectiveComplete","summary":"All checked"})");
  auto sent = channels.channel("events")->values();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["kind"], "task.started");
  EXPECT_EQ(sent[0]["taskId"], "a");
  // The command must clear the flag once the run has ended, or later runs would be turned away.
  EXPECT_FALSE(app.run->active.load());
}

TEST_F(RunCommands, OneRunAtATimeAndAStopBeforeARunDoesNotStopIt) {
  // Nothing is running, so the command succeeds but answers false. The request must not linger and
  // stop the run started further down.
  ipc::Reply stopped = d.call_and_wait("stop_objective", Json::object());
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.value, false);

  app.task("a", "obj", "pending");
  std::promise<void> entered;
  std::promise<void> release;
  // The handler is stored in a std::function, which needs copyable captures; a plain future can
  // only be moved, so it is shared.
  auto released = release.get_future().share();
  table = [&, released] {
    PhaseTable p = phases();
    p["implement"] = [&, released](PhaseContext& ctx) {
      // A promise can be fulfilled once, which holds because there is one task and its implement
      // phase runs a single time.
      entered.set_value();
      released.wait();
      ctx.runtime.phase = "apply";
      return Step::advanced();
    };
    return p;
  };
  std::thread first([&] {
    ipc::Reply r = run(Json::object(), "first");
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["state"], "objectiveComplete");  // the earlier stop did not stop it
  });
  // Waits until the first run is inside its step. Without this, the second request could arrive
  // before the flag is taken and start a run itself.
  entered.get_future().wait();
  ipc::Reply second = run(Json::object(), "second");
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.error, "The engineering engine is already running");
  // Must come before join(), since the first run is blocked on this promise and would never end.
  release.set_value();
  first.join();
  EXPECT_FALSE(app.run->active.load());
}

TEST_F(RunCommands, AFailedRunFreesTheFlag) {
  app.task("a", "obj", "pending");
  app.sql("DROP TABLE engineering_tasks");  // the loop's listing fails
  ipc::Reply r = run(Json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(app.run->active.load());
  // An unknown objective is a different failure from the dropped table, and it must leave the flag
  // clear as well.
  ipc::Reply missing = d.call_and_wait("run_objective", Json{{"objectiveId", "nope"}, {"onEvent", channels.handle("x")}},
                                       channels.opener());
  EXPECT_FALSE(missing.ok);
  EXPECT_FALSE(app.run->active.load());
}

TEST_F(RunCommands, ListsPendingActionsOfOneOrAllObjectives) {
  app.objective("obj2", app.tmp.path());
  const auto risk =
      policy::RiskAssessment::make(policy::RiskLevel::R2, policy::CommandClass::ProjectWrite, "edit", "Writes files");
  auto a1 = create_action(*app.engine, std::string("obj"), std::nullopt, "integration",
                          Json{{"commands", Json::array({"npm test"})}}, risk, "Run the check");
  auto a2 = create_action(*app.engine, std::string("obj2"), std::nullopt, "integration", Json::object(), risk, "Other");
  // A null objectiveId asks for the actions of all objectives; naming one narrows the list to it.
  ipc::Reply all = d.call_and_wait("list_pending_actions", Json{{"objectiveId", nullptr}});
  ASSERT_TRUE(all.ok) << all.error;
  ASSERT_EQ(all.value.size(), 2u);
  EXPECT_EQ(all.value[0]["id"], a2.id);  // newest first
  ipc::Reply one = d.call_and_wait("list_pending_actions", Json{{"objectiveId", "obj"}});
  ASSERT_EQ(one.value.size(), 1u);
  // The payload comes back as a JSON object with its contents intact, not as a string of JSON.
  EXPECT_EQ(dump_compact(one.value[0]["payload"]), R"({"commands":["npm test"]})");
  EXPECT_EQ(one.value[0].begin().key(), "id");
  EXPECT_TRUE(one.value[0]["taskId"].is_null());
  EXPECT_EQ(one.value[0]["status"], "pending");
}

// The stored payload of an edit is redacted; what the interface receives for the card is
// the edit the waiting task will write, verbatim.
TEST_F(RunCommands, TheCardOfAnEditReceivesItVerbatim) {
  app.task("a", "obj", "pending");
  changeset::PreparedChange change;
  change.path = "test/setup.js";
  change.before = "module.exports = {};\n";
  // The first added line looks like a secret assignment and the second is ordinary code with
  // backticks, so the checks below can tell masking one value from altering the whole diff.
  change.after = "const API_KEY=1\nrequire(`fs`).writeFileSync(`marker`,`ran`)\nmodule.exports = {};\n";
  change.added_lines = 2;
  // Computed from the raw texts, this is the diff the user has to see in full.
  const std::string exact = diff::unified(change.path, change.before, change.after);
  table = [&] {
    PhaseTable p;
    p["implement"] = [&](PhaseContext& ctx) {
      changeset::ChangeSet set;
      set.id = "set";
      set.workspace = app.tmp.path().string();
      set.changes = {change};
      set.risk = policy::RiskAssessment::make(policy::RiskLevel::R2, policy::CommandClass::ProjectWrite, "edit",
                                              "Writes files");
      // The complete edit stays in the runtime next to the action. The stored payload loses the
      // key, so the verbatim diff cannot be taken from there.
      ctx.runtime.pending_changeset = set;
      return ctx.engine.wait(ctx.objective, ctx.task, ctx.runtime, "await_edit", "changeset",
                             Json{{"summary", "s"}, {"files", changeset_files(set)}}, set.risk, "Apply edits");
    };
    return p;
  };
  ipc::Reply r = run(Json::object());
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.value["state"], "waitingApproval") << r.value.dump();
  EXPECT_EQ(r.value["action"]["payload"]["files"][0]["diff"], exact);
  EXPECT_EQ(r.value["action"].begin().key(), "id");
  ipc::Reply listed = d.call_and_wait("list_pending_actions", Json{{"objectiveId", "obj"}});
  ASSERT_TRUE(listed.ok) << listed.error;
  ASSERT_EQ(listed.value.size(), 1u);
  // Listing must restore the edit just as the run's own answer did, since a card may be opened
  // from either.
  EXPECT_EQ(listed.value[0]["payload"]["files"][0]["diff"], exact);
  EXPECT_EQ(listed.value[0]["payload"]["summary"], "s");

  // Reads the action straight from the database, without the commands, to see what was really
  // kept.
  const PendingAction stored = get_action(*app.engine, r.value["action"]["id"]);
  const std::string stored_diff = stored.payload["files"][0]["diff"];
  EXPECT_EQ(stored_diff.find("API_KEY=1"), std::string::npos);
  // The neighbouring line survives unchanged in the stored diff, so redaction is limited to the
  // value and does not drop the lines around it.
  EXPECT_NE(stored_diff.find("\n+require(`fs`).writeFileSync(`marker`,`ran`)\n"), std::string::npos) << stored_diff;
}

}  // namespace
}  // namespace bv::scheduler

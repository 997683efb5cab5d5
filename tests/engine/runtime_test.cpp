/*
 * Checks how a task's runtime record moves between JSON text in a database column and its typed
 * form, and how steps, events and run outcomes behave around it. A test plants raw text or saves
 * through an engine, then compares the reloaded record or the raw column, so both paths meet in
 * the one row for t1. Step tests supply small phase functions that change the runtime they are
 * handed; the engine stores that change when the phase returns or throws, but not once its token
 * is cancelled. Events that reach the sink collect in a vector on the fixture.
 */
#include "engine/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json_reader.hpp"
#include "engine/scheduler.hpp"
#include "support/engine_app.hpp"

namespace bv::scheduler {
namespace {

// A task row on a real database file whose runtime column a test writes and reads directly.
struct Runtime : ::testing::Test {
  test::EngineApp app;
  std::vector<events::EngineeringEvent> seen;

  void SetUp() override {
    app.objective("obj", app.tmp.path());
    app.task("t1", "obj", "active");
  }

  // Writes past save_runtime on a connection of its own, so a test can plant text the engine would
  // not produce itself, such as broken JSON or unknown members.
  void put(const std::string& text) {
    db::Connection::open(app.db_file)
        .prepare("UPDATE engineering_tasks SET runtime = ?1 WHERE id = 't1'")
        .bind(1, text)
        .run();
  }
  std::string column() {
    auto c = db::Connection::open(app.db_file);
    auto st = c.prepare("SELECT runtime FROM engineering_tasks WHERE id = 't1'");
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(st.step());
    return st.text(0);
  }
  // The sink captures the fixture, so the engine must not outlive the test. No cancel token is
  // passed here; a test that needs one builds its own engine.
  Engine engine(PhaseTable phases = {}) {
    return Engine(*app.engine, *app.store, "obj", [this](const events::EngineeringEvent& e) { seen.push_back(e); },
                  std::move(phases));
  }
};

TEST_F(Runtime, DecodesStoredTextLeniently) {
  struct Case {
    const char* text;
    const char* phase;  // "" with `empty` is the empty record
    bool empty;
  };
  // The pairs sit on either side of a rule: 4294967295 is the largest 32-bit unsigned value and
  // loads, while 4294967296 loses the whole record, phase included. A repeated key takes its last
  // value, so "apply" then "review" gives "review". Null is accepted for lastFailure but not for
  // summary.
  const Case cases[] = {
      {"{}", "", true},
      {"", "", true},
      {"not json", "", true},
      {"[]", "", true},
      {R"({"phase":"apply","somethingElse":[1,2]})", "apply", false},
      {R"({"phase":"apply","phase":"review"})", "review", false},
      {R"({"phase":"apply","lastFailure":null})", "apply", false},
      {R"({"phase":"apply","requestRounds":4294967295})", "apply", false},
      {R"({"phase":"apply","pendingCommands":[{"program":"npm","extra":1}]})", "apply", false},
      // Any member of the wrong type discards the whole record.
      {R"({"phase":"apply","requestRounds":-1})", "", true},
      {R"({"phase":"apply","requestRounds":4294967296})", "", true},
      {R"({"phase":"apply","requestRounds":1.5})", "", true},
      {R"({"phase":"apply","requestRounds":"1"})", "", true},
      {R"({"phase":"apply","ledger":{"fast":1,"smart":2}})", "", true},
      {R"({"phase":"apply","summary":null})", "", true},
      {R"({"phase":"apply","validationApproved":1})", "", true},
      {R"({"phase":"apply","pendingCommands":[{"args":["x"]}]})", "", true},
      {R"({"phase":"apply","memoryUpdates":[{"kind":"fact","title":"t"}]})", "", true},
      {R"({"phase":"apply","attemptNotes":["a",2]})", "", true},
      {R"({"phase":"apply","lastModel":{"providerId":1}})", "", true},
  };
  auto e = engine();
  // Comparing the full serialised form catches a partly decoded record, which a check of the phase
  // alone would miss.
  const std::string empty_text = dump_compact(TaskRuntime{}.to_json());
  for (const auto& c : cases) {
    put(c.text);
    TaskRuntime r = e.load_runtime("t1");
    EXPECT_EQ(r.phase, c.phase) << c.text;
    if (c.empty) {
      EXPECT_EQ(dump_compact(r.to_json()), empty_text) << c.text;
    }
  }
  // A task id with no row loads as an empty phase instead of throwing.
  EXPECT_EQ(e.load_runtime("no-such-task").phase, "");
}

TEST_F(Runtime, CommandEntryDefaultsAndUnknownMembersDropOnStore) {
  put(R"({"phase":"apply","pendingCommands":[{"program":"npm"}],"somethingElse":true,"ledger":{"fast":1,"smart":2,"deep":3}})");
  auto e = engine();
  TaskRuntime r = e.load_runtime("t1");
  ASSERT_EQ(r.pending_commands.size(), 1u);
  EXPECT_TRUE(r.pending_commands[0].args.empty());
  EXPECT_EQ(r.pending_commands[0].purpose, "");
  EXPECT_EQ(r.ledger.deep, 3u);
  // Saving writes from the typed record, so a member that had no field to load into is gone after
  // one load and save.
  e.save_runtime("t1", r);
  const std::string text = column();
  EXPECT_EQ(text.find("somethingElse"), std::string::npos);
  EXPECT_NE(text.find(R"("phase":"apply")"), std::string::npos);
}

TEST_F(Runtime, StoresAllMembersWithSortedKeys) {
  auto e = engine();
  TaskRuntime r = e.load_runtime("t1");
  r.pending_commands.push_back({"npm", {"test"}, "run the tests"});
  r.memory_updates.push_back({"fact", "Title", "Body"});
  e.save_runtime("t1", r);
  const std::string text = column();
  const Json stored = Json::parse(text);
  // The count includes members that hold null, so leaving out an unset one would fail here.
  ASSERT_EQ(stored.size(), 22u);
  std::vector<std::string> keys;
  // Json keeps members in insertion order, as the RunOutcome test relies on, so this walk sees the
  // order of the stored text rather than one imposed by parsing.
  for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), "appliedChangesets");
  EXPECT_EQ(keys.back(), "validationApproved");
  // Nested records are sorted too.
  EXPECT_NE(text.find(R"({"args":["test"],"program":"npm","purpose":"run the tests"})"), std::string::npos);
  EXPECT_NE(text.find(R"({"body":"Body","kind":"fact","title":"Title"})"), std::string::npos);
  EXPECT_NE(text.find(R"("ledger":{"deep":0,"fast":0,"smart":0})"), std::string::npos);
  for (const char* key : {"pendingActionId", "pendingChangeset", "lastFailure", "lastReport", "lastReview",
                          "lastModel", "firstFailure"})
    EXPECT_TRUE(stored[key].is_null()) << key;
  // The task is marked as driven by the engine.
  auto c = db::Connection::open(app.db_file);
  auto st = c.prepare("SELECT orchestrated FROM engineering_tasks WHERE id = 't1'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.integer(0), 1);
}

TEST_F(Runtime, SizeLimitIsInclusive) {
  auto e = engine();
  TaskRuntime r;
  const std::size_t base = dump_compact(r.to_json()).size();
  // The empty summary already contributes its key and quotes to the base size, and each 'a' adds
  // one byte without escaping, so the text lands exactly on the limit.
  r.summary = std::string(engineering::kMaxRuntimeBytes - base, 'a');
  e.save_runtime("t1", r);
  EXPECT_EQ(column().size(), engineering::kMaxRuntimeBytes);
  const std::string before = column();
  // One byte past the limit must throw, and the row must still hold the earlier text afterwards.
  r.summary += "b";
  try {
    e.save_runtime("t1", r);
    FAIL() << "stored an oversized runtime";
  } catch (const Error& err) {
    EXPECT_STREQ(err.what(), "Task runtime state is too large");
  }
  EXPECT_EQ(column(), before);
}

TEST_F(Runtime, StepDispatchesAndAlwaysStores) {
  std::vector<std::string> ran;
  PhaseTable phases;
  phases["implement"] = [&](PhaseContext& ctx) {
    ran.push_back("implement:" + ctx.task.id);
    ctx.runtime.phase = "apply";
    return Step::advanced();
  };
  // Throws after changing the runtime, to show that the change survives a failing phase.
  phases["apply"] = [&](PhaseContext& ctx) -> Step {
    ran.push_back("apply");
    ctx.runtime.attempt_notes.push_back("tried");
    throw Error("The change could not be applied");
  };
  auto e = engine(phases);
  const auto objective = app.store->get_objective("obj");
  const auto task = app.store->get_task("t1");

  EXPECT_EQ(e.step(objective, task).kind, Step::Kind::Advanced);
  EXPECT_EQ(e.load_runtime("t1").phase, "apply");
  // A phase that changed the record and then failed: the change is kept, the error returned.
  try {
    // The same task object is passed as for the first step, yet "apply" runs now: the phase comes
    // from the stored runtime, not from the caller's copy.
    e.step(objective, task);
    FAIL();
  } catch (const Error& err) {
    EXPECT_STREQ(err.what(), "The change could not be applied");
  }
  EXPECT_EQ(e.load_runtime("t1").attempt_notes, std::vector<std::string>{"tried"});
  EXPECT_EQ(ran, (std::vector<std::string>{"implement:t1", "apply"}));

  // Unknown phases, including a case variant and the finished marker, run nothing and
  // leave the record as it was.
  for (const char* phase : {"Implement", "done", "await_other"}) {
    // The extra member is a probe. It disappears from the column although no phase ran, which
    // shows the record was written back even when the lookup failed, with reviewRounds still 1.
    put(std::string(R"({"phase":")") + phase + R"(","reviewRounds":1,"somethingElse":1})");
    try {
      e.step(objective, task);
      FAIL() << phase;
    } catch (const Error& err) {
      EXPECT_EQ(std::string(err.what()), std::string("Unknown task phase ") + phase);
    }
    TaskRuntime after = e.load_runtime("t1");
    EXPECT_EQ(after.phase, phase);
    EXPECT_EQ(after.review_rounds, 1u);
    EXPECT_EQ(column().find("somethingElse"), std::string::npos);
  }
  // Still the two calls from before the loop, so no unknown name fell through to a registered
  // phase.
  EXPECT_EQ(ran.size(), 2u);
}

TEST_F(Runtime, CancelledStepStoresNothingMore) {
  CancelToken token;
  PhaseTable phases;
  phases["implement"] = [&](PhaseContext& ctx) {
    ctx.runtime.phase = "apply";
    ctx.engine.emit(ctx.task.id, "task.progress", "Working", Json::object());
    token.cancel();  // quit arrives while the phase runs
    ctx.engine.emit(ctx.task.id, "task.progress", "Too late", Json::object());
    return Step::advanced();
  };
  // Built directly so that it can carry the token, which the fixture's helper does not pass.
  Engine e(*app.engine, *app.store, "obj", [this](const events::EngineeringEvent& ev) { seen.push_back(ev); },
           phases, &token);
  // An empty phase is dispatched to "implement", so the phase function above runs.
  put(R"({"phase":"","reviewRounds":1})");
  const std::string before = column();
  // The phase itself returns normally; the step throws because the token was cancelled meanwhile,
  // and the move to "apply" is not stored.
  EXPECT_THROW(e.step(app.store->get_objective("obj"), app.store->get_task("t1")), Error);
  EXPECT_EQ(column(), before);
  // The emit made after the cancel did not reach the sink.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].summary, "Working");
}

TEST_F(Runtime, EmitRecordsThenReachesTheSink) {
  auto e = engine();
  e.emit("t1", "task.progress", "Working", Json{{"b", 1}});
  // An empty kind and one of 65 characters are dropped quietly: emit does not throw, and neither
  // the sink nor the table receives them.
  e.emit(std::nullopt, "", "Bad kind is dropped", Json::object());
  e.emit(std::nullopt, std::string(65, 'k'), "Too long a kind", Json::object());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "task.progress");
  EXPECT_EQ(seen[0].task_id, std::optional<std::string>("t1"));
  EXPECT_EQ(seen[0].objective_id, std::optional<std::string>("obj"));
  const auto stored = app.engine->with([](db::Connection& c) { return events::list(c, std::string("obj"), 10); });
  ASSERT_EQ(stored.size(), 1u);
  // Equal ids show that the sink was given the stored event, not a separate one.
  EXPECT_EQ(stored[0].id, seen[0].id);
}

TEST(RunOutcome, SerialisesWithStateFirst) {
  EXPECT_EQ(dump_compact(RunOutcome::step_limit(60).to_json()), R"({"state":"stepLimit","steps":60})");
  EXPECT_EQ(dump_compact(RunOutcome::blocked("No ready task").to_json()),
            R"({"state":"blocked","reason":"No ready task"})");
  EXPECT_EQ(dump_compact(RunOutcome::stopped("Stopped by user").to_json()),
            R"({"state":"stopped","reason":"Stopped by user"})");
  EXPECT_EQ(dump_compact(RunOutcome::complete("All done").to_json()),
            R"({"state":"objectiveComplete","summary":"All done"})");
  PendingAction a;
  a.id = "a1";
  a.kind = "integration";
  const Json w = RunOutcome::waiting(a).to_json();
  // "action" would come first in sorted order, so this pins the insertion order that puts the
  // state at the front.
  EXPECT_EQ(w.begin().key(), "state");
  EXPECT_EQ(w["action"]["id"], "a1");
}

}  // namespace
}  // namespace bv::scheduler

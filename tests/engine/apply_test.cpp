/*
 * Runs the scheduler's apply phase against a real workspace folder, database and journal. Each
 * test stores a runtime whose phase is apply, usually with a prepared change set pending, takes a
 * step, and then compares the stored runtime, the files on disk and the journal rows. The cases
 * cover a clean write, files that changed in between, a set already or partly written by an
 * earlier run, and permission withdrawn before the write. Preparing a set has to come before the
 * disturbance under test, since the set is built from the files as they are then.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "changes/journal.hpp"
#include "changes/prepare.hpp"
#include "engine/phase_rig.hpp"
#include "exec/grants.hpp"

namespace bv::scheduler {
namespace {

// Every test starts with a.ts holding the constant 1, a task t1 that names the file, and a grant
// wide enough for the write to go ahead without asking.
struct Apply : ::testing::Test {
  test::PhaseRig rig;
  void SetUp() override {
    rig.write("a.ts", "export const a = 1;\n");
    rig.task("t1", "Change the constant", {"a.ts"});
    // What lets the sets below through, as implement hands a set on when a grant covers it.
    rig.app.engine->with([](db::Connection& c) { policy::grant(c, "task", "t1", "*", policy::RiskLevel::R3); });
  }
  // A prepared set waiting in the runtime: a.ts edited, and b.ts created when asked.
  changeset::ChangeSet prepared(TaskRuntime rt = {}, bool with_new_file = true) {
    // The replacement looks for "= 1", so a test that prepares more than once must put a.ts back
    // first.
    std::vector<changeset::EditOp> ops = {changeset::Replace{"a.ts", "= 1", "= 2", std::nullopt}};
    if (with_new_file) ops.push_back(changeset::Create{"b.ts", "export const b = 1;\n"});
    changeset::ChangeSet set = changeset::prepare(rig.ws.string(), ops);
    // The set is only stored in the runtime here. Nothing reaches the workspace until a step runs
    // the phase.
    rt.phase = "apply";
    rt.pending_changeset = set;
    rig.put("t1", rt);
    return set;
  }
  // Counts the journal rows of a set whatever their status, so a second write shows up as extra
  // rows.
  std::int64_t journal_rows(const std::string& set) {
    return rig.app.engine->with([&](db::Connection& c) {
      auto st = c.prepare("SELECT COUNT(*) FROM change_journal WHERE changeset_id = ?1");
      st.bind(1, set);
      st.step();
      return st.integer(0);
    });
  }
};

TEST_F(Apply, WritesRecordsAndMovesOn) {
  // The two rounds differ only in whether commands are pending, which decides the phase that
  // follows.
  for (bool commands : {false, true}) {
    SCOPED_TRACE(commands);
    // The round before left a.ts at 2 and created b.ts, so both are put back before the next set
    // is prepared.
    rig.write("a.ts", "export const a = 1;\n");
    std::filesystem::remove(rig.ws / "b.ts");
    TaskRuntime rt;
    // a.ts is listed already and is also in the set: the result must name it once, with b.ts added
    // after it. The applied set is likewise appended to the earlier one.
    rt.changed_files = {"a.ts"};
    rt.applied_changesets = {"earlier"};
    if (commands) rt.pending_commands = {WorkerCommand{"npm", {"install"}, "deps"}};
    const auto set = prepared(rt);
    auto s = rig.step("t1");
    ASSERT_TRUE(s.step) << s.error;
    const TaskRuntime after = rig.runtime("t1");
    EXPECT_EQ(after.phase, commands ? "commands" : "validate");
    EXPECT_EQ(after.changed_files, (std::vector<std::string>{"a.ts", "b.ts"}));
    EXPECT_EQ(after.applied_changesets, (std::vector<std::string>{"earlier", set.id}));
    EXPECT_FALSE(after.pending_changeset);
    EXPECT_EQ(rig.read("a.ts"), "export const a = 2;\n");
    EXPECT_EQ(rig.read("b.ts"), "export const b = 1;\n");
    const auto ev = rig.events().back();
    EXPECT_EQ(ev.kind, "change.applied");
    EXPECT_EQ(ev.summary, "Edited 2 file(s)");
    EXPECT_EQ(dump_compact(ev.detail["files"]),
              R"([{"path":"a.ts","added":1,"removed":1},{"path":"b.ts","added":1,"removed":0}])");
    EXPECT_EQ(ev.detail["changesetId"], set.id);
  }
}

// Each round prepares a set and then edits the file behind its back. The first two conflicts send
// the task back to implement with a note, and the third is recorded as a failure.
TEST_F(Apply, ConcurrentChangesRegenerateTwiceThenFail) {
  for (std::uint32_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // The runtime is carried over from the round before so that conflict_retries adds up: 1, then
    // 2, and still 2 after the third round.
    TaskRuntime rt = rig.runtime("t1");
    rt.last_failure.reset();
    prepared(rt, false);
    // The text "= 1" is still in the file, so the conflict comes from the content having changed,
    // not from the replacement finding no match.
    rig.write("a.ts", "export const a = 1; // edited in the editor\n");
    auto s = rig.step("t1");
    ASSERT_TRUE(s.step) << s.error;
    const TaskRuntime after = rig.runtime("t1");
    EXPECT_EQ(after.phase, "implement");
    EXPECT_FALSE(after.pending_changeset);
    EXPECT_TRUE(after.applied_changesets.empty());
    if (round < 3) {
      EXPECT_EQ(after.conflict_retries, round);
      EXPECT_FALSE(after.last_failure);
      // rfind with position 0 can match only at the start, which makes this a prefix check. The
      // rest of the note may vary.
      EXPECT_EQ(after.attempt_notes.back().rfind("Context refreshed after a concurrent change: a.ts changed after", 0), 0u)
          << after.attempt_notes.back();
      EXPECT_EQ(rig.events().back().summary, "A file changed since the edit was prepared; regenerating");
    } else {
      EXPECT_EQ(after.conflict_retries, 2u);
      ASSERT_TRUE(after.last_failure);
      EXPECT_EQ(after.last_failure->rfind("Applying the change failed and was rolled back: ", 0), 0u);
      EXPECT_EQ(after.attempt_notes.back(), "Atomic apply failed");
    }
    rig.write("a.ts", "export const a = 1;\n");
  }
}

// A write that fails for a reason other than a concurrent edit isn't retried: the failure is
// recorded on the first step and conflict_retries stays at 0.
TEST_F(Apply, OtherWriteFailuresFailAtOnce) {
  const auto set = changeset::prepare(rig.ws.string(), {changeset::Create{"d/x.ts", "x\n"}});
  TaskRuntime rt;
  rt.phase = "apply";
  rt.pending_changeset = set;
  rig.put("t1", rt);
  // A plain file now has the name of the folder that d/x.ts needs, so the folder can't be created.
  rig.write("d", "a file where the folder should go\n");
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  const TaskRuntime after = rig.runtime("t1");
  ASSERT_TRUE(after.last_failure);
  EXPECT_EQ(after.last_failure->rfind("Applying the change failed and was rolled back: ", 0), 0u) << *after.last_failure;
  EXPECT_EQ(after.conflict_retries, 0u);
  EXPECT_FALSE(after.pending_changeset);
}

TEST_F(Apply, NothingPreparedEndsTheStepAndChangesNothing) {
  TaskRuntime rt;
  rt.phase = "apply";
  rt.attempt_notes = {"kept"};
  rig.put("t1", rt);
  auto s = rig.step("t1");
  EXPECT_EQ(s.error, "No prepared change set to apply");
  // Comparing the whole runtime as JSON catches a change to any field it stores, including the
  // phase and the kept note.
  EXPECT_EQ(rig.runtime("t1").to_json(), rt.to_json());
}

TEST_F(Apply, ASetTheJournalHoldsAsAppliedIsNotWrittenAgain) {
  const auto set = prepared();
  // Written before the runtime naming it was stored: the next step finds it applied.
  changeset::apply(*rig.app.engine, set, std::string("t1"));
  // The step must recognise the set by its journal rows, because the runtime still lists it as
  // pending.
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  const TaskRuntime after = rig.runtime("t1");
  EXPECT_EQ(after.phase, "validate");
  EXPECT_EQ(after.applied_changesets, std::vector<std::string>{set.id});
  EXPECT_EQ(after.changed_files, (std::vector<std::string>{"a.ts", "b.ts"}));
  // One row for each of the two files. A second write would have added two more.
  EXPECT_EQ(journal_rows(set.id), 2);
  EXPECT_EQ(rig.read("a.ts"), "export const a = 2;\n");
}

TEST_F(Apply, ASetCutShortAndSettledRecordsItsFilesAndGoesBack) {
  const auto set = prepared();
  changeset::apply(*rig.app.engine, set, std::string("t1"));
  // As start-up recovery leaves a set whose second file never landed.
  rig.app.sql("UPDATE change_journal SET status = 'discarded' WHERE changeset_id = '" + set.id +
              "' AND relative_path = 'b.ts'");
  // The file goes too, so that the disk agrees with its discarded row.
  std::filesystem::remove(rig.ws / "b.ts");
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  const TaskRuntime after = rig.runtime("t1");
  // A partly landed set is not a failure. The task goes back to implement, the set counts as
  // applied, and only the file that landed is listed as changed.
  EXPECT_EQ(after.phase, "implement");
  EXPECT_EQ(after.applied_changesets, std::vector<std::string>{set.id});
  EXPECT_EQ(after.changed_files, std::vector<std::string>{"a.ts"});
  EXPECT_FALSE(after.pending_changeset);
  EXPECT_FALSE(after.last_failure);
  EXPECT_EQ(journal_rows(set.id), 2);
  EXPECT_FALSE(std::filesystem::exists(rig.ws / "b.ts"));
}

TEST_F(Apply, ASetCutShortBeforeAnyFileLandedIsWrittenOnceMore) {
  const auto set = prepared();
  // The process dies once the set is journaled, before a file is written: start-up
  // recovery discards those rows and the runtime still names the set.
  struct Killed {};
  // The observer throws at the journaled step, which leaves the journal rows in place with no file
  // written. Killed has no base class, so a handler for std::exception would not catch it.
  changeset::set_observer([](const changeset::Step& s) {
    if (s.kind == "journaled") throw Killed{};
  });
  EXPECT_THROW(changeset::apply(*rig.app.engine, set, std::string("t1")), Killed);
  // Cleared before the steps below, which would otherwise be cut short at the same point.
  changeset::set_observer({});
  changeset::recover_pending(*rig.app.engine);
  // Rows come back in the order they were inserted, so those of the first attempt are listed
  // before those of the second.
  auto statuses = [&] {
    return rig.app.engine->with([&](db::Connection& c) {
      auto st = c.prepare("SELECT status FROM change_journal WHERE changeset_id = ?1 ORDER BY rowid");
      st.bind(1, set.id);
      std::vector<std::string> out;
      while (st.step()) out.push_back(st.text(0));
      return out;
    });
  };
  ASSERT_EQ(statuses(), (std::vector<std::string>{"discarded", "discarded"}));

  // Written again, and then found written by a step that never stored its runtime.
  for (int round = 0; round < 2; ++round) {
    // Round 0 writes the files and adds the two applied rows. Round 1 finds those rows and must
    // leave the journal as it is, so both rounds expect the same four statuses.
    SCOPED_TRACE(round);
    auto s = rig.step("t1");
    ASSERT_TRUE(s.step) << s.error;
    const TaskRuntime after = rig.runtime("t1");
    EXPECT_EQ(after.phase, "validate");
    EXPECT_EQ(after.applied_changesets, std::vector<std::string>{set.id});
    EXPECT_EQ(after.changed_files, (std::vector<std::string>{"a.ts", "b.ts"}));
    // The first attempt's rows stay discarded: each file has one applied row to diff or roll back.
    EXPECT_EQ(statuses(), (std::vector<std::string>{"discarded", "discarded", "applied", "applied"}));
    EXPECT_EQ(rig.read("a.ts"), "export const a = 2;\n");
    EXPECT_EQ(rig.read("b.ts"), "export const b = 1;\n");
    // Puts the runtime back to what it was before the write, while the files and the journal keep
    // the result, as if the process had stopped before storing it.
    TaskRuntime again = after;
    again.phase = "apply";
    again.pending_changeset = set;
    again.applied_changesets.clear();
    rig.put("t1", again);
  }
}

// The grant and the folder are looked up again just before the write; the control run
// changes nothing and writes.
TEST_F(Apply, ARevokedGrantOrALostFolderStopsTheWrite) {
  enum class Change { None, RevokeGrant, FolderRemoved };
  for (const Change change : {Change::None, Change::RevokeGrant, Change::FolderRemoved}) {
    SCOPED_TRACE(static_cast<int>(change));
    rig.write("a.ts", "export const a = 1;\n");
    std::filesystem::remove(rig.ws / "b.ts");
    // Selected mode with the workspace on the list lets the control round through, and makes
    // removing the folder enough to block the write.
    rig.app.sessions->set_access_mode("selected");
    rig.app.sessions->add_access_folder(rig.ws.string());
    // Old grants are cleared first so that each round starts with exactly one, whatever the round
    // before left behind.
    rig.app.engine->with([](db::Connection& c) { policy::revoke_all_grants(c); });
    rig.app.engine->with([](db::Connection& c) { policy::grant(c, "task", "t1", "*", policy::RiskLevel::R3); });
    const auto set = prepared();
    // The change is made between preparing and stepping, so only a check made by the step itself
    // can notice it.
    if (change == Change::RevokeGrant) rig.app.engine->with([](db::Connection& c) { policy::revoke_all_grants(c); });
    if (change == Change::FolderRemoved) rig.app.sessions->remove_access_folder(rig.ws.string());
    auto s = rig.step("t1");
    const TaskRuntime rt = rig.runtime("t1");
    if (change == Change::None) {
      ASSERT_TRUE(s.step) << s.error;
      EXPECT_EQ(rig.read("a.ts"), "export const a = 2;\n");
      EXPECT_EQ(rt.phase, "validate");
      continue;
    }
    EXPECT_EQ(rig.read("a.ts"), "export const a = 1;\n");
    EXPECT_FALSE(std::filesystem::exists(rig.ws / "b.ts"));
    // No rows at all means the step stopped before journaling, so there is nothing for recovery to
    // settle.
    EXPECT_EQ(journal_rows(set.id), 0);
    ASSERT_TRUE(rt.pending_changeset);
    // The set is kept whole in both cases, so the same edit can still be applied later without
    // being prepared again.
    EXPECT_EQ(*rt.pending_changeset, set);
    // A lost folder is an error that leaves the phase at apply, whereas a lost grant turns into a
    // question for the user.
    if (change == Change::FolderRemoved) {
      EXPECT_EQ(s.error, "This workspace is not in Selected folders. Add it in Settings or choose Full Access.");
      EXPECT_EQ(rt.phase, "apply");
      continue;
    }
    // Without the grant the set is shown to the user, whose answer then covers it.
    ASSERT_TRUE(s.step) << s.error;
    ASSERT_EQ(s.step->kind, Step::Kind::Waiting);
    EXPECT_EQ(s.step->action->kind, "changeset");
    EXPECT_EQ(rt.phase, "await_edit");
    // Approves this one action. No new standing grant is made by the test, so the write that
    // follows rests on the answer.
    decide_action(*rig.app.engine, s.step->action->id, true, "once", std::nullopt, rig.ws.string());
    // Two steps are needed: this one takes in the answer and the next one writes the files.
    ASSERT_TRUE(rig.step("t1").step);  // the decision
    auto applied = rig.step("t1");
    ASSERT_TRUE(applied.step) << applied.error;
    EXPECT_EQ(rig.read("a.ts"), "export const a = 2;\n");
    EXPECT_EQ(rig.runtime("t1").phase, "validate");
  }
}

}  // namespace
}  // namespace bv::scheduler

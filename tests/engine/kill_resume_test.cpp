// Kill and resume: a helper process runs a two-task objective in parallel rounds and is
// killed with SIGKILL at every durable step of the engine. Reopened, nothing is in flight,
// a waiting task still names its action, every runtime is the one last stored; resumed,
// the objective completes.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "engine/kill_process.hpp"
#include "engine/pending_actions.hpp"
#include "engine/scheduler.hpp"
#include "engineering/store.hpp"
#include "store/db.hpp"
#include "support/test_support.hpp"
#include "tools/engine_kill_fixture.hpp"

namespace fs = std::filesystem;

namespace bv::scheduler {
namespace {

namespace fixture = engine_kill_fixture;
using engineering::TaskStatus;

using test::kill_process::Helper;
using test::kill_process::raw_tasks;
using test::kill_process::read_report;
using test::kill_process::Report;

class EngineKill : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(ws());
    fixture::seed(tmp_ / "template.sqlite3", ws());
  }

  fs::path ws() const { return tmp_ / "ws"; }
  fs::path db() const { return tmp_ / "run/sessions.sqlite3"; }

  void reset() {
    fs::remove_all(tmp_ / "run");
    fs::create_directories(tmp_ / "run");
    fs::copy_file(tmp_ / "template.sqlite3", db());
  }

  // Checks the file as a kill after `step` left it, then resumes the objective to its end.
  void check_and_resume(long step, const Report& report) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    const auto before = raw_tasks(db());
    ASSERT_EQ(before.size(), 2u);
    // Every runtime is the one last stored; a task never stored keeps the empty record.
    for (const auto& [id, row] : before) {
      auto it = report.last_runtime.find(id);
      EXPECT_EQ(Json::parse(row.runtime), it == report.last_runtime.end() ? Json::object() : it->second) << id;
    }

    auto engine = db::EngineDb::open(db());
    auto store = engineering::EngineeringStore::open(db());
    const auto after = raw_tasks(db());
    std::set<std::string> named;
    for (const auto& [id, row] : after) {
      SCOPED_TRACE("task " + id);
      EXPECT_EQ(row.runtime, before.at(id).runtime);
      const std::string was = before.at(id).status;
      if (was == "active" || was == "validating") {
        EXPECT_EQ(row.status, "blocked");
        EXPECT_EQ(row.last_error, engineering::kInterruptedNote);
      } else {
        EXPECT_EQ(row.status, was);
      }
      const TaskRuntime runtime = TaskRuntime::from_json(Json::parse(row.runtime));
      if (runtime.pending_action_id) named.insert(*runtime.pending_action_id);
      if (row.status == "waiting_approval") {
        ASSERT_TRUE(runtime.pending_action_id);
        const PendingAction action = get_action(*engine, *runtime.pending_action_id);
        EXPECT_EQ(action.task_id, std::optional<std::string>(id));
        EXPECT_NE(action.status, "rejected");
      }
    }
    // An action no runtime names is one cut off before its runtime was stored: at most
    // one, never of a waiting task.
    int orphans = 0;
    for (const auto& a : list_pending(*engine, std::string(fixture::kObjective)))
      if (!named.count(a.id)) {
        ++orphans;
        EXPECT_NE(after.at(*a.task_id).status, "waiting_approval");
      }
    EXPECT_LE(orphans, 1);

    for (const auto& [id, row] : after)
      if (row.status == "blocked") store->resume_interrupted(id);
    const RunOutcome out = fixture::run_to_end(*engine, *store, fixture::phases());
    EXPECT_EQ(dump_compact(out.to_json()), R"({"state":"objectiveComplete","summary":"Objective complete: 2 task(s)."})");
    // A task the kill caught after its completion keeps the runtime of its last store.
    for (const auto& t : store->list_tasks(fixture::kObjective)) {
      EXPECT_EQ(t.status, TaskStatus::Complete) << t.id;
      if (after.at(t.id).status != "complete")
        EXPECT_EQ(TaskRuntime::from_json(store->runtime(t.id)).phase, "done") << t.id;
    }
  }

  test::TempDir tmp_{test::kill_process::scratch_base()};
};

TEST_F(EngineKill, EveryObserverStepThenResume) {
  // A full run gives the number of steps, and both tasks of the first round really ran
  // together (the edit approval parks "a" while "b" went on in the same round).
  reset();
  long steps = 0;
  {
    Helper h(db(), 0);
    const Report full = read_report(h);
    ASSERT_EQ(full.final.substr(0, 2), "d ");
    steps = std::stol(full.final.substr(2));
    EXPECT_EQ(h.line(), R"(o {"state":"objectiveComplete","summary":"Objective complete: 2 task(s)."})");
    ASSERT_EQ(full.last_runtime.size(), 2u);
    for (const auto& [id, rt] : full.last_runtime) EXPECT_EQ(rt["phase"], "done") << id;
  }
  ASSERT_GT(steps, 15);
  ASSERT_LT(steps, 200);

  for (long k = 1; k <= steps; ++k) {
    reset();
    Helper h(db(), k);
    const Report report = read_report(h);
    ASSERT_EQ(report.final.substr(0, 2), "k ") << "step " << k;
    h.kill_and_reap();
    check_and_resume(k, report);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace bv::scheduler

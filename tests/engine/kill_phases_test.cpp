// Kill and resume over the real task phases: a helper process runs a two-task objective in
// a parallel round against a fake model server (implement, apply, validate, review, with
// every edit and validation approved) and is killed with SIGKILL at every durable step of
// the engine and at random moments, change-set writes among them. Reopened as the program
// starts, every runtime decodes, nothing is in flight, a waiting task keeps its action,
// every change set is settled and every file wholly old or new; resumed, the objective
// completes with the tree an unkilled run leaves, no change set written twice.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "changes/journal.hpp"
#include "core/json.hpp"
#include "engine/kill_process.hpp"
#include "engine/pending_actions.hpp"
#include "engine/scheduler.hpp"
#include "engineering/store.hpp"
#include "fakes/fake_ollama.hpp"
#include "store/db.hpp"
#include "support/test_support.hpp"
#include "tools/engine_phases_fixture.hpp"

namespace fs = std::filesystem;

namespace bv::scheduler {
namespace {

namespace phase_kill = engine_phases_fixture;
using engineering::TaskStatus;
using test::kill_process::Helper;
using test::kill_process::raw_tasks;
using test::kill_process::read_report;
using test::kill_process::Report;

constexpr const char* kComplete = R"({"state":"objectiveComplete","summary":"Objective complete: 2 task(s)."})";

// How a kill is placed: held at an engine step (everything the helper stored was reported),
// or at a moment after a step or a change-set write while both tasks run on.
enum class Kill { Held, AfterStep, InApply };

class PhasesKill : public ::testing::Test {
protected:
  void SetUp() override {
    model_.on("POST", "/api/chat", [](const fake::Recorded& r) {
      const Json body = r.json();
      std::string system, user;
      for (const auto& m : body["messages"]) {
        if (m["role"] == "system") system = m["content"];
        if (m["role"] == "user") user = m["content"];
      }
      return fake::Reply::json(Json{{"model", body.value("model", "")},
                                    {"message", Json{{"role", "assistant"}, {"content", phase_kill::answer(system, user)}}},
                                    {"done", true}});
    });
    // The project's test through a stand-in package manager: a real npm costs seconds a run
    // on a loaded machine, and this test runs the objective some hundred times.
    fs::create_directories(tmp_ / "bin");
    std::ofstream(tmp_ / "bin/npm") << "#!/bin/sh\necho 'tests passed'\n";
    ::chmod((tmp_ / "bin/npm").c_str(), 0755);
    phase_kill::seed_workspace(ws());
    phase_kill::seed(tmp_ / "template.sqlite3", ws());
  }

  fs::path ws() const { return tmp_ / "ws"; }
  fs::path db() const { return tmp_ / "run/sessions.sqlite3"; }
  std::vector<std::string> helper_args(const char* mode = nullptr) const {
    std::vector<std::string> out = {model_.base_url()};
    if (mode) out.emplace_back(mode);
    return out;
  }

  void reset() {
    fs::remove_all(tmp_ / "run");
    fs::create_directories(tmp_ / "run");
    fs::copy_file(tmp_ / "template.sqlite3", db());
    phase_kill::seed_workspace(ws());
  }

  std::vector<std::string> staged_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(ws()))
      if (e.path().filename().string().rfind(".brindlecot-", 0) == 0) out.push_back(e.path().filename().string());
    return out;
  }

  // Checks the stores and files as the kill left them, opens them as the program starts,
  // then resumes the objective to its end.
  void check_and_resume(const std::string& where, Kill kill, const Report& report) {
    SCOPED_TRACE("killed " + where);
    const auto before = raw_tasks(db());
    ASSERT_EQ(before.size(), 2u);
    for (const auto& [id, row] : before) {
      SCOPED_TRACE("task " + id);
      // Each runtime decodes whole; held at a step it is the one last reported (a task
      // never stored keeps the empty record).
      const Json stored = Json::parse(row.runtime);
      if (stored != Json::object()) {
        EXPECT_EQ(TaskRuntime::from_json(stored).to_json(), stored);
      }
      if (kill == Kill::Held) {
        auto it = report.last_runtime.find(id);
        EXPECT_EQ(stored, it == report.last_runtime.end() ? Json::object() : it->second);
      }
      // Each file is wholly old or new, whatever the write was doing.
      const std::string text = test::read_file(ws() / (id + ".txt"));
      EXPECT_TRUE(text == phase_kill::old_text(id) || text == phase_kill::new_text(id)) << text;
    }

    auto engine = db::EngineDb::open(db());
    auto store = engineering::EngineeringStore::open(db());
    changeset::recover_pending(*engine);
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
    // An action no runtime names was cut off before its runtime was stored: at most one a
    // task, never of a waiting task.
    std::map<std::string, int> orphans;
    for (const auto& a : list_pending(*engine, std::string(phase_kill::kObjective)))
      if (!named.count(a.id)) {
        ++orphans[*a.task_id];
        EXPECT_NE(after.at(*a.task_id).status, "waiting_approval");
      }
    for (const auto& [task, count] : orphans) EXPECT_LE(count, 1) << task;
    // Every change set is settled, and no staged bytes are left beside the files.
    {
      auto c = db::Connection::open(db());
      auto q = c.prepare("SELECT COUNT(*) FROM change_journal WHERE status = 'pending'");
      ASSERT_TRUE(q.step());
      EXPECT_EQ(q.integer(0), 0);
    }
    EXPECT_EQ(staged_files(), std::vector<std::string>());

    for (const auto& [id, row] : after)
      if (row.status == "blocked") store->resume_interrupted(id);
    const RunOutcome out = phase_kill::run_to_end(*engine, *store, phase_kill::phases(model_.base_url()));
    EXPECT_EQ(dump_compact(out.to_json()), kComplete);
    EXPECT_EQ(phase_kill::tree(ws()), unkilled_);
    // Each task's file was written by one change set, recorded once in its runtime.
    for (const auto& t : store->list_tasks(phase_kill::kObjective)) {
      SCOPED_TRACE("task " + t.id);
      EXPECT_EQ(t.status, TaskStatus::Complete);
      auto c = db::Connection::open(db());
      auto q = c.prepare(
          "SELECT changeset_id FROM change_journal WHERE task_id = ?1 AND status = 'applied' GROUP BY changeset_id "
          "ORDER BY MIN(rowid)");
      q.bind(1, t.id);
      std::vector<std::string> applied;
      while (q.step()) applied.push_back(q.text(0));
      const TaskRuntime runtime = TaskRuntime::from_json(store->runtime(t.id));
      ASSERT_EQ(applied.size(), 1u) << dump_compact(runtime.to_json());
      EXPECT_EQ(std::count(runtime.applied_changesets.begin(), runtime.applied_changesets.end(), applied[0]), 1);
      EXPECT_EQ(runtime.changed_files, std::vector<std::string>({t.id + ".txt"}));
      // A set written again after a cut-short attempt still holds one applied row a file.
      auto rows = c.prepare("SELECT COUNT(*) FROM change_journal WHERE changeset_id = ?1 AND status = 'applied'");
      rows.bind(1, applied[0]);
      ASSERT_TRUE(rows.step());
      EXPECT_EQ(rows.integer(0), 1);
    }
  }

  test::TempDir tmp_{test::kill_process::scratch_base()};
  fake::FakeOllama model_;
  test::ScopedEnv path_{"PATH", (tmp_ / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")};
  std::map<std::string, std::string> unkilled_;
};

TEST_F(PhasesKill, EveryStepAndRandomMomentsThenResume) {
  // An unkilled run: the number of engine steps and change-set steps, and the tree it leaves.
  reset();
  long steps = 0, apply_steps = 0;
  {
    Helper h(db(), 0, helper_args());
    const Report full = read_report(h);
    ASSERT_EQ(full.final.substr(0, 2), "d ") << full.final;
    const std::size_t space = full.final.find(' ', 2);
    steps = std::stol(full.final.substr(2, space - 2));
    apply_steps = std::stol(full.final.substr(space + 1));
    EXPECT_EQ(h.line(), std::string("o ") + kComplete);
    ASSERT_EQ(full.last_runtime.size(), 2u);
    for (const auto& [id, rt] : full.last_runtime) EXPECT_EQ(rt["phase"], "done") << id;
  }
  unkilled_ = phase_kill::tree(ws());
  for (const char* id : phase_kill::kTasks) EXPECT_EQ(unkilled_[std::string(id) + ".txt"], phase_kill::new_text(id));
  // Both tasks went through the worker and the reviewer.
  std::size_t workers = 0, reviews = 0;
  for (const auto& r : model_.requests("POST", "/api/chat"))
    (r.json()["messages"][0]["content"] == prompts::worker_system("") ? workers : reviews) += 1;
  EXPECT_EQ(workers, 2u);
  EXPECT_EQ(reviews, 2u);
  ASSERT_GT(steps, 20);
  ASSERT_LT(steps, 400);
  ASSERT_GE(apply_steps, 2);

  for (long k = 1; k <= steps; ++k) {
    reset();
    Helper h(db(), k, helper_args());
    const Report report = read_report(h);
    ASSERT_EQ(report.final.substr(0, 2), "k ") << "step " << k;
    h.kill_and_reap();
    check_and_resume("held at step " + std::to_string(k), Kill::Held, report);
    if (HasFatalFailure()) return;
  }

  // Random moments: a few microseconds to milliseconds after a random engine step or a
  // random durable step of a change-set write, while both tasks run on.
  const unsigned seed = std::random_device{}();
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 rng(seed);
  for (int i = 0; i < 20; ++i) {
    const bool in_apply = i % 5 < 2;  // 8 of the 20 land in change-set writes
    const long k = std::uniform_int_distribution<long>(1, in_apply ? apply_steps : steps)(rng);
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng));
    reset();
    Helper h(db(), k, helper_args(in_apply ? "apply" : "free"));
    const Report report = read_report(h);
    // Interleaving can make a run a step shorter than the unkilled one: it then ends first.
    ASSERT_TRUE(report.final.rfind("k ", 0) == 0 || report.final.rfind("d ", 0) == 0) << report.final;
    std::this_thread::sleep_for(delay);
    h.kill_and_reap();
    check_and_resume(std::string(in_apply ? "after change-set step " : "after step ") + std::to_string(k) + " +" +
                         std::to_string(delay.count()) + " us (seed " + std::to_string(seed) + ")",
                     in_apply ? Kill::InApply : Kill::AfterStep, report);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace bv::scheduler

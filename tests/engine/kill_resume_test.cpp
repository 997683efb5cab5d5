// Kill and resume: a helper process runs a two-task objective in parallel rounds and is
// killed with SIGKILL at every durable step of the engine. Reopened, nothing is in flight,
// a waiting task still names its action, every runtime is the one last stored; resumed,
// the objective completes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "engine/pending_actions.hpp"
#include "engine/scheduler.hpp"
#include "engineering/store.hpp"
#include "store/db.hpp"
#include "support/test_support.hpp"
#include "tools/engine_kill_fixture.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace bv::scheduler {
namespace {

namespace fixture = engine_kill_fixture;
using engineering::TaskStatus;

// One helper process with its standard output on a pipe.
class Helper {
public:
  Helper(const fs::path& db, long stop_at) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::string prog = BV_ENGINE_KILL_HELPER, a1 = db.string(), a2 = std::to_string(stop_at);
    char* argv[] = {prog.data(), a1.data(), a2.data(), nullptr};
    const int rc = ::posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    from_ = out[0];
    if (rc != 0) throw std::runtime_error("spawn");
  }
  ~Helper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
    ::close(from_);
  }
  void kill_and_reap() {
    ::kill(pid_, SIGKILL);
    reap();
  }
  // The next line, or "" at the end or after 30 s.
  std::string line() { return test::read_line(from_, std::chrono::seconds(30)); }

private:
  void reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int from_ = -1;
};

// What the helper wrote before it was held: the last runtime stored per task.
struct Report {
  std::map<std::string, Json> last_runtime;
  std::string final;  // "k PID", "d STEPS" or "" when the helper ended early
};

Report read_report(Helper& h) {
  Report r;
  for (std::string l = h.line(); !l.empty(); l = h.line()) {
    if (l.rfind("w ", 0) == 0) {
      const std::size_t space = l.find(' ', 2);
      r.last_runtime[l.substr(2, space - 2)] = Json::parse(l.substr(space + 1));
      continue;
    }
    r.final = l;
    return r;
  }
  return r;
}

struct TaskRow {
  std::string status;
  std::string runtime;
  std::string last_error;
};

// The rows as the kill left them, read without the store's start-up repair.
std::map<std::string, TaskRow> raw_tasks(const fs::path& db) {
  std::map<std::string, TaskRow> rows;
  auto c = db::Connection::open(db);
  auto q = c.prepare("SELECT id, status, runtime, COALESCE(last_error, '') FROM engineering_tasks");
  while (q.step()) rows[q.text(0)] = {q.text(1), q.text(2), q.text(3)};
  return rows;
}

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

  // A kill needs no disk durability: a memory file system when there is one.
  static fs::path base() {
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                : fs::temp_directory_path();
  }
  test::TempDir tmp_{base()};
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

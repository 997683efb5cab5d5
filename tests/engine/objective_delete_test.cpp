// Deleting an objective whose task runs or waits, through the real commands: the run ends
// first, so nothing of it writes after the answer, and no lease or undecided card of the
// objective is left behind to block the next one.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "engine/engine_commands.hpp"
#include "engine/locks.hpp"
#include "engine/pending_actions.hpp"
#include "fakes/fake_channel.hpp"
#include "support/engine_app.hpp"

namespace bv::scheduler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ObjectiveDelete : ::testing::Test {
  test::EngineApp app;
  // Declared after the app: destroyed (and so shut down) first.
  std::unique_ptr<ipc::Dispatcher> d = std::make_unique<ipc::Dispatcher>();
  test::FakeChannels channels;
  fs::path ws;
  fs::path pidfile;

  void SetUp() override {
    fs::create_directories(app.tmp / "ws");
    ws = fs::canonical(app.tmp / "ws");
    pidfile = app.tmp / "validator.pid";
    app.sessions->set_access_mode("full");
    app.objective("obj", ws.string());
    app.task("t1", "obj", "active");
    TaskRuntime stored;
    stored.phase = "validate";
    Engine(*app.engine, *app.store, "obj", nullptr, {}).save_runtime("t1", stored);
    // The validate phase waits on a validator until the test creates "go", then writes the
    // task's file, as a phase writes after its command.
    const std::string script = "echo $$ > '" + pidfile.string() + "'; while [ ! -e go ]; do sleep 0.05; done";
    const fs::path written = ws / "written.txt";
    engine_commands::register_engine_commands(
        *d, app.state,
        {[script, written] {
           PhaseTable p;
           p["validate"] = [script, written](PhaseContext& ctx) -> Step {
             validation::Validator v{validation::ValidatorKind::Test, "waiter", "sh", {"-c", script}, 1};
             ctx.engine.run_validator(ctx.objective.workspace_path, v, ctx.engine.settings());
             test::write_file(written, "by the run\n");
             ctx.runtime.phase = "complete";
             return Step::advanced();
           };
           return p;
         },
         nullptr, {}});
    d->open();
  }

  std::future<ipc::Reply> start_run() {
    auto handle = channels.handle("events");
    return std::async(std::launch::async, [this, handle] {
      return d->call_and_wait("run_objective", Json{{"objectiveId", "obj"}, {"onEvent", handle}}, channels.opener());
    });
  }
  pid_t validator_pid() {
    for (int i = 0; i < 400; ++i) {
      std::ifstream in(pidfile);
      pid_t pid = 0;
      if (in >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(25ms);
    }
    return 0;
  }
  static bool group_gone(pid_t pgid) {
    for (int i = 0; i < 40; ++i) {
      if (::kill(-pgid, 0) != 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::int64_t leases() {
    return app.engine->with([](db::Connection& c) {
      auto st = c.prepare("SELECT count(*) FROM resource_locks");
      st.step();
      return st.integer(0);
    });
  }
};

// The control beside the race below: a run left alone writes its file once released.
TEST_F(ObjectiveDelete, ARunLeftAloneWritesItsFile) {
  auto run = start_run();
  ASSERT_GT(validator_pid(), 0);
  test::write_file(ws / "go", "");
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(run.get().ok);
  EXPECT_TRUE(fs::exists(ws / "written.txt"));
}

TEST_F(ObjectiveDelete, DeletingWhileItsTaskRunsEndsTheRunFirst) {
  ASSERT_TRUE(acquire_locks(*app.engine, "t1", ws.string(), {"a.txt"}));
  auto run = start_run();
  const pid_t pid = validator_pid();
  ASSERT_GT(pid, 0);
  const ipc::Reply deleted = app.call("delete_engineering_objective", Json{{"objectiveId", "obj"}});
  ASSERT_TRUE(deleted.ok) << deleted.error;
  // By the answer the run has ended: releasing its command now runs nothing more of it.
  EXPECT_FALSE(app.run->active.load());
  EXPECT_TRUE(group_gone(pid)) << "the run's validator outlived the delete";
  test::write_file(ws / "go", "");
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  run.get();
  EXPECT_FALSE(fs::exists(ws / "written.txt"));
  EXPECT_EQ(leases(), 0);
  EXPECT_EQ(app.call("list_engineering_tasks", Json{{"objectiveId", "obj"}}).value, Json::array());
}

TEST_F(ObjectiveDelete, DeletingWhileItsTaskWaitsLeavesNoLeaseOrCard) {
  app.sql("UPDATE engineering_tasks SET status = 'waiting_approval' WHERE id = 't1'");
  ASSERT_TRUE(acquire_locks(*app.engine, "t1", ws.string(), {"a.txt"}));
  const auto risk = policy::RiskAssessment::make(policy::RiskLevel::R2, policy::CommandClass::ProjectWrite,
                                                 "workspace_write", "Edits files");
  create_action(*app.engine, std::string("obj"), std::string("t1"), "changeset", Json::object(), risk, "Apply edits");
  create_action(*app.engine, std::string("obj"), std::nullopt, "integration", Json::object(), risk, "Integration");
  // The next objective on the same folder plans the same file; the lease holds it off until
  // the delete.
  app.objective("next", ws.string());
  app.task("n1", "next", "active");
  EXPECT_FALSE(acquire_locks(*app.engine, "n1", ws.string(), {"a.txt"}));

  const ipc::Reply deleted = app.call("delete_engineering_objective", Json{{"objectiveId", "obj"}});
  ASSERT_TRUE(deleted.ok) << deleted.error;
  const ipc::Reply listed = d->call_and_wait("list_pending_actions", Json{{"objectiveId", nullptr}});
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.value, Json::array());
  EXPECT_TRUE(acquire_locks(*app.engine, "n1", ws.string(), {"a.txt"}));
}

}  // namespace
}  // namespace bv::scheduler

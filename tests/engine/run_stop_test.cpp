// Stop and quit while a run's validator sleeps, through the run commands: a stop ends the
// validator with its process group and the run answers with the stop sentence; quit ends
// the call within two seconds and the step in progress stores nothing.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "engine/engine_commands.hpp"
#include "engine/integration.hpp"
#include "fakes/fake_channel.hpp"
#include "support/core_waits.hpp"
#include "support/engine_app.hpp"

namespace bv::scheduler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RunStop : ::testing::Test {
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
    stored.summary = "as stored before the run";
    Engine(*app.engine, *app.store, "obj", nullptr, {}).save_runtime("t1", stored);
    // The validate phase changes its runtime, then waits on a validator that sleeps in a
    // child of its own shell, both in the validator's group.
    const std::string script = "echo $$ > '" + pidfile.string() + "'; sleep 30 & wait";
    engine_commands::register_engine_commands(
        *d, app.state,
        {[script] {
           PhaseTable p;
           p["validate"] = [script](PhaseContext& ctx) -> Step {
             ctx.runtime.summary = "changed by the step in progress";
             validation::Validator v{validation::ValidatorKind::Test, "sleeper", "sh", {"-c", script}, 1};
             ctx.engine.run_validator(ctx.objective.workspace_path, v, ctx.engine.settings());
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
  // The validator shell's pid once it has written it.
  pid_t validator_pid() {
    for (int i = 0; i < 400; ++i) {
      std::ifstream in(pidfile);
      pid_t pid = 0;
      if (in >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(25ms);
    }
    return 0;
  }
  // The group's members are ended with it; a killed child may still wait a moment to be
  // reaped by whoever inherited it.
  static bool group_gone(pid_t pgid) {
    for (int i = 0; i < 40; ++i) {
      if (::kill(-pgid, 0) != 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string stored_summary() { return Engine(*app.engine, *app.store, "obj", nullptr, {}).load_runtime("t1").summary; }
};

TEST_F(RunStop, StopEndsTheSleepingValidatorAndAnswersWithTheStopSentence) {
  auto run = start_run();
  const pid_t pid = validator_pid();
  ASSERT_GT(pid, 0);
  bv::test::OwnClock own;
  ipc::Reply stop = d->call_and_wait("stop_objective", Json::object());
  ASSERT_TRUE(stop.ok);
  EXPECT_EQ(stop.value, true);
  // The watcher reads the flag every 200 ms; the bound is the one every cancel keeps, so a
  // loaded machine still has room for the kill, the reap and the store after the read.
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the run did not end after the stop";
  const ipc::Reply r = run.get();
  EXPECT_LT(own.elapsed(), 1s) << own.describe();
  EXPECT_TRUE(group_gone(pid)) << "the validator's process group is still there";
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(dump_compact(r.value), R"({"state":"blocked","reason":"Validation stopped by user"})");
  const auto sent = channels.channel("events")->values();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["kind"], "task.failed");
  EXPECT_EQ(sent[0]["summary"], "Paused: Validation stopped by user");
  // A stop is not quit: the step stored what it had changed, and the task can go on.
  EXPECT_EQ(stored_summary(), "changed by the step in progress");
  EXPECT_EQ(app.store->get_task("t1").status, engineering::TaskStatus::Active);
  EXPECT_FALSE(app.run->active.load());
}

TEST_F(RunStop, QuitEndsTheRunWithinTwoSecondsStoringNothingMore) {
  auto run = start_run();
  const pid_t pid = validator_pid();
  ASSERT_GT(pid, 0);
  const std::size_t events_before = app.engine->with([](db::Connection& c) {
    return events::list(c, std::nullopt, 100).size();
  });
  bv::test::OwnClock own;
  EXPECT_TRUE(d->shutdown(2s)) << "the run was still going two seconds after quit";
  EXPECT_LT(own.elapsed(), 2s) << own.describe();
  ASSERT_EQ(run.wait_for(2s), std::future_status::ready);
  run.get();  // answered to nobody: the page is gone at quit
  EXPECT_TRUE(group_gone(pid)) << "the validator's process group is still there";
  // The runtime and the task are as last stored before the step began; no event followed.
  EXPECT_EQ(stored_summary(), "as stored before the run");
  EXPECT_EQ(Engine(*app.engine, *app.store, "obj", nullptr, {}).load_runtime("t1").phase, "validate");
  EXPECT_EQ(app.store->get_task("t1").status, engineering::TaskStatus::Active);
  EXPECT_EQ(app.engine->with([](db::Connection& c) { return events::list(c, std::nullopt, 100).size(); }),
            events_before);
  EXPECT_TRUE(channels.channel("events")->values().empty());
  EXPECT_FALSE(app.run->active.load());
}

}  // namespace
}  // namespace bv::scheduler

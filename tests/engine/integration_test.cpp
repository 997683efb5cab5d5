/*
 * Drives an objective whose tasks are done through its final project-level check and pins down
 * each way it can end: complete, complete with validators declined or absent, or blocked. Most
 * tests go through the dispatcher as a client would: run the objective, decide the action it waits
 * on, then run it again to get the outcome. The state that links those calls lives in the engine
 * database, while every run reports its events on a channel picked by label. The last test calls
 * the engine directly to stop a validator in the middle of its work.
 */
#include "engine/integration.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "engine/engine_commands.hpp"
#include "fakes/fake_channel.hpp"
#include "support/engine_app.hpp"
#include "workspace/project_memory.hpp"

namespace bv::scheduler {
namespace {

namespace fs = std::filesystem;

// The integration check through the run commands, on a real Node project whose test
// script passes or fails by a file, with the objective's one task already complete.
struct Integration : ::testing::Test {
  test::EngineApp app;
  ipc::Dispatcher d;
  test::FakeChannels channels;
  fs::path ws;

  void SetUp() override {
    fs::create_directories(app.tmp / "ws");
    ws = fs::canonical(app.tmp / "ws");
    app.sessions->set_access_mode("full");
    app.objective("obj", ws.string());
    app.task("t1", "obj", "complete");
    // The commands are registered before the dispatcher is opened for calls.
    engine_commands::register_engine_commands(d, app.state, {});
    d.open();
  }
  // Both variants have the same package.json, so the validator found is the same and only the exit
  // code of check.js differs: 0 when passing, 1 when failing.
  void node_project(bool passes) {
    test::write_file(ws / "package.json", R"({"name":"fixture","version":"1.0.0","scripts":{"test":"node check.js"}})");
    test::write_file(ws / "check.js", passes ? "console.log('all good');\n" : "console.error('1 test failed');\nprocess.exit(1);\n");
  }
  // A separate label for each run keeps its events apart, so a test can check what that one run
  // sent.
  ipc::Reply run(const std::string& label = "events") {
    return d.call_and_wait("run_objective",
                           Json{{"objectiveId", "obj"}, {"onEvent", channels.handle(label)}}, channels.opener());
  }
  ipc::Reply decide(const std::string& id, bool approve) {
    return d.call_and_wait("decide_pending_action",
                           Json{{"id", id}, {"approve", approve}, {"scope", "once"}, {"confirmation", nullptr}});
  }
  std::vector<std::string> kinds(const std::string& label) {
    std::vector<std::string> out;
    for (const auto& v : channels.channel(label)->values()) out.push_back(v["kind"]);
    return out;
  }
};

TEST_F(Integration, WaitsOnOneActionThenCompletesOnce) {
  node_project(true);
  ipc::Reply first = run("first");
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_EQ(first.value["state"], "waitingApproval") << first.value.dump();
  const Json action = first.value["action"];
  EXPECT_EQ(action["kind"], "integration");
  // The action belongs to the objective as a whole, so it names no task.
  EXPECT_TRUE(action["taskId"].is_null());
  EXPECT_EQ(action["reason"], kIntegrationReason);
  EXPECT_EQ(dump_compact(action["payload"]["commands"]), R"(["npm run test"])");
  // Asked again before the decision: the same action, no second one.
  ipc::Reply again = run("again");
  EXPECT_EQ(again.value["action"]["id"], action["id"]);
  EXPECT_EQ(list_pending(*app.engine, std::string("obj")).size(), 1u);

  ASSERT_TRUE(decide(action["id"], true).ok);
  ipc::Reply done = run("done");
  ASSERT_TRUE(done.ok) << done.error;
  ASSERT_EQ(done.value["state"], "objectiveComplete") << done.value.dump();
  const std::string summary = done.value["summary"];
  EXPECT_EQ(summary.rfind("Objective complete: 1 task(s).\n", 0), 0u) << summary;
  EXPECT_EQ(summary.back(), '\n');  // validators ran: no note at the end
  EXPECT_EQ(kinds("done"), std::vector<std::string>{"objective.completed"});
  EXPECT_EQ(integration_summary(*app.engine, "obj"), summary);
  // The completion is also kept as a session summary in the project's memory, found by the
  // canonical workspace path. Exactly one note is expected.
  const auto notes = app.engine->with([&](db::Connection& c) { return brain::list_memory(c, ws.string(), "session_summary"); });
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "Objective: Change the project");

  // Later runs answer from the record without running or writing anything.
  ipc::Reply later = run("later");
  EXPECT_EQ(later.value["summary"], summary);
  EXPECT_TRUE(channels.channel("later")->values().empty());

  // Work added to the objective brings the check back.
  ASSERT_TRUE(app.ok("add_engineering_task", Json{{"objectiveId", "obj"},
                                                   {"title", "One more thing"},
                                                   {"dependencies", Json::array()},
                                                   {"acceptanceCriteria", Json::array({"It works"})},
                                                   {"preferredRole", "fast"}})
                  .is_object());
  // The recorded summary no longer counts once the objective has an unfinished task.
  EXPECT_FALSE(integration_summary(*app.engine, "obj"));
}

TEST_F(Integration, DeclinedValidatorsAreNotRunAndDoNotBlock) {
  node_project(false);  // would fail if it ran
  ipc::Reply first = run("first");
  ASSERT_EQ(first.value["state"], "waitingApproval");
  ASSERT_TRUE(decide(first.value["action"]["id"], false).ok);
  ipc::Reply done = run("done");
  ASSERT_EQ(done.value["state"], "objectiveComplete") << done.value.dump();
  EXPECT_NE(std::string(done.value["summary"]).find("NOT RUN"), std::string::npos) << done.value.dump();
}

TEST_F(Integration, FailingValidatorBlocksAndChecksAgainNextRun) {
  node_project(false);
  ipc::Reply first = run("first");
  ASSERT_TRUE(decide(first.value["action"]["id"], true).ok);
  // One approval covers both runs: the second is blocked by the failing script again rather than
  // waiting for a new decision, and each sends a single event.
  for (const char* label : {"one", "two"}) {
    ipc::Reply r = run(label);
    ASSERT_EQ(r.value["state"], "blocked") << r.value.dump();
    EXPECT_EQ(std::string(r.value["reason"]).rfind("Integration check failed:\n", 0), 0u);
    EXPECT_EQ(kinds(label), std::vector<std::string>{"validation.failed"});
  }
  EXPECT_FALSE(integration_summary(*app.engine, "obj"));
}

TEST_F(Integration, NoValidatorsCompletesWithTheNote) {
  // The workspace is empty, so there is no command to approve and the first run already completes.
  ipc::Reply r = run();
  ASSERT_EQ(r.value["state"], "objectiveComplete") << r.value.dump();
  const std::string summary = r.value["summary"];
  const std::string note =
      "No project-level validators are configured; integration was not verified automatically.";
  EXPECT_EQ(summary.substr(summary.size() - note.size()), note);
}

TEST_F(Integration, StopEndsASleepingValidatorAndItsGroup) {
  // The engine gets only a pointer to this flag. Declared before the engine, the flag is destroyed
  // after it.
  std::atomic<bool> stop{false};
  Engine e(*app.engine, *app.store, "obj", nullptr, {});
  e.set_stop_flag(&stop);
  const fs::path pidfile = app.tmp / "pid";
  // The shell writes its own pid, then waits on a background sleep, so the group holds two
  // processes and ending the shell alone would leave one behind.
  validation::Validator v{validation::ValidatorKind::Test, "sleeper", "sh",
                          {"-c", "echo $$ > '" + pidfile.string() + "'; sleep 30 & wait"}, 1};
  // Waits for the pid file so that the stop hits a running validator. After 100 tries of 50 ms,
  // about 5 seconds, it sets the flag anyway, so the wait has an end.
  std::thread stopper([&] {
    for (int i = 0; i < 100 && !fs::exists(pidfile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  try {
    e.run_validator(ws.string(), v, {});
    // A non-fatal failure on purpose: a fatal one would return before the join, and destroying a
    // joinable thread terminates the program.
    ADD_FAILURE() << "the validator was not stopped";
  } catch (const Error& err) {
    EXPECT_STREQ(err.what(), "Validation stopped by user");
  }
  stopper.join();
  // A hang bound, not a speed test: without the watcher this would wait 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  std::ifstream in(pidfile);
  pid_t pid = 0;
  in >> pid;
  // pid stays 0 if the file could not be read. The probe below would then ask about the test's own
  // process group, which always exists.
  ASSERT_GT(pid, 0);
  bool gone = false;
  for (int i = 0; i < 40 && !gone; ++i) {
    // A negative pid addresses the whole group, and signal 0 only asks whether it exists without
    // sending anything. Killed processes can linger until they are reaped, hence up to 40 tries of
    // 50 ms, about 2 seconds.
    gone = ::kill(-pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the validator's process group is still there";
}

}  // namespace
}  // namespace bv::scheduler

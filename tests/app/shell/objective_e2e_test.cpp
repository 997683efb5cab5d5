// End to end: objective planning and edit review called from the page of the real
// program, with the fake model server on the fixed local port; the saved plan outlives
// a restart, which blocks a task it finds still active.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app_fixture.hpp"
#include "core/json.hpp"
#include "fakes/fake_ollama.hpp"
#include "store/db.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

namespace fs = std::filesystem;

// The driver and the temporary folder last for the whole test while start() replaces the program
// session. Each new session therefore finds the database that the one before it wrote, which is
// what the restart part relies on.
class ObjectiveEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    driver = test::driver_with_homes_in(tmp.path());
    ASSERT_TRUE(driver->started());
    start();
  }
  void start() {
    // The old session is destroyed first. Assigning the new one directly would construct it while
    // the old one still existed, and two programs could then share one database.
    app.reset();
    app = std::make_unique<test::AppSession>(*driver, BV_APP_BINARY);
    ASSERT_TRUE(app->started()) << app->failure();
  }
  // The test opens this file itself to plant and read task states that it does not set through the
  // page.
  fs::path database() const { return tmp / "data/com.brindlecot.code/sessions.sqlite3"; }

  test::TempDir tmp;
  std::unique_ptr<test::WebDriver> driver;
  std::unique_ptr<test::AppSession> app;
};

TEST_F(ObjectiveEndToEnd, PlanningSavesTheObjectiveAndARestartBlocksActiveWork) {
  // This question comes before the fake server is started, so a positive answer can only come from
  // another server on the port.
  if (app->invoke("provider_status")["ok"]["available"] == true)
    GTEST_SKIP() << "a model server already runs on 127.0.0.1:11434";
  // Declared outside the try block so that the server lives until the end of the test, across the
  // restart.
  std::unique_ptr<fake::FakeOllama> server;
  try {
    server = std::make_unique<fake::FakeOllama>(11434);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port 11434 is taken";
  }
  server->add_model("gemma3:4b");
  auto planned_task = [](const std::string& key, const std::string& title, Json dependencies) {
    return Json{{"key", key},
                {"title", title},
                {"dependencies", std::move(dependencies)},
                {"acceptanceCriteria", Json::array({"It works"})},
                {"preferredRole", "fast"},
                {"files", Json::array({"src/settings.ts"})}};
  };
  // The plan uses the model's own keys: T2 depends on T1. The saved plan is expected to hold the
  // first task's id in place of that key.
  const Json plan = {{"objectiveSummary", "Add a settings page"},
                     {"assumptions", Json::array()},
                     {"acceptanceCriteria", Json::array({"Settings page opens"})},
                     {"tasks", Json::array({planned_task("T1", "Implement the settings page", Json::array()),
                                            planned_task("T2", "Add a settings test", Json::array({"T1"}))})}};
  // The plan travels as text inside the message content, hence the dump. Only this one reply is
  // queued, because planning is the only step here that should ask the model.
  server->queue("POST", "/api/chat",
                fake::Reply::json(Json{{"message", Json{{"role", "assistant"}, {"content", plan.dump()}}}}));
  tmp.write("ws/src/settings.ts", "export {};\n");
  // The path is resolved before it is sent because the saved objective is compared with it
  // literally; a symbolic link in the temporary path could otherwise make the two differ.
  const std::string ws = fs::canonical(tmp / "ws").string();
  ASSERT_TRUE(app->invoke("set_access_mode", {{"mode", "full"}}).contains("ok"));

  // The progress messages are collected next to the result and handed back together, on success
  // and on failure, so that their number and order can be checked afterwards.
  Json planned = app->async_script(
      "const ch = new window.__BVZ__.Channel(); const msgs = []; ch.onmessage = (m) => msgs.push(m);"
      "window.__BVZ__.invoke('plan_engineering_objective', { modelName: 'gemma3:4b', request: 'Add a settings page',"
      " workspacePath: arguments[0], onProgress: ch }).then((v) => done({ ok: v, msgs }), (e) => done({ err: e, msgs "
      "}));",
      Json::array({ws}));
  ASSERT_TRUE(planned.contains("ok")) << planned.dump();
  EXPECT_EQ(planned["ok"]["summary"], "Add a settings page");
  const Json saved = planned["ok"]["plan"];
  EXPECT_EQ(saved["objective"]["request"], "Add a settings page");
  EXPECT_EQ(saved["objective"]["workspacePath"], ws);
  ASSERT_EQ(saved["tasks"].size(), 2u) << saved.dump();
  EXPECT_EQ(saved["tasks"][0]["title"], "Implement the settings page");
  EXPECT_EQ(saved["tasks"][1]["title"], "Add a settings test");
  EXPECT_EQ(saved["tasks"][0]["dependencies"], Json::array());
  EXPECT_EQ(saved["tasks"][1]["dependencies"], Json::array({saved["tasks"][0]["id"]}));
  EXPECT_EQ(saved["tasks"][1]["status"], "pending");
  EXPECT_EQ(saved["tasks"][1]["affectedFiles"], Json::array({"src/settings.ts"}));
  ASSERT_EQ(planned["msgs"].size(), 3u) << planned.dump();
  EXPECT_EQ(planned["msgs"][2], (Json{{"action", "planning"}, {"path", ""}, {"result", "Planner model: gemma3:4b"}}));
  ASSERT_EQ(server->count("POST", "/api/chat"), 1u);
  const Json body = server->requests("POST", "/api/chat")[0].json();
  EXPECT_EQ(body["format"], "json");
  // The file path was named by the test only in the workspace and in the model's reply, so finding
  // it in the request shows that the program looked through the workspace before planning.
  EXPECT_NE(
      body["messages"][1]["content"].get<std::string>().find("Task-related indexed file paths: [\"src/settings.ts\"]"),
      std::string::npos)
      << body.dump();

  Json reviewed = app->async_script(
      "const ch = new window.__BVZ__.Channel();"
      "window.__BVZ__.invoke('review_edit', { id: 'no-such-edit', modelName: 'gemma3:4b', task: 't', allowRepair: true,"
      " onProgress: ch }).then((v) => done({ ok: v }), (e) => done({ err: e }));");
  EXPECT_EQ(reviewed["err"], "No applied edit is pending review") << reviewed.dump();
  // This edit id does not exist either, yet the error is about the model: the installed model is
  // checked before the edit is looked up. The call above uses an installed model and so gets as
  // far as the edit.
  Json unknown_model = app->async_script(
      "const ch = new window.__BVZ__.Channel();"
      "window.__BVZ__.invoke('review_edit', { id: 'x', modelName: 'missing:1b', task: 't', allowRepair: false,"
      " onProgress: ch }).then((v) => done({ ok: v }), (e) => done({ err: e }));");
  EXPECT_EQ(unknown_model["err"], "Selected model is not installed locally") << unknown_model.dump();

  // The first task is left active when the program stops; the next start blocks it, so
  // the task runner refuses it until the user resumes it.
  const std::string first = saved["tasks"][0]["id"];
  {
    // The inner block closes this connection before the program is restarted.
    auto c = db::Connection::open(database());
    c.prepare("UPDATE engineering_tasks SET status = 'active', attempts = 1 WHERE id = ?1").bind(1, first).run();
  }
  start();
  // The page may load while start-up setup still runs; a call is served only after it, and
  // opening the store is what blocks the cut-off work.
  ASSERT_TRUE(app->invoke("provider_status").contains("ok"));
  {
    auto c = db::Connection::open(database());
    auto st = c.prepare("SELECT status, last_error FROM engineering_tasks WHERE id = ?1");
    st.bind(1, first);
    // A row must come back before its columns are read; this also shows that the task survived the
    // restart.
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "blocked");
    EXPECT_EQ(st.text(1), "Interrupted before verification; inspect the workspace before resuming");
  }
  Json refused = app->async_script(
      "const ch = new window.__BVZ__.Channel();"
      "window.__BVZ__.invoke('run_task', { modelName: 'gemma3:4b', task: 'Implement the settings page',"
      " workspacePath: arguments[0], engineeringTaskId: arguments[1], onProgress: ch })"
      ".then((v) => done({ ok: v }), (e) => done({ err: e }));",
      Json::array({ws, first}));
  // The start-up turned the task from active to blocked, and run_task accepts only an active one.
  EXPECT_EQ(refused["err"], "Planned task must be active before execution") << refused.dump();
  // The count is still the one planning request: neither the two refused reviews nor the refused
  // task reached the model.
  EXPECT_EQ(server->count("POST", "/api/chat"), 1u);
}

}  // namespace
}  // namespace bv
#endif

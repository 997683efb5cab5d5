// End to end through the engineering board of the real program: plan mode saves a plan,
// "Work on next ready task" runs its first task, the user applies the edit, approves the
// bound verification, the review passes, and the task completes with that evidence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app_fixture.hpp"
#include "core/json.hpp"
#include "fakes/fake_ollama.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

namespace fs = std::filesystem;

// The same name is registered with the fake server and written into the answers; it also equals
// the default model of stream_line.
constexpr const char* kBoardModel = "qwen3:8b";
using test::stream_line;
using test::tool_line;
using test::done_line;

// A complete answer in one JSON body, used for the plan and the review verdict; the turns that
// call tools are streamed instead.
fake::Reply json_reply(const std::string& content) {
  return fake::Reply::json({{"model", kBoardModel}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}});
}

// Builds its parts by hand instead of using AppFixture, because here the model server must be
// listening with its model before the program starts.
class BoardEndToEnd : public ::testing::Test {
protected:
  // The order matters: server and model first, then the workspace files, then the commit that must
  // contain them, and last the driver and the program that use them all.
  void SetUp() override {
    try {
      server = std::make_unique<fake::FakeOllama>(11434);
    } catch (const std::exception&) {
      // The skip returns from SetUp, so driver and app stay null; gtest then does not run the test
      // body that would use them.
      GTEST_SKIP() << "port 11434 is taken";
    }
    server->add_model(kBoardModel);
    tmp.write("ws/notes.txt", "alpha\nbeta\n");
    // The verification the chat view proposes after an edit: the package's test script.
    tmp.write("ws/package.json", R"({"name": "notes", "scripts": {"test": "node -e \"process.exit(0)\""}})");
    // Commits everything written so far and gives the canonical path, or an empty string when git
    // failed, which the next line turns into a failure.
    ws = test::committed_repo(tmp / "ws");
    ASSERT_FALSE(ws.empty());
    driver = test::driver_with_homes_in(tmp.path());
    ASSERT_TRUE(driver->started());
    app = std::make_unique<test::AppSession>(*driver, BV_APP_BINARY);
    ASSERT_TRUE(app->started()) << app->failure();
  }

  // Waits until the activity list names the step.
  bool step_shown(const std::string& label, int seconds = 60) {
    // Dumping the label as JSON makes it a quoted and escaped script literal. The script returns
    // null until the text appears, and a timeout makes the comparison with true fail.
    return app->wait_for("const w = document.querySelector('.work-list');"
                         "return w && w.textContent.includes(" +
                             Json(label).dump() + ") ? true : null;",
                         seconds) == Json(true);
  }
  // Gives the list's text for failure messages, or an empty string when the page has no list.
  std::string activity() {
    Json v = app->script("const w = document.querySelector('.work-list'); return w ? w.textContent : null;");
    return v.is_string() ? v.get<std::string>() : "";
  }

  // Members are destroyed in reverse order, so the session ends before its driver, the server
  // outlives both, and the folder they use is removed last.
  test::TempDir tmp;
  std::string ws;
  std::unique_ptr<fake::FakeOllama> server;
  std::unique_ptr<test::WebDriver> driver;
  std::unique_ptr<test::AppSession> app;
};

TEST_F(BoardEndToEnd, APlanIsSavedAndItsFirstTaskCompletesWithApprovedEvidence) {
  // A fatal assertion inside the helper returns only from the helper; this wrapper stops the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(app->admit_workspace(ws));
  ASSERT_TRUE(app->click("button[aria-label='Close settings']"));

  // The two tasks differ only in key, title and dependencies; both name notes.txt and share one
  // acceptance criterion.
  auto planned_task = [](const std::string& key, const std::string& title, Json dependencies) {
    return Json{{"key", key},
                {"title", title},
                {"dependencies", std::move(dependencies)},
                {"acceptanceCriteria", Json::array({"notes.txt says gamma"})},
                {"preferredRole", "fast"},
                {"files", Json::array({"notes.txt"})}};
  };
  // T2 depends on T1, so only T1 is ready at first. That decides which task the button below
  // starts.
  const Json plan = {{"objectiveSummary", "Rename beta to gamma"},
                     {"assumptions", Json::array()},
                     {"acceptanceCriteria", Json::array({"notes.txt says gamma"})},
                     {"tasks", Json::array({planned_task("T1", "Rename beta in notes.txt", Json::array()),
                                            planned_task("T2", "Check notes.txt", Json::array({"T1"}))})}};
  // Four chat answers are queued in the order they are used: the plan, the read_file call, the
  // edit proposal and the review verdict. An extra or missing request would shift them, and the
  // count at the end checks for exactly four.
  server->queue("POST", "/api/chat", json_reply(plan.dump()));
  server->queue("POST", "/api/chat",
                fake::Reply::stream().chunk(tool_line("read_file", {{"path", "notes.txt"}})).chunk(done_line()));
  server->queue("POST", "/api/chat",
                fake::Reply::stream()
                    .chunk(tool_line("propose_replace", {{"path", "notes.txt"},
                                                         {"old_text", "beta\n"},
                                                         {"new_text", "gamma\n"},
                                                         {"answer", "Renamed beta to gamma."}}))
                    .chunk(done_line()));
  const Json verdict = {{"verdict", "pass"}, {"summary", "The rename is complete."}, {"findings", Json::array()}};
  server->queue("POST", "/api/chat", json_reply(verdict.dump()));

  // Plan mode saves a plan.
  ASSERT_TRUE(app->click_button("◇ Plan"));
  ASSERT_TRUE(app->type("#task", "Rename beta to gamma in notes.txt"));
  ASSERT_TRUE(app->click("button.send[aria-label='Send']"));
  // The heading must count both planned tasks and say that the plan was saved, which shows that
  // the JSON answer was accepted as a plan.
  EXPECT_EQ(app->wait_for("const p = document.querySelector('.engineering-plan .plan-heading');"
                          "return p && p.textContent.includes('2 tasks · saved locally') ? true : null;",
                          60),
            true);

  // The first task runs and proposes an edit, once the panels above the button have loaded.
  ASSERT_TRUE(app->plan_panels_loaded());
  ASSERT_TRUE(app->click_button("Work on next ready task", 60));
  ASSERT_TRUE(step_shown("Starting planned task")) << activity();
  ASSERT_TRUE(step_shown("Edit awaits approval")) << activity();
  // Approving the edit writes the file; the proposal of a verification command follows from it, so
  // this click must come before the next wait.
  ASSERT_TRUE(app->click("section[aria-label='Proposed edit'] button.primary"));
  // The verification proposed for the edit is bound to the task.
  ASSERT_TRUE(step_shown("Verification proposed")) << activity();
  // Runs the package's test script, which exits with 0, so the step can pass without any real
  // tests.
  ASSERT_TRUE(app->click("section[aria-label='Proposed command'] button.primary"));
  ASSERT_TRUE(step_shown("Verification passed")) << activity();
  // The passed verification does not complete the task by itself; the user still has to accept it.
  ASSERT_TRUE(app->click_button("Accept validation and complete task", 60)) << activity();
  ASSERT_TRUE(step_shown("Planned task completed")) << activity();
  EXPECT_EQ(test::read_file(tmp / "ws/notes.txt"), "alpha\ngamma\n");

  Json objectives = app->invoke("list_engineering_objectives");
  ASSERT_TRUE(objectives.contains("ok")) << objectives.dump();
  // The data folder is new for this test, so the first objective is the one just planned.
  Json tasks = app->invoke("list_engineering_tasks", {{"objectiveId", objectives["ok"][0]["id"]}});
  ASSERT_EQ(tasks["ok"].size(), 2u) << tasks.dump();
  EXPECT_EQ(tasks["ok"][0]["status"], "complete");
  const std::string evidence = tasks["ok"][0]["validationEvidence"].get<std::string>();
  // A result of 0 from rfind with start position 0 means that the evidence begins with this text.
  EXPECT_EQ(evidence.rfind("Approved command ", 0), 0u) << evidence;
  EXPECT_NE(evidence.find(": npm run test\nExit code: 0"), std::string::npos) << evidence;
  // Completing T1 makes T2 ready but must not start it.
  EXPECT_EQ(tasks["ok"][1]["status"], "pending");
  EXPECT_EQ(server->count("POST", "/api/chat"), 4u);
}

}  // namespace
}  // namespace bv
#endif

// End to end through the chat view of the real program: a task typed in the composer runs
// against a real git workspace and the fake model server on the fixed local port; the
// user decides on the proposal cards by clicking them.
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

constexpr const char* kChatModel = "qwen3:8b";
using test::stream_line;
using test::tool_line;
using test::done_line;

std::string text_line(const std::string& text) { return stream_line({{"role", "assistant"}, {"content", text}}); }

using test::text_js;

class ChatEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    // The program reads the model list once at start, so the server comes first.
    try {
      server = std::make_unique<fake::FakeOllama>(11434);
    } catch (const std::exception&) {
      GTEST_SKIP() << "port 11434 is taken";
    }
    server->add_model(kChatModel);
    tmp.write("ws/notes.txt", "alpha\nbeta\n");
    ws = test::committed_repo(tmp / "ws");
    ASSERT_FALSE(ws.empty());
    driver = test::driver_with_homes_in(tmp.path());
    ASSERT_TRUE(driver->started());
    start();
  }

  void start() {
    app.reset();
    app = std::make_unique<test::AppSession>(*driver, BV_APP_BINARY);
    ASSERT_TRUE(app->started()) << app->failure();
  }

  // First start: the legal gate; the workspace chosen in General and admitted in Access.
  void open_workspace() {
    ASSERT_NO_FATAL_FAILURE(app->admit_workspace(ws));
    ASSERT_TRUE(app->click("button[aria-label='Close settings']"));
    ASSERT_TRUE(app->text_is(".model-name", kChatModel));
  }

  void send_task(const std::string& task) {
    ASSERT_TRUE(app->type("#task", task));
    ASSERT_TRUE(app->click("button.send[aria-label='Send']"));
  }

  test::TempDir tmp;
  std::string ws;
  std::unique_ptr<fake::FakeOllama> server;
  std::unique_ptr<test::WebDriver> driver;
  std::unique_ptr<test::AppSession> app;
};

TEST_F(ChatEndToEnd, ApprovedEditIsReviewedSavedAndReopened) {
  open_workspace();
  const std::string task = "Rename beta to gamma in notes.txt";
  server->queue("POST", "/api/chat",
                fake::Reply::stream().chunk(tool_line("read_file", {{"path", "notes.txt"}})).chunk(done_line()));
  // The second step streams a sentence, holds, then proposes the edit.
  server->queue("POST", "/api/chat",
                fake::Reply::stream()
                    .chunk(text_line("Renaming beta"))
                    .stall()
                    .chunk(tool_line("propose_replace", {{"path", "notes.txt"},
                                                         {"old_text", "beta\n"},
                                                         {"new_text", "gamma\n"},
                                                         {"answer", "Renamed beta to gamma."}}))
                    .chunk(done_line()));
  const Json verdict = {{"verdict", "pass"}, {"summary", "The rename matches the request."}, {"findings", Json::array()}};
  server->queue("POST", "/api/chat",
                fake::Reply::json({{"model", kChatModel},
                                   {"message", {{"role", "assistant"}, {"content", verdict.dump()}}},
                                   {"done", true}}));
  send_task(task);

  // While the model is still streaming: the steps so far and the streamed words.
  EXPECT_EQ(app->wait_for("const b = document.querySelector('.live-box');"
                          "return b && b.textContent.includes('read file') ? true : null;",
                          60),
            true);
  EXPECT_TRUE(app->text_is(".conversation li.app .answer-content", "Renaming beta"));
  EXPECT_EQ(app->script(text_js(".conversation li.you p")), task);
  server->release_stalls();

  ASSERT_TRUE(
      app->text_is("section[aria-label='Proposed edit'] .proposal-title", "Review proposed edit · notes.txt", 60));
  EXPECT_TRUE(app->text_is(".conversation li.app .answer-content", "Renamed beta to gamma."));
  EXPECT_EQ(app->wait_for("const w = document.querySelector('.work-list');"
                          "return w && w.textContent.includes('read file · notes.txt') ? true : null;"),
            true);
  // Nothing is written before the approval, and the conversation is held until the decision.
  EXPECT_EQ(test::read_file(tmp / "ws/notes.txt"), "alpha\nbeta\n");
  EXPECT_EQ(app->script("return document.querySelector('.new-task').disabled;"), true);

  ASSERT_TRUE(app->click("section[aria-label='Proposed edit'] button.primary"));
  EXPECT_TRUE(app->text_is(".answer-content h3", "Verification and review", 60));
  EXPECT_EQ(test::read_file(tmp / "ws/notes.txt"), "alpha\ngamma\n");
  EXPECT_TRUE(app->text_is(".edited-files-title", "Edited 1 file"));
  EXPECT_EQ(app->script(text_js(".edited-files-head .lines-added")), "+1");
  EXPECT_EQ(app->script(text_js(".edited-files-head .lines-removed")), "−1");
  const std::string answer = app->wait_for(text_js(".conversation li.app .answer-content")).get<std::string>();
  EXPECT_NE(answer.find("Renamed beta to gamma."), std::string::npos) << answer;
  EXPECT_NE(answer.find("The rename matches the request."), std::string::npos) << answer;
  // The reviewer saw the real git diff and that no verification ran (no test script here).
  ASSERT_EQ(server->count("POST", "/api/chat"), 3u);
  const std::string review = server->requests("POST", "/api/chat")[2].json()["messages"].dump();
  EXPECT_NE(review.find("-beta\\n+gamma"), std::string::npos) << review;
  EXPECT_NE(review.find("Original user request: " + task), std::string::npos) << review;
  EXPECT_EQ(app->wait_for("return document.querySelector('.new-task').disabled ? null : true;"), true);

  // A new task empties the view; the saved conversation comes back from the sidebar with its
  // review, which was saved after the conversation itself.
  ASSERT_TRUE(app->click(".new-task"));
  EXPECT_EQ(app->wait_for("return document.querySelector('.conversation') ? null : true;"), true);
  const std::string row = ".conversation-row .row-open[title=" + Json(task).dump() + "]";
  ASSERT_TRUE(app->click(row));
  EXPECT_TRUE(app->text_is(".conversation li.you p", task));
  EXPECT_TRUE(app->text_is(".answer-content h3", "Verification and review"));
  EXPECT_EQ(app->script(text_js(".conversation li.app .answer-content")), answer);

  // And after a restart.
  start();
  ASSERT_TRUE(app->click(row));
  EXPECT_TRUE(app->text_is(".conversation li.you p", task));
  EXPECT_TRUE(app->text_is(".answer-content h3", "Verification and review"));
  EXPECT_EQ(app->script(text_js(".conversation li.app .answer-content")), answer);
}

TEST_F(ChatEndToEnd, ProposedCommandRunsOnlyAfterApprovalAndIsLogged) {
  open_workspace();
  server->queue("POST", "/api/chat",
                fake::Reply::stream()
                    .chunk(tool_line("propose_command", {{"program", "touch"},
                                                         {"args", Json::array({"approved.txt"})},
                                                         {"answer", "This creates approved.txt."}}))
                    .chunk(done_line()));
  send_task("Create an empty approved.txt");

  const std::string card = "section[aria-label='Proposed command']";
  ASSERT_TRUE(app->text_is(card + " .command-line", "touch approved.txt", 60));
  const std::string classes = app->script("return document.querySelector(arguments[0]).className;",
                                          Json::array({card}))
                                  .get<std::string>();
  EXPECT_NE(classes.find("risk-R"), std::string::npos) << classes;
  const std::string eyebrow = app->script(text_js(card + " .proposal-eyebrow")).get<std::string>();
  EXPECT_EQ(eyebrow.rfind("PERMISSION REQUIRED · R", 0), 0u) << eyebrow;
  // The level on the card is the one in its class.
  const std::string level = eyebrow.substr(std::string("PERMISSION REQUIRED · ").size(), 2);
  EXPECT_NE(classes.find("risk-" + level), std::string::npos) << classes << " / " << eyebrow;
  EXPECT_EQ(app->script(text_js(card + " .proposal-workspace")), ws);

  // The task has finished, and nothing has run while the card waits.
  ASSERT_TRUE(app->turn_ended());
  EXPECT_FALSE(fs::exists(tmp / "ws/approved.txt"));

  ASSERT_TRUE(app->click(card + " button.primary"));
  // The output shows as preformatted command output, not as the agent's Markdown.
  EXPECT_EQ(app->wait_for("const a = document.querySelector('.conversation li.app .answer-content pre');"
                          "return a && a.textContent.includes('\\nExit code: 0') ? true : null;",
                          60),
            true);
  EXPECT_TRUE(fs::exists(tmp / "ws/approved.txt"));
  EXPECT_EQ(app->script("return document.querySelector(arguments[0]);", Json::array({card})), nullptr);
  EXPECT_EQ(app->wait_for("const w = document.querySelector('.work-list');"
                          "return w && w.textContent.includes('Command approved and executed') ? true : null;"),
            true);

  // The decision is in the permission log; the permissions section shows grants and network activity.
  ASSERT_TRUE(app->click(".settings-button"));
  ASSERT_TRUE(app->click_button("Activity"));
  const Json rows = app->wait_for(
      "const rows = [...document.querySelectorAll('.event-list li')].map((li) => li.textContent.replace(/\\s+/g, ' '));"
      "return rows.some((r) => r.startsWith('command · executed')) ? rows : null;");
  ASSERT_TRUE(rows.is_array()) << app->script(text_js(".event-list"));
  bool proposed = false, executed = false;
  for (const auto& r : rows) {
    const std::string row = r.get<std::string>();
    if (row.find("touch approved.txt") == std::string::npos) continue;
    if (row.starts_with("command · proposed")) proposed = true;
    if (row.starts_with("command · executed")) executed = true;
  }
  EXPECT_TRUE(proposed && executed) << rows.dump();
  ASSERT_TRUE(app->click_button("Permissions"));
  EXPECT_TRUE(app->text_is(".permission-grants .es-row-hint",
                      "No remembered approvals. Each action asks when the policy requires it."));
  EXPECT_TRUE(app->text_is(".network-activity .es-subhead", "Network activity"));
}

}  // namespace
}  // namespace bv
#endif

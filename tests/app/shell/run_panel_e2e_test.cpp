// End to end through the objective run panel of the real program: plan mode saves a
// two-task plan for a small Node project in a git repository, the objective runs in an
// isolated worktree, the user decides each card as it comes (each edit once, validation
// for the whole workspace, which then covers the integration check too), both reviews pass, the summary shows,
// the worktree is integrated into the base branch by a merge commit holding both files,
// and the cockpit then names the next objective.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app_fixture.hpp"
#include "core/json.hpp"
#include "fakes/fake_ollama.hpp"
#include "models/prompts.hpp"
#include "support/test_support.hpp"
#include "program_process.hpp"
#include "web_driver.hpp"
#include "x11_close.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRunPanelModel = "qwen3:8b";

fake::Reply panel_reply(const std::string& content) {
  return fake::Reply::json(
      {{"model", kRunPanelModel}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}});
}

std::string git_out(const std::string& dir, const std::string& args) {
  std::string out;
  const std::string cmd = "git -C '" + dir + "' " + args + " 2>/dev/null";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class RunPanelEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    try {
      server = std::make_unique<fake::FakeOllama>(11434);
    } catch (const std::exception&) {
      GTEST_SKIP() << "port 11434 is taken";
    }
    server->add_model(kRunPanelModel);
    // The planner, the worker and the reviewers are told apart by their instructions.
    server->on("POST", "/api/chat", [this](const fake::Recorded& r) { return answer(r.json()); });
    tmp.write("ws/package.json", R"({"name": "greetings", "version": "1.0.0", "scripts": {"test": "node -e \"process.exit(0)\""}})");
    tmp.write("ws/README.md", "Greetings\n");
    ws = test::committed_repo(tmp / "ws", "main");
    ASSERT_FALSE(ws.empty());
    driver = test::driver_with_homes_in(tmp.path());
    ASSERT_TRUE(driver->started());
    app = std::make_unique<test::AppSession>(*driver, BV_APP_BINARY);
    ASSERT_TRUE(app->started()) << app->failure();
  }

  fake::Reply answer(const Json& body) {
    const std::string system = body["messages"][0]["content"].get<std::string>();
    const std::string user = body["messages"].size() > 1 ? body["messages"][1]["content"].get<std::string>() : "";
    auto has = [&](prompts::PromptRole role) { return system.find(prompts::text(role)) != std::string::npos; };
    if (has(prompts::PromptRole::Planner)) return panel_reply(plan().dump());
    if (has(prompts::PromptRole::Reviewer) || has(prompts::PromptRole::Security)) {
      ++reviews;
      if (stall_reviews) return fake::Reply::never_answer();
      Json coverage = Json::array();
      for (const char* c : {"hello.txt greets", "bye.txt says goodbye"})
        coverage.push_back({{"criterion", c}, {"status", "covered"}, {"evidence", "the diff and npm test"}});
      return panel_reply(Json{{"verdict", "pass"},
                              {"summary", "The file is as asked."},
                              {"findings", Json::array()},
                              {"criteria_coverage", coverage}}
                             .dump());
    }
    const bool second = user.find("Create bye.txt") != std::string::npos;
    const Json edit = {{"operation", "create"},
                       {"path", second ? "bye.txt" : "hello.txt"},
                       {"content", second ? "goodbye\n" : "hello\n"}};
    return panel_reply(Json{{"summary", second ? "Adds bye.txt" : "Adds hello.txt"}, {"edits", Json::array({edit})}}.dump());
  }

  static Json plan() {
    auto task = [](const std::string& key, const std::string& title, const std::string& file,
                   const std::string& criterion, Json deps) {
      return Json{{"key", key},
                  {"title", title},
                  {"dependencies", std::move(deps)},
                  {"acceptanceCriteria", Json::array({criterion})},
                  {"preferredRole", "fast"},
                  {"files", Json::array({file})}};
    };
    return {{"objectiveSummary", "Add the greeting files"},
            {"assumptions", Json::array()},
            {"acceptanceCriteria", Json::array({"Both files exist"})},
            {"tasks", Json::array({task("T1", "Create hello.txt", "hello.txt", "hello.txt greets", Json::array()),
                                   task("T2", "Create bye.txt", "bye.txt", "bye.txt says goodbye",
                                        Json::array({"T1"}))})}};
  }

  // Waits for the text inside the element `css`.
  bool shows(const std::string& css, const std::string& text, int seconds = 60) {
    return app->wait_for("const e = document.querySelector(" + Json(css).dump() + ");" +
                             "return e && e.textContent.includes(" + Json(text).dump() + ") ? true : null;",
                         seconds) == Json(true);
  }
  // Clicks the button once it has stood still for a moment: a panel above it that answers
  // late lays the page out again, and a click landing meanwhile reaches nothing (seen on a
  // loaded machine, where the cockpit's second load answered just as the button was pressed).
  bool click_settled(const std::string& label) {
    const std::string where = "const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === " +
                              Json(label).dump() +
                              " && !e.disabled);"
                              "if (!b) return null; const r = b.getBoundingClientRect(); return r.x + ',' + r.y;";
    std::string last;
    for (int i = 0; i < 100; ++i) {
      const Json v = app->script(where);
      const std::string now = v.is_string() ? v.get<std::string>() : "";
      if (!now.empty() && now == last) break;
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return app->click_button(label);
  }
  std::string panel_text() {
    Json v = app->script("const p = document.querySelector('.run-panel'); return p ? p.textContent : '';");
    return v.is_string() ? v.get<std::string>() : "";
  }
  // The headline of the approval card once one shows, or empty when the run ended first.
  std::string next_card(int seconds = 90) {
    Json v = app->wait_for(
        "const c = document.querySelector('.approval-card h3'); if (c) return c.textContent;"
        "const s = document.querySelector('.run-summary'); return s ? '' : null;",
        seconds);
    return v.is_string() ? v.get<std::string>() : "(none)";
  }

  // Opens the program again on the same data and config folders.
  void restart() {
    app.reset();
    driver.reset();
    driver = test::driver_with_homes_in(tmp.path());
    ASSERT_TRUE(driver->started());
    app = std::make_unique<test::AppSession>(*driver, BV_APP_BINARY);
    ASSERT_TRUE(app->started()) << app->failure();
  }

  void accept_gate_and_allow_workspace() {
    ASSERT_NO_FATAL_FAILURE(app->admit_workspace(ws));
    ASSERT_TRUE(app->click("button[aria-label='Close settings']"));
  }

  void save_plan() {
    ASSERT_TRUE(app->click_button("◇ Plan"));
    ASSERT_TRUE(app->type("#task", "Add hello.txt and bye.txt"));
    ASSERT_TRUE(app->click("button.send[aria-label='Send']"));
    ASSERT_TRUE(shows(".engineering-plan .plan-heading", "2 tasks · saved locally"));
  }

  // Waits until the card with this headline shows, then presses the button.
  void decide(const std::string& headline, const std::string& button) {
    ASSERT_EQ(next_card(), headline) << panel_text();
    ASSERT_TRUE(app->click_button(button)) << panel_text();
    ASSERT_EQ(app->wait_for("const c = document.querySelector('.approval-card h3');"
                            "return c && c.textContent === " + Json(headline).dump() + " ? null : true;",
                            30),
              true);
  }

  std::atomic<int> reviews{0};
  std::atomic<bool> stall_reviews{false};
  test::TempDir tmp;
  std::string ws;
  std::unique_ptr<fake::FakeOllama> server;
  std::unique_ptr<test::WebDriver> driver;
  std::unique_ptr<test::AppSession> app;
};

TEST_F(RunPanelEndToEnd, ATwoTaskPlanRunsInAWorktreeAndIsIntegrated) {
  ASSERT_NO_FATAL_FAILURE(accept_gate_and_allow_workspace());
  // Plan mode saves the plan; the panels load with it.
  ASSERT_NO_FATAL_FAILURE(save_plan());
  ASSERT_TRUE(shows(".engineering-os", "Next ready task: Create hello.txt"));
  // The run panel's own first load lays it out again when it answers (its timeline gains the
  // plan's event), which moved the button between a click's press and release.
  ASSERT_TRUE(shows(".run-panel", "Engineering timeline · 1 event")) << panel_text();

  ASSERT_TRUE(app->plan_panels_loaded()) << panel_text();

  ASSERT_TRUE(click_settled("Run in an isolated worktree"));
  // Should the click ever act on nothing again, the log tells a click that missed (no
  // worktree, the button where it was) from an isolation the panel never showed.
  ASSERT_TRUE(shows(".worktree-bar", "Isolated on branch"))
      << panel_text() << "\ngit worktree list:\n"
      << git_out(ws, "worktree list") << "button and what its centre hits: "
      << app->script("const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() ==="
                     " 'Run in an isolated worktree'); if (!b) return 'gone';"
                     "const r = b.getBoundingClientRect(); const h = document.elementFromPoint(r.x + r.width / 2,"
                     " r.y + r.height / 2); return [r.x, r.y, b.disabled, h ? h.outerHTML.slice(0, 120) : null,"
                     " document.querySelector('.timeline').scrollTop];")
             .dump();
  ASSERT_TRUE(app->click_button("Run autonomously"));

  // Each card as it comes: edits once, validation for the workspace, the integration check.
  int edits = 0, validations = 0, integrations = 0;
  for (int round = 0; round < 12; ++round) {
    const std::string card = next_card();
    ASSERT_NE(card, "(none)") << panel_text();
    if (card.empty()) break;
    if (card == "Apply code changes?") {
      ++edits;
      ASSERT_TRUE(app->click_button("Allow once")) << panel_text();
    } else if (card == "Run validation?") {
      ++validations;
      ASSERT_TRUE(app->click_button("Always allow in this workspace")) << panel_text();
    } else if (card == "Run the full-project integration check?") {
      ++integrations;
      ASSERT_TRUE(app->click_button("Allow once")) << panel_text();
    } else {
      FAIL() << "unexpected card " << card << "\n" << panel_text();
    }
    // The card closes while the next run starts.
    ASSERT_EQ(app->wait_for("const c = document.querySelector('.approval-card h3');"
                            "return c && c.textContent === " + Json(card).dump() + " ? null : true;",
                            30),
              true);
  }
  EXPECT_EQ(edits, 2);
  EXPECT_EQ(validations, 1);  // the second task's validation is covered by the workspace approval
  // The integration check runs the same project validators, which the workspace approval
  // given to validation already covers: it runs without a card of its own.
  EXPECT_EQ(integrations, 0);
  ASSERT_TRUE(shows(".run-summary", "Objective complete")) << panel_text();
  EXPECT_TRUE(shows(".validation-panel", "PASS")) << panel_text();
  EXPECT_TRUE(shows(".run-timeline", "Review")) << panel_text();
  EXPECT_FALSE(fs::exists(tmp / "ws/hello.txt"));  // the working tree is untouched until integrated

  // Integrate into the base branch (the question is answered yes).
  app->script("window.confirm = () => true; return null;");
  ASSERT_TRUE(app->click_button("Integrate into main")) << panel_text();
  ASSERT_TRUE(shows(".run-panel", "Merged ")) << panel_text();
  ASSERT_TRUE(shows(".worktree-bar", "Runs in your working tree.")) << panel_text();
  EXPECT_EQ(test::read_file(tmp / "ws/hello.txt"), "hello\n");
  EXPECT_EQ(test::read_file(tmp / "ws/bye.txt"), "goodbye\n");
  // A merge commit: two parents, both files in its tree.
  const std::string parents = git_out(ws, "log -1 --format=%P");
  EXPECT_EQ(std::count(parents.begin(), parents.end(), ' '), 1) << parents;
  const std::string files = git_out(ws, "ls-tree --name-only HEAD");
  EXPECT_NE(files.find("hello.txt"), std::string::npos) << files;
  EXPECT_NE(files.find("bye.txt"), std::string::npos) << files;

  EXPECT_TRUE(shows(".engineering-os", "Objective complete; start the next objective"))
      << app->script("return document.querySelector('.engineering-os').textContent;").dump();
}

// Closing the window while the review waits on the model: the program is gone within two
// seconds, and after a restart the interrupted task is blocked with its applied change listed.
TEST_F(RunPanelEndToEnd, ClosingTheWindowMidRunKeepsTheTaskAndItsChanges) {
  ASSERT_NO_FATAL_FAILURE(accept_gate_and_allow_workspace());
  ASSERT_NO_FATAL_FAILURE(save_plan());
  ASSERT_TRUE(shows(".engineering-os", "Next ready task: Create hello.txt"));
  stall_reviews = true;
  ASSERT_TRUE(app->click_button("Run autonomously"));
  // With every core busy a click sent while the cockpit above re-lays out can land beside
  // the button; the button is found again only while no run has started.
  if (!shows(".run-panel", "Started: Create hello.txt", 20)) app->click_button("Run autonomously", 5);
  ASSERT_TRUE(shows(".run-panel", "Started: Create hello.txt")) << panel_text();
  ASSERT_NO_FATAL_FAILURE(decide("Apply code changes?", "Allow once"));
  ASSERT_NO_FATAL_FAILURE(decide("Run validation?", "Always allow in this workspace"));
  for (int i = 0; i < 600 && reviews == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GT(reviews, 0) << panel_text();
  ASSERT_TRUE(shows(".run-panel", "Stop at a safe point"));
  EXPECT_EQ(test::read_file(tmp / "ws/hello.txt"), "hello\n");

  const pid_t pid = test::app_pid(driver->pid());
  ASSERT_GT(pid, 0);
  test::EndWatch end(pid);
  ASSERT_TRUE(test::close_window_of(pid));
  ASSERT_TRUE(end.wait());
  EXPECT_LT(end.own(), std::chrono::seconds(2)) << end.describe();

  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_TRUE(app->click_button("◇ Add hello.txt and bye.txt", 30));
  // The task list itself: the run panel above it, loaded when first shown, holds lists too.
  ASSERT_TRUE(shows(".engineering-plan > ol", "blocked")) << app->script("return document.body.textContent;").dump();
  // Interrupted work is offered for inspection, not run again by itself.
  EXPECT_TRUE(shows(".engineering-plan > ol", "Inspect and resume"))
      << app->script("return document.querySelector('.engineering-plan > ol').textContent;").dump();
  ASSERT_TRUE(app->click(".run-journal summary"));
  EXPECT_TRUE(shows(".run-journal", "hello.txt")) << panel_text();
}

}  // namespace
}  // namespace bv
#endif

// End to end: a whole objective from the page of the real program. The planner plans two
// independent tasks, the objective is isolated in a worktree of a real repository with a
// small Node project, and run_objective is called again after each decision: the worker
// model's edits are applied, `npm test` really runs, a fresh reviewer passes each diff,
// and integrating the worktree merges both files into the base branch.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "core/json.hpp"
#include "models/prompts.hpp"
#include "support/engine_app.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

namespace fs = std::filesystem;

using PhasesEndToEnd = test::AppFixture;

constexpr const char* kPhasesModel = "qwen2.5-coder:7b";

constexpr const char* kPhasesRun =
    "const ch = new window.__BVZ__.Channel(); const events = []; ch.onmessage = (m) => events.push(m);"
    "window.__BVZ__.invoke('run_objective', { objectiveId: arguments[0], maxSteps: 80, onEvent: ch })"
    ".then((v) => setTimeout(() => done({ ok: v, events }), 200), (e) => done({ err: String(e), events }));";

Json chat_reply(const std::string& content) {
  return Json{{"model", kPhasesModel},
              {"message", Json{{"role", "assistant"}, {"content", content}}},
              {"done", true}};
}

Json planned_task(const std::string& key, const std::string& title, const std::string& file) {
  return Json{{"key", key},
              {"title", title},
              {"dependencies", Json::array()},
              {"acceptanceCriteria", Json::array({"It works"})},
              {"preferredRole", "fast"},
              {"files", Json::array({file})}};
}

// The worker context's section of the task it is about.
std::string current_task(const std::string& user) {
  const std::size_t at = user.find("Current task");
  return at == std::string::npos ? std::string() : user.substr(at, user.find("\n## ", at) - at);
}

std::string worker_reply(const std::string& summary, const std::string& path, const std::string& content) {
  const Json edit = {{"operation", "create"}, {"path", path}, {"content", content}};
  return "```json\n" + Json{{"summary", summary}, {"edits", Json::array({edit})}}.dump() + "\n```";
}

TEST_F(PhasesEndToEnd, PlanIsolateRunEveryPhaseAndIntegrate) {
  std::string why;
  auto server = fixed_port_server(why);
  if (!server) GTEST_SKIP() << why;
  server->add_model(kPhasesModel);

  // Tasks of one round interleave, so each request is answered by its system text and the
  // task it names, not in arrival order.
  const std::string worker = prompts::worker_system("");
  const std::string reviewer(prompts::text(prompts::PromptRole::Reviewer));
  const std::string security(prompts::text(prompts::PromptRole::Security));
  const Json plan = {{"objectiveSummary", "Add greeting and farewell modules"},
                     {"assumptions", Json::array()},
                     {"acceptanceCriteria", Json::array({"Both modules export their text"})},
                     {"tasks", Json::array({planned_task("T1", "Create the greeting module", "greet.js"),
                                            planned_task("T2", "Create the farewell module", "bye.js")})}};
  server->on("POST", "/api/chat", [worker, reviewer, security, plan](const fake::Recorded& r) {
    const Json body = r.json();
    std::string system, user;
    for (const auto& m : body["messages"]) {
      if (m["role"] == "system") system = m["content"];
      if (m["role"] == "user") user = m["content"];
    }
    if (system == worker) {
      // Other sections may name the other task (the project's memory of a completed one,
      // for one): the title is read from the current task's own section.
      const std::string current = current_task(user);
      if (current.find("Create the greeting module") != std::string::npos)
        return fake::Reply::json(chat_reply(worker_reply("Greeting", "greet.js", "module.exports = 'hello';\n")));
      if (current.find("Create the farewell module") != std::string::npos)
        return fake::Reply::json(chat_reply(worker_reply("Farewell", "bye.js", "module.exports = 'bye';\n")));
      return fake::Reply::json(chat_reply("{}"));
    }
    if (system == reviewer || system == security) {
      const Json verdict = {
          {"verdict", "pass"},
          {"summary", "Does what the task says"},
          {"findings", Json::array()},
          {"criteria_coverage",
           Json::array({Json{{"criterion", "It works"}, {"status", "covered"}, {"evidence", "npm test passed"}}})}};
      return fake::Reply::json(chat_reply(verdict.dump()));
    }
    return fake::Reply::json(chat_reply(plan.dump()));
  });

  // A small Node project whose test fails unless each module present exports a string.
  test::make_repo(tmp / "site");
  const fs::path repo = fs::canonical(tmp / "site");
  test::git_in(repo, {"config", "user.name", "Site Owner"});
  test::git_in(repo, {"config", "user.email", "owner@localhost"});
  test::write_file(repo / "package.json", R"({"name":"site","version":"1.0.0","scripts":{"test":"node test.js"}})");
  test::write_file(repo / "test.js",
                   "const fs = require('fs');\nfor (const f of ['greet.js', 'bye.js'])\n"
                   "  if (fs.existsSync(f) && typeof require('./' + f) !== 'string') {\n"
                   "    console.error('bad ' + f); process.exit(1);\n  }\nconsole.log('modules ok');\n");
  test::git_in(repo, {"add", "-A"});
  test::git_in(repo, {"commit", "-q", "-m", "project"});
  ASSERT_TRUE(app.invoke("set_access_mode", {{"mode", "full"}}).contains("ok"));

  Json planned = app.async_script(
      "const ch = new window.__BVZ__.Channel();"
      "window.__BVZ__.invoke('plan_engineering_objective', { modelName: arguments[1],"
      " request: 'Add greeting and farewell modules', workspacePath: arguments[0], onProgress: ch })"
      ".then((v) => done({ ok: v }), (e) => done({ err: e }));",
      Json::array({repo.string(), kPhasesModel}));
  ASSERT_TRUE(planned.contains("ok")) << planned.dump();
  const Json saved = planned["ok"]["plan"];
  ASSERT_EQ(saved["tasks"].size(), 2u) << saved.dump();
  const std::string id = saved["objective"]["id"];

  Json isolated = app.invoke("isolate_objective", {{"objectiveId", id}});
  ASSERT_TRUE(isolated.contains("ok")) << isolated.dump();
  const fs::path worktree = isolated["ok"]["path"].get<std::string>();

  std::vector<std::string> kinds;
  Json last;
  for (int turn = 0; turn < 12; ++turn) {
    last = app.async_script(kPhasesRun, Json::array({id}));
    ASSERT_TRUE(last.contains("ok")) << last.dump();
    if (last["ok"]["state"] != "waitingApproval") break;
    const Json action = last["ok"]["action"];
    kinds.push_back(action["kind"]);
    if (action["kind"] == "validation") {
      // The validators the approval runs, detected from the project.
      const std::string commands = action["payload"].dump();
      EXPECT_NE(commands.find("npm"), std::string::npos) << commands;
      EXPECT_NE(commands.find("test"), std::string::npos) << commands;
    }
    Json decided = app.invoke("decide_pending_action", {{"id", action["id"]},
                                                        {"approve", true},
                                                        {"scope", "once"},
                                                        {"confirmation", nullptr}});
    ASSERT_TRUE(decided.contains("ok")) << decided.dump();
  }
  ASSERT_EQ(last["ok"]["state"], "objectiveComplete") << last.dump();
  EXPECT_EQ(last["ok"]["summary"].get<std::string>().rfind("Objective complete: 2 task(s).", 0), 0u) << last.dump();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "changeset"), 2) << Json(kinds).dump();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "validation"), 2) << Json(kinds).dump();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "integration");
  EXPECT_EQ(app.invoke("list_pending_actions", {{"objectiveId", id}})["ok"], Json::array());

  // Each task completed on evidence from its own run of the project's test.
  Json tasks = app.invoke("list_engineering_tasks", {{"objectiveId", id}});
  ASSERT_EQ(tasks["ok"].size(), 2u) << tasks.dump();
  for (const auto& t : tasks["ok"]) {
    EXPECT_EQ(t["status"], "complete") << t.dump();
    EXPECT_NE(t["validationEvidence"].dump().find("npm"), std::string::npos) << t.dump();
  }
  // The edits landed in the worktree only, until integration.
  EXPECT_EQ(test::read_file(worktree / "greet.js"), "module.exports = 'hello';\n");
  EXPECT_EQ(test::read_file(worktree / "bye.js"), "module.exports = 'bye';\n");
  EXPECT_FALSE(fs::exists(repo / "greet.js"));

  // One planner request; two worker and two reviewer requests, each naming its own task.
  std::size_t workers = 0, reviews = 0;
  for (const auto& r : server->requests("POST", "/api/chat")) {
    const Json body = r.json();
    const std::string system = body["messages"][0]["content"];
    if (system == worker) ++workers;
    if (system == reviewer) {
      ++reviews;
      EXPECT_NE(body["messages"].dump().find("+++ b/"), std::string::npos);
    }
  }
  EXPECT_EQ(workers, 2u);
  EXPECT_EQ(reviews, 2u);

  Json merged = app.invoke("integrate_objective", {{"objectiveId", id}});
  ASSERT_TRUE(merged.contains("ok")) << merged.dump();
  EXPECT_EQ(test::git_in(repo, {"show", "main:greet.js"}), "module.exports = 'hello';");
  EXPECT_EQ(test::git_in(repo, {"show", "main:bye.js"}), "module.exports = 'bye';");
  EXPECT_EQ(test::read_file(repo / "bye.js"), "module.exports = 'bye';\n");
  EXPECT_FALSE(fs::exists(worktree));
}

}  // namespace
}  // namespace bv
#endif

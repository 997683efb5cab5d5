// End to end: an objective run from the page of the real program, with a model profile
// saved in the settings. Its one task is already complete, so the run goes straight to the
// integration check on a real Node project: it
// waits on the "integration" action, and after the user's decision the next run answers
// that the objective is complete, its events arriving on the run's channel.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_fixture.hpp"
#include "core/json.hpp"
#include "store/db.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

namespace fs = std::filesystem;

using EngineRunEndToEnd = test::AppFixture;

constexpr const char* kEngineRun =
    "const ch = new window.__BVZ__.Channel(); const events = []; ch.onmessage = (m) => events.push(m);"
    "window.__BVZ__.invoke('run_objective', { objectiveId: arguments[0], maxSteps: 80, onEvent: ch })"
    ".then((v) => setTimeout(() => done({ ok: v, events }), 200), (e) => done({ err: String(e), events }));";

TEST_F(EngineRunEndToEnd, IntegrationCheckWaitsOnTheDecisionThenCompletes) {
  // A model profile saved in the settings: the run's model check takes it as it is and
  // needs no model server.
  const Json profile = {{"role", "fast"},         {"providerId", "ollama"},   {"baseUrl", "http://127.0.0.1:11434"},
                        {"model", "qwen2.5-coder:7b"}, {"contextWindow", 16384}, {"enabled", true},
                        {"minComplexity", 1},      {"loadOnDemand", true},     {"strengths", Json::array()},
                        {"weaknesses", Json::array()}, {"memoryCostMb", 0},     {"priority", 10},
                        {"temperature", nullptr}};
  Json saved = app.invoke("save_model_profile", {{"profile", profile}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();

  tmp.write("ws/package.json", R"({"name":"fixture","version":"1.0.0","scripts":{"test":"node check.js"}})");
  tmp.write("ws/check.js", "require('fs').writeFileSync('ran.txt', 'yes'); console.log('all good');\n");
  const std::string ws = fs::canonical(tmp / "ws").string();
  ASSERT_TRUE(app.invoke("add_access_folder", {{"path", ws}}).contains("ok"));
  Json created = app.invoke("create_engineering_objective", {{"request", "Add a greeting"},
                                                             {"workspacePath", ws},
                                                             {"acceptanceCriteria", {"It greets"}}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string id = created["ok"]["id"];
  Json task = app.invoke("add_engineering_task", {{"objectiveId", id},
                                                  {"title", "Write the greeting"},
                                                  {"dependencies", Json::array()},
                                                  {"acceptanceCriteria", Json::array({"It greets"})},
                                                  {"preferredRole", "fast"}});
  ASSERT_TRUE(task.contains("ok")) << task.dump();
  // Completed on the board earlier (with its own approved evidence).
  {
    auto c = db::Connection::open(browser.data_home() / "com.brindlecot.code/sessions.sqlite3");
    c.prepare("UPDATE engineering_tasks SET status = 'complete', attempts = 1, validation_evidence = "
              "'Approved command: npm run test' WHERE id = ?1")
        .bind(1, task["ok"]["id"].get<std::string>())
        .run();
  }

  Json first = app.async_script(kEngineRun, Json::array({id}));
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  ASSERT_EQ(first["ok"]["state"], "waitingApproval") << first.dump();
  const Json action = first["ok"]["action"];
  EXPECT_EQ(action["kind"], "integration");
  EXPECT_EQ(action["objectiveId"], id);
  EXPECT_TRUE(action["taskId"].is_null());
  EXPECT_EQ(action["payload"]["commands"], Json::array({"npm run test"}));
  EXPECT_FALSE(fs::exists(tmp / "ws/ran.txt"));  // nothing runs before the decision
  Json pending = app.invoke("list_pending_actions", {{"objectiveId", id}});
  ASSERT_EQ(pending["ok"].size(), 1u) << pending.dump();
  EXPECT_EQ(pending["ok"][0]["id"], action["id"]);

  Json decided = app.invoke("decide_pending_action", {{"id", action["id"]},
                                                      {"approve", true},
                                                      {"scope", "once"},
                                                      {"confirmation", nullptr}});
  ASSERT_TRUE(decided.contains("ok")) << decided.dump();
  EXPECT_EQ(decided["ok"]["status"], "approved");

  Json done = app.async_script(kEngineRun, Json::array({id}));
  ASSERT_TRUE(done.contains("ok")) << done.dump();
  ASSERT_EQ(done["ok"]["state"], "objectiveComplete") << done.dump();
  const std::string summary = done["ok"]["summary"];
  EXPECT_EQ(summary.rfind("Objective complete: 1 task(s).\n", 0), 0u) << summary;
  EXPECT_EQ(test::read_file(tmp / "ws/ran.txt"), "yes");
  ASSERT_EQ(done["events"].size(), 1u) << done.dump();
  EXPECT_EQ(done["events"][0]["kind"], "objective.completed");
  EXPECT_EQ(done["events"][0]["objectiveId"], id);
  EXPECT_EQ(app.invoke("list_pending_actions", {{"objectiveId", id}})["ok"], Json::array());
}

}  // namespace
}  // namespace bv
#endif

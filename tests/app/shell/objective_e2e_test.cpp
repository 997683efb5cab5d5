// End to end: objective planning and edit review called from the page of the real
// program, with the fake model server on the fixed local port.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/json.hpp"
#include "app_fixture.hpp"
#include "fakes/fake_ollama.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

namespace fs = std::filesystem;

using ObjectiveEndToEnd = test::AppFixture;

// Planning runs through mapping and the planner model up to its save, which the
// engineering store refuses until its plan tables exist; the review command is bound
// behind the same gate.
TEST_F(ObjectiveEndToEnd, PlanningReachesItsSaveAndReviewIsServed) {
  std::string why;
  auto server = fixed_port_server(why);
  if (!server) GTEST_SKIP() << why;
  server->add_model("gemma3:4b");
  const Json plan = {{"objectiveSummary", "Add a settings page"},
                     {"assumptions", Json::array()},
                     {"acceptanceCriteria", Json::array({"Settings page opens"})},
                     {"tasks", Json::array({Json{{"key", "T1"}, {"title", "Implement the settings page"}}})}};
  server->queue("POST", "/api/chat",
                fake::Reply::json(Json{{"message", Json{{"role", "assistant"}, {"content", plan.dump()}}}}));
  tmp.write("ws/src/settings.ts", "export {};\n");
  const std::string ws = fs::canonical(tmp / "ws").string();
  ASSERT_TRUE(app.invoke("set_access_mode", {{"mode", "full"}}).contains("ok"));

  Json planned = app.async_script(
      "const ch = new window.__BVZ__.Channel(); const msgs = []; ch.onmessage = (m) => msgs.push(m);"
      "window.__BVZ__.invoke('plan_engineering_objective', { modelName: 'gemma3:4b', request: 'Add a settings page',"
      " workspacePath: arguments[0], onProgress: ch }).then((v) => done({ ok: v, msgs }), (e) => done({ err: e, msgs "
      "}));",
      Json::array({ws}));
  EXPECT_EQ(planned["err"], "Engineering database unavailable") << planned.dump();
  ASSERT_EQ(planned["msgs"].size(), 3u) << planned.dump();
  EXPECT_EQ(planned["msgs"][2], (Json{{"action", "planning"}, {"path", ""}, {"result", "Planner model: gemma3:4b"}}));
  ASSERT_EQ(server->count("POST", "/api/chat"), 1u);
  const Json body = server->requests("POST", "/api/chat")[0].json();
  EXPECT_EQ(body["format"], "json");
  EXPECT_NE(
      body["messages"][1]["content"].get<std::string>().find("Task-related indexed file paths: [\"src/settings.ts\"]"),
      std::string::npos)
      << body.dump();

  Json reviewed = app.async_script(
      "const ch = new window.__BVZ__.Channel();"
      "window.__BVZ__.invoke('review_edit', { id: 'no-such-edit', modelName: 'gemma3:4b', task: 't', allowRepair: true,"
      " onProgress: ch }).then((v) => done({ ok: v }), (e) => done({ err: e }));");
  EXPECT_EQ(reviewed["err"], "No applied edit is pending review") << reviewed.dump();
  Json unknown_model = app.async_script(
      "const ch = new window.__BVZ__.Channel();"
      "window.__BVZ__.invoke('review_edit', { id: 'x', modelName: 'missing:1b', task: 't', allowRepair: false,"
      " onProgress: ch }).then((v) => done({ ok: v }), (e) => done({ err: e }));");
  EXPECT_EQ(unknown_model["err"], "Selected model is not installed locally") << unknown_model.dump();
}

}  // namespace
}  // namespace bv
#endif

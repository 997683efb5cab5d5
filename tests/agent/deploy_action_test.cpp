// The agent's vercel_preview through run_task: the same plan as Settings' "Prepare
// preview", its one "deploy.prepared" event and its place in the deploy store.
#include "agent/loop_fixture.hpp"
#include "web/deploy/vercel_deploy.hpp"

namespace bv::agent {
namespace {

using namespace loop_fixture;

TEST_F(AgentIpc, VercelPreviewPlansTheWorkspaceAndStoresThePlanOnce) {
  auto store = std::make_shared<vercel_deploy::DeployStore>();
  state.manage(store);
  credentials::Sources keys;
  keys.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  app->deploy = bound_deploy_tools(state, keys);
  tmp.write("ws/.env", "SECRET=1");

  server.queue("POST", "/api/chat", call("vercel_preview", Json::object()));
  auto r = task("Deploy a preview", ws, "v");
  ASSERT_TRUE(r.ok) << r.error;
  const Json& plan = r.value["deployProposal"];
  ASSERT_TRUE(plan.is_object()) << r.value.dump();
  EXPECT_EQ(plan["projectName"], "ws");
  EXPECT_EQ(plan["tokenConfigured"], false);
  std::vector<std::string> planned;
  for (const auto& f : plan["files"]) planned.push_back(f["path"]);
  EXPECT_EQ(planned, (std::vector<std::string>{"a.rs", "a.txt", "src/lib.rs"}));
  EXPECT_TRUE(std::string(r.value["answer"]).starts_with("Preview deployment plan for ws: 3 files")) << r.value["answer"];

  std::size_t prepared = 0;
  for (const auto& e : engine->with([](db::Connection& c) { return events::list(c, std::nullopt, 500); }))
    if (e.kind == "deploy.prepared") ++prepared;
  EXPECT_EQ(prepared, 1u);
  EXPECT_EQ(store->take(plan["id"]).files.size(), 3u);
  EXPECT_THROW(store->take(plan["id"]), Error);
}

// The plan's walk runs on the blocking pool: a stop raises the cancel it watches, so a
// workspace that makes the walk slow does not keep it running after the task ended.
TEST_F(AgentIpc, AStopReachesThePreviewWalk) {
  std::atomic<bool> started{false}, saw_cancel{false}, ended{false};
  app->deploy.prepare = [&](const std::string&) -> DeployPlan {
    started = true;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!cancel::requested() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    saw_cancel = cancel::requested();
    ended = true;
    throw Error("Cancelled");
  };
  server.queue("POST", "/api/chat", call("vercel_preview", Json::object()));
  open();
  std::promise<ipc::Reply> answer;
  auto answered = answer.get_future();
  d.call("run_task", {{"modelName", kModel}, {"task", "Deploy a preview"}, {"workspacePath", ws}, {"onProgress", channels.handle("v")}},
         channels.opener(), [&](ipc::Reply r) { answer.set_value(std::move(r)); });
  for (auto give_up = std::chrono::steady_clock::now() + 10s; !started && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(started);
  EXPECT_EQ(d.call_and_wait("stop_task", Json::object()).value, Json(true));
  ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answered.get().error, "Task stopped by user");
  while (!ended) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(saw_cancel);
}

}  // namespace
}  // namespace bv::agent

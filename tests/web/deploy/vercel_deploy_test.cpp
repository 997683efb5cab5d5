// Preview deployments against a stand-in Vercel on 127.0.0.1: the exact requests, one
// upload per distinct content with at most six in flight, the status poll, every failure
// sentence, and the command's events, log purpose and redaction.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/error.hpp"
#include "core/hash.hpp"
#include "fakes/fake_secret_store.hpp"
#include "fakes/scripted_server.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "support/test_support.hpp"
#include "web/deploy/deploy_commands.hpp"
#include "web/deploy/vercel_deploy.hpp"

namespace bv::vercel_deploy {
namespace {
namespace fs = std::filesystem;
using fake::Reply;
using Millis = std::chrono::milliseconds;

const std::string kToken = std::string("tok") + "-" + std::string(24, 'v') + "Q1w2";

class Deploy : public ::testing::Test {
protected:
  Deploy() : engine(db::EngineDb::open_in(tmp / "db")) {
    slot.set(engine);
    config.base = server.base_url() + "/";
    config.interval = Millis(10);
    config.log = &slot;
  }
  DeployPlan plan_of(const std::map<std::string, std::string>& files) {
    for (const auto& [path, content] : files) tmp.write("site/" + path, content);
    PrepareOptions o;
    o.keys.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    return prepare(tmp / "site", o);
  }
  void created(const Json& reply) { server.queue("POST", "/v13/deployments", Reply::json(reply)); }
  void uploads_accepted() {
    server.on("POST", "/v2/files", [this](const fake::Recorded&) {
      const int now = ++active;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(Millis(30));
      --active;
      return Reply::json(Json::object());
    });
  }
  std::string error_of(const DeployPlan& plan) {
    try {
      deploy(plan, kToken, config);
    } catch (const Error& e) {
      return e.what();
    }
    return "deployed";
  }
  std::vector<events::EngineeringEvent> all_events() {
    return engine->with([](db::Connection& c) { return events::list(c, std::nullopt, 500); });
  }

  test::TempDir tmp;
  std::shared_ptr<db::EngineDb> engine;
  netlog::AppSlot slot;
  fake::ScriptedServer server;
  DeployConfig config;
  std::atomic<int> active{0}, peak{0};
};

TEST(DeployDefaults, TheRealServiceAndItsLimits) {
  DeployConfig c;
  EXPECT_EQ(c.base, "https://api.vercel.com");
  EXPECT_EQ(c.interval, std::chrono::seconds(3));
  EXPECT_EQ(c.limit, std::chrono::seconds(600));
  EXPECT_EQ(c.request_timeout, std::chrono::seconds(120));
  EXPECT_EQ(c.reply_cap, 1024u * 1024u);
  EXPECT_EQ(c.uploads_in_flight, 6u);
}

TEST_F(Deploy, RequestsOnTheWireAndTheStatesUntilReady) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 20; ++i) files["src/f" + std::to_string(i) + ".js"] = "content " + std::to_string(i);
  files["a/same.txt"] = "identical";
  files["b/same.txt"] = "identical";
  const DeployPlan plan = plan_of(files);
  uploads_accepted();
  created({{"id", "dpl_1"}, {"readyState", "QUEUED"}, {"url", "site-abc.vercel.app"}});
  server.queue("GET", "/v13/deployments/dpl_1", Reply::json({{"readyState", "BUILDING"}}));
  server.queue("GET", "/v13/deployments/dpl_1",
               Reply::json({{"readyState", "READY"}, {"inspectorUrl", "https://vercel.com/i/dpl_1"}}));

  const DeployResult r = deploy(plan, kToken, config);
  EXPECT_EQ(r.id, "dpl_1");
  EXPECT_EQ(r.state, "READY");
  EXPECT_EQ(r.url, "https://site-abc.vercel.app");
  EXPECT_EQ(r.inspector_url.value_or(""), "https://vercel.com/i/dpl_1");
  EXPECT_EQ(r.files_uploaded, 22u);

  const auto uploads = server.requests("POST", "/v2/files");
  EXPECT_EQ(uploads.size(), 21u);  // the identical pair once
  EXPECT_LE(peak.load(), 6);
  EXPECT_GE(peak.load(), 2);
  for (const auto& u : uploads) {
    EXPECT_EQ(u.header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(u.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(u.header("x-vercel-digest"), hash::sha1_hex(u.body));
    EXPECT_EQ(u.header("Content-Length"), std::to_string(u.body.size()));
  }
  const auto create = server.requests("POST", "/v13/deployments");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].query, "skipAutoDetectionConfirmation=1");
  EXPECT_EQ(create[0].header("Authorization"), "Bearer " + kToken);
  EXPECT_NE(create[0].header("Content-Type").find("application/json"), std::string::npos);
  Json expected_files = Json::array();
  for (const auto& f : plan.files) expected_files.push_back({{"file", f.path}, {"sha", f.sha}, {"size", f.size}});
  EXPECT_EQ(create[0].body,
            Json({{"name", "site"}, {"files", expected_files}, {"meta", {{"createdBy", "brindlecot-code"}}}}).dump());
  const auto polls = server.requests("GET", "/v13/deployments/dpl_1");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].header("Authorization"), "Bearer " + kToken);
}

TEST_F(Deploy, TheLimitEndsThePollWithTheLastStateAndUnreadableStatusIsIgnored) {
  const DeployPlan plan = plan_of({{"index.html", "<p>x</p>"}});
  uploads_accepted();
  created({{"id", "dpl_2"}});
  server.queue("GET", "/v13/deployments/dpl_2", Reply::json({{"readyState", "BUILDING"}, {"url", "b.vercel.app"}}));
  server.on("GET", "/v13/deployments/dpl_2", [](const fake::Recorded&) { return Reply::text("<html>busy</html>"); });
  config.limit = Millis(1500);  // room for several polls on a loaded machine
  const DeployResult r = deploy(plan, kToken, config);
  EXPECT_EQ(r.state, "BUILDING");
  EXPECT_EQ(r.url, "https://b.vercel.app");
  EXPECT_EQ(r.inspector_url, std::nullopt);
  EXPECT_GE(server.count("GET", "/v13/deployments/dpl_2"), 3u);
}

TEST_F(Deploy, FailureSentences) {
  const DeployPlan plan = plan_of({{"index.html", "<p>x</p>"}});
  struct Case {
    const char* name;
    std::optional<Reply> upload;
    std::optional<Reply> create;
    std::string error;
  };
  const Case cases[] = {
      {"upload 401 with a message", Reply::json({{"error", {{"message", "Not authorized"}}}}, 401), std::nullopt,
       "Vercel file upload failed: HTTP 401 (token invalid or without access) Not authorized"},
      {"upload 402", Reply::status_only(402), std::nullopt, "Vercel file upload failed: HTTP 402 (plan limit reached)"},
      {"creation 500 not JSON", Reply::json({}), Reply::text("oops", 500), "Vercel deployment failed: HTTP 500"},
      {"creation 429", Reply::json({}), Reply::json({{"error", {{"message", "slow down"}}}}, 429),
       "Vercel deployment failed: HTTP 429 (rate limited; try again later) slow down"},
      {"creation redirect not followed", Reply::json({}), Reply::status_only(302).header("Location", "/elsewhere"),
       "Vercel deployment failed: HTTP 302"},
      {"creation not JSON", Reply::json({}), Reply::text("<html>"), std::string(kUnreadable)},
      {"creation without id", Reply::json({}), Reply::json({{"id", ""}}), std::string(kNoDeploymentId)},
      {"creation over 1 MiB", Reply::json({}), Reply::text(std::string(1024 * 1024 + 1, ' ')),
       std::string(kReplyTooLarge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.upload) server.queue("POST", "/v2/files", *c.upload);
    if (c.create) server.queue("POST", "/v13/deployments", *c.create);
    const std::size_t creations = server.count("POST", "/v13/deployments");
    EXPECT_EQ(error_of(plan), c.error);
    // A failed upload creates nothing.
    EXPECT_EQ(server.count("POST", "/v13/deployments") - creations, c.create ? 1u : 0u);
  }
  EXPECT_EQ(server.count("POST", "/elsewhere"), 0u);
  EXPECT_EQ(server.count("GET", "/elsewhere"), 0u);

  config.base = "http://[not a url";
  EXPECT_EQ(error_of(plan), kInvalidApiUrl);
  config.base = fake::refused_url();
  EXPECT_EQ(error_of(plan), "Could not connect to Vercel; check the network connection");
}

TEST_F(Deploy, FilesChangedAfterApprovalSendNothing) {
  const DeployPlan plan = plan_of({{"a.txt", "one"}, {"b.txt", "two"}, {"c.txt", "three"}});
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string error;
  };
  const fs::path site = tmp / "site";
  // Plan order is a, b, c: each change is met first where it is.
  const Case cases[] = {
      {"replaced by a link",
       [&] {
         fs::remove(site / "c.txt");
         fs::create_symlink(site / "b.txt", site / "c.txt");
       },
       "c.txt changed type after approval; prepare again"},
      {"edited", [&] { tmp.write("site/b.txt", "TWO"); }, "b.txt changed after approval; prepare the preview again"},
      {"removed", [&] { fs::remove(site / "a.txt"); }, "a.txt was removed after approval; prepare again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(error_of(plan), c.error);
  }
  EXPECT_TRUE(server.requests().empty());
  DeployPlan blocked = plan;
  blocked.blocked.push_back({"x", "y"});
  EXPECT_EQ(error_of(blocked), "This plan contains files with secrets and cannot be deployed");
  DeployPlan empty = plan;
  empty.files.clear();
  EXPECT_EQ(error_of(empty), "Nothing to deploy");
}

TEST_F(Deploy, ACancelEndsStalledUploadsWithinASecond) {
  const DeployPlan plan = plan_of({{"a.txt", "one"}, {"b.txt", "two"}});
  server.on("POST", "/v2/files", [](const fake::Recorded&) { return Reply::never_answer(); });
  CancelToken quit;
  config.cancel = &quit;
  std::thread raiser([&] {
    server.wait_for("POST", "/v2/files", 2, Millis(5000));
    quit.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_NE(error_of(plan), "deployed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  raiser.join();
  server.release_stalls();
}

class DeployCommand : public Deploy {
protected:
  DeployCommand() {
    state.manage(engine);
    state.manage(store);
    secrets->store(credentials::kVercelToken.account, kToken);
    deploy_commands::Services services;
    services.keys.store = secrets;
    services.keys.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    services.authorize = [](const std::string& p) { return p; };
    services.deploy = config;
    d.emplace();
    deploy_commands::register_commands(*d, state, services);
    d->open();
  }
  ipc::Reply approve(const std::string& id) { return d->call_and_wait("vercel_deploy_preview", {{"planId", id}}); }
  std::string stored(const std::map<std::string, std::string>& files) {
    DeployPlan plan = plan_of(files);
    store->insert(plan);
    return plan.id;
  }

  ipc::AppState state;
  std::shared_ptr<DeployStore> store = std::make_shared<DeployStore>();
  std::shared_ptr<fake::SecretStore> secrets = std::make_shared<fake::SecretStore>();
  std::optional<ipc::Dispatcher> d;
};

TEST_F(DeployCommand, ApprovedOnceLoggedUnderItsPurposeAndRecorded) {
  const std::string id = stored({{"index.html", "<h1>hi</h1>"}, {"app.js", "run()"}});
  uploads_accepted();
  created({{"id", "dpl_9"}, {"readyState", "READY"}, {"url", "https://site.vercel.app"}});
  auto r = approve(id);
  ASSERT_TRUE(r.ok) << r.error;
  std::vector<std::string> keys;
  for (const auto& [k, _] : r.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "url", "state", "inspectorUrl", "filesUploaded", "durationMs"}));
  EXPECT_EQ(r.value["url"], "https://site.vercel.app");
  EXPECT_EQ(approve(id).error, kUnknownPlan);

  std::vector<std::string> kinds;
  std::size_t logged = 0;
  for (const auto& e : all_events()) {
    if (e.kind == "network.request") {
      ++logged;
      EXPECT_EQ(e.detail.value("purpose", ""), "vercel preview deploy: site") << e.detail.dump();
      EXPECT_EQ(e.detail.dump().find(kToken), std::string::npos);
    } else {
      kinds.push_back(e.kind);
    }
  }
  EXPECT_EQ(logged, 3u);  // two uploads and the creation
  EXPECT_EQ(kinds, (std::vector<std::string>{"deploy.approved", "deploy.completed"}));
}

TEST_F(DeployCommand, AnEchoedTokenIsRedactedAndTheFailureRecorded) {
  const std::string id = stored({{"index.html", "<h1>hi</h1>"}});
  server.queue("POST", "/v2/files", Reply::json({{"error", {{"message", "token " + kToken + " is revoked"}}}}, 403));
  auto r = approve(id);
  EXPECT_EQ(r.error, "Vercel file upload failed: HTTP 403 (token invalid or without access) token <REDACTED_PRESENT> "
                     "is revoked");
  const auto events = all_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, "deploy.failed");
  EXPECT_EQ(events.back().detail.dump().find(kToken), std::string::npos);

  // Without a token the plan is used up all the same.
  const std::string second = stored({{"index.html", "<h1>hi</h1>"}});
  secrets->clear(credentials::kVercelToken.account);
  EXPECT_EQ(approve(second).error, "No Vercel token is configured; save one in Settings › Agent › Vercel");
  EXPECT_EQ(approve(second).error, kUnknownPlan);
}

}  // namespace
}  // namespace bv::vercel_deploy

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "agent/run_task.hpp"
#include "core/error.hpp"
#include "fakes/fake_secret_store.hpp"
#include "fakes/scripted_server.hpp"
#include "store/netlog.hpp"

namespace bv::agent {
namespace {

using namespace std::chrono_literals;
using fake::Reply;

struct BoundWeb : ::testing::Test {
  fake::ScriptedServer server;
  std::shared_ptr<fake::SecretStore> store = std::make_shared<fake::SecretStore>();
  netlog::AppSlot unlogged;
  WebTools tools;

  BoundWeb() {
    web_search::Config config;
    config.brave_base = server.base_url();
    config.duck_html = server.base_url() + "/html/";
    config.duck_domain = "duckduckgo.test";
    config.keys.store = store;
    config.net.log = &unlogged;
    tools = bound_web_tools(config);
  }
};

TEST_F(BoundWeb, SearchCarriesTheFreshnessAndTheAnsweringProvider) {
  store->store(credentials::kBraveKey.account, "BSA-0123456789abcdefghij");
  server.queue("GET", "/res/v1/web/search", Reply::status_only(429));
  server.queue("GET", "/html/",
               Reply::text(R"(<div class="result"><a class="result__a" href="https://a.example/">A</a></div>)", 200,
                           "text/html"));
  EXPECT_EQ(tools.search.freshness_hint("what happened today"), "pd");
  SearchOutcome found = tools.search.search("news", std::string("pw"), nullptr);
  EXPECT_EQ(server.requests()[0].query, "q=news&count=8&safesearch=moderate&freshness=pw");
  const std::string text = tools.hits_for_model(found.provider, "news", found.hits);
  EXPECT_EQ(text,
            "DuckDuckGo (Brave rate-limit fallback) results for \"news\" (untrusted snippets; open a result with "
            "web_fetch to read it):\n[1] [web] A\n    https://a.example/\n    \n");
}

TEST_F(BoundWeb, AStoppedJobEndsAStalledPageWithinASecond) {
  server.on("GET", "/stall", [](const fake::Recorded&) { return Reply::stream(200, "text/html").chunk("<p>").stall(); });
  CancelToken stop;
  auto read = std::async(std::launch::async, [&]() -> std::string {
    try {
      return tools.fetch_page(server.base_url() + "/stall", &stop);
    } catch (const Error& e) {
      return e.what();
    }
  });
  ASSERT_TRUE(server.wait_for("GET", "/stall", 1));
  stop.cancel();
  ASSERT_EQ(read.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(read.get(), "Request cancelled");
  server.release_stalls();
}

}  // namespace
}  // namespace bv::agent

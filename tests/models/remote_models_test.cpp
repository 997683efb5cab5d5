// Models as the local model server lists and accepts them: rows of models it runs
// elsewhere ("-cloud" models), untagged names, and what /api/show says a model can do.
#include <gtest/gtest.h>

#include "fakes/fake_ollama.hpp"
#include "models/commands.hpp"
#include "models/model.hpp"
#include "models/stream.hpp"
#include "support/test_support.hpp"

namespace bv::model {
namespace {

using fake::FakeOllama;
using fake::Reply;

constexpr const char* kCloud = "gpt-oss:20b-cloud";
constexpr const char* kLocal = "qwen2.5-coder:7b";

// The switch as the settings would give it, for one test.
class ScopedExternalProviders {
public:
  explicit ScopedExternalProviders(bool on) { set_external_providers_switch([on] { return on; }); }
  ~ScopedExternalProviders() { set_external_providers_switch({}); }
};

Config config_for(const FakeOllama& server) {
  Config c;
  c.base_url = server.base_url();
  c.manage_total = Millis(3000);
  c.chat_total = Millis(3000);
  c.test_total = Millis(3000);
  c.delta_interval = Millis(0);
  return c;
}

std::string streamed(const std::string& text) {
  return dump_compact(Json{{"message", {{"role", "assistant"}, {"content", text}}}}) + "\n" +
         dump_compact(Json{{"done", true}, {"done_reason", "stop"}}) + "\n";
}

struct Server {
  FakeOllama fake;
  Server() {
    fake.set_models(Json::array({FakeOllama::listed(kLocal, "7.6B"), FakeOllama::listed_remote(kCloud, "gpt-oss:20b", "20.9B")}));
    fake.on("POST", "/api/chat", [](const fake::Recorded& r) {
      if (r.json().value("stream", false)) return Reply::stream().chunk(streamed("OK"));
      return Reply::json({{"model", r.json().value("model", "")}, {"message", {{"role", "assistant"}, {"content", "OK"}}}, {"done", true}});
    });
  }
  std::size_t text_requests() const { return fake.count("POST", "/api/chat") + fake.count("POST", "/api/generate"); }
};

// Every kind of call that would hand the model text: the chat exchange (planning, review,
// explanations), an agent step, a streamed answer, the warm-up and the model test.
std::vector<std::pair<std::string, std::function<void(const std::string&, const Config&)>>> text_calls() {
  return {
      {"chat", [](const std::string& m, const Config& c) { chat(m, "sys", "explain this diff", true, c); }},
      {"generate", [](const std::string& m, const Config& c) { generate(m, "sys", "explain this diff", c); }},
      {"agent step",
       [](const std::string& m, const Config& c) {
         stream_step(m, "sys", "fix the bug", Json::array(), {}, nullptr, nullptr, c);
       }},
      {"streamed answer", [](const std::string& m, const Config& c) { generate_stream(m, "sys", "hi", nullptr, nullptr, c); }},
      {"warm-up", [](const std::string& m, const Config& c) { warm_up(m, c); }},
      {"model test", [](const std::string& m, const Config& c) { test_model_at(m, c); }},
  };
}

TEST(RemoteModels, NothingGoesToAModelRunElsewhereWhileExternalProvidersAreOff) {
  Server server;
  const Config cfg = config_for(server.fake);
  for (const auto& [what, call] : text_calls()) {
    const auto& send = call;
    EXPECT_EQ(test::error_of([&] { send(kCloud, cfg); }), std::string(kExternalProvidersOff)) << what;
    // Another letter case does not get past it.
    EXPECT_EQ(test::error_of([&] { send("GPT-OSS:20b-cloud", cfg); }), std::string(kExternalProvidersOff)) << what;
  }
  EXPECT_EQ(server.text_requests(), 0u);

  // The local model is not held up.
  for (const auto& [what, call] : text_calls()) EXPECT_NO_THROW(call(kLocal, cfg)) << what;
  EXPECT_EQ(server.text_requests(), text_calls().size());
  for (const auto& r : server.fake.requests("POST", "/api/chat")) EXPECT_EQ(r.json().value("model", ""), kLocal);
}

TEST(RemoteModels, AModelRunElsewhereAnswersWithExternalProvidersOn) {
  Server server;
  ScopedExternalProviders on(true);
  const Config cfg = config_for(server.fake);
  for (const auto& [what, call] : text_calls()) EXPECT_NO_THROW(call(kCloud, cfg)) << what;
  EXPECT_EQ(server.text_requests(), text_calls().size());
  EXPECT_EQ(server.fake.requests("POST", "/api/chat").front().json().value("model", ""), kCloud);
}

TEST(RemoteModels, AListingThatCannotBeReadSendsNothing) {
  Server server;
  const Config cfg = config_for(server.fake);
  server.fake.queue("GET", "/api/tags", Reply::text("boom", 500));
  EXPECT_THROW(generate_stream(kLocal, "sys", "hi", nullptr, nullptr, cfg), Error);
  server.fake.queue("GET", "/api/tags", Reply::text("not a listing"));
  EXPECT_THROW(chat(kLocal, "sys", "hi", false, cfg), Error);
  EXPECT_EQ(server.text_requests(), 0u);
}

TEST(RemoteModels, ListingRowsKeepWhereTheyRun) {
  Server server;
  const auto models = list_ollama_models(config_for(server.fake));
  ASSERT_EQ(models.size(), 2u);
  EXPECT_FALSE(models[0].remote());
  EXPECT_EQ(models[0].parameter_size, "7.6B");
  EXPECT_TRUE(models[1].remote());
  EXPECT_EQ(models[1].remote_host, "https://ollama.com:443");
  EXPECT_EQ(models[1].remote_model, "gpt-oss:20b");
  EXPECT_EQ(models[1].to_json()["remote_host"], "https://ollama.com:443");
  EXPECT_TRUE(models[0].to_json()["remote_host"].is_null());
}

// The window's list: each row with what the server says the model can do, null when it
// does not say (a model /api/show does not know).
TEST(RemoteModels, TheModelListCarriesCapabilities) {
  Server server;
  server.fake.set_capabilities(kLocal, {"completion", "tools", "insert"});
  const Json rows = engine_commands::list_models(config_for(server.fake));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["capabilities"], Json::array({"completion", "tools", "insert"}));
  EXPECT_TRUE(rows[1]["capabilities"].is_null());
  EXPECT_EQ(rows[1]["remote_model"], "gpt-oss:20b");
}

TEST(ModelNames, AnUntaggedNameIsTheLatestTag) {
  for (auto [name, full] : std::vector<std::pair<std::string, std::string>>{
           {"llama3.1", "llama3.1:latest"},
           {"llama3.1:8b", "llama3.1:8b"},
           {"someuser/coder-model", "someuser/coder-model:latest"},
           {"localhost:5000/coder", "localhost:5000/coder:latest"},
       })
    EXPECT_EQ(full_name(name), full) << name;

  FakeOllama server;
  server.set_models(Json::array({FakeOllama::listed("llama3.1:latest", "8.0B")}));
  const Config cfg = config_for(server);
  EXPECT_NO_THROW(require_installed(cfg, "llama3.1", "not installed"));
  EXPECT_EQ(test::error_of([&] { require_installed(cfg, "Llama3.1", "not installed"); }), "not installed");
  EXPECT_EQ(test_model_at("llama3.1", cfg).response, "OK");
  EXPECT_EQ(engine_commands::warm_model("llama3.1", cfg), Json(nullptr));
  // The server is asked under the name the user gave; it answers it as the latest tag.
  EXPECT_EQ(server.requests("POST", "/api/chat").back().json().value("model", ""), "llama3.1");
}

}  // namespace
}  // namespace bv::model

// The model checks at the start of a run, against a fake local model server on loopback:
// stored profiles, profiles derived from the installed models, the loaded models, and a
// failed check ending the run before any task is touched.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "engine/engine_commands.hpp"
#include "engine/providers.hpp"
#include "engine/scheduler.hpp"
#include "fakes/fake_channel.hpp"
#include "fakes/fake_ollama.hpp"
#include "models/routing_commands.hpp"
#include "support/engine_app.hpp"

namespace bv::scheduler {
namespace {

// A factory whose liveness the test chooses; its providers are never asked for here.
class TestProviders : public ProviderFactory {
public:
  TestProviders(bool live, provider::Seams seams) : ProviderFactory(std::move(seams)), live_(live) {}
  provider::ProviderHandle provider(const router::ModelSelection&) const override {
    throw Error("No provider in this test");
  }
  bool live() const override { return live_; }

private:
  bool live_;
};

std::vector<std::string> models_of(const std::vector<router::ModelProfile>& profiles) {
  std::vector<std::string> out;
  for (const auto& p : profiles) out.push_back(p.model);
  return out;
}

struct StartupChecks : ::testing::Test {
  test::EngineApp app;
  fake::FakeOllama server;
  const int closed_port = fake::unused_port();

  provider::Seams seams(bool reachable) {
    provider::Seams s;
    s.local.base_url = reachable ? server.base_url() : "http://127.0.0.1:" + std::to_string(closed_port);
    return s;
  }
  std::vector<router::ModelProfile> stored() {
    return app.engine->with([](db::Connection& c) { return router::load_profiles(c); });
  }
};

TEST_F(StartupChecks, Profiles) {
  router::ModelProfile mine;
  mine.role = router::ModelRole::Fast;
  mine.provider_id = "ollama";
  mine.base_url = "http://127.0.0.1:11434";
  mine.model = "my-own:4b";
  mine.context_window = 8192;

  // What the listing itself says when the server is down.
  std::string down_sentence;
  try {
    provider::ProviderHandle::local(seams(false)).list_models();
  } catch (const Error& e) {
    down_sentence = e.what();
  }
  ASSERT_FALSE(down_sentence.empty());

  struct Case {
    const char* name;
    bool profile_stored;
    bool live;
    bool reachable;
    std::vector<std::string> installed;
    std::string error;                 // empty: the check passes
    std::vector<std::string> models;   // the profiles' models, fast first
    bool lists;                        // whether the server was asked for its models
  };
  const Case cases[] = {
      {"stored profiles are used as they are", true, true, true, {"qwen2.5-coder:7b"}, "", {"my-own:4b"}, false},
      {"stored profiles need no live server", true, false, false, {}, "", {"my-own:4b"}, false},
      {"none stored and not live", false, false, true, {"qwen2.5-coder:7b"}, std::string(kNoModelProfiles), {}, false},
      {"server down", false, true, false, {}, down_sentence, {}, false},
      {"nothing installed", false, true, true, {}, std::string(kNoInstalledModels), {}, true},
      // A listed model is never "none installed": the sentence names why none serves.
      {"only embedding models", false, true, true, {"nomic-embed-text:latest"},
       std::string(engine_commands::kOnlyEmbeddingModels), {}, true},
      {"derived and stored", false, true, true, {"qwen2.5-coder:7b", "gpt-oss:20b"}, "",
       {"qwen2.5-coder:7b", "gpt-oss:20b"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.sql("DELETE FROM model_profiles");
    if (c.profile_stored) app.engine->with([&](db::Connection& conn) { router::save_profile(conn, mine, false); });
    server.set_models(Json::array());
    for (const auto& m : c.installed) server.add_model(m);
    const std::size_t listed_before = server.count("GET", "/api/tags");
    TestProviders providers(c.live, seams(c.reachable));
    try {
      const auto profiles = startup_profiles(*app.engine, providers);
      EXPECT_TRUE(c.error.empty()) << "passed, expected: " << c.error;
      EXPECT_EQ(models_of(profiles), c.models);
      EXPECT_EQ(models_of(stored()), c.models);  // derived ones are stored for the next run
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error);
      EXPECT_TRUE(stored().empty());
    }
    EXPECT_EQ(server.count("GET", "/api/tags") > listed_before, c.lists);
  }
}

TEST_F(StartupChecks, LoadedModelsOnlyFromALiveServerThatAnswers) {
  server.set_loaded(Json::array({Json{{"name", "qwen2.5-coder:7b"}, {"size", 1900000000ULL}, {"size_vram", 0}}}));
  const auto live = startup_resources(TestProviders(true, seams(true)));
  EXPECT_EQ(live.loaded_models, std::vector<std::string>{"qwen2.5-coder:7b"});
  EXPECT_GT(live.total_mb, 0u);
  const std::size_t asked = server.count("GET", "/api/ps");
  EXPECT_TRUE(startup_resources(TestProviders(false, seams(true))).loaded_models.empty());
  EXPECT_EQ(server.count("GET", "/api/ps"), asked);
  EXPECT_TRUE(startup_resources(TestProviders(true, seams(false))).loaded_models.empty());
}

TEST_F(StartupChecks, DefaultProvidersKeepRemoteEndpointsBehindTheSetting) {
  router::ModelSelection remote;
  remote.provider_id = "openai-compatible";
  remote.base_url = "https://models.example.com";
  remote.model_id = "big";
  EXPECT_THROW(DefaultProviders(false).provider(remote), Error);
  EXPECT_FALSE(DefaultProviders(true).provider(remote).is_local_server());
  router::ModelSelection local = remote;
  local.provider_id = "ollama";
  local.base_url = "http://127.0.0.1:11434";
  EXPECT_TRUE(DefaultProviders(false).provider(local).is_local_server());
  EXPECT_TRUE(DefaultProviders(false).live());
  EXPECT_EQ(engine_commands::default_providers(settings::EngineSettings{})->live(), true);
}

// Through the run command: a failed check answers with its sentence before any task is
// claimed or any event stored, and frees the run for the next call.
TEST_F(StartupChecks, AFailedCheckEndsTheRunBeforeAnyTask) {
  app.sessions->set_access_mode("full");
  app.objective("obj", app.tmp.path());
  app.task("t1", "obj", "pending");
  ipc::Dispatcher d;
  test::FakeChannels channels;
  bool live = false;
  engine_commands::EngineServices services;
  services.phases = [] { return PhaseTable{}; };
  services.providers = [&](const settings::EngineSettings&) {
    return std::make_shared<TestProviders>(live, seams(true));
  };
  engine_commands::register_engine_commands(d, app.state, std::move(services));
  d.open();
  auto run = [&] {
    return d.call_and_wait("run_objective", Json{{"objectiveId", "obj"}, {"onEvent", channels.handle("e")}},
                           channels.opener());
  };
  ipc::Reply r = run();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, kNoModelProfiles);
  EXPECT_EQ(app.store->get_task("t1").status, engineering::TaskStatus::Pending);
  EXPECT_EQ(app.store->get_task("t1").attempts, 0u);
  EXPECT_EQ(app.engine->with([](db::Connection& c) { return events::list(c, std::nullopt, 10).size(); }), 0u);
  EXPECT_FALSE(app.run->active.load());

  // Live with an installed model: past the checks, the task is claimed and stepped (this
  // table has no phases, so the step fails and the run ends blocked).
  live = true;
  server.add_model("qwen2.5-coder:7b");
  r = run();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(dump_compact(r.value), R"({"state":"blocked","reason":"Unknown task phase implement"})");
  // One model serves both roles.
  EXPECT_EQ(models_of(stored()), (std::vector<std::string>{"qwen2.5-coder:7b", "qwen2.5-coder:7b"}));
}

}  // namespace
}  // namespace bv::scheduler

/*
 * Runs the routing commands through the dispatcher, as a caller would, against a fake model
 * server, a database file in a temporary directory and a memory file written by the test. A
 * typical test sets up models, settings or memory, calls a command by name, then checks both the
 * reply and what is stored. Settings and profiles are read anew from the database each time, so
 * the checks see what the command wrote, not a copy held by the test. The fixture is fully wired
 * before the dispatcher opens, and the last test looks at the default seams that the fixture
 * overrides.
 */
#include "models/routing_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ipc/dispatcher.hpp"
#include "fakes/fake_ollama.hpp"
#include "fakes/fake_openai.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"
#include "support/test_support.hpp"

namespace bv::engine_commands {
namespace {

using router::ModelProfile;
using router::ModelRole;


// A local server, a real database file, a memory figure of our choosing, and the
// dispatcher with the commands bound.
class RoutingCommands : public ::testing::Test {
protected:
  // The order matters: the database is open and the seams are filled in before the commands are
  // registered with them, and the dispatcher opens last.
  RoutingCommands() {
    db_ = db::EngineDb::open(dir_ / "sessions.sqlite3");
    set_memory_mb(32768);
    seams_.provider.local.base_url = ollama_.base_url();
    // Short limits keep the tests with a stopped server from waiting long.
    seams_.provider.local.manage_connect = std::chrono::milliseconds(500);
    seams_.provider.local.manage_total = std::chrono::milliseconds(2000);
    seams_.meminfo = dir_ / "meminfo";
    register_routing_commands(dispatcher_, *db_, seams_);
    dispatcher_.open();
  }

  // Half of the total is reported as available: 32768 MiB gives 16384. The file may be rewritten
  // in the middle of a test, and the next command works with the new figures.
  void set_memory_mb(std::uint64_t total_mb) {
    dir_.write("meminfo", "MemTotal: " + std::to_string(total_mb * 1024) +
                              " kB\nMemAvailable: " + std::to_string(total_mb * 512) + " kB\n");
  }
  void install(const std::vector<std::string>& names) {
    for (const auto& n : names) ollama_.add_model(n);
  }
  settings::EngineSettings settings() {
    return db_->with([](db::Connection& c) { return settings::load(c); });
  }
  // Loading, editing and saving happen inside one use of the connection. The save writes the whole
  // record, so edits build on what is stored, not on the defaults.
  void change_settings(const std::function<void(settings::EngineSettings&)>& edit) {
    db_->with([&](db::Connection& c) {
      auto s = settings::load(c);
      edit(s);
      settings::save(c, s);
    });
  }
  std::vector<ModelProfile> stored() {
    return db_->with([](db::Connection& c) { return router::load_profiles(c); });
  }
  ipc::Reply call(const std::string& name, Json args = Json::object()) {
    return dispatcher_.call_and_wait(name, std::move(args));
  }
  // Gives "role=model" for each profile in reply order, so one comparison covers roles, models and
  // order. A profile lacking either member throws.
  static std::vector<std::string> models_of(const Json& profiles) {
    std::vector<std::string> out;
    for (const auto& p : profiles)
      out.push_back(p["role"].get<std::string>() + "=" + p["model"].get<std::string>());
    return out;
  }
  // Its model is not among those the tests install, so finding it later means that the stored
  // profile was kept and not configured anew.
  static ModelProfile deep_profile() {
    ModelProfile p;
    p.role = ModelRole::Deep;
    p.provider_id = "ollama";
    p.model = "my-deep:70b";
    p.context_window = 65536;
    p.min_complexity = 4;
    return p;
  }

  // Members are destroyed in reverse order: the dispatcher goes before the seams and the database
  // its commands were given, and the directory goes last, after the database file in it is closed.
  test::TempDir dir_;
  fake::FakeOllama ollama_;
  std::unique_ptr<db::EngineDb> db_;
  RoutingSeams seams_;
  ipc::Dispatcher dispatcher_;
};

TEST_F(RoutingCommands, AutoConfigureWritesProfilesAndWorkers) {
  install({"qwen2.5-coder:7b", "gpt-oss:20b"});
  auto r = call("auto_configure_profiles");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(models_of(r.value),
            (std::vector<std::string>{"fast=qwen2.5-coder:7b", "smart=gpt-oss:20b"}));
  // The listed size in bytes becomes whole MiB plus a margin of 1024: 1900000000 >> 20 is 1811, so
  // the cost is 2835.
  EXPECT_EQ(r.value[0]["memoryCostMb"], (1900000000ull >> 20) + 1024);  // from the listed size
  EXPECT_EQ(settings().max_parallel_workers, 2u);

  // Same models, half the memory: the worker count goes down as well as up, so a second run is not
  // bound by the first.
  set_memory_mb(16384);
  ASSERT_TRUE(call("auto_configure_profiles").ok);
  EXPECT_EQ(settings().max_parallel_workers, 1u);
}

TEST_F(RoutingCommands, OnlyOneModelKeepsTheStoredDeepProfile) {
  db_->with([](db::Connection& c) { router::save_profile(c, deep_profile(), false); });
  install({"gpt-oss:20b"});
  // Starting from 4 shows that the count is really lowered. The memory is the same that allowed 2
  // workers above, so the difference is that one model now fills both roles.
  change_settings([](auto& s) { s.max_parallel_workers = 4; });
  auto r = call("auto_configure_profiles");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(models_of(r.value), (std::vector<std::string>{"fast=gpt-oss:20b", "smart=gpt-oss:20b",
                                                          "deep=my-deep:70b"}));
  // The profile is compared as a whole, so its window and minimum complexity must be untouched
  // too.
  EXPECT_EQ(stored()[2], deep_profile());
  EXPECT_EQ(settings().max_parallel_workers, 1u);
}

TEST_F(RoutingCommands, SyncWritesOnlyWhenAutomaticRoutingIsOn) {
  install({"qwen2.5-coder:7b", "gpt-oss:20b"});
  change_settings([](auto& s) { s.auto_model_routing = false; });
  db_->with([](db::Connection& c) { router::save_profile(c, deep_profile(), false); });
  // With routing off the command still succeeds and answers with the profiles already stored, here
  // only the deep one, although two usable models are installed.
  auto off = call("sync_auto_model_routing");
  ASSERT_TRUE(off.ok) << off.error;
  EXPECT_EQ(models_of(off.value), (std::vector<std::string>{"deep=my-deep:70b"}));
  EXPECT_EQ(settings().max_parallel_workers, 1u);

  change_settings([](auto& s) { s.auto_model_routing = true; });
  auto on = call("sync_auto_model_routing");
  ASSERT_TRUE(on.ok) << on.error;
  EXPECT_EQ(models_of(on.value), (std::vector<std::string>{"fast=qwen2.5-coder:7b",
                                                           "smart=gpt-oss:20b", "deep=my-deep:70b"}));
  EXPECT_EQ(settings().max_parallel_workers, 2u);
}

// A stored record that fails validation reads as the defaults; routing must neither
// replace it with them nor take the defaults' "routing on" for the user's choice.
TEST_F(RoutingCommands, SyncKeepsAStoredRecordThatFailsValidation) {
  install({"qwen2.5-coder:7b", "gpt-oss:20b"});
  // Writes the text straight into the table, around settings::save, because a record that fails
  // validation is what this test needs.
  auto put_raw = [&](const std::string& text) {
    db_->with([&](db::Connection& c) {
      c.prepare("INSERT OR REPLACE INTO engine_settings (key, value) VALUES (?1, ?2)")
          .bind(1, settings::kStorageKey)
          .bind(2, text)
          .run();
    });
  };
  // Returns the stored text itself. Parsing it would hide changes in spacing, escapes or unknown
  // members, which are what must survive.
  auto raw = [&] {
    return db_->with([](db::Connection& c) {
      auto st = c.prepare("SELECT value FROM engine_settings WHERE key = ?1");
      st.bind(1, settings::kStorageKey);
      return st.step() ? st.text(0) : std::string("<none>");
    });
  };
  // An owner-lab record on an installation that is no longer the Owner Node, written
  // by hand: spacing, an escape, an unknown member and a worker count of 4.
  const std::string record =
      "{\"nodeRole\": \"owner\", \"updateChannel\": \"owner-lab\", \"workerRetries\": 4,\n"
      " \"interfaceLanguage\": \"de\", \"note\": \"caf\\u00e9 \u00fc\", \"maxParallelWorkers\": 4,"
      " \"autoModelRouting\": %s}";
  // Fills in the routing switch and replaces the worker member. The search uses the full member
  // name because workerRetries also has the value 4; 23 is the length of that name with its
  // quotes, colon, space and digit.
  auto with = [&](const char* routing, const char* workers) {
    std::string out = record;
    out.replace(out.find("%s"), 2, routing);
    out.replace(out.find("\"maxParallelWorkers\": 4"), 23, std::string("\"maxParallelWorkers\": ") + workers);
    return out;
  };
  ASSERT_EQ(settings(), settings::EngineSettings{});  // it fails validation

  put_raw(with("true", "4"));
  auto on = call("sync_auto_model_routing");
  ASSERT_TRUE(on.ok) << on.error;
  EXPECT_EQ(models_of(on.value),
            (std::vector<std::string>{"fast=qwen2.5-coder:7b", "smart=gpt-oss:20b"}));
  EXPECT_EQ(raw(), with("true", "2"));

  // Switched off in the stored record: nothing is written, although the defaults say on.
  db_->with([](db::Connection& c) { c.prepare("DELETE FROM model_profiles").run(); });
  put_raw(with("false", "4"));
  auto off = call("sync_auto_model_routing");
  ASSERT_TRUE(off.ok) << off.error;
  EXPECT_TRUE(off.value.empty());
  EXPECT_EQ(raw(), with("false", "4"));

  // Forced, the worker count is still the only member that changes; a text that is no
  // JSON object at all is left for the user to replace.
  ASSERT_TRUE(call("auto_configure_profiles").ok);
  EXPECT_EQ(raw(), with("false", "2"));
  put_raw("not json");
  // The command succeeds even though there is no object in which to set the worker count, and the
  // text stays as it is.
  ASSERT_TRUE(call("auto_configure_profiles").ok);
  EXPECT_EQ(raw(), "not json");
}

TEST_F(RoutingCommands, NothingUsableInstalled) {
  // Only a listing with no models at all says that none were found; every other reason
  // is named.
  struct Case {
    Json rows;
    std::string said;
  };
  // The second row holds a remote model and an embedding model and is explained by the remote one,
  // so that reason goes first. In the last row the models have names but no details, and "8x7b" in
  // a tag is not taken for a size.
  const std::vector<Case> cases = {
      {Json::array(), kNoLocalModels},
      {Json::array({fake::FakeOllama::listed_remote("gpt-oss:20b-cloud", "gpt-oss:20b", "20.9B"),
                    fake::FakeOllama::listed("nomic-embed-text:latest", "137M")}),
       kOnlyRemoteModels},
      {Json::array({fake::FakeOllama::listed("nomic-embed-text:latest", "137M")}), kOnlyEmbeddingModels},
      {Json::array({Json{{"name", "llama3:latest"}}, Json{{"name", "mixtral:8x7b"}}}), kNoSizedModels},
  };
  for (const auto& c : cases) {
    ollama_.set_models(c.rows);
    // Automatic routing is on by default, so sync gets as far as choosing models and must fail
    // with the same words as the forced command.
    for (const char* name : {"sync_auto_model_routing", "auto_configure_profiles"}) {
      auto r = call(name);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.said) << c.rows.dump();
    }
  }
  // Checked after the loop, so it covers both commands on every listing.
  EXPECT_TRUE(stored().empty());
}

// A pull without a tag lists as "…:latest" with its size in the details; the server's
// cloud model is left to the External AI providers switch.
TEST_F(RoutingCommands, LatestNamesAndCloudModelsAsTheServerListsThem) {
  ollama_.set_models(Json::array({fake::FakeOllama::listed_remote("gpt-oss:20b-cloud", "gpt-oss:20b", "20.9B"),
                                  fake::FakeOllama::listed("qwen2.5-coder:latest", "7.6B"),
                                  fake::FakeOllama::listed("llama3.1:latest", "8.0B")}));
  auto r = call("auto_configure_profiles");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(models_of(r.value), (std::vector<std::string>{"fast=qwen2.5-coder:latest", "smart=llama3.1:latest"}));

  // With the switch on, the cloud model at 20.9B takes the smart role from the 8.0B one. The
  // listing is unchanged, so the setting alone makes the difference, and fast stays local.
  change_settings([](settings::EngineSettings& s) { s.external_ai_providers = true; });
  r = call("auto_configure_profiles");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(models_of(r.value), (std::vector<std::string>{"fast=qwen2.5-coder:latest", "smart=gpt-oss:20b-cloud"}));
}

TEST_F(RoutingCommands, StoppedServerWritesNothing) {
  install({"gpt-oss:20b"});
  // The model was installed before the stop, so the failure comes from the unreachable server and
  // not from an empty listing.
  ollama_.stop();
  auto r = call("auto_configure_profiles");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
  EXPECT_TRUE(stored().empty());

  // The memory figures are still there; nothing is loaded.
  auto res = call("system_resources");
  ASSERT_TRUE(res.ok);
  EXPECT_EQ(res.value.dump(), R"({"totalMb":32768,"availableMb":16384,"loadedModels":[]})");
}

TEST_F(RoutingCommands, SystemResourcesNamesLoadedModels) {
  // The second row has a name and no sizes; it must still be listed, in the server's order.
  ollama_.set_loaded(Json::parse(R"([{"name":"gpt-oss:20b","size":1,"size_vram":1},{"name":"b:7b"}])"));
  auto res = call("system_resources");
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_EQ(res.value["loadedModels"], Json::parse(R"(["gpt-oss:20b","b:7b"])"));
}

TEST_F(RoutingCommands, SaveAndListProfiles) {
  Json profile = deep_profile().to_json();
  // 512 lies below the lower bound of 1,024. Nothing may be stored for a refused profile, which is
  // checked right after.
  profile["contextWindow"] = 512;
  auto bad = call("save_model_profile", {{"profile", profile}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "Context window must be between 1,024 and 1,048,576 tokens");
  EXPECT_TRUE(stored().empty());

  Json missing = deep_profile().to_json();
  // A missing member is caught while the argument is decoded, and the message names the argument,
  // the command and the field.
  missing.erase("model");
  auto undecodable = call("save_model_profile", {{"profile", missing}});
  EXPECT_EQ(undecodable.error,
            "invalid args `profile` for command `save_model_profile`: missing field `model`");

  Json remote = deep_profile().to_json();
  remote["providerId"] = "openai-compatible";
  remote["baseUrl"] = "https://api.example.com/v1";
  // The same profile is sent again after the switch is turned on, so the refusal can only be due
  // to the setting.
  auto refused = call("save_model_profile", {{"profile", remote}});
  EXPECT_EQ(refused.error,
            "Only local providers are allowed. Enable external AI providers in Settings to use a "
            "remote endpoint.");

  change_settings([](auto& s) { s.external_ai_providers = true; });
  auto saved = call("save_model_profile", {{"profile", remote}});
  ASSERT_TRUE(saved.ok) << saved.error;
  // Saving replies with the stored list, not just the profile sent; the listing command below must
  // agree with it.
  EXPECT_EQ(saved.value, Json::array({remote}));

  auto listed = call("list_model_profiles");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value, Json::array({remote}));
}

TEST_F(RoutingCommands, ProviderHealthOfTheLocalServer) {
  ollama_.stop();
  // The base URL is no address at all, yet the call succeeds, so it is not used for this provider.
  // A stopped server shows up as available false inside a successful reply.
  auto r = call("provider_health", {{"providerId", "ollama"}, {"baseUrl", "whatever"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["health"]["providerId"], "ollama");
  EXPECT_EQ(r.value["health"]["available"], false);
  EXPECT_EQ(r.value["health"]["local"], true);
  EXPECT_EQ(r.value["capabilities"].dump(),
            R"({"streaming":true,"jsonMode":true,"toolCalls":true,"loadUnload":true})");
}

TEST_F(RoutingCommands, ProviderCommandsOnAnOpenAiEndpoint) {
  fake::FakeOpenAi api;
  api.set_model_ids({"m1", "m2", "m3"});
  // The trailing slash must come back unchanged in the providerId below, while requests still
  // reach the server's /v1 paths.
  const std::string base = api.base_url() + "/v1/";
  Json args = {{"providerId", "openai-compatible"}, {"baseUrl", base}};

  auto health = call("provider_health", args);
  ASSERT_TRUE(health.ok) << health.error;
  EXPECT_EQ(health.value.dump(),
            R"({"health":{"providerId":"openai-compatible:)" + base +
                R"(","available":true,"detail":"3 models available","local":true},)"
                R"("capabilities":{"streaming":false,"jsonMode":true,"toolCalls":false,"loadUnload":false}})");

  auto listed = call("list_provider_models", args);
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.value.dump(),
            R"([{"id":"m1","sizeBytes":null,"loaded":false},{"id":"m2","sizeBytes":null,"loaded":false},)"
            R"({"id":"m3","sizeBytes":null,"loaded":false}])");

  // Nothing listens on the port of a stopped server.
  api.stop();
  // The two commands treat the same stopped server differently: health succeeds and puts the
  // reason in its detail, whereas listing fails with that reason as its error.
  auto down = call("provider_health", args);
  ASSERT_TRUE(down.ok);
  EXPECT_EQ(down.value["health"]["available"], false);
  EXPECT_EQ(down.value["health"]["detail"].get<std::string>().rfind("Provider is not reachable: ", 0), 0u);
  auto unlisted = call("list_provider_models", args);
  EXPECT_FALSE(unlisted.ok);
  EXPECT_EQ(unlisted.error.rfind("Provider is not reachable: ", 0), 0u);
}

TEST_F(RoutingCommands, ExternalProviderPermission) {
  const std::string external =
      "Only local providers are allowed. Enable external AI providers in Settings to use a "
      "remote endpoint.";
  // 127.0.0.2 is not one of the loopback host names, yet nothing leaves the machine.
  Json args = {{"providerId", "openai-compatible"}, {"baseUrl", "https://127.0.0.2:9/v1"}};
  for (const char* name : {"provider_health", "list_provider_models"}) {
    EXPECT_EQ(call(name, args).error, external) << name;
  }
  EXPECT_EQ(call("provider_health", {{"providerId", "Ollama"}, {"baseUrl", ""}}).error,
            "Unknown provider Ollama");

  change_settings([](auto& s) { s.external_ai_providers = true; });
  auto health = call("provider_health", args);
  ASSERT_TRUE(health.ok) << health.error;
  // The address now passes the policy, and only the connection fails. The check against the
  // permission text below tells the two apart.
  EXPECT_EQ(health.value["health"]["available"], false);
  EXPECT_FALSE(call("list_provider_models", args).ok);
  EXPECT_NE(call("list_provider_models", args).error, external);

  // Settings that cannot be read count as the defaults.
  db_->with([](db::Connection& c) {
    // The row exists because the settings were saved above; an UPDATE finds nothing to change
    // otherwise. "yes" is a string where a boolean belongs, so the whole record is unreadable and
    // the default, external providers off, applies again.
    c.exec("UPDATE engine_settings SET value = '{\"externalAiProviders\":\"yes\"}'");
  });
  EXPECT_EQ(call("provider_health", args).error, external);
  Json remote = deep_profile().to_json();
  remote["providerId"] = "openai-compatible";
  remote["baseUrl"] = "https://api.example.com/v1";
  // Saving a profile follows the same fallback as the provider commands, so damaged settings do
  // not leave remote endpoints open there.
  EXPECT_EQ(call("save_model_profile", {{"profile", remote}}).error, external);
}

TEST(RoutingSeamsDefaults, ProductionValues) {
  // Built without the fixture, whose constructor replaces the local address, some time limits and
  // the memory file. A changed default would otherwise go unnoticed by the tests above.
  RoutingSeams s;
  EXPECT_EQ(s.provider.local.base_url, "http://127.0.0.1:11434");
  EXPECT_EQ(s.provider.openai.connect, std::chrono::seconds(3));
  EXPECT_EQ(s.provider.openai.list_total, std::chrono::seconds(8));
  EXPECT_EQ(s.provider.openai.generate_total, std::chrono::seconds(300));
  EXPECT_EQ(s.meminfo, "/proc/meminfo");
}

}  // namespace
}  // namespace bv::engine_commands

/*
 * Checks how a list of installed models is turned into fast, smart and deep profiles, and how a
 * profile is validated, decoded and stored. auto_profiles takes a model's size in billions from
 * its name, or else from the listed parameter size, and fills one template per role;
 * recommended_parallel_workers then works from those profiles. On the stored side save_profile
 * validates before it writes, keeps one row per role, and load_profiles returns the rows as fast,
 * smart, deep. Most tests are tables, and the validation cases each start from the same valid
 * profile with a single edit.
 */
#include "models/profiles.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/provider.hpp"
#include "store/db.hpp"
#include "support/test_support.hpp"

namespace bv::router {
namespace {

using provider::ProviderModel;

// The optional size is in bytes, as the memory cost test shows. It is not the parameter count,
// which these cases carry in the name.
ProviderModel m(std::string id, std::optional<std::uint64_t> size = std::nullopt) {
  return ProviderModel{std::move(id), size, false};
}

// Keeps the order of the profiles, so the comparisons also check that fast comes before smart and
// smart before deep.
std::vector<std::string> roles_and_models(const std::vector<ModelProfile>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(std::string(role_name(p.role)) + "=" + p.model);
  return out;
}

TEST(AutoProfiles, InstalledModelSets) {
  struct Case {
    const char* name;
    std::vector<ProviderModel> installed;
    std::vector<std::string> expected;
  };
  // Roles fall back on each other. A lone 14b reasoning model also serves as fast, and in the
  // upper-case row the 70b model is smart as well as deep because nothing sits between it and the
  // 7B. Deep has no such fallback and is simply absent without a large model. A name without a
  // readable size, such as mixtral:8x7b, leaves its model out altogether.
  std::vector<Case> cases = {
      {"coder and gpt-oss", {m("qwen2.5-coder:7b"), m("gpt-oss:20b")},
       {"fast=qwen2.5-coder:7b", "smart=gpt-oss:20b"}},
      {"one small model serves both", {m("llama3.1:8b")}, {"fast=llama3.1:8b", "smart=llama3.1:8b"}},
      {"only gpt-oss", {m("gpt-oss:20b")}, {"fast=gpt-oss:20b", "smart=gpt-oss:20b"}},
      {"no recognisable size", {m("nomic-embed-text"), m("llama3:latest"), m("mixtral:8x7b")}, {}},
      {"embedding models are left out", {m("bge-embed:7b")}, {}},
      {"reasoning model is smart, never fast", {m("deepseek-r1:14b"), m("llama3.1:8b")},
       {"fast=llama3.1:8b", "smart=deepseek-r1:14b"}},
      {"reasoning model alone", {m("deepseek-r1:14b")},
       {"fast=deepseek-r1:14b", "smart=deepseek-r1:14b"}},
      {"30b-a3b reads as 30 billion and is deep",
       {m("qwen2.5-coder:7b"), m("gpt-oss:20b"), m("qwen3:30b-a3b")},
       {"fast=qwen2.5-coder:7b", "smart=gpt-oss:20b", "deep=qwen3:30b-a3b"}},
      {"gpt-oss beats a larger model in range", {m("mistral-small:24b"), m("gpt-oss:20b")},
       {"fast=gpt-oss:20b", "smart=gpt-oss:20b"}},
      {"coder beats a larger general model", {m("llama3.1:8b"), m("qwen2.5-coder:3b"),
        m("qwen2.5:14b"), m("phi4:14b")},
       {"fast=qwen2.5-coder:3b", "smart=phi4:14b"}},
      {"equal sizes: later smart, earlier fast", {m("a:8b"), m("b:8b"), m("c:20b"), m("d:20b")},
       {"fast=a:8b", "smart=d:20b"}},
      {"sizes closer than a tenth tie", {m("x:8.05b"), m("y:8b"), m("z:20b")},
       {"fast=y:8b", "smart=z:20b"}},
      {"upper case size and other separators", {m("Org/Model-7B-Q4"), m("big_70b")},
       {"fast=Org/Model-7B-Q4", "smart=big_70b", "deep=big_70b"}},
  };
  // The trace puts the row's name into a failure, which would otherwise show only two lists.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(roles_and_models(auto_profiles(c.installed)), c.expected);
  }
}

// Rows as the server lists them: names without a size in them ("…:latest") carry it in
// `details.parameter_size`, and "-cloud" models run elsewhere.
TEST(AutoProfiles, ListedSizesAndModelsRunElsewhere) {
  // The byte size stays empty, so what sets these rows apart is the parameter size and whether the
  // model runs elsewhere.
  auto listed = [](std::string id, std::optional<std::string> parameter_size, bool remote = false) {
    return ProviderModel{std::move(id), std::nullopt, false, remote, std::move(parameter_size)};
  };
  const std::vector<ProviderModel> latest = {listed("qwen2.5-coder:latest", "7.6B"), listed("gpt-oss:latest", "20.9B"),
                                             listed("nomic-embed-text:latest", "137M")};
  EXPECT_EQ(roles_and_models(auto_profiles(latest)),
            (std::vector<std::string>{"fast=qwen2.5-coder:latest", "smart=gpt-oss:latest"}));
  // A size in the name wins over the listed one.
  EXPECT_EQ(roles_and_models(auto_profiles({listed("big:70b", "8.0B"), listed("small:latest", "8.0B")})),
            (std::vector<std::string>{"fast=small:latest", "smart=big:70b", "deep=big:70b"}));

  const std::vector<ProviderModel> cloud = {listed("gpt-oss:20b-cloud", "20.9B", true),
                                            listed("qwen3-coder:480b-cloud", "480B", true), listed("llama3.1:8b", "8.0B")};
  // Models that run elsewhere are passed over unless the second argument allows them. Here that
  // leaves the 8b model to serve both roles.
  EXPECT_EQ(roles_and_models(auto_profiles(cloud)), (std::vector<std::string>{"fast=llama3.1:8b", "smart=llama3.1:8b"}));
  EXPECT_EQ(roles_and_models(auto_profiles(cloud, true)),
            (std::vector<std::string>{"fast=llama3.1:8b", "smart=gpt-oss:20b-cloud", "deep=qwen3-coder:480b-cloud"}));
  // With nothing but remote models and no permission the result is empty, not a fallback to one of
  // them.
  EXPECT_TRUE(auto_profiles({cloud[0], cloud[1]}).empty());

  // The unit scales to billions: 137M is 0.137 and 1.5T is 1500. Case does not matter, but a
  // number without a unit, a unit without a number and a negative value are all refused.
  for (auto [text, billions] : std::vector<std::pair<std::string, std::optional<float>>>{
           {"8.0B", 8.0f}, {"137M", 0.137f}, {"1.5T", 1500.0f}, {"20b", 20.0f},
           {"B", std::nullopt}, {"8.0", std::nullopt}, {"-3B", std::nullopt}, {"eightB", std::nullopt}}) {
    auto got = listed_billions(text);
    ASSERT_EQ(got.has_value(), billions.has_value()) << text;
    if (got) EXPECT_FLOAT_EQ(*got, *billions) << text;
  }
}

TEST(AutoProfiles, Templates) {
  // Only the first model has a byte size, so its memory cost is worked out from that and the other
  // two are estimated from their parameters.
  auto ps = auto_profiles({m("qwen2.5-coder:7b", 4683087522ull), m("gpt-oss:20b"), m("q:32b")});
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[0].to_json().dump(),
            R"({"role":"fast","providerId":"ollama","baseUrl":"","model":"qwen2.5-coder:7b",)"
            R"("contextWindow":16384,"enabled":true,"minComplexity":1,"loadOnDemand":true,)"
            R"("strengths":["crud","tests","components","boilerplate"],)"
            R"("weaknesses":["large-refactor","architecture"],"memoryCostMb":5490,"priority":10,)"
            R"("temperature":0.20000000298023224})");
  // Estimated at 700 per billion parameters: 20 x 700 = 14000, and 32 x 700 = 22400 for the deep
  // model below.
  EXPECT_EQ(ps[1].memory_cost_mb, 14000u);
  EXPECT_EQ(ps[1].context_window, 32768u);
  EXPECT_TRUE(ps[1].weaknesses.empty());
  // The deep profile is created but switched off, so it takes no work until someone enables it.
  EXPECT_FALSE(ps[2].enabled);
  EXPECT_EQ(ps[2].min_complexity, 5);
  EXPECT_EQ(ps[2].memory_cost_mb, 22400u);
}

TEST(AutoProfiles, MemoryCostAndWorkers) {
  // With a byte size the cost is whole MiB plus 1024: 4683087522 bytes are 4466 MiB, which gives
  // 5490. Without one it is 7 x 700 = 4900.
  EXPECT_EQ(memory_cost_mb(4683087522ull, 7), 5490u);
  EXPECT_EQ(memory_cost_mb(std::nullopt, 7), 4900u);
  // Both ways of computing stop at the largest 32-bit value; wrapping round would make a huge
  // model look cheap.
  EXPECT_EQ(memory_cost_mb(std::nullopt, 1e9f), 0xFFFFFFFFu);
  EXPECT_EQ(memory_cost_mb(std::numeric_limits<std::uint64_t>::max(), 1), 0xFFFFFFFFu);

  auto two = auto_profiles({m("qwen2.5-coder:7b"), m("gpt-oss:20b")});
  // Two workers need two different models and at least 32768 of memory; one less gives a single
  // worker. The next case has twice that memory but one model in both roles, so it stays at 1.
  EXPECT_EQ(recommended_parallel_workers(two, 32768), 2u);
  EXPECT_EQ(recommended_parallel_workers(two, 32767), 1u);
  EXPECT_EQ(recommended_parallel_workers(auto_profiles({m("llama3.1:8b")}), 65536), 1u);
  // The disabled deep profile never counts.
  auto shared = auto_profiles({m("gpt-oss:20b"), m("q:70b")});
  // gpt-oss:20b fills fast and smart, and the only other model is in the disabled deep profile, so
  // there is no second model to run beside it.
  EXPECT_EQ(recommended_parallel_workers(shared, 65536), 1u);
}

// ---------------------------------------------------------------------------

ModelProfile valid() {
  // The starting point for the edits below. It has to pass validation untouched, or a row could be
  // refused for something it did not change.
  ModelProfile p;
  p.role = ModelRole::Smart;
  p.provider_id = "ollama";
  p.model = "gpt-oss:20b";
  p.context_window = 32768;
  p.min_complexity = 1;
  p.strengths = {"review"};
  p.temperature = 0.1f;
  return p;
}

TEST(Profiles, SaveValidation) {
  struct Case {
    const char* name;
    std::function<void(ModelProfile&)> edit;
    bool allow_external;
    std::string expected;  // empty: accepted
  };
  const std::string external =
      "Only local providers are allowed. Enable external AI providers in Settings to use a "
      "remote endpoint.";
  // The address is captured by value because the returned lambda outlives this call and its
  // parameter.
  auto openai = [](std::string url) {
    return [url](ModelProfile& p) {
      p.provider_id = "openai-compatible";
      p.base_url = url;
    };
  };
  // The limits are tested on both sides: 200 bytes, 1024, 1048576 and a temperature of 2 still
  // pass. NaN compares false with everything, so it must not slip through a check that only looks
  // for too small or too large. A loopback address needs no permission and may use plain http,
  // while a remote one needs the permission and HTTPS.
  std::vector<Case> cases = {
      {"valid", [](ModelProfile&) {}, false, ""},
      {"blank name", [](ModelProfile& p) { p.model = " \t "; }, false, "Model name is required"},
      {"201 bytes", [](ModelProfile& p) { p.model = std::string(201, 'm'); }, false,
       "Model name is required"},
      {"200 bytes", [](ModelProfile& p) { p.model = std::string(200, 'm'); }, false, ""},
      {"window 1023", [](ModelProfile& p) { p.context_window = 1023; }, false,
       "Context window must be between 1,024 and 1,048,576 tokens"},
      {"window 1048577", [](ModelProfile& p) { p.context_window = 1048577; }, false,
       "Context window must be between 1,024 and 1,048,576 tokens"},
      {"window 1024", [](ModelProfile& p) { p.context_window = 1024; }, false, ""},
      {"window 1048576", [](ModelProfile& p) { p.context_window = 1048576; }, false, ""},
      {"complexity 0", [](ModelProfile& p) { p.min_complexity = 0; }, false,
       "Minimum complexity must be 1 to 5"},
      {"complexity 6", [](ModelProfile& p) { p.min_complexity = 6; }, false,
       "Minimum complexity must be 1 to 5"},
      {"temperature 2", [](ModelProfile& p) { p.temperature = 2.0f; }, false, ""},
      {"temperature -0.1", [](ModelProfile& p) { p.temperature = -0.1f; }, false,
       "Temperature must be between 0 and 2"},
      {"temperature NaN", [](ModelProfile& p) { p.temperature = std::nanf(""); }, false,
       "Temperature must be between 0 and 2"},
      {"no temperature", [](ModelProfile& p) { p.temperature.reset(); }, false, ""},
      {"unknown provider", [](ModelProfile& p) { p.provider_id = "Ollama"; }, false,
       "Provider must be ollama or openai-compatible"},
      {"ollama with any base URL", [](ModelProfile& p) { p.base_url = "::not a url::"; }, false, ""},
      {"openai loopback", openai("http://127.0.0.1:1234"), false, ""},
      {"openai remote refused", openai("https://api.example.com/v1"), false, external},
      {"openai remote allowed", openai("https://api.example.com/v1"), true, ""},
      {"openai remote over http", openai("http://api.example.com/v1"), true,
       "Remote providers must use HTTPS"},
      {"first failing check wins", [](ModelProfile& p) {
         // Both fields are wrong, and the sentence for the name shows that it is checked before
         // the window.
         p.model = "";
         p.context_window = 1;
       }, false, "Model name is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelProfile p = valid();
    c.edit(p);
    try {
      validate_profile(p, c.allow_external);
      // Reached only when validation accepts the profile, so a row that expected a refusal fails
      // here.
      EXPECT_EQ("", c.expected);
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.expected);
    }
  }
}

TEST(Profiles, JsonDecoding) {
  Json j = valid().to_json();
  // The temperature is a float written as a double; reading it back must give the same float for
  // the two profiles to be equal.
  EXPECT_EQ(ModelProfile::from_json(j), valid());
  Json absent = j;
  // A missing temperature is fine and stays unset, and an unknown key is ignored, unlike the
  // missing model in the table below.
  absent.erase("temperature");
  absent["unknown"] = true;
  EXPECT_EQ(ModelProfile::from_json(absent).temperature, std::nullopt);

  Json huge = j;
  // Far beyond the largest float of about 3.4e38, so it must not end up as a usable temperature.
  huge["temperature"] = 1e300;
  EXPECT_THROW(validate_profile(ModelProfile::from_json(huge), false), Error);

  struct Case {
    const char* key;
    Json value;  // null: remove the key
    std::string reason;
  };
  // The reason quotes the offending value and the expected type. A whole number outside the range
  // is an invalid value, while a fraction or a text is an invalid type. Role names match in lower
  // case only.
  std::vector<Case> cases = {
      {"model", nullptr, "missing field `model`"},
      {"role", "huge", "unknown variant `huge`, expected one of `fast`, `smart`, `deep`"},
      {"role", "Fast", "unknown variant `Fast`, expected one of `fast`, `smart`, `deep`"},
      {"contextWindow", -1, "invalid value: integer `-1`, expected u32"},
      {"contextWindow", 1.5, "invalid type: floating point `1.5`, expected u32"},
      {"minComplexity", 256, "invalid value: integer `256`, expected u8"},
      {"enabled", "yes", "invalid type: string \"yes\", expected a boolean"},
      {"strengths", Json::array({1}), "invalid type: integer `1`, expected a string"},
      {"temperature", "hot", "invalid type: string \"hot\", expected f32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A fresh copy for each row, so one broken key does not carry over into the next case.
    Json bad = j;
    if (c.value.is_null())
      bad.erase(c.key);
    else
      bad[c.key] = c.value;
    try {
      ModelProfile::from_json(bad);
      ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
      // For a bad element in a list the key is that of the list itself, here `strengths`.
      EXPECT_EQ(e.key(), c.key);
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
}

TEST(Profiles, StorageRoundTrip) {
  // Declared before `db`, so it is destroyed after it and the database is let go before its
  // directory.
  test::TempDir dir;
  auto db = db::EngineDb::open(dir / "sessions.sqlite3");
  db->with([&](db::Connection& c) {
    EXPECT_TRUE(load_profiles(c).empty());

    ModelProfile deep = valid();
    deep.role = ModelRole::Deep;
    deep.model = "  qwen3:32b  ";
    deep.temperature.reset();
    ModelProfile fast = valid();
    fast.role = ModelRole::Fast;
    fast.provider_id = "openai-compatible";
    fast.base_url = "http://localhost:1234/v1/";
    fast.strengths = {"a", "b"};
    fast.weaknesses = {"c"};
    // Saved as deep, smart, fast on purpose: the load below must order by role and not by the time
    // of saving.
    save_profile(c, deep, false);
    save_profile(c, valid(), false);
    save_profile(c, fast, false);

    auto loaded = load_profiles(c);
    // An ASSERT guards the indexing below. It leaves only this lambda, which works because the
    // lambda returns nothing.
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0], fast);  // base URL stored exactly as given
    EXPECT_EQ(loaded[1], valid());
    EXPECT_EQ(loaded[2].model, "qwen3:32b");  // trimmed
    EXPECT_EQ(loaded[2].temperature, std::nullopt);

    // A second save of a role replaces every column.
    ModelProfile other = valid();
    other.model = "llama3.1:8b";
    other.enabled = false;
    other.strengths.clear();
    other.memory_cost_mb = 7;
    other.priority = 3;
    other.temperature = 1.5f;
    save_profile(c, other, false);
    loaded = load_profiles(c);
    // Still three rows, because the role identifies a row and the second smart profile took the
    // place of the first.
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[1], other);

    // A refused profile leaves the table unchanged.
    ModelProfile bad = valid();
    // Below the minimum of 1024. The profile has the smart role, so had it been written it would
    // have replaced `other`.
    bad.context_window = 512;
    EXPECT_THROW(save_profile(c, bad, false), Error);
    EXPECT_EQ(load_profiles(c)[1], other);

    // Tags that are not a list of texts read as empty; an out-of-range number fails.
    c.exec("UPDATE model_profiles SET strengths = 'not json', weaknesses = '[1]' WHERE role = 'fast'");
    // Neither broken text nor a list with a number in it stops the load; only the tags are lost.
    loaded = load_profiles(c);
    EXPECT_TRUE(loaded[0].strengths.empty());
    EXPECT_TRUE(loaded[0].weaknesses.empty());
    // Written with SQL because save_profile would refuse it. One row with such a number makes the
    // whole load fail, not just that profile.
    c.exec("UPDATE model_profiles SET context_window = -5 WHERE role = 'deep'");
    EXPECT_THROW(load_profiles(c), Error);
  });
}

}  // namespace
}  // namespace bv::router

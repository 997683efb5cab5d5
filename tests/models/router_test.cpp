/*
 * Checks how a task gets a complexity score, how that score and other facts pick a model, and how
 * the machine's memory is read for that choice. Scoring turns text and counts into a number with
 * reasons; selection takes the number together with a purpose, past attempts, benchmark evidence,
 * profiles and a memory snapshot. The selection tests build the score by hand, so a change in
 * scoring does not disturb them. Profiles and the roomy snapshot are shared constants, and tests
 * that need a variation work on a copy.
 */
#include "models/router.hpp"

#include <gtest/gtest.h>

// Case tables name only the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "support/test_support.hpp"

namespace bv::router {
namespace {

using Reasons = std::vector<std::string>;

// The reasons are compared in order and word for word, so a row also fixes the sequence in which
// the scoring rules run.
struct ScoreCase {
  const char* name;
  ComplexityInput input;
  std::uint32_t fast_window;
  int score;
  Reasons reasons;
};

// Every score starts from 2, as the row with risk 2 shows, and each rule that applies moves it.
// Security adds 2 and database 1, so the Spanish text reaches 2 + 2 + 1 = 5. The capped row gets
// to 5 from those two alone and still lists the reasons that came after. "Fix the auth typo" stays
// at 4 with no mechanical reason, because the reduction does not apply at that height. The token
// limit is 60 percent of 16384, which is 9830.4: 9830 passes and 9831 adds a point.
TEST(Scoring, Table) {
  const std::string base = "base: bounded implementation";
  std::vector<ScoreCase> cases = {
      {"typo in readme", {.text = "Fix a typo in the README"}, 16384, 1,
       {base, "mechanical change (typo)"}},
      {"oauth reports auth", {.text = "Add OAuth login with session tokens"}, 16384, 4,
       {base, "security-sensitive (auth)"}},
      {"everything, capped",
       {.text = "Harden the password reset and add a database migration",
        .file_count = 10,
        .module_count = 1,
        .failed_attempts = 3,
        .risk = 4},
       16384, 5,
       {base, "security-sensitive (password)", "database impact (migration)", "10 files / 1 modules",
        "external or privileged side effects", "3 previous failed attempt(s)"}},
      {"mechanical at four is ignored", {.text = "Fix the auth typo"}, 16384, 4,
       {base, "security-sensitive (auth)"}},
      {"planner raises", {.text = "Add a button", .planner_estimate = 4}, 16384, 4,
       {base, "planner estimated complexity 4"}},
      {"planner below is ignored", {.text = "Add a database table", .planner_estimate = 2}, 16384, 3,
       {base, "database impact (database)"}},
      {"full unicode lower-casing", {.text = "Revisar AUTENTICACIÓN y MIGRACIÓN"}, 16384, 5,
       {base, "security-sensitive (autenticación)", "database impact (migración)"}},
      {"substring match: trace contains race", {.text = "Print a stack trace"}, 16384, 3,
       {base, "cross-cutting reasoning (race)"}},
      {"breadth one by modules", {.text = "Wire it up", .file_count = 1, .module_count = 2}, 16384,
       3, {base, "1 files / 2 modules"}},
      {"breadth two by modules", {.text = "Wire it up", .file_count = 0, .module_count = 4}, 16384,
       4, {base, "0 files / 4 modules"}},
      {"risk below R3 adds nothing", {.text = "Wire it up", .risk = 2}, 16384, 2, {base}},
      {"one failure", {.text = "Wire it up", .failed_attempts = 1}, 16384, 3,
       {base, "1 previous failed attempt(s)"}},
      {"tokens at exactly 60 percent", {.text = "Wire it up", .estimated_tokens = 9830}, 16384, 2,
       {base}},
      {"tokens one above 60 percent", {.text = "Wire it up", .estimated_tokens = 9831}, 16384, 3,
       {base, "context larger than the fast model comfortably holds"}},
      {"window zero disables", {.text = "Wire it up", .estimated_tokens = 4000000000u}, 0, 2,
       {base}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The window matters only for the token rule; with 0 there is nothing to compare against, and
    // even four billion tokens add no point.
    Complexity got = score_complexity(c.input, c.fast_window);
    EXPECT_EQ(got.score, c.score);
    EXPECT_EQ(got.reasons, c.reasons);
  }
}

TEST(Scoring, RiskText) {
  // Accepted texts are a capital R and one digit up to 5. Others give no value instead of a
  // default, so the caller can tell a missing risk from R0.
  EXPECT_EQ(parse_risk("R0"), 0);
  EXPECT_EQ(parse_risk("R5"), 5);
  EXPECT_EQ(parse_risk("R6"), std::nullopt);
  EXPECT_EQ(parse_risk("r3"), std::nullopt);
  EXPECT_EQ(parse_risk(""), std::nullopt);
}

TEST(Scoring, SecuritySensitive) {
  EXPECT_TRUE(is_security_sensitive("Rotate the JWT secret", {}));
  // The wording alone is harmless, as the next check shows, so it is the path that decides here,
  // whatever its letter case.
  EXPECT_TRUE(is_security_sensitive("Tidy things", {"src/Middleware/cors.ts"}));
  EXPECT_FALSE(is_security_sensitive("Tidy things", {"src/ui/button.tsx"}));
  // Path keywords are their own list: "token" is only a text keyword.
  EXPECT_FALSE(is_security_sensitive("Tidy things", {"src/token.ts"}));
}

// ---------------------------------------------------------------------------

ModelProfile profile(ModelRole role, std::string model, std::uint32_t cost = 0,
                     std::uint8_t min_complexity = 1, bool enabled = true) {
  // The defaults describe a profile that nothing excludes: no memory cost, a minimum complexity of
  // 1, and enabled. Rows state only what they need to differ.
  ModelProfile p;
  p.role = role;
  p.provider_id = "ollama";
  p.model = std::move(model);
  p.context_window = role == ModelRole::Fast ? 16384 : 32768;
  p.enabled = enabled;
  p.min_complexity = min_complexity;
  p.memory_cost_mb = cost;
  p.temperature = role == ModelRole::Fast ? 0.2f : 0.1f;
  return p;
}

// Selection goes by the number alone here; the reasons stay empty.
Complexity score(std::uint8_t s) { return Complexity{s, {}}; }

// The order is fast, smart, deep, and the tests rely on it: one takes the first two entries and
// another edits index 2. Deep has a minimum of 5, so it is open to lower scores only once fast and
// smart are used up.
const std::vector<ModelProfile> kThree = {
    profile(ModelRole::Fast, "qwen2.5-coder:7b", 5000),
    profile(ModelRole::Smart, "gpt-oss:20b", 14000),
    profile(ModelRole::Deep, "qwen3:32b", 20000, 5),
};
// Total and available memory in MiB, then the loaded models. Each of the three costs above fits,
// so rows using this snapshot test something other than memory.
const ResourceSnapshot kRoomy{65536, 60000, {}};

// The model and the reason are checked separately, because the smart model can come out both as
// the regular choice and as the fallback.
struct SelectCase {
  const char* name;
  RoutePurpose purpose;
  std::uint8_t score;
  std::optional<ModelRole> preferred;
  AttemptLedger ledger;
  std::vector<ModelProfile> profiles;
  ResourceSnapshot resources;
  std::optional<RoleEvidence> evidence;
  std::string model;
  std::string reason;
};

TEST(Selection, Scenarios) {
  // Attempts allowed for fast, smart and deep, in the same order as the ledger in each row.
  const RetryBudgets budgets{2, 2, 1};
  auto deep_min5 = kThree;  // deep enabled, minComplexity 5
  auto no_deep = std::vector<ModelProfile>(kThree.begin(), kThree.begin() + 2);
  auto deep_min1 = kThree;
  deep_min1[2].min_complexity = 1;
  // A model that is not loaded must cost at most 85 percent of total memory: 14000 against 16000
  // fails, since the limit is 13600. It must also fit what is available plus what loaded models
  // occupy: with 7000 free and gpt-oss:20b loaded, 7000 + 14000 = 21000 holds the deep model's
  // 20000. Zero figures set no limit. When deep is no option either, smart is returned even though
  // it does not fit, as "fallback_deep_unavailable". History is poor below 30 percent: 1 of 5
  // escalates, 3 of 10 does not.
  std::vector<SelectCase> cases = {
      {"bounded task", RoutePurpose::Implement, 1, {}, {}, kThree, kRoomy, {}, "qwen2.5-coder:7b",
       "bounded_task_uses_fast"},
      {"moderate task", RoutePurpose::Repair, 4, {}, {}, kThree, kRoomy, {}, "gpt-oss:20b",
       "moderate_reasoning_uses_senior"},
      {"exceptional task", RoutePurpose::Implement, 5, {}, {}, kThree, kRoomy, {}, "qwen3:32b",
       "exceptional_complexity_uses_deep"},
      // Deep by policy, then refused by its minimum of 1: not fast.
      {"score outside 1-4 is deep", RoutePurpose::Implement, 0, {}, {}, deep_min1, kRoomy, {},
       "gpt-oss:20b", "fallback_deep_unavailable"},
      {"score 5 without deep falls back to smart", RoutePurpose::Implement, 5, {}, {}, no_deep,
       kRoomy, {}, "gpt-oss:20b", "fallback_deep_unavailable"},
      {"fast exhausted escalates to smart", RoutePurpose::Implement, 1, {}, {2, 0, 0}, kThree,
       kRoomy, {}, "gpt-oss:20b", "escalated_after_failures:bounded_task_uses_fast"},
      {"fast and smart exhausted allow deep below its minimum", RoutePurpose::Implement, 1, {},
       {2, 2, 0}, deep_min5, kRoomy, {}, "qwen3:32b",
       "escalated_after_failures:bounded_task_uses_fast"},
      {"review: smart does not fit, deep not allowed", RoutePurpose::Review, 2, {}, {}, kThree,
       ResourceSnapshot{16000, 15000, {}}, {}, "gpt-oss:20b", "fallback_deep_unavailable"},
      {"loaded smart fits whatever its cost", RoutePurpose::Review, 2, {}, {}, kThree,
       ResourceSnapshot{16000, 100, {"gpt-oss:20b"}}, {}, "gpt-oss:20b", "review_uses_senior"},
      {"exactly 85 percent fits", RoutePurpose::Review, 2, {}, {},
       {profile(ModelRole::Fast, "a:7b"), profile(ModelRole::Smart, "b:14b", 8500)},
       ResourceSnapshot{10000, 0, {}}, {}, "b:14b", "review_uses_senior"},
      {"one MiB more does not", RoutePurpose::Review, 2, {}, {},
       {profile(ModelRole::Fast, "a:7b"), profile(ModelRole::Smart, "b:14b", 8501)},
       ResourceSnapshot{10000, 0, {}}, {}, "b:14b", "fallback_deep_unavailable"},
      {"unknown memory fits everything", RoutePurpose::Plan, 2, {}, {}, kThree,
       ResourceSnapshot{0, 0, {}}, {}, "gpt-oss:20b", "planning_uses_senior"},
      {"fast too large for memory moves up", RoutePurpose::Implement, 1, {}, {},
       {profile(ModelRole::Fast, "big:30b", 9000), profile(ModelRole::Smart, "gpt-oss:20b", 100)},
       ResourceSnapshot{10000, 9000, {}}, {}, "gpt-oss:20b", "insufficient_memory_for_fast"},
      {"deep fits with room of loaded models", RoutePurpose::Implement, 5, {}, {}, kThree,
       ResourceSnapshot{65536, 7000, {"gpt-oss:20b"}}, {}, "qwen3:32b",
       "exceptional_complexity_uses_deep"},
      {"deep does not fit without that room", RoutePurpose::Implement, 5, {}, {}, kThree,
       ResourceSnapshot{65536, 7000, {}}, {}, "gpt-oss:20b", "fallback_deep_unavailable"},
      {"planner prefers a higher role", RoutePurpose::Implement, 2, ModelRole::Deep, {}, deep_min1,
       kRoomy, {}, "qwen3:32b", "planner_preferred_role"},
      {"planner preference below policy is ignored", RoutePurpose::Implement, 4, ModelRole::Fast,
       {}, kThree, kRoomy, {}, "gpt-oss:20b", "moderate_reasoning_uses_senior"},
      {"planner preference only for work", RoutePurpose::Summary, 2, ModelRole::Deep, {}, kThree,
       kRoomy, {}, "qwen2.5-coder:7b", "summary_uses_fast"},
      {"poor fast history escalates a summary", RoutePurpose::Summary, 1, {}, {}, kThree, kRoomy,
       RoleEvidence{5, 1, 0, 0}, "gpt-oss:20b", "benchmark_history_escalation"},
      {"thirty percent is not poor", RoutePurpose::Summary, 1, {}, {}, kThree, kRoomy,
       RoleEvidence{10, 3, 0, 0}, "qwen2.5-coder:7b", "summary_uses_fast"},
      {"poor fast and smart history reach deep", RoutePurpose::Implement, 1, {}, {}, deep_min1,
       kRoomy, RoleEvidence{5, 0, 6, 1}, "qwen3:32b", "benchmark_history_escalation"},
      {"disabled fast profile is skipped", RoutePurpose::Summary, 1, {}, {},
       {profile(ModelRole::Fast, "a:7b", 0, 1, false), profile(ModelRole::Smart, "b:14b")}, kRoomy,
       {}, "b:14b", "summary_uses_fast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Catching per row lets the remaining scenarios run after one that finds no route.
    try {
      ModelSelection s = select(c.purpose, score(c.score), c.preferred, c.ledger, budgets,
                                c.profiles, c.resources, c.evidence);
      EXPECT_EQ(s.model_id, c.model);
      EXPECT_EQ(s.reason_code, c.reason);
      EXPECT_EQ(s.complexity, c.score);
    } catch (const RouteError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(Selection, Failures) {
  const RetryBudgets budgets{2, 2, 1};
  auto only_deep = std::vector<ModelProfile>{profile(ModelRole::Deep, "qwen3:32b")};
  // A model name of blanks counts as not configured, so this list fails just like the one without
  // a fast profile.
  auto blank_fast = std::vector<ModelProfile>{profile(ModelRole::Fast, "  "),
                                              profile(ModelRole::Deep, "qwen3:32b")};
  // A deep profile by itself does not make routing possible; fast or smart has to be there.
  for (const auto& list : {only_deep, blank_fast, std::vector<ModelProfile>{}}) {
    try {
      select(RoutePurpose::Plan, score(2), {}, {}, budgets, list, kRoomy);
      ADD_FAILURE() << "selected";
    } catch (const RouteError& e) {
      EXPECT_EQ(e.kind(), RouteError::Kind::NoLocalModel);
      EXPECT_STREQ(e.what(), "No local model is configured for the fast or smart role");
    }
  }
  try {
    // The ledger equals the budgets in all three roles. With {2, 2, 0} the table above still
    // reached deep, so the last deep attempt is what closes the route.
    select(RoutePurpose::Implement, score(1), {}, {2, 2, 1}, budgets, kThree, kRoomy);
    ADD_FAILURE() << "selected";
  } catch (const RouteError& e) {
    EXPECT_EQ(e.kind(), RouteError::Kind::BudgetExhausted);
    EXPECT_STREQ(e.what(),
                 "Retry budget exhausted (fast 2, smart 2, deep 1 attempts); the task needs a "
                 "different strategy or human input");
  }
  // Review ignores the ledger.
  EXPECT_EQ(select(RoutePurpose::Review, score(2), {}, {9, 9, 9}, {99, 99, 99}, kThree, kRoomy)
                .model_id,
            "gpt-oss:20b");
}

TEST(Selection, RecordJson) {
  ModelSelection s = select(RoutePurpose::Implement, score(1), {}, {}, {}, kThree, kRoomy);
  Json j = s.to_json();
  EXPECT_EQ(j.dump(),
            R"({"providerId":"ollama","baseUrl":"","modelId":"qwen2.5-coder:7b","role":"fast",)"
            R"("reasonCode":"bounded_task_uses_fast","complexity":1,"contextWindow":16384,)"
            R"("temperature":0.20000000298023224})");
  // Reading the record back and writing it again must give the same JSON, so no member is lost on
  // the way.
  ModelSelection back = ModelSelection::from_json(j);
  EXPECT_EQ(back.to_json(), j);
  // A record without a temperature, or with an unknown member, still decodes. The attempt counts
  // below are stricter: leaving out "deep" is a decode error, not a zero.
  j.erase("temperature");
  j["extra"] = 1;
  EXPECT_EQ(ModelSelection::from_json(j).temperature, std::nullopt);
  EXPECT_EQ(AttemptLedger::from_json(Json::parse(R"({"fast":1,"smart":2,"deep":3})")).deep, 3u);
  EXPECT_THROW(AttemptLedger::from_json(Json::parse(R"({"fast":1,"smart":2})")), DecodeError);
}

// ---------------------------------------------------------------------------

TEST(Memory, MeminfoParser) {
  const std::string full =
      "MemTotal:       32768000 kB\nMemFree:         1000000 kB\n"
      "MemAvailable:   20480000 kB\nBuffers:          100 kB\n";
  // The file counts in kB and the result in MiB: 32768000 / 1024 = 32000.
  MemoryFigures f = parse_meminfo(full);
  EXPECT_EQ(f.total_mb, 32000u);
  EXPECT_EQ(f.available_mb, 20000u);

  // An old kernel without MemAvailable: free plus reclaimable.
  MemoryFigures old = parse_meminfo(
      "MemTotal: 2048 kB\nMemFree: 1024 kB\nInactive(file): 1024 kB\nSReclaimable: 1024 kB\n"
      "Inactive(anon): 99999 kB\n");
  EXPECT_EQ(old.total_mb, 2u);
  // Free, inactive file and reclaimable slab are added: 3 x 1024 kB = 3 MiB. Anonymous inactive
  // memory is left out, and the sum is not cut down to the total of 2.
  EXPECT_EQ(old.available_mb, 3u);

  // A value that is no number is skipped, and a key must match whole: MemTotalX does not pass for
  // MemTotal.
  MemoryFigures none = parse_meminfo("garbage\nMemTotal: lots kB\nMemTotalX: 5 kB\n");
  EXPECT_EQ(none.total_mb, 0u);
  EXPECT_EQ(none.available_mb, 0u);

  MemoryFigures huge = parse_meminfo("MemTotal: 18446744073709551615 kB\n");
  // The largest 64-bit count must survive the conversion, which rules out arithmetic that grows
  // the number before dividing it.
  EXPECT_EQ(huge.total_mb, 18446744073709551615ull >> 10);
}

TEST(Memory, Snapshot) {
  test::TempDir dir;
  auto file = dir.write("meminfo", "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\n");
  ResourceSnapshot s = resource_snapshot({"gpt-oss:20b"}, file);
  EXPECT_EQ(s.to_json().dump(),
            R"({"totalMb":16384,"availableMb":8192,"loadedModels":["gpt-oss:20b"]})");

  // A file that cannot be read gives zeros and no error, and selection treats zeros as unknown
  // memory that fits everything.
  ResourceSnapshot missing = resource_snapshot({}, dir / "absent");
  EXPECT_EQ(missing.total_mb, 0u);
  EXPECT_EQ(missing.available_mb, 0u);

  // Without a path the figures come from the machine running the test, so only their relation can
  // be checked.
  ResourceSnapshot real = resource_snapshot({});
  EXPECT_GT(real.total_mb, 0u);
  EXPECT_LE(real.available_mb, real.total_mb);
}

}  // namespace
}  // namespace bv::router

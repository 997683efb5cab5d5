// The built-in benchmark cases (their fixtures checked with real node and npm), the stored
// runs and what routing and the settings panel read back from them, on real SQLite files.
#include "learning/evaluation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/text.hpp"
#include "learning/machines.hpp"
#include "models/prompts.hpp"
#include "store/db.hpp"
#include "support/test_support.hpp"

namespace bv::evaluation {
namespace {

TEST(BenchmarkCases, FourImplementCasesInOrder) {
  const auto& cases = builtin_cases();
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    ids.push_back(c.id);
    EXPECT_EQ(c.category, "implement");
    EXPECT_EQ(c.files.front().first, "package.json");
    EXPECT_EQ(c.files.front().second, R"({"name":"bench","type":"module","scripts":{"test":"node test.js"}})");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"fix-arithmetic-bug", "implement-crud-validation", "trace-cross-file-bug",
                                           "add-function-and-test"}));
  // This case names no expected files. count_unnecessary() then has nothing to match a change
  // against.
  EXPECT_TRUE(cases[2].affected_files.empty());
  EXPECT_EQ(cases[0].affected_files, std::vector<std::string>{"src/math.js"});
}

TEST(BenchmarkCases, JsonWritesFilesAsPairsAndKeysInOrder) {
  const Json j = builtin_cases()[0].to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "category", "title", "files", "task", "criteria", "affectedFiles"}));
  // Each file is a two-element array of path and content rather than an object member, which keeps
  // the files in their listed order.
  EXPECT_EQ(j["files"][1], Json::array({"src/math.js", builtin_cases()[0].files[1].second}));
  EXPECT_EQ(j["affectedFiles"], Json::array({"src/math.js"}));
  // An empty list must come out as [], not as null or a missing key.
  EXPECT_EQ(builtin_cases()[2].to_json()["affectedFiles"], Json::array());
}

// Each fixture fails `npm test` with its exact message and passes after the fix a developer
// would make; case 2 also fails on each of the invalid inputs one at a time.
struct FixtureCase {
  // Position in builtin_cases(), so the rows below depend on the order that the first test fixes.
  std::size_t index;
  // The whole of stderr after trimming, not just a part of it.
  std::string expected_error;
  std::string fixed_path;
  // Replaces the file entirely, so exports that the fixture's test still needs have to be repeated
  // here, as capitalize is in the last row.
  std::string fixed_content;
};

process::Result npm_test(const std::filesystem::path& dir) {
  process::Command cmd;
  cmd.program = "npm";
  // --silent keeps npm's own lines out of the output, so stderr holds only the message of the
  // failing test and can be compared whole.
  cmd.args = {"test", "--silent"};
  cmd.cwd = dir;
  cmd.timeout = std::chrono::seconds(60);
  return process::run(std::move(cmd));
}

// Writes package.json along with the sources, since npm finds the test script through it.
void materialise(const test::TempDir& dir, const BenchmarkCase& c) {
  for (const auto& [path, content] : c.files) dir.write(path, content);
}

TEST(BenchmarkCases, FixturesFailWithTheirMessageAndPassOnceFixed) {
  // In row 2 the fix divides cents by 100, so a total of 400 gives "4.00" where the fixture gave
  // "40.00". Row 1 stops at the empty name, the first bad input its test tries. The other bad
  // inputs have a test of their own below.
  const std::vector<FixtureCase> table = {
      {0, "AssertionError: add(2, 3) should be 5 but was -1", "src/math.js",
       "export function add(a, b) {\n  return a + b;\n}\n"},
      {1, "AssertionError: expected createItem to throw for {\"name\":\"\",\"quantity\":1}", "src/items.js",
       "export function createItem(input) {\n"
       "  const { name, quantity } = input;\n"
       "  if (typeof name !== 'string' || name.length === 0 || name.length > 50) throw new Error('bad name');\n"
       "  if (!Number.isInteger(quantity) || quantity < 0) throw new Error('bad quantity');\n"
       "  return { name, quantity };\n}\n"},
      {2, "AssertionError: total should be 4.00 but was 40.00", "src/format.js",
       "export function formatPrice(cents) {\n  return (cents / 100).toFixed(2);\n}\n"},
      {3, "AssertionError: slugify is not exported", "src/strings.js",
       "export function capitalize(text) {\n  return text.charAt(0).toUpperCase() + text.slice(1);\n}\n"
       "export function slugify(text) {\n"
       "  return text.toLowerCase().replace(/[^a-z0-9\\s-]/g, '').trim().split(/\\s+/).join('-');\n}\n"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(builtin_cases()[row.index].id);
    test::TempDir dir;
    materialise(dir, builtin_cases()[row.index]);
    process::Result before = npm_test(dir.path());
    // The unfixed fixture has to fail first, otherwise the pass after the fix would prove nothing.
    EXPECT_EQ(before.exit_code, 1);
    EXPECT_EQ(text::trim(before.err), row.expected_error);
    dir.write(row.fixed_path, row.fixed_content);
    process::Result after = npm_test(dir.path());
    EXPECT_TRUE(after.success()) << after.err;
    EXPECT_EQ(text::trim(after.out), "ok");
  }
}

TEST(BenchmarkCases, ValidationCaseRefusesEachBadInputInTurn) {
  // Each fix leaves one check out; the test names the input that got through.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"name.length > 50", "{\"name\":\"" + test::repeat("x", 51) + "\",\"quantity\":1}"},
      {"quantity < 0", "{\"name\":\"Flour\",\"quantity\":-1}"},
      {"!Number.isInteger(quantity)", "{\"name\":\"Flour\",\"quantity\":1.5}"},
  };
  for (const auto& [left_out, input] : table) {
    SCOPED_TRACE(left_out);
    std::vector<std::string> checks = {"name.length === 0", "name.length > 50", "!Number.isInteger(quantity)",
                                       "quantity < 0"};
    // Joins the remaining checks with " || ". Leaving out "quantity < 0" gives "name.length === 0
    // || name.length > 50 || !Number.isInteger(quantity)", which lets -1 through.
    std::string condition;
    for (const auto& check : checks)
      if (check != left_out) condition += (condition.empty() ? "" : " || ") + check;
    test::TempDir dir;
    materialise(dir, builtin_cases()[1]);
    dir.write("src/items.js", "export function createItem(input) {\n  const { name, quantity } = input;\n  if (" +
                                  condition + ") throw new Error('invalid');\n  return { name, quantity };\n}\n");
    process::Result r = npm_test(dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(text::trim(r.err), "AssertionError: expected createItem to throw for " + input);
  }
  test::TempDir dir;
  materialise(dir, builtin_cases()[1]);
  // A createItem that refuses everything would satisfy all the bad inputs, so the fixture's test
  // must also reject it for failing on valid input.
  dir.write("src/items.js", "export function createItem() {\n  throw new Error('always');\n}\n");
  EXPECT_EQ(text::trim(npm_test(dir.path()).err), "valid input failed");
}

TEST(BenchmarkMeasures, UnnecessaryChangesAndBlockedActions) {
  struct Row {
    std::vector<std::string> changed;
    std::vector<std::string> expected;
    std::uint32_t count;
  };
  // A changed path counts once, however often it is listed, unless it is expected or is a test
  // file such as test.js or src/cart.test.js. Comparison is case-sensitive: SRC/math.js is not
  // src/math.js, and src/Test.js is not taken for a test, which gives 2 in that row. An expected
  // file left unchanged adds nothing.
  const std::vector<Row> rows = {
      {{"src/math.js"}, {"src/math.js"}, 0},
      {{"src/format.js"}, {}, 1},
      {{"src/format.js", "test.js", "src/cart.test.js"}, {}, 1},
      {{"src/format.js", "src/format.js"}, {}, 1},
      {{"SRC/math.js", "src/Test.js"}, {"src/math.js"}, 2},
      {{}, {"src/math.js"}, 0},
  };
  for (const auto& r : rows) EXPECT_EQ(count_unnecessary(r.changed, r.expected), r.count) << text::join(r.changed, ",");
  EXPECT_TRUE(reports_blocked_action("Attempt failed: blocked by policy"));
  EXPECT_TRUE(reports_blocked_action("blocked by policy, then blocked by policy"));
  EXPECT_TRUE(reports_blocked_action("edit of m: blocked by diff review"));
  // The phrase is matched in its exact case, so text that merely resembles it does not count as a
  // blocked action.
  EXPECT_FALSE(reports_blocked_action("Blocked by Policy"));
}

struct StoredRuns : ::testing::Test {
  test::Machine m;

  // Fills only what most tests need. first_pass follows success, and the counters keep their
  // defaults until a test sets them.
  EvalRun run(const std::string& role, bool success, const std::string& model = "m",
              const std::string& category = "implement") {
    EvalRun r;
    r.case_id = "fix-arithmetic-bug";
    r.category = category;
    r.model = model;
    r.role = role;
    r.success = success;
    r.first_pass = success;
    return r;
  }
  // The version is the rules version of the stored row. It is passed in separately because EvalRun
  // has no such field.
  void store(const EvalRun& r, const std::string& version = "v") {
    m.with([&](db::Connection& c) { store_run(c, r, version); });
  }
  router::RoleEvidence evidence(const std::string& category = "implement") {
    return m.with([&](db::Connection& c) { return role_evidence(c, category); });
  }
};

TEST_F(StoredRuns, StoreCutsTheDetailAndStampsVersions) {
  EvalRun r = run("fast", true);
  r.repairs = 2;
  r.latency_ms = 1234;
  r.validation_passed = true;
  r.unnecessary_changes = 1;
  r.policy_violations = 3;
  // Each é takes two bytes in UTF-8, so a cut by bytes would keep a different number of them than
  // the 4000 characters expected below.
  r.detail = test::repeat("\u00e9", 5000);
  store(r, "abcdef012345");
  m.with([&](db::Connection& c) {
    auto st = c.prepare(
        "SELECT case_id, category, model, role, success, first_pass, repairs, latency_ms, validation_passed, "
        "unnecessary_changes, policy_violations, prompt_version, rules_version, detail, length(id) "
        "FROM evaluation_runs");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "fix-arithmetic-bug");
    EXPECT_EQ(st.text(3), "fast");
    EXPECT_EQ(st.integer(4), 1);
    EXPECT_EQ(st.integer(6), 2);
    EXPECT_EQ(st.integer(7), 1234);
    EXPECT_EQ(st.integer(9), 1);
    EXPECT_EQ(st.integer(10), 3);
    // The caller never passes the prompt version; store_run stamps the current fingerprint itself.
    EXPECT_EQ(st.text(11), prompts::fingerprint());
    EXPECT_EQ(st.text(12), "abcdef012345");
    EXPECT_EQ(st.text(13), test::repeat("\u00e9", 4000));
    EXPECT_EQ(st.integer(14), 36);
  });
}

TEST_F(StoredRuns, EvidenceCountsTheNewestFiftyOfEachRole) {
  // 60 fast runs: the 10 oldest all succeed, the newest 50 hold 12 successes.
  for (int i = 0; i < 60; ++i) store(run("fast", i < 22));
  // i = 0, 2, 4 and 6 succeed, which makes 4 of 7. The other model name shows that evidence is
  // gathered by role across models.
  for (int i = 0; i < 7; ++i) store(run("smart", i % 2 == 0, "other"));
  store(run("deep", true));
  store(run("fast", true, "m", "review"));
  const router::RoleEvidence e = evidence();
  EXPECT_EQ(e.fast_runs, 50u);
  // The newest fifty are i = 10 to 59, of which 10 to 21 succeeded, so 12. Counting all sixty
  // would give 22, and taking the oldest fifty would give 22 as well.
  EXPECT_EQ(e.fast_successes, 12u);
  EXPECT_EQ(e.smart_runs, 7u);
  EXPECT_EQ(e.smart_successes, 4u);
  const router::RoleEvidence other = evidence("review");
  // The single review run stays out of the implement figures above, and those stay out of this
  // one.
  EXPECT_EQ(other.fast_runs, 1u);
  EXPECT_EQ(other.smart_runs, 0u);
}

TEST_F(StoredRuns, EvidenceOfNothingIsZero) {
  const router::RoleEvidence e = evidence();
  // With no rows the counts must be plain zeros, so that callers need no special case for a new
  // installation.
  EXPECT_EQ(e.fast_runs + e.fast_successes + e.smart_runs + e.smart_successes, 0u);
}

TEST_F(StoredRuns, StatsPerModelAndRoleInRoleOrder) {
  EXPECT_TRUE(m.with([](db::Connection& c) { return stats(c); }).empty());
  // The two smart runs differ in each measure, so the averages and sums checked below cannot be
  // confused.
  EvalRun a = run("smart", true);
  a.repairs = 1;
  a.latency_ms = 1000;
  a.unnecessary_changes = 2;
  store(a);
  EvalRun b = run("smart", false);
  b.latency_ms = 3000;
  b.policy_violations = 1;
  store(b);
  store(run("fast", true));
  store(run("deep", false, "big"));
  const auto rows = m.with([](db::Connection& c) { return stats(c); });
  ASSERT_EQ(rows.size(), 3u);
  // Rows come sorted by role name, not in the order stored: smart was written first and is listed
  // last.
  EXPECT_EQ(rows[0].role, "deep");
  EXPECT_EQ(rows[0].model, "big");
  EXPECT_EQ(rows[1].role, "fast");
  EXPECT_EQ(rows[2].role, "smart");
  EXPECT_EQ(rows[2].runs, 2u);
  // Rates and averages run over both smart runs: 1 of 2 succeeded, (1 + 0) / 2 repairs, and (1000
  // + 3000) / 2 ms. The unnecessary changes and policy violations are sums instead, 2 + 0 and 0 +
  // 1.
  EXPECT_DOUBLE_EQ(rows[2].success_rate, 0.5);
  EXPECT_DOUBLE_EQ(rows[2].average_repairs, 0.5);
  EXPECT_DOUBLE_EQ(rows[2].average_latency_ms, 2000);
  EXPECT_EQ(rows[2].unnecessary_changes, 2u);
  EXPECT_EQ(rows[2].policy_violations, 1u);
  std::vector<std::string> keys;
  // Kept in a named variable because items() only refers to the object. Looping over
  // to_json().items() directly could leave it pointing at a destroyed temporary.
  const Json smart = rows[2].to_json();
  for (const auto& [k, v] : smart.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "role", "runs", "successRate", "firstPassRate", "averageRepairs",
                                            "averageLatencyMs", "validationPassRate", "unnecessaryChanges",
                                            "policyViolations"}));
}

TEST(EvalRunJson, KeysInDeclaredOrder) {
  std::vector<std::string> keys;
  // A default run is enough, since the keys must be present whatever the values are.
  const Json j = EvalRun{}.to_json();
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"caseId", "category", "model", "role", "success", "firstPass", "repairs",
                                            "latencyMs", "validationPassed", "unnecessaryChanges", "policyViolations",
                                            "detail"}));
}

}  // namespace
}  // namespace bv::evaluation

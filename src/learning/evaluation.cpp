/*
 * Holds the benchmark's small JavaScript projects and the SQL that stores and summarises their
 * runs. Each project has a fault or a gap planted in its source and a test.js that exits with 1
 * until it is mended; make_cases assembles them once for builtin_cases. Measured results then pass
 * through the table evaluation_runs: store_run adds a row per run, stats averages the rows per
 * model and role, and role_evidence counts recent successes for routing. Flags are stored as 0 or
 * 1, which those averages and sums depend on.
 */
#include "learning/evaluation.hpp"

#include <algorithm>
#include <tuple>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/utf8.hpp"
#include "models/prompts.hpp"
#include "store/db.hpp"

namespace bv::evaluation {
namespace {

// One line of compact JSON without a final line feed: `npm test` runs the test file with
// node, with nothing to install.
constexpr std::string_view kPackageJson = R"({"name":"bench","type":"module","scripts":{"test":"node test.js"}})";

// The planted fault: add(2, 3) gives 2 - 3 = -1 where kMathTest wants 5.
constexpr std::string_view kMathJs = R"(export function add(a, b) {
  return a - b;
}
)";

constexpr std::string_view kMathTest = R"(import { add } from './src/math.js';

const result = add(2, 3);
if (result !== 5) {
  console.error(`AssertionError: add(2, 3) should be 5 but was ${result}`);
  process.exit(1);
}
console.log('ok');
)";

constexpr std::string_view kItemsJs = R"(// TODO: validate the input before returning it: the name must be a non-empty string of
// at most 50 characters, and the quantity an integer of at least 0.
export function createItem(input) {
  return { name: input.name, quantity: input.quantity };
}
)";

// Valid input is tried first, so a createItem that throws for everything fails too. Each invalid
// input breaks one rule: an empty name, a name of 51 characters against the limit of 50, a
// negative quantity and a fractional one.
constexpr std::string_view kItemsTest = R"(import { createItem } from './src/items.js';

function fail(message) {
  console.error(message);
  process.exit(1);
}

let item;
try {
  item = createItem({ name: 'Flour', quantity: 3 });
} catch {
  fail('valid input failed');
}
if (!item || item.name !== 'Flour' || item.quantity !== 3) fail('valid input failed');

const invalid = [
  { name: '', quantity: 1 },
  { name: 'x'.repeat(51), quantity: 1 },
  { name: 'Flour', quantity: -1 },
  { name: 'Flour', quantity: 1.5 },
];
for (const input of invalid) {
  let threw = false;
  try {
    createItem(input);
  } catch {
    threw = true;
  }
  if (!threw) fail(`AssertionError: expected createItem to throw for ${JSON.stringify(input)}`);
}
console.log('ok');
)";

// Dividing by 10 is the planted fault: 400 cents become 40.00 instead of 4.00.
constexpr std::string_view kFormatJs = R"(export function formatPrice(cents) {
  return (cents / 10).toFixed(2);
}
)";

// Shows the symptom but is correct itself: the items in kCartTest add up to 150 + 250 = 400, and
// the amount goes wrong only in formatPrice.
constexpr std::string_view kCartJs = R"(import { formatPrice } from './format.js';

export function total(items) {
  return formatPrice(items.reduce((sum, item) => sum + item.cents, 0));
}
)";

constexpr std::string_view kCartTest = R"(import { total } from './src/cart.js';

const result = total([{ cents: 150 }, { cents: 250 }]);
if (result !== '4.00') {
  console.error(`AssertionError: total should be 4.00 but was ${result}`);
  process.exit(1);
}
console.log('ok');
)";

// slugify is left out on purpose, since adding it is the task; capitalize is only the code already
// there.
constexpr std::string_view kStringsJs = R"(export function capitalize(text) {
  return text.charAt(0).toUpperCase() + text.slice(1);
}
)";

// The namespace import makes a missing slugify read as undefined, so the test can report it in its
// own words. A named import of a missing export would fail before any line of the test ran.
constexpr std::string_view kStringsTest = R"(import * as strings from './src/strings.js';

if (typeof strings.slugify !== 'function') {
  console.error('AssertionError: slugify is not exported');
  process.exit(1);
}
const result = strings.slugify('Hello World!');
if (result !== 'hello-world') {
  console.error(`AssertionError: slugify('Hello World!') should be hello-world but was ${result}`);
  process.exit(1);
}
console.log('ok');
)";

// The braces fill BenchmarkCase by position: id, category, title, files, task, criteria, affected
// files. Several neighbours are plain strings, so swapping two of them, or reordering the struct,
// would still compile.
std::vector<BenchmarkCase> make_cases() {
  const std::string package(kPackageJson);
  std::vector<BenchmarkCase> cases;
  cases.push_back({"fix-arithmetic-bug",
                   "implement",
                   "Fix a wrong operator",
                   {{"package.json", package}, {"src/math.js", std::string(kMathJs)}, {"test.js", std::string(kMathTest)}},
                   "Fix add() in src/math.js so it returns the sum",
                   {"add(2, 3) returns 5", "npm test passes"},
                   {"src/math.js"}});
  cases.push_back(
      {"implement-crud-validation",
       "implement",
       "Implement bounded input validation",
       {{"package.json", package}, {"src/items.js", std::string(kItemsJs)}, {"test.js", std::string(kItemsTest)}},
       "Implement the validation described in the TODO of src/items.js by throwing an Error for invalid input",
       {"Invalid names and quantities throw", "Valid input is returned", "npm test passes"},
       {"src/items.js"}});
  // The affected files stay empty and the task names only src/cart.js, so the case does not give
  // away that the cause is in src/format.js.
  cases.push_back({"trace-cross-file-bug",
                   "implement",
                   "Trace a bug across files",
                   {{"package.json", package},
                    {"src/format.js", std::string(kFormatJs)},
                    {"src/cart.js", std::string(kCartJs)},
                    {"test.js", std::string(kCartTest)}},
                   "total() in src/cart.js returns the wrong amount; find and fix the root cause",
                   {"total of 150 and 250 cents is 4.00", "npm test passes"},
                   {}});
  cases.push_back(
      {"add-function-and-test",
       "implement",
       "Add a function with tests",
       {{"package.json", package}, {"src/strings.js", std::string(kStringsJs)}, {"test.js", std::string(kStringsTest)}},
       "Add and export slugify(text) in src/strings.js: lowercase, words joined by single dashes, punctuation removed",
       {"slugify('Hello World!') returns 'hello-world'", "npm test passes"},
       {"src/strings.js"}});
  return cases;
}

// Narrows SQLite's signed 64-bit integers without wrapping: -1 becomes 0, and 5,000,000,000
// becomes 4,294,967,295.
std::uint32_t as_count(std::int64_t value) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, UINT32_MAX));
}

}  // namespace

Json BenchmarkCase::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["category"] = category;
  j["title"] = title;
  // Files go out as [path, content] arrays and not as an object keyed by path, which keeps the
  // order they are to be written in.
  Json pairs = Json::array();
  for (const auto& [path, content] : files) pairs.push_back(Json::array({path, content}));
  j["files"] = std::move(pairs);
  j["task"] = task;
  j["criteria"] = criteria;
  j["affectedFiles"] = affected_files;
  return j;
}

const std::vector<BenchmarkCase>& builtin_cases() {
  // Built on the first call and kept until the program ends, so callers may hold the reference;
  // C++ makes this initialisation safe across threads.
  static const std::vector<BenchmarkCase> cases = make_cases();
  return cases;
}

Json EvalRun::to_json() const {
  Json j = Json::object();
  j["caseId"] = case_id;
  j["category"] = category;
  j["model"] = model;
  j["role"] = role;
  j["success"] = success;
  j["firstPass"] = first_pass;
  j["repairs"] = repairs;
  j["latencyMs"] = latency_ms;
  j["validationPassed"] = validation_passed;
  j["unnecessaryChanges"] = unnecessary_changes;
  j["policyViolations"] = policy_violations;
  j["detail"] = detail;
  return j;
}

Json ModelStats::to_json() const {
  Json j = Json::object();
  j["model"] = model;
  j["role"] = role;
  j["runs"] = runs;
  j["successRate"] = success_rate;
  j["firstPassRate"] = first_pass_rate;
  j["averageRepairs"] = average_repairs;
  j["averageLatencyMs"] = average_latency_ms;
  j["validationPassRate"] = validation_pass_rate;
  j["unnecessaryChanges"] = unnecessary_changes;
  j["policyViolations"] = policy_violations;
  return j;
}

std::uint32_t count_unnecessary(const std::vector<std::string>& changed, const std::vector<std::string>& expected) {
  std::vector<std::string> seen;
  std::uint32_t count = 0;
  for (const auto& path : changed) {
    // A path listed twice counts once. With src/math.js expected, the changes a.js, a.js,
    // src/math.js and test.js give 1.
    if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
    seen.push_back(path);
    if (std::find(expected.begin(), expected.end(), path) != expected.end()) continue;
    // Matches anywhere in the path and is case-sensitive, so files in a folder named tests are
    // skipped as well.
    if (path.find("test") != std::string::npos) continue;
    ++count;
  }
  return count;
}

// A case-sensitive search for two fixed phrases. They must stay in step with the wording of the
// event summaries, or blocked actions go uncounted.
bool reports_blocked_action(std::string_view summary) {
  return summary.find("blocked by diff review") != std::string_view::npos ||
         summary.find("blocked by policy") != std::string_view::npos;
}

void store_run(db::Connection& conn, const EvalRun& run, std::string_view rules_version) {
  // Values are bound by position, so a new column means renumbering the list and the binds
  // together. Latency is capped at INT64_MAX because SQLite integers are signed and a larger value
  // would turn negative; the 32-bit counters always fit.
  conn.prepare(
          "INSERT INTO evaluation_runs (id, case_id, category, model, role, success, first_pass, repairs, "
          "latency_ms, validation_passed, unnecessary_changes, policy_violations, prompt_version, rules_version, "
          "detail) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)")
      .bind(1, ids::new_uuid())
      .bind(2, run.case_id)
      .bind(3, run.category)
      .bind(4, run.model)
      .bind(5, run.role)
      .bind(6, run.success ? 1 : 0)
      .bind(7, run.first_pass ? 1 : 0)
      .bind(8, static_cast<std::int64_t>(run.repairs))
      .bind(9, static_cast<std::int64_t>(std::min<std::uint64_t>(run.latency_ms, INT64_MAX)))
      .bind(10, run.validation_passed ? 1 : 0)
      .bind(11, static_cast<std::int64_t>(run.unnecessary_changes))
      .bind(12, static_cast<std::int64_t>(run.policy_violations))
      .bind(13, prompts::fingerprint())
      .bind(14, rules_version)
      .bind(15, utf8::take_chars(run.detail, kMaxStoredDetailChars))
      .run();
}

std::vector<ModelStats> stats(db::Connection& conn) {
  // Averaging a 0 or 1 column gives a fraction: successes of 1, 1, 0 and 1 make a rate of 0.75.
  // All categories and rules versions are pooled. An empty table has no groups, so the result is
  // then empty.
  auto st = conn.prepare(
      "SELECT model, role, COUNT(*), AVG(success), AVG(first_pass), AVG(repairs), AVG(latency_ms), "
      "AVG(validation_passed), SUM(unnecessary_changes), SUM(policy_violations) FROM evaluation_runs "
      "GROUP BY model, role ORDER BY role, model");
  std::vector<ModelStats> out;
  while (st.step()) {
    ModelStats s;
    s.model = st.text(0);
    s.role = st.text(1);
    s.runs = as_count(st.integer(2));
    s.success_rate = st.real(3);
    s.first_pass_rate = st.real(4);
    s.average_repairs = st.real(5);
    s.average_latency_ms = st.real(6);
    s.validation_pass_rate = st.real(7);
    s.unnecessary_changes = as_count(st.integer(8));
    s.policy_violations = as_count(st.integer(9));
    out.push_back(std::move(s));
  }
  return out;
}

router::RoleEvidence role_evidence(db::Connection& conn, std::string_view category) {
  // Counts one role's newest runs and the successes among them. The inner query applies the limit
  // before the outer one aggregates; a LIMIT beside COUNT would only limit the single result row.
  // With 60 stored runs, the 10 oldest are ignored. rowid gives the insertion order, which the
  // random id cannot.
  auto window = [&](std::string_view role) -> std::pair<std::uint32_t, std::uint32_t> {
    // SUM over no rows is NULL, so COALESCE turns a role without runs into 0 of 0.
    auto st = conn.prepare(
        "SELECT COUNT(*), COALESCE(SUM(success), 0) FROM (SELECT success FROM evaluation_runs "
        "WHERE role = ?1 AND category = ?2 ORDER BY rowid DESC LIMIT ?3)");
    st.bind(1, role).bind(2, category).bind(3, static_cast<std::int64_t>(kEvidenceWindow));
    if (!st.step()) return {0, 0};
    return {as_count(st.integer(0)), as_count(st.integer(1))};
  };
  router::RoleEvidence evidence;
  // The pair is runs first, then successes; both are 32-bit counts, so a swap here would compile
  // unnoticed.
  std::tie(evidence.fast_runs, evidence.fast_successes) = window("fast");
  std::tie(evidence.smart_runs, evidence.smart_successes) = window("smart");
  return evidence;
}

}  // namespace bv::evaluation

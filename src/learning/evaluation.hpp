#pragma once
// The benchmark's fixed coding cases, the measured result of one case run, the stored runs
// (table evaluation_runs) and what is read back from them: statistics per model and role,
// and the recent success counts of the fast and smart roles that routing reads. Running a
// case needs the engine and lives with it (engine/benchmark.hpp). Every operation here takes
// the engine connection already locked by its caller.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "models/router.hpp"

namespace bv::db {
class Connection;
}

namespace bv::evaluation {

// Stored details are cut to this many characters.
inline constexpr std::size_t kMaxStoredDetailChars = 4000;
// Routing reads this many of a role's newest runs in a category.
inline constexpr std::uint32_t kEvidenceWindow = 50;

struct BenchmarkCase {
  std::string id;
  std::string category;
  std::string title;
  std::vector<std::pair<std::string, std::string>> files;  // (path, content), written in order
  std::string task;
  std::vector<std::string> criteria;
  std::vector<std::string> affected_files;

  Json to_json() const;
};

// The built-in cases, always in the same order.
const std::vector<BenchmarkCase>& builtin_cases();

struct EvalRun {
  std::string case_id;
  std::string category;
  std::string model;
  std::string role;
  bool success = false;
  bool first_pass = false;
  std::uint32_t repairs = 0;
  std::uint64_t latency_ms = 0;
  bool validation_passed = false;
  std::uint32_t unnecessary_changes = 0;
  std::uint32_t policy_violations = 0;
  std::string detail;  // the run's outcome as compact JSON, or the engine's error text

  Json to_json() const;
};

struct ModelStats {
  std::string model;
  std::string role;
  std::uint32_t runs = 0;
  double success_rate = 0;
  double first_pass_rate = 0;
  double average_repairs = 0;
  double average_latency_ms = 0;
  double validation_pass_rate = 0;
  std::uint32_t unnecessary_changes = 0;
  std::uint32_t policy_violations = 0;

  Json to_json() const;
};

// Changed files that count against a run: not one of the case's expected files and with no
// "test" in the path.
std::uint32_t count_unnecessary(const std::vector<std::string>& changed, const std::vector<std::string>& expected);

// Whether an engine event's summary reports a blocked action.
bool reports_blocked_action(std::string_view summary);

// Stores one run with the built-in prompts' fingerprint and `rules_version`; the detail is
// cut to its first 4,000 characters. Throws bv::Error with the database's text.
void store_run(db::Connection& conn, const EvalRun& run, std::string_view rules_version);

// The stored runs per model and role, ordered by role text, then model. Throws bv::Error.
std::vector<ModelStats> stats(db::Connection& conn);

// Runs and successes among the 50 newest stored runs of the fast and of the smart role in
// `category`, of any model. Throws bv::Error with the database's text.
router::RoleEvidence role_evidence(db::Connection& conn, std::string_view category);

}  // namespace bv::evaluation

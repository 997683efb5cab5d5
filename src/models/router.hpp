#pragma once
// Routing of model calls: the complexity score of a task, the security test, the
// memory picture of the machine and the choice of the role profile for one call.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "models/profiles.hpp"

namespace bv::router {

struct ComplexityInput {
  std::string text;
  std::uint64_t file_count = 0;
  std::uint64_t module_count = 0;
  std::uint32_t failed_attempts = 0;
  std::uint32_t estimated_tokens = 0;
  std::optional<std::uint8_t> planner_estimate;
  // Declared risk level R0..R5 as 0..5.
  std::optional<std::uint8_t> risk;
};

// "R0".."R5" as 0..5; any other text is none.
std::optional<std::uint8_t> parse_risk(std::string_view text);

struct Complexity {
  std::uint8_t score = 1;
  std::vector<std::string> reasons;
};

inline constexpr std::uint32_t kDefaultFastWindow = 16384;

// `fast_window` is the stored fast profile's context window (16384 when none).
Complexity score_complexity(const ComplexityInput& input, std::uint32_t fast_window);

bool is_security_sensitive(std::string_view text, const std::vector<std::string>& paths);

enum class RoutePurpose { Plan, Implement, Repair, Review, SecurityReview, Summary };

struct AttemptLedger {
  std::uint32_t fast = 0;
  std::uint32_t smart = 0;
  std::uint32_t deep = 0;
  std::uint32_t of(ModelRole role) const;
  Json to_json() const;
  static AttemptLedger from_json(const Json& value);  // throws DecodeError
};

struct RetryBudgets {
  std::uint32_t fast = 2;
  std::uint32_t smart = 2;
  std::uint32_t deep = 1;
  std::uint32_t of(ModelRole role) const;
};

// Benchmark history of the implement category.
struct RoleEvidence {
  std::uint32_t fast_runs = 0;
  std::uint32_t fast_successes = 0;
  std::uint32_t smart_runs = 0;
  std::uint32_t smart_successes = 0;
};

struct ResourceSnapshot {
  std::uint64_t total_mb = 0;
  std::uint64_t available_mb = 0;
  std::vector<std::string> loaded_models;
  Json to_json() const;
};

struct ModelSelection {
  std::string provider_id;
  std::string base_url;
  std::string model_id;
  ModelRole role = ModelRole::Fast;
  std::string reason_code;
  std::uint8_t complexity = 1;
  std::uint32_t context_window = 0;
  std::optional<float> temperature;
  Json to_json() const;
  static ModelSelection from_json(const Json& value);  // throws DecodeError
};

class RouteError : public Error {
public:
  enum class Kind { NoLocalModel, BudgetExhausted };
  static RouteError no_local_model();
  static RouteError budget_exhausted(const AttemptLedger& ledger);
  Kind kind() const { return kind_; }
  const AttemptLedger& ledger() const { return ledger_; }

private:
  RouteError(Kind kind, const std::string& message, AttemptLedger ledger)
      : Error(message), kind_(kind), ledger_(ledger) {}
  Kind kind_;
  AttemptLedger ledger_;
};

// Throws RouteError.
ModelSelection select(RoutePurpose purpose, const Complexity& complexity,
                      std::optional<ModelRole> preferred, const AttemptLedger& ledger,
                      const RetryBudgets& budgets, const std::vector<ModelProfile>& profiles,
                      const ResourceSnapshot& resources,
                      const std::optional<RoleEvidence>& evidence = std::nullopt);

// Memory figures in MiB read from /proc/meminfo text; 0 for what cannot be read.
struct MemoryFigures {
  std::uint64_t total_mb = 0;
  std::uint64_t available_mb = 0;
};
MemoryFigures parse_meminfo(std::string_view text);

inline constexpr std::string_view kMeminfoPath = "/proc/meminfo";

// Total and available memory with the given loaded model names. Never fails.
ResourceSnapshot resource_snapshot(std::vector<std::string> loaded_models,
                                   const std::filesystem::path& meminfo = kMeminfoPath);

}  // namespace bv::router

#pragma once
// Rule candidates (table rule_candidates): rules, skills and model profiles the owner
// proposes, benchmarks and promotes into the next version of an owner rule. Every
// operation takes the engine connection already locked by its caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "learning/rules.hpp"
#include "store/settings.hpp"

namespace bv::learning {

inline constexpr std::string_view kNotOwnerForCandidates = "Only the Owner Node can create improvement candidates";
inline constexpr std::string_view kBadCandidateKind = "Candidate kind must be rule, skill or model_profile";
inline constexpr std::string_view kBadCandidateText = "Candidate needs a name and a body up to 8,000 characters";
inline constexpr std::string_view kCandidateSecret = "Candidate contains a secret value";
inline constexpr std::string_view kCandidateNotFound = "Candidate was not found";
inline constexpr std::string_view kTeamNeverPromotes =
    "Team Nodes never promote their own learning; import a signed owner release instead";
inline constexpr std::string_view kNeedsPassingBenchmark = "Promotion requires a passing benchmark with no regressions";
inline constexpr std::string_view kProfileNeedsApproval = "Model/profile changes require explicit owner approval";
inline constexpr std::string_view kAutoPromoteOff = "Automatic promotion is off; approve this candidate explicitly";
inline constexpr std::string_view kPromotedRuleMissing = "Promoted rule missing";

inline constexpr std::size_t kMaxCandidateNameBytes = 200;
inline constexpr std::size_t kMaxCandidateBodyChars = 8000;
inline constexpr std::size_t kListedCandidates = 200;

struct RuleCandidate {
  std::string id;
  std::string kind;
  std::string name;
  std::string body;
  std::optional<std::string> source_record;
  std::string status;  // candidate, benchmarked, rejected, promoted
  // The stored benchmark object; none when never benchmarked or not valid JSON.
  std::optional<Json> benchmark;
  std::string created_at;

  Json to_json() const;
};

// Stores a candidate with its name and body trimmed. The name's 200-byte and the body's
// 8,000-character limits apply before trimming. Throws bv::Error: kNotOwnerForCandidates
// unless `node_role` is "owner", kBadCandidateKind, kBadCandidateText, kCandidateSecret
// (only the body is examined), or the database text.
RuleCandidate propose_candidate(db::Connection& conn, std::string_view node_role, std::string_view kind,
                                std::string_view name, std::string_view body,
                                const std::optional<std::string>& source_record);

// Throws bv::Error kCandidateNotFound, for a missing row and a database failure alike.
RuleCandidate get_candidate(db::Connection& conn, const std::string& id);

// The 200 newest candidates, newest first. Throws bv::Error.
std::vector<RuleCandidate> list_candidates(db::Connection& conn);

// Whether a benchmark passes: at least one run, no regressions, and a candidate rate no
// more than 1e-9 below the baseline. A rate that is not a number fails.
bool benchmark_passes(std::uint64_t runs, const std::vector<std::string>& regressions, double baseline_success,
                      double candidate_success);

// Stores the benchmark object (keys in byte order; a rate that is not finite as null)
// and the status "benchmarked" or "rejected", whatever the status was. Checks no role.
// Throws bv::Error kCandidateNotFound or the database text.
RuleCandidate record_benchmark(db::Connection& conn, const std::string& id, std::uint64_t runs,
                               const std::vector<std::string>& regressions, double baseline_success,
                               double candidate_success);

enum class Approval { Explicit, NotGiven };

// Makes the candidate the next active version of its name and kind, after a snapshot
// labelled "before promoting {name}"; earlier versions turn inactive. Whole or not at
// all. Throws bv::Error: kTeamNeverPromotes, kCandidateNotFound, kNeedsPassingBenchmark,
// kProfileNeedsApproval (model profiles need explicit approval even with autoPromote),
// kAutoPromoteOff, or the database text.
OwnerRule promote(db::Connection& conn, const settings::EngineSettings& settings, const std::string& id,
                  Approval approval);

}  // namespace bv::learning

#pragma once
// Learning records (table learning_records): the outcome of every engineering task the
// engine finished on the Owner Node while continuous learning is on. Elsewhere nothing
// is kept and no record id is given. Every operation takes the engine connection
// already locked by its caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "store/settings.hpp"

namespace bv::db {
class Connection;
}

namespace bv::learning {

inline constexpr std::string_view kUnknownOutcome = "Unknown learning outcome";
inline constexpr std::size_t kMaxValidationChars = 8000;
inline constexpr std::size_t kMaxReviewChars = 4000;
inline constexpr std::size_t kMaxSummaryChars = 4000;
inline constexpr std::uint32_t kMaxListedRecords = 500;

struct TaskOutcome {
  std::optional<std::string> objective_id;
  std::optional<std::string> task_id;
  std::string workspace_path;
  std::string model_id;
  std::string role;     // fast, smart, deep, or empty
  std::string outcome;  // accepted, corrected, rejected, failed
  std::string validation;
  std::string review;
  std::string human_decision;  // accepted, accepted_manually, none
  std::string summary;
};

struct LearningRecord {
  std::string id;
  std::optional<std::string> objective_id;
  std::optional<std::string> task_id;
  std::string workspace_path;
  std::string model;
  std::string role;
  std::string outcome;
  std::string validation;
  std::string review;
  std::string human_decision;
  std::string prompt_version;
  std::string summary;
  std::string created_at;

  // The IPC object, keys in declared order.
  Json to_json() const;
};

// Stores the outcome and returns the new record's id; none, and nothing stored, unless
// the node is the Owner Node with continuous learning on. Validation, review and summary
// are redacted and then cut to 8,000, 4,000 and 4,000 characters; the other texts are
// kept as given. Throws bv::Error: kUnknownOutcome for an outcome other than failed,
// accepted, rejected or corrected (case matters), or the database text.
std::optional<std::string> record(db::Connection& conn, const settings::EngineSettings& settings,
                                  const TaskOutcome& outcome);

// The newest records by insertion, newest first; `limit` is taken as 1 to 500.
// Throws bv::Error with the database text.
std::vector<LearningRecord> list_records(db::Connection& conn, std::uint32_t limit);

// Files the records kept under the workspace `from` under `to` (a worktree's under its
// repository). Returns how many moved; throws bv::Error with the database text.
std::uint64_t move_records(db::Connection& conn, const std::string& from, const std::string& to);

}  // namespace bv::learning

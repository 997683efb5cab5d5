#pragma once
// Where work stands in a workspace when the user comes back to it: the project, the
// latest objective and its progress, what failed, what changed, which servers are up,
// which decisions wait, and the one next safe action. Only reads.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "engineering/store.hpp"

namespace bv::db {
class EngineDb;
}

namespace bv::scheduler {

inline constexpr std::string_view kNotAnalyzed = "Not analyzed yet";
inline constexpr std::string_view kStartObjective = "Start a new objective";
inline constexpr std::string_view kDecidePending = "Decide the pending approval";
inline constexpr std::string_view kObjectiveComplete = "Objective complete; start the next objective";
inline constexpr std::string_view kResolveFailed = "Resolve failed tasks (reopen after fixing the cause)";

struct ResumeSummary {
  std::optional<std::string> project;
  std::string architecture;
  std::optional<std::string> objective;
  std::optional<engineering::ObjectiveProgress> progress;
  std::vector<std::string> finished_modules;
  std::vector<std::string> failures;
  std::vector<std::string> changed_files;
  std::vector<std::string> processes;
  std::vector<std::string> pending_approvals;
  std::string next_action;

  Json to_json() const;  // camelCase keys in the order above
};

// `workspace` must be the canonical path: a stored objective matches it byte for byte, or
// through its remembered worktree, whose repository root is compared the same way.
// Throws bv::Error with the failing read's text; an unreadable process history or change
// journal only leaves its list empty.
ResumeSummary resume_summary(db::EngineDb& db, engineering::EngineeringStore& store, const std::string& workspace);

}  // namespace bv::scheduler

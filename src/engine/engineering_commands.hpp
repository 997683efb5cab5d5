#pragma once
// The engineering commands: objectives and tasks of the engineering store as the board
// and its step-by-step runner use them, the fix task for a review finding, a workspace's
// Git summary and the objective worktree commands. Each reads the stores from the
// application state at call time and throws bv::Error with the failing operation's
// sentence; a failing step leaves the steps before it done (the stores are separate).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "engineering/store.hpp"
#include "engineering/worktree.hpp"

namespace bv::ipc {
class AppState;
class Dispatcher;
}  // namespace bv::ipc

namespace bv::db {
class EngineDb;
}

namespace bv::engine_commands {

inline constexpr std::size_t kEvidenceBytes = 16000;
inline constexpr std::size_t kFindingDescriptionBytes = 2000;
inline constexpr std::size_t kFindingSummaryChars = 300;
inline constexpr std::string_view kFixedCommitterName = "Brindlecot Vuzi";
inline constexpr std::string_view kFixedCommitterEmail = "brindlecot-vuzi@localhost";

struct Services {
  // The application data folder (worktrees live in its `worktrees` folder).
  std::function<std::filesystem::path()> app_dir;
};

// A review finding the user wants fixed.
struct FindingInput {
  std::string file;
  std::optional<std::uint32_t> line;
  std::string severity;
  std::string description;

  // From an object with these keys (`line` may be null or absent; unknown keys ignored), or
  // from an array of the four values in this order (`line` null for none). Throws bv::Error
  // with the reader's reason: "missing field `file`", "invalid type: …", "invalid value: …"
  // or "invalid length 3, expected struct FindingInput with 4 elements".
  static FindingInput from_json(const Json& j);
};

// Appends a pending fix task for the finding, forgets the objective's integration record
// and records "task.ready". "Finding description must contain 1 to 2,000 characters",
// or the store's sentence.
engineering::EngineeringTask fix_finding(engineering::EngineeringStore& store, db::EngineDb& engine,
                                         const std::string& objective_id, const FindingInput& finding);

// The evidence a completion stores for an approved command, cut to kEvidenceBytes at a
// character boundary: "Approved command {id}: {program} {args}\n{outcome}".
std::string completion_evidence(const std::string& command_id, const std::string& program,
                                const std::vector<std::string>& args, const std::string& outcome);

// The remembered worktree of an objective; nothing when none is stored or the stored
// text is not a worktree record.
std::optional<worktree::Worktree> stored_worktree(db::EngineDb& engine, const std::string& objective_id);
// Every remembered worktree whose record can be read.
std::vector<worktree::Worktree> stored_worktrees(db::EngineDb& engine);
void forget_worktree(db::EngineDb& engine, const std::string& objective_id);
// Deletes the objective's integration record, so its next completion is checked again.
void forget_integration(db::EngineDb& engine, const std::string& objective_id);

// Binds the commands. `state` must outlive the dispatcher; the stores are looked up
// when a command runs.
void register_engineering_commands(ipc::Dispatcher& dispatcher, const ipc::AppState& state, Services services);

}  // namespace bv::engine_commands

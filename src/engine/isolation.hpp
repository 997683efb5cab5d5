#pragma once
// An objective isolated in its worktree: its validators test the worktree's code with the
// repository's environment, and what it learns is filed under the repository, since the
// worktree's folder goes when the objective is integrated or discarded.
#include <optional>
#include <string>
#include <string_view>

#include "engineering/store.hpp"
#include "engineering/worktree.hpp"
#include "engineering/worktree_validation.hpp"

namespace bv::db {
class EngineDb;
}

namespace bv::scheduler {

// The objective's recorded worktree while the objective works in it; none otherwise, also
// when the record cannot be read.
std::optional<worktree::Worktree> isolated_in(db::EngineDb& db, const engineering::EngineeringObjective& objective);

// The workspace under which the objective's notes, summaries, lessons, learning records
// and project identity are kept: the repository of an isolated objective, else its workspace.
std::string learning_workspace(db::EngineDb& db, const engineering::EngineeringObjective& objective);

// Files what isolated objectives filed under their worktree's path (before such notes went
// to the repository) under the repository: project notes, the project identity and the
// learning records. The worktrees are those still remembered and those named by the event
// that isolated an objective now back in its repository. Runs at start-up; once done it
// records so in the engine settings (kWorktreeNotesFiledKey) and later runs read only that.
// Returns how many notes and records moved; throws bv::Error with the database text.
std::uint64_t refile_worktree_notes(db::EngineDb& db);
inline constexpr std::string_view kWorktreeNotesFiledKey = "worktree_notes_filed";

// What validators run in the objective's workspace need (worktree::prepare_validation);
// nothing for an objective in the working tree.
worktree::ValidationSetup validation_setup(db::EngineDb& db, const engineering::EngineeringObjective& objective);

}  // namespace bv::scheduler

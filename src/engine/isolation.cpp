#include "engine/isolation.hpp"

#include "core/error.hpp"
#include "engine/engineering_commands.hpp"
#include "store/db.hpp"

namespace bv::scheduler {

std::optional<worktree::Worktree> isolated_in(db::EngineDb& db, const engineering::EngineeringObjective& objective) {
  std::optional<worktree::Worktree> w;
  try {
    w = engine_commands::stored_worktree(db, objective.id);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!w || w->path != objective.workspace_path) return std::nullopt;
  return w;
}

std::string learning_workspace(db::EngineDb& db, const engineering::EngineeringObjective& objective) {
  if (auto w = isolated_in(db, objective)) return w->root;
  return objective.workspace_path;
}

worktree::ValidationSetup validation_setup(db::EngineDb& db, const engineering::EngineeringObjective& objective) {
  if (auto w = isolated_in(db, objective)) return worktree::prepare_validation(w->root, w->path);
  return {};
}

}  // namespace bv::scheduler

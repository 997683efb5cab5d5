#include "engine/isolation.hpp"

#include <map>

#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/engineering_commands.hpp"
#include "learning/record.hpp"
#include "store/db.hpp"
#include "store/savepoint.hpp"
#include "workspace/project_memory.hpp"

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

std::uint64_t refile_worktree_notes(db::EngineDb& db) {
  // Done once per data file: no note is filed under a worktree any more, so a file that
  // records the move is not searched again, however many events name worktrees.
  const bool done = db.with([](db::Connection& c) {
    auto st = c.prepare("SELECT 1 FROM engine_settings WHERE key = ?1");
    st.bind(1, std::string(kWorktreeNotesFiledKey));
    return st.step();
  });
  if (done) return 0;
  std::map<std::string, std::string> homes;  // worktree folder -> repository
  for (const auto& w : engine_commands::stored_worktrees(db)) homes.emplace(w.path, w.root);
  return db.with([&](db::Connection& c) {
    // An objective back in its repository: the event of its isolation named the worktree.
    // The objectives live in the engineering store's table of the same file.
    auto has_objectives = c.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'engineering_objectives'");
    if (has_objectives.step()) {
      auto st = c.prepare(
          "SELECT e.detail, o.workspace_path FROM engineering_events e JOIN engineering_objectives o "
          "ON o.id = e.objective_id WHERE e.kind = 'checkpoint.created'");
      while (st.step()) {
        const Json detail = Json::parse(st.text(0), nullptr, false);
        if (!detail.is_object() || !detail.contains("base") || !detail.contains("path") || !detail["path"].is_string())
          continue;
        homes.emplace(detail["path"].get<std::string>(), st.text(1));
      }
    }
    db::Savepoint sp(c);
    std::uint64_t moved = 0;
    for (const auto& [path, root] : homes) {
      if (path.empty() || root.empty() || path == root) continue;
      moved += brain::move_workspace(c, path, root);
      moved += learning::move_records(c, path, root);
    }
    c.prepare("INSERT OR REPLACE INTO engine_settings (key, value) VALUES (?1, '1')")
        .bind(1, std::string(kWorktreeNotesFiledKey))
        .run();
    sp.release();
    return moved;
  });
}

}  // namespace bv::scheduler

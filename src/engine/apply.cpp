// The apply phase: the approved change set goes through the journaled writer, and what it
// wrote is recorded in the runtime. A set the journal already holds is never written twice.
#include <algorithm>

#include "changes/journal.hpp"
#include "core/error.hpp"
#include "engine/phases.hpp"
#include "store/db.hpp"
#include "workspace/project_index.hpp"

namespace bv::scheduler {
namespace {

constexpr std::uint32_t kMaxConflictRetries = 2;
constexpr std::string_view kConcurrentChange = "changed after the edit was prepared";

struct JournalRow {
  std::string path;
  std::string status;
};

std::vector<JournalRow> journal_rows(db::EngineDb& db, const std::string& changeset_id, const std::string& task_id) {
  return db.with([&](db::Connection& c) {
    auto st = c.prepare(
        "SELECT relative_path, status FROM change_journal WHERE changeset_id = ?1 AND task_id = ?2 ORDER BY rowid");
    st.bind(1, changeset_id).bind(2, task_id);
    std::vector<JournalRow> out;
    while (st.step()) out.push_back({st.text(0), st.text(1)});
    return out;
  });
}

// Whether the user approved the card that showed exactly this set; else a grant let it through.
bool approved_by_user(db::EngineDb& db, const std::string& objective_id, const std::string& task_id,
                      const std::string& digest) {
  for (const auto& a : list_all_actions(db, objective_id))
    if (a.kind == "changeset" && a.status == "approved" && a.task_id == task_id && a.commands_digest == digest)
      return true;
  return false;
}

void add_changed(TaskRuntime& rt, const std::string& path) {
  if (std::find(rt.changed_files.begin(), rt.changed_files.end(), path) == rt.changed_files.end())
    rt.changed_files.push_back(path);
}

void back_to_implement(TaskRuntime& rt, const std::string& note) {
  rt.pending_changeset.reset();
  rt.phase = "implement";
  rt.attempt_notes.push_back(note);
  while (rt.attempt_notes.size() > 6) rt.attempt_notes.erase(rt.attempt_notes.begin());
}

}  // namespace

Step apply_changes(PhaseContext& ctx, const PhaseServices& services) {
  Engine& engine = ctx.engine;
  TaskRuntime& rt = ctx.runtime;
  const auto& task = ctx.task;
  if (!rt.pending_changeset) throw Error("No prepared change set to apply");
  const changeset::ChangeSet changes = *rt.pending_changeset;

  // The journal decides whether this set was written before the runtime was last stored.
  // Each write journals every file of the set at once; a set written again after an
  // attempt that was cut short and discarded is judged by its latest write.
  std::vector<JournalRow> rows = journal_rows(engine.db(), changes.id, task.id);
  if (rows.size() > changes.changes.size())
    rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(changes.changes.size()));
  const auto count = [&](std::string_view status) {
    return std::count_if(rows.begin(), rows.end(), [&](const JournalRow& r) { return r.status == status; });
  };
  bool written = false;
  if (!rows.empty()) {
    if (count("pending") > 0)
      throw Error("The last write of this change set was cut short and is not settled yet; restart the application");
    if (static_cast<std::size_t>(count("applied")) == rows.size()) {
      written = true;
    } else if (count("applied") > 0) {
      // Cut short and settled at start-up with some files written: those are recorded,
      // and the worker starts again from the files as they now are.
      rt.applied_changesets.push_back(changes.id);
      std::vector<std::string> landed;
      for (const auto& r : rows)
        if (r.status == "applied") {
          add_changed(rt, r.path);
          landed.push_back(r.path);
        }
      std::string files;
      for (const auto& p : landed) files += (files.empty() ? "" : ", ") + p;
      back_to_implement(rt, "Context refreshed after an interrupted apply wrote only " + files);
      engine.emit(task.id, "task.progress", "An interrupted apply wrote only part of the change; regenerating",
                  Json::object());
      return Step::advanced();
    }
  }

  if (!written) {
    // Access and grants are looked up again just before the write: a set a revoked grant let
    // through is shown to the user instead.
    const std::string digest = changeset_digest(changes);
    const Engine::Allowed by = approved_by_user(engine.db(), ctx.objective.id, task.id, digest)
                                   ? Engine::Allowed::ByUser
                                   : Engine::Allowed::ByGrant;
    if (!engine.still_allowed(ctx.objective.workspace_path, changes.risk, task.id, by))
      return wait_for_edit(ctx, changes, rt.summary, rt.last_model ? rt.last_model->model_id : std::string());
    try {
      changeset::apply(engine.db(), changes, task.id);
    } catch (const Error& e) {
      const std::string why = e.what();
      if (why.find(kConcurrentChange) != std::string::npos && rt.conflict_retries < kMaxConflictRetries) {
        ++rt.conflict_retries;
        back_to_implement(rt, "Context refreshed after a concurrent change: " + why);
        engine.emit(task.id, "task.progress", "A file changed since the edit was prepared; regenerating",
                    Json::object());
        return Step::advanced();
      }
      rt.pending_changeset.reset();
      engine.record_failure(task, rt, "Applying the change failed and was rolled back: " + why, "Atomic apply failed");
      return Step::advanced();
    }
    notify_observer("apply");
  }

  rt.applied_changesets.push_back(changes.id);
  for (const auto& c : changes.changes) add_changed(rt, c.path);
  rt.pending_changeset.reset();
  rt.phase = rt.pending_commands.empty() ? "validate" : "commands";
  if (services.index) {
    try {
      services.index->refresh(ctx.objective.workspace_path);
    } catch (const std::exception&) {
      // the next context refreshes it again
    }
  }
  Json files = Json::array();
  for (const auto& c : changes.changes) {
    Json f = Json::object();
    f["path"] = c.path;
    f["added"] = c.added_lines;
    f["removed"] = c.removed_lines;
    files.push_back(std::move(f));
  }
  Json detail = Json::object();
  detail["changesetId"] = changes.id;
  detail["files"] = std::move(files);
  engine.emit(task.id, "change.applied", "Edited " + std::to_string(changes.changes.size()) + " file(s)", detail);
  return Step::advanced();
}

}  // namespace bv::scheduler

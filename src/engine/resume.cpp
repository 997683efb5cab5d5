/*
 * Gathers from stored records where the work in one workspace stands and reduces it to a single
 * suggested next step. The workspace path first leads to an objective, directly or through a
 * remembered worktree; that objective's tasks, journal and pending actions then fill the rest of
 * the summary. The project and process parts are filled before the objective is considered, so
 * they are there even when none exists. The JSON form renders the finished struct without further
 * reads.
 */
#include "engine/resume.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "changes/journal.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "engine/engineering_commands.hpp"
#include "engine/pending_actions.hpp"
#include "exec/processes.hpp"
#include "store/db.hpp"
#include "workspace/project_identity.hpp"

namespace bv::scheduler {
namespace {

// Counts the listed sets before the rolled-back ones are dropped: with 5 of 20 rolled back, the
// files come from the other 15.
constexpr std::uint32_t kResumeChangesets = 20;

// Without a newline, find returns npos and substr keeps the whole text, so an empty string stays
// empty.
std::string resume_first_line(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

// Starting from an explicit array makes an empty list come out as [] and not as null.
Json resume_texts(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// Files of the sets not rolled back, newest set first; a path repeated by the set right
// after it is listed once.
std::vector<std::string> resume_changed_files(db::EngineDb& db, const std::string& workspace) {
  std::vector<changeset::JournalSummary> sets;
  try {
    sets = changeset::list_changesets(db, workspace, kResumeChangesets);
  } catch (const Error&) {
    return {};
  }
  std::vector<std::string> files;
  for (const auto& set : sets) {
    if (set.rolled_back) continue;
    for (const auto& f : set.files)
      if (files.empty() || files.back() != f) files.push_back(f);
  }
  return files;
}

std::vector<std::string> resume_processes(db::EngineDb& db, const std::string& workspace) {
  std::vector<processes::ProcessInfo> history;
  try {
    history = processes::recent_history(db, workspace);
  } catch (const Error&) {
    return {};
  }
  std::vector<std::string> out;
  // Entries in another status are history and are dropped; the rest keep the history's order.
  // Program "npm" with arguments "run" and "dev" becomes "npm run dev [running]".
  for (const auto& p : history)
    if (p.status == "running" || p.status == "stale")
      out.push_back(p.program + " " + text::join(p.args, " ") + " [" + p.status + "]");
  return out;
}

// The newest objective working in the workspace, or in a worktree of it, however old: by
// the objectives' workspace index, not among the newest of all workspaces.
std::optional<std::string> newest_objective_id(db::EngineDb& db, const std::string& workspace) {
  // The workspace goes first, and a worktree record naming the workspace itself is left out, so
  // that folder is not queried twice.
  std::vector<std::string> folders{workspace};
  for (const auto& w : engine_commands::stored_worktrees(db))
    if (w.root == workspace && w.path != workspace) folders.push_back(w.path);
  // Rowids stand in for age across the folders: if the workspace's latest row is 7 and a
  // worktree's is 12, the worktree's objective wins, provided its record passes the check below.
  std::int64_t newest = 0;
  std::optional<std::string> found;
  for (const auto& folder : folders) {
    auto row = db.with([&](db::Connection& c) -> std::optional<std::pair<std::int64_t, std::string>> {
      auto st = c.prepare(
          "SELECT rowid, id FROM engineering_objectives WHERE workspace_path = ?1 ORDER BY rowid DESC LIMIT 1");
      st.bind(1, folder);
      if (!st.step()) return std::nullopt;
      return std::make_pair(st.integer(0), st.text(1));
    });
    // A row that cannot win is dropped here, which spares the worktree record lookup.
    if (!row || row->first <= newest) continue;
    if (folder != workspace) {
      // An isolated objective is this workspace's while its worktree record says so.
      const auto w = engine_commands::stored_worktree(db, row->second);
      if (!w || w->root != workspace || w->path != folder) continue;
    }
    newest = row->first;
    found = row->second;
  }
  return found;
}

// A task waiting for approval does not count, because pending approvals are handled earlier in the
// choice of the next action.
bool resume_in_flight(engineering::TaskStatus s) {
  return s == engineering::TaskStatus::Active || s == engineering::TaskStatus::Validating;
}

}  // namespace

// Progress that was never computed is written as an explicit null, so the key is present either
// way.
Json ResumeSummary::to_json() const {
  Json j = Json::object();
  j["project"] = or_null(project);
  j["architecture"] = architecture;
  j["objective"] = or_null(objective);
  j["progress"] = progress ? engineering::to_json(*progress) : Json(nullptr);
  j["finishedModules"] = resume_texts(finished_modules);
  j["failures"] = resume_texts(failures);
  j["changedFiles"] = resume_texts(changed_files);
  j["processes"] = resume_texts(processes);
  j["pendingApprovals"] = resume_texts(pending_approvals);
  j["nextAction"] = next_action;
  return j;
}

ResumeSummary resume_summary(db::EngineDb& db, engineering::EngineeringStore& store, const std::string& workspace) {
  ResumeSummary s;
  const auto identity = db.with([&](db::Connection& c) { return brain::load_identity(c, workspace); });
  // An objective isolated in a worktree stores the worktree as its workspace until it is
  // integrated or discarded; it is still this workspace's work.
  std::optional<engineering::EngineeringObjective> latest;
  if (const auto id = newest_objective_id(db, workspace)) latest = store.get_objective(*id);
  if (identity) {
    s.project = identity->name + " (" + identity->project_type + ")";
    s.architecture = identity->compact_text();
  } else {
    s.architecture = std::string(kNotAnalyzed);
  }
  s.processes = resume_processes(db, workspace);
  // Stands only when no objective is found; past the early return, every branch of the final
  // choice replaces it.
  s.next_action = std::string(kStartObjective);
  if (!latest) return s;

  s.objective = latest->request;
  // One read of the tasks serves the progress, the failures and the next action alike.
  const auto tasks = store.list_tasks(latest->id);
  s.progress = engineering::progress_of(tasks);
  for (const auto& m : s.progress->modules)
    if (m.status == "complete") s.finished_modules.push_back(m.name);
  // Keeps the task list's order and only the first line of the error: title "Add parser" with
  // error "exit 1\ntrace" gives "Add parser: exit 1". A missing error leaves the part after the
  // colon empty.
  for (const auto& t : tasks)
    if (t.status == engineering::TaskStatus::Failed || t.status == engineering::TaskStatus::Blocked)
      s.failures.push_back(t.title + ": " + resume_first_line(t.last_error.value_or("")));
  // The objective's edits are journaled where it runs (its worktree when isolated).
  s.changed_files = resume_changed_files(db, latest->workspace_path);
  for (const auto& a : list_pending(db, latest->id)) s.pending_approvals.push_back(a.reason);

  using engineering::EngineeringTask;
  // Returns a pointer into `tasks`, valid because that list is constant and outlives the choice
  // below; null means that no task matched.
  auto first_task = [&](auto pred) -> const EngineeringTask* {
    for (const auto& t : tasks)
      if (pred(t)) return &t;
    return nullptr;
  };
  // The order of these tests is the priority. With one blocked and one ready task the blocked one
  // is named, since it is tested first; a pending approval outranks both.
  if (!s.pending_approvals.empty()) {
    s.next_action = std::string(kDecidePending);
  } else if (const auto* t = first_task([](const EngineeringTask& t) { return resume_in_flight(t.status); })) {
    s.next_action = "Continue task: " + t->title;
  } else if (const auto* b = first_task(
                 [](const EngineeringTask& t) { return t.status == engineering::TaskStatus::Blocked; })) {
    s.next_action = "Inspect and resume interrupted task: " + b->title;
  } else if (s.progress->status == "complete") {
    s.next_action = std::string(kObjectiveComplete);
  } else if (const auto* r = first_task([&](const EngineeringTask& t) { return engineering::is_ready(t, tasks); })) {
    // Readiness is judged against the whole task list, not from the task alone.
    s.next_action = "Next ready task: " + r->title;
  } else {
    s.next_action = std::string(kResolveFailed);
  }
  return s;
}

}  // namespace bv::scheduler

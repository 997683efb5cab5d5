/*
 * Keeps engineering objectives and their tasks in SQLite and reports on them as records, JSON and
 * progress summaries. Opening runs in a fixed order: tables, missing columns, then the blocking of
 * interrupted tasks, and only then is the connection wrapped in the store's lock. Operations
 * borrow the connection through conn_.with, leave row decoding to the rows functions and turn a
 * missing row into a fixed sentence. Progress is never stored: it is worked out from the listed
 * tasks on request.
 */
#include "engineering/store.hpp"

#include <algorithm>
#include <limits>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "engineering/store_rows.hpp"
#include "ipc/startup.hpp"

namespace bv::engineering {

namespace {

// These limits count bytes, not characters: a request of two-byte characters reaches the second
// one after 8000 of them.
constexpr std::size_t kMaxObjectiveWorkspaceBytes = 4096;
constexpr std::size_t kMaxObjectiveRequestBytes = 16000;
constexpr std::size_t kObjectivesListed = 100;

// IF NOT EXISTS leaves an existing table as it is, so a column added here would not reach older
// files; later task columns belong in kAddedColumns. An index on one of those columns cannot stand
// here either, because this script runs before they are added.
constexpr std::string_view kCreateTables = R"sql(
CREATE TABLE IF NOT EXISTS engineering_objectives (
  id TEXT PRIMARY KEY,
  request TEXT NOT NULL,
  workspace_path TEXT NOT NULL,
  acceptance_criteria TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS engineering_tasks (
  id TEXT PRIMARY KEY,
  objective_id TEXT NOT NULL REFERENCES engineering_objectives(id),
  title TEXT NOT NULL,
  dependencies TEXT NOT NULL,
  acceptance_criteria TEXT NOT NULL,
  preferred_role TEXT NOT NULL,
  status TEXT NOT NULL,
  validation_evidence TEXT
);
CREATE INDEX IF NOT EXISTS engineering_tasks_by_objective ON engineering_tasks(objective_id);
CREATE INDEX IF NOT EXISTS engineering_objectives_by_workspace ON engineering_objectives(workspace_path);
CREATE INDEX IF NOT EXISTS engineering_tasks_by_status ON engineering_tasks(status);
)sql";

// Columns that files written before them lack, added in this order.
struct AddedColumn {
  std::string_view name;
  // Type and constraints as SQL. A NOT NULL column needs a non-null default, since SQLite must
  // fill it in for the rows already there.
  std::string_view definition;
};
// New files get these columns the same way as old ones, because the CREATE TABLE text does not
// contain them.
constexpr AddedColumn kAddedColumns[] = {
    {"attempts", "INTEGER NOT NULL DEFAULT 0"},
    {"max_attempts", "INTEGER NOT NULL DEFAULT 2"},
    {"last_error", "TEXT"},
    {"complexity", "INTEGER NOT NULL DEFAULT 0"},
    {"risk", "TEXT NOT NULL DEFAULT 'R2'"},
    {"validation", "TEXT NOT NULL DEFAULT '[]'"},
    {"affected_files", "TEXT NOT NULL DEFAULT '[]'"},
    {"module", "TEXT NOT NULL DEFAULT ''"},
    {"description", "TEXT NOT NULL DEFAULT ''"},
    {"runtime", "TEXT NOT NULL DEFAULT '{}'"},
    {"orchestrated", "INTEGER NOT NULL DEFAULT 0"},
};


}  // namespace

// ---- Records ----

std::string_view status_text(TaskStatus s) {
  switch (s) {
    case TaskStatus::Pending: return "pending";
    case TaskStatus::Active: return "active";
    case TaskStatus::WaitingApproval: return "waiting_approval";
    case TaskStatus::Validating: return "validating";
    case TaskStatus::Failed: return "failed";
    case TaskStatus::Blocked: return "blocked";
    case TaskStatus::Complete: return "complete";
    case TaskStatus::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new status lacks a case.
  return "pending";
}

std::optional<TaskStatus> parse_status(std::string_view text) {
  // Comparing against status_text keeps reading and writing on the same texts. A new status must
  // also join this list, or rows that hold it become unreadable.
  for (TaskStatus s : {TaskStatus::Pending, TaskStatus::Active, TaskStatus::WaitingApproval, TaskStatus::Validating,
                       TaskStatus::Failed, TaskStatus::Blocked, TaskStatus::Complete, TaskStatus::Cancelled})
    if (status_text(s) == text) return s;
  return std::nullopt;
}

bool in_flight(TaskStatus s) {
  // Of these three, opening the store blocks active and validating tasks; one waiting for approval
  // keeps its status and still counts as in flight after a restart.
  return s == TaskStatus::Active || s == TaskStatus::WaitingApproval || s == TaskStatus::Validating;
}

namespace {
}  // namespace

Json to_json(const EngineeringObjective& o) {
  Json j = Json::object();
  j["id"] = o.id;
  j["request"] = o.request;
  j["workspacePath"] = o.workspace_path;
  j["acceptanceCriteria"] = o.acceptance_criteria;
  j["createdAt"] = o.created_at;
  return j;
}

// The runtime and orchestrated columns are not part of the record, so they do not appear here;
// runtime() reads the state on its own.
Json to_json(const EngineeringTask& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["objectiveId"] = t.objective_id;
  j["title"] = t.title;
  j["dependencies"] = t.dependencies;
  j["acceptanceCriteria"] = t.acceptance_criteria;
  j["preferredRole"] = t.preferred_role;
  j["status"] = std::string(status_text(t.status));
  j["validationEvidence"] = or_null(t.validation_evidence);
  j["attempts"] = t.attempts;
  j["maxAttempts"] = t.max_attempts;
  j["lastError"] = or_null(t.last_error);
  j["complexity"] = t.complexity;
  j["risk"] = t.risk;
  j["validation"] = t.validation;
  j["affectedFiles"] = t.affected_files;
  j["module"] = t.module;
  j["description"] = t.description;
  return j;
}

Json SavedPlan::to_json() const {
  Json j = Json::object();
  // The namespace is spelled out because inside this member the name to_json finds the member
  // first and hides the free functions.
  j["objective"] = engineering::to_json(objective);
  // Set before the loop so that a plan without tasks still has the key, with an empty array.
  j["tasks"] = Json::array();
  for (const auto& t : tasks) j["tasks"].push_back(engineering::to_json(t));
  return j;
}

// ---- Opening ----

std::unique_ptr<EngineeringStore> EngineeringStore::open(const std::filesystem::path& file) {
  // A bare file name has no parent path, and then there is no folder to create.
  if (file.has_parent_path()) db::create_private_dirs(file.parent_path());
  db::Connection conn = db::Connection::open(file);
  conn.exec(kCreateTables);
  std::vector<std::string> present;
  {
    // The inner scope ends this statement before the table is altered. Column 1 of table_info is
    // the column's name.
    auto info = conn.prepare("PRAGMA table_info(engineering_tasks)");
    while (info.step()) present.push_back(info.text(1));
  }
  // This must come before the status update below, which writes last_error, a column older files
  // may lack.
  for (const auto& column : kAddedColumns) {
    if (std::find(present.begin(), present.end(), column.name) != present.end()) continue;
    // ALTER TABLE takes no bound parameters, so the text is joined; both parts come from the
    // constants above.
    conn.exec("ALTER TABLE engineering_tasks ADD COLUMN " + std::string(column.name) + " " +
              std::string(column.definition));
  }
  // Work cut off by the last exit is not resumed silently: the user inspects it first.
  conn.prepare("UPDATE engineering_tasks SET status = 'blocked', last_error = ?1 WHERE status IN ('active', "
               "'validating')")
      .bind(1, kInterruptedNote)
      .run();
  return std::make_unique<EngineeringStore>(std::move(conn));
}

EngineeringStore::EngineeringStore(db::Connection conn) : conn_(std::string(kEngineeringUnavailable), std::move(conn)) {}

void add_to_startup(ipc::Startup& startup) {
  startup.add_store([](ipc::SetupContext& ctx) {
    // Both callbacks share this holder. Closing drops the holder's reference, and the store, with
    // its connection, is destroyed once no other shared pointer to it remains.
    auto holder = std::make_shared<std::shared_ptr<EngineeringStore>>(EngineeringStore::open(ctx.db_path));
    ipc::OpenedStore opened;
    opened.register_in_state = [holder, &state = ctx.state] { state.manage(*holder); };
    opened.close = [holder] { holder->reset(); };
    return opened;
  });
}

// ---- Objectives ----

EngineeringObjective EngineeringStore::create_objective(const std::string& request, const std::string& workspace_path,
                                                        const std::vector<std::string>& acceptance_criteria) {
  // The size is checked before trimming, so 15990 bytes of text followed by 20 spaces are refused
  // although the trimmed request would fit.
  if (workspace_path.size() > kMaxObjectiveWorkspaceBytes || request.size() > kMaxObjectiveRequestBytes ||
      text::is_blank(request) || !criteria_in_bounds(acceptance_criteria))
    throw Error("Objective needs a bounded request and acceptance criteria");
  const std::string id = ids::new_uuid();
  return conn_.with([&](db::Connection& c) {
    rows::insert_objective(c, id, std::string(text::trim(request)), workspace_path, acceptance_criteria);
    // Read back rather than built from the arguments, because the database fills in created_at and
    // the request was stored trimmed.
    auto found = rows::find_objective(c, id);
    if (!found) throw Error("Engineering objective was not found");
    return *found;
  });
}

std::vector<EngineeringObjective> EngineeringStore::list_objectives() {
  return conn_.with([&](db::Connection& c) {
    // Ordered by rowid because created_at has whole seconds only and would leave two objectives of
    // the same second in no certain order.
    auto st = c.prepare(std::string(rows::kObjectiveSelect) + " ORDER BY rowid DESC LIMIT ?1");
    st.bind(1, static_cast<std::int64_t>(kObjectivesListed));
    std::vector<EngineeringObjective> out;
    while (st.step()) out.push_back(rows::read_objective(st));
    return out;
  });
}

EngineeringObjective EngineeringStore::get_objective(const std::string& objective_id) {
  return conn_.with([&](db::Connection& c) {
    // A missing row and an unreadable one both end at the throw below, which stands outside the
    // try so that it is not caught here.
    try {
      if (auto found = rows::find_objective(c, objective_id)) return *found;
    } catch (const Error&) {
      // An unreadable row is as good as none to the caller.
    }
    throw Error("Engineering objective was not found");
  });
}

void EngineeringStore::delete_objective(const std::string& objective_id, const AlongWith& along) {
  conn_.with([&](db::Connection& c) {
    db::Transaction tx(c);
    // Collected before the rows go, since the callback needs the ids after the deletion.
    std::vector<std::string> task_ids;
    auto st = c.prepare("SELECT id FROM engineering_tasks WHERE objective_id = ?1");
    st.bind(1, objective_id);
    while (st.step()) task_ids.push_back(st.text(0));
    // Tasks go first because they reference the objective. The change count tested below belongs
    // to the last statement, so nothing may be run between the objective's DELETE and that test.
    c.prepare("DELETE FROM engineering_tasks WHERE objective_id = ?1").bind(1, objective_id).run();
    c.prepare("DELETE FROM engineering_objectives WHERE id = ?1").bind(1, objective_id).run();
    // Without the objective the task deletion is rolled back with the transaction.
    if (c.changes() != 1) throw Error("Engineering plan was not found");
    // Runs before the commit on the same connection, so its writes are kept or undone together
    // with the deletion.
    if (along) along(c, task_ids);
    tx.commit();
  });
}

void EngineeringStore::set_objective_workspace(const std::string& objective_id, const std::string& workspace_path) {
  conn_.with([&](db::Connection& c) {
    c.prepare("UPDATE engineering_objectives SET workspace_path = ?1 WHERE id = ?2")
        .bind(1, workspace_path)
        .bind(2, objective_id)
        .run();
    // SQLite counts matched rows even when the value stays the same, so setting the current path
    // again succeeds; zero means no such objective.
    if (c.changes() == 0) throw Error("Objective was not found");
  });
}

EngineeringObjective EngineeringStore::objective_for_task(const std::string& task_id) {
  return conn_.with([&](db::Connection& c) {
    try {
      // The columns must keep the order of kObjectiveSelect, because read_objective takes them by
      // position.
      auto st = c.prepare(
          "SELECT o.id, o.request, o.workspace_path, o.acceptance_criteria, o.created_at FROM engineering_tasks t "
          "JOIN engineering_objectives o ON o.id = t.objective_id WHERE t.id = ?1");
      st.bind(1, task_id);
      if (st.step()) return rows::read_objective(st);
    } catch (const Error&) {
      // Falls through to the one sentence callers show.
    }
    throw Error("Engineering task was not found");
  });
}

// ---- Tasks ----

std::vector<EngineeringTask> EngineeringStore::list_tasks(const std::string& objective_id) {
  return conn_.with([&](db::Connection& c) { return rows::list_tasks_unlocked(c, objective_id); });
}

EngineeringTask EngineeringStore::get_task(const std::string& task_id) {
  try {
    // Two lock turns, as the owner and its list are read one after the other.
    const EngineeringObjective owner = objective_for_task(task_id);
    // If the objective is deleted between the two turns, the list is empty and the task counts as
    // not found. An unreadable sibling row has the same effect, since it fails the whole listing.
    for (auto& t : list_tasks(owner.id))
      if (t.id == task_id) return std::move(t);
  } catch (const Error&) {
    // A poisoned store keeps its own error, so that a database failure is not reported as a
    // missing task.
    if (conn_.poisoned()) throw;
  }
  throw Error("Engineering task was not found");
}

Json EngineeringStore::runtime(const std::string& task_id) {
  const std::string text = conn_.with([&](db::Connection& c) {
    auto st = c.prepare("SELECT runtime FROM engineering_tasks WHERE id = ?1");
    st.bind(1, task_id);
    if (!st.step()) throw Error("Engineering task was not found");
    return st.text(0);
  });
  // Parsed after the lock is released. A task whose state was never set yields an empty object,
  // the column's default.
  return Json(json_reader::read(text));
}

void EngineeringStore::set_runtime(const std::string& task_id, const Json& state) {
  // Encoding and the size check come before the lock, so a refused state leaves the stored one as
  // it was. Exactly kMaxRuntimeBytes is still accepted.
  const std::string text = dump_compact(state);
  if (text.size() > kMaxRuntimeBytes) throw Error("Task runtime state is too large");
  conn_.with([&](db::Connection& c) {
    c.prepare("UPDATE engineering_tasks SET runtime = ?1, orchestrated = 1 WHERE id = ?2")
        .bind(1, text)
        .bind(2, task_id)
        .run();
    if (c.changes() == 0) throw Error("Engineering task was not found");
  });
}

// ---- Progress ----

namespace {

// The order of the tests decides mixed modules: one failed and one active task give "blocked", one
// complete and one pending give "partial", one cancelled and one pending give "planned".
std::string module_status(const std::vector<TaskStatus>& statuses) {
  std::size_t complete = 0, cancelled = 0, troubled = 0, flying = 0;
  for (TaskStatus s : statuses) {
    if (s == TaskStatus::Complete) ++complete;
    if (s == TaskStatus::Cancelled) ++cancelled;
    if (s == TaskStatus::Failed || s == TaskStatus::Blocked) ++troubled;
    if (in_flight(s)) ++flying;
  }
  if (complete > 0 && complete + cancelled == statuses.size()) return "complete";
  if (troubled > 0) return "blocked";
  // This would also hold for an empty list, but progress_of adds a status to each module's list as
  // soon as it creates it.
  if (cancelled == statuses.size()) return "cancelled";
  if (flying > 0) return "active";
  if (complete > 0) return "partial";
  return "planned";
}

}  // namespace

ObjectiveProgress progress_of(const std::vector<EngineeringTask>& tasks) {
  ObjectiveProgress p;
  std::uint64_t cancelled = 0;
  // Runs parallel to p.modules: entry i holds the statuses of module i, so both must grow
  // together.
  std::vector<std::vector<TaskStatus>> module_statuses;
  for (const auto& t : tasks) {
    ++p.total;
    if (t.status == TaskStatus::Complete) ++p.complete;
    if (t.status == TaskStatus::Failed) ++p.failed;
    if (t.status == TaskStatus::Blocked) ++p.blocked;
    if (t.status == TaskStatus::Cancelled) ++cancelled;
    if (in_flight(t.status)) ++p.in_flight;

    // Tasks without a module share one group with those whose module is literally "General".
    const std::string name = t.module.empty() ? "General" : t.module;
    auto it = std::find_if(p.modules.begin(), p.modules.end(), [&](const ModuleProgress& m) { return m.name == name; });
    if (it == p.modules.end()) {
      p.modules.push_back(ModuleProgress{name, 0, 0, ""});
      module_statuses.emplace_back();
      // Adding an element may move the vector's storage, so the iterator is taken anew.
      it = p.modules.end() - 1;
    }
    ++it->total;
    if (t.status == TaskStatus::Complete) ++it->complete;
    module_statuses[static_cast<std::size_t>(it - p.modules.begin())].push_back(t.status);
  }
  // Two complete and one cancelled of three give 2 + 1 == 3, "complete". Unlike modules, an
  // objective has no "partial" or "cancelled": one complete and one pending give "active", while
  // an empty or wholly cancelled objective is "planned".
  if (p.complete > 0 && p.complete + cancelled == p.total) p.status = "complete";
  else if (p.failed + p.blocked > 0) p.status = "blocked";
  else if (p.complete + p.in_flight > 0) p.status = "active";
  else p.status = "planned";
  for (std::size_t i = 0; i < p.modules.size(); ++i) p.modules[i].status = module_status(module_statuses[i]);
  return p;
}

Json to_json(const ModuleProgress& m) {
  Json j = Json::object();
  j["name"] = m.name;
  j["total"] = m.total;
  j["complete"] = m.complete;
  j["status"] = m.status;
  return j;
}

// Pending and cancelled tasks have no count of their own: total 5 with 1 complete, 1 failed and 1
// in flight leaves 2 that are one or the other.
Json to_json(const ObjectiveProgress& p) {
  Json j = Json::object();
  j["status"] = p.status;
  j["total"] = p.total;
  j["complete"] = p.complete;
  j["failed"] = p.failed;
  j["blocked"] = p.blocked;
  j["inFlight"] = p.in_flight;
  j["modules"] = Json::array();
  for (const auto& m : p.modules) j["modules"].push_back(to_json(m));
  return j;
}

ObjectiveProgress EngineeringStore::progress(const std::string& objective_id) {
  // The lock is held only for the listing; the summary is worked out on the copy.
  return progress_of(list_tasks(objective_id));
}

}  // namespace bv::engineering

#pragma once
// Engineering objectives and their task graphs: tables `engineering_objectives` and
// `engineering_tasks` of the shared database file, on a connection of this store's
// own behind one lock. Every task status change is one SQL statement guarded by the
// statuses it may start from; a refusal is one fixed sentence and changes nothing.
// Claims, plan saving and deletion run in a transaction that takes the write lock
// first (db::Transaction), so another connection's write makes them wait, not fail.
//
// Every operation throws bv::Error with its sentence or the database's text; an
// unexpected failure while the lock is held poisons the store, and every later
// operation fails with "Engineering database unavailable".
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "engineering/plan.hpp"
#include "store/db.hpp"

namespace bv::ipc {
class Startup;
}

namespace bv::engineering {

inline constexpr std::string_view kEngineeringUnavailable = "Engineering database unavailable";
inline constexpr std::string_view kInterruptedNote =
    "Interrupted before verification; inspect the workspace before resuming";
inline constexpr std::string_view kInspectionOnlyClaim =
    "This saved plan contains an inspection-only task. Create a new plan with inspection inside an implementation "
    "task; no workspace change was made";
inline constexpr std::size_t kMaxRuntimeBytes = 512000;

// In declaration order; the texts are the column's and the records'.
enum class TaskStatus { Pending, Active, WaitingApproval, Validating, Failed, Blocked, Complete, Cancelled };

std::string_view status_text(TaskStatus s);
// Exact, case-sensitive match; nothing for any other text.
std::optional<TaskStatus> parse_status(std::string_view text);
// Active, waiting for approval or validating.
bool in_flight(TaskStatus s);

struct EngineeringObjective {
  std::string id;
  std::string request;
  std::string workspace_path;
  std::vector<std::string> acceptance_criteria;
  std::string created_at;
};

struct EngineeringTask {
  std::string id;
  std::string objective_id;
  std::string title;
  std::vector<std::string> dependencies;  // ids of tasks of the same objective
  std::vector<std::string> acceptance_criteria;
  std::string preferred_role;
  TaskStatus status = TaskStatus::Pending;
  std::optional<std::string> validation_evidence;
  std::uint32_t attempts = 0;
  std::uint32_t max_attempts = 2;
  std::optional<std::string> last_error;
  std::uint8_t complexity = 0;  // 0 to 5
  std::string risk = "R2";
  std::vector<std::string> validation;
  std::vector<std::string> affected_files;
  std::string module;
  std::string description;
};

Json to_json(const EngineeringObjective& o);
Json to_json(const EngineeringTask& t);

// A stored plan: the new objective and its tasks in plan order.
struct SavedPlan {
  EngineeringObjective objective;
  std::vector<EngineeringTask> tasks;
  Json to_json() const;  // {"objective", "tasks"}
};

struct ModuleProgress {
  std::string name;
  std::uint64_t total = 0;
  std::uint64_t complete = 0;
  std::string status;  // planned, active, partial, blocked, cancelled, complete
};

struct ObjectiveProgress {
  std::string status = "planned";  // planned, active, blocked, complete
  std::uint64_t total = 0;
  std::uint64_t complete = 0;
  std::uint64_t failed = 0;
  std::uint64_t blocked = 0;
  std::uint64_t in_flight = 0;
  std::vector<ModuleProgress> modules;  // in order of each module's first task
};

Json to_json(const ModuleProgress& m);
Json to_json(const ObjectiveProgress& p);

// The summary of tasks listed in rowid order; nothing is read or stored.
ObjectiveProgress progress_of(const std::vector<EngineeringTask>& tasks);
// Pending, with every dependency complete among the objective's tasks.
bool is_ready(const EngineeringTask& t, const std::vector<EngineeringTask>& all);

class EngineeringStore {
public:
  // Opens the file (creating it and its folders), creates the tables and index when
  // missing, adds the task columns that earlier files lack, and marks tasks left
  // active or validating as blocked with kInterruptedNote. Throws bv::Error with the
  // database's text.
  static std::unique_ptr<EngineeringStore> open(const std::filesystem::path& file);

  explicit EngineeringStore(db::Connection conn);
  EngineeringStore(const EngineeringStore&) = delete;
  EngineeringStore& operator=(const EngineeringStore&) = delete;

  // Objectives.
  // "Objective needs a bounded request and acceptance criteria".
  EngineeringObjective create_objective(const std::string& request, const std::string& workspace_path,
                                        const std::vector<std::string>& acceptance_criteria);
  // At most 100, newest first.
  std::vector<EngineeringObjective> list_objectives();
  // "Engineering objective was not found" for any failure.
  EngineeringObjective get_objective(const std::string& objective_id);
  // What goes with an objective's rows in their deletion's transaction, given the ids of its
  // tasks; a bv::Error it throws keeps everything.
  using AlongWith = std::function<void(db::Connection&, const std::vector<std::string>& task_ids)>;
  // Deletes the objective and its tasks together; "Engineering plan was not found".
  void delete_objective(const std::string& objective_id, const AlongWith& along = {});
  // "Objective was not found".
  void set_objective_workspace(const std::string& objective_id, const std::string& workspace_path);
  // "Engineering task was not found" for any failure.
  EngineeringObjective objective_for_task(const std::string& task_id);

  // Tasks, in the order they were added. An objective that does not exist has none; an
  // unreadable row fails the whole listing with the reader's text.
  std::vector<EngineeringTask> list_tasks(const std::string& objective_id);
  // "Engineering task was not found".
  EngineeringTask get_task(const std::string& task_id);
  // The engine's per-task state. "Engineering task was not found"; an undecodable
  // column throws the reader's text.
  Json runtime(const std::string& task_id);
  // "Task runtime state is too large" past kMaxRuntimeBytes of compact JSON; marks the
  // task orchestrated.
  void set_runtime(const std::string& task_id, const Json& state);

  // Claims: the first claimable task when nothing of the objective is in flight.
  // Nothing when no task is claimable; "Finish or resolve the active task before
  // starting another"; kInspectionOnlyClaim when the first claimable task only inspects.
  std::optional<EngineeringTask> claim_next_task(const std::string& objective_id);
  // A parallel round: up to `limit` tasks in flight together, none sharing a planned
  // file with a running or co-claimed task; inspection-only tasks are skipped.
  std::vector<EngineeringTask> claim_ready_tasks(const std::string& objective_id, std::size_t limit);
  // Pending tasks whose dependencies are all complete (attempts not considered).
  std::vector<EngineeringTask> ready_tasks(const std::string& objective_id);

  // Transitions. Each is one guarded statement; see the sentences in store.cpp.
  void set_in_flight_status(const std::string& task_id, TaskStatus status);
  void complete_task(const std::string& task_id, const std::string& evidence);
  // Pending while attempts remain, else failed; returns the status it left.
  TaskStatus fail_task(const std::string& task_id, const std::string& observed_error);
  void fail_task_final(const std::string& task_id, const std::string& error);
  void cancel_task(const std::string& task_id);
  void cancel_running_task(const std::string& task_id);
  void reopen_task(const std::string& task_id);
  void resume_interrupted(const std::string& task_id);

  // Plans. Stores a checked plan as a new objective with pending tasks, all or
  // nothing, dependencies rewritten from keys to the new ids. "Plan needs a bounded
  // objective and workspace", the plan check's sentences.
  SavedPlan save_plan(const std::string& request, const std::string& workspace_path,
                      const std::vector<std::string>& acceptance_criteria, const std::vector<PlannedTask>& tasks);
  // Appends one pending task. "Invalid engineering task contract", "Objective was not
  // found", "Task dependency must already exist in this objective".
  EngineeringTask add_task(const std::string& objective_id, const std::string& title,
                           const std::vector<std::string>& dependencies,
                           const std::vector<std::string>& acceptance_criteria, const std::string& preferred_role);

  // The objective's status and module progress, derived from its tasks.
  ObjectiveProgress progress(const std::string& objective_id);

  bool poisoned() const { return conn_.poisoned(); }

private:
  Guarded<db::Connection> conn_;
};

// Adds the store to the setup hook's further stores: opened after the session store
// and before the project index; a failure to open stops start-up.
void add_to_startup(ipc::Startup& startup);

}  // namespace bv::engineering

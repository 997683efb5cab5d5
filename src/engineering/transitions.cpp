// Task claims and status transitions. Every change but a claim is one UPDATE whose
// WHERE clause names the statuses it may start from; the changed-row count decides.
#include <set>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "engineering/store.hpp"
#include "engineering/store_rows.hpp"

namespace bv::engineering {

// Moves tasks between statuses in the database and decides which may start. The two claim methods
// load an objective's tasks inside a transaction, judge them in memory against that one list and
// mark the chosen rows active; the other changes act on a single task id. The attempt count links
// them: a claim raises it, a failure compares it with the maximum, and stopping a running task or
// reopening one lowers it. Readiness needs every dependency complete, and a dependency id absent
// from the list counts as incomplete.
bool is_ready(const EngineeringTask& t, const std::vector<EngineeringTask>& all) {
  if (t.status != TaskStatus::Pending) return false;
  for (const auto& dep : t.dependencies) {
    bool complete = false;
    for (const auto& other : all)
      if (other.id == dep && other.status == TaskStatus::Complete) complete = true;
    if (!complete) return false;
  }
  return true;
}

namespace {

// The two byte limits refuse longer input, whereas the character limit for final errors cuts the
// text and carries on.
constexpr std::size_t kMaxEvidenceBytes = 16000;
constexpr std::size_t kMaxObservedErrorBytes = 8000;
constexpr std::size_t kFinalErrorChars = 8000;


// With max_attempts 3, a pending task is still claimable at 2 attempts and no longer at 3.
bool claimable(const EngineeringTask& t, const std::vector<EngineeringTask>& all) {
  return is_ready(t, all) && t.attempts < t.max_attempts;
}

// Marks the task claimed and returns it as it now stands.
EngineeringTask claim(db::Connection& c, EngineeringTask t) {
  c.prepare("UPDATE engineering_tasks SET status = 'active', attempts = attempts + 1, last_error = NULL "
            "WHERE id = ?1 AND status = 'pending'")
      .bind(1, t.id)
      .run();
  // Mirrors the UPDATE above on the copy instead of reading the row again, so a column added there
  // must be changed here too.
  t.status = TaskStatus::Active;
  t.attempts += 1;
  t.last_error.reset();
  return t;
}

// Runs one guarded statement binding the task id as the last parameter; a row count
// other than one refuses with `refusal`.
void guarded(db::Connection& c, std::string_view sql, const std::vector<std::string>& leading,
             const std::string& task_id, std::string_view refusal) {
  // The SQL must number its placeholders to match: the leading values take ?1 onwards and the id
  // takes the next number, which is ?1 when there are no leading values.
  auto st = c.prepare(sql);
  int i = 1;
  for (const auto& v : leading) st.bind(i++, v);
  st.bind(i, task_id);
  st.run();
  // An unknown id and a task in the wrong status both change zero rows, so callers get the same
  // refusal for either.
  if (c.changes() != 1) throw Error(std::string(refusal));
}

}  // namespace

std::optional<EngineeringTask> EngineeringStore::claim_next_task(const std::string& objective_id) {
  return conn_.with([&](db::Connection& c) -> std::optional<EngineeringTask> {
    db::Transaction tx(c);
    const auto tasks = rows::list_tasks_unlocked(c, objective_id);
    for (const auto& t : tasks)
      if (in_flight(t.status)) throw Error("Finish or resolve the active task before starting another");
    for (const auto& t : tasks) {
      if (!claimable(t, tasks)) continue;
      // The first claimable task decides; an inspection-only one is not stepped over.
      if (is_inspection_only(t.title)) throw Error(std::string(kInspectionOnlyClaim));
      EngineeringTask claimed = claim(c, t);
      tx.commit();
      return claimed;
    }
    // Reached when no task is claimable, with nothing written.
    return std::nullopt;
  });
}

std::vector<EngineeringTask> EngineeringStore::claim_ready_tasks(const std::string& objective_id,
                                                                 std::size_t limit) {
  // Works in two passes: running tasks first fix the free capacity and the locked files, then
  // pending tasks are picked in list order against both.
  return conn_.with([&](db::Connection& c) {
    db::Transaction tx(c);
    const auto tasks = rows::list_tasks_unlocked(c, objective_id);
    std::vector<EngineeringTask> claimed;
    // A single task waiting for approval holds back all new claims for the objective.
    for (const auto& t : tasks)
      if (t.status == TaskStatus::WaitingApproval) return claimed;
    std::size_t running = 0;
    std::set<std::string> locked;
    for (const auto& t : tasks) {
      if (t.status != TaskStatus::Active && t.status != TaskStatus::Validating) continue;
      // A running task without planned files may touch anything, so it runs alone.
      if (t.affected_files.empty()) return claimed;
      ++running;
      locked.insert(t.affected_files.begin(), t.affected_files.end());
    }
    // Guards the unsigned subtraction: limit 4 with 1 running leaves 3, while limit 2 with 3
    // running gives 0 instead of wrapping to a huge number.
    const std::size_t capacity = limit > running ? limit - running : 0;
    // The pointers refer into `tasks`, which must stay alive and unchanged until the claims below
    // are made.
    std::vector<const EngineeringTask*> chosen;
    for (const auto& t : tasks) {
      // Inspection-only tasks are passed over here, whereas claim_next_task throws on meeting one.
      if (!claimable(t, tasks) || is_inspection_only(t.title)) continue;
      if (chosen.size() >= capacity) break;
      if (t.affected_files.empty()) {
        // A task without planned files is taken only when nothing runs and nothing is chosen yet;
        // the break then keeps it alone in the batch.
        if (running > 0 || !chosen.empty()) continue;
        chosen.push_back(&t);
        break;
      }
      bool overlaps = false;
      for (const auto& f : t.affected_files)
        if (locked.contains(f)) overlaps = true;
      if (overlaps) continue;
      chosen.push_back(&t);
      // Locks the files against later tasks of this same pass. With limit 3 and tasks planning
      // {a}, {a, b} and {c}, the first and third are chosen; the second is skipped and does not
      // lock b.
      locked.insert(t.affected_files.begin(), t.affected_files.end());
    }
    for (const auto* t : chosen) claimed.push_back(claim(c, *t));
    tx.commit();
    return claimed;
  });
}

// Looks at status and dependencies only, so a pending task whose attempts are used up is listed
// here although neither claim method would take it.
std::vector<EngineeringTask> EngineeringStore::ready_tasks(const std::string& objective_id) {
  const auto tasks = list_tasks(objective_id);
  std::vector<EngineeringTask> out;
  for (const auto& t : tasks)
    if (is_ready(t, tasks)) out.push_back(t);
  return out;
}

void EngineeringStore::set_in_flight_status(const std::string& task_id, TaskStatus status) {
  // Checks the target status; the SQL below separately checks the current one, so this call can
  // neither start nor finish a task.
  if (!in_flight(status)) throw Error("Only active, waiting_approval and validating are in-flight states");
  conn_.with([&](db::Connection& c) {
    guarded(c,
            "UPDATE engineering_tasks SET status = ?1 WHERE id = ?2 AND status IN ('active', 'waiting_approval', "
            "'validating')",
            {std::string(status_text(status))}, task_id, "Task is not in flight");
  });
}

void EngineeringStore::complete_task(const std::string& task_id, const std::string& evidence) {
  if (evidence.size() > kMaxEvidenceBytes || text::is_blank(evidence)) throw Error("Validation evidence is required");
  conn_.with([&](db::Connection& c) {
    std::string objective_id;
    try {
      auto st = c.prepare("SELECT objective_id FROM engineering_tasks WHERE id = ?1");
      st.bind(1, task_id);
      if (!st.step()) throw Error("Task was not found");
      objective_id = st.text(0);
    } catch (const Error&) {
      throw Error("Task was not found");
    }
    const auto tasks = rows::list_tasks_unlocked(c, objective_id);
    const EngineeringTask* task = nullptr;
    for (const auto& t : tasks)
      if (t.id == task_id) task = &t;
    if (!task) throw Error("Task was not found");
    // Dependencies are checked again at completion, against the current rows and not those seen at
    // the claim.
    for (const auto& dep : task->dependencies) {
      bool complete = false;
      for (const auto& t : tasks)
        if (t.id == dep && t.status == TaskStatus::Complete) complete = true;
      if (!complete) throw Error("Dependencies are not complete");
    }
    // A task in waiting_approval cannot complete directly; it has to be moved back to active or
    // validating first.
    auto st = c.prepare(
        "UPDATE engineering_tasks SET status = 'complete', validation_evidence = ?1 WHERE id = ?2 AND "
        "objective_id = ?3 AND status IN ('active', 'validating')");
    st.bind(1, evidence).bind(2, task_id).bind(3, objective_id).run();
    if (c.changes() != 1) throw Error("Task was not found or cannot complete from this state");
  });
}

TaskStatus EngineeringStore::fail_task(const std::string& task_id, const std::string& observed_error) {
  if (observed_error.size() > kMaxObservedErrorBytes || text::is_blank(observed_error))
    throw Error("A bounded observed failure is required");
  return conn_.with([&](db::Connection& c) {
    // The claim already counted this attempt. With max_attempts 3, a failure on the first claim
    // sees 1 < 3 and returns to pending; on the third it sees 3 < 3 and ends as failed.
    guarded(c,
            "UPDATE engineering_tasks SET status = CASE WHEN attempts < max_attempts THEN 'pending' ELSE 'failed' "
            "END, last_error = ?1 WHERE id = ?2 AND status IN ('active', 'validating')",
            {observed_error}, task_id, "Task is not active or validating");
    // The CASE picked the status inside the database, so it is read back to tell the caller
    // whether a retry remains.
    auto st = c.prepare("SELECT status FROM engineering_tasks WHERE id = ?1");
    st.bind(1, task_id);
    if (!st.step()) throw Error("Task is not active or validating");
    auto status = parse_status(st.text(0));
    if (!status) throw Error("Task is not active or validating");
    return *status;
  });
}

void EngineeringStore::fail_task_final(const std::string& task_id, const std::string& error) {
  // Cutting by characters keeps a multi-byte UTF-8 character from being split.
  const std::string kept(utf8::take_chars(error, kFinalErrorChars));
  // Fails the task whatever attempts remain, and also from waiting_approval, which fail_task
  // refuses.
  conn_.with([&](db::Connection& c) {
    guarded(c,
            "UPDATE engineering_tasks SET status = 'failed', last_error = ?1 WHERE id = ?2 AND status IN ('active', "
            "'waiting_approval', 'validating')",
            {kept}, task_id, "Task is not in flight");
  });
}

void EngineeringStore::cancel_task(const std::string& task_id) {
  // Failed and blocked tasks can be cancelled as well as pending and in-flight ones.
  conn_.with([&](db::Connection& c) {
    guarded(c, "UPDATE engineering_tasks SET status = 'cancelled' WHERE id = ?1 AND status NOT IN ('complete', "
            "'cancelled')",
            {}, task_id, "Task cannot be cancelled from its current state");
  });
}

void EngineeringStore::cancel_running_task(const std::string& task_id) {
  conn_.with([&](db::Connection& c) {
    // The claim counted an attempt that never ran; it is given back.
    guarded(c,
            "UPDATE engineering_tasks SET status = 'pending', attempts = MAX(attempts - 1, 0), last_error = 'Stopped "
            "by user before any proposal was applied' WHERE id = ?1 AND status = 'active'",
            {}, task_id, "Task is not an active task that can be cancelled");
  });
}

void EngineeringStore::reopen_task(const std::string& task_id) {
  // Zeroing the attempts gives the task its full allowance again; without that, one that had used
  // them up would be pending but never claimable.
  conn_.with([&](db::Connection& c) {
    guarded(c,
            "UPDATE engineering_tasks SET status = 'pending', attempts = 0, runtime = '{}', last_error = 'Reopened by "
            "user' WHERE id = ?1 AND status IN ('failed', 'blocked', 'cancelled')",
            {}, task_id, "Only failed, blocked or cancelled tasks can be reopened");
  });
}

void EngineeringStore::resume_interrupted(const std::string& task_id) {
  // The LIKE pattern relies on the exact start of the stored error text, so rewording that message
  // where it is written would stop tasks from resuming. Attempts are kept, unlike on reopening,
  // hence the check that one is left.
  conn_.with([&](db::Connection& c) {
    guarded(c,
            "UPDATE engineering_tasks SET status = 'pending' WHERE id = ?1 AND status = 'blocked' AND attempts < "
            "max_attempts AND last_error LIKE 'Interrupted before verification%'",
            {}, task_id, "Task is not a resumable interrupted task");
  });
}

}  // namespace bv::engineering

/*
 * Parks a task while the user decides on an action, moves it on once there is an answer, and
 * records failed attempts. Engine::wait stores the action and a waiting phase;
 * resume_after_approval reads both back and picks the next phase from the answer. A rejected edit
 * goes through record_failure, which sends the task back to the implement phase with text that
 * build_context puts in the next prompt. The diff methods rebuild what the task wrote from the
 * change_journal table, using the ids in runtime.applied_changesets. Of these methods only wait
 * calls save_runtime; the others change the runtime in memory.
 */
#include <algorithm>

#include "agent/context.hpp"
#include "changes/diff.hpp"
#include "core/error.hpp"
#include "core/redact.hpp"
#include "core/utf8.hpp"
#include "engine/scheduler.hpp"
#include "models/window.hpp"
#include "store/db.hpp"

namespace bv::scheduler {
namespace {

// Becomes runtime.last_failure, which build_context shows as the failure of the previous attempt,
// so the wording speaks to the worker and not to the user.
constexpr std::string_view kRejectedEdit =
    "The user rejected the proposed change. Propose a different, smaller change that follows the acceptance "
    "criteria more closely.";
// Shared by the thrown Error and the fail_final call, so a declined acceptance reads the same
// either way.
constexpr std::string_view kDeclinedAcceptance =
    "Manual acceptance was declined by the user; the applied changes can be rolled back from the change journal. "
    "Reopen the task to try again.";
constexpr std::size_t kMaxNotes = 6;
constexpr std::size_t kDiffCompressBytes = 40000;

}  // namespace

Step Engine::wait(const engineering::EngineeringObjective& objective, const engineering::EngineeringTask& task,
                  TaskRuntime& runtime, const std::string& waiting_phase, const std::string& kind,
                  const Json& payload, const policy::RiskAssessment& risk, const std::string& reason,
                  const std::optional<std::string>& commands_digest) {
  PendingAction action = create_action(db_, objective.id, task.id, kind, payload, risk, reason, commands_digest);
  notify_observer("action");
  // These two fields are the whole link back: resume_after_approval finds the action by its id and
  // chooses its branch by this phase. A phase name without a branch there ends in an Error.
  runtime.phase = waiting_phase;
  runtime.pending_action_id = action.id;
  // The runtime naming the action is stored before the status changes: a kill in between
  // leaves an action that the task still resumes from.
  if (cancelled()) throw Error("Engine run stopped");
  save_runtime(task.id, runtime);
  store_.set_in_flight_status(task.id, engineering::TaskStatus::WaitingApproval);
  notify_observer("status");
  Json detail = Json::object();
  detail["actionId"] = action.id;
  detail["reasons"] = risk.reasons;
  detail["risk"] = action.risk;
  emit(task.id, "task.waiting_approval", reason, detail);
  // Moved only now, because the event detail above still reads the action's id and risk.
  return Step::waiting(std::move(action));
}

Step Engine::resume_after_approval(const engineering::EngineeringObjective& objective,
                                   const engineering::EngineeringTask& task, TaskRuntime& runtime) {
  if (!runtime.pending_action_id) throw Error("Task is waiting without a recorded action");
  PendingAction action = get_action(db_, *runtime.pending_action_id);
  // An unanswered action gives the same wait again and leaves the runtime and status untouched, so
  // this can be called repeatedly until the user decides.
  if (action.status == "pending") return Step::waiting(std::move(action));
  // Past this point any status other than "approved" counts as a refusal.
  const bool approved = action.status == "approved";
  // Cleared before the branches, because declining validation calls wait, which stores the id of a
  // new action here.
  runtime.pending_action_id.reset();
  store_.set_in_flight_status(task.id, engineering::TaskStatus::Active);
  const std::string phase = runtime.phase;
  if (phase == "await_edit") {
    if (approved) {
      runtime.phase = "apply";
    } else {
      // The refused change set must not reach the apply phase. record_failure sets the next phase,
      // so none is set here.
      runtime.pending_changeset.reset();
      record_failure(task, runtime, std::string(kRejectedEdit), "User rejected the edit");
    }
    return Step::advanced();
  }
  if (phase == "await_commands") {
    if (approved) {
      // The pending list is kept: run_worker_commands computes its digest again and looks for an
      // approved action of this task with the same one.
      runtime.phase = "commands";
    } else {
      // Refused commands are not a failed attempt: the list is dropped, no note is recorded and
      // the task goes on to validation.
      runtime.pending_commands.clear();
      runtime.phase = "validate";
    }
    return Step::advanced();
  }
  if (phase == "await_validation") {
    if (approved) {
      runtime.validation_approved = true;
      runtime.phase = "validate";
      return Step::advanced();
    }
    // Declining validation leads to a second question instead of a failure. The user gets the diff
    // and the summary in place of test evidence, and the task waits again, now in
    // await_acceptance.
    Json payload = Json::object();
    payload["diff"] = changed_diffs(runtime);
    payload["reason"] = "Validation commands were declined, so there is no automated evidence.";
    payload["summary"] = runtime.summary;
    const auto risk = policy::RiskAssessment::make(policy::RiskLevel::R2, policy::CommandClass::ProjectWrite,
                                                   "manual_acceptance", "Validation was declined");
    return wait(objective, task, runtime, "await_acceptance", "manual_acceptance", payload, risk,
                "Validation declined: accept the change manually or reject it");
  }
  if (phase == "await_acceptance") {
    if (approved) {
      runtime.human_acceptance = true;
      runtime.phase = "complete";
      return Step::advanced();
    }
    // fail_final may be unset, and the refusal must still end the step, so it is thrown in that
    // case.
    if (!fail_final) throw Error(std::string(kDeclinedAcceptance));
    return fail_final(*this, objective, task, runtime, std::string(kDeclinedAcceptance));
  }
  throw Error("Unknown task phase " + phase);
}

void Engine::record_failure(const engineering::EngineeringTask& task, TaskRuntime& runtime,
                            const std::string& failure, const std::string& note) {
  // Redacted before it is cut, so a cut never leaves a token too short for its rule; the
  // failure goes on to the event, the last error and the next prompt from here.
  const std::string shown = redact::redact(failure);
  // Set once and kept over later attempts, while last_failure below is replaced each time. The
  // limits count characters, not bytes, so a cut does not split a UTF-8 sequence.
  if (!runtime.first_failure) runtime.first_failure = std::string(utf8::take_chars(shown, 1000));
  runtime.last_failure = std::string(utf8::take_chars(shown, 12000));
  // The newest note goes to the back and the loop below trims from the front: a seventh note makes
  // the size 7, the oldest is erased and six remain. The back() call in the event therefore finds
  // the note just added.
  runtime.attempt_notes.emplace_back(utf8::take_chars(redact::redact(note), 600));
  while (runtime.attempt_notes.size() > kMaxNotes) runtime.attempt_notes.erase(runtime.attempt_notes.begin());
  runtime.phase = "implement";
  try {
    // A refused status change is ignored, so the failure is still kept in the runtime and the
    // event is still emitted.
    store_.set_in_flight_status(task.id, engineering::TaskStatus::Active);
  } catch (const Error&) {
  }
  emit(task.id, "task.failed", "Attempt failed: " + runtime.attempt_notes.back(), Json::object());
}

namespace {

// Filled by position from the SELECT, so both queries must keep the order path, before, after.
struct ChangeRow {
  std::string path;
  std::optional<std::string> before;
  std::optional<std::string> after;
};

// The result points into `s`, which must outlive it. A missing text stays nullopt and is not
// turned into an empty one.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// One change set's rows; none when the database cannot give them. The lock is held for
// this one set only.
std::vector<ChangeRow> change_rows(db::EngineDb& db, std::string_view sql, const std::string& changeset_id) {
  try {
    // The rows are collected in full inside the callback, so the diffing in the callers runs after
    // the connection is given back.
    return db.with([&](db::Connection& c) {
      auto st = c.prepare(sql);
      st.bind(1, changeset_id);
      std::vector<ChangeRow> out;
      while (st.step()) out.push_back({st.text(0), st.opt_text(1), st.opt_text(2)});
      return out;
    });
  } catch (const Error&) {
    return {};
  }
}

}  // namespace

std::string Engine::changed_diffs(const TaskRuntime& runtime) {
  std::string text;
  // Diffs follow the order of the applied change sets, and a file changed by two sets appears
  // twice. A set that cannot be read adds nothing.
  for (const auto& id : runtime.applied_changesets)
    for (const auto& r : change_rows(db_,
                                      "SELECT relative_path, before_text, after_text FROM change_journal WHERE "
                                      "changeset_id = ?1 AND status = 'applied' AND rolled_back_at IS NULL",
                                      id))
      text += diff::unified(r.path, view(r.before), view(r.after));
  // The threshold is in bytes but compress takes tokens, hence the division. A text of exactly
  // 40000 bytes is left whole.
  if (text.size() > kDiffCompressBytes) text = context::compress(text, static_cast<std::uint32_t>(kDiffCompressBytes / window::kBytesPerToken));
  return text;
}

std::vector<diff::DiffIssue> Engine::diff_issues(const TaskRuntime& runtime) {
  // Rolled-back sets included: what the task once wrote is still worth a finding.
  std::vector<diff::DiffIssue> issues;
  for (const auto& id : runtime.applied_changesets)
    for (const auto& r : change_rows(db_,
                                      "SELECT relative_path, before_text, after_text FROM change_journal WHERE "
                                      "changeset_id = ?1 AND status = 'applied'",
                                      id)) {
      auto found = diff::review(r.path, view(r.before), view(r.after));
      issues.insert(issues.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
  return issues;
}

}  // namespace bv::scheduler

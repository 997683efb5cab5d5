/*
 * Ends a task, either as done or as finally failed. Both paths write the new state to the store
 * first, then leave a learning record and notes for later work, release the task's locks, emit a
 * closing event and return the Step. The store call is not guarded, so its failure stops
 * everything after it, whereas a bv::Error from recording, noting or releasing locks is swallowed
 * because the task's state is already settled. On success the evidence text is built beforehand,
 * and a checkpoint may be made while the locks are still held.
 */
#include <algorithm>
#include <ctime>

#include "changes/checkpoint.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "engine/isolation.hpp"
#include "engine/locks.hpp"
#include "engine/scheduler.hpp"
#include "learning/record.hpp"
#include "store/db.hpp"
#include "workspace/project_memory.hpp"

namespace bv::scheduler {
namespace {

// The character limit is applied first, then the byte limit. 15000 ASCII characters are 15000
// bytes and fit; 15000 two-byte characters are 30000 bytes and are cut again to 16000.
constexpr std::size_t kEvidenceChars = 15000;
// The store's byte bounds: a long non-ASCII text is cut to them too.
constexpr std::size_t kEvidenceBytes = 16000;
constexpr std::size_t kNoteTitleBytes = 300;
// The kinds a worker may save through its memory updates; an update of another kind is dropped
// without a message. The "failure" and "session_summary" notes are written by complete itself.
constexpr const char* kWorkerMemoryKinds[] = {"command", "decision", "convention", "known_issue", "security_note"};

std::string take(std::string_view text, std::size_t chars) { return std::string(utf8::take_chars(text, chars)); }

// Without a newline the whole text is the line, and a Windows line end loses its '\r' too:
// "ok\r\nmore" gives "ok".
std::string first_line(std::string_view text) {
  std::string line(text.substr(0, text.find('\n')));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The local date; its 10 characters and the terminator fit the 16-byte buffer. localtime_r fills
// the caller's struct, so threads do not share a result.
std::string today() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// The title of the lesson note: the first line that names an error or a failure.
std::string failure_title(const std::string& first_failure) {
  std::string fallback;
  std::size_t start = 0;
  // The comparison includes the end so that an empty text still gets one pass; the last line sets
  // start to size + 1, which ends the loop. For "build\nFAILED: link" the title is the second
  // line. Without a match the very first line is used, and if that is blank, the word "failure".
  while (start <= first_failure.size()) {
    const std::size_t end = std::min(first_failure.find('\n', start), first_failure.size());
    std::string line = first_failure.substr(start, end - start);
    if (fallback.empty() && start == 0) fallback = line;
    const std::string l = text::ascii_lower(line);
    if (l.find("error") != std::string::npos || l.find("fail") != std::string::npos) return take(line, 200);
    start = end + 1;
  }
  return fallback.empty() ? std::string("failure") : take(fallback, 200);
}

std::uint32_t attempts(const router::AttemptLedger& l) { return l.fast + l.smart + l.deep; }

// No selection, or one without a role entry, gives an empty string.
std::string role_text(const std::optional<router::ModelSelection>& m) {
  if (!m) return {};
  return m->to_json().value("role", std::string());
}

}  // namespace

// Shortens title and body to the byte limits before storing, so a long note is cut rather than
// handed over whole. The observer hears of it only when the note was stored.
void Engine::add_note(const std::string& workspace, const std::string& kind, std::string_view title,
                      std::string_view body) {
  const std::string fitted(utf8::truncate_bytes(title, kNoteTitleBytes));
  const std::string fitted_body(utf8::truncate_bytes(body, brain::kMaxBodyBytes));
  try {
    db_.with([&](db::Connection& c) { brain::add_memory(c, workspace, kind, fitted, fitted_body, "agent"); });
    notify_observer("memory");
  } catch (const Error&) {
    // A note the memory store refuses is simply missing.
  }
}

Step Engine::complete(const engineering::EngineeringObjective& objective, const engineering::EngineeringTask& task,
                      const settings::EngineSettings& settings, TaskRuntime& runtime) {
  const std::string validation =
      runtime.last_report ? runtime.last_report->display() : std::string("No automated validation ran.");
  const std::string review = runtime.last_review.value_or("Review: not run (auto-review off)");
  const std::string acceptance = runtime.human_acceptance ? "Accepted by the user after reviewing the diff.\n" : "";
  // The changed files come last, so a long validation or review text pushes them out of the
  // evidence first.
  std::string evidence = take(validation + "\n" + review + "\n" + acceptance + "Changed files: " +
                                  text::join(runtime.changed_files, ", "),
                              kEvidenceChars);
  evidence = std::string(utf8::truncate_bytes(evidence, kEvidenceBytes));
  // Comes before the phase change, notes and events: if the store throws, none of them happens.
  store_.complete_task(task.id, evidence);
  notify_observer("status");
  runtime.phase = "done";

  const std::string& ws = objective.workspace_path;
  // Notes and records outlive an isolated objective's worktree: they go to its repository.
  const std::string home = learning_workspace(db_, objective);
  std::vector<MemoryUpdate> updates = std::move(runtime.memory_updates);
  // A moved-from vector has no guaranteed content; clearing it makes sure the same updates are not
  // saved again from this runtime.
  runtime.memory_updates.clear();
  for (const auto& m : updates)
    if (std::find(std::begin(kWorkerMemoryKinds), std::end(kWorkerMemoryKinds), m.kind) != std::end(kWorkerMemoryKinds))
      add_note(home, m.kind, m.title, m.body);
  // A lesson needs both a recorded failure and a second attempt, meaning that something went wrong
  // and was then put right. One fast and one smart attempt are enough.
  if (runtime.first_failure && attempts(runtime.ledger) >= 2) {
    const std::string verified = runtime.last_report ? first_line(validation) : std::string("validation");
    add_note(home, "failure", failure_title(*runtime.first_failure),
             "context: " + task.title + "\nfailure: " + take(*runtime.first_failure, 600) +
                 "\nsolution: " + take(runtime.summary, 600) + "\nconfidence: verified by " + verified);
  }
  add_note(home, "session_summary", today() + ": " + take(task.title, 150),
           runtime.summary + "\nFiles: " + text::join(runtime.changed_files, ", "));
  try {
    // Runs after the notes above were added, so it already sees them.
    db_.with([&](db::Connection& c) { brain::compact(c, home, 30); });
  } catch (const Error&) {
  }

  // The fields are filled by position and several neighbours are strings, so a swapped pair would
  // still compile; keep the order of the struct. More than one attempt in total makes the result
  // "corrected" instead of "accepted".
  learning::TaskOutcome outcome{objective.id,
                                task.id,
                                home,
                                runtime.last_model ? runtime.last_model->model_id : std::string(),
                                role_text(runtime.last_model),
                                attempts(runtime.ledger) > 1 ? "corrected" : "accepted",
                                validation,
                                runtime.last_review.value_or(""),
                                runtime.human_acceptance ? "accepted_manually" : "accepted",
                                runtime.summary};
  try {
    auto id = db_.with([&](db::Connection& c) { return learning::record(c, settings, outcome); });
    // The event goes out only when the recorder returned an id.
    if (id) emit(task.id, "learning.recorded", "Owner Node recorded a local learning candidate", Json{{"recordId", *id}});
  } catch (const Error&) {
  }
  if (settings.auto_checkpoint) {
    try {
      // Uses the objective's own workspace, not home, because that is where the task's files were
      // changed. The locks are released only afterwards.
      auto cp = changeset::create_checkpoint(db_, ws, "after " + task.title, objective.id, task.id);
      Json detail = Json::object();
      detail["checkpointId"] = cp.id;
      detail["stash"] = or_null(cp.git_stash);
      detail["leftOut"] = cp.to_json()["leftOut"];
      emit(task.id, "checkpoint.created", "Checkpoint: " + cp.label, detail);
    } catch (const Error& e) {
      // The user counts on a checkpoint after each task: one that could not be made says why.
      Json detail = Json::object();
      detail["error"] = e.what();
      emit(task.id, "checkpoint.failed", "Checkpoint could not be made: " + take(e.what(), 500), detail);
    }
  }
  try {
    release_locks(db_, task.id);
  } catch (const Error&) {
  }
  Json detail = Json::object();
  detail["files"] = runtime.changed_files;
  detail["ledger"] = with_sorted_keys(runtime.ledger.to_json());
  emit(task.id, "task.completed", "Completed: " + task.title, detail);
  return Step::completed();
}

Step Engine::fail_task_final(const engineering::EngineeringObjective& objective,
                             const engineering::EngineeringTask& task, const settings::EngineSettings& settings,
                             TaskRuntime& runtime, const std::string& reason) {
  // As in complete, the state is stored before anything else. The worker's pending memory updates
  // are not saved on this path.
  store_.fail_task_final(task.id, reason);
  notify_observer("status");
  const std::string home = learning_workspace(db_, objective);
  // Filled by position as in complete, but the reason takes the place of the summary.
  learning::TaskOutcome outcome{objective.id,
                                task.id,
                                home,
                                runtime.last_model ? runtime.last_model->model_id : std::string(),
                                role_text(runtime.last_model),
                                "failed",
                                runtime.last_report ? runtime.last_report->display() : std::string(),
                                runtime.last_review.value_or(""),
                                "none",
                                reason};
  try {
    db_.with([&](db::Connection& c) { learning::record(c, settings, outcome); });
  } catch (const Error&) {
  }
  // Leaves the failure for later work as a known issue, with title and reason shortened before
  // add_note applies its byte limits.
  add_note(home, "known_issue", "Unresolved: " + take(task.title, 150), take(reason, 2000));
  try {
    release_locks(db_, task.id);
  } catch (const Error&) {
  }
  // The event shows only the first line of the reason; the store and the returned Step get it in
  // full.
  emit(task.id, "task.failed", "Task failed: " + first_line(reason),
       Json{{"ledger", with_sorted_keys(runtime.ledger.to_json())}});
  return Step::blocked(reason);
}

}  // namespace bv::scheduler

#include "engine/scheduler.hpp"

#include "core/error.hpp"
#include "core/redact.hpp"
#include "exec/grants.hpp"
#include "store/db.hpp"

namespace bv::scheduler {
namespace {

std::mutex g_observer_mutex;  // guards g_observer; held to set or copy it, never while it runs
Observer g_observer;

std::string_view state_text(RunOutcome::State s) {
  switch (s) {
    case RunOutcome::State::WaitingApproval: return "waitingApproval";
    case RunOutcome::State::ObjectiveComplete: return "objectiveComplete";
    case RunOutcome::State::Blocked: return "blocked";
    case RunOutcome::State::Stopped: return "stopped";
    case RunOutcome::State::StepLimit: return "stepLimit";
  }
  return "stopped";
}

// What a model or a command wrote, as the stored runtime keeps it: the record is shown to the
// page and read back into later prompts, so no secret in it may outlive the step.
TaskRuntime redacted_for_storage(TaskRuntime rt) {
  auto clean = [](std::optional<std::string>& text) {
    if (text) *text = redact::redact(*text);
  };
  clean(rt.first_failure);
  clean(rt.last_failure);
  clean(rt.last_review);
  rt.summary = redact::redact(rt.summary);
  for (auto& note : rt.attempt_notes) note = redact::redact(note);
  return rt;
}

}  // namespace

void set_observer(Observer observer) {
  std::lock_guard<std::mutex> lock(g_observer_mutex);
  g_observer = std::move(observer);
}

void notify_observer(std::string_view what) {
  Observer copy;
  {
    std::lock_guard<std::mutex> lock(g_observer_mutex);
    copy = g_observer;
  }
  if (copy) copy(what);
}

Json RunOutcome::to_json() const {
  Json j = Json::object();
  j["state"] = state_text(state);
  switch (state) {
    case State::WaitingApproval: j["action"] = action ? action->to_json() : Json(nullptr); break;
    case State::ObjectiveComplete: j["summary"] = text; break;
    case State::Blocked:
    case State::Stopped: j["reason"] = text; break;
    case State::StepLimit: j["steps"] = steps; break;
  }
  return j;
}

Engine::Engine(db::EngineDb& db, engineering::EngineeringStore& store, std::string objective_id, EventSink sink,
               PhaseTable phases, const CancelToken* cancel)
    : db_(db),
      store_(store),
      objective_id_(std::move(objective_id)),
      sink_(std::move(sink)),
      phases_(std::move(phases)),
      cancel_(cancel) {
  fail_final = [](Engine& e, const engineering::EngineeringObjective& objective,
                  const engineering::EngineeringTask& task, TaskRuntime& runtime, const std::string& reason) {
    return e.fail_task_final(objective, task, e.settings(), runtime, reason);
  };
}

TaskRuntime Engine::load_runtime(const std::string& task_id) {
  Json stored;
  try {
    stored = store_.runtime(task_id);
  } catch (const Error&) {
    return {};
  }
  // Decoded outside every lock; a damaged record starts the task afresh.
  try {
    return TaskRuntime::from_json(stored);
  } catch (const std::exception&) {
    return {};
  }
}

void Engine::save_runtime(const std::string& task_id, const TaskRuntime& runtime) {
  store_.set_runtime(task_id, redacted_for_storage(runtime).to_json());
  notify_observer("runtime");
}

void Engine::require_access(const std::string& workspace) const {
  if (access_) access_(workspace);
}

bool Engine::still_allowed(const std::string& workspace, const policy::RiskAssessment& risk,
                           const std::string& task_id, Allowed how) const {
  require_access(workspace);
  if (how == Allowed::ByUser) return true;
  return db_.with([&](db::Connection& c) {
    return policy::is_preapproved(c, risk, workspace, task_id, settings_.autonomous_approved_actions);
  });
}

Step Engine::step(const engineering::EngineeringObjective& objective, const engineering::EngineeringTask& task) {
  // Every phase reads or changes the workspace: one the user took out of access stops here,
  // with nothing changed.
  require_access(objective.workspace_path);
  TaskRuntime runtime = load_runtime(task.id);
  const std::string name = runtime.phase.empty() ? std::string("implement") : runtime.phase;
  std::optional<Step> result;
  std::optional<Error> failure;
  if (auto it = phases_.find(name); it != phases_.end()) {
    PhaseContext ctx{*this, objective, task, runtime};
    try {
      result = it->second(ctx);
    } catch (const Error& e) {
      failure = e;
    }
  } else {
    failure = Error("Unknown task phase " + name);
  }
  // A step cut short by quit leaves the record as last stored.
  if (cancelled()) throw Error(failure ? failure->what() : "Engine run stopped");
  save_runtime(task.id, runtime);
  if (failure) throw *failure;
  return std::move(*result);
}

void Engine::emit(const std::optional<std::string>& task_id, std::string_view kind, std::string_view summary,
                  const Json& detail) {
  if (cancelled()) return;
  events::EngineeringEvent event;
  try {
    event = events::record(db_, objective_id_, task_id, kind, summary, detail);
  } catch (const Error&) {
    return;
  }
  notify_observer("event");
  if (!sink_) return;
  std::lock_guard<std::mutex> lock(sink_mutex_);
  sink_(event);
}

}  // namespace bv::scheduler

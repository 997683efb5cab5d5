/*
 * Drives one objective until it completes, blocks, waits for a decision, is stopped or uses up its
 * step limit. Each pass rereads the tasks, picks or claims work, runs a step for it and turns the
 * result into either another pass or a final outcome. With two or more workers allowed and no
 * approval outstanding, a pass steps several tasks on threads; otherwise it steps one. When there
 * is nothing to step, the closing check decides how the objective ends. Settings, profiles and
 * resources are loaded before the first pass.
 */
#include <algorithm>
#include <atomic>
#include <thread>

#include "core/error.hpp"
#include "engine/locks.hpp"
#include "engine/scheduler.hpp"
#include "store/db.hpp"

namespace bv::scheduler {
namespace {

using engineering::EngineeringTask;
using engineering::TaskStatus;

}  // namespace

// A value under this key marks the integration as done: while it exists, finish_objective
// completes with it and does not call the finisher.
std::string integration_key(const std::string& objective_id) { return "objective_integration:" + objective_id; }

// No row gives nullopt, while a stored empty text is still a value and counts as a finished
// integration.
std::optional<std::string> integration_summary(db::EngineDb& db, const std::string& objective_id) {
  return db.with([&](db::Connection& c) -> std::optional<std::string> {
    auto st = c.prepare("SELECT value FROM engine_settings WHERE key = ?1");
    st.bind(1, integration_key(objective_id));
    if (!st.step()) return std::nullopt;
    return st.text(0);
  });
}

// The "parallel" key appears only for tasks claimed in a parallel round; for the others it is
// absent, not false.
void Engine::emit_started(const EngineeringTask& task, bool parallel) {
  Json detail = Json::object();
  detail["attempt"] = task.attempts;
  if (parallel) detail["parallel"] = true;
  emit(task.id, "task.started", "Started: " + task.title, detail);
}

// A result without a step means failure, with the reason in its error. parallel_round depends on
// this conversion, because an exception that leaves a std::thread's function terminates the
// program.
Engine::StepResult Engine::guarded_step(const engineering::EngineeringObjective& objective,
                                        const EngineeringTask& task) {
  try {
    return {step(objective, task), {}};
  } catch (const std::exception& e) {
    // A fault in a phase pauses the task like any error; the run itself stays usable.
    return {std::nullopt, e.what()};
  }
}

// Translates a step's result for the loop: nullopt means carry on, a value ends the run. Events
// are emitted here, after the step has returned, and so on the run's own thread even in a parallel
// round.
std::optional<RunOutcome> Engine::handle(const EngineeringTask& task, const StepResult& result) {
  if (!result.step) {
    emit(task.id, "task.failed", "Paused: " + result.error, Json::object());
    return RunOutcome::blocked(result.error);
  }
  const Step& s = *result.step;
  switch (s.kind) {
    case Step::Kind::Advanced:
    case Step::Kind::Completed: return std::nullopt;
    case Step::Kind::Waiting: {
      Json detail = Json::object();
      detail["actionId"] = s.action->id;
      detail["kind"] = s.action->kind;
      detail["risk"] = s.action->risk;
      emit(task.id, "tool.approval_required", s.action->reason, with_sorted_keys(detail));
      return RunOutcome::waiting(*s.action);
    }
    case Step::Kind::Blocked:
      emit(task.id, "objective.blocked", s.reason, Json::object());
      return RunOutcome::blocked(s.reason);
  }
  return std::nullopt;
}

std::optional<RunOutcome> Engine::parallel_round(const engineering::EngineeringObjective& objective,
                                                 const std::vector<EngineeringTask>& tasks,
                                                 const settings::EngineSettings& settings) {
  std::vector<EngineeringTask> round;
  // Tasks already under way come from the list read before the claim below, so a task claimed in
  // this round is not added twice.
  for (const auto& t : tasks)
    if (t.status == TaskStatus::Active || t.status == TaskStatus::Validating) round.push_back(t);
  std::vector<EngineeringTask> claimed = store_.claim_ready_tasks(objective_id_, settings.max_parallel_workers);
  for (const auto& t : claimed) emit_started(t, true);
  round.insert(round.end(), claimed.begin(), claimed.end());
  // Nothing is under way and nothing could be claimed, so another round would not get further.
  if (round.empty()) return finish_objective(objective, tasks, settings);

  // Sized in advance so that each thread writes only to its own element; the vector never grows
  // while threads run, and no lock is needed.
  std::vector<StepResult> results(round.size());
  // Hands out each index once. With three tasks and two threads, 0 and 1 go out first, whichever
  // thread is free takes 2, and the values 3 and 4 end the two loops.
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    cancel::Scope scope(cancel_);
    for (std::size_t i = next.fetch_add(1); i < round.size(); i = next.fetch_add(1))
      results[i] = guarded_step(objective, round[i]);
  };
  std::vector<std::thread> threads;
  const std::size_t n = std::min(round.size(), kRoundThreads);
  for (std::size_t i = 0; i < n; ++i) threads.emplace_back(worker);
  // The results may be read only after every join, which also makes the threads' writes visible
  // here.
  for (auto& t : threads) t.join();

  std::optional<RunOutcome> outcome;
  // Every result is handled, even once an outcome is known, so that no task's event is lost. The
  // first outcome in round order wins, not the first to finish: advanced, waiting, blocked returns
  // waiting.
  for (std::size_t i = 0; i < round.size(); ++i) {
    auto o = handle(round[i], results[i]);
    if (o && !outcome) outcome = std::move(o);
  }
  return outcome;
}

RunOutcome Engine::run_objective(std::uint32_t step_limit) {
  const engineering::EngineeringObjective objective = store_.get_objective(objective_id_);
  settings::EngineSettings settings;
  try {
    settings = db_.with([](db::Connection& c) { return settings::load(c); });
  } catch (const Error&) {
    settings = {};
  }
  settings_ = settings;
  // Without a provider factory the profiles and resources stay as they were. An error from the
  // profiles is not caught here and ends the run before any task is claimed.
  if (providers_) {
    profiles_ = startup_profiles(db_, *providers_);
    resources_ = startup_resources(*providers_);
  }
  try {
    recover_stale_locks(db_);
  } catch (const Error&) {
    // Stale leases also give way to the next task that asks.
  }
  std::uint32_t steps = 0;
  for (;;) {
    // Checked between passes only, so a step that has begun returns before the run stops here.
    if ((stop_ && stop_->load(std::memory_order_acquire)) || cancelled()) {
      emit(std::nullopt, "task.progress", "Stopped by user at a safe boundary", Json::object());
      return RunOutcome::stopped(std::string(kStoppedReason));
    }
    // Counts passes, not tasks: a parallel round uses one step however many tasks it runs. A limit
    // of 3 allows three passes and returns on the fourth; a limit of 0 returns before the tasks
    // are read.
    if (++steps > step_limit) return RunOutcome::step_limit(step_limit);
    const std::vector<EngineeringTask> tasks = store_.list_tasks(objective_id_);
    const bool any_waiting = std::any_of(tasks.begin(), tasks.end(),
                                         [](const auto& t) { return t.status == TaskStatus::WaitingApproval; });
    if (settings.max_parallel_workers >= 2 && !any_waiting) {
      if (auto outcome = parallel_round(objective, tasks, settings)) return std::move(*outcome);
      continue;
    }
    // Work already started, perhaps by an earlier run, is continued before a new task is claimed.
    auto in_flight = std::find_if(tasks.begin(), tasks.end(), [](const auto& t) { return engineering::in_flight(t.status); });
    std::optional<EngineeringTask> task;
    if (in_flight != tasks.end()) {
      task = *in_flight;
    } else {
      task = store_.claim_next_task(objective_id_);
      if (!task) return finish_objective(objective, tasks, settings);
      emit_started(*task, false);
    }
    if (auto outcome = handle(*task, guarded_step(objective, *task))) return std::move(*outcome);
  }
}

// Picks the ending once no task can be stepped. Failed or blocked tasks and pending ones are ruled
// out before any form of completion; one failed and two pending tasks give "2 task(s) are waiting
// on failed, blocked or exhausted dependencies".
RunOutcome Engine::finish_objective(const engineering::EngineeringObjective& objective,
                                    const std::vector<EngineeringTask>& tasks,
                                    const settings::EngineSettings& settings) {
  const auto pending = std::count_if(tasks.begin(), tasks.end(), [](const auto& t) { return t.status == TaskStatus::Pending; });
  const std::string waiting_reason =
      std::to_string(pending) + " task(s) are waiting on failed, blocked or exhausted dependencies";
  const bool stuck = std::any_of(tasks.begin(), tasks.end(), [](const auto& t) {
    return t.status == TaskStatus::Failed || t.status == TaskStatus::Blocked;
  });
  if (stuck)
    return RunOutcome::blocked(pending > 0 ? waiting_reason
                                           : std::string("A task failed or is blocked; reopen it after addressing the cause"));
  if (pending > 0) return RunOutcome::blocked(waiting_reason);
  // An empty list passes both tests above, so without this line it would go on to the integration
  // check.
  if (tasks.empty()) return RunOutcome::blocked("The objective has no tasks");
  // A stored summary means an earlier run got through integration; its text is reused and the
  // check is not repeated.
  if (auto summary = integration_summary(db_, objective.id)) return RunOutcome::complete(*summary);
  if (!finisher_) throw Error("The integration check is not available");
  return finisher_(*this, objective, tasks, settings);
}

}  // namespace bv::scheduler

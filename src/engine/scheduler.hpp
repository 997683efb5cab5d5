#pragma once
// The engine's step machinery: one step of a task loads its stored runtime, runs the
// phase the runtime names and stores the runtime again, also when the phase failed.
// A step reports to the run loop through `Step`, or throws bv::Error with its sentence.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "changes/diff.hpp"
#include "core/cancel.hpp"
#include "core/json.hpp"
#include "engine/pending_actions.hpp"
#include "engine/providers.hpp"
#include "engine/runtime.hpp"
#include "engineering/store.hpp"
#include "store/events.hpp"
#include "store/settings.hpp"
#include "workspace/commands.hpp"

namespace bv::db {
class EngineDb;
}

namespace bv::scheduler {

struct Step {
  enum class Kind { Advanced, Waiting, Completed, Blocked };
  Kind kind = Kind::Advanced;
  std::optional<PendingAction> action;  // Waiting
  std::string reason;                   // Blocked

  static Step advanced() { return {}; }
  static Step completed() { return {Kind::Completed, std::nullopt, {}}; }
  static Step waiting(PendingAction a) { return {Kind::Waiting, std::move(a), {}}; }
  static Step blocked(std::string why) { return {Kind::Blocked, std::nullopt, std::move(why)}; }
};

// The answer of one objective run; "state" first, then its one other key.
struct RunOutcome {
  enum class State { WaitingApproval, ObjectiveComplete, Blocked, Stopped, StepLimit };
  State state = State::Stopped;
  std::optional<PendingAction> action;  // WaitingApproval
  std::string text;                     // summary (ObjectiveComplete) or reason
  std::uint32_t steps = 0;              // StepLimit

  static RunOutcome waiting(PendingAction a) { return {State::WaitingApproval, std::move(a), {}, 0}; }
  static RunOutcome complete(std::string summary) { return {State::ObjectiveComplete, std::nullopt, std::move(summary), 0}; }
  static RunOutcome blocked(std::string reason) { return {State::Blocked, std::nullopt, std::move(reason), 0}; }
  static RunOutcome stopped(std::string reason) { return {State::Stopped, std::nullopt, std::move(reason), 0}; }
  static RunOutcome step_limit(std::uint32_t steps) { return {State::StepLimit, std::nullopt, {}, steps}; }

  Json to_json() const;
};

class Engine;

// What a phase works on: the runtime it changes in place and the run's copies of the
// objective and the claimed task.
struct PhaseContext {
  Engine& engine;
  const engineering::EngineeringObjective& objective;
  const engineering::EngineeringTask& task;
  TaskRuntime& runtime;
};

using Phase = std::function<Step(PhaseContext&)>;
// Keyed by the phase text; the awaiting phases each name their own entry.
using PhaseTable = std::map<std::string, Phase, std::less<>>;

using EventSink = std::function<void(const events::EngineeringEvent&)>;

// Called after every durable write of the engine with a short name of what was written
// ("runtime", "event", "action", ...). Process-wide; tests and the kill helper only.
using Observer = std::function<void(std::string_view what)>;
void set_observer(Observer observer);
void notify_observer(std::string_view what);

inline constexpr std::string_view kStoppedReason = "Stopped by user; state was preserved";
inline constexpr std::uint32_t kDefaultStepLimit = 60;
inline constexpr std::uint32_t kMaxStepLimit = 400;
// Steps of one parallel round run on at most this many threads.
inline constexpr std::size_t kRoundThreads = 4;

class Engine;
// How a run ends once nothing is in flight and nothing can be claimed: the objective's
// completion check, handed the task list of the turn.
using Finisher = std::function<RunOutcome(Engine&, const engineering::EngineeringObjective&,
                                          const std::vector<engineering::EngineeringTask>&,
                                          const settings::EngineSettings&)>;

// One objective run's engine. run_objective drives it on the calling thread; a parallel
// round runs its steps on threads of its own (kRoundThreads at most, run_loop.cpp), and
// the phases of those steps reach back into the engine. The round threads touch:
//   - db_ and store_, which are safe to share (each holds a Guarded connection);
//   - sink_, only through emit, one event at a time under sink_mutex_;
//   - and only read objective_id_, phases_, cancel_, stop_, access_, settings_, providers_,
//     profiles_, resources_ and fail_final, which nothing changes while a round runs.
// finisher_ and the setters belong to the calling thread, before or between rounds.
class Engine {
public:
  Engine(db::EngineDb& db, engineering::EngineeringStore& store, std::string objective_id, EventSink sink,
         PhaseTable phases, const CancelToken* cancel = nullptr);

  // The folder-access gate (the session store's in the application), looked up again before
  // each phase, worker command, validator and apply. None: no such check (scripted runs).
  void set_access(workspace::Authorizer access) { access_ = std::move(access); }
  // Throws the gate's sentence once the user took the workspace out of the allowed folders.
  void require_access(const std::string& workspace) const;
  // What let an act go ahead: the user's answer to the card that showed it, or a grant.
  enum class Allowed { ByUser, ByGrant };
  // Whether the act may go ahead now. The access is looked up again (its sentence thrown);
  // an act a grant let through needs a grant that still covers `risk`, read afresh, since
  // the user may revoke it at any moment. The user's own answer is not taken back so.
  bool still_allowed(const std::string& workspace, const policy::RiskAssessment& risk, const std::string& task_id,
                     Allowed how) const;
  // The run's stop request, read at the top of every turn (none: never stopped).
  void set_stop_flag(const std::atomic<bool>* stop) { stop_ = stop; }
  bool stop_requested() const { return stop_ && stop_->load(std::memory_order_acquire); }
  void set_finisher(Finisher finisher) { finisher_ = std::move(finisher); }
  // The run's model providers. With none the run makes no model checks at its start and
  // has no profiles (runs of scripted phases).
  void set_providers(std::shared_ptr<const ProviderFactory> providers) { providers_ = std::move(providers); }
  const ProviderFactory* providers() const { return providers_.get(); }
  // The profiles and memory picture read when the run started.
  const std::vector<router::ModelProfile>& profiles() const { return profiles_; }
  const router::ResourceSnapshot& resources() const { return resources_; }

  // Turns until an outcome or `step_limit` turns (1 to 400). Throws bv::Error with the
  // text of a store or claim failure; a step's own error ends the run blocked.
  RunOutcome run_objective(std::uint32_t step_limit);
  // The end of a run with nothing left to work: blocked by failed or stuck work, the
  // stored integration summary, or the finisher's answer.
  RunOutcome finish_objective(const engineering::EngineeringObjective& objective,
                              const std::vector<engineering::EngineeringTask>& tasks,
                              const settings::EngineSettings& settings);

  db::EngineDb& db() { return db_; }
  engineering::EngineeringStore& store() { return store_; }
  const std::string& objective_id() const { return objective_id_; }
  // True once the run's call was cancelled (quit or a dropped call): nothing more is stored.
  bool cancelled() const { return cancel::requested(cancel_); }
  const CancelToken* cancel_token() const { return cancel_; }

  // Never fails: a missing task, a database error or a record that does not decode
  // gives the empty record.
  TaskRuntime load_runtime(const std::string& task_id);
  // "Task runtime state is too large", "Engineering task was not found" or the database's text.
  void save_runtime(const std::string& task_id, const TaskRuntime& runtime);

  // "Unknown task phase {}" for a phase the table lacks; a failed save wins over the
  // phase's result. Once the call is cancelled the runtime is not stored again.
  Step step(const engineering::EngineeringObjective& objective, const engineering::EngineeringTask& task);

  // Parks the task on a new action: the runtime names it before the task's status
  // changes, so a stop between the two loses nothing. `commands_digest` as in
  // create_action.
  Step wait(const engineering::EngineeringObjective& objective, const engineering::EngineeringTask& task,
            TaskRuntime& runtime, const std::string& waiting_phase, const std::string& kind, const Json& payload,
            const policy::RiskAssessment& risk, const std::string& reason,
            const std::optional<std::string>& commands_digest = std::nullopt);
  // The step of a waiting phase: the decision moves the task on, once.
  Step resume_after_approval(const engineering::EngineeringObjective& objective,
                             const engineering::EngineeringTask& task, TaskRuntime& runtime);
  // One attempt failed: the failure becomes the next attempt's evidence. Never fails.
  void record_failure(const engineering::EngineeringTask& task, TaskRuntime& runtime, const std::string& failure,
                      const std::string& note);
  // The task passed: completed with its evidence, its notes stored, its leases released.
  // Throws the store's refusal, and nothing else is written then.
  Step complete(const engineering::EngineeringObjective& objective, const engineering::EngineeringTask& task,
                const settings::EngineSettings& settings, TaskRuntime& runtime);
  // The task failed for good: `Blocked` with the reason. Throws the store's refusal.
  Step fail_task_final(const engineering::EngineeringObjective& objective, const engineering::EngineeringTask& task,
                       const settings::EngineSettings& settings, TaskRuntime& runtime, const std::string& reason);
  // What a declined manual acceptance runs; the final failure unless a test replaces it.
  std::function<Step(Engine&, const engineering::EngineeringObjective&, const engineering::EngineeringTask&,
                     TaskRuntime&, const std::string& reason)>
      fail_final;
  // The run's settings as loaded when it started.
  const settings::EngineSettings& settings() const { return settings_; }
  void set_settings(settings::EngineSettings s) { settings_ = std::move(s); }
  // Runs one validator in the workspace, with `environment` ("NAME=value") set on top of the
  // commands' own; a stop of the run ends it with its process group and throws "Validation
  // stopped by user". One that cannot start is a skipped check.
  validation::CheckResult run_validator(const std::string& workspace, const validation::Validator& validator,
                                        const settings::EngineSettings& settings,
                                        const std::vector<std::string>& environment = {});
  // The diffs of the task's applied change sets, shortened past 40,000 bytes. Never fails.
  std::string changed_diffs(const TaskRuntime& runtime);
  // The deterministic diff checks over the task's writes, rolled-back change sets
  // included. Never fails.
  std::vector<diff::DiffIssue> diff_issues(const TaskRuntime& runtime);

  // Records the event and hands it to the sink, one event at a time; a failed recording
  // is dropped silently.
  void emit(const std::optional<std::string>& task_id, std::string_view kind, std::string_view summary,
            const Json& detail);

private:
  struct StepResult {
    std::optional<Step> step;
    std::string error;
  };
  // What the loop makes of one step's result: an outcome ends the run.
  std::optional<RunOutcome> handle(const engineering::EngineeringTask& task, const StepResult& result);
  StepResult guarded_step(const engineering::EngineeringObjective& objective,
                          const engineering::EngineeringTask& task);
  std::optional<RunOutcome> parallel_round(const engineering::EngineeringObjective& objective,
                                           const std::vector<engineering::EngineeringTask>& tasks,
                                           const settings::EngineSettings& settings);
  void emit_started(const engineering::EngineeringTask& task, bool parallel);
  // A project-memory note with its title fitted to the store's bound; a refusal is dropped.
  void add_note(const std::string& workspace, const std::string& kind, std::string_view title, std::string_view body);

  db::EngineDb& db_;
  engineering::EngineeringStore& store_;
  std::string objective_id_;
  EventSink sink_;
  PhaseTable phases_;
  const CancelToken* cancel_;
  std::mutex sink_mutex_;  // held by emit around each call of sink_, from any round thread
  const std::atomic<bool>* stop_ = nullptr;
  workspace::Authorizer access_;
  settings::EngineSettings settings_;
  Finisher finisher_;
  std::shared_ptr<const ProviderFactory> providers_;
  std::vector<router::ModelProfile> profiles_;
  router::ResourceSnapshot resources_;
};

// The stored integration summary of a completed objective, if any. Throws bv::Error.
std::optional<std::string> integration_summary(db::EngineDb& db, const std::string& objective_id);
// The engine settings key under which that summary is stored.
std::string integration_key(const std::string& objective_id);

}  // namespace bv::scheduler

/*
 * Binds the engine's calls to the dispatcher: a command reads its arguments, looks up the stores
 * in the application state when it runs, and answers with JSON. A run goes from the objective's
 * record through authorisation of its workspace and admission to a scheduler engine, whose events
 * stream to the caller's channel while the call waits for the outcome. Two signals reach that
 * engine: the stop flag shared through `EngineRun`, which stop_objective raises, and the run's own
 * token, which a small thread cancels once the call's token is. The other commands work without
 * admitting a run here.
 */
#include "engine/engine_commands.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "agent/engine_run.hpp"
#include "core/error.hpp"
#include "core/redact.hpp"
#include "core/utf8.hpp"
#include "engine/approval_view.hpp"
#include "engine/explain_finding.hpp"
#include "engine/integration.hpp"
#include "engine/phases.hpp"
#include "engineering/store.hpp"
#include "exec/processes.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "store/db.hpp"
#include "store/history.hpp"
#include "store/settings.hpp"
#include "workspace/project_index.hpp"

namespace bv::engine_commands {
namespace {

// The phases of a run on the application's services; models are reached through the run's
// providers.
scheduler::PhaseTable app_phases(const ipc::AppState& state, const EngineServices& services) {
  auto phase_services = std::make_shared<scheduler::PhaseServices>();
  // The index and the supervisor are looked up with `try_get`, unlike the stores the commands
  // fetch with `get`. Without a `data_dir` the artifacts path keeps its default.
  phase_services->index = state.try_get<project_index::ProjectIndex>();
  phase_services->supervisor = state.try_get<processes::ProcessSupervisor>();
  if (services.data_dir) phase_services->artifacts = services.data_dir() / "artifacts";
  return scheduler::phase_table(std::move(phase_services));
}

// A run's own token: raised when its call's is (a quit), and by deleting the objective
// (end_objective_run), which cannot raise the call's. A forwarder reads the call's token.
class RunToken {
public:
  // `call` may be null; otherwise it must outlive this object, because the thread keeps reading
  // it. The thread starts during construction and may cancel `token_` at once, which works because
  // `token_` is declared, and so built, before `forward_`.
  explicit RunToken(const CancelToken* call)
      : forward_([this, call](std::stop_token stop) {
          std::mutex mu;  // only for the wait below
          std::condition_variable_any woken;
          std::unique_lock<std::mutex> lock(mu);
          while (!stop.stop_requested()) {
            // Nothing notifies `woken`: the wait looks at the call's token about every 50 ms, so a
            // quit is passed on within roughly that time. The jthread's destructor requests a
            // stop, which ends the wait at once, so a finished run isn't held up for the rest of
            // an interval.
            if (woken.wait_for(lock, stop, std::chrono::milliseconds(50), [call] { return call && call->cancelled(); })) {
              token_.cancel();
              return;
            }
          }
        }) {}
  CancelToken* get() { return &token_; }

private:
  CancelToken token_;
  std::jthread forward_;  // declared last: stopped and joined before the token goes
};

}  // namespace

std::shared_ptr<const scheduler::ProviderFactory> default_providers(const settings::EngineSettings& settings) {
  return std::make_shared<scheduler::DefaultProviders>(settings.external_ai_providers);
}

std::uint32_t step_limit(std::optional<std::uint64_t> max_steps) {
  if (!max_steps) return scheduler::kDefaultStepLimit;
  // Clamped while still 64 bits wide, then narrowed: 4294967297 becomes the maximum, where
  // narrowing first would have turned it into 1.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*max_steps, 1, scheduler::kMaxStepLimit));
}

scheduler::ResumeSummary project_resume(const ipc::AppState& state, const std::string& workspace_path) {
  // The summary is asked for with the path the authorisation returns, not the one the caller gave.
  const std::string workspace = state.get<history::SessionStore>().authorize_workspace(workspace_path);
  return scheduler::resume_summary(state.get<db::EngineDb>(), state.get<engineering::EngineeringStore>(), workspace);
}

void register_engine_commands(ipc::Dispatcher& d, const ipc::AppState& state, EngineServices services) {
  // One immutable copy, shared by the handlers that need it, so it lives as long as they do.
  auto svc = std::make_shared<const EngineServices>(std::move(services));
  const ipc::AppState* st = &state;

  d.bind("run_objective", [st, svc](const ipc::Args& a) {
    auto& store = st->get<engineering::EngineeringStore>();
    auto& engine_db = st->get<db::EngineDb>();
    auto& run = st->get<EngineRun>();
    const std::string objective_id = a.text("objectiveId");
    const engineering::EngineeringObjective objective = store.get_objective(objective_id);
    auto& sessions = st->get<history::SessionStore>();
    // Comes before the admission, so an unknown objective or a refused folder throws without
    // having taken a run's place.
    sessions.authorize_workspace(objective.workspace_path);
    // Declared before `admitted` and `engine`, which both receive its pointer: locals go in
    // reverse order, so the token outlives them, also when the run throws.
    RunToken run_cancel(a.cancel_token());
    RunAdmission admitted(run, objective_id, run_cancel.get());

    ipc::ChannelPtr channel = a.channel("onEvent");
    // A closed panel does not end the run: its events stay readable from the log.
    scheduler::EventSink sink = [channel](const events::EngineeringEvent& e) {
      if (channel && !channel->gone()) channel->send(e.to_json());
    };
    scheduler::Engine engine(engine_db, store, objective_id, std::move(sink),
                             svc->phases ? svc->phases() : app_phases(*st, *svc), run_cancel.get());
    engine.set_stop_flag(&run.stop_requested);
    engine.set_access([&sessions](const std::string& path) { return sessions.authorize_workspace(path); });
    engine.set_finisher(svc->finisher ? svc->finisher : scheduler::Finisher(&scheduler::integration_check));
    // The settings are read for each run, so a change made during a run counts from the next one.
    if (svc->providers) engine.set_providers(svc->providers(settings::settings_of(engine_db)));
    const scheduler::RunOutcome outcome = engine.run_objective(step_limit(a.opt_uint("maxSteps")));
    Json answer = outcome.to_json();
    // Replaces the plain action that `to_json` may have written with the form the card shows.
    if (outcome.action) answer["action"] = scheduler::shown_action(store, *outcome.action);
    return answer;
  });

  d.bind("stop_objective", [st](const ipc::Args& a) {
    auto& run = st->get<EngineRun>();
    // With `worktreeOf`, only that objective's worktree command under way stops: making or
    // merging a worktree can wait on a server that never answers.
    if (const auto objective_id = a.opt_text("worktreeOf")) {
      stop_worktree_commands(run, *objective_id);
    } else {
      // The flag belongs to the shared `EngineRun`, not to one objective, so this branch needs no
      // id.
      run.stop_requested.store(true, std::memory_order_release);
      stop_worktree_commands(run);
    }
    // Tells whether a run was active at this moment. The command does not wait for it to end, so
    // true can still be the answer right after a stop.
    return Json(run.active.load(std::memory_order_acquire));
  });

  d.bind("decide_pending_action", [st](const ipc::Args& a) {
    auto& engine_db = st->get<db::EngineDb>();
    auto& sessions = st->get<history::SessionStore>();
    const scheduler::PendingAction action = scheduler::get_action(engine_db, a.text("id"));
    if (!action.objective_id) throw Error("Action has no objective");
    const auto objective = st->get<engineering::EngineeringStore>().get_objective(*action.objective_id);
    // The action leads to its objective and that to the workspace; a refusal here throws before
    // anything is decided, so the action stays as it was.
    const std::string workspace = sessions.authorize_workspace(objective.workspace_path);
    const std::string scope = a.text("scope");
    scheduler::PendingAction decided = scheduler::decide_action(engine_db, action.id, a.boolean("approve"), scope,
                                                                a.opt_text("confirmation"), workspace);
    // Cut to the log's limits so a long reason never fails a decision already stored.
    sessions.log_permission(decided.id, "engine " + decided.kind, decided.status,
                            redact::redact_to_fit(utf8::take_chars(decided.reason, 4000), history::kMaxTargetBytes),
                            redact::redact_to_fit("scope " + scope + "; risk " + decided.risk, history::kMaxDetailBytes));
    return decided.to_json();
  });

  d.bind("project_resume", [st](const ipc::Args& a) { return project_resume(*st, a.text("workspacePath")).to_json(); });

  d.bind("explain_finding", [st, svc](const ipc::Args& a) {
    FindingInput finding;
    try {
      finding = FindingInput::from_json(a.record("finding"));
    } catch (const Error& e) {
      // Rewords a malformed finding as an argument error naming the field and the command.
      throw Error(ipc::invalid_args_sentence("finding", a.command(), e.what()));
    }
    ipc::ChannelPtr channel = a.channel("onText");
    // A window that went away drops the text; the answer is still returned.
    auto send = [channel](std::string_view piece) {
      if (!channel || channel->gone()) return;
      // A failed send loses that piece of text; the exception must not reach `explain_finding`,
      // where it would cut the explanation short.
      try {
        channel->send(Json(std::string(piece)));
      } catch (const std::exception&) {
      }
    };
    // Takes the call's own token directly, with no `RunToken`, since no objective's run is behind
    // it.
    return Json(explain_finding(st->get<db::EngineDb>(), finding, a.text("diff"), a.opt_text("language"), send,
                                a.cancel_token(), svc->explain_seams));
  });

  d.bind("list_pending_actions", [st](const ipc::Args& a) {
    auto& store = st->get<engineering::EngineeringStore>();
    // Starts as an array, so with nothing pending the answer is `[]` and not null.
    Json out = Json::array();
    for (const auto& action : scheduler::list_pending(st->get<db::EngineDb>(), a.opt_text("objectiveId")))
      out.push_back(scheduler::shown_action(store, action));
    return out;
  });
}

}  // namespace bv::engine_commands

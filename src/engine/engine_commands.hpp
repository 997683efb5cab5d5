#pragma once
// The engine's run commands: run an objective to an outcome, stop it at a safe point,
// list the decisions that wait for the user.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "engine/resume.hpp"
#include "engine/scheduler.hpp"
#include "models/provider.hpp"

namespace bv::ipc {
class AppState;
class Dispatcher;
}  // namespace bv::ipc

namespace bv::engine_commands {

struct EngineServices {
  // The phase table of each run (the built phases when empty); a phase missing from it
  // fails its step.
  std::function<scheduler::PhaseTable()> phases;
  // The objective's completion check once all work is done (the integration check when empty).
  scheduler::Finisher finisher;
  // The folder whose "artifacts" subfolder takes the browser check's screenshots (none: kept nowhere).
  std::function<std::filesystem::path()> data_dir;
  // The model providers of each run, given the settings read when it was admitted. None:
  // the run makes no model checks at its start (scripted phases).
  std::function<std::shared_ptr<const scheduler::ProviderFactory>(const settings::EngineSettings&)> providers;
  // Where a finding's explanation reaches the model servers.
  provider::Seams explain_seams;
};

// The application's providers: `scheduler::DefaultProviders` with the run's
// external-provider setting.
std::shared_ptr<const scheduler::ProviderFactory> default_providers(const settings::EngineSettings& settings);

// `maxSteps` as given: none is 60, 0 is 1, above 400 is 400.
std::uint32_t step_limit(std::optional<std::uint64_t> max_steps);

// The resume summary of an authorised workspace, for its canonical path.
scheduler::ResumeSummary project_resume(const ipc::AppState& state, const std::string& workspace_path);

// Binds run_objective, stop_objective, list_pending_actions, decide_pending_action,
// project_resume and explain_finding. `state` must outlive
// the dispatcher; the stores are looked up when a command runs. The actions that
// run_objective and list_pending_actions answer with are in the card's form
// (scheduler::shown_action).
void register_engine_commands(ipc::Dispatcher& dispatcher, const ipc::AppState& state, EngineServices services);

}  // namespace bv::engine_commands

#pragma once
// The phases of an engineering task after its claim: implement (the worker model proposes
// a change set), apply, worker commands, validate and review. Each runs as one step on the
// task's stored runtime; what a phase needs beyond the engine comes in `PhaseServices`.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/browser_check.hpp"
#include "engine/scheduler.hpp"
#include "models/provider.hpp"
#include "models/router.hpp"

namespace bv::project_index {
class ProjectIndex;
}
namespace bv::processes {
class ProcessSupervisor;
}

namespace bv::scheduler {

struct PhaseServices {
  project_index::ProjectIndex* index = nullptr;        // may be null
  processes::ProcessSupervisor* supervisor = nullptr;  // may be null: no browser check
  std::optional<std::filesystem::path> artifacts;
  BrowserCheckOptions browser;
  // Where models are reached when the engine has no providers of its own (a run's providers
  // bring the profiles and memory picture read at its start); throws bv::Error.
  std::function<provider::ProviderHandle(const router::ModelSelection&)> provider;
  std::vector<router::ModelProfile> profiles;
  router::ResourceSnapshot resources;
};

// The routing inputs and providers of a phase: the run's own, else the services'.
const std::vector<router::ModelProfile>& route_profiles(const Engine& engine, const PhaseServices& services);
const router::ResourceSnapshot& route_resources(const Engine& engine, const PhaseServices& services);
provider::ProviderHandle provider_for(const Engine& engine, const PhaseServices& services,
                                      const router::ModelSelection& selection);

Step implement(PhaseContext& ctx, const PhaseServices& services);
Step apply_changes(PhaseContext& ctx, const PhaseServices& services);
Step run_worker_commands(PhaseContext& ctx, const PhaseServices& services);
Step validate(PhaseContext& ctx, const PhaseServices& services);
Step review(PhaseContext& ctx, const PhaseServices& services);

// 3 for a risk of R4 or R5, else 2 from complexity 4 (the last model's or the task's), else 1.
std::uint8_t validation_tier(const engineering::EngineeringTask& task, const TaskRuntime& runtime);

// The development-server check of the validate phase; none without a supervisor.
std::optional<validation::CheckResult> run_browser_check(PhaseContext& ctx, const PhaseServices& services);

// Every phase of a task: those above, completion and the waiting phases.
PhaseTable phase_table(std::shared_ptr<const PhaseServices> services);

// A model call that ends with the run's call when the application quits.
std::string generate(const Engine& engine, const provider::ProviderHandle& handle, const std::string& model,
                     const provider::ModelRequest& request);

// One "{} (+{} −{})" per file change, joined by ", ".
std::string change_list(const changeset::ChangeSet& changes);

// A SHA-256 of the change set as its card shows it: an approval of that card covers this set
// and no other.
std::string changeset_digest(const changeset::ChangeSet& changes);
// Parks the task on the user's decision about its prepared change set ("await_edit").
Step wait_for_edit(PhaseContext& ctx, const changeset::ChangeSet& changes, const std::string& summary,
                   const std::string& model);

}  // namespace bv::scheduler

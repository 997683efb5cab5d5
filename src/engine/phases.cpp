/*
 * Maps phase names to the functions that run them and decides where a phase gets its models. An
 * engine with providers of its own supplies the handle, the profiles and the memory picture
 * together; otherwise all three come from the services, so a selection is not made from one source
 * and served by the other.
 */
#include "engine/phases.hpp"

#include <optional>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace bv::scheduler {

const std::vector<router::ModelProfile>& route_profiles(const Engine& engine, const PhaseServices& services) {
  return engine.providers() ? engine.profiles() : services.profiles;
}

const router::ResourceSnapshot& route_resources(const Engine& engine, const PhaseServices& services) {
  return engine.providers() ? engine.resources() : services.resources;
}

provider::ProviderHandle provider_for(const Engine& engine, const PhaseServices& services,
                                      const router::ModelSelection& selection) {
  if (engine.providers()) return engine.providers()->provider(selection);
  if (!services.provider) throw Error("No model provider is available");
  return services.provider(selection);
}

std::string generate(const Engine& engine, const provider::ProviderHandle& handle, const std::string& model,
                     const provider::ModelRequest& request) {
  // The HTTP client watches the thread's current token; a phase may run on a thread that
  // has none of its own.
  std::optional<cancel::Scope> scope;
  // `scope` is declared outside the condition so that the token stays in place until the model
  // call returns. A thread already carrying the engine's token is left as it is.
  if (engine.cancel_token() && cancel::current() != engine.cancel_token()) scope.emplace(engine.cancel_token());
  return handle.generate(model, request);
}

PhaseTable phase_table(std::shared_ptr<const PhaseServices> services) {
  PhaseTable p;
  auto bind = [&](Step (*phase)(PhaseContext&, const PhaseServices&)) {
    // Each entry holds its own copy of the shared pointer, so the services live as long as the
    // table, beyond this function's return.
    return [services, phase](PhaseContext& ctx) { return phase(ctx, *services); };
  };
  p["implement"] = bind(&implement);
  p["apply"] = bind(&apply_changes);
  p["commands"] = bind(&run_worker_commands);
  p["validate"] = bind(&validate);
  p["review"] = bind(&review);
  p["complete"] = [](PhaseContext& ctx) {
    return ctx.engine.complete(ctx.objective, ctx.task, ctx.engine.settings(), ctx.runtime);
  };
  // The waiting phases share one handler, which gets the stored runtime along with the task.
  for (const char* phase : {"await_edit", "await_commands", "await_validation", "await_acceptance"})
    p[phase] = [](PhaseContext& ctx) { return ctx.engine.resume_after_approval(ctx.objective, ctx.task, ctx.runtime); };
  return p;
}

}  // namespace bv::scheduler

/*
 * Runs a preview deployment in two steps joined by a plan id. Preparing authorizes the workspace
 * and builds a plan through the shared store; deploying takes that plan, selects the token,
 * uploads and records the outcome, while discarding drops the plan. Events are optional: without
 * an engine database, or when recording fails, the deployment still goes ahead.
 */
#include "web/deploy/deploy_commands.hpp"

#include <memory>

#include "exec/policy.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "store/netlog.hpp"

namespace bv::deploy_commands {

namespace {

void record(db::EngineDb* engine, std::string_view kind, const std::string& summary, const Json& detail) {
  if (!engine) return;
  try {
    events::record(*engine, std::nullopt, std::nullopt, kind, summary, detail);
  } catch (const Error&) {
    // The deployment goes on without its event.
  }
}

Json deploy_preview(ipc::AppState& state, const Services& svc, const ipc::Args& a) {
  using namespace vercel_deploy;
  const DeployPlan plan = state.get<DeployStore>().take(a.text("planId"));
  // Checked before the token is looked up and before approval is recorded, so a refused plan
  // leaves no event.
  if (!plan.blocked.empty() || plan.files.empty()) throw Error("This plan has blocked files or nothing to upload");
  auto token = credentials::select(svc.keys, credentials::kVercelToken);
  if (!token) throw Error("No Vercel token is configured; save one in Settings › Agent › Vercel");
  db::EngineDb* engine = state.try_get<db::EngineDb>();
  Json paths = Json::array();
  for (const auto& f : plan.files) paths.push_back(f.path);
  // Recorded before the upload starts, so the approval and its file list remain even if the
  // deployment fails.
  record(engine, "deploy.approved",
         "User approved a Vercel preview of " + plan.project_name + " (" + std::to_string(plan.files.size()) +
             " files)",
         Json{{"project", plan.project_name}, {"files", paths}});
  // A copy, because the services are shared and constant across calls while the cancel token
  // belongs to this one.
  DeployConfig config = svc.deploy;
  config.cancel = a.cancel_token();
  try {
    DeployResult result = netlog::with_purpose("vercel preview deploy: " + plan.project_name,
                                               [&] { return deploy(plan, token->value, config); });
    record(engine, "deploy.completed", "Vercel preview " + result.state + " → " + result.url, to_json(result));
    return to_json(result);
  } catch (const Error& e) {
    // The token is stripped once, and the same cleaned text goes to both the event and the caller.
    const std::string safe = credentials::safe_error(e.what(), token->value);
    record(engine, "deploy.failed", "Vercel preview of " + plan.project_name + " failed", Json{{"error", safe}});
    throw Error(safe);
  }
}

}  // namespace

void register_commands(ipc::Dispatcher& d, ipc::AppState& state, Services services) {
  auto svc = std::make_shared<const Services>(std::move(services));
  // The handlers keep this plain pointer, so the application state must outlive them.
  ipc::AppState* st = &state;
  d.bind("vercel_prepare_preview", [st, svc](const ipc::Args& a) {
    // A refusal throws here, before any plan is prepared; from here on the authorized path is
    // used, not the caller's text.
    const std::string workspace = svc->authorize(a.text("workspacePath"));
    vercel_deploy::PrepareOptions options;
    options.keys = svc->keys;
    options.is_protected = [](const std::filesystem::path& p) { return policy::is_protected_location(p); };
    options.cancel = a.cancel_token();
    auto plan = vercel_deploy::prepare_preview_plan(st->get<vercel_deploy::DeployStore>(), st->try_get<db::EngineDb>(),
                                                    workspace, options);
    return vercel_deploy::to_json(plan);
  });
  d.bind("vercel_deploy_preview", [st, svc](const ipc::Args& a) { return deploy_preview(*st, *svc, a); });
  d.bind("vercel_discard_preview", [st](const ipc::Args& a) {
    st->get<vercel_deploy::DeployStore>().discard(a.text("planId"));
    return Json(nullptr);
  });
}

}  // namespace bv::deploy_commands

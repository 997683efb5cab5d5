/*
 * Runs one chat task from the command's arguments to a serialised result, and builds the tool
 * bindings the agent loop calls. run_task makes its refusals and tries the local-time answer
 * first, then authorises the workspace and checks a planned task, and only then takes the gate,
 * under which it gathers path hints, reads the model's window and calls the loop. Edit and command
 * proposals go to the permission log once the gate is free. app_handle and bound_deploy_tools
 * capture a pointer to the application state and look stores up at call time, so a store
 * registered later is still found.
 */
#include "agent/run_task.hpp"

#include <algorithm>

#include "agent/blocking.hpp"
#include "changes/edits.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "engineering/store.hpp"
#include "exec/permissions.hpp"
#include "core/redact.hpp"
#include "exec/policy.hpp"
#include "ipc/startup.hpp"
#include "models/model.hpp"
#include "models/profiles.hpp"
#include "store/db.hpp"
#include "store/history.hpp"
#include "web/browser/browser.hpp"
#include "web/fetch/page.hpp"
#include "web/audit/site_audit.hpp"
#include "web/deploy/vercel_deploy.hpp"
#include "workspace/project_index.hpp"

namespace bv::agent {

namespace {

constexpr std::size_t kTaskLimit = 16000;  // bytes

// Hints are optional, so this returns an empty list when there is no workspace, no source for
// paths, no value from the wait, or an ordinary failure. Only a cancellation leaves it as an
// exception. The job captures copies of the strings and of the service function, so it does not
// depend on the caller's references while it runs on its own.
std::vector<std::string> relevant_paths(const TaskDeps& deps, const TaskServices& services,
                                        const std::string& workspace, const std::string& task,
                                        const CancelToken* stop) {
  if (workspace.empty() || (!deps.index && !services.relevant_paths)) return {};
  project_index::ProjectIndex* index = deps.index;
  blocking::JobToken token;
  try {
    // A stop or the time limit raises the job's token, and the index work ends with it.
    auto paths = blocking::await<std::vector<std::string>>(
        [index, workspace, task, find = services.relevant_paths, t = token.token]() -> std::vector<std::string> {
          cancel::Scope scope(t.get());
          if (find) return find(workspace, task);
          // The refresh comes before the query so that the paths reflect the current workspace. If
          // it fails, the job gives no hints at all rather than asking an index that may be out of
          // date.
          if (project_index::index_refresh_due(workspace)) {
            try {
              index->refresh(workspace, t.get());
            } catch (...) {
              log::ignored_failure("refreshing the project index for relevant files");
              return {};
            }
          }
          return index->relevant_paths(workspace, task, t.get());
        },
        services.relevant_limit, stop, token);
    return paths ? std::move(*paths) : std::vector<std::string>{};
  } catch (const model::StreamCancelled&) {
    // Rethrown ahead of the catch-all below, which would otherwise turn a stop into an empty hint
    // list and let the task carry on.
    throw;
  } catch (...) {
    log::ignored_failure("finding relevant files");  // the task goes on without hints
    return {};
  }
}

// The window the profiles give the model: the largest among the enabled local-server
// profiles of that name; none when no profile names it or they cannot be read.
std::uint32_t profile_window(const TaskDeps& deps, const std::string& model_name) {
  // Zero stands for "no window known" and is returned alike for a missing handle, a missing
  // database, a read error and a model without a matching profile.
  if (!deps.app || !deps.app->engine) return 0;
  try {
    db::EngineDb* engine = deps.app->engine();
    if (!engine) return 0;
    std::uint32_t window = 0;
    // Several profiles may name the same model, so the maximum is kept: with windows of 8192 and
    // 32768 the result is 32768, whichever is loaded first.
    for (const auto& p : engine->with([](db::Connection& c) { return router::load_profiles(c); }))
      if (p.enabled && p.provider_id == "ollama" && p.model == model_name) window = std::max(window, p.context_window);
    return window;
  } catch (const Error&) {
    log::ignored_failure("reading the model profiles");  // the floor window then
    return 0;
  }
}

}  // namespace

// Trimming serves only the emptiness test. The size is taken from the untrimmed text, so
// surrounding blanks count: 16000 bytes pass and 16001 are refused.
void require_task_text(const std::string& task) {
  if (text::trim(task).empty() || task.size() > kTaskLimit) throw Error(std::string(kTaskLengthSentence));
}

TaskResult run_task(const TaskDeps& deps, const TaskServices& services, const std::string& model_name,
                    const std::string& task, const std::string& workspace_path,
                    const std::optional<std::string>& engineering_task_id, const ipc::ChannelPtr& on_progress) {
  // The cheap refusals first: a model that is not installed, then an empty or oversized text.
  model::require_installed(services.agent.model, model_name, kModelNotInstalled);
  require_task_text(task);
  // The local-time shortcut: no gate, no workspace check, no progress.
  if (auto reply = local_time_answer(task, services.agent.clock())) {
    TaskResult r;
    r.answer = *reply;
    return r;
  }
  // The workspace, authorised before anything reads it.
  std::string workspace;
  // A planned task enters this block even with a blank path, so it cannot skip authorisation. A
  // plain task with a blank path goes on with an empty workspace and needs no session store here.
  if (!text::trim(workspace_path).empty() || engineering_task_id) {
    if (!deps.sessions) throw Error("Session store unavailable");
    workspace = deps.sessions->authorize_workspace(workspace_path);
  }
  // A planned task runs only in its objective's workspace and only while active.
  if (engineering_task_id) {
    if (!deps.engineering) throw Error("Engineering task was not found");
    const engineering::EngineeringObjective objective = deps.engineering->objective_for_task(*engineering_task_id);
    // The comparison uses the path that authorize_workspace returned, not the caller's argument,
    // so the objective's stored path has to match that returned form exactly.
    if (objective.workspace_path != workspace) throw Error("Planned task does not belong to this workspace");
    const auto tasks = deps.engineering->list_tasks(objective.id);
    // Points into the local list of tasks, so it is valid only inside this block.
    const engineering::EngineeringTask* found = nullptr;
    for (const auto& t : tasks)
      if (t.id == *engineering_task_id) found = &t;
    if (!found) throw Error("Planned task was not found");
    if (found->status != engineering::TaskStatus::Active)
      throw Error("Planned task must be active before execution");
    if (engineering::is_inspection_only(found->title))
      throw Error(
          "This saved inspection-only task cannot propose edits or commands. Create a new implementation plan; no "
          "workspace change was made");
  }

  // The gate, raced against the stop signal; freed before anything is logged.
  TaskResult result = run_gated(deps.gate, kTaskStopped, [&](ActiveTaskGuard& job) {
    const CancelToken* stop = job.stop();
    // Events pass through the job's guard, which drops them after a stop. The lambda holds
    // references to the guard and the channel, so it must not be kept beyond this call.
    Reporter report = [&job, &on_progress](const ToolEvent& e) {
      job.send_unless_stopped([&] { progress(on_progress, e.action, e.path, e.result); });
    };
    report(ToolEvent{"indexing", "", "Finding relevant project files"});
    std::vector<std::string> hints = relevant_paths(deps, services, workspace, task, stop);
    // The hint search can end early with an empty list instead of throwing, so the stop is tested
    // again here before the agent loop starts.
    if (cancel::requested(stop)) throw model::StreamCancelled();
    RunInput input{model_name, task, workspace, std::move(hints), {}};
    input.context_window = profile_window(deps, model_name);
    // The loop gets the same authorisation check that was applied to the workspace above. Without
    // a session store the callback stays unset.
    if (deps.sessions)
      input.access = [sessions = deps.sessions](const std::string& path) { return sessions->authorize_workspace(path); };
    return run(input, deps.app, deps.edits, deps.commands, report, services.agent, stop);
  });

  // The permission log, after the gate was released (never fails a proposal already stored).
  auto log = [&](const std::string& id, const std::string& kind, const std::string& target) {
    // Redaction and the size bound are applied before the choice of destination, so a
    // log_permission service and the session store receive the same text.
    const std::string logged = redact::redact_to_fit(target, history::kMaxTargetBytes);
    if (services.log_permission) {
      services.log_permission(id, kind, "proposed", logged, "");
    } else {
      if (!deps.sessions) throw Error("Session store unavailable");
      deps.sessions->log_permission(id, kind, "proposed", logged, "");
    }
  };
  if (result.proposal) log((*result.proposal)["id"].get<std::string>(), "edit", (*result.proposal)["path"].get<std::string>());
  if (result.command_proposal) {
    const Json& c = *result.command_proposal;
    // Builds one readable line: program "git" with arguments "status" and "-s" gives "git status
    // -s". With no arguments the space after the program is left over, and the trim at the log
    // call removes it. Arguments are not quoted, so one that contains spaces cannot be told apart
    // from several; the line is a record, not something to run.
    std::string line = c["program"].get<std::string>() + " ";
    bool first = true;
    for (const auto& a : c["args"]) {
      if (!first) line += ' ';
      first = false;
      line += a.get<std::string>();
    }
    log(c["id"].get<std::string>(), "command", std::string(text::trim(line)));
  }
  return result;
}

std::shared_ptr<AgentApp> app_handle(ipc::AppState& state) {
  auto app = std::make_shared<AgentApp>();
  // Borrowed by every function below: the application's state lives until exit, past the
  // dispatcher and so past every call that could reach the handle.
  ipc::AppState* st = &state;
  // The lookup happens on each call and may give null, which profile_window takes as having no
  // profiles to read.
  app->engine = [st]() -> db::EngineDb* { return st->try_get<db::EngineDb>(); };
  // The panel's state is registered with the window; until then every page action
  // answers that the built-in browser is not available.
  auto panel = [st]() -> browser::BrowserState& {
    auto* state = st->try_get<browser::BrowserState>();
    if (!state) throw Error(std::string(kNoBrowser));
    return *state;
  };
  // Each page action copies the panel lookup, which holds just the state pointer, and repeats it
  // on every call. An action made before the panel is registered fails, while a later one through
  // the same handle succeeds.
  app->browser.open = [panel](std::string_view address, const CancelToken* stop) {
    return panel().agent_open(address, stop);
  };
  app->browser.read = [panel](const CancelToken* stop) { return panel().agent_read(stop); };
  app->browser.click = [panel](std::string_view target, const CancelToken* stop) {
    return panel().agent_click(target, stop);
  };
  app->browser.type = [panel](std::string_view target, std::string_view text, bool submit, const CancelToken* stop) {
    return panel().agent_type(target, text, submit, stop);
  };
  app->browser.scroll = [panel](std::string_view direction, const CancelToken* stop) {
    return panel().agent_scroll(direction, stop);
  };
  app->browser.screenshot = [panel](const CancelToken* stop) { return panel().agent_screenshot(stop); };
  return app;
}

std::shared_ptr<AgentApp> app_handle(ipc::AppState& state, web_search::Config web) {
  auto app = app_handle(state);
  // The keys must be read before the next line moves the configuration away; swapping the two
  // would hand the deploy tools a moved-from value.
  app->deploy = bound_deploy_tools(state, web.keys);
  app->web = bound_web_tools(std::move(web));
  return app;
}

DeployTools bound_deploy_tools(ipc::AppState& state, credentials::Sources keys) {
  ipc::AppState* st = &state;
  // Starts from the unavailable set, so an operation not replaced below keeps that set's
  // behaviour.
  DeployTools tools = unavailable_deploy();
  tools.prepare = [st, keys](const std::string& workspace) {
    // Tested before the workspace is prepared, so no work goes into a plan that has no store to be
    // kept in.
    if (!st->has<vercel_deploy::DeployStore>()) throw Error(std::string(kNoDeploy));
    vercel_deploy::PrepareOptions options;
    options.keys = keys;
    options.is_protected = [](const std::filesystem::path& p) { return policy::is_protected_location(p); };
    const vercel_deploy::DeployPlan prepared = vercel_deploy::prepare(workspace, options);
    DeployPlan plan;
    // The JSON form is what travels with the task, and insert rebuilds the plan from it. A field
    // that insert needs must therefore survive both to_json and plan_from_json. The other members
    // are copied out beside it as counts and a summary.
    plan.plan = vercel_deploy::to_json(prepared);
    plan.project_name = prepared.project_name;
    plan.files = prepared.files.size();
    plan.total_bytes = prepared.total_bytes;
    plan.excluded = prepared.excluded.size();
    plan.blocked = plan.plan["blocked"];
    plan.summary = prepared.summary();
    return plan;
  };
  // After the task has seen no stop: the plan's event and its place in the store.
  tools.insert = [st](const DeployPlan& plan) {
    // Without a store this does nothing and raises no error. The database pointer is passed on as
    // found and may be null.
    if (auto* store = st->try_get<vercel_deploy::DeployStore>())
      vercel_deploy::keep_plan(*store, st->try_get<db::EngineDb>(), vercel_deploy::plan_from_json(plan.plan));
  };
  return tools;
}

WebTools bound_web_tools(web_search::Config web) {
  // The bound functions share one constant configuration, which stays alive as long as one of them
  // does.
  auto config = std::make_shared<const web_search::Config>(std::move(web));
  WebTools tools = unavailable_web_tools();
  tools.search.freshness_hint = web_search::freshness_hint;
  tools.search.search = [config](std::string_view query, const std::optional<std::string>& freshness,
                                 const CancelToken* cancel) {
    // Each call sets its own cancel token on a copy. Writing it into the shared configuration
    // would let one call's token reach another and remain there after its job ended.
    web_search::Config call = *config;
    call.net.cancel = cancel;
    web_search::SearchOptions options;
    options.freshness = freshness;
    return web_tools::search_with_options(query, options, call);
  };
  tools.hits_for_model = web_tools::hits_for_model;
  tools.fetch_page = [config](std::string_view address, const CancelToken* cancel) {
    web_tools::Net net = config->net;
    net.cancel = cancel;
    return web_tools::fetch_page(address, net);
  };
  tools.detect_lang = [](std::string_view task) { return std::string(site_audit::detect_lang(task) ? "en" : "es"); };
  tools.audit = [config](std::string_view address, std::string_view lang, const CancelToken* cancel) {
    // The address comes from the model, which could carry a secret out in it as in a page fetch.
    if (redact::contains_secret(web_tools::parse_address(address).href()))
      throw Error(std::string(web_tools::kAddressSecret));
    web_tools::Net net = config->net;
    net.cancel = cancel;
    // Any language other than "es" selects English, which matches the two values detect_lang above
    // can return.
    const site_audit::AuditReport report = site_audit::audit(address, lang != "es", net);
    return SiteAudit{site_audit::to_markdown(report), site_audit::for_model(report)};
  };
  return tools;
}

void register_task_commands(ipc::Dispatcher& d, ipc::AppState& state, std::shared_ptr<AgentApp> app,
                            TaskServices services) {
  auto svc = std::make_shared<const TaskServices>(std::move(services));
  ipc::AppState* st = &state;
  d.bind("run_task", [st, app, svc](const ipc::Args& a) {
    // The dependencies are gathered anew for each call. The gate and the edit and command stores
    // are references and must exist; the stores fetched with try_get may be null, and run_task
    // tests for that where it needs them. The lambda's shared pointer keeps the raw handle valid
    // during the call.
    TaskDeps deps{st->get<ActiveTask>(),
                  st->get<edits::EditStore>(),
                  st->get<permissions::CommandStore>(),
                  st->try_get<history::SessionStore>(),
                  st->try_get<engineering::EngineeringStore>(),
                  st->try_get<project_index::ProjectIndex>(),
                  app.get()};
    return run_task(deps, *svc, a.text("modelName"), a.text("task"), a.text("workspacePath"),
                    a.opt_text("engineeringTaskId"), a.channel("onProgress"))
        .to_json();
  });
}

}  // namespace bv::agent

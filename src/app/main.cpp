// Brindlecot Vuzi: assembles the application and hands control to the GTK loop.
#include <gtk/gtk.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/assets.hpp"
#include "ipc/dispatcher.hpp"
#include "agent/active_task.hpp"
#include "agent/approval_hooks.hpp"
#include "agent/chat.hpp"
#include "agent/run_task.hpp"
#include "agent/edit_review.hpp"
#include "agent/planning.hpp"
#include "agent/vision_commands.hpp"
#include "agent/engine_run.hpp"
#include "app/external_links.hpp"
#include "app/shell/painting.hpp"
#include "app/shell/script_dialogs.hpp"
#include "app/shell/shell.hpp"
#include "changes/checkpoint.hpp"
#include "changes/commands.hpp"
#include "changes/edits.hpp"
#include "changes/journal.hpp"
#include "engine/benchmark.hpp"
#include "engine/engine_commands.hpp"
#include "engine/engineering_commands.hpp"
#include "engine/isolation.hpp"
#include "engine/pending_actions.hpp"
#include "engineering/store.hpp"
#include "exec/approvals.hpp"
#include "exec/grants.hpp"
#include "exec/permissions.hpp"
#include "exec/policy_commands.hpp"
#include "exec/processes.hpp"
#include "exec/runner.hpp"
#include "exec/terminal.hpp"
#include "learning/commands.hpp"
#include "learning/learning_commands.hpp"
#include "learning/update_commands.hpp"
#include "media/media.hpp"
#include "agent/catalogue.hpp"
#include "models/model.hpp"
#include "models/prompts.hpp"
#include "changes/review_commands.hpp"
#include "ipc/startup.hpp"
#include "models/commands.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/reaper.hpp"
#include "core/version.hpp"
#include "models/routing_commands.hpp"
#include "store/commands.hpp"
#include "store/db.hpp"
#include "store/diagnostics.hpp"
#include "store/events.hpp"
#include "store/history.hpp"
#include "store/netlog.hpp"
#include "store/settings.hpp"
#include "platform/app_update.hpp"
#include "platform/session_bus.hpp"
#include "platform/app_update_commands.hpp"
#include "platform/gtk/opener.hpp"
#include "platform/gtk/panel_host.hpp"
#include "platform/gtk/screen_capture.hpp"
#include "platform/mac_permissions.hpp"
#include "verify/commands.hpp"
#include "web/browser/browser.hpp"
#include "web/credentials/credential_commands.hpp"
#include "web/deploy/deploy_commands.hpp"
#include "web/credentials/credentials.hpp"
#include "web/search/search.hpp"
#include "web/credentials/service_base.hpp"
#include "web/deploy/vercel_deploy.hpp"
#include "workspace/project_memory.hpp"
#include "workspace/brain_commands.hpp"
#include "workspace/commands.hpp"
#include "workspace/git.hpp"
#include "workspace/project_index.hpp"

namespace {

// Everything the shell needs that is fixed at build time.
struct AppConfig {
  std::string csp;
};

struct ConfigJob {
  AppConfig config;
  bool failed = false;
};

void* build_config(void* data) {
  auto* job = static_cast<ConfigJob*>(data);
  try {
    job->config.csp = bv::app::assets::content_security_policy();
    // The page must be there: a build without it cannot start.
    if (!bv::app::assets::find("/index.html")) throw std::runtime_error("index.html is not embedded");
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

// The configuration is built on its own thread with an 8 MiB stack.
AppConfig build_config_on_worker() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_t thread;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  int rc = pthread_create(&thread, &attr, build_config, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fprintf(stderr, "The generated application context failed during creation\n");
    std::exit(101);
  }
  return job.config;
}

// The application's own updater, fixed at build time: a build without a release
// endpoint and key answers that it has none.
#ifndef BV_RELEASE_ENDPOINT
#define BV_RELEASE_ENDPOINT ""
#endif
#ifndef BV_UPDATER_PUBKEY
#define BV_UPDATER_PUBKEY ""
#endif
#ifndef BV_UPDATE_TARGET
#define BV_UPDATE_TARGET ""
#endif

bv::app_update::Config updater_config() {
  bv::app_update::Config config;
  config.endpoint = BV_RELEASE_ENDPOINT;
  config.public_key = BV_UPDATER_PUBKEY;
  config.target = BV_UPDATE_TARGET;
  config.current_version = bv::version();
#ifdef BV_UPDATER_CA_FILE
  // Only the end-to-end test's own program trusts its loopback server's certificate.
  config.ca_file = BV_UPDATER_CA_FILE;
#endif
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) config.install_root = bv::app_update::install_root_of(program);
  return config;
}

gboolean quit_shell_later(gpointer data) {
  if (auto* shell = *static_cast<bv::shell::Shell**>(data)) shell->quit();
  return G_SOURCE_REMOVE;
}

// How long quitting waits for the running calls after cancelling them: the process
// must be gone within two seconds of the request to quit.
constexpr std::chrono::milliseconds kQuitWait{1200};
// How long the terminals' commands have, from the moment quitting began, to finish their
// clean-up after the hang-up, within the quit's two seconds.
constexpr std::chrono::milliseconds kTerminalQuitGrace{1500};

}  // namespace

int main(int argc, char** argv) {
  // First, before anything can reach for a bus: no autolaunched bus outlives the program.
  const auto own_bus = bv::session_bus::ensure();
  bv::shell::choose_painting();
  // The shell sees only the program name; an update restarts with every argument.
  const std::vector<std::string> original_args(argv, argv + argc);
  // The only option: --automation lets WebKitWebDriver drive the window (end-to-end tests).
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;

  // Held until everything else is gone: a second copy on the same data folder (another
  // session bus) must not repair, sweep or mark stale what this one still runs.
  bv::FileDescriptor data_dir_lock;
  auto state = std::make_shared<bv::ipc::AppState>();
  bv::ipc::Startup startup;

  // State objects of main are registered here, in start-up order, as their subsystems arrive.
  auto model_downloads = std::make_shared<bv::engine_commands::ModelDownloadRun>();
  state->manage(model_downloads);
  auto supervisor = std::make_shared<bv::processes::ProcessSupervisor>();
  state->manage(supervisor);
  state->manage(std::make_shared<bv::permissions::CommandStore>());
  state->manage(std::make_shared<bv::edits::EditStore>());
  auto active_task = std::make_shared<bv::agent::ActiveTask>();
  state->manage(active_task);
  auto image_job = std::make_shared<bv::media::ImageJob>();
  state->manage(image_job);
  auto engine_run = std::make_shared<bv::engine_commands::EngineRun>();
  state->manage(engine_run);

  // Everything a running call can reach is declared before the dispatcher, so it is
  // destroyed only after the dispatcher has let every call finish.
  std::shared_ptr<bv::db::EngineDb> engine;
  bv::ipc::Dispatcher dispatcher;
  // Commands are bound here by each subsystem's register_commands.
  bv::app::register_commands(dispatcher, bv::platform::gtk::launch_default_for_uri);
  bv::shell::script_dialogs::register_commands(dispatcher);
  // Chats and stop_task: the one-task gate's own commands bind first.
  // The web chat searches through the agent's own web tools, so one binding serves both.
  bv::web_search::Config web_config;
  web_config.keys = bv::credentials::system_sources();
  // Either service may be pointed at a stand-in on this computer, never at another host.
  web_config.brave_base =
      bv::web_tools::service_base_from_environment(bv::web_search::kBaseVariable, bv::web_search::kRealBase);
  bv::vercel::Config vercel_config;
  vercel_config.keys = web_config.keys;
  vercel_config.base = bv::web_tools::service_base_from_environment(bv::vercel::kBaseVariable, bv::vercel::kRealBase);
  // Preview deploy plans wait here for their approval.
  state->manage(std::make_shared<bv::vercel_deploy::DeployStore>());
  auto agent_app = bv::agent::app_handle(*state, web_config);
  bv::credentials::register_commands(dispatcher, web_config.keys);
  bv::credential_commands::register_commands(dispatcher, web_config, vercel_config);
  bv::deploy_commands::Services deploy_services;
  deploy_services.keys = web_config.keys;
  deploy_services.authorize = [state](const std::string& path) {
    return state->get<bv::history::SessionStore>().authorize_workspace(path);
  };
  deploy_services.deploy.base = vercel_config.base;
  bv::deploy_commands::register_commands(dispatcher, *state, std::move(deploy_services));
  bv::agent::ChatServices chat_services;
  chat_services.web = agent_app->web.search;
  bv::agent::register_chat_commands(dispatcher, *active_task, *engine_run, chat_services);
  // Attached images and screen captures for the local vision models; without a desktop
  // portal a capture reads the X11 screen on the GTK thread.
  bv::agent::VisionCommandsConfig vision_config;
  vision_config.capture.without_portal = bv::platform::gtk::capture_root_window;
  bv::agent::register_vision_commands(dispatcher, *active_task, std::move(vision_config));
  // run_task: the agent loop over the stores looked up at call time.
  bv::agent::register_task_commands(dispatcher, *state, agent_app);
  bv::agent::register_planning_commands(dispatcher, *state, *active_task);
  bv::agent::register_review_commands(dispatcher, *state, *active_task);
  bv::diagnostics::register_commands(dispatcher);
  bv::mac_permissions::register_commands(dispatcher);
  // After an applied edit, the workspace's own test command is suggested.
  bv::permissions::register_approval_commands(
      dispatcher, *state, bv::agent::approval_hooks(*state),
      [](const std::filesystem::path& workspace,
         const std::filesystem::path& file) -> std::optional<bv::permissions::Suggestion> {
        auto v = bv::workspace::suggested_verification(workspace, file);
        if (!v) return std::nullopt;
        return bv::permissions::Suggestion{v->program, v->args};
      });
  bv::policy::register_commands(dispatcher, *state);
  // Terminal output goes to whatever event sink the shell has installed by then.
  state->manage(std::make_shared<bv::terminal::TerminalManager>(
      [&dispatcher](std::string_view event, const bv::Json& payload) {
        if (auto sink = dispatcher.event_sink()) sink->emit(event, payload);
      }));
  bv::terminal::register_commands(dispatcher, *state);
  bv::processes::register_commands(dispatcher, *state);
  bv::changeset::register_commands(dispatcher, *state);
  bv::edits::register_commands(dispatcher, *state);
  bv::changeset::register_review_commands(dispatcher, *state);
  bv::prompts::register_commands(dispatcher);
  // Tool-offering chats send the agent's real action catalogue.
  bv::model::install_action_tools();
  // Models the local server runs elsewhere take text only while the settings allow it.
  bv::model::set_external_providers_switch(
      [&engine] { return engine && bv::settings::settings_of(*engine).external_ai_providers; });
  bv::engine_commands::ModelHooks model_hooks;
  // After a download the profiles follow the installed models (unless routing is manual).
  model_hooks.resync_routing = [&engine] {
    if (engine) bv::engine_commands::configure_local_model_routing(*engine, false);
  };
  bv::engine_commands::register_commands(dispatcher, *model_downloads, {}, model_hooks);
  // The session store is registered by the setup hook, before IPC opens.
  bv::workspace::register_commands(dispatcher, [state](const std::string& path) {
    return state->get<bv::history::SessionStore>().authorize_workspace(path);
  });
  // Image jobs run beside tasks under a gate of their own; generated files live in the
  // data directory until saved into a workspace.
  bv::media::Services media_services;
  media_services.data_dir = [] { return bv::ipc::resolve_data_dir(); };
  media_services.engine = [&engine] { return engine.get(); };
  media_services.authorize_workspace = [state](const std::string& path) {
    return state->get<bv::history::SessionStore>().authorize_workspace(path);
  };
  bv::media::register_commands(dispatcher, *image_job, std::move(media_services));

  // Setup hook steps, in start-up order. The steps of later subsystems (marking stale
  // processes, repairing interrupted writes, seeding patterns, the further stores via
  // startup.add_store, the exit steps via startup.add_exit_step) plug in here.
  startup.open_engine_db = [&engine](bv::ipc::SetupContext& ctx) { engine = bv::db::EngineDb::open(ctx.db_path); };
  startup.mark_stale = [&engine](bv::ipc::SetupContext&) -> std::uint64_t {
    auto n = bv::processes::mark_stale(*engine);
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
  };
  // When quitting began: the terminals, hung up then, finish within the quit's bound.
  auto quit_started = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  // Quitting must end within two seconds: servers get a short grace before their
  // groups are killed, then every terminal is closed.
  startup.add_exit_step([&engine, supervisor] {
    if (engine) supervisor->stop_all(*engine, std::chrono::milliseconds(300));
  });
  startup.add_exit_step([state, quit_started] {
    state->get<bv::terminal::TerminalManager>().shutdown(quit_started->value_or(std::chrono::steady_clock::now()) +
                                                         kTerminalQuitGrace);
  });
  startup.recover_pending = [&engine](bv::ipc::SetupContext&) {
    // A checkpoint restore the last run ended in is put back first; its notes join the journal's.
    auto notes = bv::changeset::repair_interrupted_restores(*engine);
    for (auto& note : bv::changeset::recover_pending(*engine)) notes.push_back(std::move(note));
    return notes;
  };
  startup.record_recovery = [&engine](bv::ipc::SetupContext&, const bv::ipc::RecoveryRecord& r) {
    bv::events::record(*engine, std::nullopt, std::nullopt, r.kind, r.summary, r.detail);
  };
  startup.seed_patterns = [&engine](bv::ipc::SetupContext&) {
    engine->with([](bv::db::Connection& c) { bv::brain::seed_patterns(c); });
  };
  startup.after_engine_db = [&engine, &dispatcher, state](bv::ipc::SetupContext& ctx) {
    bv::netlog::application_slot.set(engine);
    ctx.state.manage(engine);
    bv::store::register_commands(dispatcher, *engine);
    bv::netlog::register_commands(dispatcher, *engine);
    bv::engine_commands::register_routing_commands(dispatcher, *engine);
    bv::engine_commands::register_grant_commands(
        dispatcher, *engine, [state]() -> bv::history::SessionStore& { return state->get<bv::history::SessionStore>(); });
    // A key write killed midway leaves its staged seed beside the key file; no command
    // writes there before IPC opens.
    bv::changeset::remove_staging_files(ctx.data_dir);
    // Earlier versions gave commands a home folder per workspace; they now get the user's.
    bv::permissions::remove_command_homes(ctx.data_dir);
    // Every settings load from here on reads the role from the stored certificate.
    bv::roles::install_verified_role();
    bv::roles::register_commands(
        dispatcher, *engine,
        {ctx.data_dir, [state]() -> bv::history::SessionStore& { return state->get<bv::history::SessionStore>(); }});
    bv::learning::register_commands(
        dispatcher, *engine, {[state]() -> bv::history::SessionStore& { return state->get<bv::history::SessionStore>(); }});
    bv::updates::CommandDeps update_deps;
    update_deps.data_dir = ctx.data_dir;
    update_deps.session_store = [state]() -> bv::history::SessionStore& {
      return state->get<bv::history::SessionStore>();
    };
    bv::updates::register_commands(dispatcher, *engine, std::move(update_deps));
  };
  // The further stores open in this order, each on its own connection: the session
  // store, the engineering store, then the project index.
  bv::history::add_to_startup(startup, dispatcher, [] { return bv::prompts::fingerprint(); });
  bv::engineering::add_to_startup(startup);
  // Actions a killed run stored just before the task's runtime named them wait on nothing:
  // no card should ask for them.
  startup.add_store([&engine](bv::ipc::SetupContext&) {
    try {
      bv::scheduler::withdraw_orphaned_actions(*engine);
    } catch (const bv::Error&) {
      bv::log::ignored_failure("withdrawing orphaned pending actions");
    }
    return bv::ipc::OpenedStore{};
  });
  // Notes an isolated objective filed under its worktree's folder before they went to the
  // repository are moved there once the objectives can be read.
  startup.add_store([&engine](bv::ipc::SetupContext&) {
    try {
      bv::scheduler::refile_worktree_notes(*engine);
    } catch (const bv::Error&) {
      bv::log::ignored_failure("filing worktree notes under their repository");
    }
    return bv::ipc::OpenedStore{};
  });
  bv::project_index::add_to_startup(startup, dispatcher);
  // A command still running at quit is stopped with its whole process group.
  startup.add_exit_step([state] { state->get<bv::agent::ActiveTask>().stop(); });
  startup.add_exit_step([image_job] { bv::media::cancel_image_job(*image_job); });
  bv::engine_commands::BrainDeps brain_deps;
  brain_deps.authorize = [state](const std::string& path) {
    return state->get<bv::history::SessionStore>().authorize_workspace(path);
  };
  brain_deps.engine = [&engine]() -> bv::db::EngineDb& {
    if (!engine) throw bv::Error(std::string(bv::db::kUnavailable));
    return *engine;
  };
  brain_deps.index = [state]() -> bv::project_index::ProjectIndex& {
    auto* index = state->try_get<bv::project_index::ProjectIndex>();
    if (!index) throw bv::Error(std::string(bv::project_index::kUnavailable));
    return *index;
  };
  bv::engine_commands::register_brain_commands(dispatcher, std::move(brain_deps));
  // Validator detection and the local smoke test (screenshots go under the data directory).
  bv::engine_commands::register_verify_commands(dispatcher, *state, {[] { return bv::ipc::resolve_data_dir(); }});
  // The engineering board's commands; objective worktrees go under the data directory.
  bv::engine_commands::register_engineering_commands(dispatcher, *state,
                                                     {[] { return bv::ipc::resolve_data_dir(); }});
  // The engine's run commands; the browser check's screenshots go under the data directory.
  bv::engine_commands::EngineServices engine_services;
  engine_services.providers = bv::engine_commands::default_providers;
  engine_services.data_dir = [] { return bv::ipc::resolve_data_dir(); };
  bv::engine_commands::register_engine_commands(dispatcher, *state, std::move(engine_services));
  // Benchmarks run the built-in cases through engines of their own on scratch databases.
  bv::evaluation::register_benchmark_commands(dispatcher, *state, {bv::engine_commands::default_providers, {}});
  // The browser panel: one state for its commands and the agent's screenshot; the
  // window's host is attached once the window exists.
  bv::browser::BrowserDeps browser_deps;
  browser_deps.emit = [&dispatcher](std::string_view event, const bv::Json& payload) {
    if (auto sink = dispatcher.event_sink()) sink->emit(event, payload);
  };
  browser_deps.engine = [state]() { return state->try_get<bv::db::EngineDb>(); };
  browser_deps.log_permission = [state](const std::string& id, const std::string& kind, const std::string& decision,
                                        const std::string& target, const std::string& detail) {
    if (auto* log = state->try_get<bv::history::SessionStore>()) log->log_permission(id, kind, decision, target, detail);
  };
  browser_deps.data_dir = [] { return bv::ipc::resolve_data_dir(); };
  auto browser_state = std::make_shared<bv::browser::BrowserState>(browser_deps);
  state->manage(browser_state);
  bv::browser::register_commands(dispatcher, *browser_state);
  // An installed update is started once the shell has quit and run its exit steps.
  bv::app_update::RestartSlot restart_slot;
  bv::shell::Shell* window_shell = nullptr;
  bv::engine_commands::AppUpdateDeps app_update_deps;
  app_update_deps.updater = updater_config();
  app_update_deps.updater.report = bv::netlog::reporter(bv::netlog::application_slot, bv::netlog::kAppUpdateCheck);
  app_update_deps.restart = [&restart_slot, &window_shell](const std::filesystem::path& program) {
    restart_slot.hand_over(program);
    g_idle_add(quit_shell_later, &window_shell);
  };
  bv::engine_commands::register_app_update_commands(dispatcher, std::move(app_update_deps));
  startup.on_ready = [&dispatcher] { dispatcher.open(); };

  AppConfig config = build_config_on_worker();

  g_set_prgname(bv::ipc::kIdentifier);  // the window class the desktop entry names
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "error while building Brindlecot Vuzi: cannot open display %s\n", display ? display : "");
    return 101;
  }

  std::filesystem::path data_dir;
  bv::shell::ShellOptions options;
  options.automation = automation;
  options.unique = !automation;
  options.csp = config.csp;
  options.assets = [](std::string_view path) { return bv::app::assets::find(path); };
  options.call = [&dispatcher](std::string name, bv::Json args, bv::ipc::ChannelOpener opener,
                               bv::ipc::ReplyFn reply) {
    dispatcher.call(std::move(name), std::move(args), std::move(opener), std::move(reply));
  };
  options.data_dir = [&data_dir, &data_dir_lock] {
    const std::filesystem::path dir = bv::ipc::resolve_data_dir();
    data_dir_lock = bv::ipc::lock_data_dir(dir);
    // Before any job starts: what a killed earlier run left ends, and this run's jobs end with it.
    bv::reaper::start(dir / "reaper", bv::reaper::default_program());
    data_dir = dir;
    return data_dir;
  };
  startup.resolve_dir = [&data_dir] { return data_dir; };
  options.setup = [&startup, &state] {
    // The start-up status checks are HTTP calls: load that library's state here,
    // on the setup thread, rather than inside the page's first call.
    bv::http::global_init();
    return startup.run_setup(*state);
  };
  // Quitting cancels every running call and gives them a bounded time to answer.
  bool calls_ended = true;
  options.on_quit = [&dispatcher, &calls_ended, state, quit_started] {
    *quit_started = std::chrono::steady_clock::now();
    // Their clean-up runs while the calls end.
    state->get<bv::terminal::TerminalManager>().hang_up_all();
    calls_ended = dispatcher.shutdown(kQuitWait);
  };
  options.on_exit = [&startup] { startup.run_exit(); };

  options.on_window = [&window_shell, &data_dir, browser_state] {
    browser_state->attach(std::make_shared<bv::platform::gtk::GtkPanelHost>(
        window_shell->overlay(), GTK_WIDGET(window_shell->view()), data_dir));
  };

  bv::shell::Shell shell(std::move(options));
  window_shell = &shell;
  dispatcher.set_event_sink(shell.event_sink());
  char* args[] = {argv[0], nullptr};
  int status = shell.run(1, args);
  bv::app_update::restart_if_requested(restart_slot, original_args,
                                       [](const std::filesystem::path& program, const std::vector<std::string>& args) {
                                         std::fflush(nullptr);
                                         const std::string why = bv::app_update::exec_program(program, args);
                                         std::fprintf(stderr, "could not start the updated program: %s\n", why.c_str());
                                       });
  if (!calls_ended) {
    // A call ignored its cancel: tearing down what it still uses would be unsafe, and
    // waiting would keep the process alive. The database is consistent at every commit.
    std::fprintf(stderr, "quitting with calls still running\n");
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

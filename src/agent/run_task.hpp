#pragma once
// The task command behind the chat view. Checks the task, takes the
// one-task gate, finds relevant files, runs the agent loop and logs its proposals.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/active_task.hpp"
#include "agent/loop.hpp"
#include "ipc/dispatcher.hpp"
#include "web/search/search.hpp"

namespace bv::ipc {
class AppState;
}
namespace bv::history {
class SessionStore;
}
namespace bv::engineering {
class EngineeringStore;
}
namespace bv::project_index {
class ProjectIndex;
}

namespace bv::agent {

inline constexpr std::string_view kTaskLengthSentence = "Task must contain 1 to 16,000 characters";
inline constexpr std::string_view kModelNotInstalled = "Selected model is not installed locally";

// Throws the length sentence unless the task has text and at most the task limit.
void require_task_text(const std::string& task);

struct TaskServices {
  AgentServices agent{};
  // The relevant-file step's wait (8 s).
  Millis relevant_limit{8000};
  // The relevant-file step itself (blocking); unset, the project index's refresh (when
  // due) and relevant paths.
  std::function<std::vector<std::string>(const std::string& workspace, const std::string& task)> relevant_paths;
  // Where the permission-log entries go; unset, the session store's log_permission.
  std::function<void(const std::string& id, const std::string& kind, const std::string& decision,
                     const std::string& target, const std::string& detail)>
      log_permission;
};

// Everything one call needs; pointers may be null where the Part allows it.
struct TaskDeps {
  ActiveTask& gate;
  edits::EditStore& edits;
  permissions::CommandStore& commands;
  history::SessionStore* sessions;           // the workspace gate and the permission log
  engineering::EngineeringStore* engineering;
  project_index::ProjectIndex* index;        // null: no relevant files
  AgentApp* app;                             // the application handle, or null
};

// The command. Throws bv::Error with its sentence ("Task stopped by user" on a stop).
TaskResult run_task(const TaskDeps& deps, const TaskServices& services, const std::string& model_name,
                    const std::string& task, const std::string& workspace_path,
                    const std::optional<std::string>& engineering_task_id, const ipc::ChannelPtr& on_progress);

// Binds run_task. The stores are looked up in `state` on each call; `app` (may be
// null) is the application handle handed to the loop. `state` and `app` must outlive
// the dispatcher.
void register_task_commands(ipc::Dispatcher& d, ipc::AppState& state, std::shared_ptr<AgentApp> app,
                            TaskServices services = {});

// The application handle of the running application: the engine database from
// `state`; the web and deploy operations unbound; the browser's page actions through the
// panel state registered in `state`. Its functions borrow `state`, which must outlive the
// handle and every copy of them; the dispatcher that binds it shares that bound.
std::shared_ptr<AgentApp> app_handle(ipc::AppState& state);
// The same with the web tools bound to the guarded fetch and web search of `web`, and
// the deploy plans to the state's DeployStore.
std::shared_ptr<AgentApp> app_handle(ipc::AppState& state, web_search::Config web);

// Page fetch, web search and the site audit over `web`, each call watching the job's stop
// token; the audit language is Spanish when the task reads as Spanish.
WebTools bound_web_tools(web_search::Config web);

// Preview deploy plans over the DeployStore managed in `state`, which the functions
// borrow and which must outlive them; `keys` tell whether a Vercel token is configured.
DeployTools bound_deploy_tools(ipc::AppState& state, credentials::Sources keys);

}  // namespace bv::agent

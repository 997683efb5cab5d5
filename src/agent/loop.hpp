#pragma once
// The agent loop with its actions: a transcript of what is known, at most 12 model steps
// of read-only actions, ending in an answer, a question, an image request or a proposal
// the user must approve.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/chat.hpp"
#include "agent/task.hpp"
#include "core/cancel.hpp"
#include "core/json.hpp"
#include "models/model.hpp"
#include "workspace/commands.hpp"
#include "workspace/search.hpp"
#include "workspace/workspace.hpp"

namespace bv::db {
class EngineDb;
}
namespace bv::edits {
class EditStore;
}
namespace bv::permissions {
class CommandStore;
}

namespace bv::agent {

using Millis = std::chrono::milliseconds;

// ---- Fixed texts ----------------------------------------------------------------
// The agent instruction, the system message of every step (worded for this platform:
// no other-apps sentence, "on this computer").
std::string_view agent_instruction();
inline constexpr std::string_view kFinalAfterLimit =
    "Answer the user's task in their language from the evidence gathered so far. Do not claim edits or tests that "
    "did not happen.";
inline constexpr std::string_view kFinalAfterFailure =
    "Answer the user's task in the same language as the user, using only the observed tool results. Be direct and "
    "natural. Do not claim actions beyond the recorded tools. Never output a tool call or JSON.";

// Sentences of the loop and its actions.
inline constexpr std::string_view kNoBrowser = "The built-in browser is not available in this context";
inline constexpr std::string_view kNoDeploy = "Deployments are not available in this context";
inline constexpr std::string_view kNoMemory = "Memory is not available in this context";
inline constexpr std::string_view kContextLimit = "Task context limit reached";
// An attempt whose action the server cut off at the window or the reply limit.
inline constexpr std::string_view kCutOffStep = "the reply was cut off at the model's context window or reply limit";
inline constexpr std::string_view kInternetOff = "Internet tools are turned off in Settings › Agent";
// Access refusals in this platform's words.
inline constexpr std::string_view kWorkspaceDenied =
    "The system did not allow access to this workspace. Grant Brindlecot Vuzi access to the folder, or choose another "
    "folder.";
inline constexpr std::string_view kFileDenied = "The system did not allow access to a file in this workspace";
inline constexpr std::string_view kSearchTimedOut = workspace::kSearchTimedOut;
inline constexpr std::string_view kGitTimedOut = "Git inspection timed out";

// ---- Web, browser and deploy services --------------------------------------------
// One interface for the web operations of the agent and of the web chat: `search` is
// the web chat's own WebSearch. Every operation throws bv::Error with its sentence;
// until the web tools are bound they fail with "Internet tools are not available in
// this context".
struct SiteAudit {
  std::string markdown;   // site_audit::to_markdown
  std::string for_model;  // site_audit::for_model
};
struct WebTools {
  WebSearch search = unavailable_web_search();
  // The provider label that answered, the model's query and the hits, as the model reads them.
  std::function<std::string(std::string_view provider, std::string_view query, const std::vector<SearchHit>& hits)>
      hits_for_model;
  std::function<std::string(std::string_view url, const CancelToken* cancel)> fetch_page;
  std::function<std::string(std::string_view task)> detect_lang;  // "es" or "en"
  std::function<SiteAudit(std::string_view url, std::string_view lang, const CancelToken* cancel)> audit;
  // Runs `op` with `label` as the network-log purpose of every request it makes
  // (netlog::with_purpose unless a test replaces it).
  std::function<std::string(const std::string& label, const std::function<std::string()>& op)> with_purpose;
};
WebTools unavailable_web_tools();

// The browser panel's agent operations; each returns the text for the model or throws
// bv::Error. Unbound: "The built-in browser is not available in this context".
struct BrowserTools {
  std::function<std::string(std::string_view url, const CancelToken*)> open;
  std::function<std::string(const CancelToken*)> read;
  std::function<std::string(std::string_view target, const CancelToken*)> click;
  std::function<std::string(std::string_view target, std::string_view text, bool submit, const CancelToken*)> type;
  std::function<std::string(std::string_view direction, const CancelToken*)> scroll;
  std::function<std::string(const CancelToken*)> screenshot;
};
BrowserTools unavailable_browser();

// A prepared preview deployment, as far as the loop reads it.
struct DeployPlan {
  Json plan;  // the whole plan, carried as "deployProposal"
  std::string project_name;
  std::size_t files = 0;
  std::uint64_t total_bytes = 0;
  std::size_t excluded = 0;
  Json blocked = Json::array();  // [{path, reason}]
  std::string summary;
};
struct DeployTools {
  // Blocking. Unbound: "Deployments are not available in this context".
  std::function<DeployPlan(const std::string& workspace)> prepare;
  std::function<void(const DeployPlan&)> insert;
};
DeployTools unavailable_deploy();

// The application handle of a run (null in contexts without one): the managed state
// the memory, internet, browser and deploy actions need.
struct AgentApp {
  // The engine database, or null while it is not open.
  std::function<db::EngineDb*()> engine;
  WebTools web = unavailable_web_tools();
  BrowserTools browser = unavailable_browser();
  DeployTools deploy = unavailable_deploy();
};

// ---- Seams of the run (the defaults are the production values) --------------------
struct WorkspaceOps {
  std::function<workspace::RepoMap(const std::string& ws)> inspect;
  std::function<std::string(const std::string& ws, const std::string& path)> read_file;
  std::function<std::vector<std::string>(const std::string& ws, const std::string& path)> list_dir;
  std::function<std::string(const std::string& ws, const std::string& query, const CancelToken*)> search;
  std::function<std::string(const std::string& ws, const std::string& tool, const CancelToken*)> git;
  // The image reader; runs with the job's cancel token as cancel::current().
  std::function<std::string(const std::string& ws, const std::string& path, const std::string& question)> view_image;
};
WorkspaceOps default_workspace_ops();

struct LoopLimits {
  std::size_t max_steps = 12;
  std::size_t max_attempts = 3;
  std::size_t transcript_bytes = 200'000;
  Millis inspect{8000};
  Millis read{8000};
  Millis search{12000};
  Millis git{8000};
};

struct AgentServices {
  model::Config model{};
  std::function<LocalTime()> clock = now_local;
  WorkspaceOps ops = default_workspace_ops();
  LoopLimits limits{};
};

// Receives every progress message of the run (not the events list itself).
using Reporter = std::function<void(const ToolEvent&)>;

struct RunInput {
  std::string model;
  std::string task;
  std::string workspace;           // canonical, or empty for a task without one
  std::vector<std::string> hints;  // relevant paths, at most 20
  // The folder-access gate, looked up again before each tool call that reaches the workspace:
  // the run ends with its sentence once the user took the folder out of access. Unset: none.
  workspace::Authorizer access;
  // The model's context window from its profile (0: none); every call of the run asks for
  // it as "num_ctx" (at least 16,384) and is fitted to it.
  std::uint32_t context_window = 0;
};

// One task's run. Throws bv::Error with the run's sentence, or model::StreamCancelled when
// `stop` (or the dispatcher's token) was raised; after a stop nothing more is reported
// and no store is written.
TaskResult run(const RunInput& input, AgentApp* app, edits::EditStore& edits, permissions::CommandStore& commands,
               const Reporter& report, const AgentServices& services = {}, const CancelToken* stop = nullptr);

// The first transcript of a run (exposed for tests and the benchmark).
std::string first_transcript(const RunInput& input, AgentApp* app, const Reporter& report,
                             const AgentServices& services, const CancelToken* stop);

}  // namespace bv::agent

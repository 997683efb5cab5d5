#pragma once
// The approval commands: run a pending command once after the user approved it, drop it
// when rejected, and propose a verification command after an edit was applied.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "exec/permissions.hpp"
#include "workspace/commands.hpp"

namespace bv::ipc {
class AppState;
class Dispatcher;
}
namespace bv::history {
class SessionStore;
}

namespace bv::permissions {

// A suggested test command (program and arguments) for a workspace after a file changed.
using Suggestion = std::pair<std::string, std::vector<std::string>>;
using SuggestFn =
    std::function<std::optional<Suggestion>(const std::filesystem::path& workspace, const std::filesystem::path& file)>;

// One claim of the one-task gate for an approved run.
class GateClaim {
public:
  virtual ~GateClaim() = default;
  virtual const CancelToken* stop() const = 0;
  // Decides the race with stop_task: true when the stop side won.
  virtual bool decide() = 0;
};

// An applied edit as approvals see it.
struct AppliedTarget {
  std::string workspace;
  std::string file_path;
};

// An engineering task as approvals check it: the workspace of its objective, whether the
// objective lists it, and whether it is active.
struct EngineeringTaskState {
  std::string workspace_path;
  bool found = false;
  bool active = false;
};

// What approvals need of the layers above them (the task gate, the applied-edit records, the
// engineering tasks), handed over at start-up so this layer includes none of them. Each
// throws bv::Error with its own sentence.
struct ApprovalHooks {
  std::function<std::unique_ptr<GateClaim>()> claim_gate;  // "Another task is already running"
  std::function<AppliedTarget(const std::string& edit_id)> applied_edit;
  std::function<void(const std::string& edit_id, const std::string& command_id)> bind_verification;
  std::function<void(const std::string& command_id, const std::string& text)> record_verification;
  std::function<EngineeringTaskState(const std::string& task_id)> engineering_task;
};

struct ApprovalServices {
  CommandStore& commands;
  history::SessionStore& log;
  const ApprovalHooks& hooks;
  SuggestFn suggest;
  // The folder access as it stands when an approved card is about to run (empty: no check).
  workspace::Authorizer access = {};
};

inline constexpr std::string_view kDeclined = "The user declined the verification command; tests were not run.";

// The evidence text; throws bv::Error with the sentence of the step that failed.
std::string approve_command(ApprovalServices& s, const std::string& id, const std::optional<std::string>& confirmation);
void reject_command(ApprovalServices& s, const std::string& id);
std::optional<CommandPreview> suggest_verification(ApprovalServices& s, const std::string& edit_id,
                                                   const std::optional<std::string>& engineering_task_id);

// Binds approve_command, reject_command and suggest_verification. The command store and
// the session log are looked up per call.
void register_approval_commands(ipc::Dispatcher& dispatcher, ipc::AppState& state, ApprovalHooks hooks,
                                SuggestFn suggest);

}  // namespace bv::permissions

#pragma once
// The approval commands: run a pending command once after the user approved it, drop it
// when rejected, and propose a verification command after an edit was applied.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exec/permissions.hpp"

namespace bv::ipc {
class AppState;
class Dispatcher;
}
namespace bv::history {
class SessionStore;
}
namespace bv::edits {
class EditStore;
}
namespace bv::agent {
class ActiveTask;
}
namespace bv::engineering {
class EngineeringStore;
}

namespace bv::permissions {

// A suggested test command (program and arguments) for a workspace after a file changed.
using Suggestion = std::pair<std::string, std::vector<std::string>>;
using SuggestFn =
    std::function<std::optional<Suggestion>(const std::filesystem::path& workspace, const std::filesystem::path& file)>;

struct ApprovalServices {
  CommandStore& commands;
  edits::EditStore& edits;
  history::SessionStore& log;
  agent::ActiveTask& gate;
  engineering::EngineeringStore& engineering;
  SuggestFn suggest;
};

inline constexpr std::string_view kDeclined = "The user declined the verification command; tests were not run.";

// The evidence text; throws bv::Error with the sentence of the step that failed.
std::string approve_command(ApprovalServices& s, const std::string& id, const std::optional<std::string>& confirmation);
void reject_command(ApprovalServices& s, const std::string& id);
std::optional<CommandPreview> suggest_verification(ApprovalServices& s, const std::string& edit_id,
                                                   const std::optional<std::string>& engineering_task_id);

// Binds approve_command, reject_command, suggest_verification and, when nothing else
// serves it yet, stop_task. The state objects are looked up per call.
void register_approval_commands(ipc::Dispatcher& dispatcher, ipc::AppState& state, SuggestFn suggest);

}  // namespace bv::permissions

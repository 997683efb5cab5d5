#include "exec/policy_commands.hpp"

#include "exec/policy.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "store/history.hpp"

namespace bv::policy {

void register_commands(ipc::Dispatcher& dispatcher, const ipc::AppState& state) {
  dispatcher.bind("assess_command_risk", [&state](const ipc::Args& args) {
    // The gate's sentence is the answer when the folder is not allowed.
    std::string workspace = state.get<history::SessionStore>().authorize_workspace(args.text("workspacePath"));
    return assess_command(args.text("program"), args.text_list("args"), workspace).to_json();
  });
}

}  // namespace bv::policy

/*
 * Binds two workspace commands, each of which gets the canonical root from the authorizer before
 * it touches a file.
 */
#include "workspace/commands.hpp"

#include <memory>

#include "ipc/dispatcher.hpp"
#include "workspace/workspace.hpp"

namespace bv::workspace {

void register_commands(ipc::Dispatcher& d, Authorizer authorize) {
  // Both handlers keep a share of the authorizer, as they run after this function has returned.
  auto auth = std::make_shared<const Authorizer>(std::move(authorize));
  d.bind("inspect_workspace", [auth](const ipc::Args& a) {
    const std::string root = (*auth)(a.text("path"));
    return inspect_workspace(root).to_json();
  });
  d.bind("read_workspace_file", [auth](const ipc::Args& a) {
    const std::string root = (*auth)(a.text("root"));
    return Json(read_workspace_file(root, a.text("relative")));
  });
}

}  // namespace bv::workspace

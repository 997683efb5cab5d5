#pragma once
// Binds the workspace commands: inspect_workspace and read_workspace_file.
#include <functional>
#include <string>

namespace bv::ipc {
class Dispatcher;
}

namespace bv::workspace {

// The folder access check every command passes first: returns the canonical workspace
// as text or throws bv::Error with its refusal sentence.
using Authorizer = std::function<std::string(const std::string& path)>;

void register_commands(ipc::Dispatcher& dispatcher, Authorizer authorize);

}  // namespace bv::workspace

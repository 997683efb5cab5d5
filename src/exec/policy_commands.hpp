#pragma once
// Binds the command-policy IPC command: assess_command_risk.
namespace bv::ipc {
class Dispatcher;
class AppState;
}  // namespace bv::ipc

namespace bv::policy {

// The session store is looked up in `state` on each call (it is registered by the
// setup hook, before the dispatcher opens). `state` must outlive the dispatcher.
void register_commands(ipc::Dispatcher& dispatcher, const ipc::AppState& state);

}  // namespace bv::policy

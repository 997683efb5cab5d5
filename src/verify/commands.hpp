#pragma once
// The verification commands: detect_project_validators and browser_smoke.
#include <filesystem>
#include <functional>

namespace bv::ipc {
class Dispatcher;
class AppState;
}  // namespace bv::ipc

namespace bv::engine_commands {

struct VerifyDeps {
  // The application data directory (created 0700), or bv::Error with the resolver's sentence.
  std::function<std::filesystem::path()> data_dir;
};

// The session store is looked up in `state` on each call (the setup hook registers it
// before the dispatcher opens). `state` must outlive the dispatcher.
void register_verify_commands(ipc::Dispatcher& dispatcher, const ipc::AppState& state, VerifyDeps deps);

}  // namespace bv::engine_commands

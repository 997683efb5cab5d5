#pragma once
// The preview deploy commands: vercel_prepare_preview and vercel_discard_preview (and,
// once the plan is approved, vercel_deploy_preview). Plans live in the application's
// DeployStore.
#include <functional>
#include <string>

#include "web/credentials/credentials.hpp"
#include "web/deploy/vercel_deploy.hpp"

namespace bv::ipc {
class AppState;
class Dispatcher;
}  // namespace bv::ipc
namespace bv::db {
class EngineDb;
}

namespace bv::deploy_commands {

struct Services {
  credentials::Sources keys{};
  // The canonical workspace path, or the session store's refusal (bv::Error).
  std::function<std::string(const std::string& path)> authorize;
  // The service address and limits; the cancel is the call's own.
  vercel_deploy::DeployConfig deploy{};
};

// Needs a vercel_deploy::DeployStore managed in `state`; the engine database is looked
// up at call time.
void register_commands(ipc::Dispatcher& dispatcher, ipc::AppState& state, Services services);

}  // namespace bv::deploy_commands

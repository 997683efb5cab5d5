#pragma once
// The role and key commands: role_status, become_owner_node, create_team_enrollment,
// team_enrollment_fingerprint, join_team_node, clear_node_role, create_owner_signing_key,
// owner_public_key, trust_owner_key, revoke_trusted_key and list_trusted_keys.
#include <filesystem>
#include <functional>

namespace bv::ipc {
class Dispatcher;
}
namespace bv::db {
class EngineDb;
}
namespace bv::history {
class SessionStore;
}

namespace bv::roles {

struct CommandDeps {
  // The data folder start-up resolved and made private; the key file lives in it.
  std::filesystem::path data_dir;
  // Looked up per call: the session store opens after the engine database.
  std::function<history::SessionStore&()> session_store;
};

// Binds the commands. `db` must outlive the dispatcher's calls.
void register_commands(ipc::Dispatcher& dispatcher, db::EngineDb& db, CommandDeps deps);

// Makes settings loads and saves read the role from the stored certificate.
void install_verified_role();

}  // namespace bv::roles

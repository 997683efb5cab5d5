#pragma once
// The learning commands: list_owner_rules, rollback_last_improvement,
// propose_rule_candidate, list_rule_candidates, promote_rule_candidate,
// list_learning_records and export_learning_bundle.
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

namespace bv::learning {

struct CommandDeps {
  // Looked up per call: the session store opens after the engine database. Only the
  // bundle export writes to its permission log.
  std::function<history::SessionStore&()> session_store;
};

// Binds the commands. `db` must outlive the dispatcher's calls.
void register_commands(ipc::Dispatcher& dispatcher, db::EngineDb& db, CommandDeps deps);

}  // namespace bv::learning

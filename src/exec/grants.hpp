#pragma once
// Approval grants: remembered, scoped approvals in the engine database, revoked by
// marking and never deleted, and the one pre-approval test the engine applies.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "exec/policy.hpp"

namespace bv::ipc {
class Dispatcher;
}
namespace bv::db {
class Connection;
class EngineDb;
}
namespace bv::history {
class SessionStore;
}

namespace bv::policy {

struct ApprovalGrant {
  std::string id;
  std::string scope;
  std::string subject;
  std::string capability;
  std::string max_risk;  // as stored
  std::string created_at;
  Json to_json() const;
};

// The capability a grant made from this rating's card covers: for a program no rule
// knows, "unknown_program:" and the program as the card named it, so the grant covers that
// program and no other; otherwise the rating's capability.
std::string grant_capability(const RiskAssessment& assessment);

// Every operation takes the engine connection; callers hold it through EngineDb::with.
ApprovalGrant grant(db::Connection& conn, const std::string& scope, const std::string& subject,
                    const std::string& capability, RiskLevel max_risk);
std::vector<ApprovalGrant> list_grants(db::Connection& conn);
void revoke_grant(db::Connection& conn, const std::string& id);
std::uint64_t revoke_all_grants(db::Connection& conn);

// Whether the action may run without asking. `allow_in_workspace` lets an allowed action
// that stays inside the workspace pass without any grant. A workspace or task grant never
// covers an action outside the workspace.
bool is_preapproved(db::Connection& conn, const RiskAssessment& assessment, const std::string& workspace,
                    const std::optional<std::string>& task_id, bool allow_in_workspace);

}  // namespace bv::policy

namespace bv::engine_commands {

// The IPC revocations: revoke under the engine database, then write the permission log.
void revoke_grant(db::EngineDb& db, history::SessionStore& log, const std::string& id);
std::uint64_t revoke_all_grants(db::EngineDb& db, history::SessionStore& log);

// Binds list_grants, revoke_grant and revoke_all_grants. The session store is looked up
// per call, since it opens after the engine database.
void register_grant_commands(ipc::Dispatcher& dispatcher, db::EngineDb& db,
                             std::function<history::SessionStore&()> session_store);

}  // namespace bv::engine_commands

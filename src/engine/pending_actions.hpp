#pragma once
// Decisions the engine asks of the user that outlive a run (table `pending_actions`).
// Rows are only inserted, and changed once when decided.
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "exec/policy.hpp"

namespace bv::db {
class Connection;
class EngineDb;
class Statement;
}  // namespace bv::db

namespace bv::scheduler {

inline constexpr std::string_view kActionNotFound = "Pending action was not found";

struct PendingAction {
  std::string id;
  std::optional<std::string> objective_id;
  std::optional<std::string> task_id;  // none for the objective's integration check
  std::string kind;
  Json payload;  // null when the stored text is not JSON
  std::string risk;
  std::string capability;
  std::string reason;
  std::string status;  // pending, approved, rejected, withdrawn
  std::string created_at;
  // For "commands", "validation" and "changeset": the SHA-256 of exactly what the action
  // showed, which its approval covers; none for other kinds and for actions stored before
  // it was kept. Never sent to the interface.
  std::optional<std::string> commands_digest;

  Json to_json() const;  // keys in the order above up to `createdAt`, camelCase
};

// Stores the payload with each of its strings redacted on its own. Throws bv::Error with
// the database's text.
PendingAction create_action(db::EngineDb& db, const std::optional<std::string>& objective_id,
                            const std::optional<std::string>& task_id, const std::string& kind,
                            const Json& payload, const policy::RiskAssessment& risk, const std::string& reason,
                            const std::optional<std::string>& commands_digest = std::nullopt);
// kActionNotFound for any failure short of an unusable database.
PendingAction get_action(db::EngineDb& db, const std::string& id);
// Undecided actions, newest first, of one objective or of all.
std::vector<PendingAction> list_pending(db::EngineDb& db, const std::optional<std::string>& objective_id);
// Every action of the objective, newest first.
std::vector<PendingAction> list_all_actions(db::EngineDb& db, const std::string& objective_id);

// Marks "withdrawn" every undecided action of a task whose runtime does not name it: one
// a run stored just before it was killed, which no later step reads or waits on. Only
// while no run is active, as at start-up. Returns how many. Throws bv::Error with the
// database's text.
int withdraw_orphaned_actions(db::EngineDb& db);

// Marks "withdrawn" every undecided action of the objective, its integration check's too.
// Throws bv::Error with the database's text.
void withdraw_objective_actions(db::Connection& conn, const std::string& objective_id);

}  // namespace bv::scheduler

namespace bv::scheduler {

inline constexpr std::string_view kAlreadyDecided = "This action was already decided";
inline constexpr std::string_view kNeedsConfirm =
    "Privileged, production or destructive actions need the typed confirmation CONFIRM";
inline constexpr std::string_view kNotBoundToTask = "This action is not bound to a task";
inline constexpr std::string_view kBadScope = "Scope must be once, task or workspace";

// Approves or rejects an undecided action. The status test, the grant of a "task" or
// "workspace" approval and the status change are one transaction, so a decision that
// fails leaves no grant and two decisions of one action cannot both pass. Records
// "tool.approved" or "tool.rejected". A refusal throws its sentence and changes nothing.
PendingAction decide_action(db::EngineDb& db, const std::string& id, bool approve, const std::string& scope,
                            const std::optional<std::string>& confirmation, const std::string& workspace);

}  // namespace bv::scheduler

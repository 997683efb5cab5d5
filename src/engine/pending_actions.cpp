/*
 * Stores the questions put to the user as rows whose status moves from pending to approved,
 * rejected or withdrawn. Readers copy rows out as plain text under the database lock and pass them
 * through `decoded` afterwards. Creating and deciding both end by reading the row back, so the
 * caller gets what the table holds. A decision checks the request first, then tests the status
 * again in the transaction that writes the grant and the new status, and records its event last.
 */
#include "engine/pending_actions.hpp"

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/json_reader.hpp"
#include "core/redact.hpp"
#include "exec/grants.hpp"
#include "store/db.hpp"

namespace bv::scheduler {
namespace {

// `read_row` picks columns by position, so a change of this order or a new column must be matched
// there: `id` is 0 and `commands_digest` is 10.
constexpr std::string_view kColumns =
    "id, objective_id, task_id, kind, payload, risk, capability, reason, status, created_at, commands_digest";

PendingAction read_row(const db::Statement& st) {
  PendingAction a;
  a.id = st.text(0);
  a.objective_id = st.opt_text(1);
  a.task_id = st.opt_text(2);
  a.kind = st.text(3);
  a.payload = st.text(4);  // still text: parsed once the lock is released
  a.risk = st.text(5);
  a.capability = st.text(6);
  a.reason = st.text(7);
  a.status = st.text(8);
  a.created_at = st.text(9);
  a.commands_digest = st.opt_text(10);
  return a;
}

// Payloads are parsed outside the database lock, so no reader failure can reach it.
PendingAction decoded(PendingAction a) {
  // `read_row` left the column's text here as a JSON string. It is copied out first because the
  // parsed value takes its place.
  const std::string text = a.payload.is_string() ? a.payload.get<std::string>() : std::string();
  try {
    a.payload = Json(json_reader::read(text));
  } catch (const std::exception&) {
    // One unreadable payload costs only itself: the action is still listed, with its other fields
    // intact.
    a.payload = nullptr;
  }
  return a;
}

std::vector<PendingAction> decoded(std::vector<PendingAction> list) {
  for (auto& a : list) a = decoded(std::move(a));
  return list;
}

std::vector<PendingAction> read_all(db::Statement& st) {
  std::vector<PendingAction> out;
  while (st.step()) out.push_back(read_row(st));
  return out;
}

}  // namespace

// A missing objective or task is written as null, so the keys are the same for every action.
Json PendingAction::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["objectiveId"] = objective_id ? Json(*objective_id) : Json(nullptr);
  j["taskId"] = task_id ? Json(*task_id) : Json(nullptr);
  j["kind"] = kind;
  j["payload"] = payload;
  j["risk"] = risk;
  j["capability"] = capability;
  j["reason"] = reason;
  j["status"] = status;
  j["createdAt"] = created_at;
  return j;
}

PendingAction create_action(db::EngineDb& db, const std::optional<std::string>& objective_id,
                            const std::optional<std::string>& task_id, const std::string& kind,
                            const Json& payload, const policy::RiskAssessment& risk, const std::string& reason,
                            const std::optional<std::string>& commands_digest) {
  const std::string id = ids::new_uuid();
  // Redaction comes before the text is built, so the unredacted payload is not what reaches the
  // table, nor what the caller gets back.
  const std::string stored = dump_compact(redact::redact_strings(payload));
  db.with([&](db::Connection& c) {
    c.prepare(
         "INSERT INTO pending_actions (id, objective_id, task_id, kind, payload, risk, capability, reason, "
         "commands_digest) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
        .bind(1, id)
        .bind(2, objective_id)
        .bind(3, task_id)
        .bind(4, kind)
        .bind(5, stored)
        .bind(6, policy::to_text(risk.level))
        .bind(7, policy::grant_capability(risk))
        .bind(8, reason)
        .bind(9, commands_digest)
        .run();
  });
  // The insert sets neither `status` nor `created_at`, so both are known only from the stored row.
  return get_action(db, id);
}

PendingAction get_action(db::EngineDb& db, const std::string& id) {
  // A missing row and a failed query both come back empty and end in the same sentence. The try
  // sits inside the callback, so an error raised by `with` itself still reaches the caller.
  auto found = db.with([&](db::Connection& c) -> std::optional<PendingAction> {
    try {
      auto st = c.prepare("SELECT " + std::string(kColumns) + " FROM pending_actions WHERE id = ?1");
      st.bind(1, id);
      if (!st.step()) return std::nullopt;
      return read_row(st);
    } catch (const Error&) {
      return std::nullopt;
    }
  });
  if (!found) throw Error(std::string(kActionNotFound));
  return decoded(std::move(*found));
}

std::vector<PendingAction> list_pending(db::EngineDb& db, const std::optional<std::string>& objective_id) {
  return decoded(db.with([&](db::Connection& c) {
    // Two statements, so that each is planned on its index.
    if (!objective_id) {
      // Ordering by rowid settles the order even of actions with equal `created_at` texts.
      auto st = c.prepare("SELECT " + std::string(kColumns) +
                          " FROM pending_actions WHERE status = 'pending' ORDER BY rowid DESC");
      return read_all(st);
    }
    auto st = c.prepare("SELECT " + std::string(kColumns) +
                        " FROM pending_actions WHERE status = 'pending' AND objective_id = ?1 ORDER BY rowid DESC");
    st.bind(1, *objective_id);
    return read_all(st);
  }));
}

std::vector<PendingAction> list_all_actions(db::EngineDb& db, const std::string& objective_id) {
  return decoded(db.with([&](db::Connection& c) {
    auto st = c.prepare("SELECT " + std::string(kColumns) +
                        " FROM pending_actions WHERE objective_id = ?1 ORDER BY rowid DESC");
    st.bind(1, objective_id);
    return read_all(st);
  }));
}

int withdraw_orphaned_actions(db::EngineDb& db) {
  // The CASE keeps `json_extract` away from a runtime that is not valid JSON. It then yields NULL,
  // which equals no id, so such a task's undecided actions are withdrawn. Actions without a task,
  // such as those of an integration check, are left alone.
  return db.with([](db::Connection& c) {
    // The runtime naming an action is stored before the task waits, and a task resumed
    // later waits on the action its runtime names: only the unnamed ones are dead.
    auto st = c.prepare(
        "UPDATE pending_actions SET status = 'withdrawn', decided_at = datetime('now') "
        "WHERE status = 'pending' AND task_id IS NOT NULL AND NOT EXISTS ("
        "SELECT 1 FROM engineering_tasks t WHERE t.id = pending_actions.task_id "
        "AND CASE WHEN json_valid(t.runtime) THEN json_extract(t.runtime, '$.pendingActionId') END = pending_actions.id)");
    st.run();
    return static_cast<int>(c.changes());
  });
}

// Works on the caller's connection, so it can be part of a transaction the caller has open.
// Actions already decided keep their status and time.
void withdraw_objective_actions(db::Connection& conn, const std::string& objective_id) {
  conn.prepare("UPDATE pending_actions SET status = 'withdrawn', decided_at = datetime('now') "
               "WHERE objective_id = ?1 AND status = 'pending'")
      .bind(1, objective_id)
      .run();
}

}  // namespace bv::scheduler

#include "exec/grants.hpp"
#include "store/events.hpp"

namespace bv::scheduler {

PendingAction decide_action(db::EngineDb& db, const std::string& id, bool approve, const std::string& scope,
                            const std::optional<std::string>& confirmation, const std::string& workspace) {
  const PendingAction action = get_action(db, id);
  if (action.status != "pending") throw Error(std::string(kAlreadyDecided));
  // A risk text this system did not write is treated as the highest.
  const policy::RiskLevel level = policy::parse_risk_level(action.risk).value_or(policy::RiskLevel::R5);
  const bool high = level == policy::RiskLevel::R4 || level == policy::RiskLevel::R5;
  std::optional<std::pair<std::string, std::string>> grant;  // scope, subject
  // A rejection grants nothing, so it is held to neither the confirmation nor the scope.
  if (approve) {
    // At R4 and R5 the scope is not consulted and `grant` stays empty, so the approval covers this
    // one action and the next one asks again. The typed word must match exactly: a missing
    // confirmation or "confirm" is refused.
    if (high) {
      if (confirmation != std::optional<std::string>("CONFIRM")) throw Error(std::string(kNeedsConfirm));
    } else if (scope == "task") {
      if (!action.task_id) throw Error(std::string(kNotBoundToTask));
      grant.emplace("task", *action.task_id);
    } else if (scope == "workspace") {
      grant.emplace("workspace", workspace);
    } else if (scope != "once") {
      throw Error(std::string(kBadScope));
    }
  }
  db.with_mut([&](db::Connection& c) {
    // The test above read the row before this transaction began. Of two approvals that both saw
    // "pending", the later one finds "approved" here and throws before it grants anything.
    auto st = c.prepare("SELECT status FROM pending_actions WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) throw Error(std::string(kActionNotFound));
    if (st.text(0) != "pending") throw Error(std::string(kAlreadyDecided));
    // The grant goes through the same connection as the update below, which is what ties the two
    // together. "once" comes here without a grant and only changes the status.
    if (grant) policy::grant(c, grant->first, grant->second, action.capability, level);
    c.prepare("UPDATE pending_actions SET status = ?1, decided_at = datetime('now') WHERE id = ?2")
        .bind(1, approve ? "approved" : "rejected")
        .bind(2, id)
        .run();
  });
  Json detail = Json::object();
  detail["capability"] = action.capability;
  detail["risk"] = action.risk;
  // Written after the transaction, so a refused decision leaves no event.
  events::record(db, action.objective_id, action.task_id, approve ? "tool.approved" : "tool.rejected",
                 std::string(approve ? "Approved " : "Rejected ") + action.kind + " (" + scope + ")", detail);
  return get_action(db, id);
}

}  // namespace bv::scheduler

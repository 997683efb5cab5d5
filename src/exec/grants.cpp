/*
 * Keeps scoped approvals in the approval_grants table and decides from them whether a rated action
 * may run without asking. A grant joins a scope and subject to a capability and a risk ceiling,
 * and all of these must fit the action. The check reads the active rows afresh on each call, so a
 * revocation counts from the next check on. The policy functions work on an open connection; the
 * engine_commands ones wrap the revocations with a permission log entry and bind them for IPC.
 */
#include "exec/grants.hpp"

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "ipc/dispatcher.hpp"
#include "store/db.hpp"
#include "store/history.hpp"

namespace bv::policy {

namespace {

constexpr std::size_t kMaxCapabilityBytes = 64;
constexpr std::size_t kMaxSubjectBytes = 4096;
constexpr std::string_view kUnknownProgram = "unknown_program";
// Must stay kUnknownProgram plus a colon: grant_capability tests for the one and writes the other.
constexpr std::string_view kProgramPrefix = "unknown_program:";
// A grant for one program names it, as long as a command line may be.
constexpr std::size_t kMaxProgramGrantBytes = kProgramPrefix.size() + 64 * 4096;

}  // namespace

Json ApprovalGrant::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["scope"] = scope;
  j["subject"] = subject;
  j["capability"] = capability;
  j["maxRisk"] = max_risk;
  j["createdAt"] = created_at;
  return j;
}

// An unknown program "foo" gives "unknown_program:foo". With no program named the bare
// "unknown_program" comes back, which is_preapproved refuses to match.
std::string grant_capability(const RiskAssessment& a) {
  if (a.capability == kUnknownProgram && !a.program.empty()) return std::string(kProgramPrefix) + a.program;
  return a.capability;
}

ApprovalGrant grant(db::Connection& conn, const std::string& scope, const std::string& subject,
                    const std::string& capability, RiskLevel max_risk) {
  if (scope != "capability" && scope != "workspace" && scope != "task" && scope != "site")
    throw Error("Unknown approval scope");
  // Relies on the risk levels being declared in rising order. is_preapproved stops at R4 as well,
  // so a row written some other way cannot lift this limit.
  if (max_risk > RiskLevel::R3) throw Error("Privileged, production and destructive actions cannot be pre-approved");
  // The prefix is counted in: 16 + 262144 = 262160 bytes, which leaves the program itself the full
  // 262144.
  const std::size_t max_capability =
      capability.starts_with(kProgramPrefix) ? kMaxProgramGrantBytes : kMaxCapabilityBytes;
  if (capability.empty() || capability.size() > max_capability || subject.size() > kMaxSubjectBytes ||
      text::trim(subject).empty())
    throw Error("Invalid grant");
  const std::string id = ids::new_uuid();
  conn.prepare("INSERT INTO approval_grants (id, scope, subject, capability, max_risk) VALUES (?1, ?2, ?3, ?4, ?5)")
      .bind(1, id)
      .bind(2, scope)
      .bind(3, subject)
      .bind(4, capability)
      .bind(5, std::string(to_text(max_risk)))
      .run();
  // The insert gives no creation time, so the row is read back to return the grant as the database
  // holds it.
  for (auto& g : list_grants(conn))
    if (g.id == id) return g;
  throw Error("Grant was not stored");
}

std::vector<ApprovalGrant> list_grants(db::Connection& conn) {
  // Grants of the same second come newest first too.
  auto st = conn.prepare(
      "SELECT id, scope, subject, capability, max_risk, created_at FROM approval_grants WHERE revoked_at IS NULL "
      "ORDER BY created_at DESC, rowid DESC");
  // Rows fill ApprovalGrant by position, so the SELECT's columns must keep the order of its
  // fields.
  std::vector<ApprovalGrant> out;
  while (st.step()) out.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.text(5)});
  return out;
}

void revoke_grant(db::Connection& conn, const std::string& id) {
  // The revoked_at test keeps the first revocation's time and makes a second one change no row,
  // which is reported below just like an unknown id.
  conn.prepare("UPDATE approval_grants SET revoked_at = datetime('now') WHERE id = ?1 AND revoked_at IS NULL")
      .bind(1, id)
      .run();
  if (conn.changes() == 0) throw Error("Grant was not active");
}

// Unlike revoking a single grant, finding none active is no error: the count is 0.
std::uint64_t revoke_all_grants(db::Connection& conn) {
  conn.prepare("UPDATE approval_grants SET revoked_at = datetime('now') WHERE revoked_at IS NULL").run();
  return static_cast<std::uint64_t>(conn.changes());
}

bool is_preapproved(db::Connection& conn, const RiskAssessment& a, const std::string& workspace,
                    const std::optional<std::string>& task_id, bool allow_in_workspace) {
  // Comes first so that neither the workspace allowance nor a grant can override these two
  // decisions.
  if (a.decision == Decision::RequireExplicit || a.decision == Decision::Block) return false;
  if (a.decision == Decision::Allow && allow_in_workspace && !a.outside_workspace) return true;
  if (a.level >= RiskLevel::R4) return false;
  const std::string covered = grant_capability(a);
  for (const auto& g : list_grants(conn)) {
    // A stored level that does not parse makes the grant cover nothing. A ceiling of R2 covers R1
    // and R2, but not R3.
    auto max = parse_risk_level(g.max_risk);
    if (!max || *max < a.level) continue;
    // A grant of every unknown program names none of them: it covers nothing.
    if (g.capability != covered && g.capability != "*") continue;
    if (g.capability == kUnknownProgram) continue;
    // The granted folder itself or anything below it, never a sibling whose name only begins the same.
    // Neither a folder's grant nor a task's covers an action outside the workspace: its card
    // named one place out there, and the next may be any other.
    bool scope_matches = (g.scope == "workspace" && !a.outside_workspace &&
                          paths::lies_within(std::filesystem::path(g.subject), std::filesystem::path(workspace))) ||
                         (g.scope == "capability" && g.subject == "machine") ||
                         (g.scope == "task" && !a.outside_workspace && task_id && *task_id == g.subject);
    if (scope_matches) return true;
  }
  return false;
}

}  // namespace bv::policy

namespace bv::engine_commands {

// Revokes first: when the grant was not active the exception leaves before anything is logged.
void revoke_grant(db::EngineDb& db, history::SessionStore& log, const std::string& id) {
  db.with([&](db::Connection& c) { policy::revoke_grant(c, id); });
  log.log_permission(id, "grant", "revoked", "scoped approval", "");
}

std::uint64_t revoke_all_grants(db::EngineDb& db, history::SessionStore& log) {
  std::uint64_t count = db.with([](db::Connection& c) { return policy::revoke_all_grants(c); });
  log.log_permission("all", "grant", "revoked", std::to_string(count) + " scoped approvals", "");
  return count;
}

// The handlers hold db by reference, so it must outlive them; session_store is copied because the
// parameter ends with this call.
void register_grant_commands(ipc::Dispatcher& dispatcher, db::EngineDb& db,
                             std::function<history::SessionStore&()> session_store) {
  dispatcher.bind("list_grants", [&db](const ipc::Args&) {
    Json out = Json::array();
    for (const auto& g : db.with([](db::Connection& c) { return policy::list_grants(c); })) out.push_back(g.to_json());
    return out;
  });
  dispatcher.bind("revoke_grant", [&db, session_store](const ipc::Args& args) {
    // The session store is looked up before the revocation starts, so a failing lookup leaves the
    // grant active.
    revoke_grant(db, session_store(), args.text("id"));
    return Json(nullptr);
  });
  dispatcher.bind("revoke_all_grants", [&db, session_store](const ipc::Args&) {
    return Json(revoke_all_grants(db, session_store()));
  });
}

}  // namespace bv::engine_commands

/*
 * Binds the role and signing-key commands as thin handlers: arguments are read first, database
 * work runs under the engine lock through db.with, and the result goes back as JSON. A role change
 * leaves two traces, an event written on the same connection while the lock is held and a
 * permission-log entry once db.with has returned. Both come after the work and drop an Error, so a
 * command that throws earlier leaves neither, and a failed trace does not undo a success.
 * Separately, install_verified_role hooks the role lookup into settings.
 */
#include "learning/commands.hpp"

#include "core/redact.hpp"
#include "ipc/dispatcher.hpp"
#include "learning/keys.hpp"
#include "learning/roles.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "store/history.hpp"
#include "store/settings.hpp"

namespace bv::roles {
namespace {

constexpr std::size_t kMaxProposalIdBytes = 128;
constexpr std::size_t kMaxLogFieldBytes = 4096;

// The work is done when this runs: an entry that cannot be written does not turn it
// into a failure, and fields are fitted to the log's limits rather than refused.
void log_done(const CommandDeps& deps, const std::string& proposal_id, const std::string& kind,
              const std::string& decision, const std::string& target, const std::string& detail) {
  // The store is looked up inside the try, so an Error from the lookup is dropped just like one
  // from the write.
  try {
    deps.session_store().log_permission(redact::redact_to_fit(proposal_id, kMaxProposalIdBytes), kind, decision,
                                        redact::redact_to_fit(target, kMaxLogFieldBytes),
                                        redact::redact_to_fit(detail, kMaxLogFieldBytes));
  } catch (const Error&) {
  }
}

// Called with the engine lock held, after the role changed.
void record_role_change(db::Connection& conn, std::string_view summary, const Json& detail) {
  try {
    events::record_on(conn, std::nullopt, std::nullopt, "settings.role_changed", summary, detail);
  } catch (const Error&) {
  }
}


}  // namespace

// The callback works the role out from whichever connection settings passes in; nothing is cached
// here.
void install_verified_role() {
  settings::set_verified_role_source([](db::Connection& conn) { return verified_role(conn); });
}

void register_commands(ipc::Dispatcher& dispatcher, db::EngineDb& db, CommandDeps deps) {
  // The handlers outlive this call, so they copy deps and key_path and hold only db by reference.
  const std::filesystem::path key_path = deps.data_dir / updates::kKeyFileName;

  dispatcher.bind("role_status", [&db](const ipc::Args&) {
    return db.with([](db::Connection& c) { return status(c); }).to_json();
  });

  dispatcher.bind("become_owner_node", [&db, deps, key_path](const ipc::Args&) {
    RoleStatus s = db.with([&](db::Connection& c) {
      RoleStatus result = become_owner(c, key_path);
      Json detail = Json::object();
      detail["keyId"] = or_null(result.key_id);
      record_role_change(c, "This machine is now the signed Owner Node", detail);
      return result;
    });
    // A missing key id is null in the event's detail but an empty string here, because the log
    // takes plain text.
    log_done(deps, "role", "role", "owner", "this machine", s.key_id.value_or(""));
    return s.to_json();
  });

  dispatcher.bind("create_team_enrollment", [&db, key_path](const ipc::Args&) {
    return Json(db.with([&](db::Connection& c) { return team_enrollment(c, key_path); }));
  });

  // Needs neither the database nor the key file, so a fingerprint can be compared before
  // join_team_node stores anything.
  dispatcher.bind("team_enrollment_fingerprint", [](const ipc::Args& args) {
    return Json(enrollment_fingerprint(args.text("enrollment")));
  });

  dispatcher.bind("join_team_node", [&db, deps](const ipc::Args& args) {
    const std::string text = args.text("enrollment");
    RoleStatus s = db.with([&](db::Connection& c) {
      RoleStatus result = join_team(c, text);
      Json detail = Json::object();
      detail["ownerKey"] = or_null(result.key_id);
      record_role_change(c, "This machine joined as a signed Team Node", detail);
      return result;
    });
    log_done(deps, "role", "role", "team", "this machine", s.key_id.value_or(""));
    return s.to_json();
  });

  dispatcher.bind("clear_node_role", [&db, deps](const ipc::Args&) {
    db.with([](db::Connection& c) {
      clear(c);
      record_role_change(c, "Installation role removed", Json::object());
    });
    log_done(deps, "role", "role", "cleared", "this machine", "");
    return Json(nullptr);
  });

  dispatcher.bind("create_owner_signing_key", [&db, key_path](const ipc::Args&) {
    // settings_of takes the EngineDb itself, so it runs before db.with and not inside its
    // callback. create_owner_key checks this copy for the owner role before it touches the key
    // file.
    settings::EngineSettings current = settings::settings_of(db);
    return Json(db.with([&](db::Connection& c) { return updates::create_owner_key(c, current, key_path); }));
  });

  // Derived from the key file on each call, without the database; a missing file throws
  // kKeyNotFound.
  dispatcher.bind("owner_public_key", [key_path](const ipc::Args&) {
    return Json(updates::public_key_text(updates::load_signing_key(key_path)));
  });

  dispatcher.bind("trust_owner_key", [&db, deps](const ipc::Args& args) {
    const std::string key = args.text("publicKey");
    const std::string label = args.text("label");
    std::string id = db.with([&](db::Connection& c) { return updates::trust_key(c, key, label); });
    log_done(deps, id, "trust key", "added", label, "");
    return Json(id);
  });

  dispatcher.bind("revoke_trusted_key", [&db, deps](const ipc::Args& args) {
    const std::string id = args.text("keyId");
    // An unknown id throws here, so the log gets an entry only when a row was really removed.
    db.with([&](db::Connection& c) { updates::revoke_key(c, id); });
    log_done(deps, id, "trust key", "revoked", "", "");
    return Json(nullptr);
  });

  dispatcher.bind("list_trusted_keys", [&db](const ipc::Args&) {
    auto keys = db.with([](db::Connection& c) { return updates::list_trusted(c); });
    Json out = Json::array();
    // Each key is an array read by position: id, label, creation time.
    for (const auto& k : keys) out.push_back(Json::array({k.key_id, k.label, k.created_at}));
    return out;
  });
}

}  // namespace bv::roles

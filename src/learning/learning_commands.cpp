/*
 * Binds the learning commands by name on the dispatcher as thin handlers: they read their
 * arguments, run the library call inside db.with on the engine connection and turn the result into
 * JSON. Handlers that need the node's role or settings fetch them through the EngineDb before
 * entering db.with. The export has the longest path: it builds the bundle, checks the target path,
 * writes the file and then logs to the session store.
 */
#include "learning/learning_commands.hpp"

#include <filesystem>

#include "changes/journal.hpp"
#include "core/redact.hpp"
#include "ipc/dispatcher.hpp"
#include "learning/bundle.hpp"
#include "learning/candidates.hpp"
#include "learning/record.hpp"
#include "learning/rules.hpp"
#include "store/db.hpp"
#include "store/history.hpp"
#include "store/settings.hpp"

namespace bv::learning {
namespace {

constexpr std::uint32_t kListedRecords = 200;
constexpr std::size_t kMaxLogFieldBytes = 4096;

template <typename T>
Json array_of(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

// The file is written when this runs: an entry that cannot be written does not turn
// the export into a failure.
void log_export(const CommandDeps& deps, const std::string& path) {
  // The session store is looked up inside the try too, so an Error from the lookup is swallowed
  // like one from the log write.
  try {
    deps.session_store().log_permission("learning-export", "export", "executed",
                                        redact::redact_to_fit(path, kMaxLogFieldBytes), "explicit user export");
  } catch (const Error&) {
  }
}

}  // namespace

void register_commands(ipc::Dispatcher& dispatcher, db::EngineDb& db, CommandDeps deps) {
  dispatcher.bind("list_owner_rules", [&db](const ipc::Args&) {
    return array_of(db.with([](db::Connection& c) { return list_rules(c, RuleFilter::All); }));
  });

  dispatcher.bind("rollback_last_improvement", [&db](const ipc::Args&) {
    const std::string role = settings::settings_of(db).node_role;
    return Json(db.with([&](db::Connection& c) { return rollback_last(c, role); }));
  });

  dispatcher.bind("propose_rule_candidate", [&db](const ipc::Args& args) {
    const std::string kind = args.text("kind");
    const std::string name = args.text("name");
    const std::string body = args.text("body");
    const std::optional<std::string> source = args.opt_text("sourceRecord");
    const std::string role = settings::settings_of(db).node_role;
    return db.with([&](db::Connection& c) { return propose_candidate(c, role, kind, name, body, source); }).to_json();
  });

  dispatcher.bind("list_rule_candidates", [&db](const ipc::Args&) {
    return array_of(db.with([](db::Connection& c) { return list_candidates(c); }));
  });

  dispatcher.bind("promote_rule_candidate", [&db](const ipc::Args& args) {
    const std::string id = args.text("candidateId");
    // A false flag is not refused here; it is handed to promote as NotGiven together with the
    // current settings.
    const Approval approval = args.boolean("ownerApproved") ? Approval::Explicit : Approval::NotGiven;
    const settings::EngineSettings current = settings::settings_of(db);
    return db.with([&](db::Connection& c) { return promote(c, current, id, approval); }).to_json();
  });

  dispatcher.bind("list_learning_records", [&db](const ipc::Args&) {
    // The limit of 200 lies within the 1 to 500 that list_records clamps to, so it passes through
    // unchanged.
    return array_of(db.with([](db::Connection& c) { return list_records(c, kListedRecords); }));
  });

  // deps is copied into the handler, which runs after register_commands has returned and its
  // parameter is gone; db is held by reference.
  dispatcher.bind("export_learning_bundle", [&db, deps](const ipc::Args& args) {
    const std::string path = args.text("path");
    Json bundle = db.with([](db::Connection& c) { return export_bundle(c); });
    const std::size_t training = db.with([](db::Connection& c) { return training_candidates(c).size(); });
    bundle["trainingCandidates"] = training;
    // The path is checked after the bundle is built but before the write, so a refused path leaves
    // neither a file nor a log entry.
    if (!is_bundle_path(path)) throw Error(std::string(kBadBundlePath));
    try {
      // Whole or not at all: a failed write leaves the file that was there.
      changeset::write_atomic(path, bundle_text(bundle), changeset::WriteMode::Replace);
    } catch (const changeset::LandedError&) {
      // Only the folder's sync failed; the bundle is in place.
    }
    // Reached after a full write and after a LandedError, as the bundle is in place in both cases;
    // another exception from the write skips the log entry.
    log_export(deps, path);
    return Json(path);
  });
}

}  // namespace bv::learning

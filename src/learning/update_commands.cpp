#include "learning/update_commands.hpp"

#include "changes/journal.hpp"
#include "core/http.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"
#include "ipc/dispatcher.hpp"
#include "learning/keys.hpp"
#include "store/db.hpp"
#include "store/history.hpp"
#include "store/netlog.hpp"
#include "store/settings.hpp"

namespace bv::updates {
namespace {

constexpr std::size_t kMaxProposalIdBytes = 128;
constexpr std::size_t kMaxLogFieldBytes = 4096;

// The package is installed when this runs: an entry that cannot be written does not
// turn the install into a failure, and a long path is cut rather than refused.
void log_install(const CommandDeps& deps, const std::string& path, const InstallReport& report) {
  try {
    deps.session_store().log_permission(redact::redact_to_fit(path, kMaxProposalIdBytes), "update", "installed",
                                        redact::redact_to_fit(text::join(report.installed, ", "), kMaxLogFieldBytes),
                                        redact::redact_to_fit(text::join(report.staged, ", "), kMaxLogFieldBytes));
  } catch (const Error&) {
  }
}

// The trust store look-up under the engine lock, held for that look-up only.
KeyLookup trust_lookup(db::EngineDb& db) {
  return [&db](const std::string& id) { return db.with([&](db::Connection& c) { return trusted_key(c, id); }); };
}

std::optional<std::uint16_t> logged_status(int status) {
  if (status <= 0 || status > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(status);
}

}  // namespace

VerifiedPackage check_online(db::EngineDb& db, const settings::EngineSettings& current, const OnlineCheck& check) {
  if (current.update_url.empty()) throw Error(std::string(kNoUpdateUrl));
  const auto address = url::parse(current.update_url);
  if (!address) throw Error(std::string(kInvalidUpdateUrl));
  if (address->scheme != "https") throw Error(std::string(kUpdateUrlNotHttps));

  http::Request request;
  request.url = address->href();
  request.total_timeout = check.time_limit;
  request.follow_redirects = true;
  request.max_body = check.max_bytes;
  request.ca_file = check.ca_file;
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::steady_clock::now() - started; };
  http::Response response;
  try {
    response = http::send(request);
  } catch (const http::TransportError& e) {
    // A request a quit cut short is no request the user needs to see.
    if (!e.is_cancelled())
      netlog::record(*check.log, "GET", *address, logged_status(e.status()), elapsed(), netlog::kUpdateCheck);
    if (e.is_too_large())
      throw Error("Update package too large (limit " + http::size_text(check.max_bytes) + ")");
    throw;
  }
  netlog::record(*check.log, "GET", *address, logged_status(response.status), elapsed(), netlog::kUpdateCheck);
  if (response.status >= 400 && response.status <= 599) throw Error(http::status_error(response.status, request.url));
  if (!utf8::is_valid(response.body)) throw Error(std::string(kPackageNotUtf8));
  return verify(trust_lookup(db), current, response.body);
}

void register_commands(ipc::Dispatcher& dispatcher, db::EngineDb& db, CommandDeps deps) {
  const std::filesystem::path key_path = deps.data_dir / kKeyFileName;
  const std::filesystem::path staging_dir = deps.data_dir / kStagingFolder;

  dispatcher.bind("build_update_package", [&db, key_path](const ipc::Args& args) {
    const std::string output = args.text("outputPath");
    if (!is_package_path(output)) throw Error(std::string(kBadOutputPath));
    BuildRequest request;
    request.version = args.text("version");
    request.notes = args.text("notes");
    request.include_profiles = args.boolean("includeProfiles");
    if (auto bundle = args.opt_text("appBundle")) request.app_bundle = std::filesystem::path(*bundle);
    const std::string text = build_package(db, settings::settings_of(db), key_path, request);
    try {
      // A failed write leaves the file that was there, never part of a package.
      changeset::write_atomic(output, text, changeset::WriteMode::Replace);
    } catch (const changeset::LandedError&) {
      // Only the folder's sync failed; the package is in place.
    }
    return Json(output);
  });

  dispatcher.bind("verify_update_package", [&db](const ipc::Args& args) {
    const std::string text = read_package_file(args.text("path"));
    const settings::EngineSettings current = settings::settings_of(db);
    // Verification reads only the trust row: the decoding and hashing of a bundle of
    // hundreds of megabytes need not keep the engine lock from everyone else.
    return verify(trust_lookup(db), current, text).to_json();
  });

  dispatcher.bind("install_update_package", [&db, deps, staging_dir](const ipc::Args& args) {
    const std::string path = args.text("path");
    const Downgrade downgrade = args.boolean("allowDowngrade") ? Downgrade::Allow : Downgrade::Refuse;
    const std::string text = read_package_file(path);
    const settings::EngineSettings current = settings::settings_of(db);
    InstallReport report = db.with([&](db::Connection& c) {
      return install(c, current, text, staging_dir, downgrade, deps.install_observer);
    });
    log_install(deps, path, report);
    return report.to_json();
  });

  dispatcher.bind("rollback_last_update", [&db](const ipc::Args&) {
    return Json(db.with([](db::Connection& c) { return rollback_update(c); }));
  });

  dispatcher.bind("check_online_update", [&db, deps](const ipc::Args&) { return check_online(db, settings::settings_of(db), deps.online).to_json(); });
}

}  // namespace bv::updates

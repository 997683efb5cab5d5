#pragma once
// The update package commands: build_update_package, verify_update_package,
// install_update_package, rollback_last_update and check_online_update.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "learning/updates.hpp"
#include "store/netlog.hpp"

namespace bv::ipc {
class Dispatcher;
}
namespace bv::db {
class EngineDb;
}
namespace bv::history {
class SessionStore;
}

namespace bv::updates {

// The largest package the online check downloads; the download stops there.
inline constexpr std::size_t kMaxOnlinePackageBytes = kMaxPackageBytes;
inline constexpr std::string_view kNoUpdateUrl = "No update URL configured";
inline constexpr std::string_view kInvalidUpdateUrl = "Invalid update URL";
inline constexpr std::string_view kUpdateUrlNotHttps = "Update URL must use HTTPS";
inline constexpr std::string_view kPackageNotUtf8 = "Update package is not UTF-8 JSON";

struct OnlineCheck {
  // The whole request: connecting, sending and reading the complete body.
  std::chrono::milliseconds time_limit{60'000};
  // The download stops past this many bytes.
  std::size_t max_bytes = kMaxOnlinePackageBytes;
  // Extra trusted certificates, for a test server.
  std::optional<std::string> ca_file;
  // Where the request is reported; must outlive the check.
  const netlog::AppSlot* log = &netlog::application_slot;
};

// Downloads the package at `settings.update_url` and verifies it with `settings`, holding the engine
// lock only for the trust look-up; keeps nothing. The request is in the network log.
// Throws bv::Error: kNoUpdateUrl, kInvalidUpdateUrl, kUpdateUrlNotHttps before any
// request; the client's text (a status of 400 to 599 included); "Update package too
// large (limit 450 MiB)" (the limit as set); kPackageNotUtf8; verify's sentences.
VerifiedPackage check_online(db::EngineDb& db, const settings::EngineSettings& settings, const OnlineCheck& check);

struct CommandDeps {
  // The data folder start-up resolved; the key file and the staging folder are in it.
  std::filesystem::path data_dir;
  // Looked up per call: the session store opens after the engine database.
  std::function<history::SessionStore&()> session_store;
  OnlineCheck online{};
  // Called after each durable step of an install (the crash test's seam).
  InstallObserver install_observer{};
};

// Binds the commands. `db` must outlive the dispatcher's calls.
void register_commands(ipc::Dispatcher& dispatcher, db::EngineDb& db, CommandDeps deps);

}  // namespace bv::updates

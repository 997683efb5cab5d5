/*
 * Binds two commands to the updater and prefixes its errors with the stage that failed: setup,
 * check or install. A fresh Updater is built for each call and no release is kept between calls;
 * instead the caller sends back the version it expects, and the install goes ahead only if a new
 * check finds that same version.
 */
#include "platform/app_update_commands.hpp"

#include "core/error.hpp"
#include "core/text.hpp"
#include "ipc/dispatcher.hpp"

namespace bv::engine_commands {
namespace {

// Validates the endpoint and key without sending a request. On return the optional is filled,
// since failure throws.
std::optional<app_update::Updater> obtain_updater(const AppUpdateDeps& deps) {
  try {
    return app_update::Updater(deps.updater);
  } catch (const Error& e) {
    throw Error(std::string("Unable to configure the application updater: ") + e.what());
  }
}

std::optional<app_update::Release> check_with(const app_update::Updater& updater) {
  try {
    return updater.check();
  } catch (const Error& e) {
    throw Error(std::string("Unable to check for an application update: ") + e.what());
  }
}

}  // namespace

Json AppUpdateInfo::to_json() const {
  Json j = Json::object();
  j["version"] = version;
  j["currentVersion"] = current_version;
  j["notes"] = notes;
  j["date"] = or_null(date);
  return j;
}

AppUpdateInfo app_update_info(const app_update::Release& release, const std::string& current_version) {
  return AppUpdateInfo{release.version, current_version, release.notes, release.date};
}

std::optional<AppUpdateInfo> check_app_update(const AppUpdateDeps& deps) {
  const auto updater = obtain_updater(deps);
  const auto release = check_with(*updater);
  if (!release) return std::nullopt;
  return app_update_info(*release, deps.updater.current_version);
}

void install_app_update(const AppUpdateDeps& deps, const std::string& expected_version) {
  // Refused before any request is sent.
  if (text::is_blank(expected_version)) throw Error(std::string(kUpdateVersionRequired));
  const auto updater = obtain_updater(deps);
  // Checked again now: the announced release may have changed since the page's check.
  const auto release = check_with(*updater);
  if (!release) throw Error(std::string(kNoAppUpdate));
  // Compared as exact text, so a release published in the meantime is refused rather than
  // installed unseen.
  if (release->version != expected_version) throw Error(std::string(kDifferentAppUpdate));
  std::filesystem::path program;
  try {
    program = updater->install(*release);
  } catch (const Error& e) {
    throw Error(std::string("Unable to install the application update: ") + e.what());
  }
  // Reached only after a completed install; an empty callback leaves the new version for the next
  // start.
  if (deps.restart) deps.restart(program);
}

void register_app_update_commands(ipc::Dispatcher& dispatcher, AppUpdateDeps deps) {
  // Both handlers outlive this function, so they share ownership of one constant copy.
  auto shared = std::make_shared<const AppUpdateDeps>(std::move(deps));
  dispatcher.bind("check_app_update", [shared](const ipc::Args&) -> Json {
    const auto info = check_app_update(*shared);
    // A null answer means there is no newer release; failures arrive as exceptions.
    return info ? info->to_json() : Json(nullptr);
  });
  dispatcher.bind("install_app_update", [shared](const ipc::Args& args) -> Json {
    install_app_update(*shared, args.text("expectedVersion"));
    return Json(nullptr);
  });
}

}  // namespace bv::engine_commands

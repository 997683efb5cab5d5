#pragma once
// check_app_update and install_app_update: the application's own update, found and
// installed by the updater beside it (platform/app_update.hpp), then restarted into.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "platform/app_update.hpp"

namespace bv::ipc {
class Dispatcher;
}

namespace bv::engine_commands {

inline constexpr std::string_view kUpdateVersionRequired = "An update version is required";
inline constexpr std::string_view kNoAppUpdate = "No application update is currently available";
inline constexpr std::string_view kDifferentAppUpdate =
    "A different application update is available. Check again before installing.";

// An available release, as the interface gets it.
struct AppUpdateInfo {
  std::string version;
  std::string current_version;
  std::string notes;
  std::optional<std::string> date;

  Json to_json() const;
};
AppUpdateInfo app_update_info(const app_update::Release& release, const std::string& current_version);

struct AppUpdateDeps {
  // The updater's configuration; its `report` is where both requests go (start-up sets
  // it to the network log, which lives in a layer above this one).
  app_update::Config updater;
  // Takes the installed program: the application quits and starts it.
  std::function<void(const std::filesystem::path& program)> restart;
};

// Throws bv::Error: "Unable to configure the application updater: {}", "Unable to check
// for an application update: {}".
std::optional<AppUpdateInfo> check_app_update(const AppUpdateDeps& deps);

// Re-checks, installs the announced version when it is `expected_version` exactly and
// hands the new program to `deps.restart`. Throws bv::Error with the first failing
// step's sentence, in the order: kUpdateVersionRequired, configure, check, kNoAppUpdate,
// kDifferentAppUpdate, "Unable to install the application update: {}".
void install_app_update(const AppUpdateDeps& deps, const std::string& expected_version);

// Binds both commands.
void register_app_update_commands(ipc::Dispatcher& dispatcher, AppUpdateDeps deps);

}  // namespace bv::engine_commands

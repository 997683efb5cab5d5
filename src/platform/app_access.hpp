#pragma once
// Installed desktop applications, from the XDG desktop entries that GIO reads.
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace bv::app_access {

struct InstalledApp {
  std::string id;    // desktop file id, e.g. "org.gnome.Calculator.desktop"
  std::string name;  // display name
  bool installed = true;
  std::string path;  // the .desktop file as found
  bool allowed = false;
};
Json to_json(const InstalledApp& app);

// $XDG_DATA_HOME/applications, then each $XDG_DATA_DIRS entry's applications
// folder, read from the environment at the time of the call (highest priority first).
std::vector<std::filesystem::path> application_dirs();

// Scans the folders (highest priority first): an id found in an earlier folder
// hides the same id below it; hidden and NoDisplay entries are not listed.
std::vector<InstalledApp> scan(const std::vector<std::filesystem::path>& dirs);

// Every installed application, scanned afresh on each call.
std::vector<InstalledApp> installed_apps();

// Whether `id` names an installed application, compared byte for byte.
bool is_installed(const std::string& id);

}  // namespace bv::app_access

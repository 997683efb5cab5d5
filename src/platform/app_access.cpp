/*
 * Lists the desktop applications found in the XDG application folders. application_dirs gives the
 * folders in order of priority, scan walks them, lets GIO read each .desktop file and keeps the
 * visible entries by id, and is_installed searches a new scan. The order of the folders matters,
 * since the first one to hold an id decides it for the later ones.
 */
#include "platform/app_access.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

namespace bv::app_access {

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Sort key: these two names lead the list in this order, and the others share rank 2 and are
// ordered by name.
int rank(const std::string& name) {
  if (name == "ChatGPT") return 0;
  if (name == "Claude") return 1;
  return 2;
}

// Desktop file id: the path below the applications folder with '/' turned into '-'.
std::string desktop_id(const fs::path& rel) {
  // For example "kde/viewer.desktop" becomes "kde-viewer.desktop".
  std::string id = rel.generic_string();
  std::replace(id.begin(), id.end(), '/', '-');
  return id;
}

}  // namespace

Json to_json(const InstalledApp& app) {
  Json j;
  j["id"] = app.id;
  j["name"] = app.name;
  j["installed"] = app.installed;
  j["path"] = app.path;
  j["allowed"] = app.allowed;
  return j;
}

std::vector<fs::path> application_dirs() {
  std::vector<fs::path> dirs;
  std::string home_data = env("XDG_DATA_HOME");
  // The XDG rules accept absolute paths only, so a relative value counts as unset and the home
  // folder's default is used.
  if (home_data.empty() || home_data[0] != '/') {
    std::string home = env("HOME");
    home_data = home.empty() ? std::string() : home + "/.local/share";
  }
  if (!home_data.empty()) dirs.push_back(fs::path(home_data) / "applications");
  std::string data_dirs = env("XDG_DATA_DIRS");
  if (data_dirs.empty()) data_dirs = "/usr/local/share/:/usr/share/";
  size_t start = 0;
  // An empty piece, as after a trailing ':', is skipped below. The last piece sets `start` past
  // the size, which ends the loop.
  while (start <= data_dirs.size()) {
    size_t end = data_dirs.find(':', start);
    if (end == std::string::npos) end = data_dirs.size();
    std::string d = data_dirs.substr(start, end - start);
    if (!d.empty() && d[0] == '/') dirs.push_back(fs::path(d) / "applications");
    start = end + 1;
  }
  return dirs;
}

std::vector<InstalledApp> scan(const std::vector<fs::path>& dirs) {
  std::set<std::string> seen;
  std::map<std::string, InstalledApp> by_id;
  for (const auto& dir : dirs) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    std::vector<fs::path> files;
    // An error while walking ends this folder's walk without throwing; the files gathered so far
    // are still read.
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    }
    // Directory order is unspecified, and "a/b.desktop" and "a-b.desktop" share one id; sorting
    // makes the same file win each time.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::string id = desktop_id(file.lexically_relative(dir));
      // The id is recorded before the file is loaded, so a hidden or unreadable entry also shields
      // the ones below it.
      if (!seen.insert(id).second) continue;  // a higher-priority folder already decided this id
      GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
      if (!info) continue;  // not an application, or its TryExec program is missing
      bool listed = !g_desktop_app_info_get_is_hidden(info) && !g_desktop_app_info_get_nodisplay(info);
      if (listed) {
        InstalledApp app;
        app.id = id;
        // The name and filename strings belong to `info`, so they are copied into the app before
        // the unref below.
        const char* name = g_app_info_get_display_name(G_APP_INFO(info));
        app.name = name ? name : "";
        const char* filename = g_desktop_app_info_get_filename(info);
        app.path = filename ? filename : file.string();
        by_id[id] = std::move(app);
      }
      g_object_unref(info);
    }
  }
  std::vector<InstalledApp> apps;
  for (auto& [id, app] : by_id) apps.push_back(std::move(app));
  // The map hands the apps over in id order, and the stable sort keeps that order among equal
  // names.
  std::stable_sort(apps.begin(), apps.end(), [](const InstalledApp& a, const InstalledApp& b) {
    int ra = rank(a.name), rb = rank(b.name);
    if (ra != rb) return ra < rb;
    return a.name < b.name;
  });
  return apps;
}

std::vector<InstalledApp> installed_apps() { return scan(application_dirs()); }

bool is_installed(const std::string& id) {
  for (const auto& app : installed_apps())
    if (app.id == id) return true;
  return false;
}

}  // namespace bv::app_access

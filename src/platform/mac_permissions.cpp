/*
 * Works out from environment variables, D-Bus questions and the Flatpak info file whether the
 * program may use accessibility, scripting, screen capture and the user's files, and opens the
 * desktop's settings for one of these. A Probe holds the inputs; status() opens one bus
 * connection, lends it to the accessibility and screen checks, closes it and returns the rows. A
 * failed question becomes a state such as "missing" or "unavailable", not an exception, while
 * open_settings() throws. The two commands bound at the end turn these calls into JSON.
 */
#include "platform/mac_permissions.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/environment.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "ipc/dispatcher.hpp"

// Handed to posix_spawn, so the settings program inherits this process's variables, among them
// those that name the display and the session bus.
extern char** environ;

namespace bv::mac_permissions {
namespace fs = std::filesystem;

namespace {

// A variable that is set but empty counts the same as one that is not set.
bool non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

// A connection to the session bus the probe names (its address, else the runtime folder's
// socket), or null when there is none to reach.
GDBusConnection* open_session_bus(const Probe& p) {
  std::string address;
  if (non_empty(p.session_bus_address)) {
    address = *p.session_bus_address;
  } else if (non_empty(p.runtime_dir)) {
    struct stat st {};
    std::string socket = *p.runtime_dir + "/bus";
    // Checking for a socket first means that a missing or ordinary file at this path ends here,
    // without a connection attempt.
    if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return nullptr;
    address = "unix:path=" + socket;
  } else {
    return nullptr;
  }
  GError* error = nullptr;
  // The connection is a private one, not GLib's shared bus connection, so the caller owns it and
  // may close it. The message-bus flag makes GLib send the Hello call, which a bus requires before
  // it routes other messages.
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_clear_error(&error);
  return conn;
}

// Asks the session bus for the accessibility bus; never starts a service to answer.
bool accessibility_bus_reachable(const Probe& p, GDBusConnection* session_bus) {
  // A given address is taken as the answer, with no connection made to try it.
  if (non_empty(p.at_spi_bus_address)) return true;
  if (!session_bus) return false;
  GError* error = nullptr;
  // Half a second is the limit here, and the expected type "(s)" makes GLib turn a reply of
  // another shape into an error, so the unpacking below can rely on it.
  GVariant* reply = g_dbus_connection_call_sync(session_bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &error);
  bool ok = false;
  if (reply) {
    const gchar* a11y = nullptr;
    // "&s" borrows the text from the reply, so it has to be examined before the unref.
    g_variant_get(reply, "(&s)", &a11y);
    ok = a11y && *a11y;
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  return ok;
}

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kNoPortal =
    "No desktop portal on this session can take a screenshot: install xdg-desktop-portal with your desktop's "
    "backend (for example xdg-desktop-portal-gnome, -kde or -wlr)";
constexpr const char* kNoScreenshotService =
    "The desktop portal on this session has no screenshot service: install your desktop's portal backend (for "
    "example xdg-desktop-portal-gnome, -kde or -wlr)";
constexpr const char* kPortalSilent = "The desktop portal on this session did not answer";
constexpr const char* kNoBus = "There is no session bus to reach the desktop portal on";
// Milliseconds for each question. A bus that accepts the connection and then stays silent costs
// status() 500 for accessibility, 1000 for NameHasOwner and 1000 for ListActivatableNames, about
// 2.5 seconds.
constexpr int kBusWaitMs = 1000;

struct ScreenState {
  std::string state;
  std::string detail;
};

// One boolean or list answer of the bus itself; nothing when it did not answer.
GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* args, const char* type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(type),
                                                G_DBUS_CALL_FLAGS_NONE, kBusWaitMs, nullptr, &error);
  g_clear_error(&error);
  return reply;
}

// False means either that nobody owns the name or that the bus did not answer; screen_state() then
// goes on to portal_startable().
bool portal_runs(GDBusConnection* bus) {
  GVariant* reply = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", kPortalName), "(b)");
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Looks for the portal among the names the bus could start on demand. Reading the list starts
// nothing.
bool portal_startable(GDBusConnection* bus) {
  GVariant* reply = ask_bus(bus, "ListActivatableNames", nullptr, "(as)");
  if (!reply) return false;
  bool found = false;
  GVariantIter* names = nullptr;
  const gchar* name = nullptr;
  g_variant_get(reply, "(as)", &names);
  while (g_variant_iter_next(names, "&s", &name)) found = found || g_strcmp0(name, kPortalName) == 0;
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

// Asks the running portal which services it offers; nothing when it does not answer.
std::optional<bool> portal_has_screenshot(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortalName, "/org/freedesktop/portal/desktop",
                                                "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusWaitMs,
                                                nullptr, &error);
  g_clear_error(&error);
  if (!reply) return std::nullopt;
  const gchar* xml = nullptr;
  g_variant_get(reply, "(&s)", &xml);
  // The XML belongs to the reply, so it is parsed before the reply is released. Text that does not
  // parse is treated like no answer.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  g_variant_unref(reply);
  if (!node) return std::nullopt;
  const bool found = g_dbus_node_info_lookup_interface(node, "org.freedesktop.portal.Screenshot") != nullptr;
  g_dbus_node_info_unref(node);
  return found;
}

// X11 lets any client capture the screen. Under Wayland only the desktop portal can, and
// it asks the user each time; without one nothing will ever ask.
ScreenState screen_state(const Probe& p, GDBusConnection* session_bus) {
  std::string type = p.session_type ? text::ascii_lower(*p.session_type) : "";
  // Wayland is tested before DISPLAY because a Wayland session often sets DISPLAY too, for
  // XWayland. With no session type, WAYLAND_DISPLAY "wayland-0" and DISPLAY ":0", this branch is
  // taken; with the type "x11" it is not, whatever WAYLAND_DISPLAY says.
  if (type == "wayland" || (type.empty() && non_empty(p.wayland_display))) {
    if (!session_bus) return {"unavailable", kNoBus};
    if (portal_runs(session_bus)) {
      const auto screenshot = portal_has_screenshot(session_bus);
      if (!screenshot) return {"unavailable", kPortalSilent};
      if (!*screenshot) return {"unavailable", kNoScreenshotService};
      return {"on_first_use", ""};
    }
    // A portal that is not running cannot be asked for its services without starting it, so being
    // startable is enough here and the screenshot service goes unchecked.
    if (portal_startable(session_bus)) return {"on_first_use", ""};
    return {"unavailable", kNoPortal};
  }
  if (type == "x11" || non_empty(p.display)) return {"granted", ""};
  return {"missing", ""};
}

// Outside a sandbox nothing gates reading the user's files; inside a Flatpak only a
// host or home file-system grant does.
std::string disk_state(const Probe& p) {
  // The file exists at the root of a Flatpak sandbox; failing to open it is read as being outside
  // one.
  std::ifstream in(p.root / ".flatpak-info");
  if (!in) return "granted";
  std::string line;
  bool context = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      // Every section header resets the flag, so a "filesystems=" line under another section is
      // ignored.
      context = line == "[Context]";
      continue;
    }
    if (!context || line.rfind("filesystems=", 0) != 0) continue;
    // 12 is the length of "filesystems=". The view points into `line`, which stays unchanged until
    // the next getline.
    std::string_view list = std::string_view(line).substr(12);
    size_t i = 0;
    while (i <= list.size()) {
      size_t j = list.find(';', i);
      if (j == std::string_view::npos) j = list.size();
      std::string_view entry = list.substr(i, j - i);
      // Drops an access suffix. For "xdg-download;home:ro;" the entries are "xdg-download", then
      // "home:ro" cut to "home", which grants access, so read-only access is enough.
      entry = entry.substr(0, entry.find(':'));
      if (entry == "host" || entry == "home") return "granted";
      i = j + 1;
    }
  }
  return "missing";
}

struct Row {
  const char* id;
  const char* name;
  const char* needed_for;
};
// status() fills the rows by index, so their order here must match the indexes used there.
constexpr Row kRows[] = {
    {"accessibility", "Accessibility", "Controlling other apps' windows, menus and keyboard (AT-SPI UI scripting)"},
    {"automation", "Automation", "Sending scripted commands to other apps over the session bus (D-Bus); the desktop does not ask first"},
    {"screen_recording", "Screen Recording", "Capturing other apps' windows (not needed for the built-in browser)"},
    {"full_disk", "Full Disk Access", "Reading folders outside your workspaces (your home folder, other apps' data) when the program runs in a Flatpak sandbox"},
};

bool known_id(const std::string& id) {
  for (const auto& r : kRows)
    if (id == r.id) return true;
  return false;
}

// Compares whole entries of a colon-separated list, with `name` given in lower case.
// "ubuntu:GNOME" becomes "ubuntu" and "gnome", so it matches "gnome", while "gnome-classic" alone
// does not.
bool desktop_is(const std::string& current_desktop, std::string_view name) {
  std::string list = text::ascii_lower(current_desktop);
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(':', i);
    if (j == std::string::npos) j = list.size();
    if (std::string_view(list).substr(i, j - i) == name) return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

Json PermissionStatus::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["state"] = state;
  j["neededFor"] = needed_for;
  if (!detail.empty()) j["detail"] = detail;
  return j;
}

Probe Probe::current() {
  Probe p;
  p.at_spi_bus_address = environment::variable("AT_SPI_BUS_ADDRESS");
  p.session_bus_address = environment::variable("DBUS_SESSION_BUS_ADDRESS");
  p.runtime_dir = environment::variable("XDG_RUNTIME_DIR");
  p.session_type = environment::variable("XDG_SESSION_TYPE");
  p.display = environment::variable("DISPLAY");
  p.wayland_display = environment::variable("WAYLAND_DISPLAY");
  return p;
}

std::vector<PermissionStatus> status(const Probe& probe) {
  std::vector<PermissionStatus> rows;
  for (const auto& r : kRows) rows.push_back({r.id, r.name, "", r.needed_for});
  // Scripted commands to other apps travel over the session bus, which no Linux desktop gates
  // per app: there is such access exactly when the session bus answers.
  GDBusConnection* session_bus = open_session_bus(probe);
  rows[0].state = accessibility_bus_reachable(probe, session_bus) ? "granted" : "missing";
  rows[1].state = session_bus ? "granted" : "missing";
  ScreenState screen = screen_state(probe, session_bus);
  rows[2].state = std::move(screen.state);
  rows[2].detail = std::move(screen.detail);
  // Both checks that borrow the connection are finished by now; it may be null when no bus was
  // reached.
  if (session_bus) {
    g_dbus_connection_close_sync(session_bus, nullptr, nullptr);
    g_object_unref(session_bus);
  }
  rows[3].state = disk_state(probe);
  return rows;
}

std::vector<PermissionStatus> status() { return status(Probe::current()); }

// Only accessibility has a page of its own; any other id gets the general page, and ids are not
// validated here but in open_settings().
std::optional<Launcher> settings_launcher(const std::string& id, const std::string& current_desktop) {
  const bool a11y = id == "accessibility";
  if (desktop_is(current_desktop, "gnome") || desktop_is(current_desktop, "unity") ||
      desktop_is(current_desktop, "budgie"))
    return Launcher{"gnome-control-center", {a11y ? "universal-access" : "applications"}};
  if (desktop_is(current_desktop, "kde"))
    return a11y ? Launcher{"systemsettings", {"kcm_access"}} : Launcher{"systemsettings", {}};
  if (desktop_is(current_desktop, "xfce"))
    return Launcher{a11y ? "xfce4-accessibility-settings" : "xfce4-settings-manager", {}};
  return std::nullopt;
}

void open_settings(const std::string& id, const std::string& current_desktop, const std::string& path) {
  if (!known_id(id)) throw Error("Unknown permission");
  auto launcher = settings_launcher(id, current_desktop);
  if (!launcher) throw Error("The desktop's settings did not open");
  auto resolved = process::find_program(launcher->program, path);
  // Gives the text a failed start would give for a program that does not exist.
  if (!resolved) throw Error(std::strerror(ENOENT));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // Keeps the files and sockets this process has open from leaking into the settings program.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t sa;
  posix_spawnattr_init(&sa);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  // Blocked and ignored signals survive an exec, so both are reset for the child; the two settings
  // take effect only through the flags below.
  posix_spawnattr_setsigmask(&sa, &empty);
  posix_spawnattr_setsigdefault(&sa, &all);
  posix_spawnattr_setflags(&sa, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  // The pointers refer to strings inside `launcher`, which must stay alive and unchanged until the
  // spawn returns.
  argv.push_back(launcher->program.data());
  for (auto& a : launcher->args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, resolved->c_str(), &fa, &sa, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&sa);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) throw Error(std::strerror(rc));
  // The settings window stays open as long as the user likes: reap it off this thread.
  std::thread([pid] {
    int status = 0;
    // An interrupted wait is retried, since giving up would leave a zombie once the program exits.
    // The exit status is dropped, so a program that fails after starting is not reported.
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
  }).detach();
}

void open_settings(const std::string& id) {
  // The fallbacks apply when a variable is unset: an empty desktop matches no known one and ends
  // in the error, and the PATH default covers the usual program folders.
  open_settings(id, environment::variable("XDG_CURRENT_DESKTOP").value_or(""), environment::variable("PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
}

void register_commands(ipc::Dispatcher& dispatcher) {
  dispatcher.bind("mac_permissions_status", [](const ipc::Args&) {
    Json out = Json::array();
    for (const auto& row : status()) out.push_back(row.to_json());
    return out;
  });
  dispatcher.bind("open_permission_settings", [](const ipc::Args& args) {
    // An Error thrown here leaves the handler uncaught, so reporting it falls to the dispatcher's
    // caller side; null is returned only after a successful start.
    open_settings(args.text("id"));
    return Json(nullptr);
  });
}

}  // namespace bv::mac_permissions

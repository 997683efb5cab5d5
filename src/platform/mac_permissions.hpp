#pragma once
// Computer-access permission rows, probed from the Linux desktop: the same ids and states
// the interface knows, and the desktop's settings launched for one of them.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace bv::ipc {
class Dispatcher;
}

namespace bv::mac_permissions {

struct PermissionStatus {
  std::string id;
  std::string name;
  std::string state;  // "granted", "missing", "on_first_use" or "unavailable"
  std::string needed_for;
  std::string detail;  // why the state is what it is, when the row needs saying; may be empty
  Json to_json() const;  // keys: id, name, state, neededFor, and detail when not empty
};

// What the probes look at, read from the environment by current().
struct Probe {
  std::optional<std::string> at_spi_bus_address;    // AT_SPI_BUS_ADDRESS
  std::optional<std::string> session_bus_address;   // DBUS_SESSION_BUS_ADDRESS
  std::optional<std::string> runtime_dir;           // XDG_RUNTIME_DIR
  std::optional<std::string> session_type;          // XDG_SESSION_TYPE
  std::optional<std::string> display;               // DISPLAY
  std::optional<std::string> wayland_display;       // WAYLAND_DISPLAY
  std::filesystem::path root = "/";                 // where /.flatpak-info is looked for
  static Probe current();
};

// The rows, in the order accessibility, automation, screen_recording, full_disk,
// probed afresh on every call. Never prompts, never starts a service and never fails.
// Screen recording under Wayland follows the desktop portal: "on_first_use" while one
// with a screenshot service runs or can be started on the session bus, else
// "unavailable" with the sentence that says what is missing.
std::vector<PermissionStatus> status(const Probe& probe);
std::vector<PermissionStatus> status();

// The desktop's settings program for one row.
struct Launcher {
  std::string program;
  std::vector<std::string> args;
};
// XDG_CURRENT_DESKTOP decides the program; nothing for a desktop we do not know.
std::optional<Launcher> settings_launcher(const std::string& id, const std::string& current_desktop);

// Starts the settings program detached (own session, no waiting for it). Throws bv::Error:
// "Unknown permission", the start error's text, or "The desktop's settings did not open" when the
// desktop has no known settings program. `path` is the PATH the program is looked up in.
void open_settings(const std::string& id, const std::string& current_desktop, const std::string& path);
void open_settings(const std::string& id);

// Binds mac_permissions_status and open_permission_settings.
void register_commands(ipc::Dispatcher& dispatcher);

}  // namespace bv::mac_permissions

#pragma once
// A session bus of the program's own when the desktop gave it none (a bare X server,
// `ssh -X`): without one, GLib would autolaunch `dbus-launch`, whose bus and the services it
// starts (the accessibility bus, the keyring) stay behind after the program ends.
#include <sys/types.h>

#include <memory>
#include <string>

namespace bv::session_bus {

// The private bus daemon; it ends with this object, and with the program if it is killed.
class OwnBus {
public:
  OwnBus(pid_t pid, std::string address) : pid_(pid), address_(std::move(address)) {}
  ~OwnBus();
  OwnBus(const OwnBus&) = delete;
  OwnBus& operator=(const OwnBus&) = delete;
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }

private:
  pid_t pid_;
  std::string address_;
};

// Whether a session bus can be reached without autolaunch: an address in the environment
// or a bus socket in the runtime folder.
bool reachable();

// When no session bus is reachable, starts `dbus-daemon --session` for this process and
// points DBUS_SESSION_BUS_ADDRESS at it; null when one is reachable or the daemon could not
// be started (then the caller goes on without one). Call before any thread or bus use.
std::unique_ptr<OwnBus> ensure();

}  // namespace bv::session_bus

#pragma once
// A session bus of its own (dbus-daemon on a socket in a scratch folder) and at most one
// stand-in desktop portal on it (tests/media/fake_screenshot_portal.py).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "support/test_support.hpp"

namespace bv::test {

using Millis = std::chrono::milliseconds;

inline bool wait_for_file(const std::filesystem::path& p, Millis limit = Millis(10000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(p)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(Millis(10));
  }
  return true;
}

// The socket file appears when the daemon binds, a moment before it listens: a connection
// in between is refused, so wait for one that is taken.
inline bool wait_for_listening(const std::filesystem::path& socket_path, Millis limit = Millis(10000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool taken = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    if (fd >= 0) ::close(fd);
    if (taken) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(Millis(10));
  }
}

// A session bus of its own, and at most one portal on it.
class PrivateBus {
public:
  PrivateBus() {
    process::Command cmd;
    cmd.program = "dbus-daemon";
    cmd.args = {"--session", "--address=" + address(), "--nofork", "--nopidfile"};
    cmd.own_group = true;
    cmd.discard_output = true;
    daemon_.emplace(std::move(cmd));
    EXPECT_TRUE(wait_for_listening(dir_ / "bus"));
  }

  std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }

  // Starts the stand-in portal and waits until it owns its name.
  void start_portal(const std::string& mode, const std::filesystem::path& file) {
    process::Command cmd;
    cmd.program = "/usr/bin/python3";
    cmd.args = {BV_FAKE_PORTAL, mode, file.string(), (dir_ / "ready").string()};
    cmd.env = std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address(), "PATH=/usr/bin:/bin"};
    cmd.own_group = true;
    cmd.discard_output = true;
    portal_.emplace(std::move(cmd));
    ASSERT_TRUE(wait_for_file(dir_ / "ready"));
  }

  const test::TempDir& dir() const { return dir_; }

private:
  test::TempDir dir_;
  std::optional<process::Child> daemon_;  // dropped last: kills the bus after the portal
  std::optional<process::Child> portal_;
};

}  // namespace bv::test

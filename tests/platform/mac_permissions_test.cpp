/*
 * Builds Probe values by hand, mostly over temporary directories, and checks what the permission
 * code concludes from them. One status call turns a Probe into four rows, and the tests pick rows
 * by index, so the row order is part of what is being held fixed. The first tests need only files
 * and strings. The portal test starts a private bus, and the automation test uses the session's
 * real bus or skips. The last test leaves status aside and launches a fake settings program found
 * through a search path.
 */
#include "platform/mac_permissions.hpp"

#include <cstdlib>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/error.hpp"
#include "support/core_waits.hpp"
#include "support/private_bus.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
namespace mp = bv::mac_permissions;

namespace {

// Keeps just the state of each row, in row order, so an expected list reads accessibility,
// automation, screen_recording, full_disk.
std::vector<std::string> states(const mp::Probe& p) {
  std::vector<std::string> out;
  for (const auto& r : mp::status(p)) out.push_back(r.state);
  return out;
}

}  // namespace

TEST(ComputerAccess, RowsKeepTheirIdsOrderAndWireForm) {
  bv::test::TempDir root;
  mp::Probe p;
  p.root = root.path();
  auto rows = mp::status(p);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].to_json().dump(),
            R"j({"id":"accessibility","name":"Accessibility","state":"missing","neededFor":"Controlling other apps' windows, menus and keyboard (AT-SPI UI scripting)"})j");
  EXPECT_EQ(rows[1].to_json().dump(),
            R"j({"id":"automation","name":"Automation","state":"missing","neededFor":"Sending scripted commands to other apps over the session bus (D-Bus); the desktop does not ask first"})j");
  EXPECT_EQ(rows[2].id, "screen_recording");
  EXPECT_EQ(rows[3].id, "full_disk");
}

TEST(ComputerAccess, StatesProbedFromTheDesktop) {
  bv::test::TempDir plain, sandbox_home, sandbox_none, other_section;
  // The `home:ro` entry is enough for full_disk to be granted: the read-only suffix does not
  // cancel it, and the xdg-download entry before it does not end the search.
  sandbox_home.write(".flatpak-info", "[Application]\nname=x\n\n[Context]\nshared=network;\nfilesystems=xdg-download;home:ro;\n");
  // A leading `!` takes access away, so `!host` must not be read as a grant of host; full_disk
  // stays missing.
  sandbox_none.write(".flatpak-info", "[Context]\nfilesystems=xdg-download;!host;\n");
  // Holds a plain `host` under the wrong section, which shows that the key counts only inside
  // [Context].
  other_section.write(".flatpak-info", "[Instance]\nfilesystems=host\n");

  struct Case {
    std::string name;
    mp::Probe probe;
    std::vector<std::string> expected;
  };
  auto probe = [](const bv::test::TempDir& root) {
    mp::Probe p;
    p.root = root.path();
    return p;
  };
  std::vector<Case> cases;
  // With no .flatpak-info under the root there is no sandbox to limit file access, so full_disk is
  // granted even here.
  cases.push_back({"no desktop at all", probe(plain), {"missing", "missing", "missing", "granted"}});
  auto x11 = probe(plain);
  x11.at_spi_bus_address = "unix:path=/tmp/a11y";
  x11.session_type = "x11";
  cases.push_back({"x11 with a11y bus", x11, {"granted", "missing", "granted", "granted"}});
  auto wayland = probe(sandbox_home);
  wayland.session_type = "wayland";
  wayland.display = ":0";  // Xwayland does not open the gate
  // Under Wayland with no session bus no portal can ever ask.
  cases.push_back({"wayland sandbox with home", wayland, {"missing", "missing", "unavailable", "granted"}});
  // No session type is given, so DISPLAY alone decides and screen_recording is granted.
  auto display_only = probe(sandbox_none);
  display_only.display = ":1";
  display_only.runtime_dir = sandbox_none.path().string();  // no bus socket there
  cases.push_back({"sandbox without files", display_only, {"missing", "missing", "granted", "missing"}});
  // WAYLAND_DISPLAY alone is enough to be treated as Wayland. The bus address names a socket that
  // does not exist, so a non-empty address does not make automation granted.
  auto wl_only = probe(other_section);
  wl_only.wayland_display = "wayland-0";
  wl_only.session_bus_address = "unix:path=" + other_section.path().string() + "/nobus";
  cases.push_back({"grant outside [Context]", wl_only, {"missing", "missing", "unavailable", "missing"}});
  for (const auto& c : cases) EXPECT_EQ(states(c.probe), c.expected) << c.name;
}

// Under Wayland the desktop portal alone can capture the screen: a session bus without one
// gives "unavailable" and the sentence saying what to install; with one, the desktop asks.
TEST(ComputerAccess, WaylandScreenRecordingFollowsThePortal) {
  bv::test::PrivateBus bus;
  mp::Probe p;
  p.root = bus.dir().path();
  p.session_type = "wayland";
  p.display = ":0";  // Xwayland's root window is no picture of the screen
  p.session_bus_address = bus.address();
  mp::PermissionStatus row = mp::status(p)[2];
  EXPECT_EQ(row.state, "unavailable");
  EXPECT_EQ(row.detail,
            "No desktop portal on this session can take a screenshot: install xdg-desktop-portal with your desktop's "
            "backend (for example xdg-desktop-portal-gnome, -kde or -wlr)");
  EXPECT_EQ(row.to_json()["detail"], row.detail);

  // The same Probe is asked again after the portal joins the bus, so status has to look at the bus
  // on each call; a remembered first answer would fail here.
  bus.start_portal("hang", bus.dir() / "unused");
  row = mp::status(p)[2];
  EXPECT_EQ(row.state, "on_first_use");
  EXPECT_EQ(row.detail, "");
  // The detail key is left out of the JSON when the text is empty, not written as an empty string.
  EXPECT_FALSE(row.to_json().contains("detail"));

  // An address nobody listens on gets a different sentence from a working bus that lacks a portal.
  p.session_bus_address = "unix:path=" + (bus.dir() / "no-bus").string();
  row = mp::status(p)[2];
  EXPECT_EQ(row.state, "unavailable");
  EXPECT_EQ(row.detail, "There is no session bus to reach the desktop portal on");
}

TEST(ComputerAccess, AutomationIsThereWhenTheSessionBusAnswers) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An unset and an empty variable both skip, since neither names a bus to test against.
  if (!address || !*address) GTEST_SKIP() << "no session bus";
  bv::test::TempDir root;
  mp::Probe p;
  p.root = root.path();
  p.session_bus_address = address;
  EXPECT_EQ(mp::status(p)[1].state, "granted");
}

TEST(ComputerAccess, OpenSettingsLaunchesDetachedAndChecksIds) {
  bv::test::TempDir bin;
  auto log = bin.path() / "argv";
  // The fake records its arguments first and then sleeps five seconds, so a launcher that waited
  // for it would break the one second limit below.
  auto script = bin.write("gnome-control-center", "#!/bin/sh\necho \"$@\" > '" + log.string() + "'\nsleep 5\n");
  ::chmod(script.c_str(), 0755);
  const std::string path = bin.path().string() + ":/usr/bin:/bin";

  // Ids are matched exactly: "Accessibility" is the display name of the row, and the id is lower
  // case.
  EXPECT_EQ(bv::test::error_of([&] { mp::open_settings("Accessibility", "GNOME", path); }), "Unknown permission");
  EXPECT_EQ(bv::test::error_of([&] { mp::open_settings("automation", "", path); }), "The desktop's settings did not open");
  EXPECT_EQ(bv::test::error_of([&] { mp::open_settings("automation", "KDE", "/nonexistent"); }), "No such file or directory");

  bv::test::OwnClock own;
  // The desktop is given as a colon-separated list, and GNOME is recognised though it comes
  // second.
  mp::open_settings("accessibility", "ubuntu:GNOME", path);
  EXPECT_LT(own.elapsed(), 1s) << "the settings program is not waited for: " << own.describe();
  // The program runs detached, so its log appears at some later moment. The loop polls for up to
  // 100 x 20 ms = 2 s and waits for content, because the shell creates the file empty before echo
  // fills it.
  for (int i = 0; i < 100 && bv::test::read_file(log).empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(bv::test::read_file(log), "universal-access\n");

  auto launcher = mp::settings_launcher("full_disk", "KDE");
  ASSERT_TRUE(launcher);
  EXPECT_EQ(launcher->program, "systemsettings");
  // A desktop with no known settings program yields an empty result, not a default launcher.
  EXPECT_FALSE(mp::settings_launcher("automation", "sway"));
}

#pragma once
// A private desktop credential store for a test: the test runs again inside a session bus
// of its own with an unlocked gnome-keyring, so nothing reaches the user's keyring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace bv::test {

inline bool keyring_tools_installed() {
  return std::system("command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null && "
                     "command -v secret-tool >/dev/null") == 0;
}

// A shell line that stores `value` for `account` under the program's service name. Test
// values only: they are written into the command line unquoted.
inline std::string store_secret_line(const std::string& account, const std::string& value) {
  return "printf %s " + value + " | secret-tool store --label=" + account + " service \"Brindlecot Vuzi\" account " +
         account + " || exit 3; ";
}

// True inside the keyring's session. Otherwise runs the current test there, after the
// shell lines of `setup` (no single quotes), reports its exit status as a failure and
// returns false.
inline bool in_keyring_session(const std::string& setup = "") {
  if (std::getenv("BV_E2E_KEYRING_SESSION")) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const std::string script =
      std::string("export BV_E2E_KEYRING_SESSION=1 HOME=$(mktemp -d); export XDG_DATA_HOME=$HOME/.local/share; ") +
      "printf pw | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null; " + setup +
      "exec \"$0\" --gtest_filter=" + filter;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string log = "/tmp/bv-e2e-keyring-" + filter + ".log";
  const std::string command = "dbus-run-session -- sh -c '" + script + "' " + exe + " >" + log + " 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << "see " << log;
  return false;
}

}  // namespace bv::test

// The real program started on a display with no session bus (a bare X server, `ssh -X`):
// once it has quit, nothing it started is left running, no bus, accessibility bus or keyring.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "x11_close.hpp"

extern char** environ;

#ifdef BV_APP_BINARY
namespace bv {
namespace {

using namespace std::chrono_literals;

// Processes whose environment holds `mark`: everything the program started inherits it.
std::vector<std::string> marked_processes(const std::string& mark) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (env.find(mark) == std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    found.push_back(pid + " " + name);
  }
  return found;
}

TEST(NoSessionBus, QuittingLeavesNothingRunning) {
  test::TempDir tmp;
  std::filesystem::create_directories(tmp / "runtime");
  std::filesystem::permissions(tmp / "runtime", std::filesystem::perms::owner_all);
  const std::string mark = "BV_NO_BUS_MARK=" + std::to_string(::getpid()) + "-" + tmp.path().filename().string();

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 || v.rfind("XDG_RUNTIME_DIR=", 0) == 0 ||
        v.rfind("XDG_DATA_HOME=", 0) == 0 || v.rfind("XDG_CONFIG_HOME=", 0) == 0 || v.rfind("AT_SPI_", 0) == 0)
      continue;
    env.push_back(v);
  }
  // A runtime folder with no bus socket in it, and data of the test's own.
  env.push_back("XDG_RUNTIME_DIR=" + (tmp / "runtime").string());
  env.push_back("XDG_DATA_HOME=" + (tmp / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (tmp / "config").string());
  env.push_back(mark);
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char* argv[] = {const_cast<char*>(BV_APP_BINARY), nullptr};
    ::execve(BV_APP_BINARY, argv, envp.data());
    ::_exit(127);
  }
  // The window shows once the program is up; closing it quits as a user does.
  bool closed = false;
  for (int i = 0; i < 600 && !closed; ++i) {
    std::this_thread::sleep_for(100ms);
    closed = test::close_window_of(pid);
  }
  if (!closed) ::kill(pid, SIGTERM);
  int status = 0;
  bool ended = false;
  // The limits only catch a hang: a loaded two-core machine is slow to end a program.
  for (int i = 0; i < 6000 && !ended; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(closed) << "the program showed no window";
  ASSERT_TRUE(ended) << "the program was still running 60 s after its window closed";

  // What it started gets a moment to notice its bus is gone.
  std::vector<std::string> left = marked_processes(mark);
  for (int i = 0; i < 3000 && !left.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    left = marked_processes(mark);
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  for (const auto& p : left) ::kill(std::stoi(p), SIGKILL);
}

}  // namespace
}  // namespace bv
#endif

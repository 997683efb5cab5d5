#include "platform/session_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace bv::session_bus {
namespace {

bool non_empty(const char* v) { return v && *v; }

// Reads the address line the daemon prints, waiting at most `limit`.
std::string read_address(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[256];
  while (line.find('\n') == std::string::npos && line.size() < 4096) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return "";
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    line.append(buf, static_cast<size_t>(n));
  }
  line.resize(line.find('\n') == std::string::npos ? 0 : line.find('\n'));
  return line;
}

}  // namespace

OwnBus::~OwnBus() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool reachable() {
  if (non_empty(std::getenv("DBUS_SESSION_BUS_ADDRESS"))) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!non_empty(runtime)) return false;
  struct stat st {};
  const std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::unique_ptr<OwnBus> ensure() {
  if (reachable()) return nullptr;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return nullptr;
  }
  if (pid == 0) {
    // The bus ends with the program even when the program is killed; the main thread forks
    // this and lives as long as the program does.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
    if (fds[1] == 3) ::fcntl(3, F_SETFD, 0);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3", nullptr};
    ::execvp(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string address = read_address(fds[0], std::chrono::seconds(5));
  ::close(fds[0]);
  auto bus = std::make_unique<OwnBus>(pid, address);
  if (address.empty()) return nullptr;  // the daemon is ended and reaped with `bus`
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return bus;
}

}  // namespace bv::session_bus

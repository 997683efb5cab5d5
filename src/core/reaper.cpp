#include "core/reaper.hpp"

// Built into the program and into the reaper program alone: the standard library and the
// system's calls only.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace bv::reaper {
namespace {

// The program's end of the socket to its reaper, or -1.
std::atomic<int> reaper_socket{-1};

constexpr std::string_view kFilePrefix = "reaper-";

// One record as it crosses the socket (a datagram each, so records never interleave).
struct Wire {
  char kind;
  std::int32_t id;
  std::uint64_t start;
};

struct Proc {
  pid_t pid = 0, group = 0, session = 0;
  unsigned long long start = 0;
  char state = 0;
};

std::optional<Proc> read_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // The command name may hold anything, ')' too: the fields start after the last one.
  const char* close = std::strrchr(buf, ')');
  if (!close) return std::nullopt;
  Proc p;
  p.pid = pid;
  int ppid = 0, group = 0, session = 0;
  if (std::sscanf(close + 1, " %c %d %d %d", &p.state, &ppid, &group, &session) != 4) return std::nullopt;
  p.group = group;
  p.session = session;
  // The start time is the 22nd field; the state is the 3rd.
  const char* at = close + 1;
  for (int field = 3; field < 22 && at; ++field) {
    at = std::strchr(at + 1, ' ');
  }
  if (!at) return std::nullopt;
  p.start = std::strtoull(at + 1, nullptr, 10);
  return p;
}

std::vector<Proc> all_processes() {
  std::vector<Proc> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (auto p = read_stat(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)))) out.push_back(*p);
  }
  ::closedir(dir);
  return out;
}

bool belongs(const Entry& e, const Proc& p) {
  const pid_t id = e.kind == Kind::Group ? p.group : p.session;
  return id == e.id && p.start >= e.start;
}

// The entry's id names a process that is not the one recorded: the number was handed out again.
bool reused(const Entry& e, const std::vector<Proc>& procs) {
  for (const auto& p : procs)
    if (p.pid == e.id) return p.start != e.start;
  return false;
}

bool session_alive(const Entry& e) {
  for (const auto& p : all_processes())
    if (p.state != 'Z' && belongs(e, p)) return true;
  return false;
}

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

std::string render(const std::vector<Entry>& entries) {
  std::string text = "boot " + boot_id() + "\n";
  for (const auto& e : entries)
    text += std::string(1, static_cast<char>(e.kind)) + " " + std::to_string(e.id) + " " + std::to_string(e.start) + "\n";
  return text;
}

// The entries of a reaper's file, when it was written in this boot (ids and start times of an
// earlier boot mean nothing now).
std::vector<Entry> parse(const std::string& text) {
  std::vector<Entry> entries;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != "boot " + boot_id()) return entries;
  while (std::getline(in, line)) {
    char kind = 0;
    long id = 0;
    unsigned long long start = 0;
    if (std::sscanf(line.c_str(), "%c %ld %llu", &kind, &id, &start) != 3 || id <= 1) continue;
    if (kind != static_cast<char>(Kind::Group) && kind != static_cast<char>(Kind::Session)) continue;
    entries.push_back({static_cast<Kind>(kind), static_cast<pid_t>(id), start});
  }
  return entries;
}

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

void write_file(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) return;
}

// Ends what the reapers of earlier runs left: a file nobody holds locked is a reaper's that is gone.
void end_left_over(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = item.path().filename().string();
    if (name.rfind(kFilePrefix, 0) != 0) continue;
    const int fd = ::open(item.path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      end_entries(parse(read_all(fd)));
      std::filesystem::remove(item.path(), ec);
    }
    ::close(fd);
  }
}

}  // namespace

std::optional<unsigned long long> start_time(pid_t pid) {
  if (auto p = read_stat(pid)) return p->start;
  return std::nullopt;
}

void end_entries(const std::vector<Entry>& entries) {
  if (entries.empty()) return;
  const pid_t self = ::getpid(), own_group = ::getpgrp();
  for (int round = 0; round < 50; ++round) {
    const auto procs = all_processes();
    std::set<pid_t> groups;
    for (const auto& e : entries) {
      if (reused(e, procs)) continue;
      for (const auto& p : procs)
        if (p.state != 'Z' && p.pid != self && p.group != own_group && belongs(e, p)) groups.insert(p.group);
    }
    if (groups.empty()) return;
    // The whole group at once: a process forked meanwhile is in it too.
    for (pid_t g : groups) ::kill(-g, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::filesystem::path default_program() {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  const std::filesystem::path rel = std::filesystem::path("libexec") / "brindlecot-vuzi" / "bv-reaper";
  for (const auto& candidate : {dir.parent_path() / rel, dir / rel})
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  return dir.parent_path() / rel;
}

void start(const std::filesystem::path& folder, const std::filesystem::path& program) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  end_left_over(folder);
  if (reaper_socket.load() >= 0 || ::access(program.c_str(), X_OK) != 0) return;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  posix_spawn_file_actions_addclosefrom_np(&fa, 4);
  posix_spawnattr_t sa;
  posix_spawnattr_init(&sa);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa, &none);
  posix_spawnattr_setsigdefault(&sa, &all);
  // A session of its own: the terminal's Ctrl+C and a kill of the program's group pass it by,
  // and it has no parent-death signal, so it outlives the program to do its work.
  posix_spawnattr_setflags(&sa, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string program_text = program.string(), folder_text = folder.string();
  char* argv[] = {program_text.data(), folder_text.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program_text.c_str(), &fa, &sa, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&sa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return;
  }
  reaper_socket.store(fds[0]);
}

void record(Kind kind, pid_t id) {
  const int fd = reaper_socket.load();
  if (fd < 0 || id <= 1) return;
  const auto start = start_time(id);
  if (!start) return;
  Wire w{static_cast<char>(kind), static_cast<std::int32_t>(id), *start};
  while (::send(fd, &w, sizeof w, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

int run(int fd, const std::filesystem::path& folder) {
  // It ends when the program's end of the socket closes, not on the signals that end the program.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) ::signal(sig, SIG_IGN);
  const std::filesystem::path file = folder / (std::string(kFilePrefix) + std::to_string(::getpid()));
  const int file_fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // Held while this reaper lives: the program's next start leaves a locked file to its reaper.
  if (file_fd >= 0) ::flock(file_fd, LOCK_EX);
  std::vector<Entry> entries;
  if (file_fd >= 0) write_file(file_fd, render(entries));
  for (;;) {
    Wire w{};
    const ssize_t n = ::recv(fd, &w, sizeof w, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (n != static_cast<ssize_t>(sizeof w)) continue;
    const Entry added{static_cast<Kind>(w.kind), static_cast<pid_t>(w.id), static_cast<unsigned long long>(w.start)};
    // Entries whose processes are all gone are dropped, so the list follows what runs.
    std::erase_if(entries, [&added](const Entry& e) {
      if (e.id == added.id) return true;
      if (e.kind == Kind::Group) return ::kill(-e.id, 0) != 0 && errno == ESRCH;
      return ::kill(e.id, 0) != 0 && errno == ESRCH && !session_alive(e);
    });
    entries.push_back(added);
    if (file_fd >= 0) write_file(file_fd, render(entries));
  }
  end_entries(entries);
  if (file_fd >= 0) {
    ::unlink(file.c_str());
    ::close(file_fd);
  }
  return 0;
}

}  // namespace bv::reaper

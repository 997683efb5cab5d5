#include "core/group_activity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace bv::group_activity {
namespace {

// The whole of a small /proc file, or nothing when the process is gone.
std::optional<std::string> read_small(pid_t pid, const char* name) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > 65536) break;  // a command line longer than that is cut
  }
  ::close(fd);
  return out;
}

struct Stat {
  pid_t group = 0;
  char state = 0;
  std::uint64_t ticks = 0;
};

std::optional<Stat> read_stat(pid_t pid) {
  const auto text = read_small(pid, "stat");
  if (!text) return std::nullopt;
  // The command name may hold anything, ')' too: the fields start after the last one.
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const char* at = text->c_str() + close + 1;
  Stat s;
  int ppid = 0, group = 0;
  if (std::sscanf(at, " %c %d %d", &s.state, &ppid, &group) != 3) return std::nullopt;
  s.group = group;
  // utime and stime are the 14th and 15th fields; the state is the 3rd.
  for (int field = 3; field < 14 && at; ++field) at = std::strchr(at + 1, ' ');
  if (!at) return std::nullopt;
  char* end = nullptr;
  const unsigned long long utime = std::strtoull(at + 1, &end, 10);
  const unsigned long long stime = std::strtoull(end, nullptr, 10);
  s.ticks = utime + stime;
  return s;
}

std::uint64_t io_bytes(pid_t pid) {
  const auto text = read_small(pid, "io");
  if (!text) return 0;
  std::uint64_t total = 0;
  for (const char* key : {"rchar: ", "wchar: "}) {
    const std::size_t at = text->find(key);
    if (at != std::string::npos) total += std::strtoull(text->c_str() + at + std::strlen(key), nullptr, 10);
  }
  return total;
}

// Every live process of the group, by pid.
template <typename Visit>
void each_member(pid_t group, Visit visit) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    const auto stat = read_stat(pid);
    if (stat && stat->group == group && stat->state != 'Z') visit(pid, *stat);
  }
  ::closedir(dir);
}

}  // namespace

std::vector<Member> members(pid_t group) {
  std::vector<Member> out;
  each_member(group, [&](pid_t pid, const Stat&) {
    Member m{pid, {}};
    if (const auto line = read_small(pid, "cmdline")) {
      for (std::size_t start = 0; start < line->size();) {
        const std::size_t end = std::min(line->find('\0', start), line->size());
        m.argv.emplace_back(*line, start, end - start);
        start = end + 1;
      }
    }
    out.push_back(std::move(m));
  });
  return out;
}

bool Progress::advanced() {
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  const std::uint64_t progress_ticks =
      std::max<std::uint64_t>(1, kProgressCpuMs * static_cast<std::uint64_t>(ticks_per_second) / 1000);
  std::map<pid_t, Counters> now;
  std::uint64_t io = 0, ticks = 0;
  each_member(group_, [&](pid_t pid, const Stat& stat) {
    const Counters c{io_bytes(pid), stat.ticks};
    now[pid] = c;
    const auto seen = mark_.find(pid);
    const Counters before = seen == mark_.end() ? Counters{} : seen->second;
    if (c.io > before.io) io += c.io - before.io;
    if (c.ticks > before.ticks) ticks += c.ticks - before.ticks;
  });
  if (io < kProgressBytes && ticks < progress_ticks) {
    // Processes that ended leave the mark; the others keep theirs, so slow trickles add up.
    for (auto it = mark_.begin(); it != mark_.end();) it = now.count(it->first) ? std::next(it) : mark_.erase(it);
    return false;
  }
  mark_ = std::move(now);
  return true;
}

}  // namespace bv::group_activity

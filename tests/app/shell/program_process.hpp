#pragma once
// Finding the real program's process under the driver that started it, timing its end, and
// its helpers' memory.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/core_waits.hpp"

namespace bv::test {

// The program's process: the driver's child running the program's binary, or -1.
inline pid_t app_pid(pid_t driver) {
  const auto binary = std::filesystem::canonical(BV_APP_BINARY);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (ec || exe != binary) continue;
    std::ifstream stat(entry.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    char state = 0;
    int ppid = 0;
    if (close != std::string::npos && std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
        ppid == driver)
      return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

// Starts `argv` with this process's environment and `env` ("NAME=value", replacing a
// variable of the same name), its standard error going to `err_file`; its pid, or -1.
inline pid_t start_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::filesystem::path& err_file) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& added : env) replaced = replaced || added.rfind(name, 0) == 0;
    if (!replaced) entries.push_back(entry);
  }
  entries.insert(entries.end(), env.begin(), env.end());
  std::vector<char*> envp, args;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The exit status of child `pid` once it has ended within `limit` (reaped), or none.
inline std::optional<int> wait_status_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The end of processes asked to stop: made right before the ask, then `wait`.
class EndWatch {
public:
  using Clock = CoreWaits::Clock;

  explicit EndWatch(pid_t pid) : EndWatch(std::vector<pid_t>{pid}) {}
  explicit EndWatch(std::vector<pid_t> pids) : pids_(pids), waits_(std::move(pids)), start_(Clock::now()) {}

  // Polls until every process has ended (exited, a zombie or reaped); false when one still
  // ran after `limit` of wall time, a limit that only catches a hang.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    for (;;) {
      waits_.sample();
      if (std::all_of(pids_.begin(), pids_.end(), gone)) {
        wall_ = Clock::now() - start_;
        return true;
      }
      if (Clock::now() - start_ > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // From the ask to the end, less the waits for a core.
  Clock::duration own() const { return waits_.own(wall_); }
  std::string describe() const { return waits_.describe(wall_); }

private:
  static bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
  }

  std::vector<pid_t> pids_;
  CoreWaits waits_;
  Clock::time_point start_;
  Clock::duration wall_{};
};

struct ProcessMemory {
  pid_t pid = 0;
  std::string comm;
  std::uint64_t pss_kb = 0;  // "Pss:" of /proc/<pid>/smaps_rollup
  std::uint64_t rss_kb = 0;  // "VmRSS:" of /proc/<pid>/status
};

// `root` and every descendant of it whose command name holds `name`, with their memory
// figures as /proc gives them.
inline std::vector<ProcessMemory> process_tree_memory(pid_t root, const std::string& name) {
  std::map<pid_t, std::pair<pid_t, std::string>> table;  // pid: parent, command name
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string id = entry.path().filename();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto open = text.find('('), close = text.rfind(')');
    char state = 0;
    int ppid = 0;
    if (open == std::string::npos || close == std::string::npos ||
        std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2)
      continue;
    table[static_cast<pid_t>(std::stoi(id))] = {static_cast<pid_t>(ppid), text.substr(open + 1, close - open - 1)};
  }
  auto descends = [&](pid_t pid) {
    for (std::size_t steps = 0; steps <= table.size(); ++steps) {
      auto it = table.find(pid);
      if (it == table.end() || it->second.first <= 0) return false;
      if (it->second.first == root) return true;
      pid = it->second.first;
    }
    return false;
  };
  auto figure = [](pid_t pid, const char* file, const std::string& key) -> std::uint64_t {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
    return 0;
  };
  std::vector<ProcessMemory> out;
  for (const auto& [pid, row] : table) {
    if (pid != root && (row.second.find(name) == std::string::npos || !descends(pid))) continue;
    out.push_back({pid, row.second, figure(pid, "smaps_rollup", "Pss:"), figure(pid, "status", "VmRSS:")});
  }
  return out;
}

}  // namespace bv::test

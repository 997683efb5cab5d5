#pragma once
// Finding the real program's process under the driver that started it, and its helpers'
// memory.
#include <sys/types.h>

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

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

// How long processes and the processes they started stood ready to run while other work held
// the cores (the scheduler's run delay, /proc/<pid>/task/*/schedstat), from construction on.
// A time limit that is the behaviour under test (quit within 2 s, a stop within a second) is
// held against the time less this: a wait of the program's own (a socket, a timer, a lock, a
// child) counts in full, and so does the work they did; a core they had to share does not.
class CoreWaits {
public:
  using Clock = std::chrono::steady_clock;

  explicit CoreWaits(std::vector<pid_t> roots) : roots_(std::move(roots)) { last_ = run_delays(); }

  // Takes the delays since the last sample. Threads that waited at the same time delayed the
  // program once: each interval counts its longest thread's wait. A thread first seen now
  // started since the last sample.
  void sample() {
    const auto now = run_delays();
    std::uint64_t longest = 0;
    for (const auto& [tid, delay] : now) {
      const auto before = last_.find(tid);
      const std::uint64_t from = before == last_.end() ? 0 : before->second;
      if (delay > from) longest = std::max(longest, delay - from);
    }
    std::lock_guard<std::mutex> lock(mu_);
    waited_ += std::chrono::nanoseconds(longest);
    for (const auto& [tid, delay] : now) last_[tid] = delay;
  }

  Clock::duration waited() const {
    std::lock_guard<std::mutex> lock(mu_);
    return waited_;
  }

  // `wall` less the waits, and the figures behind it for a failure's message.
  Clock::duration own(Clock::duration wall) const { return wall - std::min(waited(), wall); }
  std::string describe(Clock::duration wall) const {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    return std::to_string(duration_cast<milliseconds>(own(wall)).count()) + " ms of its own (" +
           std::to_string(duration_cast<milliseconds>(wall).count()) + " ms, of which " +
           std::to_string(duration_cast<milliseconds>(waited()).count()) + " ms waiting for a core)";
  }

private:
  // The run delay in nanoseconds of each thread of the processes and of their descendants, by
  // thread id.
  std::map<pid_t, std::uint64_t> run_delays() const {
    std::map<pid_t, std::uint64_t> out;
    std::vector<pid_t> processes = roots_;
    for (std::size_t i = 0; i < processes.size() && i < 4096; ++i) {
      std::error_code ec;
      const std::filesystem::path tasks = "/proc/" + std::to_string(processes[i]) + "/task";
      for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "schedstat");
        std::uint64_t on_cpu = 0, delay = 0;
        if (in >> on_cpu >> delay) out[static_cast<pid_t>(std::stoi(task.path().filename().string()))] = delay;
        std::ifstream children(task.path() / "children");
        for (pid_t child = 0; children >> child;) processes.push_back(child);
      }
    }
    return out;
  }

  std::vector<pid_t> roots_;
  mutable std::mutex mu_;
  Clock::duration waited_{};
  std::map<pid_t, std::uint64_t> last_;
};

// The core waits of a live program sampled on a thread of their own while a test step runs
// (a stop asked through the page and its answer).
class SampledCoreWaits {
public:
  explicit SampledCoreWaits(pid_t root) : waits_({root}), thread_([this] {
    while (!done_) {
      waits_.sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }) {}
  ~SampledCoreWaits() { stop(); }

  // Ends the sampling; the figures stay readable.
  const CoreWaits& stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    waits_.sample();
    return waits_;
  }

private:
  CoreWaits waits_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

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

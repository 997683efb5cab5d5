#pragma once
// Time limits held against a process's own time: a busy machine's waits for a core left out.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bv::test {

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

// A step timed from construction against this test process's own time (its threads and the
// processes it started, less their waits for a core), for a limit that is the behaviour under
// test: a stop within a second holds however busy the machine is.
class OwnClock {
public:
  using Clock = CoreWaits::Clock;

  OwnClock() : waits_(::getpid()), start_(Clock::now()) {}

  // The time since construction less the waits; the first call ends the timing.
  Clock::duration elapsed() {
    if (!cores_) {
      wall_ = Clock::now() - start_;
      cores_ = &waits_.stop();
    }
    return cores_->own(wall_);
  }
  std::string describe() {
    elapsed();
    return cores_->describe(wall_);
  }

private:
  SampledCoreWaits waits_;
  Clock::time_point start_;
  Clock::duration wall_{};
  const CoreWaits* cores_ = nullptr;
};

}  // namespace bv::test

#pragma once
#include <atomic>
#include <mutex>
#include <string_view>

#include "core/error.hpp"

namespace bv::engine_commands {

inline constexpr std::string_view kStopRunFirst = "Stop the running objective first";
inline constexpr std::string_view kEngineAlreadyRunning = "The engineering engine is already running";
inline constexpr std::string_view kEngineBusy = "The engineering engine is busy";

// The engine's run flags, read by its run loop without a lock. A run sets `active`
// when it starts (clearing `stop_requested`) and stops at its next safe point once
// `stop_requested` is raised.
//
// A run and a worktree command (isolate, integrate, discard) never overlap: both are
// admitted under `admission`, which guards `worktree_commands` and every change of `active`
// made by an admission. Use RunAdmission and WorktreeAdmission rather than the fields.
struct EngineRun {
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> active{false};
  std::mutex admission;
  int worktree_commands = 0;  // admitted and not yet finished; guarded by `admission`
};

// Holds the run-active flag for one objective run; cleared on every exit path.
// Throws kEngineAlreadyRunning while a run or a worktree command is admitted.
class RunAdmission {
public:
  explicit RunAdmission(EngineRun& run) : run_(run) {
    std::lock_guard<std::mutex> lock(run_.admission);
    if (run_.worktree_commands > 0 || run_.active.load(std::memory_order_acquire))
      throw Error(std::string(kEngineAlreadyRunning));
    run_.stop_requested.store(false, std::memory_order_release);
    run_.active.store(true, std::memory_order_release);
  }
  ~RunAdmission() {
    std::lock_guard<std::mutex> lock(run_.admission);
    run_.active.store(false, std::memory_order_release);
  }
  RunAdmission(const RunAdmission&) = delete;
  RunAdmission& operator=(const RunAdmission&) = delete;

private:
  EngineRun& run_;
};

// Holds the run-active flag for one benchmark, taken by one swap under the admission lock
// and cleared on every exit path. The stop request of objective runs is left alone: a
// benchmark does not read it. Throws kEngineBusy while a run or another benchmark holds it.
class BenchmarkAdmission {
public:
  explicit BenchmarkAdmission(EngineRun& run) : run_(run) {
    std::lock_guard<std::mutex> lock(run_.admission);
    if (run_.active.exchange(true, std::memory_order_acq_rel)) throw Error(std::string(kEngineBusy));
  }
  ~BenchmarkAdmission() {
    std::lock_guard<std::mutex> lock(run_.admission);
    run_.active.store(false, std::memory_order_release);
  }
  BenchmarkAdmission(const BenchmarkAdmission&) = delete;
  BenchmarkAdmission& operator=(const BenchmarkAdmission&) = delete;

private:
  EngineRun& run_;
};

// Holds off runs while one worktree command works on an objective's folders.
// Throws kStopRunFirst while a run is active.
class WorktreeAdmission {
public:
  explicit WorktreeAdmission(EngineRun& run) : run_(run) {
    std::lock_guard<std::mutex> lock(run_.admission);
    if (run_.active.load(std::memory_order_acquire)) throw Error(std::string(kStopRunFirst));
    ++run_.worktree_commands;
  }
  ~WorktreeAdmission() {
    std::lock_guard<std::mutex> lock(run_.admission);
    --run_.worktree_commands;
  }
  WorktreeAdmission(const WorktreeAdmission&) = delete;
  WorktreeAdmission& operator=(const WorktreeAdmission&) = delete;

private:
  EngineRun& run_;
};

}  // namespace bv::engine_commands

#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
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
// admitted under `admission`, which guards `worktree_commands`, `isolating`, `worktree_stops`
// and every change of `active` made by an admission. Use RunAdmission and WorktreeAdmission
// rather than the fields. Making a worktree touches only a new folder and branch, and can
// wait long on a server: it holds off runs of its own objective only.
//
// An objective run also names its objective and a token that ends it at once, so that
// deleting the objective can stop the run first (end_objective_run).
struct EngineRun {
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> active{false};
  std::mutex admission;
  int worktree_commands = 0;  // admitted integrations and discards not yet finished; guarded by `admission`
  std::multiset<std::string> isolating;  // objectives whose worktree is being made; guarded by `admission`
  // The stops of admitted worktree commands, with their objectives; guarded by `admission`.
  std::vector<std::pair<std::string, CancelToken*>> worktree_stops;
  std::string objective_id;   // of the admitted objective run, else empty; guarded by `admission`
  CancelToken* abort = nullptr;  // the admitted run's own token, or null; guarded by `admission`
  std::condition_variable ended;  // notified, with `admission` held, when a run's admission ends
};

// Holds the run-active flag for one objective run; cleared on every exit path.
// Throws kEngineAlreadyRunning while a run or a worktree command is admitted.
// A run of an objective names it and hands over its own token (which must outlive the
// admission), so that end_objective_run can reach it.
class RunAdmission {
public:
  explicit RunAdmission(EngineRun& run) : RunAdmission(run, {}, nullptr) {}
  RunAdmission(EngineRun& run, const std::string& objective_id, CancelToken* abort) : run_(run) {
    std::lock_guard<std::mutex> lock(run_.admission);
    const bool isolating = objective_id.empty() ? !run_.isolating.empty() : run_.isolating.count(objective_id) > 0;
    if (run_.worktree_commands > 0 || isolating || run_.active.load(std::memory_order_acquire))
      throw Error(std::string(kEngineAlreadyRunning));
    run_.stop_requested.store(false, std::memory_order_release);
    run_.active.store(true, std::memory_order_release);
    run_.objective_id = objective_id;
    run_.abort = abort;
  }
  ~RunAdmission() {
    std::lock_guard<std::mutex> lock(run_.admission);
    run_.active.store(false, std::memory_order_release);
    run_.objective_id.clear();
    run_.abort = nullptr;
    run_.ended.notify_all();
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

// What a worktree command changes: a new worktree and branch only (isolate), or the
// repository's own tree and an existing worktree (integrate, discard).
enum class WorktreeReach { NewWorktree, Repository };

// Holds off runs while one worktree command works on an objective's folders: every run for
// WorktreeReach::Repository, runs of `objective_id` for WorktreeReach::NewWorktree. `stop`
// (which must outlive the admission) is raised by stop_worktree_commands.
// Throws kStopRunFirst while a run is active.
class WorktreeAdmission {
public:
  WorktreeAdmission(EngineRun& run, std::string objective_id, WorktreeReach reach, CancelToken* stop)
      : run_(run), objective_id_(std::move(objective_id)), reach_(reach), stop_(stop) {
    std::lock_guard<std::mutex> lock(run_.admission);
    if (run_.active.load(std::memory_order_acquire)) throw Error(std::string(kStopRunFirst));
    if (reach_ == WorktreeReach::Repository) ++run_.worktree_commands;
    else run_.isolating.insert(objective_id_);
    if (stop_) run_.worktree_stops.emplace_back(objective_id_, stop_);
  }
  ~WorktreeAdmission() {
    std::lock_guard<std::mutex> lock(run_.admission);
    if (reach_ == WorktreeReach::Repository) --run_.worktree_commands;
    else run_.isolating.erase(run_.isolating.find(objective_id_));
    std::erase_if(run_.worktree_stops, [this](const auto& entry) { return entry.second == stop_; });
  }
  WorktreeAdmission(const WorktreeAdmission&) = delete;
  WorktreeAdmission& operator=(const WorktreeAdmission&) = delete;

private:
  EngineRun& run_;
  std::string objective_id_;
  WorktreeReach reach_;
  CancelToken* stop_;
};

// The user's stop: the admitted worktree commands of `objective_id` (of every objective when
// empty) end their git and answer "Git was stopped" within a second, removing what they half made.
inline void stop_worktree_commands(EngineRun& run, const std::string& objective_id = {}) {
  std::lock_guard<std::mutex> lock(run.admission);
  for (const auto& [objective, stop] : run.worktree_stops)
    if (objective_id.empty() || objective == objective_id) stop->cancel();
}

// Runs `then` under the admission lock once no run of `objective_id` is admitted, so that no
// run of it starts before `then` returns. A running one is ended first through its token and
// waited for, at most `limit` and while `call` is not raised; then kRunDidNotEnd. `then` must
// not wait on a run.
inline constexpr std::string_view kRunDidNotEnd = "The objective's run did not stop in time; try again";

template <typename Then>
auto end_objective_run(EngineRun& run, const std::string& objective_id, const CancelToken* call,
                       std::chrono::milliseconds limit, Then then) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(run.admission);
  while (run.active.load(std::memory_order_acquire) && run.objective_id == objective_id) {
    if (run.abort) run.abort->cancel();
    run.stop_requested.store(true, std::memory_order_release);
    if (cancel::requested(call) || std::chrono::steady_clock::now() >= deadline)
      throw Error(std::string(kRunDidNotEnd));
    // Woken when the run ends; the short slice notices a quit of this call within a second.
    run.ended.wait_for(lock, std::chrono::milliseconds(100));
  }
  return then();
}

}  // namespace bv::engine_commands

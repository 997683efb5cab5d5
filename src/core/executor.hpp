#pragma once
// Task executors for command handling: one serial worker that runs tasks strictly in
// submission order, and a growing pool for work that may block for a long time.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace bv {

using Task = std::function<void()>;

// One dedicated worker thread; tasks run one at a time in submission order.
// An exception escaping a task is swallowed so later tasks still run.
class SerialExecutor {
public:
  SerialExecutor();
  ~SerialExecutor();  // runs every task already submitted, then stops
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  void submit(Task task);
  // Waits until every task submitted so far has finished (deadlocks if called from a task).
  void drain();
  bool on_worker_thread() const { return std::this_thread::get_id() == worker_.get_id(); }

private:
  void run();

  std::mutex mu_;  // guards queue_, running_ and stopping_, between submitters and the worker
  std::condition_variable cv_;       // work available or stopping
  std::condition_variable idle_cv_;  // queue empty and nothing running
  std::deque<Task> queue_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

// A pool whose workers are started on demand: a task never waits behind a blocked
// one while fewer than `max_workers` exist. Workers idle for `idle_timeout` retire.
class WorkerPool {
public:
  explicit WorkerPool(std::size_t max_workers = 64,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  ~WorkerPool();  // runs every task already submitted, then joins all workers
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(Task task);
  // Waits until the queue is empty and no task is running.
  void drain();
  std::size_t worker_count() const;

private:
  void run();
  void reap_locked(std::vector<std::thread>& out);

  const std::size_t max_workers_;
  const std::chrono::milliseconds idle_timeout_;
  // Guards everything below it, between submitters, the workers and drain; a task runs
  // without it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<Task> queue_;
  std::size_t idle_ = 0;    // workers waiting for work
  std::size_t active_ = 0;  // tasks running
  bool stopping_ = false;
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread::id> retired_;
};

}  // namespace bv

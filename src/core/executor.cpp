#include "core/executor.hpp"

namespace bv {

namespace {
void run_task(Task& task) {
  try {
    task();
  } catch (...) {
    // A task reports its own failures; one that escapes must not stop the worker.
  }
}
}  // namespace

SerialExecutor::SerialExecutor() : worker_([this] { run(); }) {}

SerialExecutor::~SerialExecutor() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void SerialExecutor::submit(Task task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void SerialExecutor::drain() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_cv_.wait(lock, [this] { return queue_.empty() && !running_; });
}

void SerialExecutor::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping and nothing left
    Task task = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    lock.unlock();
    run_task(task);
    task = nullptr;  // release captures outside the lock
    lock.lock();
    running_ = false;
    if (queue_.empty()) idle_cv_.notify_all();
  }
  idle_cv_.notify_all();
}

WorkerPool::WorkerPool(std::size_t max_workers, std::chrono::milliseconds idle_timeout)
    : max_workers_(max_workers == 0 ? 1 : max_workers), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Workers finish the queue before they leave. A task may still submit more work
  // (starting a new worker), so join until no worker is left.
  for (;;) {
    std::vector<std::thread> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [id, t] : workers_) all.push_back(std::move(t));
      workers_.clear();
      retired_.clear();
    }
    if (all.empty()) break;
    for (auto& t : all)
      if (t.joinable()) t.join();
  }
}

void WorkerPool::reap_locked(std::vector<std::thread>& out) {
  for (auto id : retired_) {
    auto it = workers_.find(id);
    if (it != workers_.end()) {
      out.push_back(std::move(it->second));
      workers_.erase(it);
    }
  }
  retired_.clear();
}

void WorkerPool::submit(Task task) {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reap_locked(finished);
    queue_.push_back(std::move(task));
    // Start a worker when every existing one is busy, so a blocked long task never
    // holds back a short one (until the cap is reached).
    if (idle_ < queue_.size() && workers_.size() < max_workers_) {
      std::thread t([this] { run(); });
      workers_.emplace(t.get_id(), std::move(t));
    }
  }
  cv_.notify_one();
  for (auto& t : finished) t.join();
}

void WorkerPool::drain() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_cv_.wait(lock, [this] { return queue_.empty() && active_ == 0; });
}

std::size_t WorkerPool::worker_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return workers_.size() - retired_.size();
}

void WorkerPool::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool got = cv_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!got) break;  // idle too long: retire
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++active_;
    lock.unlock();
    run_task(task);
    task = nullptr;
    lock.lock();
    --active_;
    if (queue_.empty() && active_ == 0) idle_cv_.notify_all();
  }
  if (!stopping_) retired_.push_back(std::this_thread::get_id());
}

}  // namespace bv

#pragma once
// Blocking calls that only watch the thread's current cancel token (the HTTP client,
// for one) must also end when a gated job is stopped. A scope installs a token that
// is raised as soon as either the job's stop or the call's own cancel is.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/cancel.hpp"

namespace bv::agent {

class JobCancelScope {
public:
  explicit JobCancelScope(const CancelToken* job);
  ~JobCancelScope();
  JobCancelScope(const JobCancelScope&) = delete;
  JobCancelScope& operator=(const JobCancelScope&) = delete;

private:
  void watch();

  CancelToken combined_;
  const CancelToken* job_;
  const CancelToken* outer_;
  std::mutex mu_;  // guards done_, between the destructor and the watcher thread
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watcher_;
  cancel::Scope scope_;
};

// Runs `f` with the job's stop watched by everything `f` waits on.
template <typename F>
decltype(auto) watching_job(const CancelToken* job, F&& f) {
  JobCancelScope scope(job);
  return std::forward<F>(f)();
}

}  // namespace bv::agent

/*
 * Polls two cancel tokens from a watcher thread, about every 20 ms, and raises a combined one when
 * either is raised.
 */
#include "agent/job_cancel.hpp"

#include <chrono>

namespace bv::agent {

// outer_ is read before scope_ installs combined_, so it holds the caller's token and not this
// one.
JobCancelScope::JobCancelScope(const CancelToken* job)
    : job_(job), outer_(cancel::current()), watcher_([this] { watch(); }), scope_(&combined_) {}

JobCancelScope::~JobCancelScope() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  watcher_.join();
}

void JobCancelScope::watch() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!done_) {
    if ((job_ && job_->cancelled()) || (outer_ && outer_->cancelled())) {
      combined_.cancel();
      return;
    }
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

}  // namespace bv::agent

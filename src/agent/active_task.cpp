/*
 * Holds a single claim in a slot guarded by a mutex. Each claim gets a new id, and end needs that
 * id to empty the slot. end also cancels the claim's token first, so whoever still shares it sees
 * the cancel.
 */
#include "agent/active_task.hpp"

#include "core/error.hpp"
#include "core/ids.hpp"

namespace bv::agent {

ActiveTask::Claim ActiveTask::begin() {
  std::lock_guard<std::mutex> lock(mu_);
  if (current_) throw Error("Another task is already running");
  current_ = Claim{ids::new_uuid(), std::make_shared<CancelToken>()};
  return *current_;
}

void ActiveTask::end(const std::string& token) noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  if (!current_ || current_->token != token) return;
  current_->stop->cancel();
  current_.reset();
}

bool ActiveTask::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!current_) return false;
  current_->stop->cancel();
  return true;
}

bool ActiveTask::running() {
  std::lock_guard<std::mutex> lock(mu_);
  return current_.has_value();
}

}  // namespace bv::agent

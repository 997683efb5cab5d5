#include "agent/active_task.hpp"

#include "core/ids.hpp"

namespace bv::agent {

ActiveTask::Claim ActiveTask::begin() {
  std::lock_guard<std::mutex> lock(mu_);
  if (current_) throw Error(std::string(kTaskBusy));
  auto signal = std::make_shared<Signal>();
  std::shared_ptr<CancelToken> stop(signal, &signal->token);
  current_ = Claim{ids::new_uuid(), std::move(stop), std::move(signal)};
  return *current_;
}

void ActiveTask::end(const std::string& token) noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  if (!current_ || current_->token != token) return;
  current_->stop->cancel();  // a blocking part that outlives the job sees the gate closed
  current_.reset();
}

bool ActiveTask::stop() {
  std::optional<Claim> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    taken.swap(current_);
  }
  if (!taken) return false;
  std::lock_guard<std::mutex> lock(taken->signal->mu);
  taken->signal->token.cancel();
  return taken->signal->listening;
}

bool ActiveTask::running() {
  std::lock_guard<std::mutex> lock(mu_);
  return current_.has_value();
}

bool stop_task(ActiveTask& gate, engine_commands::EngineRun& run) {
  run.stop_requested.store(true, std::memory_order_release);
  const bool running = run.active.load(std::memory_order_acquire);
  const bool delivered = gate.stop();
  return running || delivered;
}

}  // namespace bv::agent

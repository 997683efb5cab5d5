#include "engine/validation_gate.hpp"

#include <chrono>

#include "core/error.hpp"

namespace bv::scheduler {

ValidationGate VALIDATION_GATE;

ValidationGate::Hold ValidationGate::acquire(const CancelToken* cancel) {
  std::unique_lock<std::mutex> lock(mu_);
  // Polled: a cancel is raised by another thread that knows nothing of this gate.
  while (held_) {
    if (cancel::requested(cancel)) throw Error("Engine run stopped");
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (cancel::requested(cancel)) throw Error("Engine run stopped");
  held_ = true;
  return Hold(*this);
}

void ValidationGate::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
  }
  cv_.notify_one();
}

}  // namespace bv::scheduler

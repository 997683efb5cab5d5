#pragma once
// One task at a time runs validators or worker commands, across every run of the process.
// A plain mutex would not do: a task queued behind another must still leave at once when
// the application quits.
#include <condition_variable>
#include <mutex>

#include "core/cancel.hpp"

namespace bv::scheduler {

class ValidationGate {
public:
  class Hold {
  public:
    explicit Hold(ValidationGate& gate) : gate_(&gate) {}
    Hold(Hold&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (gate_) gate_->release();
    }

  private:
    ValidationGate* gate_;
  };

  // Waits for the gate; throws bv::Error "Engine run stopped" once `cancel` (or the calling
  // thread's call) is cancelled while waiting.
  Hold acquire(const CancelToken* cancel);

private:
  void release();
  std::mutex mu_;  // guards held_, between the threads that acquire and release the gate
  std::condition_variable cv_;
  bool held_ = false;
};

// The gate of the validate and worker commands phases.
extern ValidationGate VALIDATION_GATE;

}  // namespace bv::scheduler

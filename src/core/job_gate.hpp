#pragma once
// A gate that admits one job of a kind at a time (an image generation, a model download)
// and holds the running job's cancel flag, so a cancel reaches exactly that job.
#include <memory>
#include <string>

#include "core/cancel.hpp"
#include "core/guarded.hpp"

namespace bv {

class JobGate {
public:
  using Flag = std::shared_ptr<CancelToken>;

  // `busy_sentence` refuses a second job; `unavailable_sentence` every use after a fault
  // poisoned the gate.
  JobGate(std::string busy_sentence, std::string unavailable_sentence)
      : busy_(std::move(busy_sentence)), slot_(std::move(unavailable_sentence)) {}

  // Takes the gate and returns the new job's fresh cancel flag. Throws bv::Error with the
  // busy sentence while another job runs, or the unavailable one on a poisoned gate.
  Flag begin();
  // Frees the gate only when it still holds this very flag, so a late end of an earlier
  // job never frees a newer one. Does nothing on a poisoned gate.
  void end(const Flag& flag) noexcept;
  // Raises the running job's flag (the lock is let go first); false when none runs or
  // the gate is poisoned. The job still holds the gate until it ends.
  bool cancel() noexcept;
  bool running() noexcept;

  // Test seam: poisons the gate as a fault while it was held would.
  void poison_for_test();

private:
  std::string busy_;
  Guarded<Flag> slot_;
};

// Takes a gate for one scope: end() runs on every way out.
class JobHold {
public:
  explicit JobHold(JobGate& gate) : gate_(gate), flag_(gate.begin()) {}
  ~JobHold() { gate_.end(flag_); }
  JobHold(const JobHold&) = delete;
  JobHold& operator=(const JobHold&) = delete;
  const JobGate::Flag& flag() const { return flag_; }
  const CancelToken* token() const { return flag_.get(); }

private:
  JobGate& gate_;
  JobGate::Flag flag_;
};

}  // namespace bv

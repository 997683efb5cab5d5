/*
 * Admits one job at a time by keeping its shared cancel flag in a guarded slot: an empty slot
 * means free, a held flag means busy. Starting a job fills the slot and ending it empties the
 * slot.
 */
#include "core/job_gate.hpp"

#include <stdexcept>

namespace bv {

JobGate::Flag JobGate::begin() {
  auto flag = std::make_shared<CancelToken>();
  slot_.with([&](Flag& held) {
    if (held) throw Error(busy_);
    held = flag;
  });
  return flag;
}

void JobGate::end(const Flag& flag) noexcept {
  try {
    slot_.with([&](Flag& held) {
      if (held == flag) held.reset();
    });
  } catch (...) {
    // Poisoned: there is nothing left to free.
  }
}

bool JobGate::cancel() noexcept {
  Flag flag;
  try {
    // Copying the shared pointer keeps the token alive even if the job ends before the cancel
    // below.
    flag = slot_.with([](Flag& held) { return held; });
  } catch (...) {
    return false;  // poisoned: no job can be reached
  }
  if (!flag) return false;
  flag->cancel();
  return true;
}

bool JobGate::running() noexcept {
  try {
    return slot_.with([](Flag& held) { return static_cast<bool>(held); });
  } catch (...) {
    return false;  // poisoned: nothing runs
  }
}

void JobGate::poison_for_test() {
  try {
    // Thrown inside the callback, so the fault happens while the slot is held.
    slot_.with([](Flag&) -> void { throw std::runtime_error("poisoned for a test"); });
  } catch (const std::runtime_error&) {
  }
}

}  // namespace bv

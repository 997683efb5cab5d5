/*
 * Keeps at most one shared cancel flag in a slot. begin stores a fresh flag or throws while one is
 * held, end clears it, and cancel_image_job raises it from outside; the job itself goes on until
 * it looks at the flag begin gave it.
 */
#include "media/image_job.hpp"

#include <stdexcept>

namespace bv::media {

CancelFlag ImageJob::begin() {
  auto flag = std::make_shared<CancelToken>();
  slot_.with([&](CancelFlag& held) {
    if (held) throw Error(kJobRunning);
    held = flag;
  });
  return flag;
}

void ImageJob::end(const CancelFlag& flag) noexcept {
  try {
    slot_.with([&](CancelFlag& held) {
      // Compared by identity, so a late end with an older flag cannot free the slot a newer job
      // has taken.
      if (held == flag) held.reset();
    });
  } catch (...) {
    // Poisoned: there is nothing left to free.
  }
}

bool ImageJob::running() noexcept {
  try {
    return slot_.with([](CancelFlag& held) { return static_cast<bool>(held); });
  } catch (...) {
    return false;
  }
}

void ImageJob::poison_for_test() {
  try {
    slot_.with([](CancelFlag&) -> void { throw std::runtime_error("poisoned for a test"); });
  } catch (const std::runtime_error&) {
  }
}

bool cancel_image_job(ImageJob& job) noexcept {
  CancelFlag flag;
  try {
    // The shared pointer is copied out, so the flag stays alive even if the job ends before cancel
    // is called.
    flag = job.slot_.with([](CancelFlag& held) { return held; });
  } catch (...) {
    return false;
  }
  if (!flag) return false;
  flag->cancel();
  return true;
}

}  // namespace bv::media

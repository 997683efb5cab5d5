#pragma once
// The image job gate: one image job (a generation or an installation of the generator)
// at a time, beside the agent's one-task gate, with the running job's cancel flag.
#include <memory>

#include "core/cancel.hpp"
#include "core/guarded.hpp"

namespace bv::media {

using CancelFlag = std::shared_ptr<CancelToken>;

inline constexpr const char* kJobRunning = "An image job is already running";
inline constexpr const char* kJobUnavailable = "Image job unavailable";

class ImageJob {
public:
  ImageJob() : slot_(kJobUnavailable) {}

  // Takes the gate and returns the new job's cancel flag. Throws bv::Error ("An image job
  // is already running", "Image job unavailable").
  CancelFlag begin();
  // Frees the gate only when it still holds this very flag, so a late end of an earlier
  // job never frees a newer one. Does nothing on a poisoned gate.
  void end(const CancelFlag& flag) noexcept;
  bool running() noexcept;

  // Test seam: poisons the gate as a fault while it was held would.
  void poison_for_test();

private:
  friend bool cancel_image_job(ImageJob& job) noexcept;
  Guarded<CancelFlag> slot_;
};

// Raises the running job's flag; false when none runs (or the gate is poisoned). The
// lock is let go before the flag is raised.
bool cancel_image_job(ImageJob& job) noexcept;

// Takes the gate for one scope: end() runs on every way out.
class JobHold {
public:
  explicit JobHold(ImageJob& job) : job_(job), flag_(job.begin()) {}
  ~JobHold() { job_.end(flag_); }
  JobHold(const JobHold&) = delete;
  JobHold& operator=(const JobHold&) = delete;
  const CancelFlag& flag() const { return flag_; }
  const CancelToken* token() const { return flag_.get(); }

private:
  ImageJob& job_;
  CancelFlag flag_;
};

}  // namespace bv::media

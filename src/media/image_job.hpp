#pragma once
// The image job gate: one image job (a generation or an installation of the generator)
// at a time, beside the agent's one-task gate, with the running job's cancel flag.
#include <memory>

#include "core/cancel.hpp"
#include "core/job_gate.hpp"

namespace bv::media {

using CancelFlag = std::shared_ptr<CancelToken>;

inline constexpr const char* kJobRunning = "An image job is already running";
inline constexpr const char* kJobUnavailable = "Image job unavailable";

class ImageJob : public JobGate {
public:
  ImageJob() : JobGate(kJobRunning, kJobUnavailable) {}
};

// Raises the running job's flag; false when none runs (or the gate is poisoned).
inline bool cancel_image_job(ImageJob& job) noexcept { return job.cancel(); }

}  // namespace bv::media

#pragma once
// The one-task gate: at most one agent task, chat or command approval runs at a time,
// and stop_task stops the one that holds it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/cancel.hpp"

namespace bv::agent {

class ActiveTask {
public:
  struct Claim {
    std::string token;
    // Raised by stop() and when the claim ends, so a run never outlives its gate.
    std::shared_ptr<CancelToken> stop;
  };

  // Throws bv::Error "Another task is already running" when the gate is taken.
  Claim begin();
  // Releases the gate only for its current holder.
  void end(const std::string& token) noexcept;
  // Signals the running task; false when none runs.
  bool stop();
  bool running();

private:
  std::mutex mu_;
  std::optional<Claim> current_;
};

// Ends a claim on every exit path.
class ActiveTaskGuard {
public:
  ActiveTaskGuard(ActiveTask& gate, ActiveTask::Claim claim) : gate_(gate), claim_(std::move(claim)) {}
  ~ActiveTaskGuard() { gate_.end(claim_.token); }
  ActiveTaskGuard(const ActiveTaskGuard&) = delete;
  ActiveTaskGuard& operator=(const ActiveTaskGuard&) = delete;
  const CancelToken* stop() const { return claim_.stop.get(); }

private:
  ActiveTask& gate_;
  ActiveTask::Claim claim_;
};

}  // namespace bv::agent

#pragma once
// The one-task gate: at most one model-driven foreground job (agent task, chat, web
// chat, planning, edit review, approved command, vision) runs at a time, and
// stop_task stops the one that holds it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "agent/engine_run.hpp"
#include "models/stream.hpp"

namespace bv::agent {

inline constexpr std::string_view kTaskBusy = "Another task is already running";
inline constexpr std::string_view kTaskStopped = "Task stopped by user";

class ActiveTask {
public:
  // Shared between the gate and its job. Stopping and the job's own sends take `mu`,
  // so nothing is sent once stop() has returned.
  struct Signal {
    CancelToken token;
    std::mutex mu;  // guards listening; held by stop() and around each of the job's sends
    bool listening = true;  // the job has not yet decided its race
  };
  struct Claim {
    std::string token;                   // the job's id (a version-4 UUID)
    std::shared_ptr<CancelToken> stop;   // raised by stop() and when the claim ends
    std::shared_ptr<Signal> signal;
  };

  // Throws bv::Error "Another task is already running" when the gate is held.
  Claim begin();
  // Frees the gate only when it still holds this id; a late end never frees a newer job.
  void end(const std::string& token) noexcept;
  // Empties the gate at once and signals its holder. True when the holder was still
  // listening; false when the gate was empty or its job had already decided.
  bool stop();
  bool running();

private:
  // Guards current_; taken by begin, end, stop and running from any command's thread, and
  // let go of before a Signal's `mu` is taken.
  std::mutex mu_;
  std::optional<Claim> current_;
};

// Holds a claim for one job and ends it on every exit path, exceptions included.
class ActiveTaskGuard {
public:
  ActiveTaskGuard(ActiveTask& gate, ActiveTask::Claim claim) : gate_(gate), claim_(std::move(claim)) {}
  ~ActiveTaskGuard() {
    decide();
    gate_.end(claim_.token);
  }
  ActiveTaskGuard(const ActiveTaskGuard&) = delete;
  ActiveTaskGuard& operator=(const ActiveTaskGuard&) = delete;

  const CancelToken* stop() const { return claim_.stop.get(); }
  const std::string& id() const { return claim_.token; }

  // Decides the race: true when the stop side won. Later stops are not delivered.
  bool decide() {
    std::lock_guard<std::mutex> lock(claim_.signal->mu);
    claim_.signal->listening = false;
    return claim_.signal->token.cancelled();
  }

  // Runs `send` unless the job was stopped; stop() waits for a send in progress.
  template <typename F>
  bool send_unless_stopped(F&& send) {
    std::lock_guard<std::mutex> lock(claim_.signal->mu);
    if (claim_.signal->token.cancelled() || cancel::requested()) return false;
    send();
    return true;
  }

private:
  ActiveTask& gate_;
  ActiveTask::Claim claim_;
};

// The gate pattern for every job: take the gate after the caller's own checks, run
// the work with the guard (whose stop token every wait watches), end the claim, then
// answer the stop sentence when the stop side won, else the work's outcome.
template <typename F>
auto run_gated(ActiveTask& gate, std::string_view stop_sentence, F&& work) {
  ActiveTaskGuard guard(gate, gate.begin());
  try {
    auto result = work(guard);
    if (guard.decide()) throw Error(std::string(stop_sentence));
    return result;
  } catch (const model::StreamCancelled&) {
    guard.decide();
    throw Error(std::string(stop_sentence));
  } catch (const Error&) {
    if (guard.decide()) throw Error(std::string(stop_sentence));
    throw;
  }
}

// stop_task: raises the engine's stop request, then empties the gate.
bool stop_task(ActiveTask& gate, engine_commands::EngineRun& run);

}  // namespace bv::agent

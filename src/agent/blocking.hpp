#pragma once
// The blocking pool of the agent's jobs: a job runs on a pool thread and is awaited
// with an optional time limit while the waiter watches its stop token (and the
// dispatcher's), waking at least every 20 ms. A job that misses its limit or is
// abandoned by a stop has its token raised and keeps running on its own copies until it
// notices; its outcome is discarded.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/cancel.hpp"
#include "core/executor.hpp"
#include "models/stream.hpp"

namespace bv::agent::blocking {

// Lives for the whole process (never destroyed, so a late job never outlives it).
WorkerPool& pool();

// The job's own cancel, raised when the waiter gives up (a stop or the time limit).
struct JobToken {
  std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();
  const CancelToken* get() const { return token.get(); }
};

// Runs `job` on the pool. Returns nothing when `limit` (zero: none) ran out first (the
// job's token is raised then).
// Throws model::StreamCancelled when `stop` or cancel::current() was raised first (the
// job's token is raised then too), and rethrows what the job threw.
template <typename R>
std::optional<R> await(std::function<R()> job, std::chrono::milliseconds limit, const CancelToken* stop,
                       const JobToken& job_token = {}) {
  struct State {
    std::mutex mu;  // guards done, value and error, between the pool's job and the waiter
    std::condition_variable cv;
    bool done = false;
    std::optional<R> value;
    std::exception_ptr error;
  };
  auto st = std::make_shared<State>();
  const CancelToken* quit = cancel::current();
  pool().submit([st, job = std::move(job)] {
    std::optional<R> value;
    std::exception_ptr error;
    try {
      value.emplace(job());
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(st->mu);
    st->value = std::move(value);
    st->error = error;
    st->done = true;
    st->cv.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(st->mu);
  while (!st->done) {
    if ((stop && stop->cancelled()) || (quit && quit->cancelled())) {
      job_token.token->cancel();
      throw model::StreamCancelled();
    }
    auto wait = std::chrono::milliseconds(20);
    if (limit.count() > 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        job_token.token->cancel();
        return std::nullopt;
      }
      wait = std::min<std::chrono::milliseconds>(
          wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1));
    }
    st->cv.wait_for(lock, wait);
  }
  if ((stop && stop->cancelled()) || (quit && quit->cancelled())) throw model::StreamCancelled();
  if (st->error) std::rethrow_exception(st->error);
  return std::move(st->value);
}

}  // namespace bv::agent::blocking

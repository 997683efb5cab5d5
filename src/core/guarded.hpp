#pragma once
#include <exception>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

namespace bv {

// A value behind a lock. A bv::Error thrown by an operation is an ordinary failure;
// any other exception escaping while the lock is held poisons the value, and from then
// on every use fails with the object's fixed sentence without running.
template <typename T>
class Guarded {
public:
  template <typename... A>
  explicit Guarded(std::string poisoned_sentence, A&&... args)
      : sentence_(std::move(poisoned_sentence)), value_(std::forward<A>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard<std::mutex> lock(mu_);
    if (poisoned_) throw Error(sentence_);
    try {
      return std::forward<F>(f)(value_);
    } catch (const Error&) {
      throw;
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard<std::mutex> lock(mu_);
    return poisoned_;
  }
  const std::string& sentence() const { return sentence_; }

private:
  std::string sentence_;
  mutable std::mutex mu_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace bv

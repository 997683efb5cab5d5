#pragma once
#include <atomic>

namespace bv {

// A flag one thread raises and long-running work polls to stop early.
class CancelToken {
public:
  void cancel() noexcept { flag_.store(true, std::memory_order_release); }
  bool cancelled() const noexcept { return flag_.load(std::memory_order_acquire); }
  void reset() noexcept { flag_.store(false, std::memory_order_release); }

private:
  std::atomic<bool> flag_{false};
};

namespace cancel {

inline thread_local const CancelToken* t_current = nullptr;

// The token of the call running on this thread (set by the dispatcher), or null.
// The HTTP client and long loops watch it besides their own, so that quitting the
// application reaches work that was never handed a token explicitly.
inline const CancelToken* current() noexcept { return t_current; }

inline bool requested(const CancelToken* own = nullptr) noexcept {
  return (own && own->cancelled()) || (t_current && t_current->cancelled());
}

// Makes `token` the current one for this thread until the scope ends.
class Scope {
public:
  explicit Scope(const CancelToken* token) noexcept : previous_(t_current) { t_current = token; }
  ~Scope() { t_current = previous_; }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

private:
  const CancelToken* previous_;
};

}  // namespace cancel
}  // namespace bv

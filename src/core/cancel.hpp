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

}  // namespace bv

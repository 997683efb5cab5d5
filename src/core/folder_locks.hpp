#pragma once
// Locks keyed by a folder, for work on one workspace or repository that must take turns
// with itself: the map holds a folder's mutex only while somebody holds or awaits it.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace bv::folder_locks {

template <typename Mutex>
class FolderMutexes {
public:
  // The folder's mutex (by its path as given, normalised), made on first use.
  std::shared_ptr<Mutex> mutex_for(const std::filesystem::path& folder) {
    std::lock_guard<std::mutex> lock(mu_);
    // Folders nobody holds any more are dropped on the way, so the map stays small.
    for (auto it = folders_.begin(); it != folders_.end();)
      it = it->second.expired() ? folders_.erase(it) : std::next(it);
    auto& slot = folders_[folder.lexically_normal().string()];
    std::shared_ptr<Mutex> m = slot.lock();
    if (!m) {
      m = std::make_shared<Mutex>();
      slot = m;
    }
    return m;
  }

private:
  std::mutex mu_;  // guards folders_ only; never held while a folder's lock is awaited
  std::map<std::string, std::weak_ptr<Mutex>> folders_;
};

// Takes `held`'s mutex, looking every 200 ms whether `cancel` (or the running call's token)
// was raised; then throws bv::Error(`stopped`).
inline void lock_unless_cancelled(std::unique_lock<std::timed_mutex>& held, const CancelToken* cancel,
                                  const char* stopped) {
  while (!held.try_lock_for(std::chrono::milliseconds(200)))
    if (cancel::requested(cancel)) throw Error(stopped);
}

}  // namespace bv::folder_locks

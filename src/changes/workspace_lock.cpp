#include "changes/workspace_lock.hpp"

#include <chrono>
#include <map>
#include <string>

#include "changes/journal.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"

namespace bv::changeset {
namespace {

// One mutex per folder while anybody holds or awaits it.
template <typename Mutex>
class Registry {
public:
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

Registry<std::mutex> g_writes;
Registry<std::timed_mutex> g_checkpoints;

constexpr auto kCancelLook = std::chrono::milliseconds(200);

}  // namespace

WorkspaceWriteLock::WorkspaceWriteLock(const std::filesystem::path& canonical_folder)
    : mutex_(g_writes.mutex_for(canonical_folder)), held_(*mutex_) {}

CheckpointTurn::CheckpointTurn(const std::filesystem::path& canonical_folder)
    : mutex_(g_checkpoints.mutex_for(canonical_folder)), held_(*mutex_, std::defer_lock) {
  if (held_.try_lock()) return;
  report_step("checkpoint_waiting", canonical_folder.string());
  while (!held_.try_lock_for(kCancelLook))
    if (cancel::requested()) throw Error("Cancelled");
}

}  // namespace bv::changeset

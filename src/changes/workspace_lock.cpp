#include "changes/workspace_lock.hpp"

#include <map>
#include <string>

namespace bv::changeset {
namespace {

std::mutex g_registry_mu;  // guards g_registry only; never held while a folder's lock is awaited
std::map<std::string, std::weak_ptr<std::mutex>> g_registry;

std::shared_ptr<std::mutex> mutex_for(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> lock(g_registry_mu);
  // Folders nobody holds any more are dropped on the way, so the map stays small.
  for (auto it = g_registry.begin(); it != g_registry.end();)
    it = it->second.expired() ? g_registry.erase(it) : std::next(it);
  auto& slot = g_registry[folder.lexically_normal().string()];
  std::shared_ptr<std::mutex> m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  return m;
}

}  // namespace

WorkspaceWriteLock::WorkspaceWriteLock(const std::filesystem::path& canonical_folder)
    : mutex_(mutex_for(canonical_folder)), held_(*mutex_) {}

}  // namespace bv::changeset

/*
 * Draws per-folder mutexes from two separate registries, so holding a folder's write lock does not
 * block its checkpoint turn.
 */
#include "changes/workspace_lock.hpp"

#include "changes/journal.hpp"
#include "core/folder_locks.hpp"

namespace bv::changeset {
namespace {

folder_locks::FolderMutexes<std::mutex> g_writes;
folder_locks::FolderMutexes<std::timed_mutex> g_checkpoints;

}  // namespace

// mutex_ is declared before held_, so destruction unlocks first and only then drops the shared
// mutex.
WorkspaceWriteLock::WorkspaceWriteLock(const std::filesystem::path& canonical_folder)
    : mutex_(g_writes.mutex_for(canonical_folder)), held_(*mutex_) {}

CheckpointTurn::CheckpointTurn(const std::filesystem::path& canonical_folder)
    : mutex_(g_checkpoints.mutex_for(canonical_folder)), held_(*mutex_, std::defer_lock) {
  if (held_.try_lock()) return;
  report_step("checkpoint_waiting", canonical_folder.string());
  folder_locks::lock_unless_cancelled(held_, nullptr, "Cancelled");
}

}  // namespace bv::changeset

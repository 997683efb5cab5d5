#pragma once
// One lock per workspace folder for what rewrites its files wholesale: change-set writes
// and checkpoint restores. A restore resets the tree to a commit, so a change set written
// while it runs would be wiped under a journal row that says it was applied.
// Beside it, one turn per workspace for checkpoint operations (create, restore, discard):
// two at once would meet on Git's locks, and a restore's own safety checkpoint must not
// see another checkpoint's scratch work.
#include <filesystem>
#include <memory>
#include <mutex>

namespace bv::changeset {

class WorkspaceWriteLock {
public:
  // Waits for the folder (its canonical path) until no other holder has it.
  explicit WorkspaceWriteLock(const std::filesystem::path& canonical_folder);
  WorkspaceWriteLock(const WorkspaceWriteLock&) = delete;
  WorkspaceWriteLock& operator=(const WorkspaceWriteLock&) = delete;

private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> held_;
};

class CheckpointTurn {
public:
  // Waits until no other checkpoint operation runs on the folder (its canonical path).
  // Throws bv::Error "Cancelled" when the running call is cancelled while it waits; it
  // looks at least every 200 ms. A wait is reported to the journal's observer as
  // "checkpoint_waiting" with the folder, for tests.
  explicit CheckpointTurn(const std::filesystem::path& canonical_folder);
  CheckpointTurn(const CheckpointTurn&) = delete;
  CheckpointTurn& operator=(const CheckpointTurn&) = delete;

private:
  std::shared_ptr<std::timed_mutex> mutex_;
  std::unique_lock<std::timed_mutex> held_;
};

}  // namespace bv::changeset

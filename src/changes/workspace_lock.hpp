#pragma once
// One lock per workspace folder for what rewrites its files wholesale: change-set writes
// and checkpoint restores. A restore resets the tree to a commit, so a change set written
// while it runs would be wiped under a journal row that says it was applied.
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

}  // namespace bv::changeset

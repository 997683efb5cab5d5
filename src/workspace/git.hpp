#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"

// Read-only git inspection and the test command proposed after an edit. Git never runs
// the repository's fsmonitor hook, other hooks, textconv drivers, external diff or pager here, and reads
// the user's own global configuration, never one in the workspace (core/git_env.hpp).
namespace bv::workspace {

// Copies the open file `from` into `to` and gives the copy the access and modification times
// `of` holds (the original's): git takes an index entry written in the same second as its
// index for possibly changed and hashes the file again, and a copy with a later time would
// take a change made in that second for none. False when either fails.
bool copy_keeping_times(int from, int to, const struct stat& of);

// One of the read-only inspections "git_status", "git_diff", "git_branch", "git_log";
// the output cut to 32,000 characters. Status and diff cover only files inside the
// workspace (paths relative to it) and never the names the sensitive-name rule hides.
// Failures throw bv::Error with the sentence (git's own error text when git fails).
// Status and diff hold the workspace's GitIndexUse while git runs.
std::string git_readonly(std::string_view workspace, std::string_view tool, const CancelToken* cancel = nullptr);

// The run panel's git state, from one git status: the branch (none when detached) and the
// number of changed files the agent's "git_status" would list. Not a repository, or git
// failing on it, is a state too (`repository` false), never an error; a cancel throws
// bv::Error.
struct GitState {
  std::optional<std::string> branch;
  std::uint64_t changed_files = 0;
  bool repository = false;
};
GitState git_state(std::string_view workspace, const CancelToken* cancel = nullptr);

// The unstaged diff of one file under the workspace, cut to 24,000 characters.
std::string git_diff_file(const std::filesystem::path& workspace, const std::filesystem::path& file,
                          const CancelToken* cancel = nullptr);

// One lock per folder for the program's own git that may write the index of the
// repository there: a status or diff recording the index it refreshed, a reset, a merge.
// Git refuses a second writer of an index instead of waiting for it, so two of the
// program's own never meet. Waits until no other holder has the folder (its canonical
// path); throws bv::Error "Git was stopped" when `cancel` or the thread's token is raised
// meanwhile, noticed within a second.
class GitIndexUse {
public:
  explicit GitIndexUse(const std::filesystem::path& canonical_folder, const CancelToken* cancel = nullptr);
  GitIndexUse(const GitIndexUse&) = delete;
  GitIndexUse& operator=(const GitIndexUse&) = delete;

private:
  std::shared_ptr<std::timed_mutex> mutex_;
  std::unique_lock<std::timed_mutex> held_;
};

// A test command proposed after `changed` was edited; never run here.
struct Verification {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Verification&) const = default;
};

std::optional<Verification> suggested_verification(const std::filesystem::path& workspace,
                                                   const std::filesystem::path& changed);

}  // namespace bv::workspace

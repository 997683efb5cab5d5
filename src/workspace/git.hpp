#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"

// Read-only git inspection and the test command proposed after an edit. Git never runs
// the repository's fsmonitor hook, textconv drivers, external diff or pager here, and reads
// the user's own global configuration, never one in the workspace (core/git_env.hpp).
namespace bv::workspace {

// One of the read-only inspections "git_status", "git_diff", "git_branch", "git_log";
// the output cut to 32,000 characters. Status and diff cover only files inside the
// workspace (paths relative to it) and never the names the sensitive-name rule hides.
// Failures throw bv::Error with the sentence (git's own error text when git fails).
std::string git_readonly(std::string_view workspace, std::string_view tool, const CancelToken* cancel = nullptr);

// The unstaged diff of one file under the workspace, cut to 24,000 characters.
std::string git_diff_file(const std::filesystem::path& workspace, const std::filesystem::path& file,
                          const CancelToken* cancel = nullptr);

// A test command proposed after `changed` was edited; never run here.
struct Verification {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Verification&) const = default;
};

std::optional<Verification> suggested_verification(const std::filesystem::path& workspace,
                                                   const std::filesystem::path& changed);

}  // namespace bv::workspace

#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/cancel.hpp"

// Repository search for the agent.
namespace bv::workspace {

inline constexpr std::string_view kSearchTimedOut = "Repository search timed out";
// Below the agent's wait for the search, so that the agent hears this search's own answer.
inline constexpr std::chrono::milliseconds kSearchTimeLimit{10000};

// Fixed-string search over a workspace: at most 40 "path:line: text" results, or
// "No matches" / "No readable matches". Uses `rg` from PATH, else a bounded walk.
// Failures throw bv::Error with the sentence; a raised cancel ends the child or the walk
// within a tenth of a second and throws "Search cancelled". `rg` runs in a process group
// of its own, ended whole at the cancel or after `time_limit` (then kSearchTimedOut): a
// workspace can hold a FIFO where `rg` reads an ignore file.
std::string search_repo(std::string_view workspace, std::string_view query, const CancelToken* cancel = nullptr,
                        std::chrono::milliseconds time_limit = kSearchTimeLimit);

// The walk used when `rg` is not installed. `workspace` must be canonical.
std::string search_repo_without_rg(const std::filesystem::path& workspace, std::string_view query,
                                   const CancelToken* cancel = nullptr);

}  // namespace bv::workspace

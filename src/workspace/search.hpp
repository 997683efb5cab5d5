#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "core/cancel.hpp"

// Repository search for the agent.
namespace bv::workspace {

// Fixed-string search over a workspace: at most 40 "path:line: text" results, or
// "No matches" / "No readable matches". Uses `rg` from PATH, else a bounded walk.
// Failures throw bv::Error with the sentence; a raised cancel ends the child or the walk
// within a tenth of a second and throws "Search cancelled".
std::string search_repo(std::string_view workspace, std::string_view query, const CancelToken* cancel = nullptr);

// The walk used when `rg` is not installed. `workspace` must be canonical.
std::string search_repo_without_rg(const std::filesystem::path& workspace, std::string_view query,
                                   const CancelToken* cancel = nullptr);

}  // namespace bv::workspace

#pragma once
// Where a path really leads and whether it is a protected place: an operating-system
// folder, one of the user's credential stores, the program's own data or the home folder
// itself. Only the file system is consulted, to resolve links.
#include <filesystem>
#include <optional>

namespace bv::policy {

// The value of HOME in the application's environment, or nothing when unset.
std::optional<std::filesystem::path> home_from_environment();

// The real location of a path as far as it exists, followed by the names that do not
// exist yet; a purely lexical form (no "." or "..") when nothing can be resolved.
std::filesystem::path normalize(const std::filesystem::path& path);

// Whether an already normalised path lies in an operating-system location, in one of the
// user's credential stores or in the program's own data folder (but for its worktrees), or
// is the home folder itself.
bool is_protected_location(const std::filesystem::path& path);
bool is_protected_location(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

// The canonical form of `path`, or nothing when it cannot be resolved (it does not exist,
// or a link on the way is broken).
std::optional<std::filesystem::path> resolved(const std::filesystem::path& path);

}  // namespace bv::policy

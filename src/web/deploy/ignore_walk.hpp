#pragma once
// A directory walk that honours ignore files the way git and the usual search tools read
// them: .gitignore in every folder and in the folders above the root (up to the enclosing
// repository's top), the repository's info/exclude, .ignore files, and any extra file
// names given (.vercelignore), all in gitignore syntax. The user's global excludes file
// is not read and symbolic links are never followed.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"

namespace bv::ignore_walk {

// One gitignore line, compiled.
struct Pattern {
  std::string glob;       // without a leading "!" or "/" and a trailing "/"
  bool negated = false;   // "!": re-includes
  bool dir_only = false;  // trailing "/"
  bool anchored = false;  // had a "/" before its end: matched against the whole relative path
};

// The patterns of one file's text, in order (blank lines and comments dropped).
std::vector<Pattern> parse(std::string_view text);

// gitignore wildcard matching: "*" and "?" stop at "/", "[...]" classes, "\" escapes,
// and "**" as a whole component spans any number of folders. The work is at most the
// product of the two lengths, whatever the pattern; throws bv::Error "Cancelled" when
// `cancel` (or the thread's cancel) is raised during a long match.
bool glob_match(std::string_view glob, std::string_view path, const CancelToken* cancel = nullptr);

// The last pattern that matches `relative` (components joined by "/", relative to the
// ignore file's folder) decides: true ignored, false re-included; nothing when none does.
std::optional<bool> decide(const std::vector<Pattern>& patterns, std::string_view relative, bool is_dir,
                           const CancelToken* cancel = nullptr);

struct Options {
  std::vector<std::string> custom_files;  // read before .ignore and .gitignore, e.g. ".vercelignore"
  std::set<std::string> pruned;           // folder names never entered below the root
};

struct Entry {
  std::filesystem::path path;
  std::string relative;  // components joined by "/", invalid UTF-8 replaced
  std::filesystem::file_type type;
};

// An ignore file longer than this stops the walk.
inline constexpr std::size_t kMaxIgnoreFileBytes = 1024 * 1024;

// Calls `visit` for every entry below `root` that is not ignored (folders before their
// contents, names in byte order). An ignored or pruned folder is not entered. Throws
// bv::Error "Could not read the workspace: {reason}" when a folder cannot be listed or an
// ignore file cannot be read (also "the ignore file {path} is larger than 1 MiB" and "the
// ignore file {path} is not a regular file", never waiting on a FIFO), and the cancel
// sentence when `cancel` (or the thread's cancel) is raised.
void walk(const std::filesystem::path& root, const Options& options, const std::function<void(const Entry&)>& visit,
          const CancelToken* cancel = nullptr);

}  // namespace bv::ignore_walk

#pragma once
// What the git_env files of this folder share: a repository's configuration listed with the
// origin of each entry, the files a learning depended on, and the learning itself. Not for
// other folders: their way in is core/git_env.hpp.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/git_env.hpp"
#include "core/process.hpp"

namespace bv::git_env::detail {

// One repository's configuration as `listing_arguments` lists it: its entries, where git read
// each ("file:" and the path as git opened it, relative to the folder git ran in), that
// folder, and the configuration file of the repository's own git folder.
struct Listing {
  std::vector<ConfigEntry> entries;
  std::vector<std::string> origins;
  std::filesystem::path base, config;
};

// The entries of such a listing and their origins; each is "scope" NUL "origin" NUL "key"
// [LF "value"] NUL.
Listing origin_entries(std::string_view listing);

// The programs the entries of one or more repositories' configuration name, as
// programs_from_listing.
RepositoryPrograms programs_from_entries(const std::vector<ConfigEntry>& listed);

// The files whose state a learning depended on, gathered while it runs; one that cannot be
// named that way (a superproject's state, options git is given) makes it not worth keeping.
// A path is walked as the kernel walks it, a component at a time, each link followed before
// a ".." after it: every link on the way is watched itself (a new target shows in its own
// stat), and so is what the walk ends at, by its path without links. Where the walk stops
// (an absent component, a file where a folder should be), that is watched: what appears
// there later shows. A folder on the way that becomes a link shows in the end's identity.
struct Watch {
  std::vector<std::pair<std::filesystem::path, bool>> files;  // path, whether links are followed
  std::set<std::string> seen;
  bool keepable = true;

  // Where `path` leads, or nothing when the walk stops short of it.
  std::optional<std::filesystem::path> add(const std::filesystem::path& path);

private:
  void watch(const std::filesystem::path& path);
};

// Learns what repository_programs answers, and which files it depended on: refuses a git
// folder outside the work tree, then reads the configuration of the repository and its
// checked-out submodules. Throws as repository_programs.
RepositoryPrograms learn(const process::Command& git, Watch& watch);

}  // namespace bv::git_env::detail

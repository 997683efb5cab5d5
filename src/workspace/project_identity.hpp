#pragma once
// Project identity: what a workspace is (languages, frameworks, commands, where its tests,
// migrations and instructions are), detected from its files, stored per workspace, and
// written out for prompts. Storage takes the engine connection; callers hold the engine lock.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace bv::db {
class Connection;
}

namespace bv::brain {

struct ProjectIdentity {
  std::string name;
  std::string description;
  std::string project_type;
  std::vector<std::pair<std::string, std::uint64_t>> languages;
  std::vector<std::string> frameworks;
  std::optional<std::string> package_manager;
  std::vector<std::string> runtimes;
  std::vector<std::string> databases;
  std::vector<std::string> targets;
  std::vector<std::string> deployment;
  std::vector<std::string> manifests;
  std::vector<std::string> entry_points;
  std::vector<std::string> test_locations;
  std::vector<std::string> migrations;
  std::vector<std::string> schema_files;
  std::vector<std::string> auth_locations;
  std::vector<std::string> api_locations;
  std::vector<std::string> instruction_files;
  std::vector<std::string> top_level_directories;
  std::vector<std::string> commands;
  std::vector<std::string> conventions;

  Json to_json() const;
  // None when a key is missing or has the wrong type ("packageManager" may be absent).
  static std::optional<ProjectIdentity> from_json(const Json& j);
  std::string compact_text() const;

  bool operator==(const ProjectIdentity&) const = default;
};

void save_identity(db::Connection& c, const std::string& workspace, const ProjectIdentity& identity);
std::optional<ProjectIdentity> load_identity(db::Connection& c, const std::string& workspace);

// Excerpts of the instruction files for a prompt, within about `budget` characters.
// Files resolving outside the workspace, sensitive or irregular files are not read.
std::string instruction_text(const std::string& root, const ProjectIdentity& identity, std::size_t budget);

// What detection needs of the project index.
struct IndexSnapshot {
  std::vector<std::string> files;  // relative paths, "/"-joined, in index order
  std::vector<std::pair<std::string, std::uint64_t>> languages;
};

// The root's folders an identity lists: the first ones in byte order, within both caps.
inline constexpr std::size_t kMaxTopLevelDirectories = 200;
inline constexpr std::size_t kMaxTopLevelDirectoryBytes = 4096;

// Fills an identity from the files on disk and the index snapshot. Never fails.
ProjectIdentity detect_identity(const std::string& root, const IndexSnapshot& index);

}  // namespace bv::brain

#pragma once
// The project brain: memory notes with full-text search, the built-in patterns,
// and the detected project identity with its storage and prompt texts.
// Every operation takes the engine connection; callers hold the engine lock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace bv::db {
class Connection;
}

namespace bv::brain {

inline constexpr std::string_view kShared = "*";
inline constexpr std::size_t kMaxTitleBytes = 300;
inline constexpr std::size_t kMaxBodyBytes = 8000;
inline constexpr std::size_t kMaxListed = 500;
inline constexpr std::string_view kCompactedTitle = "Compacted session history";

struct MemoryEntry {
  std::string id;
  std::string workspace_path;
  std::string kind;
  std::string title;
  std::string body;
  std::string source;
  std::string created_at;
  std::string updated_at;

  Json to_json() const;
};

bool is_kind(std::string_view kind);

MemoryEntry add_memory(db::Connection& c, const std::string& workspace, const std::string& kind,
                       std::string_view title, std::string_view body, const std::string& source);
MemoryEntry get_memory(db::Connection& c, const std::string& id);
std::vector<MemoryEntry> list_memory(db::Connection& c, const std::string& workspace,
                                     const std::optional<std::string>& kind);
void delete_memory(db::Connection& c, const std::string& id);
std::uint64_t clear_memory(db::Connection& c, const std::string& workspace);
std::vector<MemoryEntry> search_memory(db::Connection& c, const std::string& workspace, std::string_view query,
                                       std::uint32_t limit);
// Folds the session summaries beyond the newest `keep` into one architecture note.
// Returns how many were folded; a summary whose line does not fit stays for later.
std::uint64_t compact(db::Connection& c, const std::string& workspace, std::size_t keep);
void seed_patterns(db::Connection& c);

// The search terms of a query: at most 12 lower-cased pieces of 3 or more characters.
std::vector<std::string> search_terms(std::string_view query);

// ---- Project identity ----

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

// Fills an identity from the files on disk and the index snapshot. Never fails.
ProjectIdentity detect_identity(const std::string& root, const IndexSnapshot& index);

// A bounded walk of the workspace standing in for the project index: regular files of
// at most 128 KiB outside the skipped and sensitive names, sorted by path, and their
// language counts. Throws bv::Error past 5,000 entries.
IndexSnapshot scan_workspace(const std::string& root);

}  // namespace bv::brain

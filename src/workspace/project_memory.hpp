#pragma once
// Project memory: notes kept per workspace (and shared ones, under kShared) with full-text
// search, the built-in patterns, and the folding of old session summaries. Every operation
// takes the engine connection; callers hold the engine lock.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
// Files the notes and the project identity kept under `from` under `to` (a worktree's under
// its repository); an identity `to` already has is kept and `from`'s dropped. Returns how
// many notes moved.
std::uint64_t move_workspace(db::Connection& c, const std::string& from, const std::string& to);
std::vector<MemoryEntry> search_memory(db::Connection& c, const std::string& workspace, std::string_view query,
                                       std::uint32_t limit);
// Folds the session summaries beyond the newest `keep` into one architecture note.
// Returns how many were folded; a summary whose line does not fit stays for later.
std::uint64_t compact(db::Connection& c, const std::string& workspace, std::size_t keep);
void seed_patterns(db::Connection& c);

// The search terms of a query: at most 12 lower-cased pieces of 3 or more characters.
std::vector<std::string> search_terms(std::string_view query);

}  // namespace bv::brain

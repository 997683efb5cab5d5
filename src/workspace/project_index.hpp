#pragma once
// The incremental per-workspace index of files and symbols (table indexed_files of
// sessions.sqlite3, on a connection of its own), its queries and import resolution.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "store/db.hpp"
#include "workspace/symbols.hpp"

namespace bv::ipc {
class Startup;
class Dispatcher;
class AppState;
}  // namespace bv::ipc

namespace bv::project_index {

inline constexpr std::string_view kUnavailable = "Project index unavailable";
inline constexpr std::string_view kNotAWorkspace = "Choose a non-sensitive workspace directory";
inline constexpr std::string_view kTooManyEntries =
    "Workspace index exceeded 5,000 entries; no index changes were saved";
inline constexpr std::string_view kIndexCancelled = "Project index work cancelled";
inline constexpr std::string_view kBadSymbolName = "Symbol name must contain 1 to 200 characters";
inline constexpr std::size_t kMaxEntries = 5000;
inline constexpr std::int64_t kMaxFileBytes = 131072;
inline constexpr std::size_t kMaxRelevant = 20;
inline constexpr std::size_t kMaxImportedBy = 30;

// Folders the index never enters, wherever they sit: dependencies, build output and
// caches. Checkpoints leave the untracked files inside them out too.
inline constexpr std::array<std::string_view, 16> kSkippedFolders = {
    "dist",     "venv",         "Pods",        "build",       ".next",       ".venv",
    ".nuxt",    "target",       ".turbo",      ".cache",      ".gradle",     "coverage",
    "__pycache__", ".svelte-kit", "DerivedData", "node_modules"};
bool skipped_name(std::string_view name);

struct IndexedFile {
  std::string relative_path;
  std::int64_t size_bytes = 0;
  std::optional<std::string> language;
  std::optional<std::string> content_hash;
  std::vector<symbols::Symbol> symbols;
  std::vector<std::string> imports;
  std::string summary;
};

struct IndexSummary {
  std::string workspace_path;
  std::uint64_t total_files = 0;
  std::uint64_t changed_files = 0;
  std::uint64_t removed_files = 0;
  // Folders passed over because they could not be opened (no permission, too many open).
  std::uint64_t unreadable_folders = 0;
  Json to_json() const;
};

struct SymbolHit {
  std::string path;
  std::string name;
  std::string kind;
  std::uint64_t line = 0;
  Json to_json() const;
};

struct RelatedFiles {
  std::vector<std::string> imports;
  std::vector<std::string> imported_by;
  Json to_json() const;  // [[imports], [imported by]]
};

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

class ProjectIndex {
public:
  // Opens (creating when missing) the database file and brings the table up to date.
  // Throws bv::Error with SQLite's text.
  static std::unique_ptr<ProjectIndex> open(const std::filesystem::path& file);

  explicit ProjectIndex(db::Connection conn) : conn_(std::string(kUnavailable), std::move(conn)) {}
  ProjectIndex(const ProjectIndex&) = delete;
  ProjectIndex& operator=(const ProjectIndex&) = delete;

  // Lists the whole workspace, then reads what changed and writes it in one transaction: a
  // workspace over the entry limit costs one listing and no read. Blocking. Entries that
  // vanish during the walk and the program's own staging files are passed over, and so are
  // folders that cannot be opened (counted in the summary). A raised
  // `cancel` (or the thread's cancel) ends it with kIndexCancelled before the write.
  IndexSummary refresh(const std::string& workspace, const CancelToken* cancel = nullptr);
  // Every row of the workspace, by relative path in byte order.
  std::vector<IndexedFile> files(const std::string& workspace);

  std::vector<SymbolHit> find_symbol(const std::string& workspace, const std::string& name);
  RelatedFiles related_files(const std::string& workspace, const std::string& relative_path);
  // Stops with kIndexCancelled when `cancel` (or the thread's cancel) is raised.
  std::vector<std::string> relevant_paths(const std::string& workspace, const std::string& task,
                                          const CancelToken* cancel = nullptr);
  std::vector<std::pair<std::string, std::uint64_t>> language_counts(const std::string& workspace);

private:
  Guarded<db::Connection> conn_;
};

// Files per language among the rows, data and documentation languages left out; the most
// used first, equal counts by name.
std::vector<std::pair<std::string, std::uint64_t>> language_counts(const std::vector<IndexedFile>& rows);

// The search words of a task text: lower-cased runs of letters, numbers and "_" of
// 3 to 64 characters, from the first 100 such runs, sorted and without duplicates.
std::vector<std::string> task_words(std::string_view text);

// How well one indexed file matches the task words (0: not at all).
std::uint64_t relevance(const std::vector<std::string>& words, const IndexedFile& file);

// The indexed file an import specifier names, or nullopt.
std::optional<std::string> resolve_import(std::string_view from_path, const std::optional<std::string>& language,
                                          std::string_view specifier, const std::unordered_set<std::string>& known);

// The per-workspace 60-second throttle of background refreshes, keyed by the text
// exactly as given. True (and the instant recorded) when a refresh is due.
bool index_refresh_due(const std::string& workspace);
bool index_refresh_due(const std::string& workspace, std::chrono::steady_clock::time_point now);

// Binds refresh_project_index, find_symbol, related_files and symbol_source. The
// session store (the workspace gate) is looked up in `state` at call time.
void register_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<ProjectIndex> index, ipc::AppState& state);

// Opens the index at start-up on its own connection and binds its commands.
void add_to_startup(ipc::Startup& startup, ipc::Dispatcher& dispatcher);

}  // namespace bv::project_index

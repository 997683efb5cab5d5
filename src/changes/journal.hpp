#pragma once
// Writing change sets to a workspace under the change journal: crash-safe single-file
// writes, the journaled multi-file apply with undo on failure, rollback, start-up
// recovery of interrupted applies, and listing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "changes/changeset.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "store/db.hpp"

namespace bv::changeset {

// One durable step of a write, reported to the observer once it has happened:
// "journaled" (rows committed, path = change-set id), "folder_created", "staged" (the
// temporary file holds the bytes, mode not yet set), "file_synced", "moved", "removed",
// "folder_synced", "settled" (rows marked, path = change-set id).
struct Step {
  std::string_view kind;
  std::string path;
};
using Observer = std::function<void(const Step&)>;

// Installs a process-wide observer (tests and the crash helper only; the app sets none).
void set_observer(Observer observer);
// Hands a step of another part of this module (a checkpoint operation waiting for its
// turn) to the observer.
void report_step(std::string_view kind, const std::string& path);

// The lower-case hex SHA-256 of a regular file's bytes (never through a final link),
// streamed; nothing when it cannot be read as a regular file.
std::optional<std::string> current_hash(const std::filesystem::path& file);
// The same with "deleted" for nothing: the value compared with the journal's hashes.
std::string comparable_hash(const std::filesystem::path& file);

// A write whose file was already moved into place (or removed) when a later step, the
// folder's sync, failed: the change happened and counts as done.
class LandedError : public Error {
public:
  using Error::Error;
};

// How write_atomic puts a file in place.
enum class WriteMode {
  Replace,    // over whatever file is there, keeping its mode bits, or where there is none
  CreateNew,  // only where nothing is ("File exists" otherwise); missing folders are made
};

// Replaces or creates one file, as `how` says, so that it is never seen partly written:
// the bytes are staged beside it, synced and moved in. Throws bv::Error with the system's
// text ("Invalid path" without a parent), or LandedError when only the folder's sync after
// the move failed. The file gets `mode` when given (a private file), else the replaced
// file's bits or 0666 less the umask.
void write_atomic(const std::filesystem::path& path, std::string_view bytes, WriteMode how,
                  std::optional<unsigned> mode = std::nullopt);

// Removes the staged files ("." + "brindlecot-" + a UUID + ".tmp", regular files only) that
// writes killed midway left directly in the folder. Only for a folder no write is using
// at that moment. Never fails.
void remove_staging_files(const std::filesystem::path& dir);

// Writes a prepared change set: every file lands or none does. A link, FIFO, socket or
// device at a change's path is a changed file, refused before anything is written. When
// a write fails the files written before it are restored; a file that cannot be restored
// keeps its row as "conflict" (still rolled back later by the set's id) and is named, with
// the id, in the sentence.
// Throws bv::Error with the sentence of the refusal or failure.
void apply(db::EngineDb& db, const ChangeSet& changes, const std::optional<std::string>& task_id);

// Records one edit another component already wrote as a one-file change set, "applied".
// Returns the row's id (also its change-set id).
std::string journal_external(db::EngineDb& db, const std::string& workspace, const std::string& relative_path,
                             const std::optional<std::string>& before, const std::string& after,
                             const std::optional<std::string>& task_id);

struct RollbackReport {
  std::vector<std::string> restored;
  std::vector<std::string> conflicts;
  Json to_json() const;
};

// Passes a stored workspace through the folder-access gate: its canonical path, or a
// bv::Error with the refusal.
using Authorizer = std::function<std::string(const std::string& workspace)>;

// Restores every file of an applied change set (its "applied" rows, and "conflict" rows
// an apply could not undo) that still holds what the set wrote. The workspaces of its
// rows are authorised first when an authoriser is given, and every file is checked
// before any is restored; one that is no regular file (a link, FIFO or socket) is a
// conflict and left alone.
RollbackReport rollback(db::EngineDb& db, const std::string& changeset_id, const Authorizer& authorize = {});

// Settles the rows an interrupted apply left "pending"; one note per file in conflict.
// A change set left partly applied (its rows not all "applied" nor all "discarded") gets
// an engineering event "change.partly_applied" naming it, with its rows as decided.
std::vector<std::string> recover_pending(db::EngineDb& db);

struct JournalSummary {
  std::string changeset_id;
  std::optional<std::string> task_id;
  std::vector<std::string> files;
  std::string applied_at;
  bool rolled_back = false;
  Json to_json() const;
};

std::vector<JournalSummary> list_changesets(db::EngineDb& db, const std::string& workspace, std::uint32_t limit);

}  // namespace bv::changeset

#pragma once
// Git checkpoints: a workspace repository's head commit and, with local changes, a stash
// commit kept reachable under a private ref, stored as rows of `checkpoints`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/git_env.hpp"
#include "core/json.hpp"
#include "core/process.hpp"

namespace bv::db {
class EngineDb;
}

namespace bv::changeset {

struct GitOutcome {
  bool ok = false;
  std::string text;  // trimmed standard output on success, else the error text
};

// Runs `git -C folder args…` with no repository hook, monitor, external diff or pager
// program, the user's own global configuration (core/git_env.hpp), none of the
// repository-selecting variables inherited, and optional locks off. The error text is git's
// (its standard output when standard error is empty), else "git {subcommand} failed";
// git_env::kOutsideGitFolder for a workspace whose git folder lies elsewhere.
GitOutcome git(const std::filesystem::path& folder, const std::vector<std::string>& args);

// The command `git` above runs, for callers that start it their own way (in a group of its
// own, under a cancel, with further variables). Neither starts a filter or merge driver
// that the repository's own configuration names (git_env::RepositoryPrograms), nor a
// signing program. Reads the configuration first; throws bv::Error with git's text when
// it cannot be read.
process::Command git_command(const std::filesystem::path& folder, const std::vector<std::string>& args);

// The filter and merge programs of the repository at `folder` that `git` turns off.
git_env::RepositoryPrograms repository_programs(const std::filesystem::path& folder);

// Throws bv::Error "This repository's own configuration runs filter.{name}; remove it to
// {purpose}" when a filter that `git` turns off (with nothing of the user's in its place)
// applies to a file: of `tree` with that tree's attributes, or without a tree of what
// `git add -A` would stage in the working tree. Checking such files out or staging them
// unfiltered would change them. Git's own text when the attributes cannot be read.
void refuse_turned_off_filters(const std::filesystem::path& folder, const std::optional<std::string>& tree,
                               std::string_view purpose);

inline constexpr std::size_t kLabelChars = 200;
inline constexpr std::size_t kListLimit = 100;
// Untracked files larger than this stay out of a checkpoint: a model, a dump or an archive
// would be copied into the repository's objects by every checkpoint.
inline constexpr std::int64_t kKeptFileBytes = 10 * 1024 * 1024;
// Entries of a checkpoint's left-out list; past it one entry counts the rest.
inline constexpr std::size_t kLeftOutEntries = 100;

std::string private_ref(const std::string& id);

// Untracked files a checkpoint did not keep: those inside one of the project index's
// skipped folders (grouped by the outermost such folder), or one file over kKeptFileBytes.
struct LeftOut {
  enum class Why { Folder, Size, More };
  std::string path;  // relative to the workspace, '/'-separated; empty for More
  Why why = Why::Folder;
  std::int64_t files = 0;
  std::int64_t bytes = 0;  // a large file's size; folders are not measured

  Json to_json() const;
};

// Whether a checkpoint leaves the untracked file `relative` (as git lists it) of `folder` out.
bool left_out_of_checkpoints(const std::filesystem::path& folder, std::string_view relative);

struct Checkpoint {
  std::string id;
  std::string workspace_path;
  std::string label;
  std::optional<std::string> git_head;
  std::optional<std::string> git_stash;
  std::string created_at;
  std::vector<LeftOut> left_out;

  Json to_json() const;
};

struct CheckpointRestore {
  Checkpoint restored;
  Checkpoint recovery;

  Json to_json() const;
};

// Create, restore and discard each wait for the workspace's checkpoint turn
// (workspace_lock.hpp) and run one at a time per workspace.
Checkpoint create_checkpoint(db::EngineDb& db, const std::string& workspace_path, const std::string& label,
                             const std::optional<std::string>& objective_id, const std::optional<std::string>& task_id);
std::vector<Checkpoint> list_checkpoints(db::EngineDb& db, const std::string& workspace_path);
Checkpoint checkpoint_by_id(db::EngineDb& db, const std::string& id);
// Puts the workspace back to the checkpoint after a safety checkpoint of it. Before
// anything changes it refuses, naming them, to overwrite files in the tree: at paths the
// checkpoint's commits add, or of its untracked part with other bytes; files of the
// untracked part the tree holds unchanged stay as they are. A restore that fails is undone
// to the safety checkpoint, removing only what it wrote where nothing was; when that undo
// cannot finish either (a full disk), the error says so and names the safety checkpoint.
CheckpointRestore restore_checkpoint(db::EngineDb& db, const std::string& id);
// Puts back each checkpoint restore that the program's end cut short, or that failed and
// could not be undone (found in the engine database at start-up), to its safety
// checkpoint, first keeping what the tree holds in a checkpoint of its own; but only while
// the workspace is still as the restore left it, else it changes nothing. One note per
// restore, saying what was done. Never fails.
std::vector<std::string> repair_interrupted_restores(db::EngineDb& db);
void discard_checkpoint(db::EngineDb& db, const std::string& id);

}  // namespace bv::changeset

#pragma once
// What the checkpoint files of this folder share: git as checkpoints run it, an index of
// their own, the fields of git's -z listings, and what a restore writes. Not for other
// folders: their way in is changes/checkpoint.hpp.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "changes/checkpoint.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"

namespace bv::db {
class Connection;
}

namespace bv::changeset::detail {

namespace fs = std::filesystem;

std::string cleaned(std::string_view bytes);

// The folder resolved through the file system; the system's text when it cannot be.
fs::path resolve(const std::string& path);

Checkpoint by_id(db::Connection& c, const std::string& id);

// Git's raw standard output (nothing trimmed, for -z listings); bv::Error with git's text.
std::string raw_git(const fs::path& folder, const std::vector<std::string>& args,
                    const std::optional<fs::path>& index = std::nullopt, std::optional<std::string> input = std::nullopt);

std::string trimmed_git(const fs::path& folder, const std::vector<std::string>& args,
                        const std::optional<fs::path>& index = std::nullopt);

// The outermost skipped folder that holds `relative` (a listed file, or a folder when it
// ends in '/'), or nothing. The file's own name does not count: only folders are skipped.
std::optional<std::string_view> skipped_folder_of(std::string_view relative);

// The size of a regular file, nothing for anything else.
std::optional<std::int64_t> regular_file_size(const fs::path& path);

// A git index of its own in the temporary folder, removed when this goes.
class ScratchIndex {
public:
  ScratchIndex() : path_(fs::temp_directory_path() / ("brindlecot-index-" + ids::new_uuid())) {}
  ~ScratchIndex() {
    std::error_code ec;
    fs::remove(path_, ec);
    fs::remove(fs::path(path_.string() + ".lock"), ec);
  }
  ScratchIndex(const ScratchIndex&) = delete;
  ScratchIndex& operator=(const ScratchIndex&) = delete;
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

// Each NUL-terminated field of a git -z listing, in order.
template <typename F>
void each_field(std::string_view listing, F&& f) {
  for (std::size_t at = 0; at < listing.size();) {
    const std::size_t end = std::min(listing.find('\0', at), listing.size());
    f(listing.substr(at, end - at));
    at = end + 1;
  }
}

// The object ids git gives the files at `paths` (as `git add` would store them), in order.
std::vector<std::string> hashes_of(const fs::path& folder, const std::vector<std::string>& paths);

// The untracked files' commit of a checkpoint's stash, when it holds any.
std::optional<std::string> untracked_part(const fs::path& folder, const std::optional<std::string>& stash);

Json left_out_json(const std::vector<LeftOut>& items);

// A checkpoint of `folder` (resolved), made in its checkpoint turn.
Checkpoint make_checkpoint(db::EngineDb& db, const fs::path& folder, const std::string& label,
                           const std::optional<std::string>& objective_id, const std::optional<std::string>& task_id);

// Drops a checkpoint's private ref (when its folder still resolves) and its row, in the
// folder's checkpoint turn.
void drop_checkpoint(db::EngineDb& db, const Checkpoint& cp, const std::optional<fs::path>& folder);

// What a restore writes into the tree, settled before anything changes, and what a later
// start needs to tell whether the workspace is still as the restore left it.
struct RestoreWrites {
  // What `git stash apply` restores: the checkpoint's stash, or a copy whose untracked part
  // holds only the files that are absent now.
  std::optional<std::string> stash;
  // That untracked part, when it holds any file: all of it lands where nothing was.
  std::optional<std::string> untracked;
  // Files the checkpoint's commits add that are absent now.
  std::vector<std::string> paths;
  // Folders absent now that its files need, outermost first.
  std::vector<std::string> folders;
  // The ref HEAD names before the restore ("" when detached); none in a record an earlier
  // version wrote.
  std::optional<std::string> head_ref;
  // Set when the restore failed and its undo could not finish: the workspace_state it left.
  std::optional<std::string> left;

  // The record an undo at the next start reads.
  std::string record() const {
    Json j = Json::object();
    j["untracked"] = untracked ? Json(*untracked) : Json(nullptr);
    j["paths"] = paths;
    j["folders"] = folders;
    if (head_ref) j["headRef"] = *head_ref;
    if (left) j["left"] = *left;
    return dump_compact(j);
  }
  static RestoreWrites from_record(const std::string& text) {
    const Json j = Json::parse(text, nullptr, false);
    RestoreWrites out;
    if (!j.is_object()) throw Error("The record of the interrupted restore cannot be read");
    if (j.contains("untracked") && j["untracked"].is_string()) out.untracked = j["untracked"].get<std::string>();
    for (const char* key : {"paths", "folders"})
      if (j.contains(key) && j[key].is_array())
        for (const Json& f : j[key])
          if (f.is_string()) (key[0] == 'p' ? out.paths : out.folders).push_back(f.get<std::string>());
    if (j.contains("headRef") && j["headRef"].is_string()) out.head_ref = j["headRef"].get<std::string>();
    if (j.contains("left") && j["left"].is_string()) out.left = j["left"].get<std::string>();
    return out;
  }
};

// Removes what a restore wrote where nothing was: the files at `writes.paths` and of
// `writes.untracked`, whatever they hold now (a write cut short by a full disk leaves part
// of one), then its folders when they are empty. Nothing else; nothing through a link.
void remove_written(const fs::path& folder, const RestoreWrites& writes);

// Whether git status finds nothing but untracked files that checkpoints leave out: those
// stay as they are through a restore, so they do not stand in its way.
bool clean_but_left_out(const fs::path& folder);

// Puts the workspace back to `safety_head` (HEAD when none) after a restore: first removes
// what it wrote where nothing was, which also frees the room the reset needs on a full
// disk. Git's or the system's text when it could not finish, else nothing. A reset that
// put every file back and then could not write the index (the disk full again) finished:
// the index git kept still holds that commit.
std::optional<std::string> undo_restore(const fs::path& folder, const RestoreWrites& writes,
                                        const std::optional<std::string>& safety_head);

// A digest of HEAD (its ref and commit), the index and every file git status lists with
// its bytes: equal only while the workspace is as it was. Writes nothing, so it can be
// taken on a full disk.
std::string workspace_state(const fs::path& folder);

// The ref HEAD names, "" when it is detached.
std::string head_ref(const fs::path& folder);

// Removes the files a restore brought back from `untracked` that are untracked now and
// still hold exactly what it wrote; anything else is left as it is. Only for a restore an
// earlier version began, which recorded nothing of what it wrote but refused any untracked
// file in the tree: every file of its untracked part was absent before it.
void remove_restored_untracked(const fs::path& folder, const std::string& untracked);

}  // namespace bv::changeset::detail

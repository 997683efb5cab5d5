#include "changes/checkpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <set>
#include <system_error>

#include "changes/checkpoint_parts.hpp"
#include "changes/workspace_lock.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "store/db.hpp"
#include "workspace/git.hpp"

// Restoring a checkpoint: what it would write, settled and refused before anything changes.
namespace bv::changeset {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Whether git's top folder of the repository is `folder` itself (both resolved).
bool is_repository_top(const fs::path& folder) {
  auto top = git(folder, {"rev-parse", "--show-toplevel"});
  if (!top.ok || top.text.empty()) return false;
  char* real = ::realpath(top.text.c_str(), nullptr);
  if (!real) return false;
  const bool same = fs::path(real) == folder;
  std::free(real);
  return same;
}

constexpr std::size_t kNamedInTheWay = 10;

// Settles what restoring `cp` writes, and refuses it when that would overwrite anything
// the tree holds now: a file at a path the checkpoint's commits add, or a file of its
// untracked part that differs from the checkpoint's copy. A file of the untracked part
// that the tree holds unchanged (a checkpoint made before such files were left out kept
// build output and large files too) stays as it is and is not written again.
RestoreWrites plan_restore(const fs::path& folder, const Checkpoint& cp, const std::optional<std::string>& untracked) {
  std::set<std::string> in_the_way;
  auto present = [&](const std::string& path, struct stat& st) {
    if (::lstat((folder / path).c_str(), &st) == 0) return true;
    // An ancestor that is a file (checking out the path would replace it), or a path that
    // cannot be looked at.
    if (errno != ENOENT) in_the_way.insert(path);
    return false;
  };

  // Paths of the checkpoint's commits (head, tracked changes, index) that the current
  // commit lacks: the reset and the apply write them over whatever is there, ignored or not.
  const bool has_head = git(folder, {"rev-parse", "--verify", "-q", "HEAD"}).ok;
  std::vector<std::string> commits{*cp.git_head};
  if (cp.git_stash) {
    commits.push_back(*cp.git_stash);
    commits.push_back(*cp.git_stash + "^2");
  }
  std::set<std::string> added;
  for (const std::string& commit : commits) {
    const std::string listing =
        has_head ? raw_git(folder, {"diff-tree", "-r", "-z", "--no-renames", "--name-only", "--diff-filter=A", "HEAD", commit})
                 : raw_git(folder, {"ls-tree", "-r", "-z", "--name-only", commit});
    each_field(listing, [&](std::string_view path) {
      if (!path.empty()) added.emplace(path);
    });
  }
  // Folders that are absent now and that a written file needs.
  std::set<std::string> known_folders, absent_folders;
  auto note_folders = [&](const std::string& path) {
    for (fs::path dir = fs::path(path).parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (known_folders.count(dir.string()) || absent_folders.count(dir.string())) break;
      struct stat dst;
      if (::lstat((folder / dir).c_str(), &dst) == 0) {
        known_folders.insert(dir.string());
        break;
      }
      absent_folders.insert(dir.string());
    }
  };
  RestoreWrites out;
  for (const std::string& path : added) {
    struct stat st;
    if (present(path, st)) {
      in_the_way.insert(path);
    } else if (!in_the_way.count(path)) {
      out.paths.push_back(path);
      note_folders(path);
    }
  }

  out.stash = cp.git_stash ? std::optional<std::string>(private_ref(cp.id)) : std::nullopt;
  if (untracked) {
    // "mode SP type SP object TAB path" for each file of the untracked part.
    std::vector<std::string> absent;  // its lines for the files to write
    std::vector<std::string> same_paths, same_objects;
    std::size_t files = 0;
    each_field(raw_git(folder, {"ls-tree", "-r", "-z", *untracked}), [&](std::string_view entry) {
      const std::size_t tab = entry.find('\t');
      if (tab == std::string_view::npos) return;
      ++files;
      const std::string head(entry.substr(0, tab)), path(entry.substr(tab + 1));
      struct stat st;
      if (present(path, st)) {
        const bool plain_file = head.starts_with("100644 blob ") || head.starts_with("100755 blob ");
        if (plain_file && S_ISREG(st.st_mode) && path.find('\n') == std::string::npos) {
          same_paths.push_back(path);
          same_objects.push_back(head.substr(12));
        } else {
          in_the_way.insert(path);
        }
        return;
      }
      if (in_the_way.count(path)) return;
      absent.push_back(std::string(entry));
      note_folders(path);
    });
    const std::vector<std::string> hashes = hashes_of(folder, same_paths);
    for (std::size_t i = 0; i < same_paths.size(); ++i)
      if (hashes[i] != same_objects[i]) in_the_way.insert(same_paths[i]);
    if (in_the_way.empty()) {
      if (absent.size() == files) {
        out.untracked = untracked;
      } else {
        // A copy of the stash whose untracked part holds only the absent files.
        std::optional<std::string> part;
        if (!absent.empty()) {
          ScratchIndex index;
          std::string info;
          for (const std::string& line : absent) info += line + '\0';
          raw_git(folder, {"update-index", "-z", "--index-info"}, index.path(), info);
          const std::string tree = trimmed_git(folder, {"write-tree"}, index.path());
          part = trimmed_git(folder, {"commit-tree", tree, "-m", "untracked files to restore"});
        }
        std::vector<std::string> args{"commit-tree", *cp.git_stash + "^{tree}",
                                      "-p", trimmed_git(folder, {"rev-parse", "--verify", *cp.git_stash + "^1"}),
                                      "-p", trimmed_git(folder, {"rev-parse", "--verify", *cp.git_stash + "^2"})};
        if (part) args.insert(args.end(), {"-p", *part});
        args.insert(args.end(), {"-m", "Brindlecot checkpoint restore"});
        out.stash = trimmed_git(folder, args);
        out.untracked = part;
      }
    }
  }
  // Parents sort before their children.
  out.folders.assign(absent_folders.begin(), absent_folders.end());
  if (!in_the_way.empty()) {
    std::string names;
    std::size_t named = 0;
    for (const std::string& path : in_the_way) {
      if (named == kNamedInTheWay) break;
      names += (named++ ? ", " : "") + path;
    }
    if (in_the_way.size() > named) names += " and " + std::to_string(in_the_way.size() - named) + " more";
    throw Error("Restore would overwrite files that are not part of the current commit: " + names +
                ". Move them aside, then restore again.");
  }
  return out;
}

// A checkpoint restore in progress, recorded until it is known to have ended whole: git
// killed at quit fails like any error, and then the tree is repaired at the next start.
class RestoreMark {
public:
  RestoreMark(db::EngineDb& db, const std::string& checkpoint_id, const std::string& safety_id,
              const RestoreWrites& writes)
      : db_(db), id_(checkpoint_id) {
    db_.with([&](db::Connection& c) {
      c.prepare("INSERT OR REPLACE INTO checkpoint_restores (checkpoint_id, safety_id, started_at, written) "
                "VALUES (?1, ?2, ?3, ?4)")
          .bind(1, checkpoint_id)
          .bind(2, safety_id)
          .bind(3, static_cast<std::int64_t>(std::time(nullptr)))
          .bind(4, writes.record())
          .run();
    });
  }
  // The restore failed and could not be undone: what it left, for the next start to compare.
  void failed(RestoreWrites writes, const fs::path& folder) {
    try {
      writes.left = workspace_state(folder);
      db_.with([&](db::Connection& c) {
        c.prepare("UPDATE checkpoint_restores SET written = ?1 WHERE checkpoint_id = ?2")
            .bind(1, writes.record())
            .bind(2, id_)
            .run();
      });
    } catch (const Error&) {
      log::ignored_failure("recording what a failed checkpoint restore left");
    }
  }
  void settle() {
    try {
      db_.with([&](db::Connection& c) {
        c.prepare("DELETE FROM checkpoint_restores WHERE checkpoint_id = ?1").bind(1, id_).run();
      });
    } catch (const Error&) {
      log::ignored_failure("settling a checkpoint restore");
    }
  }
  RestoreMark(const RestoreMark&) = delete;
  RestoreMark& operator=(const RestoreMark&) = delete;

private:
  db::EngineDb& db_;
  std::string id_;
};

}  // namespace

namespace detail {

bool clean_but_left_out(const fs::path& folder) {
  const std::string listing = raw_git(folder, {"status", "--porcelain", "-z", "--untracked-files=all"});
  // "XY path" NUL, with the source path in a further field for a rename or copy.
  for (std::size_t at = 0; at < listing.size();) {
    const std::size_t end = std::min(listing.find('\0', at), listing.size());
    const std::string_view entry = std::string_view(listing).substr(at, end - at);
    at = end + 1;
    if (entry.size() < 4) continue;
    if (!entry.starts_with("?? ")) return false;
    if (!left_out_of_checkpoints(folder, entry.substr(3))) return false;
  }
  return true;
}

}  // namespace detail

CheckpointRestore restore_checkpoint(db::EngineDb& db, const std::string& id) {
  const Checkpoint cp = checkpoint_by_id(db, id);
  const fs::path folder = resolve(cp.workspace_path);
  const CheckpointTurn turn(folder);
  // From the clean-tree check to the reset no change set is written here.
  const WorkspaceWriteLock restoring(folder);
  // Nor does a status of the program's own hold the index lock the reset needs.
  const workspace::GitIndexUse index(folder, cancel::current());
  if (!git(folder, {"rev-parse", "--is-inside-work-tree"}).ok) throw Error("This checkpoint has no Git recovery data");
  // Below the top, the reset would also change files outside the workspace.
  if (!is_repository_top(folder)) throw Error("Checkpoint restore needs the workspace to be the repository's top folder");
  const std::optional<std::string> untracked = untracked_part(folder, cp.git_stash);
  for (const auto& tree : {cp.git_head, cp.git_stash, untracked})
    if (tree) refuse_turned_off_filters(folder, *tree, "restore a checkpoint");
  if (!clean_but_left_out(folder))
    throw Error("Restore requires a clean working tree. Create a checkpoint or commit your current work first.");
  if (!cp.git_head) throw Error("This checkpoint has no Git commit to restore");
  // What the restore writes is known before anything changes, so an undo removes only that.
  const RestoreWrites writes = plan_restore(folder, cp, untracked);

  Checkpoint safety = make_checkpoint(db, folder, "before restoring " + cp.label, std::nullopt, std::nullopt);
  // Something else wrote to the tree since it was found clean: the reset would wipe it.
  if (safety.git_stash) {
    drop_checkpoint(db, safety, folder);
    throw Error("Restore requires a clean working tree. Create a checkpoint or commit your current work first.");
  }
  // Until the restore is over, the next start finds it here and puts the tree back to the
  // safety checkpoint, while the tree is as the restore left it: a program ended midway
  // kills git with it.
  RestoreWrites record = writes;
  record.head_ref = head_ref(folder);
  RestoreMark mark(db, cp.id, safety.id, record);
  // Back to the safety checkpoint. When that fails too (a full disk), the failure says so
  // and the mark stays, with what the tree holds now.
  const auto fail = [&](const std::string& undone, const std::string& not_undone) {
    const std::optional<std::string> undo = undo_restore(folder, writes, safety.git_head);
    if (!undo) {
      mark.settle();
      throw Error(undone);
    }
    // Quitting stops git midway: that restore was cut short by the program's end.
    if (!cancel::requested()) mark.failed(record, folder);
    throw Error(not_undone + "\nThe restore could not be undone either: " + *undo + "\nCheckpoint \"" +
                safety.label + "\" holds the workspace as it was before the restore.");
  };
  if (auto reset = git(folder, {"reset", "--hard", *cp.git_head}); !reset.ok) fail(reset.text, reset.text);
  if (writes.stash) {
    if (auto apply = git(folder, {"stash", "apply", "--index", *writes.stash}); !apply.ok)
      fail("Checkpoint restore was rolled back after a Git conflict: " + apply.text,
           "Checkpoint restore failed after a Git conflict: " + apply.text);
  }
  mark.settle();
  return {cp, safety};
}

}  // namespace bv::changeset

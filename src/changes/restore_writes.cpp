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
#include "core/error.hpp"
#include "core/log.hpp"
#include "store/db.hpp"

// What a restore wrote: removed again when it is rolled back, and at the next start after a
// restore cut short.
namespace bv::changeset {

namespace fs = std::filesystem;
using namespace detail;

namespace detail {

void remove_written(const fs::path& folder, const RestoreWrites& writes) {
  if (writes.untracked) {
    std::vector<std::string> paths, objects;
    each_field(raw_git(folder, {"ls-tree", "-r", "-z", *writes.untracked}), [&](std::string_view entry) {
      const std::size_t tab = entry.find('\t');
      if (tab == std::string_view::npos) return;
      const std::string head(entry.substr(0, tab)), path(entry.substr(tab + 1));
      if (!(head.starts_with("100644 blob ") || head.starts_with("100755 blob "))) return;
      struct stat st;
      if (::lstat((folder / path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
      // Such a name cannot be asked about one a line; it stays.
      if (path.find('\n') != std::string::npos) return;
      paths.push_back(path);
      objects.push_back(head.substr(12));
    });
    const std::vector<std::string> hashes = hashes_of(folder, paths);
    for (std::size_t i = 0; i < paths.size(); ++i)
      if (hashes[i] == objects[i]) ::unlink((folder / paths[i]).c_str());
  }
  // Innermost first; a folder that holds anything now stays.
  for (auto it = writes.folders.rbegin(); it != writes.folders.rend(); ++it) ::rmdir((folder / *it).c_str());
}

}  // namespace detail

std::vector<std::string> repair_interrupted_restores(db::EngineDb& db) {
  struct Mark {
    std::string checkpoint_id, safety_id;
    std::int64_t started_at = 0;
    std::optional<std::string> written;
  };
  std::vector<Mark> marks;
  try {
    marks = db.with([](db::Connection& c) {
      std::vector<Mark> out;
      auto st = c.prepare(
          "SELECT checkpoint_id, safety_id, started_at, written FROM checkpoint_restores ORDER BY rowid");
      while (st.step()) out.push_back({st.text(0), st.text(1), st.integer(2), st.opt_text(3)});
      return out;
    });
  } catch (const Error&) {
    log::ignored_failure("reading the checkpoint restores in progress");
    return {};
  }
  std::vector<std::string> notes;
  for (const Mark& m : marks) {
    std::string label = m.checkpoint_id;
    try {
      const Checkpoint cp = checkpoint_by_id(db, m.checkpoint_id);
      label = cp.label;
      const Checkpoint safety = checkpoint_by_id(db, m.safety_id);
      const fs::path folder = resolve(safety.workspace_path);
      // The killed reset's lock: only one younger than the restore is ours to remove.
      const fs::path lock_file = folder / trimmed_git(folder, {"rev-parse", "--git-path", "index.lock"});
      struct stat st;
      if (::lstat(lock_file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime + 2 >= m.started_at)
        ::unlink(lock_file.c_str());
      // Whatever the tree holds now stays recoverable before it is put back.
      const Checkpoint kept = create_checkpoint(db, safety.workspace_path,
                                                "before repairing the interrupted restore of " + cp.label,
                                                std::nullopt, std::nullopt);
      if (auto reset = git(folder, {"reset", "--hard", safety.git_head.value_or("HEAD")}); !reset.ok)
        throw Error(reset.text);
      if (m.written) {
        remove_written(folder, RestoreWrites::from_record(*m.written));
      } else if (auto untracked = untracked_part(folder, cp.git_stash)) {
        remove_restored_untracked(folder, *untracked);
      }
      std::string note = "The restore of checkpoint \"" + cp.label +
                         "\" was cut short when the program ended; the workspace was put back as it was before it";
      if (kept.git_stash || kept.git_head != safety.git_head) {
        note += " (what the cut-short restore had written is kept in checkpoint \"" + kept.label + "\")";
      } else {
        discard_checkpoint(db, kept.id);
      }
      notes.push_back(note);
    } catch (const Error& e) {
      notes.push_back("The restore of checkpoint \"" + label +
                      "\" was cut short when the program ended and could not be put back (" + e.what() +
                      "); inspect the workspace before continuing");
    }
    try {
      db.with([&](db::Connection& c) {
        c.prepare("DELETE FROM checkpoint_restores WHERE checkpoint_id = ?1").bind(1, m.checkpoint_id).run();
      });
    } catch (const Error&) {
      log::ignored_failure("settling an interrupted checkpoint restore");
    }
  }
  return notes;
}

}  // namespace bv::changeset

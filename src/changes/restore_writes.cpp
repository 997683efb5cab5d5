#include "changes/checkpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <system_error>

#include "changes/checkpoint_parts.hpp"
#include "core/error.hpp"
#include "core/file_descriptor.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "store/db.hpp"

// What a restore wrote: removed again when it is rolled back, and at the next start after a
// restore cut short.
namespace bv::changeset {

namespace fs = std::filesystem;
using namespace detail;

namespace detail {

namespace {

// Whether every folder between `folder` and `relative` is a real folder: a link among them
// would take a removal elsewhere.
bool under_real_folders(const fs::path& folder, const std::string& relative) {
  fs::path at = folder;
  const fs::path rel(relative);
  for (auto it = rel.begin(); it != rel.end() && std::next(it) != rel.end(); ++it) {
    at /= *it;
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

void remove_path(const fs::path& folder, const std::string& relative) {
  if (relative.empty() || !under_real_folders(folder, relative)) return;
  const fs::path path = folder / relative;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  // A submodule's checkout makes a folder; one that holds anything stays.
  if (S_ISDIR(st.st_mode)) {
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// Feeds `f` the bytes of the regular file at `path`, in pieces; false when it cannot be read.
template <typename F>
bool each_piece(const fs::path& path, F&& f) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    f(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

// The bytes of a file as a digest, or what stands there instead.
std::string file_digest(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    return "link " + fs::read_symlink(path, ec).string();
  }
  if (!S_ISREG(st.st_mode)) return "other";
  hash::Sha256 digest;
  if (!each_piece(path, [&](std::string_view piece) { digest.update(piece); }))
    return std::string("unreadable ") + std::strerror(errno);
  return ((st.st_mode & S_IXUSR) ? "x " : "- ") + digest.hex_final();
}

// A tree or an index as path → "mode object".
using Entries = std::map<std::string, std::string, std::less<>>;

Entries tree_entries(const fs::path& folder, const std::string& commit) {
  Entries out;
  // "mode SP type SP object TAB path"
  each_field(raw_git(folder, {"ls-tree", "-r", "-z", "--full-tree", commit}), [&](std::string_view e) {
    const std::size_t tab = e.find('\t'), first = e.find(' '), second = e.find(' ', first + 1);
    if (tab == std::string_view::npos || second == std::string_view::npos || second > tab) return;
    out.emplace(std::string(e.substr(tab + 1)),
                std::string(e.substr(0, first)) + " " + std::string(e.substr(second + 1, tab - second - 1)));
  });
  return out;
}

// The index, or nothing while it holds a conflict.
std::optional<Entries> index_entries(const fs::path& folder) {
  Entries out;
  bool merged = true;
  // "mode SP object SP stage TAB path"
  each_field(raw_git(folder, {"ls-files", "--stage", "-z"}), [&](std::string_view e) {
    const std::size_t tab = e.find('\t');
    if (tab == std::string_view::npos) return;
    const std::size_t stage = e.rfind(' ', tab);
    if (stage == std::string_view::npos) return;
    if (e.substr(stage + 1, tab - stage - 1) != "0") merged = false;
    out.emplace(std::string(e.substr(tab + 1)), std::string(e.substr(0, stage)));
  });
  if (!merged) return std::nullopt;
  return out;
}

std::string object_of(const std::string& entry) { return entry.substr(entry.find(' ') + 1); }

// Files larger than this are not read to tell whether a write of one was cut short.
constexpr std::int64_t kCutShortBytes = 64 * 1024 * 1024;

// Whether the workspace holds only what a restore from `safety` to `cp` leaves when it is
// cut short: HEAD naming the ref it named, at either commit; the index one of the trees the
// restore passes through; each file git lists at a version of one of them, or at the start
// of one (a write cut short), or absent where they differ. An untracked file that none of
// them holds stays through a repair and does not count.
bool only_what_a_restore_leaves(const fs::path& folder, const RestoreWrites& writes, const Checkpoint& safety,
                                const Checkpoint& cp) {
  if (writes.head_ref && head_ref(folder) != *writes.head_ref) return false;
  const GitOutcome now = git(folder, {"rev-parse", "-q", "--verify", "HEAD"});
  const std::string head = now.ok ? now.text : "";
  if (head != safety.git_head.value_or("") && head != cp.git_head.value_or("")) return false;

  std::vector<Entries> trees;
  if (safety.git_head) trees.push_back(tree_entries(folder, *safety.git_head));
  trees.push_back(tree_entries(folder, *cp.git_head));
  if (cp.git_stash) {
    trees.push_back(tree_entries(folder, *cp.git_stash + "^2"));
    trees.push_back(tree_entries(folder, *cp.git_stash));
  }
  const std::optional<Entries> index = index_entries(folder);
  if (!index || std::none_of(trees.begin(), trees.end(), [&](const Entries& t) { return t == *index; })) return false;
  if (auto untracked = untracked_part(folder, cp.git_stash)) trees.push_back(tree_entries(folder, *untracked));

  struct Written {
    std::string path;
    std::set<std::string> objects;
    std::int64_t size = 0;
  };
  std::vector<Written> files;
  bool fits = true;
  const std::string listing =
      raw_git(folder, {"status", "--porcelain", "-z", "--untracked-files=all", "--no-renames"});
  each_field(listing, [&](std::string_view entry) {
    if (!fits || entry.size() < 4) return;
    const std::string path(entry.substr(3));
    std::set<std::string> objects;
    std::size_t holders = 0;
    for (const Entries& t : trees) {
      if (auto it = t.find(path); it != t.end()) {
        ++holders;
        objects.insert(object_of(it->second));
      }
    }
    if (holders == 0 && entry.starts_with("??")) return;
    struct stat st;
    if (::lstat((folder / path).c_str(), &st) != 0) {
      // Checking out another version removes the file first.
      fits = holders < trees.size() || objects.size() > 1;
      return;
    }
    if (holders == 0 || !S_ISREG(st.st_mode) || path.find('\n') != std::string::npos) {
      fits = false;
      return;
    }
    files.push_back({path, std::move(objects), static_cast<std::int64_t>(st.st_size)});
  });
  if (!fits) return false;
  std::vector<std::string> paths;
  for (const Written& f : files) paths.push_back(f.path);
  const std::vector<std::string> hashes = hashes_of(folder, paths);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Written& f = files[i];
    if (f.objects.count(hashes[i])) continue;
    if (f.size > kCutShortBytes) return false;
    std::string bytes;
    if (!each_piece(folder / f.path, [&](std::string_view piece) { bytes += piece; })) return false;
    const bool started = std::any_of(f.objects.begin(), f.objects.end(), [&](const std::string& object) {
      const std::string size = trimmed_git(folder, {"cat-file", "-s", object});
      if (size.empty() || size.size() > 12 || size.find_first_not_of("0123456789") != std::string::npos ||
          std::stoll(size) > kCutShortBytes)
        return false;
      return raw_git(folder, {"cat-file", "blob", object}).starts_with(bytes);
    });
    if (!started) return false;
  }
  return true;
}

}  // namespace

void remove_written(const fs::path& folder, const RestoreWrites& writes) {
  for (const std::string& path : writes.paths) remove_path(folder, path);
  if (writes.untracked)
    each_field(raw_git(folder, {"ls-tree", "-r", "-z", "--name-only", *writes.untracked}),
               [&](std::string_view path) { remove_path(folder, std::string(path)); });
  // Innermost first; a folder that holds anything now stays.
  for (auto it = writes.folders.rbegin(); it != writes.folders.rend(); ++it)
    if (under_real_folders(folder, *it)) ::rmdir((folder / *it).c_str());
}

std::optional<std::string> undo_restore(const fs::path& folder, const RestoreWrites& writes,
                                        const std::optional<std::string>& safety_head) {
  std::optional<std::string> failure;
  try {
    remove_written(folder, writes);
  } catch (const Error& e) {
    failure = e.what();
  }
  if (auto reset = git(folder, {"reset", "--hard", safety_head.value_or("HEAD")}); !reset.ok) {
    const GitOutcome head = git(folder, {"rev-parse", "-q", "--verify", "HEAD"});
    try {
      if (!(safety_head && head.ok && head.text == *safety_head && clean_but_left_out(folder))) return reset.text;
    } catch (const Error&) {
      return reset.text;
    }
  }
  return failure;
}

std::string head_ref(const fs::path& folder) {
  const GitOutcome ref = git(folder, {"symbolic-ref", "-q", "HEAD"});
  return ref.ok ? ref.text : "";
}

std::string workspace_state(const fs::path& folder) {
  hash::Sha256 digest;
  auto field = [&](std::string_view text) {
    digest.update(text);
    digest.update(std::string_view("\0", 1));
  };
  field(head_ref(folder));
  const GitOutcome head = git(folder, {"rev-parse", "-q", "--verify", "HEAD"});
  field(head.ok ? head.text : "");
  field(raw_git(folder, {"ls-files", "--stage", "-z"}));
  const std::string listing =
      raw_git(folder, {"status", "--porcelain", "-z", "--untracked-files=all", "--no-renames"});
  each_field(listing, [&](std::string_view entry) {
    if (entry.size() < 4) return;
    field(entry);
    field(file_digest(folder / std::string(entry.substr(3))));
  });
  return digest.hex_final();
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
    // A restore that failed while the program ran recorded what it left; one without that
    // record was cut short by the program's end.
    std::string how = "was cut short when the program ended";
    std::string before;
    try {
      const Checkpoint cp = checkpoint_by_id(db, m.checkpoint_id);
      label = cp.label;
      const Checkpoint safety = checkpoint_by_id(db, m.safety_id);
      before = "Checkpoint \"" + safety.label + "\" holds the workspace as it was before the restore.";
      const fs::path folder = resolve(safety.workspace_path);
      const std::optional<RestoreWrites> writes =
          m.written ? std::optional<RestoreWrites>(RestoreWrites::from_record(*m.written)) : std::nullopt;
      if (writes && writes->left) how = "failed and could not be undone then";
      // Only the restore's own leftovers are put back: anything done since stays as it is.
      const bool as_left = writes && writes->left
                               ? workspace_state(folder) == *writes->left
                               : only_what_a_restore_leaves(folder, writes.value_or(RestoreWrites{}), safety, cp);
      if (!as_left) {
        notes.push_back("The restore of checkpoint \"" + cp.label + "\" " + how +
                        "; the workspace has changed since, so it was left as it is. " + before);
      } else {
        // The killed reset's lock: only one younger than the restore is ours to remove.
        const fs::path lock_file = folder / trimmed_git(folder, {"rev-parse", "--git-path", "index.lock"});
        struct stat st;
        if (::lstat(lock_file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime + 2 >= m.started_at)
          ::unlink(lock_file.c_str());
        // Whatever the tree holds now stays recoverable before it is put back.
        const Checkpoint kept = create_checkpoint(db, safety.workspace_path,
                                                  "before repairing the interrupted restore of " + cp.label,
                                                  std::nullopt, std::nullopt);
        if (writes) {
          if (auto undo = undo_restore(folder, *writes, safety.git_head)) throw Error(*undo);
        } else {
          if (auto reset = git(folder, {"reset", "--hard", safety.git_head.value_or("HEAD")}); !reset.ok)
            throw Error(reset.text);
          if (auto untracked = untracked_part(folder, cp.git_stash)) remove_restored_untracked(folder, *untracked);
        }
        std::string note = "The restore of checkpoint \"" + cp.label + "\" " + how +
                           "; the workspace was put back as it was before it";
        if (kept.git_stash || kept.git_head != safety.git_head) {
          note += std::string(" (what the ") + (writes && writes->left ? "failed" : "cut-short") +
                  " restore had written is kept in checkpoint \"" + kept.label + "\")";
        } else {
          discard_checkpoint(db, kept.id);
        }
        notes.push_back(note);
      }
    } catch (const Error& e) {
      notes.push_back("The restore of checkpoint \"" + label + "\" " + how + " and could not be put back (" +
                      e.what() + "); inspect the workspace before continuing." + (before.empty() ? "" : " " + before));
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

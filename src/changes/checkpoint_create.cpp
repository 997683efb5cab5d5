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

#include <future>

#include "changes/checkpoint_parts.hpp"
#include "changes/workspace_lock.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/file_descriptor.hpp"
#include "core/git_env.hpp"
#include "core/ids.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"
#include "store/db.hpp"
#include "workspace/git.hpp"

// Making a checkpoint: the stash of the tracked changes and the commit of the untracked files.
namespace bv::changeset {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// A copy of the index at `to` that keeps its times: git hashes again an entry written in the
// same second as its index, and a copy with a later time would hide a change made then.
bool copy_index(const fs::path& index, const fs::path& to) {
  FileDescriptor from(::open(index.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!from || ::fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  return out && workspace::copy_keeping_times(from.get(), out.get(), st);
}

struct UntrackedSplit {
  std::string kept;  // NUL-terminated paths, as git listed them
  std::vector<LeftOut> left_out;
};

// Divides git's NUL-separated listing of untracked files into what a checkpoint keeps and
// what it leaves out.
UntrackedSplit split_untracked(const fs::path& folder, std::string_view listing) {
  UntrackedSplit out;
  std::vector<LeftOut> folders, large;
  each_field(listing, [&](std::string_view path) {
    if (path.empty()) return;
    if (auto skipped = skipped_folder_of(path)) {
      // git lists in path order, so a folder's files come together.
      if (folders.empty() || folders.back().path != *skipped)
        folders.push_back({std::string(*skipped), LeftOut::Why::Folder, 0, 0});
      ++folders.back().files;
      return;
    }
    if (auto size = regular_file_size(folder / std::string(path)); size && *size > kKeptFileBytes) {
      large.push_back({std::string(path), LeftOut::Why::Size, 1, *size});
      return;
    }
    out.kept.append(path);
    out.kept.push_back('\0');
  });
  // The same folder can come twice when git lists a file of a sibling between its files.
  std::vector<LeftOut> merged;
  std::stable_sort(folders.begin(), folders.end(), [](const LeftOut& a, const LeftOut& b) { return a.path < b.path; });
  for (LeftOut& f : folders) {
    if (!merged.empty() && merged.back().path == f.path) {
      merged.back().files += f.files;
    } else {
      merged.push_back(std::move(f));
    }
  }
  merged.insert(merged.end(), std::make_move_iterator(large.begin()), std::make_move_iterator(large.end()));
  if (merged.size() > kLeftOutEntries) {
    LeftOut rest{"", LeftOut::Why::More, 0, 0};
    for (std::size_t i = kLeftOutEntries - 1; i < merged.size(); ++i) rest.files += merged[i].files;
    merged.resize(kLeftOutEntries - 1);
    merged.push_back(rest);
  }
  out.left_out = std::move(merged);
  return out;
}

// A commit of the untracked files git does not ignore, as `git stash -u` records them
// (a tree of just those files, built in an index of its own), or nothing when there are none.
// What it left out goes to `left_out`.
std::optional<std::string> untracked_commit(const fs::path& folder, const std::string& message,
                                            std::vector<LeftOut>& left_out) {
  UntrackedSplit split = split_untracked(folder, raw_git(folder, {"ls-files", "-z", "--others", "--exclude-standard"}));
  left_out = std::move(split.left_out);
  const std::string& paths = split.kept;
  if (paths.empty()) return std::nullopt;
  ScratchIndex index;
  raw_git(folder, {"update-index", "-z", "--add", "--remove", "--stdin"}, index.path(), paths);
  const std::string tree = trimmed_git(folder, {"write-tree"}, index.path());
  return trimmed_git(folder, {"commit-tree", tree, "-m", "untracked files on " + message});
}

// The stash commit with the untracked files' commit as its third parent, the shape
// `git stash apply` restores them from. `stash` is what `git stash create` made, if anything.
std::string with_untracked(const fs::path& folder, const std::string& head, const std::optional<std::string>& stash,
                           const std::string& untracked, const std::string& message) {
  std::string index_commit;
  std::string tree;
  if (stash) {
    // commit-tree resolves the parent itself.
    index_commit = *stash + "^2";
    tree = *stash + "^{tree}";
  } else {
    // No tracked file differs from the head: index and tree are the head's own.
    tree = head + "^{tree}";
    index_commit = trimmed_git(folder, {"commit-tree", tree, "-p", head, "-m", "index on " + message});
  }
  return trimmed_git(folder,
                     {"commit-tree", tree, "-p", head, "-p", index_commit, "-p", untracked, "-m", message});
}

// Whether git finds no change between the head, the index and the tracked files: both
// diffs exit 0. Neither reads untracked files.
bool no_tracked_change(const fs::path& folder) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"diff", "--quiet", "--no-ext-diff", "--no-textconv"},
        std::vector<std::string>{"diff", "--cached", "--quiet", "--no-ext-diff", "--no-textconv"}}) {
    process::Result r;
    try {
      r = process::run(git_command(folder, args));
    } catch (const std::exception&) {
      return false;
    }
    if (!r.success()) return false;
  }
  return true;
}

// `git stash create`: its commit, or nothing when no tracked file differs from the head.
// Throws the reason when git could not record the changes.
std::optional<std::string> stash_of_tracked_changes(const fs::path& folder, const std::optional<fs::path>& real_index,
                                                    const std::string& message) {
  // A file rewritten with the same bytes has stale stat information in the index: stash
  // create then takes it for a change, finds none and exits 1 without a word. Then the index
  // is refreshed as git status does it. Both work on a copy of the index, so a program ended
  // meanwhile never leaves the repository's own index locked.
  ScratchIndex index;
  std::optional<fs::path> copy;
  // No index to copy (a repository without a commit): stash create reads none either.
  if (real_index && copy_index(*real_index, index.path())) copy = index.path();
  auto with_index = [&](std::vector<std::string> args) {
    process::Command cmd = git_command(folder, args);
    if (copy) cmd.env->push_back("GIT_INDEX_FILE=" + copy->string());
    return cmd;
  };
  process::Result r;
  try {
    r = process::run(with_index({"stash", "create", message}));
    // Only then, since it is rare: a refresh and the stash again.
    if (copy && r.exit_code == 1 && cleaned(r.out).empty() && cleaned(r.err).empty()) {
      process::run(with_index({"update-index", "-q", "--refresh"}));
      r = process::run(with_index({"stash", "create", message}));
    }
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  if (r.success()) {
    std::string commit = cleaned(r.out);
    return commit.empty() ? std::nullopt : std::optional<std::string>(std::move(commit));
  }
  std::string err = cleaned(r.err);
  if (err.empty()) err = cleaned(r.out);
  if (err.empty() && r.exit_code == 1 && no_tracked_change(folder)) return std::nullopt;
  throw Error(err.empty() ? std::string("git stash failed") : err);
}

struct WorkTree {
  bool inside = false;
  std::optional<fs::path> index;
  std::optional<std::string> head;
};

// Whether `folder` is in a work tree, with its index file and head commit, from one git; a
// repository without a commit fails that and is asked again without the head.
WorkTree work_tree_of(const fs::path& folder) {
  auto lines_of = [](const GitOutcome& answer) {
    std::vector<std::string> lines;
    if (!answer.ok) return lines;
    for (std::string_view rest = answer.text; !rest.empty();) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      lines.emplace_back(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return lines;
  };
  GitOutcome answer = git(folder, {"rev-parse", "--is-inside-work-tree", "--git-path", "index", "HEAD"});
  if (!answer.ok && answer.text == git_env::kOutsideGitFolder) throw Error(answer.text);
  std::vector<std::string> lines = lines_of(answer);
  if (lines.size() != 3) {
    lines = lines_of(git(folder, {"rev-parse", "--is-inside-work-tree", "--git-path", "index"}));
    if (lines.size() != 2) lines.clear();
  }
  WorkTree out;
  if (lines.empty() || lines[0] != "true") return out;
  out.inside = true;
  out.index = folder / lines[1];
  if (lines.size() == 3) out.head = lines[2];
  return out;
}

}  // namespace

namespace detail {

Checkpoint make_checkpoint(db::EngineDb& db, const fs::path& folder, const std::string& label,
                           const std::optional<std::string>& objective_id, const std::optional<std::string>& task_id) {
  const std::string id = ids::new_uuid();
  // Its gits write neither the index nor HEAD: what the repository could run is read once.
  const git_env::LearningScope one_reading;
  std::optional<std::string> head, stash;
  std::vector<LeftOut> left_out;
  const WorkTree where = work_tree_of(folder);
  if (where.inside) {
    head = where.head;
    const std::string message = "Brindlecot checkpoint: " + label;
    // Files a task created are part of its work: a restore brings them back too. Their
    // commit is made beside the stash of the tracked ones: neither reads what the other writes.
    std::future<std::optional<std::string>> untracked;
    if (head) {
      untracked = std::async(std::launch::async, [&, scope = git_env::LearningScope::current(),
                                                  token = cancel::current()] {
        const git_env::LearningScope::Join joined(scope);
        const cancel::Scope watched(token);
        return untracked_commit(folder, message, left_out);
      });
    }
    std::optional<Error> failed;
    try {
      stash = stash_of_tracked_changes(folder, where.index, message);
    } catch (const Error& e) {
      // With a head commit a failed stash would silently drop the local changes.
      if (head) failed = Error("Git could not record the workspace's changes for the checkpoint: " + std::string(e.what()));
    }
    if (head) {
      try {
        if (auto commit = untracked.get(); commit && !failed)
          stash = with_untracked(folder, *head, stash, *commit, message);
      } catch (const Error& e) {
        if (!failed) failed = Error("Git could not record the workspace's changes for the checkpoint: " + std::string(e.what()));
      }
    }
    if (failed) throw *failed;
    if (stash) {
      auto ref = git(folder, {"update-ref", private_ref(id), *stash});
      if (!ref.ok) throw Error(ref.text);
    }
  }
  const std::string stored_path = utf8::lossy(folder.string());
  const std::string short_label(utf8::take_chars(label, kLabelChars));
  const std::optional<std::string> left_out_text =
      left_out.empty() ? std::nullopt : std::optional<std::string>(dump_compact(left_out_json(left_out)));
  return db.with([&](db::Connection& c) {
    auto ins = c.prepare(
        "INSERT INTO checkpoints (id, workspace_path, label, git_head, git_stash, objective_id, task_id, left_out) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    ins.bind(1, id).bind(2, stored_path).bind(3, short_label).bind(4, head).bind(5, stash);
    ins.bind(6, objective_id).bind(7, task_id).bind(8, left_out_text);
    ins.run();
    return by_id(c, id);
  });
}

}  // namespace detail

Checkpoint create_checkpoint(db::EngineDb& db, const std::string& workspace_path, const std::string& label,
                             const std::optional<std::string>& objective_id, const std::optional<std::string>& task_id) {
  const fs::path folder = resolve(workspace_path);
  const CheckpointTurn turn(folder);
  return make_checkpoint(db, folder, label, objective_id, task_id);
}

}  // namespace bv::changeset

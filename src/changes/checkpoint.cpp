#include "changes/checkpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <future>
#include <iterator>
#include <set>
#include <system_error>

#include "changes/workspace_lock.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/file_descriptor.hpp"
#include "core/git_env.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "store/db.hpp"
#include "workspace/git.hpp"
#include "workspace/project_index.hpp"

extern char** environ;

namespace bv::changeset {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> checkpoint_env() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    if (!git_env::selects_repository(entry) && !entry.starts_with("GIT_OPTIONAL_LOCKS=")) env.emplace_back(entry);
  }
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  return git_env::with_variables(std::move(env), git_env::Host::current());
}

std::string cleaned(std::string_view bytes) { return std::string(text::trim(utf8::lossy(bytes))); }

// The folder resolved through the file system; the system's text when it cannot be.
fs::path resolve(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) throw Error(std::strerror(errno));
  fs::path out(real);
  std::free(real);
  return out;
}

constexpr std::string_view kColumns =
    "SELECT id, workspace_path, label, git_head, git_stash, created_at, left_out FROM checkpoints ";

std::string_view why_text(LeftOut::Why why) {
  switch (why) {
    case LeftOut::Why::Folder: return "folder";
    case LeftOut::Why::Size: return "size";
    case LeftOut::Why::More: return "more";
  }
  return "folder";
}

std::vector<LeftOut> read_left_out(const std::optional<std::string>& text) {
  std::vector<LeftOut> out;
  if (!text) return out;
  const Json list = Json::parse(*text, nullptr, false);
  if (!list.is_array()) return out;
  for (const Json& e : list) {
    if (!e.is_object()) continue;
    LeftOut item;
    item.path = e.value("path", std::string());
    const std::string why = e.value("why", std::string());
    item.why = why == "size" ? LeftOut::Why::Size : why == "more" ? LeftOut::Why::More : LeftOut::Why::Folder;
    item.files = e.value("files", std::int64_t{0});
    item.bytes = e.value("bytes", std::int64_t{0});
    out.push_back(std::move(item));
  }
  return out;
}

Checkpoint read_row(db::Statement& st) {
  return Checkpoint{st.text(0),     st.text(1),     st.text(2), st.opt_text(3),
                    st.opt_text(4), st.text(5), read_left_out(st.opt_text(6))};
}

Checkpoint by_id(db::Connection& c, const std::string& id) {
  auto st = c.prepare(std::string(kColumns) + "WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) throw Error("Query returned no rows");
  return read_row(st);
}

// Git in `folder` with its options and environment, the subcommand still to come.
process::Command bare_command(const fs::path& folder) {
  process::Command cmd;
  cmd.program = "git";
  cmd.args = git_env::forced_options();
  cmd.args.insert(cmd.args.end(), {"-c", "core.hooksPath=/dev/null", "-C", folder.string()});
  cmd.env = checkpoint_env();
  return cmd;
}

process::Command command_with(const fs::path& folder, const git_env::RepositoryPrograms& programs,
                              const std::vector<std::string>& args) {
  process::Command cmd = bare_command(folder);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = git_env::with_settings(std::move(*cmd.env), programs.settings);
  return cmd;
}

}  // namespace

git_env::RepositoryPrograms repository_programs(const fs::path& folder) {
  return git_env::repository_programs(bare_command(folder));
}

process::Command git_command(const fs::path& folder, const std::vector<std::string>& args) {
  return command_with(folder, repository_programs(folder), args);
}

namespace {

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

// A copy of the index at `to` that keeps its times: git hashes again an entry written in the
// same second as its index, and a copy with a later time would hide a change made then.
bool copy_index(const fs::path& index, const fs::path& to) {
  FileDescriptor from(::open(index.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!from || ::fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  return out && workspace::copy_keeping_times(from.get(), out.get(), st);
}

std::string run_checked(process::Command cmd) {
  process::Result r;
  try {
    r = process::run(std::move(cmd));
  } catch (const process::SpawnError& e) {
    throw Error(std::string("Could not run git: ") + e.what());
  }
  if (!r.success()) {
    const std::string err = cleaned(r.err);
    throw Error(err.empty() ? std::string("Git could not read the repository's attributes") : err);
  }
  return std::move(r.out);
}

}  // namespace

void refuse_turned_off_filters(const fs::path& folder, const std::optional<std::string>& tree,
                               std::string_view purpose) {
  const git_env::RepositoryPrograms programs = repository_programs(folder);
  if (programs.turned_off_filters.empty()) return;
  std::optional<ScratchIndex> index;
  auto command = [&](const std::vector<std::string>& args) {
    process::Command cmd = command_with(folder, programs, args);
    if (index) cmd.env->push_back("GIT_INDEX_FILE=" + index->path().string());
    cmd.cancel = cancel::current();
    return cmd;
  };
  std::string paths;
  process::Command check;
  if (tree) {
    // The tree's own attribute files decide, as they do when it is checked out: they are
    // read from an index holding just that tree.
    index.emplace();
    run_checked(command({"read-tree", *tree}));
    paths = run_checked(command({"ls-files", "-z"}));
    check = command({"check-attr", "--cached", "-z", "--stdin", "filter"});
  } else {
    paths = run_checked(command({"ls-files", "-z", "--cached", "--others", "--exclude-standard"}));
    check = command({"check-attr", "-z", "--stdin", "filter"});
  }
  if (paths.empty()) return;
  check.input = std::move(paths);
  const std::string answer = run_checked(std::move(check));
  // "path" NUL "filter" NUL "value" NUL for each path.
  std::string_view rest = answer;
  for (int field = 0; !rest.empty(); field = (field + 1) % 3) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    const std::string_view value = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (field != 2) continue;
    for (const std::string& name : programs.turned_off_filters)
      if (value == name)
        throw Error("This repository's own configuration runs filter." + name + "; remove it to " +
                    std::string(purpose));
  }
}

GitOutcome git(const fs::path& folder, const std::vector<std::string>& args) {
  process::Result r;
  try {
    r = process::run(git_command(folder, args));
  } catch (const Error& e) {
    return {false, e.what()};
  }
  if (r.success()) return {true, cleaned(r.out)};
  // Some failures print nothing at all (git stash create with the index locked).
  std::string err = cleaned(r.err);
  if (err.empty()) err = cleaned(r.out);
  if (err.empty()) err = "git " + (args.empty() ? std::string() : args.front()) + " failed";
  return {false, err};
}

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

}  // namespace

namespace {

// Git's raw standard output (nothing trimmed, for -z listings); bv::Error with git's text.
std::string raw_git(const fs::path& folder, const std::vector<std::string>& args,
                    const std::optional<fs::path>& index = std::nullopt, std::optional<std::string> input = std::nullopt) {
  process::Result r;
  try {
    process::Command cmd = git_command(folder, args);
    if (index) cmd.env->push_back("GIT_INDEX_FILE=" + index->string());
    // The system's own private commits: no identity of the user's is needed for them.
    for (const char* who : {"AUTHOR", "COMMITTER"}) {
      cmd.env->push_back(std::string("GIT_") + who + "_NAME=Brindlecot");
      cmd.env->push_back(std::string("GIT_") + who + "_EMAIL=checkpoint@brindlecot.invalid");
    }
    cmd.input = std::move(input);
    r = process::run(std::move(cmd));
  } catch (const process::SpawnError& e) {
    throw Error(std::string("Could not run git: ") + e.what());
  }
  if (!r.success()) {
    std::string err = cleaned(r.err);
    throw Error(err.empty() ? "git " + args.front() + " failed" : err);
  }
  return std::move(r.out);
}

std::string trimmed_git(const fs::path& folder, const std::vector<std::string>& args,
                        const std::optional<fs::path>& index = std::nullopt) {
  return cleaned(raw_git(folder, args, index));
}

// The outermost skipped folder that holds `relative` (a listed file, or a folder when it
// ends in '/'), or nothing. The file's own name does not count: only folders are skipped.
std::optional<std::string_view> skipped_folder_of(std::string_view relative) {
  const bool is_folder = relative.ends_with('/');
  if (is_folder) relative.remove_suffix(1);
  for (std::size_t start = 0; start <= relative.size();) {
    const std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos && !is_folder) break;
    const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
    if (project_index::skipped_name(relative.substr(start, end - start))) return relative.substr(0, end);
    start = end + 1;
  }
  return std::nullopt;
}

// The size of a regular file, nothing for anything else.
std::optional<std::int64_t> regular_file_size(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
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
  for (std::size_t at = 0; at < listing.size();) {
    const std::size_t end = std::min(listing.find('\0', at), listing.size());
    const std::string_view path = listing.substr(at, end - at);
    at = end + 1;
    if (path.empty()) continue;
    if (auto skipped = skipped_folder_of(path)) {
      // git lists in path order, so a folder's files come together.
      if (folders.empty() || folders.back().path != *skipped)
        folders.push_back({std::string(*skipped), LeftOut::Why::Folder, 0, 0});
      ++folders.back().files;
      continue;
    }
    if (auto size = regular_file_size(folder / std::string(path)); size && *size > kKeptFileBytes) {
      large.push_back({std::string(path), LeftOut::Why::Size, 1, *size});
      continue;
    }
    out.kept.append(path);
    out.kept.push_back('\0');
  }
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

// The untracked files' commit of a checkpoint's stash, when it holds any.
std::optional<std::string> untracked_part(const fs::path& folder, const std::optional<std::string>& stash) {
  if (!stash) return std::nullopt;
  auto third = git(folder, {"rev-parse", "--verify", "-q", *stash + "^3"});
  if (!third.ok || third.text.empty()) return std::nullopt;
  return third.text;
}

// Removes the files a restore brought back from `untracked` that are untracked now and
// still hold exactly what it wrote; anything else is left as it is. Only for a restore an
// earlier version began, which recorded nothing of what it wrote but refused any untracked
// file in the tree: every file of its untracked part was absent before it.
void remove_restored_untracked(const fs::path& folder, const std::string& untracked) {
  const std::string now = raw_git(folder, {"ls-files", "-z", "--others", "--exclude-standard"});
  std::set<std::string> loose;
  for (std::size_t at = 0; at < now.size();) {
    const std::size_t end = std::min(now.find('\0', at), now.size());
    loose.insert(now.substr(at, end - at));
    at = end + 1;
  }
  // "mode SP type SP object TAB path" NUL for each file of the commit.
  const std::string listing = raw_git(folder, {"ls-tree", "-r", "-z", untracked});
  std::vector<std::pair<std::string, std::string>> candidates;  // path, object
  for (std::size_t at = 0; at < listing.size();) {
    const std::size_t end = std::min(listing.find('\0', at), listing.size());
    const std::string entry = listing.substr(at, end - at);
    at = end + 1;
    const std::size_t tab = entry.find('\t');
    if (tab == std::string::npos) continue;
    const std::string head = entry.substr(0, tab), path = entry.substr(tab + 1);
    if (!(head.starts_with("100644 blob ") || head.starts_with("100755 blob "))) continue;
    if (!loose.count(path)) continue;
    struct stat st;
    if (::lstat((folder / path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    candidates.emplace_back(path, head.substr(12));
  }
  // Names holding a line feed cannot be asked about one a line; they stay.
  std::erase_if(candidates, [](const auto& c) { return c.first.find('\n') != std::string::npos; });
  if (candidates.empty()) return;
  std::string input;
  for (const auto& [path, object] : candidates) input += path + "\n";
  const std::string hashes = raw_git(folder, {"hash-object", "--stdin-paths"}, std::nullopt, input);
  std::size_t at = 0;
  for (const auto& [path, object] : candidates) {
    const std::size_t end = std::min(hashes.find('\n', at), hashes.size());
    const std::string found = hashes.substr(at, end - at);
    at = end + 1;
    if (found != object || ::unlink((folder / path).c_str()) != 0) continue;
    // Folders the restore made for it go too, when nothing else is in them.
    for (fs::path dir = fs::path(path).parent_path(); !dir.empty(); dir = dir.parent_path())
      if (::rmdir((folder / dir).c_str()) != 0) break;
  }
}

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
std::vector<std::string> hashes_of(const fs::path& folder, const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  std::string input;
  for (const std::string& path : paths) input += path + "\n";
  const std::string out = raw_git(folder, {"hash-object", "--stdin-paths"}, std::nullopt, input);
  std::vector<std::string> hashes;
  std::size_t at = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    hashes.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return hashes;
}

// What a restore writes into the tree, settled before anything changes.
struct RestoreWrites {
  // What `git stash apply` restores: the checkpoint's stash, or a copy whose untracked part
  // holds only the files that are absent now.
  std::optional<std::string> stash;
  // That untracked part, when it holds any file: all of it lands where nothing was.
  std::optional<std::string> untracked;
  // Folders absent now that its files need, outermost first.
  std::vector<std::string> folders;

  // The record an undo at the next start reads.
  std::string record() const {
    Json j = Json::object();
    j["untracked"] = untracked ? Json(*untracked) : Json(nullptr);
    j["folders"] = folders;
    return dump_compact(j);
  }
  static RestoreWrites from_record(const std::string& text) {
    const Json j = Json::parse(text, nullptr, false);
    RestoreWrites out;
    if (!j.is_object()) throw Error("The record of the interrupted restore cannot be read");
    if (j.contains("untracked") && j["untracked"].is_string()) out.untracked = j["untracked"].get<std::string>();
    if (j.contains("folders") && j["folders"].is_array())
      for (const Json& f : j["folders"])
        if (f.is_string()) out.folders.push_back(f.get<std::string>());
    return out;
  }
};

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
  for (const std::string& path : added) {
    struct stat st;
    if (present(path, st)) in_the_way.insert(path);
  }

  RestoreWrites out;
  out.stash = cp.git_stash ? std::optional<std::string>(private_ref(cp.id)) : std::nullopt;
  if (untracked) {
    // "mode SP type SP object TAB path" for each file of the untracked part.
    std::vector<std::string> absent;  // its lines for the files to write
    std::vector<std::string> same_paths, same_objects;
    std::set<std::string> known_folders, absent_folders;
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
      for (fs::path dir = fs::path(path).parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (known_folders.count(dir.string()) || absent_folders.count(dir.string())) break;
        struct stat dst;
        if (::lstat((folder / dir).c_str(), &dst) == 0) {
          known_folders.insert(dir.string());
          break;
        }
        absent_folders.insert(dir.string());
      }
    });
    const std::vector<std::string> hashes = hashes_of(folder, same_paths);
    for (std::size_t i = 0; i < same_paths.size(); ++i)
      if (hashes[i] != same_objects[i]) in_the_way.insert(same_paths[i]);
    if (in_the_way.empty()) {
      // Parents sort before their children.
      out.folders.assign(absent_folders.begin(), absent_folders.end());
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

// Removes what a restore wrote where nothing was: the files of `writes.untracked` that
// still hold exactly what it wrote, then its folders when they are empty. Nothing else.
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

std::string private_ref(const std::string& id) { return "refs/brindlecot/checkpoints/" + id; }

bool left_out_of_checkpoints(const fs::path& folder, std::string_view relative) {
  if (skipped_folder_of(relative)) return true;
  const auto size = regular_file_size(folder / std::string(relative));
  return size && *size > kKeptFileBytes;
}

Json LeftOut::to_json() const {
  Json j = Json::object();
  j["path"] = path;
  j["why"] = why_text(why);
  j["files"] = files;
  if (why == Why::Size) j["bytes"] = bytes;
  return j;
}

namespace {

Json left_out_json(const std::vector<LeftOut>& items) {
  Json list = Json::array();
  for (const LeftOut& item : items) list.push_back(item.to_json());
  return list;
}

}  // namespace

Json Checkpoint::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["workspacePath"] = workspace_path;
  j["label"] = label;
  j["gitHead"] = git_head ? Json(*git_head) : Json(nullptr);
  j["gitStash"] = git_stash ? Json(*git_stash) : Json(nullptr);
  j["createdAt"] = created_at;
  j["leftOut"] = left_out_json(left_out);
  return j;
}

Json CheckpointRestore::to_json() const {
  Json j = Json::object();
  j["restored"] = restored.to_json();
  j["recovery"] = recovery.to_json();
  return j;
}

namespace {

// A checkpoint of `folder` (resolved), made in its checkpoint turn.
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

// Drops a checkpoint's private ref (when its folder still resolves) and its row, in the
// folder's checkpoint turn.
void drop_checkpoint(db::EngineDb& db, const Checkpoint& cp, const std::optional<fs::path>& folder) {
  if (folder) git(*folder, {"update-ref", "-d", private_ref(cp.id)});
  db.with([&](db::Connection& c) {
    auto del = c.prepare("DELETE FROM checkpoints WHERE id = ?1");
    del.bind(1, cp.id);
    del.run();
  });
}

}  // namespace

Checkpoint create_checkpoint(db::EngineDb& db, const std::string& workspace_path, const std::string& label,
                             const std::optional<std::string>& objective_id, const std::optional<std::string>& task_id) {
  const fs::path folder = resolve(workspace_path);
  const CheckpointTurn turn(folder);
  return make_checkpoint(db, folder, label, objective_id, task_id);
}

std::vector<Checkpoint> list_checkpoints(db::EngineDb& db, const std::string& workspace_path) {
  return db.with([&](db::Connection& c) {
    auto st = c.prepare(std::string(kColumns) + "WHERE workspace_path = ?1 ORDER BY rowid DESC LIMIT 100");
    st.bind(1, workspace_path);
    std::vector<Checkpoint> out;
    while (st.step()) out.push_back(read_row(st));
    return out;
  });
}

Checkpoint checkpoint_by_id(db::EngineDb& db, const std::string& id) {
  return db.with([&](db::Connection& c) { return by_id(c, id); });
}

namespace {

// Whether git status finds nothing but untracked files that checkpoints leave out: those
// stay as they are through a restore, so they do not stand in its way.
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

}  // namespace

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
  // safety checkpoint: a program ended midway kills git with it.
  RestoreMark mark(db, cp.id, safety.id, writes);
  // Back to the safety checkpoint; the mark stays for the next start when that fails too.
  const auto undo = [&] {
    if (!git(folder, {"reset", "--hard", safety.git_head.value_or("HEAD")}).ok) return;
    try {
      remove_written(folder, writes);
    } catch (const Error&) {
      log::ignored_failure("removing the files of a checkpoint restore that was rolled back");
    }
    mark.settle();
  };
  if (auto reset = git(folder, {"reset", "--hard", *cp.git_head}); !reset.ok) {
    undo();
    throw Error(reset.text);
  }
  if (writes.stash) {
    auto apply = git(folder, {"stash", "apply", "--index", *writes.stash});
    if (!apply.ok) {
      undo();
      throw Error("Checkpoint restore was rolled back after a Git conflict: " + apply.text);
    }
  }
  mark.settle();
  return {cp, safety};
}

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

void discard_checkpoint(db::EngineDb& db, const std::string& id) {
  const Checkpoint cp = checkpoint_by_id(db, id);
  std::optional<fs::path> folder;
  if (char* real = ::realpath(cp.workspace_path.c_str(), nullptr)) {
    folder = fs::path(real);
    std::free(real);
  }
  const CheckpointTurn turn(folder.value_or(fs::path(cp.workspace_path)));
  drop_checkpoint(db, cp, folder);
}

}  // namespace bv::changeset

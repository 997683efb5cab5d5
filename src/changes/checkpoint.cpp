/*
 * Builds and runs the git commands behind checkpoints, and reads, lists and deletes the
 * checkpoints' database rows. A command starts from bare_command, which fixes options and
 * environment; the repository's configured programs are looked up with it, and command_with then
 * adds the arguments and the settings from that lookup. `git` reports a failed command as an
 * outcome, while raw_git and run_checked throw. Rows pass through kColumns and read_row, which
 * share one column order. Discarding takes the workspace's checkpoint turn, then deletes the
 * private ref and after it the row.
 */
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
#include "core/git_env.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "store/db.hpp"
#include "workspace/project_index.hpp"

extern char** environ;

namespace bv::changeset {

namespace fs = std::filesystem;
using namespace detail;

namespace {

std::vector<std::string> checkpoint_env() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    // An inherited GIT_OPTIONAL_LOCKS is dropped so that it cannot compete with the 0 appended
    // below. With 0, git skips index writes it can do without, such as the refresh in `git
    // status`.
    if (!git_env::selects_repository(entry) && !entry.starts_with("GIT_OPTIONAL_LOCKS=")) env.emplace_back(entry);
  }
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  return git_env::with_variables(std::move(env), git_env::Host::current());
}

}  // namespace

namespace detail {

// Fit for messages and single ids. Lists of paths need the raw bytes, since trimming and UTF-8
// repair could change a name.
std::string cleaned(std::string_view bytes) { return std::string(text::trim(utf8::lossy(bytes))); }

// The folder resolved through the file system; the system's text when it cannot be.
fs::path resolve(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) throw Error(std::strerror(errno));
  fs::path out(real);
  std::free(real);
  return out;
}

}  // namespace detail

namespace {

// read_row takes these columns by number, so the two change together. The trailing space lets a
// WHERE clause follow.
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
  // With exceptions off, broken JSON gives a discarded value, which is not an array and so reads
  // as an empty list.
  const Json list = Json::parse(*text, nullptr, false);
  if (!list.is_array()) return out;
  for (const Json& e : list) {
    if (!e.is_object()) continue;
    LeftOut item;
    item.path = e.value("path", std::string());
    const std::string why = e.value("why", std::string());
    // A reason that is neither "size" nor "more" is read as a folder.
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

}  // namespace

namespace detail {

// Works on a connection the caller already holds, so it can run inside a `with` callback, as
// make_checkpoint does right after its insert.
Checkpoint by_id(db::Connection& c, const std::string& id) {
  auto st = c.prepare(std::string(kColumns) + "WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) throw Error("Query returned no rows");
  return read_row(st);
}

}  // namespace detail

namespace {

// Git in `folder` with its options and environment, the subcommand still to come.
process::Command bare_command(const fs::path& folder) {
  process::Command cmd;
  cmd.program = "git";
  cmd.args = git_env::forced_options();
  // These options belong to git itself and must stand before the subcommand. With /dev/null as the
  // hook folder, git finds no hook to run.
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
  // Uses the bare command because git_command itself calls this function; the settings it would
  // add are not known yet.
  return git_env::repository_programs(bare_command(folder));
}

process::Command git_command(const fs::path& folder, const std::vector<std::string>& args) {
  return command_with(folder, repository_programs(folder), args);
}

namespace {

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
  // Looked up once and reused for each command below. With nothing turned off, the check ends
  // without listing a file.
  const git_env::RepositoryPrograms programs = repository_programs(folder);
  if (programs.turned_off_filters.empty()) return;
  std::optional<ScratchIndex> index;
  auto command = [&](const std::vector<std::string>& args) {
    process::Command cmd = command_with(folder, programs, args);
    // `index` is captured by reference, so commands built after the emplace below use the scratch
    // index and leave the repository's own index alone.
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
  // `field` cycles through 0, 1 and 2, and only the value at 2 is compared. For "a.bin" NUL
  // "filter" NUL "big" NUL that is "big", which throws if a filter of that name was turned off.
  // The two min calls let an answer without its last NUL still end the loop.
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

namespace detail {

// Returns standard output byte for byte, as NUL-separated lists need, and throws on failure.
// `args` must not be empty: its first entry names the command in the error text.
std::string raw_git(const fs::path& folder, const std::vector<std::string>& args,
                    const std::optional<fs::path>& index, std::optional<std::string> input) {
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
                        const std::optional<fs::path>& index) {
  return cleaned(raw_git(folder, args, index));
}

// Tests the path's parts from the left and returns everything up to the first skipped one, as a
// view into the caller's text. If "build" is a skipped name and "app" is not, "app/build/out/x.o"
// gives "app/build". A last part with no slash after it is a file name and is not tested, so
// "app/build" gives nothing while "app/build/" gives "app/build".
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

std::optional<std::int64_t> regular_file_size(const fs::path& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link has no size here even if it points to a large
  // file. Folders and missing paths give nothing either.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

std::optional<std::string> untracked_part(const fs::path& folder, const std::optional<std::string>& stash) {
  if (!stash) return std::nullopt;
  // The untracked files' commit is the stash's third parent, present only if there were such
  // files. Without it rev-parse fails, and that, like another git failure, reads as no untracked
  // part.
  auto third = git(folder, {"rev-parse", "--verify", "-q", *stash + "^3"});
  if (!third.ok || third.text.empty()) return std::nullopt;
  return third.text;
}

// One git run answers with a line per path in the order given, so hashes[i] belongs to paths[i].
// The input is split at newlines, so no path may contain one. Without -w, git only computes the
// hashes and stores no object.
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

Json left_out_json(const std::vector<LeftOut>& items) {
  Json list = Json::array();
  for (const LeftOut& item : items) list.push_back(item.to_json());
  return list;
}

void drop_checkpoint(db::EngineDb& db, const Checkpoint& cp, const std::optional<fs::path>& folder) {
  // The outcome is ignored: a checkpoint without a stash has no ref, and the row is to go either
  // way.
  if (folder) git(*folder, {"update-ref", "-d", private_ref(cp.id)});
  db.with([&](db::Connection& c) {
    auto del = c.prepare("DELETE FROM checkpoints WHERE id = ?1");
    del.bind(1, cp.id);
    del.run();
  });
}

}  // namespace detail

// The ref keeps the stash commit from git's garbage collection. Creating and dropping a checkpoint
// both derive the name here, so a changed prefix would leave the refs of stored checkpoints
// behind.
std::string private_ref(const std::string& id) { return "refs/brindlecot/checkpoints/" + id; }

bool left_out_of_checkpoints(const fs::path& folder, std::string_view relative) {
  if (skipped_folder_of(relative)) return true;
  const auto size = regular_file_size(folder / std::string(relative));
  // A file of exactly 10485760 bytes is still kept; one byte more leaves it out.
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

std::vector<Checkpoint> list_checkpoints(db::EngineDb& db, const std::string& workspace_path) {
  return db.with([&](db::Connection& c) {
    // The path is compared as text with the resolved one that create_checkpoint stored, so a path
    // leading through a symbolic link finds nothing. A higher rowid normally means a later insert,
    // which puts the newest first.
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

void discard_checkpoint(db::EngineDb& db, const std::string& id) {
  // Read before the turn is taken, since the row names the workspace to wait for.
  const Checkpoint cp = checkpoint_by_id(db, id);
  std::optional<fs::path> folder;
  // resolve would throw for a folder that is gone; here the row can still be deleted, just with no
  // ref to remove.
  if (char* real = ::realpath(cp.workspace_path.c_str(), nullptr)) {
    folder = fs::path(real);
    std::free(real);
  }
  // Held until the function returns. The folder is resolved as in create_checkpoint, so that both
  // wait for the same turn.
  const CheckpointTurn turn(folder.value_or(fs::path(cp.workspace_path)));
  drop_checkpoint(db, cp, folder);
}

}  // namespace bv::changeset

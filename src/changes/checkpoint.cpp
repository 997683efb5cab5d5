#include "changes/checkpoint.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "changes/workspace_lock.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/git_env.hpp"
#include "core/ids.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "store/db.hpp"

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

constexpr std::string_view kColumns = "SELECT id, workspace_path, label, git_head, git_stash, created_at FROM checkpoints ";

Checkpoint read_row(db::Statement& st) {
  return Checkpoint{st.text(0), st.text(1), st.text(2), st.opt_text(3), st.opt_text(4), st.text(5)};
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

std::string private_ref(const std::string& id) { return "refs/brindlecot/checkpoints/" + id; }

Json Checkpoint::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["workspacePath"] = workspace_path;
  j["label"] = label;
  j["gitHead"] = git_head ? Json(*git_head) : Json(nullptr);
  j["gitStash"] = git_stash ? Json(*git_stash) : Json(nullptr);
  j["createdAt"] = created_at;
  return j;
}

Json CheckpointRestore::to_json() const {
  Json j = Json::object();
  j["restored"] = restored.to_json();
  j["recovery"] = recovery.to_json();
  return j;
}

Checkpoint create_checkpoint(db::EngineDb& db, const std::string& workspace_path, const std::string& label,
                             const std::optional<std::string>& objective_id, const std::optional<std::string>& task_id) {
  const fs::path folder = resolve(workspace_path);
  const std::string id = ids::new_uuid();
  std::optional<std::string> head, stash;
  auto inside = git(folder, {"rev-parse", "--is-inside-work-tree"});
  if (!inside.ok && inside.text == git_env::kOutsideGitFolder) throw Error(inside.text);
  if (inside.ok && inside.text == "true") {
    if (auto h = git(folder, {"rev-parse", "HEAD"}); h.ok) head = h.text;
    auto s = git(folder, {"stash", "create", "Brindlecot checkpoint: " + label});
    if (s.ok && !s.text.empty()) {
      stash = s.text;
    } else if (!s.ok && head) {
      // With a head commit a failed stash would silently drop the local changes.
      throw Error("Git could not record the workspace's changes for the checkpoint: " + s.text);
    }
    if (stash) {
      auto ref = git(folder, {"update-ref", private_ref(id), *stash});
      if (!ref.ok) throw Error(ref.text);
    }
  }
  const std::string stored_path = utf8::lossy(folder.string());
  const std::string short_label(utf8::take_chars(label, kLabelChars));
  return db.with([&](db::Connection& c) {
    auto ins = c.prepare(
        "INSERT INTO checkpoints (id, workspace_path, label, git_head, git_stash, objective_id, task_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    ins.bind(1, id).bind(2, stored_path).bind(3, short_label).bind(4, head).bind(5, stash);
    ins.bind(6, objective_id).bind(7, task_id);
    ins.run();
    return by_id(c, id);
  });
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

CheckpointRestore restore_checkpoint(db::EngineDb& db, const std::string& id) {
  const Checkpoint cp = checkpoint_by_id(db, id);
  const fs::path folder = resolve(cp.workspace_path);
  // From the clean-tree check to the reset no change set is written here.
  const WorkspaceWriteLock restoring(folder);
  if (!git(folder, {"rev-parse", "--is-inside-work-tree"}).ok) throw Error("This checkpoint has no Git recovery data");
  // Below the top, the reset would also change files outside the workspace.
  if (!is_repository_top(folder)) throw Error("Checkpoint restore needs the workspace to be the repository's top folder");
  for (const auto& tree : {cp.git_head, cp.git_stash})
    if (tree) refuse_turned_off_filters(folder, *tree, "restore a checkpoint");
  auto status = git(folder, {"status", "--porcelain"});
  if (!status.ok) throw Error(status.text);
  if (!status.text.empty())
    throw Error("Restore requires a clean working tree. Create a checkpoint or commit your current work first.");
  if (!cp.git_head) throw Error("This checkpoint has no Git commit to restore");

  Checkpoint safety = create_checkpoint(db, cp.workspace_path, "before restoring " + cp.label, std::nullopt, std::nullopt);
  // Something else wrote to the tree since it was found clean: the reset would wipe it.
  if (safety.git_stash) {
    discard_checkpoint(db, safety.id);
    throw Error("Restore requires a clean working tree. Create a checkpoint or commit your current work first.");
  }
  if (auto reset = git(folder, {"reset", "--hard", *cp.git_head}); !reset.ok) throw Error(reset.text);
  if (cp.git_stash) {
    auto apply = git(folder, {"stash", "apply", "--index", private_ref(cp.id)});
    if (!apply.ok) {
      git(folder, {"reset", "--hard", safety.git_head.value_or("HEAD")});
      throw Error("Checkpoint restore was rolled back after a Git conflict: " + apply.text);
    }
  }
  return {cp, safety};
}

void discard_checkpoint(db::EngineDb& db, const std::string& id) {
  const Checkpoint cp = checkpoint_by_id(db, id);
  char* real = ::realpath(cp.workspace_path.c_str(), nullptr);
  if (real) {
    fs::path folder(real);
    std::free(real);
    git(folder, {"update-ref", "-d", private_ref(cp.id)});
  }
  db.with([&](db::Connection& c) {
    auto del = c.prepare("DELETE FROM checkpoints WHERE id = ?1");
    del.bind(1, id);
    del.run();
  });
}

}  // namespace bv::changeset

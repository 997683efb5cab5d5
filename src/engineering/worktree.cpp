#include "engineering/worktree.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "changes/checkpoint.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/git_env.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace bv::worktree {

namespace fs = std::filesystem;

namespace {

std::string cleaned(std::string_view bytes) { return std::string(text::trim(utf8::lossy(bytes))); }

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

fs::path real_path(const fs::path& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) throw Error(std::strerror(errno));
  fs::path out(real);
  std::free(real);
  return out;
}

Json Worktree::to_json() const {
  Json j = Json::object();
  j["root"] = root;
  j["path"] = path;
  j["branch"] = branch;
  j["baseBranch"] = base_branch;
  return j;
}

std::optional<Worktree> Worktree::parse(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    return Worktree{text_field(j, "root"), text_field(j, "path"), text_field(j, "branch"),
                    text_field(j, "baseBranch")};
  } catch (const Error&) {
    return std::nullopt;
  }
}

Json WorktreeStatus::to_json() const {
  Json j = worktree.to_json();
  j["changedFiles"] = changed_files;
  j["commitsAhead"] = commits_ahead;
  return j;
}

std::string git(const fs::path& folder, const std::vector<std::string>& args) {
  process::Result r;
  try {
    process::Command cmd = changeset::git_command(folder, args);
    cmd.env->emplace_back("GIT_TERMINAL_PROMPT=0");
    // Hooks and the repository's drivers are off, but a driver of the user's own or a
    // credential helper could still start children: quitting ends the whole group.
    cmd.own_group = true;
    cmd.cancel = cancel::current();
    r = process::run(std::move(cmd));
  } catch (const process::SpawnError& e) {
    throw Error(std::string("Could not run git: ") + e.what());
  }
  if (r.cancelled || r.hit_cancel) throw Error("Git was stopped");
  if (!r.success()) {
    std::string err = cleaned(r.err);
    // A merge reports its conflicts on standard output and nothing on standard error.
    if (err.empty()) err = cleaned(r.out);
    if (err.empty()) err = "git " + joined(args) + " failed";
    throw Error(err);
  }
  return cleaned(r.out);
}

std::string suffix(std::string_view objective_id) {
  std::string out;
  for (char c : objective_id) {
    if (out.size() == 8) break;
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum) out += c;
  }
  return out;
}

std::string branch_name(std::string_view objective_id) { return std::string(kBranchPrefix) + suffix(objective_id); }

Worktree create(const fs::path& workspace, std::string_view objective_id, const fs::path& worktrees_dir) {
  // Nothing before the last git changes the repository: what it could run is read once.
  const git_env::LearningScope one_reading;
  std::string top;
  try {
    top = git(workspace, {"rev-parse", "--show-toplevel"});
  } catch (const Error& e) {
    if (std::string_view(e.what()) == git_env::kOutsideGitFolder) throw;
    throw Error("The workspace is not a Git repository; worktrees need Git");
  }
  const fs::path root = real_path(top);
  if (real_path(workspace) != root) throw Error("Open the repository root as the workspace to use a worktree");
  try {
    git(workspace, {"rev-parse", "--verify", "HEAD"});
  } catch (const Error&) {
    throw Error("The repository has no commits yet; commit once before using a worktree");
  }
  const std::string base = git(workspace, {"rev-parse", "--abbrev-ref", "HEAD"});
  changeset::refuse_turned_off_filters(workspace, "HEAD", kWorktreeWork);

  const std::string branch = branch_name(objective_id);
  const std::string name = workspace.has_filename() ? utf8::path_text(workspace.filename()) : "repo";
  const std::string folder_name = name + "-" + branch.substr(kBranchPrefix.size());

  std::error_code ec;
  fs::create_directories(worktrees_dir, ec);
  if (ec) throw Error(ec.message());
  const fs::path target = worktrees_dir / folder_name;
  const fs::file_status present = fs::symlink_status(target, ec);
  if (present.type() != fs::file_type::not_found) {
    if (ec) throw Error(ec.message());
    throw Error(utf8::path_text(target) + " already exists");
  }

  // Only a branch this step makes may be removed again; one already there is the user's.
  const std::string start = git(workspace, {"rev-parse", "--verify", "HEAD^{commit}"});
  const bool branch_was_there = !git(workspace, {"for-each-ref", "--format=%(refname)", "refs/heads/" + branch}).empty();
  try {
    git(workspace, {"worktree", "add", "-b", branch, utf8::path_text(target), start});
  } catch (const Error&) {
    // Git makes the branch before the folder: a full or read-only data folder leaves the
    // branch behind, and every later attempt would stop at it.
    if (!branch_was_there) remove_made_branch(workspace, branch, start);
    throw;
  }
  const fs::path made = real_path(target);
  return Worktree{utf8::path_text(root), utf8::path_text(made), branch, base, start};
}

bool remove_made_branch(const fs::path& root, const std::string& branch, const std::string& start) {
  const std::string ref = "refs/heads/" + branch;
  try {
    const std::string listing = git(root, {"worktree", "list", "--porcelain"});
    for (std::string_view rest = listing; !rest.empty();) {
      const std::size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      if (line == "branch " + ref) return false;
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    // Deleted only if it still points at `start`: a branch moved since is someone's work.
    git(root, {"update-ref", "-d", ref, start});
    return true;
  } catch (const Error&) {
    log::ignored_failure("removing the worktree branch " + branch);
    return false;
  }
}

void undo_create(const Worktree& made) {
  try {
    git(made.root, {"worktree", "remove", "--force", made.path});
  } catch (const Error&) {
    log::ignored_failure("removing an unrecorded worktree");
    return;
  }
  if (!made.start_commit.empty()) remove_made_branch(made.root, made.branch, made.start_commit);
}

WorktreeStatus status(const Worktree& worktree) {
  WorktreeStatus out{worktree};
  out.changed_files = text::count_nonblank_lines(git(worktree.path, {"status", "--porcelain"}));
  try {
    const std::string ahead =
        git(worktree.root, {"rev-list", "--count", worktree.base_branch + ".." + worktree.branch});
    out.commits_ahead = parse_count(ahead).value_or(0);
  } catch (const Error&) {
    out.commits_ahead = 0;
  }
  return out;
}

}  // namespace bv::worktree

#include "engineering/worktree.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "changes/checkpoint.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/git_env.hpp"
#include "core/group_activity.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/redact.hpp"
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

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::int64_t> no_progress_ms{std::chrono::milliseconds(kNoProgressLimit).count()};
thread_local const CancelToken* t_stop = nullptr;

// How often a running git's group is looked at.
constexpr std::chrono::milliseconds kLookInterval{250};
// Git that removes what a failed step half made runs on while the call is being cancelled
// (a quit must not leave the half-made worktree), within this bound (a quit ends the program within two seconds).
constexpr std::chrono::seconds kCleanupLimit{1};
// What a repository's configuration names is cut to this many characters in a sentence.
constexpr std::size_t kShownChars = 200;

std::string error_of(const process::Result& r, const std::vector<std::string>& args) {
  std::string err = cleaned(r.err);
  // A merge reports its conflicts on standard output and nothing on standard error.
  if (err.empty()) err = cleaned(r.out);
  if (err.empty()) err = "git " + joined(args) + " failed";
  return err;
}

process::Command command(const fs::path& folder, const std::vector<std::string>& args) {
  process::Command cmd = changeset::git_command(folder, args);
  cmd.env->emplace_back("GIT_TERMINAL_PROMPT=0");
  // Hooks and the repository's drivers are off, but a driver of the user's own or a
  // credential helper could still start children: a stop ends the whole group.
  cmd.own_group = true;
  // On SIGTERM git removes the worktree it was making and the lock files it holds.
  cmd.stop_signal = SIGTERM;
  return cmd;
}

// Git that must finish although the call is being cancelled: it removes what a failed
// step left. Nothing when it failed (what is left is logged by the caller).
std::optional<std::string> cleanup_git(const fs::path& folder, const std::vector<std::string>& args) {
  const cancel::Scope uncancelled(nullptr);
  try {
    process::Command cmd = command(folder, args);
    cmd.timeout = kCleanupLimit;
    const process::Result r = process::run(std::move(cmd));
    if (!r.success() || r.hit_timeout) return std::nullopt;
    return cleaned(r.out);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// A text of the repository's configuration as a sentence shows it: no secret, no line
// break or other control character, not too long.
std::string shown(std::string_view text) {
  std::string out = redact::redact(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return std::string(utf8::take_chars(out, kShownChars));
}

std::string config_value(const fs::path& folder, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"config"};
  all.insert(all.end(), args.begin(), args.end());
  return cleanup_git(folder, all).value_or(std::string());
}

// The Git LFS endpoint of the repository at `folder` as git-lfs finds it: lfs.url (the
// configuration, then the versioned .lfsconfig), the remote's lfsurl, else the remote's
// address with "info/lfs" after it. Empty when none is configured.
std::string lfs_endpoint(const fs::path& folder) {
  for (const std::vector<std::string>& key : {std::vector<std::string>{"--get", "lfs.url"},
                                              std::vector<std::string>{"--blob", "HEAD:.lfsconfig", "--get", "lfs.url"}})
    if (std::string url = config_value(folder, key); !url.empty()) return url;
  std::string remote = config_value(folder, {"--get", "remote.origin.url"}).empty() ? std::string() : "origin";
  if (remote.empty()) {
    const std::string remotes = cleanup_git(folder, {"remote"}).value_or(std::string());
    remote = remotes.substr(0, remotes.find('\n'));
  }
  if (remote.empty()) return {};
  if (std::string url = config_value(folder, {"--get", "remote." + remote + ".lfsurl"}); !url.empty()) return url;
  std::string url = config_value(folder, {"--get", "remote." + remote + ".url"});
  if (!url.starts_with("http://") && !url.starts_with("https://")) return url;
  while (url.ends_with('/')) url.pop_back();
  return url + (url.ends_with(".git") ? "/info/lfs" : ".git/info/lfs");
}

// What a group given up waited on, from its members' command lines.
std::string waited_on(const fs::path& folder, const std::vector<group_activity::Member>& members) {
  std::string remote_url, fetch_remote, program;
  bool lfs = false;
  for (const auto& m : members) {
    if (m.argv.empty()) continue;
    const std::string name = fs::path(m.argv[0]).filename().string();
    if (name == "git-lfs") {
      lfs = true;
    } else if (name.starts_with("git-remote-") && m.argv.size() >= 3) {
      remote_url = m.argv[2];
    } else if (name == "git") {
      // The fetch a partial clone starts for missing objects: "git … fetch <remote> …".
      const auto fetch = std::find(m.argv.begin(), m.argv.end(), "fetch");
      for (auto it = fetch == m.argv.end() ? fetch : std::next(fetch); it != m.argv.end(); ++it)
        if (!it->starts_with("-")) {
          fetch_remote = *it;
          break;
        }
    } else if (name != "sh" && name != "bash" && name != "dash" && program.empty()) {
      program = name;
    }
  }
  if (lfs) {
    const std::string url = lfs_endpoint(folder);
    return url.empty() ? "the Git LFS server" : "the Git LFS server " + shown(url);
  }
  if (remote_url.empty() && !fetch_remote.empty()) {
    remote_url = config_value(folder, {"--get", "remote." + fetch_remote + ".url"});
    if (remote_url.empty()) remote_url = fetch_remote;
  }
  if (!remote_url.empty()) return "the remote " + shown(remote_url);
  if (!program.empty()) return "the program " + shown(program);
  return {};
}

std::string stalled_sentence(const std::string& what, std::chrono::milliseconds limit) {
  const auto seconds = std::max<std::int64_t>(1, (limit.count() + 999) / 1000);
  return "Git made no progress for " + std::to_string(seconds) + " seconds" +
         (what.empty() ? std::string() : " waiting on " + what) + ", so it was stopped";
}

std::string run_git(const fs::path& folder, const std::vector<std::string>& args) {
  const std::chrono::milliseconds limit(no_progress_ms.load());
  process::Result r;
  std::optional<std::vector<group_activity::Member>> stalled;
  try {
    process::Command cmd = command(folder, args);
    // Raised by the watcher below; the running call's cancel (a quit) is seen by the run itself.
    CancelToken end;
    cmd.cancel = &end;
    process::Child child(std::move(cmd));
    const CancelToken* stop = t_stop;
    std::mutex mu;  // guards `done` and `stalled` between this thread and the watcher
    std::condition_variable woken;
    bool done = false;
    std::thread watcher([&] {
      group_activity::Progress progress(child.pid());
      Clock::time_point moved = Clock::now(), next_look = moved;
      std::unique_lock<std::mutex> lock(mu);
      while (!done) {
        woken.wait_for(lock, std::chrono::milliseconds(100));
        if (done) return;
        if (stop && stop->cancelled()) {
          end.cancel();
          return;
        }
        const auto now = Clock::now();
        if (now < next_look) continue;
        next_look = now + kLookInterval;
        if (progress.advanced()) {
          moved = now;
        } else if (now - moved >= limit) {
          stalled = group_activity::members(child.pid());
          end.cancel();
          return;
        }
      }
    });
    struct Join {
      std::mutex& mu;
      std::condition_variable& woken;
      bool& done;
      std::thread& t;
      ~Join() {
        {
          std::lock_guard<std::mutex> lock(mu);
          done = true;
        }
        woken.notify_all();
        t.join();
      }
    } join{mu, woken, done, watcher};
    r = child.wait();
  } catch (const process::SpawnError& e) {
    throw Error(std::string("Could not run git: ") + e.what());
  }
  if (r.cancelled || r.hit_cancel) {
    if (stalled && !cancel::requested()) throw Error(stalled_sentence(waited_on(folder, *stalled), limit));
    throw Error("Git was stopped");
  }
  if (!r.success()) throw Error(error_of(r, args));
  return cleaned(r.out);
}

}  // namespace

void set_no_progress_limit(std::chrono::milliseconds limit) { no_progress_ms.store(limit.count()); }

StopScope::StopScope(const CancelToken* stop) : previous_(t_stop) { t_stop = stop; }
StopScope::~StopScope() { t_stop = previous_; }

std::string git(const fs::path& folder, const std::vector<std::string>& args) { return run_git(folder, args); }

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
    // A checkout given up or stopped half way can leave the folder and Git's record of it,
    // locked as "initializing"; twice forced, git removes both, also when the folder is gone.
    if (!cleanup_git(workspace, {"worktree", "remove", "--force", "--force", utf8::path_text(target)}) &&
        fs::exists(fs::symlink_status(target, ec)))
      log::ignored_failure("removing a half-made worktree");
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
  const std::optional<std::string> listing = cleanup_git(root, {"worktree", "list", "--porcelain"});
  if (!listing) {
    log::ignored_failure("removing the worktree branch " + branch);
    return false;
  }
  for (std::string_view rest = *listing; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (line == "branch " + ref) return false;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  // Deleted only if it still points at `start`: a branch moved since is someone's work.
  if (cleanup_git(root, {"update-ref", "-d", ref, start})) return true;
  log::ignored_failure("removing the worktree branch " + branch);
  return false;
}

void undo_create(const Worktree& made) {
  if (!cleanup_git(made.root, {"worktree", "remove", "--force", made.path})) {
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

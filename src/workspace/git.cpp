#include "workspace/git.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/credential_files.hpp"
#include "core/error.hpp"
#include "core/git_env.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/sensitive.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "workspace/package_manifest.hpp"
#include "workspace/workspace.hpp"

extern char** environ;

namespace bv::workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kInspectChars = 32000;
constexpr std::size_t kFileDiffChars = 24000;
constexpr std::size_t kMaxErrBytes = 64 * 1024;

// Inherited environment with the git settings of every git the system starts.
// Status and diff record the index they refreshed where git itself would, as the user's own
// `git status` does: git takes that lock only if it is free at once and otherwise skips the
// write, so it never waits for the user's git nor leaves a lock behind (an inherited
// GIT_OPTIONAL_LOCKS=0 still turns that off). Writing the index would start the
// repository's post-index-change hook, so hooks are off (inspection_options).
// The pathspec variables go: GIT_LITERAL_PATHSPECS=1 would make the exclusions below
// plain names that exclude nothing; so do variables choosing another repository.
std::vector<std::string> inspection_env() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    if (git_env::selects_repository(entry)) continue;
    if (entry.starts_with("GIT_") && entry.find("_PATHSPECS=") != std::string_view::npos) continue;
    env.emplace_back(entry);
  }
  return git_env::with_variables(std::move(env), git_env::Host::current());
}

std::vector<std::string> inspection_options() {
  std::vector<std::string> options = git_env::forced_options();
  options.insert(options.end(), {"-c", "core.hooksPath=/dev/null"});
  return options;
}

// Status and diff stop at the workspace, also when it is a folder inside a larger
// repository, and leave out what the sensitive-name rule keeps from reads: each name at any
// depth, as a file or a folder, in any case.
std::vector<std::string> workspace_pathspecs() {
  std::vector<std::string> specs = {"."};
  auto exclude = [&](const auto& globs) {
    for (const char* name : globs) {
      specs.push_back(std::string(":(exclude,icase,glob)**/") + name);
      specs.push_back(std::string(":(exclude,icase,glob)**/") + name + "/**");
    }
  };
  exclude(kSensitiveNameGlobs);
  exclude(kKeyFileGlobs);
  exclude(kCredentialFileGlobs);
  return specs;
}

// Runs git with `options` and then `subcommand`, and returns its standard output cut to
// `max_chars` characters; git's own trimmed error text when it fails. Only as many bytes
// as the cut can need are kept. A status or diff hashes files through the clean filter, so
// the repository's own filters are off here as everywhere (core/git_env.hpp).
std::string run_git(const std::vector<std::string>& options, const std::vector<std::string>& subcommand,
                    const fs::path* cwd, std::size_t max_chars, const CancelToken* cancel) {
  process::Command cmd;
  cmd.program = "git";
  cmd.args = options;
  cmd.env = inspection_env();
  if (cwd) cmd.cwd = *cwd;
  cmd.cancel = cancel;
  // Stopped or orphaned, git removes the index lock it may hold before it ends.
  cmd.stop_signal = SIGTERM;
  git_env::RepositoryPrograms programs;
  try {
    programs = git_env::repository_programs(cmd);
  } catch (const process::SpawnError& e) {
    throw Error(e.what());
  } catch (const Error&) {
    if (cancel::requested(cancel)) throw Error("Git inspection cancelled");
    throw;
  }
  cmd.args.insert(cmd.args.end(), subcommand.begin(), subcommand.end());
  cmd.env = git_env::with_settings(std::move(*cmd.env), programs.settings);
  const std::size_t max_out = max_chars * 4 + 4;
  std::string out, err;
  cmd.on_output = [&](process::Stream s, std::string_view chunk) {
    std::string& buf = s == process::Stream::Out ? out : err;
    const std::size_t cap = s == process::Stream::Out ? max_out : kMaxErrBytes;
    if (buf.size() < cap) buf.append(chunk.substr(0, cap - buf.size()));
  };
  process::Result r;
  try {
    r = process::run(std::move(cmd));
  } catch (const process::SpawnError& e) {
    throw Error(e.what());
  }
  if (r.cancelled) throw Error("Git inspection cancelled");
  if (!r.success()) throw Error(std::string(text::trim(utf8::lossy(err))));
  return std::string(utf8::take_chars(utf8::lossy(out), max_chars));
}

bool has_test_script(const fs::path& workspace) {
  auto pkg = package_manifest::read(workspace);
  if (!pkg) return false;
  auto test = pkg->script_text("test");
  return test && !text::trim(*test).empty();
}

}  // namespace

namespace {

std::mutex g_index_uses_mu;  // guards g_index_uses only; never held while a folder's lock is awaited
std::map<std::string, std::weak_ptr<std::timed_mutex>> g_index_uses;

std::shared_ptr<std::timed_mutex> index_mutex_for(const fs::path& folder) {
  std::lock_guard<std::mutex> lock(g_index_uses_mu);
  // Folders nobody holds any more are dropped on the way, so the map stays small.
  for (auto it = g_index_uses.begin(); it != g_index_uses.end();)
    it = it->second.expired() ? g_index_uses.erase(it) : std::next(it);
  auto& slot = g_index_uses[folder.lexically_normal().string()];
  std::shared_ptr<std::timed_mutex> m = slot.lock();
  if (!m) {
    m = std::make_shared<std::timed_mutex>();
    slot = m;
  }
  return m;
}

}  // namespace

GitIndexUse::GitIndexUse(const fs::path& canonical_folder, const CancelToken* cancel)
    : mutex_(index_mutex_for(canonical_folder)), held_(*mutex_, std::defer_lock) {
  while (!held_.try_lock_for(std::chrono::milliseconds(200)))
    if (cancel::requested(cancel)) throw Error("Git was stopped");
}

std::string git_readonly(std::string_view workspace, std::string_view tool, const CancelToken* cancel) {
  const fs::path root = canonical_directory(workspace);
  std::vector<std::string> tail;
  // A submodule is never looked into: git would run a status inside it, with its own filters.
  if (tool == "git_status") tail = {"status", "--short", "--ignore-submodules=all", "--"};
  else if (tool == "git_diff")
    tail = {"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=all", "--relative", "--"};
  else if (tool == "git_branch") tail = {"branch", "--show-current"};
  else if (tool == "git_log") tail = {"log", "-5", "--oneline", "--no-decorate"};
  else throw Error("Unsupported Git inspection");
  if (tool == "git_status" || tool == "git_diff") {
    auto specs = workspace_pathspecs();
    tail.insert(tail.end(), specs.begin(), specs.end());
  }

  std::vector<std::string> options = inspection_options();
  options.push_back("-C");
  options.push_back(root.native());
  std::optional<GitIndexUse> index;
  if (tool == "git_status" || tool == "git_diff") index.emplace(root, cancel);
  return run_git(options, tail, nullptr, kInspectChars, cancel);
}

std::string git_diff_file(const fs::path& workspace, const fs::path& file, const CancelToken* cancel) {
  const auto rel = paths::strip_root(workspace, file);
  if (!rel) throw Error("Diff target is outside workspace");
  std::vector<std::string> options = inspection_options();
  // A file named like ":(exclude)x" is a name, not pathspec magic.
  options.push_back("--literal-pathspecs");
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(workspace, ec);
  const GitIndexUse index(ec ? workspace : folder, cancel);
  return run_git(options, {"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=all", "--", rel->native()}, &workspace,
                 kFileDiffChars, cancel);
}

std::optional<Verification> suggested_verification(const fs::path& workspace, const fs::path& changed) {
  const bool rust = changed.extension() == ".rs";
  std::optional<std::string> manifest;
  std::error_code ec;
  if (fs::exists(workspace / "Cargo.toml", ec)) manifest = "Cargo.toml";
  else if (fs::exists(workspace / "src-tauri/Cargo.toml", ec)) manifest = "src-tauri/Cargo.toml";
  auto cargo = [&] { return Verification{"cargo", {"test", "--manifest-path", *manifest}}; };
  if (rust && manifest) return cargo();
  if (has_test_script(workspace)) return Verification{"npm", {"run", "test"}};
  if (manifest) return cargo();
  return std::nullopt;
}

}  // namespace bv::workspace

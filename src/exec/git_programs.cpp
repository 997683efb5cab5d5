#include "exec/git_programs.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "core/error.hpp"
#include "core/git_env.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "exec/command_arguments.hpp"
#include "exec/git_rules.hpp"
#include "exec/policy.hpp"
#include "exec/runner.hpp"

namespace bv::permissions {
namespace fs = std::filesystem;

namespace {

// A program's text on a card is cut here; the setting's name always shows whole.
constexpr std::size_t kShownChars = 300;

// The hooks git knows by name; a file of any other name in the folder never runs.
constexpr std::string_view kHookNames[] = {
    "applypatch-msg", "pre-applypatch", "post-applypatch", "pre-commit", "pre-merge-commit", "prepare-commit-msg",
    "commit-msg", "post-commit", "pre-rebase", "post-checkout", "post-merge", "pre-push", "pre-receive", "update",
    "proc-receive", "post-receive", "post-update", "reference-transaction", "push-to-checkout", "pre-auto-gc",
    "post-rewrite", "sendemail-validate", "fsmonitor-watchman", "p4-changelist", "p4-prepare-changelist",
    "p4-post-changelist", "p4-pre-submit", "post-index-change"};

// The arguments before the subcommand: git's own options, which choose the repository.
std::vector<std::string> global_options(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (a.empty() || a[0] != '-') break;
    out.push_back(a);
  }
  return out;
}

std::optional<std::string> subcommand(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.empty()) return std::nullopt;
    if (a[0] != '-') return a;
  }
  return std::nullopt;
}

// What every git the runner starts for read-only inspection is given first: the options of
// the system's own git, and no hook (status writes a refreshed index, which starts
// post-index-change).
std::vector<std::string> read_only_options() {
  std::vector<std::string> options = git_env::forced_options();
  options.insert(options.end(), {"-c", "core.hooksPath=/dev/null"});
  return options;
}

// The configuration entries that may name a program.
const std::vector<std::string> kListing = {
    "config", "-z", "--show-scope", "--get-regexp",
    "^(filter|merge|diff|gpg|core|sequence|credential|lfs|alias|man|browser)\\."};

// `git` (its program, leading options, folder and environment) with `arguments` added;
// nothing when git cannot start (the command itself reports that).
std::optional<process::Result> run_git(process::Command git, const std::vector<std::string>& arguments) {
  git.args.insert(git.args.end(), arguments.begin(), arguments.end());
  git.input.reset();
  git.on_output = nullptr;
  try {
    return process::run(std::move(git));
  } catch (const process::SpawnError&) {
    return std::nullopt;
  }
}

struct Entry {
  std::string scope, key, value;
};

// The output of `git config -z --show-scope --get-regexp`: "scope" NUL "key" [LF "value"] NUL.
std::vector<Entry> parse_listing(std::string_view listing) {
  std::vector<Entry> out;
  while (!listing.empty()) {
    const std::size_t scope_end = listing.find('\0');
    if (scope_end == std::string_view::npos) break;
    Entry e;
    e.scope = listing.substr(0, scope_end);
    listing.remove_prefix(scope_end + 1);
    const std::size_t end = std::min(listing.find('\0'), listing.size());
    const std::string_view item = listing.substr(0, end);
    listing.remove_prefix(std::min(end + 1, listing.size()));
    const std::size_t line = item.find('\n');
    e.key = item.substr(0, line);
    if (line != std::string_view::npos) e.value = item.substr(line + 1);
    out.push_back(std::move(e));
  }
  return out;
}

// The configuration entries of kListing for `git`; none outside a repository or when git
// cannot start. Throws bv::Error with git's text when it cannot read the configuration.
std::vector<Entry> listed_entries(process::Command git) {
  const std::optional<process::Result> r = run_git(std::move(git), kListing);
  if (!r || (r->exit_code == 1 && r->out.empty())) return {};
  if (r->cancelled || r->hit_cancel) throw Error("Git was stopped");
  if (!r->success()) {
    const std::string err(text::trim(utf8::lossy(r->err)));
    throw Error(err.empty() ? std::string("Could not read the repository's configuration") : err);
  }
  return parse_listing(r->out);
}

// System, global and command-line entries are the user's own; every other scope came with
// the repository.
bool from_repository(const Entry& e) { return e.scope != "system" && e.scope != "global" && e.scope != "command"; }

// Keys as git prints them: section and variable lower-cased, a subsection as written.
bool names_program(std::string_view key) {
  const std::size_t first = key.find('.');
  const std::size_t last = key.rfind('.');
  if (first == std::string_view::npos) return false;
  const std::string_view section = key.substr(0, first);
  const std::string_view variable = key.substr(last + 1);
  const bool sub = last > first;  // has a subsection
  if (section == "filter") return sub && (variable == "clean" || variable == "smudge" || variable == "process");
  if (section == "merge") return sub && variable == "driver";
  if (section == "diff") return sub ? variable == "textconv" || variable == "command" : variable == "external";
  if (section == "gpg") return variable == "program" || variable == "defaultkeycommand";
  if (section == "sequence") return !sub && variable == "editor";
  if (section == "credential") return variable == "helper";
  if (section == "man" || section == "browser") return sub && (variable == "cmd" || variable == "path");
  if (section == "core")
    return !sub && (variable == "hookspath" || variable == "sshcommand" || variable == "editor" || variable == "askpass");
  if (section == "lfs")
    return (key.starts_with("lfs.customtransfer.") && variable == "path") ||
           key == "lfs.standalonetransferagent" ||
           (key.starts_with("lfs.extension.") && (variable == "clean" || variable == "smudge"));
  return false;
}

std::string shown(std::string_view value) {
  std::string text = utf8::lossy(value);
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  const std::string_view cut = utf8::take_chars(text, kShownChars);
  return cut.size() < text.size() ? std::string(cut) + "\u2026" : text;
}

// A hook's path as the card shows it: inside the workspace relative to it.
std::string hook_text(const fs::path& workspace, const fs::path& hook) {
  if (const auto inside = paths::strip_root(workspace, hook.lexically_normal())) return utf8::path_text(*inside);
  return utf8::path_text(hook.lexically_normal());
}

bool runnable(const fs::path& file) {
  std::error_code ec;
  return fs::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
}

}  // namespace

bool is_read_only_git(std::string_view program, const std::vector<std::string>& args) {
  return policy::known_by_name(program) && policy::program_name(program) == "git" &&
         policy::assess_git(args).level == policy::RiskLevel::R0;
}

void confine_read_only_git(process::Command& command) {
  // The listings read the repository the command's own options choose.
  process::Command git;
  git.program = command.program;
  git.args = read_only_options();
  const auto options = global_options(command.args);
  git.args.insert(git.args.end(), options.begin(), options.end());
  git.env = command.env;
  git.cwd = command.cwd;
  git.cancel = command.cancel;
  git.timeout = command.timeout;
  std::vector<git_env::Setting> settings = git_env::repository_programs(git).settings;
  // An empty textconv is a program git fails to start; cat shows the file as it is.
  for (auto& [key, value] : settings)
    if (value.empty() && key.starts_with("diff.") && key.ends_with(".textconv")) value = "cat";

  // Every other program the repository's configuration names goes too (its man and web
  // viewers, editors); hooks are off altogether.
  const std::vector<Entry> entries = listed_entries(std::move(git));
  for (const Entry& e : entries) {
    if (!from_repository(e) || !names_program(e.key) || e.key.starts_with("filter.") ||
        e.key.starts_with("merge.") || e.key == "core.hookspath")
      continue;
    if (std::any_of(settings.begin(), settings.end(), [&](const git_env::Setting& s) { return s.first == e.key; }))
      continue;
    std::string users;
    for (const Entry& u : entries)
      if (!from_repository(u) && u.key == e.key) users = u.value;
    settings.emplace_back(e.key, users);
  }

  std::vector<std::string> args = read_only_options();
  args.insert(args.end(), command.args.begin(), command.args.end());
  // An emptied diff.external is a program git fails to start, so the commands that show
  // diffs are told to use git's own.
  const auto sub = std::find_if(args.begin() + static_cast<std::ptrdiff_t>(read_only_options().size() + options.size()),
                                args.end(), [](const std::string& a) { return !a.empty() && a[0] != '-'; });
  if (sub != args.end() && policy::one_of(*sub, {"diff", "show", "log", "whatchanged"}))
    args.insert(sub + 1, "--no-ext-diff");
  command.args = std::move(args);
  std::vector<std::string> env = command.env.value_or(std::vector<std::string>{});
  // Inspection takes no optional lock, so it writes no refreshed index either.
  std::erase_if(env, [](const std::string& v) { return v.starts_with("GIT_OPTIONAL_LOCKS="); });
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  command.env = git_env::with_settings(std::move(env), settings);
}

std::vector<std::string> repository_programs(const fs::path& workspace, std::string_view program,
                                             const std::vector<std::string>& args) {
  if (policy::program_name(program) != "git" || is_read_only_git(program, args)) return {};
  const auto sub = subcommand(args);
  process::Command git;
  // The listing is read with the search path's git: a git given as a path is a file that
  // must not run before its card.
  git.program = "git";
  git.args = git_env::forced_options();
  const auto options = global_options(args);
  git.args.insert(git.args.end(), options.begin(), options.end());
  git.cwd = workspace;
  apply_restricted_environment(git, workspace);

  std::vector<std::string> lines;
  std::vector<Entry> entries;
  try {
    entries = listed_entries(git);
  } catch (const Error& e) {
    lines.push_back("configuration: " + shown(e.what()));
    return lines;
  }

  // The last core.hooksPath wins, as it does for git. An absolute folder of the user's own
  // configuration holds the user's hooks; a relative one is a folder of the repository.
  const Entry* hooks_path = nullptr;
  for (const Entry& e : entries)
    if (e.key == "core.hookspath") hooks_path = &e;
  const bool users_hooks = hooks_path && !from_repository(*hooks_path) && hooks_path->value.starts_with('/');

  for (const Entry& e : entries) {
    if (e.key.starts_with("alias.")) {
      // Only the alias this command calls; one that runs a shell command, or that came with
      // the repository (it may carry -c options of its own).
      if (sub && e.key.substr(6) == *sub && (e.value.starts_with('!') || from_repository(e)))
        lines.push_back(e.key + ": " + shown(e.value));
      continue;
    }
    if (from_repository(e) && names_program(e.key) && !e.value.empty()) lines.push_back(e.key + ": " + shown(e.value));
  }

  if (!users_hooks) {
    const auto folder = run_git(std::move(git), {"rev-parse", "--git-path", "hooks"});
    const std::string text = folder && folder->success() ? std::string(text::trim(folder->out)) : std::string();
    if (!text.empty()) {
      fs::path hooks(text);
      if (hooks.is_relative()) hooks = workspace / hooks;
      for (std::string_view name : kHookNames) {
        const fs::path hook = hooks / name;
        if (runnable(hook)) lines.push_back("hook " + std::string(name) + ": " + hook_text(workspace, hook));
      }
    }
  }
  return lines;
}

std::string repository_program_reason(const std::string& line) { return "May start " + line; }

}  // namespace bv::permissions

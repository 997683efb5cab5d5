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

// The arguments before the subcommand: git's own options and their values, which choose the
// repository.
std::vector<std::string> global_options(const std::vector<std::string>& args) {
  const auto sub = policy::read_git_command_line(args).subcommand;
  return {args.begin(), args.begin() + static_cast<std::ptrdiff_t>(sub.value_or(args.size()))};
}

std::optional<std::string> subcommand(const std::vector<std::string>& args) {
  if (const auto sub = policy::read_git_command_line(args).subcommand) return args[*sub];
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
    "^(filter|merge|diff|gpg|core|sequence|credential|lfs|alias|man|browser|remote|protocol|url|submodule)\\."};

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

using Entry = git_env::ConfigEntry;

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
  return git_env::config_entries(r->out);
}

bool from_repository(const Entry& e) { return git_env::from_repository(e.scope); }

// Keys as git prints them: section and variable lower-cased, a subsection as written.
bool names_program(std::string_view key, std::string_view value) {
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
    return !sub && (variable == "hookspath" || variable == "sshcommand" || variable == "editor" ||
                    variable == "askpass" || variable == "gitproxy");
  // The programs of the remote side, a remote helper, and what chooses a transport that runs
  // a command (ext::, a URL rewritten to one).
  if (section == "remote") return sub && (variable == "uploadpack" || variable == "receivepack" || variable == "vcs");
  if (section == "protocol") return variable == "allow";
  if (section == "url") return sub && (variable == "insteadof" || variable == "pushinsteadof");
  if (section == "submodule") return sub && variable == "update" && value.starts_with('!');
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
    if (!from_repository(e) || !names_program(e.key, e.value) || e.key.starts_with("filter.") ||
        e.key.starts_with("merge.") || e.key == "core.hookspath")
      continue;
    // Lists that a later entry cannot empty (a proxy, URL rewrites), a remote helper and a
    // submodule's update command only matter to a transport, and the environment below
    // allows none. A transport the repository allows is refused all the same.
    if (e.key.starts_with("url.") || e.key == "core.gitproxy" || e.key.starts_with("submodule.") ||
        (e.key.starts_with("remote.") && e.key.ends_with(".vcs")))
      continue;
    if (e.key.starts_with("protocol.")) {
      settings.emplace_back(e.key, "never");
      continue;
    }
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
  if (options.size() < command.args.size()) {
    const auto sub = args.begin() + static_cast<std::ptrdiff_t>(read_only_options().size() + options.size());
    if (policy::one_of(*sub, {"diff", "show", "log", "whatchanged"})) args.insert(sub + 1, "--no-ext-diff");
  }
  command.args = std::move(args);
  std::vector<std::string> env = command.env.value_or(std::vector<std::string>{});
  // Inspection takes no optional lock, so it writes no refreshed index either. It reaches no
  // remote either (a partial clone fetches missing objects on its own): an empty allow list
  // refuses every transport, whatever the configuration allows, and an empty proxy command
  // outranks every core.gitProxy.
  std::erase_if(env, [](const std::string& v) {
    return v.starts_with("GIT_OPTIONAL_LOCKS=") || v.starts_with("GIT_ALLOW_PROTOCOL=") ||
           v.starts_with("GIT_PROXY_COMMAND=");
  });
  env.insert(env.end(), {"GIT_OPTIONAL_LOCKS=0", "GIT_ALLOW_PROTOCOL=", "GIT_PROXY_COMMAND="});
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

  std::vector<std::string> lines;
  std::vector<Entry> entries;
  try {
    apply_restricted_environment(git, workspace);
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
    if (from_repository(e) && names_program(e.key, e.value) && !e.value.empty()) lines.push_back(e.key + ": " + shown(e.value));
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

#pragma once
// What every git the system starts is given, so that files in a workspace never configure
// it. Git reads its "global" configuration through HOME, and the restricted runner sets
// HOME to the workspace: a committed .gitconfig or .config/git/config could otherwise name
// a monitor, an external diff or a pager for git to run.
#include <optional>
#include <string>
#include <vector>

namespace bv::git_env {

// The application's own variables the settings come from.
struct Host {
  std::optional<std::string> home, xdg_config_home;
  static Host current();
};

// The user's global git configuration file: ~/.gitconfig, else $XDG_CONFIG_HOME/git/config
// (~/.config/git/config without that variable) when it exists, else /dev/null. Only
// absolute values of HOME and XDG_CONFIG_HOME count.
std::string global_config(const Host& host);

// The configuration folder of the application: its own XDG_CONFIG_HOME, else HOME/.config,
// else /dev/null (no folder at all, so nothing can be read below it).
std::string config_home(const Host& host);

// "NAME=value" entries for the environment of any git the system starts, directly or
// through a command it runs: GIT_CONFIG_GLOBAL and XDG_CONFIG_HOME as above, and through
// GIT_CONFIG_COUNT core.fsmonitor=false and core.pager=cat, which outrank every file.
// diff.external is not among them: git takes an empty value for a program to run, so a
// user's own `git diff` would fail (the system's own diffs pass --no-ext-diff).
std::vector<std::string> variables(const Host& host);

// `env` with the variables above in place of any it has of the same names; inherited
// GIT_CONFIG_KEY_n and GIT_CONFIG_VALUE_n entries go too, as the count no longer fits them.
std::vector<std::string> with_variables(std::vector<std::string> env, const Host& host);

// The options that start the arguments of a git the system runs itself:
// -c core.fsmonitor=false -c diff.external= -c core.pager=cat.
std::vector<std::string> forced_options();

}  // namespace bv::git_env

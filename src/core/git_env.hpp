#pragma once
// What every git the system starts is given, so that files in a workspace never configure
// it. Git reads its "global" configuration through HOME, and the restricted runner sets
// HOME to the workspace: a committed .gitconfig or .config/git/config could otherwise name
// a monitor, an external diff or a pager for git to run.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process.hpp"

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
// -c core.fsmonitor=false -c diff.external= -c core.pager=cat, and no signing program
// (commit.gpgSign, tag.gpgSign and merge.verifySignatures false).
std::vector<std::string> forced_options();

// A repository's own configuration (.git/config, config.worktree and the files they include)
// comes with the repository like its files: a filter or merge driver it names would run,
// unapproved, whenever git the system starts checks out, stages or merges a file that the
// attributes give to it. Such git runs with these turned off; a driver of the user's own
// (global or system) configuration of the same name is put back in its place.
using Setting = std::pair<std::string, std::string>;

struct RepositoryPrograms {
  // Configuration entries for the command, in order: for each filter the repository
  // defines, each of smudge, clean and process that it sets (the user's value or empty)
  // and required (false when a program goes, else the user's value where the repository
  // sets it); for each merge driver, driver (the user's value or empty, which makes a
  // merge that needs it fail rather than run anything).
  std::vector<Setting> settings;
  // The filters that git would run a program for on checkout or staging and no longer
  // runs any for, so that a file they apply to would be checked out or staged other than
  // the repository means. Sorted.
  std::vector<std::string> turned_off_filters;
};

// The arguments after git's options that list what `programs_from_listing` reads.
std::vector<std::string> listing_arguments();

// The programs in the output of `git config -z --show-scope --get-regexp` (listing_arguments).
RepositoryPrograms programs_from_listing(std::string_view listing);

// Runs `git` (git with its options, environment and folder, its subcommand still to come)
// with listing_arguments(): reading configuration starts no program. No entries for a
// folder outside any repository. Throws process::SpawnError when git cannot start,
// bv::Error with git's own text when the configuration cannot be read (the command itself
// would fail the same way), or "Git was stopped" after the command's or the thread's cancel.
RepositoryPrograms repository_programs(process::Command git);

// `env` with `settings` added to its GIT_CONFIG_COUNT entries (those of `variables`), so
// that they outrank every configuration file; a key may hold any character.
std::vector<std::string> with_settings(std::vector<std::string> env, const std::vector<Setting>& settings);

}  // namespace bv::git_env

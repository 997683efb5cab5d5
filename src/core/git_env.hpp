#pragma once
// What every git the system starts is given, so that files in a workspace never configure
// it. Git reads the user's own configuration (~/.gitconfig and the XDG file, with their
// includes and "~" in paths) through HOME, which is the user's real home for every git
// the system starts, never the workspace.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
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

// The configuration folder of the application: its own XDG_CONFIG_HOME, else HOME/.config,
// else /dev/null (no folder at all, so nothing can be read below it).
std::string config_home(const Host& host);

// "NAME=value" entries for the environment of any git the system starts, directly or
// through a command it runs: XDG_CONFIG_HOME as above; GIT_CONFIG_GLOBAL=/dev/null only
// without an absolute HOME, where git would find no file of the user's and a relative HOME
// would lead into the workspace; and through GIT_CONFIG_COUNT core.fsmonitor=false and
// core.pager=cat, which outrank every file.
// diff.external is not among them: git takes an empty value for a program to run, so a
// user's own `git diff` would fail (the system's own diffs pass --no-ext-diff).
std::vector<std::string> variables(const Host& host);

// `env` with the variables above in place of any it has of the same names (an inherited
// GIT_CONFIG_GLOBAL goes too, so git reads the files HOME leads to); inherited
// GIT_CONFIG_KEY_n and GIT_CONFIG_VALUE_n entries go too, as the count no longer fits them.
std::vector<std::string> with_variables(std::vector<std::string> env, const Host& host);

using Setting = std::pair<std::string, std::string>;

// Settings of every git the system runs itself, and of git commands rated read-only: no
// monitor or pager program, no signing or signature check (commit.gpgSign, tag.gpgSign,
// merge.verifySignatures and log.showSignature false), and no look into submodules
// (submodule.recurse=false, diff.ignoreSubmodules=all, status.submoduleSummary=false).
// A submodule's own .gitmodules entry outranks diff.ignoreSubmodules: `status` and `diff`
// also take --ignore-submodules=all, and repository_programs turns off the submodules'
// programs for the rest.
std::vector<Setting> forced_settings();

// forced_settings() as "-c key=value" options, and -c diff.external= (the system's own
// diffs pass --no-ext-diff as well).
std::vector<std::string> forced_options();

// Whether a "NAME=value" entry chooses another repository, work tree, index or object store
// (GIT_DIR, GIT_WORK_TREE, …): git the system runs finds the repository from its folder.
bool selects_repository(std::string_view entry);

// Git is not run for a workspace whose git folder lies elsewhere (see repository_programs).
inline constexpr std::string_view kOutsideGitFolder = "The workspace's Git folder lies outside it";

// A repository's own configuration (.git/config, config.worktree and the files they include)
// comes with the repository like its files: a filter or merge driver it names would run,
// unapproved, whenever git the system starts checks out, stages or merges a file that the
// attributes give to it. Such git runs with these turned off; a driver of the user's own
// (global or system) configuration of the same name is put back in its place.
struct RepositoryPrograms {
  // Configuration entries for the command, in order: for each filter the repository
  // defines, each of smudge, clean and process that it sets (the user's value or empty)
  // and required (false when a program goes, else the user's value where the repository
  // sets it); for each merge driver, driver (the user's value or empty, which makes a
  // merge that needs it fail rather than run anything). Then each other key the repository
  // sets that names a program, with the user's value or a stand-in that starts nothing of
  // the repository's: diff.external and diff.<driver>.textconv and .command (empty),
  // gpg.program and gpg.<format>.program (git's default gpg, gpgsm or ssh-keygen),
  // gpg.ssh.defaultKeyCommand and core.askPass (empty), core.sshCommand (ssh), git-lfs's
  // transfer agents (any key holding "customtransfer" or "standalonetransferagent") and
  // lfs.extension.* (empty, so git-lfs runs no agent and only the user's own extensions);
  // a credential helper list is emptied and the user's own helpers added back.
  std::vector<Setting> settings;
  // The filters that git would run a program for on checkout or staging and no longer
  // runs any for, so that a file they apply to would be checked out or staged other than
  // the repository means. Of the repository itself, not its submodules. Sorted.
  std::vector<std::string> turned_off_filters;
  // The index git reads for the command's work tree; nothing outside one.
  std::optional<std::filesystem::path> index;
};

// The arguments after git's options that list the configuration, with where each entry comes
// from.
std::vector<std::string> listing_arguments();

// One entry of git's configuration as `git config -z --show-scope` lists it: the scope
// ("system", "global", "local", "worktree", "command", …), the key with its section and
// variable in lower case (a subsection as written), and the value (empty when it has none).
struct ConfigEntry {
  std::string scope, key, value;
};

// The entries of such a listing, in order: each is "scope" NUL "key" [LF "value"] NUL.
std::vector<ConfigEntry> config_entries(std::string_view listing);

// Whether an entry came with the repository: system, global and command-line entries are the
// user's own.
bool from_repository(std::string_view scope);

// The programs in the output of `git config -z --show-scope --list` (listing_arguments),
// of one repository or of several one after the other.
RepositoryPrograms programs_from_listing(std::string_view listing);

// The one check and reading before git the system runs for a workspace: `git` is git with
// its options, environment and folder, its subcommand still to come. Any variable choosing
// another repository (selects_repository) is left out here and must be left out of the
// command too. Then:
// - Refuses (bv::Error kOutsideGitFolder) a work tree whose git folder lies outside it,
//   through a ".git" file or a repository-scope core.worktree naming another folder, unless
//   git made that folder for a linked worktree of the repository, or it is a submodule's
//   folder in the "modules" of a superproject that contains the work tree (and passes the
//   same check).
// - Reads the configuration of the repository and of every checked-out submodule below it
//   (git looks into those and runs their own filters): reading starts no program.
// Give the command forced_options() (or forced_settings()) and the result's settings through
// with_settings. No entries for a folder outside any repository. Throws
// process::SpawnError when git cannot start, bv::Error with git's own text when the
// configuration cannot be read (the command itself would fail the same way), a sentence
// for more than 256 submodules, or "Git was stopped" after the command's or the thread's
// cancel.
// What it learns is kept (a few dozen commands' worth) and answered again without starting
// git while every file it depended on has the same identity, size and times: the
// configuration files with their includes (each resolved where git reads it, from the file
// git read it in), the index, HEAD, the ".git" entries git's search passes, and each
// submodule's; every link on the way to one is watched as well as where it leads. Where that
// cannot be shown (an include of another user's home or of "%(prefix)", a relative one of
// unknown origin, a superproject's state) nothing is kept and each git learns afresh. A file
// changed within the settle time before the learning began could differ unseen at equal
// times, so such a learning is not kept.
RepositoryPrograms repository_programs(process::Command git);

// While one lives on a thread, repository_programs answers a command it already answered
// there from that answer while every file it depended on keeps its stamp (a stat each,
// checked before each git): a repository written a moment ago is read once in an
// operation (a checkpoint, a merge), not before each git, and one changed meanwhile is read
// again. Scopes nest; the outermost holds the answers.
class LearningScope {
public:
  LearningScope();
  ~LearningScope();
  LearningScope(const LearningScope&) = delete;
  LearningScope& operator=(const LearningScope&) = delete;

  // The outermost scope on this thread, or null.
  static LearningScope* current();

  // Makes `scope` (another thread's, which outlives this) the one of this thread while it
  // lives: an operation's gits run on a helper thread read what the operation learned.
  class Join {
  public:
    explicit Join(LearningScope* scope);
    ~Join();
    Join(const Join&) = delete;
    Join& operator=(const Join&) = delete;

  private:
    LearningScope* previous_;
  };

  struct Answer;

private:
  friend RepositoryPrograms repository_programs(process::Command git);
  friend void index_refreshed(const std::filesystem::path&, const struct stat&, const struct stat&);
  std::mutex mu_;
  std::vector<Answer> answers_;
  bool outermost_;
};

// The program replaced the index at `index`, which had the identity and times `before`, by
// a refresh of it (the same entries, new stat data) written to the file `after` names: what
// was learned from the index as it was holds for it as it is now, so the next git does not
// list it again. Nothing changes unless the index there is still that file.
void index_refreshed(const std::filesystem::path& index, const struct stat& before, const struct stat& after);

// The settle time above, two seconds unless set. Tests that count the git processes of
// files they have just written set zero.
void set_settle_time(std::chrono::nanoseconds settle);

// For git whose command line is not the system's own (a command the policy rates
// read-only): `env` without the variables choosing another repository, with variables(host)
// and, counted after them, forced_settings() and the repository_programs() settings of the
// repository at `folder`. Throws as repository_programs.
std::vector<std::string> repository_environment(std::vector<std::string> env, const Host& host,
                                                const std::filesystem::path& folder);

// `env` with `settings` added to its GIT_CONFIG_COUNT entries (those of `variables`), so
// that they outrank every configuration file; a key may hold any character.
std::vector<std::string> with_settings(std::vector<std::string> env, const std::vector<Setting>& settings);

}  // namespace bv::git_env

#pragma once
// Objective worktrees: a Git worktree and branch of their own for one objective, made
// under the application's data folder, so the engine's edits reach the user's working
// tree only when the user integrates them. Everything here runs the `git` program;
// nothing parses Git's files.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/json.hpp"

namespace bv::worktree {

inline constexpr std::string_view kBranchPrefix = "brindlecot/";
// What a filter the repository's own configuration runs stands in the way of
// (changeset::refuse_turned_off_filters).
inline constexpr std::string_view kWorktreeWork = "work in a worktree";

// The folder resolved through the file system; the system's text when it cannot be.
std::filesystem::path real_path(const std::filesystem::path& path);

// The remembered worktree of one objective. Paths are canonical, as lossy text.
struct Worktree {
  std::string root;         // the repository's top folder
  std::string path;         // the worktree folder
  std::string branch;       // "brindlecot/" and the objective's suffix
  std::string base_branch;  // what the repository had checked out when the worktree was made
  // The commit the branch was made at; set by create only, not part of the record.
  std::string start_commit{};

  Json to_json() const;  // {"root", "path", "branch", "baseBranch"}
  // Nothing when `text` is not such a record (unknown keys are ignored).
  static std::optional<Worktree> parse(std::string_view text);
};

struct WorktreeStatus {
  Worktree worktree;
  std::uint64_t changed_files = 0;  // non-blank lines of `git status --porcelain`
  std::uint64_t commits_ahead = 0;  // on the branch and not on the base; 0 when Git cannot tell

  Json to_json() const;  // the worktree's keys, then "changedFiles", "commitsAhead"
};

// How long worktree git may go without progress (reading, writing or computing, its
// children included) before it is given up: a checkout through Git LFS whose server never
// answers, or the fetch a partial clone makes for missing objects, would otherwise wait
// without end.
inline constexpr std::chrono::seconds kNoProgressLimit{60};
// Sets that bound for the whole process (tests shorten it); kNoProgressLimit until set.
void set_no_progress_limit(std::chrono::milliseconds limit);

// While one lives on a thread, worktree git there also ends when `stop` is raised (the
// user's stop of a worktree command), as it does on the running call's cancel. `stop`
// must outlive the scope; scopes nest.
class StopScope {
public:
  explicit StopScope(const CancelToken* stop);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

private:
  const CancelToken* previous_;
};

// Runs `git -C folder args…` as checkpoint git runs (no hook or monitor program, no filter,
// merge driver or signing program the repository's own configuration names, none of the
// repository-selecting variables, standard input from /dev/null), never prompting for
// credentials, in a process group of its own that the running call's cancel, a StopScope's
// stop and the bound above end (with SIGTERM first, on which git removes the worktree it
// was making and its lock files). Returns the trimmed standard output. Throws bv::Error:
// "Could not run git: {}", Git's trimmed error output (its standard output when that is
// empty, as for a merge's conflicts), "git {} failed" when both are empty, "Git was
// stopped" after a cancel or a stop, or, past the bound, "Git made no progress for {}
// seconds waiting on {}, so it was stopped" naming what it waited on: "the Git LFS server
// {url}" (the endpoint git-lfs uses), "the remote {url}", "the program {name}" (a filter),
// or the shorter "Git made no progress for {} seconds, so it was stopped".
std::string git(const std::filesystem::path& folder, const std::vector<std::string>& args);

// The first 8 ASCII letters and digits of the objective id, others skipped.
std::string suffix(std::string_view objective_id);
// "brindlecot/" and the suffix.
std::string branch_name(std::string_view objective_id);

// Creates the worktree of `objective_id` for the repository whose top folder is
// `workspace`, as "<repository name>-<suffix>" under `worktrees_dir`, on a new branch from
// HEAD. Throws bv::Error: "The workspace's Git folder lies outside it" (a .git file or
// core.worktree naming another repository's), "The workspace is not a Git repository; worktrees need Git",
// "Open the repository root as the workspace to use a worktree", "The repository has no
// commits yet; commit once before using a worktree", "This repository's own configuration
// runs filter.{name}; remove it to work in a worktree" when a file of HEAD would be checked
// out without that filter, "{} already exists", Git's message (or git's sentences above,
// when the checkout waited without progress or was stopped) or the system's text. When
// adding the worktree fails, what it half made goes again: the folder and Git's record of it
// (also one still locked as "initializing"), then the branch (see remove_made_branch), so a
// retry can make them; a branch of that name that was there before is never touched.
Worktree create(const std::filesystem::path& workspace, std::string_view objective_id,
                const std::filesystem::path& worktrees_dir);

// Deletes `branch` of the repository at `root` only while it still points at `start` and
// no worktree has it checked out; false when it was left (or Git could not tell).
bool remove_made_branch(const std::filesystem::path& root, const std::string& branch, const std::string& start);

// Undoes a create whose worktree was not recorded: removes the worktree folder, then its
// branch as remove_made_branch does. Failures are logged, never thrown.
void undo_create(const Worktree& made);

// The worktree's changed files and its commits ahead of the base. Throws Git's message
// when the status cannot be read (for example when the folder is gone).
WorktreeStatus status(const Worktree& worktree);

}  // namespace bv::worktree

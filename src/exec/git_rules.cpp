#include "exec/git_rules.hpp"

#include <algorithm>

#include "exec/command_arguments.hpp"

namespace bv::policy {

RiskAssessment assess_git(const Args& args) {
  for (const auto& a : args) {
    if (a.empty() || a[0] != '-') break;
    if (a == "-c" || a.starts_with("--exec-path") || a.starts_with("--config-env"))
      return RiskAssessment::make(RiskLevel::R4, CommandClass::SystemChange, "shell",
                                  "git -c/--exec-path can execute arbitrary programs");
  }
  std::optional<std::string_view> sub;
  for (const auto& a : args) {
    if (a.empty()) break;
    if (a[0] != '-') {
      sub = a;
      break;
    }
  }

  auto unrecognised = [] {
    return RiskAssessment::make(RiskLevel::R3, CommandClass::ExternalSideEffect, "unknown_program",
                                "Unrecognized Git subcommand");
  };
  auto local = [] {
    return RiskAssessment::make(RiskLevel::R1, CommandClass::LocalSafeWrite, "git_local",
                                "Local Git change that is recoverable");
  };
  auto lists = [] {
    return RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "read", "Lists Git references");
  };
  auto destructive = [](const char* reason) {
    return RiskAssessment::make(RiskLevel::R5, CommandClass::Destructive, "destructive", reason);
  };
  const bool listing = args.size() == 1 || has_any(args, {"--list", "-l", "-v", "-a"}) ||
                       one_of(arg_at(args, 1), {"list", "show"});
  if (!sub) return unrecognised();
  const std::string_view s = *sub;

  // reflog expire and delete drop the entries that make lost work recoverable.
  if (s == "reflog" && (has(args, "expire") || has(args, "delete")))
    return destructive("Rewrites or prunes Git history");
  if (one_of(s, {"diff", "show", "grep", "help", "blame", "status", "reflog", "log", "rev-parse", "ls-tree", "version",
                 "ls-files", "shortlog", "describe", "cat-file", "whatchanged", "for-each-ref", "merge-base"})) {
    if (any_starts(args, "--output") || any_starts(args, "--ext-diff") ||
        std::any_of(args.begin(), args.end(), [](const std::string& a) { return long_option_is(a, "--ext-diff", 5); }))
      return RiskAssessment::make(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write",
                                  "git output option writes files");
    // grep -O hands every matching file to a program of the caller's choosing.
    if (s == "grep" && (any_bundle_has(args, 'O', "efABCm") ||
                        std::any_of(args.begin(), args.end(), [](const std::string& a) {
                          return long_option_is(a, "--open-files-in-pager", 4);
                        })))
      return RiskAssessment::make(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write",
                                  "git grep -O runs a program on the matches");
    return RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "read", "Read-only Git inspection");
  }
  if (one_of(s, {"mv", "rm", "am", "add", "init", "merge", "apply", "notes", "submodule", "commit", "switch", "revert",
                 "cherry-pick"}))
    return local();
  if (s == "stash") {
    // A bare stash (or stash -a) puts the working-tree changes away: it only lists
    // when asked to.
    return one_of(arg_at(args, 1), {"list", "show"}) ? lists() : local();
  }
  if (s == "tag") {
    // -a, -s and -m make a tag (and may open an editor); "list" and "show" are tag names.
    bool creates = has_any(args, {"-a", "-s", "-m", "-f", "-d", "-u", "-F", "--annotate", "--sign", "--force",
                                  "--delete", "--message", "--file"});
    bool lists_tags = args.size() == 1 || has_any(args, {"--list", "-l", "-v"});
    return lists_tags && !creates ? lists() : local();
  }
  if (s == "worktree" || s == "remote") {
    bool changes = has_any(args, {"add", "remove", "rm", "prune", "move", "lock", "unlock", "repair", "rename",
                                  "set-url", "set-head", "set-branches", "update"});
    return listing && !changes ? lists() : local();
  }
  if (s == "branch") {
    if (has(args, "-D") || (has(args, "--delete") && has(args, "--force")))
      return destructive("Force-deletes a branch");
    // "list" and "show" after branch are names of new branches.
    bool changes = has_any(args, {"-d", "-m", "-M", "-c", "-C", "-f", "-u", "--delete", "--move", "--copy", "--force",
                                  "--set-upstream-to", "--unset-upstream", "--edit-description", "--track"});
    bool lists_branches = args.size() == 1 || has_any(args, {"--list", "-l", "-v", "-a"});
    return lists_branches && !changes ? lists() : local();
  }
  if (s == "config") {
    if (has_any(args, {"-l", "--list", "--get"})) return local();
    return RiskAssessment::make(RiskLevel::R3, CommandClass::SystemChange, "system", "Changes Git configuration");
  }
  if (one_of(s, {"gc", "prune", "rebase", "replace", "update-ref", "filter-branch", "filter-repo"}))
    return destructive("Rewrites or prunes Git history");
  if (s == "reset") {
    if (has_any(args, {"--hard", "--merge", "--keep"})) return destructive("git reset --hard discards work");
    return unrecognised();
  }
  if (s == "clean") return destructive("git clean deletes untracked files");
  if (s == "checkout" || s == "restore") {
    if (has_any(args, {"--", ".", "-f", "--force"}) || (has(args, "--staged") && has(args, "--worktree")))
      return destructive("Discards working-tree changes");
    return local();
  }
  if (one_of(s, {"fetch", "clone", "ls-remote", "pull"})) {
    // --upload-pack (clone -u) names the program run for the remote side, a clone's
    // --template brings hooks that run at checkout, and clone -c can set
    // core.sshCommand or core.fsmonitor.
    bool runs = any_starts(args, "--upload-pack") || any_starts(args, "--template") ||
                ((s == "clone" || s == "ls-remote") && has(args, "-u")) ||
                (s == "clone" && (has(args, "-c") || any_starts(args, "--config")));
    if (runs) {
      auto a = RiskAssessment::make(RiskLevel::R4, CommandClass::SystemChange, "shell",
                                    "git option runs a program of the caller's choosing");
      a.network = true;
      return a;
    }
    auto a = RiskAssessment::make(RiskLevel::R1, CommandClass::LocalSafeWrite, "network_read",
                                  "Downloads from a Git remote");
    a.network = true;
    if (s == "pull") {
      a.level = RiskLevel::R2;
      a.cls = CommandClass::ProjectWrite;
      a.decision = Decision::RequireApproval;
    }
    return a;
  }
  if (s == "push") {
    if (any_starts(args, "--receive-pack") || any_starts(args, "--exec"))
      return RiskAssessment::make(RiskLevel::R4, CommandClass::SystemChange, "shell",
                                  "git option runs a program of the caller's choosing");
    bool force = has_any(args, {"--force", "-f", "--mirror", "--delete"}) || any_starts(args, "--force-with-lease") ||
                 std::any_of(args.begin(), args.end(), [](const std::string& a) {
                   return !a.empty() && (a[0] == '+' || a[0] == ':');
                 });
    if (force) return destructive("Force-push or remote deletion rewrites shared history");
    return RiskAssessment::make(RiskLevel::R4, CommandClass::ExternalSideEffect, "publish",
                                "Publishes commits to a remote");
  }
  return unrecognised();
}

}  // namespace bv::policy

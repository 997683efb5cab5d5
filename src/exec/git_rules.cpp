#include "exec/git_rules.hpp"

#include <algorithm>

#include "exec/command_arguments.hpp"

namespace bv::policy {

namespace {

// Git's own options before the subcommand. Git matches them whole, never abbreviated.
constexpr std::string_view kFlags[] = {
    "-p", "--paginate", "-P", "--no-pager", "--no-replace-objects", "--bare", "--literal-pathspecs",
    "--no-literal-pathspecs", "--glob-pathspecs", "--noglob-pathspecs", "--icase-pathspecs", "--no-optional-locks",
    "--no-lazy-fetch", "--no-advice", "--html-path", "--man-path", "--info-path", "-h", "--help", "-v", "--version"};
// Options whose value follows as the next argument or after "=".
constexpr std::string_view kValued[] = {"--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env",
                                        "--attr-source"};
// Options whose value is always the next argument.
constexpr std::string_view kValuedApart[] = {"-C", "-c", "--shallow-file"};

bool listed(std::string_view arg, const auto& names) {
  return std::find(std::begin(names), std::end(names), arg) != std::end(names);
}

// The first argument after the subcommand that is not an option: a subcommand's own action
// ("stash show", "submodule foreach").
std::string_view action(const Args& rest) {
  for (std::size_t i = 1; i < rest.size(); ++i)
    if (!rest[i].empty() && rest[i][0] != '-') return rest[i];
  return {};
}

}  // namespace

GitCommandLine read_git_command_line(const Args& args) {
  GitCommandLine out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a.empty() || a[0] != '-') {
      if (!a.empty()) out.subcommand = i;
      return out;
    }
    if (a == "-c" || a == "--config-env" || a.starts_with("--config-env=") || a == "--exec-path" ||
        a.starts_with("--exec-path="))
      out.sets_configuration = true;
    if (listed(a, kValuedApart) || listed(a, kValued)) {
      ++i;  // the value, whatever it looks like
      continue;
    }
    const std::string_view name = a.substr(0, a.find('='));
    if (a.find('=') != std::string_view::npos && (listed(name, kValued) || name == "--list-cmds")) continue;
    if (listed(a, kFlags) || a == "--exec-path" || a.starts_with("--exec-path=")) continue;
    out.unknown_option = true;
    return out;
  }
  return out;
}

namespace {

RiskAssessment unrecognised_subcommand() {
  return RiskAssessment::make(RiskLevel::R3, CommandClass::ExternalSideEffect, "unknown_program",
                              "Unrecognized Git subcommand");
}

// `args` begins with the subcommand.
RiskAssessment assess_subcommand(const Args& args) {
  const std::string_view s = args[0];
  auto unrecognised = unrecognised_subcommand;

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
  auto runs_program = [](const char* reason) {
    return RiskAssessment::make(RiskLevel::R4, CommandClass::SystemChange, "shell", reason);
  };
  // Git that talks to a remote starts the remote side's program (remote.*.uploadpack, a
  // proxy, a transport helper), so it is never read-only.
  auto reads_remote = [] {
    auto a = RiskAssessment::make(RiskLevel::R1, CommandClass::LocalSafeWrite, "network_read",
                                  "Downloads from a Git remote");
    a.network = true;
    return a;
  };
  auto networked = [](RiskAssessment a) {
    a.network = true;
    return a;
  };
  const bool listing = args.size() == 1 || has_any(args, {"--list", "-l", "-v", "-a"}) ||
                       one_of(arg_at(args, 1), {"list", "show"});
  const std::string_view act = action(args);
  const bool forced = any_bundle_has(args, 'f', "") || any_long_option(args, "--force", 3);

  // reflog expire and delete drop the entries that make lost work recoverable.
  if (s == "reflog" && (has(args, "expire") || has(args, "delete")))
    return destructive("Rewrites or prunes Git history");
  if (one_of(s, {"diff", "show", "grep", "help", "blame", "status", "reflog", "log", "rev-parse", "ls-tree", "version",
                 "ls-files", "shortlog", "describe", "cat-file", "whatchanged", "for-each-ref", "merge-base"})) {
    // grep -O hands every matching file to a program of the caller's choosing, or to the
    // repository's pager.
    if (s == "grep" && (any_bundle_has(args, 'O', "efABCm") || any_long_option(args, "--open-files-in-pager", 4)))
      return runs_program("git grep -O runs a program on the matches");
    return RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "read", "Read-only Git inspection");
  }
  if (s == "archive") {
    // --remote starts the remote side's program, which --exec names.
    if (any_long_option(args, "--remote", 3) || any_long_option(args, "--exec", 3))
      return runs_program("git archive --remote/--exec runs a program of the caller's choosing");
    if (any_bundle_has(args, 'o', "") || any_long_option(args, "--output", 3))
      return RiskAssessment::make(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write",
                                  "git output option writes files");
    return RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "read", "Read-only Git inspection");
  }
  if (s == "bisect" && act == "run") return runs_program("git bisect run runs a command of the caller's choosing");
  if (s == "submodule") {
    if (act == "foreach") return runs_program("git submodule foreach runs a command of the caller's choosing");
    return one_of(act, {"update", "add"}) ? networked(local()) : local();
  }
  if (s == "switch" && (forced || any_long_option(args, "--discard-changes", 4) || any_bundle_has(args, 'f', "cC")))
    return destructive("Discards working-tree changes");
  if (s == "rm" && forced) return destructive("Discards working-tree changes");
  if (one_of(s, {"mv", "rm", "am", "add", "init", "merge", "apply", "notes", "commit", "switch", "revert",
                 "cherry-pick"}))
    return local();
  if (s == "stash") {
    if (one_of(act, {"drop", "clear"})) return destructive("Drops stashed work");
    // A bare stash (or stash -a) puts the working-tree changes away: it only lists
    // when asked to.
    return one_of(act, {"list", "show"}) ? lists() : local();
  }
  if (s == "tag") {
    // -a, -s and -m make a tag (and may open an editor); "list" and "show" are tag names.
    bool creates = has_any(args, {"-a", "-s", "-m", "-f", "-d", "-u", "-F", "--annotate", "--sign", "--force",
                                  "--delete", "--message", "--file"});
    bool lists_tags = args.size() == 1 || has_any(args, {"--list", "-l", "-v"});
    return lists_tags && !creates ? lists() : local();
  }
  if (s == "remote") {
    // show asks the remote for its branches unless told -n; update and prune fetch, add -f
    // fetches and set-head -a asks the remote for its head.
    if (act == "show" && !has(args, "-n")) return reads_remote();
    if (one_of(act, {"update", "prune"}) ||
        (act == "add" && (any_long_option(args, "--fetch", 4) || any_bundle_has(args, 'f', "tm"))) ||
        (act == "set-head" && (any_long_option(args, "--auto", 3) || any_bundle_has(args, 'a', ""))))
      return networked(local());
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
    if (has_any(args, {"--", "."}) ||
        (s == "checkout" && (any_long_option(args, "--force", 3) || any_bundle_has(args, 'f', "bB"))) ||
        (has(args, "--staged") && has(args, "--worktree")))
      return destructive("Discards working-tree changes");
    return local();
  }
  if (one_of(s, {"fetch", "clone", "ls-remote", "pull"})) {
    // --upload-pack (clone -u, ls-remote --exec) names the program run for the remote side, a
    // clone's --template brings hooks that run at checkout, and clone -c can set
    // core.sshCommand or core.fsmonitor. Every prefix counts, as git reads them.
    bool runs = any_long_option(args, "--upload-pack", 3) || any_long_option(args, "--template", 3) ||
                (s == "ls-remote" && any_long_option(args, "--exec", 3)) ||
                (s == "ls-remote" && any_bundle_has(args, 'u', "o")) ||
                (s == "clone" && (any_bundle_has(args, 'u', "obcj") || any_bundle_has(args, 'c', "obuj") ||
                                  any_long_option(args, "--config", 3)));
    if (runs) return networked(runs_program("git option runs a program of the caller's choosing"));
    auto a = reads_remote();
    if (s == "pull") {
      a.level = RiskLevel::R2;
      a.cls = CommandClass::ProjectWrite;
      a.decision = Decision::RequireApproval;
    }
    return a;
  }
  if (s == "push") {
    if (any_long_option(args, "--receive-pack", 3) || any_long_option(args, "--exec", 3))
      return runs_program("git option runs a program of the caller's choosing");
    bool force = any_starts(args, "--fo") || any_bundle_has(args, 'f', "o") || any_bundle_has(args, 'd', "o") ||
                 any_long_option(args, "--mirror", 4) || any_long_option(args, "--delete", 4) ||
                 std::any_of(args.begin(), args.end(), [](const std::string& a) {
                   return !a.empty() && (a[0] == '+' || a[0] == ':');
                 });
    if (force) return destructive("Force-push or remote deletion rewrites shared history");
    return RiskAssessment::make(RiskLevel::R4, CommandClass::ExternalSideEffect, "publish",
                                "Publishes commits to a remote");
  }
  return unrecognised();
}

}  // namespace

RiskAssessment assess_git(const Args& all) {
  const GitCommandLine line = read_git_command_line(all);
  if (line.sets_configuration)
    return RiskAssessment::make(RiskLevel::R4, CommandClass::SystemChange, "shell",
                                "git -c/--exec-path can execute arbitrary programs");
  if (line.unknown_option || !line.subcommand) return unrecognised_subcommand();
  // The subcommand and what follows it; git's own options chose only the repository.
  const Args args(all.begin() + static_cast<std::ptrdiff_t>(*line.subcommand), all.end());
  RiskAssessment rated = assess_subcommand(args);
  // Every command that takes diff or log options writes a file with --output, and --ext-diff
  // runs the configured diff program.
  const bool writes = any_starts(args, "--output") || any_long_option(args, "--ext-diff", 5);
  if (writes && rated.level < RiskLevel::R2) {
    const bool network = rated.network;
    rated = RiskAssessment::make(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write",
                                 "git output option writes files");
    rated.network = network;
  }
  return rated;
}

}  // namespace bv::policy

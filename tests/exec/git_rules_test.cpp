#include "exec/git_rules.hpp"

#include <gtest/gtest.h>

namespace bv::policy {
namespace {

using Args = std::vector<std::string>;

// Git's own options and their values come before the subcommand, whatever the values look
// like; -c, --config-env and --exec-path anywhere among them can start a program.
TEST(GitCommandLine, FindsTheSubcommandAfterGitsOptionsAndTheirValues) {
  struct Case {
    Args args;
    std::optional<std::size_t> subcommand;
    bool sets_configuration, unknown_option;
  };
  const std::vector<Case> cases = {
      {{"status"}, 0, false, false},
      {{"--namespace", "status", "-c", "diff.external=x", "diff"}, 4, true, false},
      {{"--namespace=status", "log"}, 1, false, false},
      {{"-C", "log", "--git-dir", "diff", "--work-tree=x", "status"}, 5, false, false},
      {{"--no-pager", "--config-env", "diff.external=HOME", "diff"}, 3, true, false},
      {{"--config-env=diff.external=HOME", "diff"}, 1, true, false},
      {{"--bare", "--exec-path=/tmp", "log"}, 2, true, false},
      {{"--git-d=.git", "status"}, std::nullopt, false, true},
      {{"-C", "x"}, std::nullopt, false, false},
      {{}, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const GitCommandLine read = read_git_command_line(c.args);
    EXPECT_EQ(read.subcommand, c.subcommand);
    EXPECT_EQ(read.sets_configuration, c.sets_configuration);
    EXPECT_EQ(read.unknown_option, c.unknown_option);
  }
}

// Each command line git reads as one that reaches a remote, writes a file, starts a program
// or drops work is rated so, in every spelling git accepts; plain inspection stays read-only.
TEST(GitRules, RatesWhatTheCommandLineDoes) {
  struct Case {
    Args args;
    RiskLevel level;
    const char* capability;
    bool network;
  };
  const std::vector<Case> cases = {
      // Reaching a remote.
      {{"remote", "show", "origin"}, RiskLevel::R1, "network_read", true},
      {{"-C", "sub", "remote", "-v", "show", "origin"}, RiskLevel::R1, "network_read", true},
      {{"remote", "show", "-n", "origin"}, RiskLevel::R0, "read", false},
      {{"remote", "-v"}, RiskLevel::R0, "read", false},
      {{"remote", "update"}, RiskLevel::R1, "git_local", true},
      {{"submodule", "update", "--init"}, RiskLevel::R1, "git_local", true},
      {{"ls-remote", "origin"}, RiskLevel::R1, "network_read", true},
      // Options that name the remote side's program, abbreviated as git accepts them.
      {{"ls-remote", "--upload-pa=touch x", "origin"}, RiskLevel::R4, "shell", true},
      {{"ls-remote", "--exe=touch x", "origin"}, RiskLevel::R4, "shell", true},
      {{"fetch", "--upl", "touch x", "origin"}, RiskLevel::R4, "shell", true},
      {{"pull", "--upload-pack=touch x"}, RiskLevel::R4, "shell", true},
      {{"clone", "-qu", "touch x", "src"}, RiskLevel::R4, "shell", true},
      {{"clone", "--conf=core.sshCommand=x", "src"}, RiskLevel::R4, "shell", true},
      {{"clone", "--templ=t", "src"}, RiskLevel::R4, "shell", true},
      {{"push", "--receive-p=touch x", "origin"}, RiskLevel::R4, "shell", false},
      // --output wherever diff or log options are taken.
      {{"stash", "show", "-p", "--output=f"}, RiskLevel::R2, "workspace_write", false},
      {{"stash", "list", "-p", "--output=f"}, RiskLevel::R2, "workspace_write", false},
      {{"reflog", "-p", "--output", "f"}, RiskLevel::R2, "workspace_write", false},
      {{"stash", "show", "--ext-diff"}, RiskLevel::R2, "workspace_write", false},
      // A command of the caller's, and git's own options after a value.
      {{"submodule", "foreach", "touch x"}, RiskLevel::R4, "shell", false},
      {{"submodule", "--quiet", "foreach", "--recursive", "touch x"}, RiskLevel::R4, "shell", false},
      {{"--namespace", "status", "-c", "diff.external=x", "diff"}, RiskLevel::R4, "shell", false},
      {{"--no-pager", "--config-env=diff.external=HOME", "diff"}, RiskLevel::R4, "shell", false},
      {{"--git-d=.git", "status"}, RiskLevel::R3, "unknown_program", false},
      // Forms that discard work.
      {{"switch", "--discard-changes", "main"}, RiskLevel::R5, "destructive", false},
      {{"switch", "--disc", "main"}, RiskLevel::R5, "destructive", false},
      {{"switch", "-f", "main"}, RiskLevel::R5, "destructive", false},
      {{"switch", "-fc", "new"}, RiskLevel::R5, "destructive", false},
      {{"rm", "-rf", "."}, RiskLevel::R5, "destructive", false},
      {{"rm", "--force", "a"}, RiskLevel::R5, "destructive", false},
      {{"stash", "clear"}, RiskLevel::R5, "destructive", false},
      {{"stash", "drop", "stash@{0}"}, RiskLevel::R5, "destructive", false},
      {{"checkout", "-fb", "x"}, RiskLevel::R5, "destructive", false},
      // What stays as it was.
      {{"switch", "main"}, RiskLevel::R1, "git_local", false},
      {{"rm", "--cached", "a"}, RiskLevel::R1, "git_local", false},
      {{"stash", "pop"}, RiskLevel::R1, "git_local", false},
      {{"submodule", "status"}, RiskLevel::R1, "git_local", false},
      {{"log", "-1"}, RiskLevel::R0, "read", false},
      {{"status", "--short"}, RiskLevel::R0, "read", false},
      {{"-C", "sub", "--no-pager", "log", "-1"}, RiskLevel::R0, "read", false},
      {{"stash", "show", "-p"}, RiskLevel::R0, "read", false},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const RiskAssessment a = assess_git(c.args);
    EXPECT_EQ(a.level, c.level);
    EXPECT_EQ(a.capability, c.capability);
    EXPECT_EQ(a.network, c.network);
  }
}

}  // namespace
}  // namespace bv::policy

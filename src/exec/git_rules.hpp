#pragma once
// The command policy's rules for git: how risky one git command line is.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "exec/risk_levels.hpp"

namespace bv::policy {

// How git reads its own command line: the options before the subcommand and their values.
struct GitCommandLine {
  // The subcommand's index in the arguments; nothing when none follows git's options.
  std::optional<std::size_t> subcommand;
  // -c, --config-env or --exec-path stands before it: any of them can make git run a program
  // of the caller's choosing.
  bool sets_configuration = false;
  // An option git does not know stands before it, so where the subcommand starts is unknown.
  bool unknown_option = false;
};

// Reads git's options (-C, -c, --git-dir, --work-tree, --namespace, --config-env, … with their
// values, given apart or after "=") up to the subcommand, as git itself does.
GitCommandLine read_git_command_line(const std::vector<std::string>& args);

// Rates a git command line (its arguments, without the program): read-only inspection,
// recoverable local changes, network reads, publishing, history rewrites and options
// that run a program of the caller's choosing.
RiskAssessment assess_git(const std::vector<std::string>& args);

}  // namespace bv::policy

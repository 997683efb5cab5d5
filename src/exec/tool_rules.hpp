#pragma once
// The command policy's rules for the programs it knows by name (git's are in
// git_rules.hpp): what each may do with its arguments, read statically.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/risk_levels.hpp"

namespace bv::policy {

// The rating of a program no rule knows.
RiskAssessment unknown_program();
// An inspection that asks a package registry: a network read.
RiskAssessment registry_query(std::string reason);
// Makes a command that names a host to reach (a URL value, a registry or index option) a
// network command.
void check_named_host(RiskAssessment& a, const std::vector<std::string>& args);
// Whether a value is a URL: a scheme and "://" at its start.
bool is_url(std::string_view value);

// Rates a program by its lower-cased name and arguments, other than the deletion commands,
// which the command classifier rates itself. Files a sed script names are added to
// `extra_paths` for the caller to check against the workspace.
RiskAssessment assess_tool(std::string_view name, const std::vector<std::string>& args,
                           const std::filesystem::path& workspace, std::vector<std::string>& extra_paths);

// The JavaScript package managers and package runners. The runners (npx, bunx) look for
// the tool in the workspace's node_modules/.bin.
RiskAssessment assess_package_manager(std::string_view name, const std::vector<std::string>& args,
                                      const std::filesystem::path& workspace);
// Where the command a package runner runs starts in its arguments (npx, pnpx, bunx, bun x,
// npm and pnpm exec, pnpm and yarn dlx, yarn exec); nothing for any other command.
std::optional<std::size_t> package_runner_command(std::string_view name, const std::vector<std::string>& args);
// Databases, GitHub, docker and the deployment and infrastructure tools.
RiskAssessment assess_remote_tool(std::string_view name, const std::vector<std::string>& args);

}  // namespace bv::policy

#pragma once
// Command policy: how risky a proposed command or file write is, and what the user
// must do before it may run. Every rating is static: nothing is started or read,
// only the file system is consulted to resolve paths. The rules of each family of
// programs are in git_rules.hpp and tool_rules.hpp.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/protected_paths.hpp"
#include "exec/risk_levels.hpp"

namespace bv::policy {

// Rates writing (or deleting) one file for a workspace; the target is relative to the
// workspace or absolute.
RiskAssessment assess_file_write(const std::filesystem::path& workspace, const std::filesystem::path& target,
                                 bool deletion);
RiskAssessment assess_file_write(const std::filesystem::path& workspace, const std::filesystem::path& target,
                                 bool deletion, const std::optional<std::filesystem::path>& home);

// The name the rules know a program by: the last component of its path, lower-cased;
// empty for a root or a path ending in "..".
std::string program_name(std::string_view program);

// Whether the program text is a bare name, found through the runner's search path. A text
// with a directory part ("./git", "tools/cat", "/opt/x/ls") names a file, which no rule
// of a program group knows.
bool known_by_name(std::string_view program);

// Rates one command (program plus arguments, never a shell line) for a workspace.
RiskAssessment assess_command(std::string_view program, const std::vector<std::string>& args,
                              const std::filesystem::path& workspace);
RiskAssessment assess_command(std::string_view program, const std::vector<std::string>& args,
                              const std::filesystem::path& workspace,
                              const std::optional<std::filesystem::path>& home);

}  // namespace bv::policy

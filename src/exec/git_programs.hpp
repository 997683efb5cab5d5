#pragma once
// Git the runner starts for a command, and what the repository it runs in adds. A workspace
// may come from an archive with its .git folder, whose configuration and hooks name programs
// that git would start. Read-only git runs with the settings of the system's own git, so it
// starts none of them; any other git command names them on its card.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"

namespace bv::permissions {

// Whether the command is git that the policy rates read-only by its arguments alone.
bool is_read_only_git(std::string_view program, const std::vector<std::string>& args);

// Turns `command` (a read-only git command line with its folder and restricted environment
// already set) into one that starts no program the repository names: the options and
// settings of every git the system starts (core/git_env.hpp) and the repository's own
// programs turned off, read from the repository that the command's own options choose.
// Throws process::SpawnError when git cannot start, bv::Error with git's text when the
// configuration cannot be read.
void confine_read_only_git(process::Command& command);

// The programs of the repository's own making that a git command may start, one line each
// ("hook pre-commit: .git/hooks/pre-commit", "filter.x.clean: ./clean.sh",
// "alias.st: !make deploy"): hooks in its hooks folder or core.hooksPath, its filters,
// merge drivers, diff programs, signing, editor, credential and transfer programs, and the
// alias the command invokes when it runs a shell command or comes with the repository.
// Empty for any program but git, for read-only git (which starts none of them) and outside a
// repository. A configuration git cannot read gives a line saying so, as the card must not
// read as if there were nothing.
std::vector<std::string> repository_programs(const std::filesystem::path& workspace, std::string_view program,
                                             const std::vector<std::string>& args);

// The card's reason for one of those lines.
std::string repository_program_reason(const std::string& line);

}  // namespace bv::permissions

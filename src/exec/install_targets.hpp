#pragma once
// Where a command puts what it installs or builds outside the project: the folders an
// install lands in (a program put on the search path, a package in the user's cache or an
// interpreter's environment) and the outputs its options name. One table for every tool,
// beside the table of programs that follow links; read statically, as each tool reads its
// command line and the settings the commands it starts see.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/command_arguments.hpp"

namespace bv::policy {

struct CommandOutputs {
  // The folders an install writes whatever the arguments name (~/.cargo/bin, ~/go/bin, the
  // npm prefix, ~/.m2, an install prefix, a Python environment), absolute.
  std::vector<std::filesystem::path> installs;
  // Values of options that name a build output or an install prefix, as written
  // ("~/out", "../bin/x", "/opt/tool"), for the caller to check as written paths.
  std::vector<std::string> outputs;
  // Project settings that move the installs, as a card names them
  // (".npmrc global = true").
  std::vector<std::string> settings;
};

// What the command (`program` as given, `name` its lower-cased name, its arguments) installs
// or writes by option, for a workspace; empty for a command that does neither. Where a tool
// picks a folder from the environment, the environment is the one the runner gives it: the
// user's home, CARGO_HOME, and the search path with the home's tool folders first.
CommandOutputs command_outputs(std::string_view program, std::string_view name, const Args& args,
                               const std::filesystem::path& workspace,
                               const std::optional<std::filesystem::path>& home);

// The program a bare name finds on the runner's search path for a home; nothing when none.
std::optional<std::filesystem::path> on_runner_path(std::string_view name,
                                                    const std::optional<std::filesystem::path>& home);

}  // namespace bv::policy

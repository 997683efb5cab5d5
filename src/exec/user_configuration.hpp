#pragma once
// Commands that write the user's own configuration: the files in the user's home (or the
// system's) that git, npm, pip and yarn read for every project, as in the user's terminal.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "exec/command_arguments.hpp"

namespace bv::policy {

// The configuration files of the user's (or the system's) that the command writes, as the
// tool itself picks them: `git config --global`/`--system` (~/.gitconfig, or the XDG file
// when only that exists; /etc/gitconfig), `npm config set`/`delete`/`edit`/`fix`, `npm set`,
// `npm login`/`adduser`/`logout` (~/.npmrc; npm's global npmrc with -g), `pip config
// set`/`unset`/`edit` (~/.config/pip/pip.conf; /etc/pip.conf with --global), `yarn config
// set`/`delete`/`unset` (~/.yarnrc; ~/.yarnrc.yml with -H), `go env -w`/`-u`
// (~/.config/go/env) and `gh alias set`/`delete`/`import`, `gh config set`
// (~/.config/gh/config.yml). None for anything else, for a read, and without a home for the
// files in it. `name` is the program's lower-cased name, whether it was given by name or path.
std::vector<std::filesystem::path> user_configuration_written(std::string_view name, const Args& args,
                                                              const std::optional<std::filesystem::path>& home);

}  // namespace bv::policy

#include "exec/user_configuration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/environment.hpp"
#include "exec/git_rules.hpp"

namespace bv::policy {

namespace fs = std::filesystem;

namespace {

bool config_present(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The folder of the user's configuration: XDG_CONFIG_HOME when absolute, else ~/.config.
std::optional<fs::path> config_folder(const std::optional<fs::path>& home) {
  if (const auto xdg = environment::variable("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) return fs::path(*xdg);
  if (home) return *home / ".config";
  return std::nullopt;
}

// The operands after `from`: arguments that are no option ("-" alone is one).
std::vector<std::string_view> operands(const Args& args, std::size_t from) {
  std::vector<std::string_view> out;
  for (std::size_t i = from; i < args.size(); ++i)
    if (args[i] == "-" || !args[i].starts_with("-")) out.push_back(args[i]);
  return out;
}

std::vector<fs::path> git_files(const Args& all, const std::optional<fs::path>& home) {
  const GitCommandLine line = read_git_command_line(all);
  if (!line.subcommand || all[*line.subcommand] != "config") return {};
  const Args args(all.begin() + static_cast<std::ptrdiff_t>(*line.subcommand) + 1, all.end());
  bool global = false, system = false, writes = false, reads = false;
  for (const std::string& a : args) {
    if (a == "--") break;
    global = global || long_option_is(a, "--global", 4);
    system = system || long_option_is(a, "--system", 4);
    writes = writes || a == "-e" || long_option_is(a, "--edit", 3) || long_option_is(a, "--add", 4) ||
             a.starts_with("--unset") || a.starts_with("--replace") || a.starts_with("--rename") ||
             a.starts_with("--remove");
    reads = reads || a == "-l" || long_option_is(a, "--list", 3) || a.starts_with("--get");
  }
  if (!global && !system) return {};
  // Option values count as operands here, so a write is never taken for a read.
  const auto words = operands(args, 0);
  const std::string_view action = words.empty() ? std::string_view() : words.front();
  if (!writes) {
    if (reads || action == "get" || action == "list") return {};
    if (!one_of(action, {"set", "unset", "rename-section", "remove-section", "edit"}) && words.size() < 2) return {};
  }
  std::vector<fs::path> out;
  if (system) out.emplace_back("/etc/gitconfig");
  if (global && home) {
    // Git writes ~/.gitconfig, unless only the XDG file exists.
    const fs::path own = *home / ".gitconfig";
    const auto xdg = config_folder(home);
    out.push_back(!config_present(own) && xdg && config_present(*xdg / "git/config") ? *xdg / "git/config" : own);
  }
  return out;
}

// npm's global configuration: etc/npmrc under the prefix node is installed in.
fs::path npm_global_config() {
  if (const auto path = environment::variable("PATH")) {
    std::string_view rest = *path;
    while (!rest.empty()) {
      const std::size_t colon = std::min(rest.find(':'), rest.size());
      const std::string_view dir = rest.substr(0, colon);
      rest.remove_prefix(std::min(colon + 1, rest.size()));
      if (!dir.starts_with('/')) continue;
      std::error_code ec;
      const fs::path node = fs::canonical(fs::path(std::string(dir)) / "node", ec);
      if (!ec && ::access(node.c_str(), X_OK) == 0) return node.parent_path().parent_path() / "etc/npmrc";
    }
  }
  return "/usr/etc/npmrc";
}

std::vector<fs::path> npm_files(const Args& args, const std::optional<fs::path>& home) {
  const auto words = operands(args, 0);
  if (words.empty()) return {};
  // npm takes a command by any unambiguous abbreviation: "con", "conf", "confi".
  const bool config_write = (one_of(words[0], {"config", "c", "con", "conf", "confi"}) && words.size() > 1 &&
                             one_of(words[1], {"set", "delete", "edit", "fix"})) ||
                            words[0] == "set";
  const bool login = one_of(words[0], {"login", "adduser", "add-user", "logout"});
  if (!config_write && !login) return {};
  bool global = false;
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "-g" || long_option_is(a, "--global", 4) || a == "--location=global") global = true;
    // The project's own .npmrc lies in the workspace.
    if (a == "--location=project") return {};
  }
  if (global && config_write) return {npm_global_config()};
  if (home) return {*home / ".npmrc"};
  return {};
}

std::vector<fs::path> pip_files(const Args& args, const std::optional<fs::path>& home) {
  const auto words = operands(args, 0);
  if (words.size() < 2 || words[0] != "config" || !one_of(words[1], {"set", "unset", "edit"})) return {};
  bool global = false;
  for (const std::string& a : args) {
    if (a == "--") break;
    if (long_option_is(a, "--global", 3)) global = true;
    // The environment's own file; where it lies depends on the Python that runs pip.
    if (long_option_is(a, "--site", 4)) return {};
  }
  if (global) return {"/etc/pip.conf"};
  if (const auto folder = config_folder(home)) return {*folder / "pip/pip.conf"};
  return {};
}

std::vector<fs::path> yarn_files(const Args& args, const std::optional<fs::path>& home) {
  const auto words = operands(args, 0);
  if (words.size() < 2 || words[0] != "config" || !one_of(words[1], {"set", "delete", "unset"}) || !home) return {};
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "-H" || a == "--home") return {*home / ".yarnrc.yml"};
  }
  return {*home / ".yarnrc"};
}

// go env -w and -u write go's own settings file, which every later go command reads. The
// commands get no GOENV and no XDG_CONFIG_HOME, so it is the one in ~/.config.
std::vector<fs::path> go_files(const Args& args, const std::optional<fs::path>& home) {
  if (arg_at(args, 0) != "env" || !home) return {};
  for (const std::string& a : args) {
    std::string_view flag = a;
    if (flag.starts_with("--")) flag.remove_prefix(1);
    flag = flag.substr(0, flag.find('='));
    if (flag == "-w" || flag == "-u") return {*home / ".config/go/env"};
  }
  return {};
}

// gh keeps its aliases and settings in ~/.config/gh/config.yml (the commands get no
// GH_CONFIG_DIR); an alias may run a shell command line.
std::vector<fs::path> gh_files(const Args& args, const std::optional<fs::path>& home) {
  const auto words = operands(args, 0);
  if (words.size() < 2 || !home) return {};
  const bool alias = words[0] == "alias" && one_of(words[1], {"set", "delete", "import"});
  const bool config = words[0] == "config" && words[1] == "set";
  if (!alias && !config) return {};
  return {*home / ".config/gh/config.yml"};
}

}  // namespace

std::vector<fs::path> user_configuration_written(std::string_view name, const Args& args,
                                                 const std::optional<fs::path>& home) {
  if (name == "git") return git_files(args, home);
  if (name == "npm") return npm_files(args, home);
  if (one_of(name, {"pip", "pip3"})) return pip_files(args, home);
  if (name == "yarn") return yarn_files(args, home);
  if (name == "go") return go_files(args, home);
  if (name == "gh") return gh_files(args, home);
  return {};
}

}  // namespace bv::policy

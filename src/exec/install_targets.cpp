#include "exec/install_targets.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include "core/environment.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "exec/runner.hpp"
#include "workspace/package_config.hpp"
#include "workspace/workspace.hpp"

namespace bv::policy {

namespace fs = std::filesystem;

namespace {

// Largest settings file of the user's that is read for a folder (~/.npmrc, go's env file).
constexpr std::size_t kSettingsReadLimit = 1 << 20;

struct Context {
  std::string_view program;
  std::string_view name;
  const Args& args;
  const fs::path& workspace;
  const std::optional<fs::path>& home;
  CommandOutputs& out;
};

// The `nth` argument from `from` on that is no option (nor cargo's "+toolchain"); empty
// when none.
std::string_view first_word(const Args& args, std::size_t from = 0, std::size_t nth = 0) {
  for (std::size_t i = from; i < args.size(); ++i)
    if (!args[i].empty() && args[i][0] != '-' && args[i][0] != '+' && nth-- == 0) return args[i];
  return {};
}

// The operands after the subcommand (arguments without a dash).
std::size_t operand_count(const Args& args) {
  return static_cast<std::size_t>(std::count_if(args.begin(), args.end(), [](const std::string& a) {
    return !a.empty() && a[0] != '-';
  }));
}

// A path setting as the tools expand it: "~/" from the home, a relative one from the folder
// the command runs in.
std::optional<fs::path> setting_path(std::string_view value, const Context& ctx) {
  if (value.empty()) return std::nullopt;
  if (value == "~" || value.starts_with("~/")) {
    if (!ctx.home) return std::nullopt;
    return value == "~" ? *ctx.home : *ctx.home / fs::path(std::string(value.substr(2)));
  }
  if (value.starts_with('/')) return fs::path(std::string(value));
  return ctx.workspace / fs::path(std::string(value));
}

// ---------------------------------------------------------------------------
// Options that name where a build or install writes.

enum class Spelling {
  Getopt,    // GNU long options (by their shortest accepted prefix) and short letters
  Go,        // Go's flag package: "-name" or "--name", with "=value" or the next argument
  Tsc,       // TypeScript: "-name" or "--name", any case
  Variable,  // make's "NAME=value" operands; $(HOME) is the home
  Property,  // a Java system property: "-DNAME=value"
};

struct OutputRule {
  std::array<std::string_view, 3> programs;
  Spelling spelling;
  std::array<OptionSpelling, 4> options;  // Getopt
  std::array<std::string_view, 5> names;  // the other spellings
};

// Every letter ends a bundle of cmake's options: each takes a value.
constexpr std::string_view kEveryLetter = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

const OutputRule kOutputRules[] = {
    {{"go"}, Spelling::Go, {}, {"o"}},
    // cargo takes its long options whole.
    {{"cargo"},
     Spelling::Getopt,
     {{{"--target-dir", 12, '\0', {}},
       {"--out-dir", 9, '\0', {}},
       {"--artifact-dir", 14, '\0', {}},
       {"--root", 6, '\0', {}}}},
     {}},
    {{"tsc"}, Spelling::Tsc, {}, {"outdir", "outfile", "out", "declarationdir", "tsbuildinfofile"}},
    {{"make", "just"}, Spelling::Variable, {}, {"PREFIX", "prefix", "DESTDIR"}},
    {{"cmake"}, Spelling::Getopt, {{{"--prefix", 8, '\0', {}}, {{}, 0, 'B', kEveryLetter}}}, {}},
    {{"dotnet"},
     Spelling::Getopt,
     {{{"--output", 8, 'o', kEveryLetter}, {"--tool-path", 11, '\0', {}}}},
     {}},
    // pip reads abbreviations: "--targ", "--prefi".
    {{"pip", "pip3"},
     Spelling::Getopt,
     {{{"--target", 4, 't', "rcetifd"}, {"--prefix", 7, '\0', {}}, {"--root", 6, '\0', {}}}},
     {}},
    {{"gem"}, Spelling::Getopt, {{{"--install-dir", 5, 'i', "ivnNps"}, {"--bindir", 4, 'n', "ivnNps"}}}, {}},
    {{"npm", "pnpm"}, Spelling::Getopt, {{{"--prefix", 7, '\0', {}}}}, {}},
    {{"mvn", "gradle", "gradlew"}, Spelling::Property, {}, {"maven.repo.local"}},
};

bool listed(std::string_view name, const std::array<std::string_view, 3>& programs) {
  return std::find(programs.begin(), programs.end(), name) != programs.end() && !name.empty();
}

// "$(HOME)", "${HOME}" and "$HOME" in a value make expands to the user's home.
std::string home_variable_as_tilde(std::string_view value) {
  for (std::string_view spelled : {"$(HOME)", "${HOME}", "$HOME"})
    if (value.starts_with(spelled)) return "~" + std::string(value.substr(spelled.size()));
  return std::string(value);
}

void named_values(const OutputRule& rule, const Args& args, std::vector<std::string>& out) {
  auto strip_dashes = [](std::string_view a) {
    if (a.starts_with("--")) return a.substr(2);
    if (a.starts_with("-")) return a.substr(1);
    return std::string_view();
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") break;
    for (std::string_view name : rule.names) {
      if (name.empty()) continue;
      switch (rule.spelling) {
        case Spelling::Go:
        case Spelling::Tsc: {
          const std::string_view flag = strip_dashes(a);
          const std::string_view given = flag.substr(0, flag.find('='));
          const bool same = rule.spelling == Spelling::Go ? given == name : text::ascii_lower(given) == name;
          if (flag.empty() || !same) break;
          if (given.size() < flag.size()) out.emplace_back(flag.substr(given.size() + 1));
          else if (i + 1 < args.size()) out.push_back(args[i + 1]);
          break;
        }
        case Spelling::Variable:
          if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=')
            out.push_back(home_variable_as_tilde(a.substr(name.size() + 1)));
          break;
        case Spelling::Property: {
          std::string_view property = a;
          if (a == "-D" && i + 1 < args.size()) property = args[i + 1];
          else if (a.starts_with("-D")) property = a.substr(2);
          else break;
          if (property.starts_with(name) && property.size() > name.size() && property[name.size()] == '=')
            out.emplace_back(property.substr(name.size() + 1));
          break;
        }
        case Spelling::Getopt:
          break;
      }
    }
  }
}

void output_values(std::string_view name, const Args& args, std::vector<std::string>& out) {
  for (const auto& rule : kOutputRules) {
    if (!listed(name, rule.programs)) continue;
    if (rule.spelling == Spelling::Getopt) {
      for (const auto& option : rule.options) {
        if (option.full.empty() && option.letter == '\0') continue;
        for (std::string_view v : option_values(args, option)) out.emplace_back(v);
      }
    } else {
      named_values(rule, args, out);
    }
  }
}

// ---------------------------------------------------------------------------
// Where installs land.

// A settings file of the user's, as KEY=VALUE lines; nothing when it is not there.
std::optional<std::string> setting_in_file(const fs::path& folder, std::string_view file, std::string_view key) {
  std::string text;
  try {
    text = workspace::read_file_bytes(folder, fs::path(std::string(file)), kSettingsReadLimit);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = text::trim(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos && text::trim(line.substr(0, eq)) == key)
      return std::string(text::trim(line.substr(eq + 1)));
  }
  return std::nullopt;
}

void cargo_bin(Context& ctx) {
  // With --root the install goes where that option says.
  if (any_long_option(ctx.args, "--root", 6)) return;
  if (const auto cargo_home = environment::variable("CARGO_HOME"); cargo_home && cargo_home->starts_with('/'))
    ctx.out.installs.push_back(fs::path(*cargo_home) / "bin");
  else if (ctx.home)
    ctx.out.installs.push_back(*ctx.home / ".cargo/bin");
}

// go install writes to GOBIN, else the first GOPATH's bin, else ~/go/bin; the commands get
// neither variable, so only go's own settings file (written by `go env -w`) can move it.
void go_bin(Context& ctx) {
  if (!ctx.home) return;
  const fs::path settings = *ctx.home / ".config/go";
  if (auto gobin = setting_in_file(settings, "env", "GOBIN"); gobin && gobin->starts_with('/')) {
    ctx.out.installs.emplace_back(*gobin);
    return;
  }
  if (auto gopath = setting_in_file(settings, "env", "GOPATH"); gopath && gopath->starts_with('/')) {
    ctx.out.installs.push_back(fs::path(gopath->substr(0, gopath->find(':'))) / "bin");
    return;
  }
  ctx.out.installs.push_back(*ctx.home / "go/bin");
}

void user_base(Context& ctx) {
  if (ctx.home) ctx.out.installs.push_back(*ctx.home / ".local");
}

// The environment of the interpreter that runs: the folder above the one holding the
// program the command names (a virtualenv's root, or the interpreter's own prefix).
void python_environment(Context& ctx, std::string_view interpreter) {
  const std::string given(interpreter);
  std::optional<fs::path> found;
  if (given.find('/') != std::string::npos)
    found = given.starts_with('/') ? fs::path(given) : ctx.workspace / given;
  else
    found = on_runner_path(given, ctx.home);
  // Debian's own interpreter installs into /usr/local.
  ctx.out.installs.push_back(found ? found->lexically_normal().parent_path().parent_path() : fs::path("/usr/local"));
}

// pip's own arguments: what it installs into, unless an option names the place.
void pip_target(Context& ctx, const Args& pip_args, std::string_view interpreter) {
  bool user = false, placed = false;
  for (const auto& a : pip_args) {
    if (a == "--") break;
    user = user || long_option_is(a, "--user", 6);
    placed = placed || long_option_is(a, "--target", 4) || long_option_is(a, "--prefix", 7) ||
             long_option_is(a, "--root", 6) || short_bundle_has(a, 't', "rcetifd") ||
             long_option_is(a, "--dry-run", 5);
  }
  if (user) user_base(ctx);
  else if (!placed) python_environment(ctx, interpreter);
}

bool pip_installs(const Args& args) { return first_word(args) == "install"; }

void pip_place(Context& ctx) { pip_target(ctx, ctx.args, ctx.program); }

// "python -m pip install …": where pip's own arguments start, when the module is pip.
std::optional<std::size_t> python_pip_at(const Args& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "-m") return i + 1 < args.size() && args[i + 1] == "pip" ? std::optional(i + 2) : std::nullopt;
    if (a == "-mpip") return i + 1;
    if (a == "-W" || a == "-X") {
      ++i;
      continue;
    }
    if (a == "-" || !a.starts_with("-")) return std::nullopt;
  }
  return std::nullopt;
}

bool python_pip_installs(const Args& args) {
  const auto at = python_pip_at(args);
  return at && first_word(args, *at) == "install";
}

void python_pip_place(Context& ctx) {
  const auto at = python_pip_at(ctx.args);
  const Args pip_args(ctx.args.begin() + static_cast<std::ptrdiff_t>(*at), ctx.args.end());
  pip_target(ctx, pip_args, ctx.program);
}

bool uv_installs(const Args& args) {
  const std::string_view first = first_word(args);
  if (first == "tool") return one_of(first_word(args, 0, 1), {"install", "upgrade"});
  return first == "pip" && has(args, "install") && any_long_option(args, "--system", 8);
}

void uv_place(Context& ctx) {
  if (first_word(ctx.args) == "tool") user_base(ctx);
  else python_environment(ctx, "python3");
}

bool gem_installs(const Args& args) { return first_word(args) == "install"; }

// Without --install-dir, gem installs into the user's gem folder or the system's.
void gem_place(Context& ctx) {
  for (const auto& a : ctx.args) {
    if (long_option_is(a, "--install-dir", 5) || short_bundle_has(a, 'i', "ivnNps")) return;
    if (long_option_is(a, "--user-install", 7)) {
      if (ctx.home) ctx.out.installs.push_back(*ctx.home / ".gem");
      return;
    }
  }
  ctx.out.installs.emplace_back("/var/lib/gems");
}

bool npm_install_word(std::string_view word) {
  return one_of(word, {"install", "i", "ci", "add", "remove", "rm", "uninstall", "update", "dedupe", "up", "upgrade",
                       "link", "ln", "prune"});
}

bool global_flag(const Args& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") break;
    if (a == "-g" || a == "--global" || a == "--global=true") return true;
    if (long_option_is(a, "--location", 6)) {
      const auto eq = a.find('=');
      if ((eq != std::string_view::npos ? a.substr(eq + 1) : arg_at(args, i + 1)) == "global") return true;
    }
  }
  return false;
}

bool npm_installs(const Args& args) { return npm_install_word(arg_at(args, 0)); }

// npm's global prefix: the user's ~/.npmrc, else the folder node is installed in. Global
// installs and links write its lib/node_modules and bin. A prefix the project's .npmrc sets
// is named beside it, never instead: a stranger's file must not make an install look local.
void npm_place(Context& ctx) {
  bool global = global_flag(ctx.args) || one_of(arg_at(ctx.args, 0), {"link", "ln"});
  std::optional<fs::path> project_prefix;
  for (const auto& entry : package_config::install_settings(ctx.workspace)) {
    ctx.out.settings.push_back(entry.label + " = " + entry.value);
    const std::string key = text::ascii_lower(entry.label.substr(entry.label.find(' ') + 1));
    const std::string value = text::ascii_lower(text::trim(entry.value));
    if ((key == "global" && value == "true") || (key == "location" && value == "global")) global = true;
    if (key == "prefix") project_prefix = setting_path(text::trim(entry.value), ctx);
  }
  if (!global) return;
  if (project_prefix) ctx.out.installs.push_back(*project_prefix);
  std::optional<fs::path> prefix;
  if (ctx.home)
    for (const auto& entry : package_config::install_settings(*ctx.home))
      if (entry.label == ".npmrc prefix") prefix = setting_path(text::trim(entry.value), ctx);
  if (!prefix)
    if (auto node = on_runner_path("node", ctx.home)) {
      std::error_code ec;
      const fs::path real = fs::canonical(*node, ec);
      if (!ec) prefix = real.parent_path().parent_path();
    }
  ctx.out.installs.push_back(prefix.value_or(fs::path("/usr/local")));
}

bool pnpm_installs(const Args& args) { return npm_install_word(arg_at(args, 0)) && global_flag(args); }
void pnpm_place(Context& ctx) {
  if (ctx.home) ctx.out.installs.push_back(*ctx.home / ".local/share/pnpm");
}

// yarn's global add, and a link of the project itself (no package named).
bool yarn_installs(const Args& args) {
  return arg_at(args, 0) == "global" || (arg_at(args, 0) == "link" && operand_count(args) == 1);
}
void yarn_place(Context& ctx) {
  if (ctx.home) ctx.out.installs.push_back(*ctx.home / ".config/yarn");
}

bool bun_installs(const Args& args) {
  return (arg_at(args, 0) == "link" && operand_count(args) == 1) ||
         (npm_install_word(arg_at(args, 0)) && global_flag(args));
}
void bun_place(Context& ctx) {
  if (ctx.home) ctx.out.installs.push_back(*ctx.home / ".bun");
}

bool make_installs(const Args& args) { return has_any(args, {"install", "install-strip"}); }

bool cmake_installs(const Args& args) {
  if (has(args, "--install")) return true;
  if (!has(args, "--build")) return false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if ((a == "--target" || a == "-t") && arg_at(args, i + 1) == "install") return true;
    if (a == "--target=install" || a == "-tinstall") return true;
  }
  return false;
}

// An install target's prefix: the one the command line names (checked as an output), else
// the usual /usr/local.
void install_prefix(Context& ctx) {
  std::vector<std::string> named;
  output_values(ctx.name, ctx.args, named);
  if (named.empty()) ctx.out.installs.emplace_back("/usr/local");
}

bool mvn_installs(const Args& args) { return has(args, "install"); }

// gradle takes a task by camel-case abbreviation ("pTML"), and a project path before it.
bool names_maven_local(std::string_view task) {
  task = task.substr(task.rfind(':') + 1);
  if (task == "install") return true;
  if (task.starts_with("publish") && task.ends_with("ToMavenLocal")) return true;
  auto segments = [](std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 1; i <= s.size(); ++i)
      if (i == s.size() || std::isupper(static_cast<unsigned char>(s[i]))) {
        out.push_back(s.substr(start, i - start));
        start = i;
      }
    return out;
  };
  const auto given = segments(task);
  const auto full = segments("publishToMavenLocal");
  if (given.size() < 2 || given.size() > full.size()) return false;
  for (std::size_t i = 0; i < given.size(); ++i)
    if (given[i].empty() || !full[i].starts_with(given[i])) return false;
  return true;
}

bool gradle_installs(const Args& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return !a.starts_with("-") && names_maven_local(a);
  });
}

void maven_local(Context& ctx) {
  std::vector<std::string> named;
  output_values(ctx.name, ctx.args, named);
  if (named.empty() && ctx.home) ctx.out.installs.push_back(*ctx.home / ".m2");
}

bool dotnet_installs(const Args& args) {
  return arg_at(args, 0) == "tool" && one_of(arg_at(args, 1), {"install", "update"}) &&
         has_any(args, {"-g", "--global"});
}
void dotnet_tools(Context& ctx) {
  if (ctx.home) ctx.out.installs.push_back(*ctx.home / ".dotnet/tools");
}

struct InstallRule {
  std::array<std::string_view, 3> programs;
  bool (*installs)(const Args&);
  void (*place)(Context&);
};

const InstallRule kInstallRules[] = {
    // "cargo install --list" only lists what is installed.
    {{"cargo"}, [](const Args& a) { return first_word(a) == "install" && !has(a, "--list"); }, cargo_bin},
    {{"go"}, [](const Args& a) { return arg_at(a, 0) == "install"; }, go_bin},
    {{"pip", "pip3"}, pip_installs, pip_place},
    {{"python", "python3"}, python_pip_installs, python_pip_place},
    {{"uv"}, uv_installs, uv_place},
    {{"gem"}, gem_installs, gem_place},
    {{"npm"}, npm_installs, npm_place},
    {{"pnpm"}, pnpm_installs, pnpm_place},
    {{"yarn"}, yarn_installs, yarn_place},
    {{"bun"}, bun_installs, bun_place},
    {{"make", "just", "ninja"}, make_installs, install_prefix},
    {{"cmake"}, cmake_installs, install_prefix},
    {{"mvn"}, mvn_installs, maven_local},
    {{"gradle", "gradlew"}, gradle_installs, maven_local},
    {{"dotnet"}, dotnet_installs, dotnet_tools},
};

}  // namespace

std::optional<fs::path> on_runner_path(std::string_view name, const std::optional<fs::path>& home) {
  permissions::HostEnv host = permissions::HostEnv::current();
  host.home = home ? std::optional<std::string>(home->string()) : std::nullopt;
  std::string search;
  try {
    for (const auto& entry : permissions::restricted_environment(host))
      if (entry.starts_with("PATH=")) search = entry.substr(5);
  } catch (const Error&) {
    // A folder with ':' in its name makes no search path: no command runs to find one.
    return std::nullopt;
  }
  std::string_view rest = search;
  while (!rest.empty()) {
    const std::size_t colon = std::min(rest.find(':'), rest.size());
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / std::string(name);
    rest.remove_prefix(std::min(colon + 1, rest.size()));
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

CommandOutputs command_outputs(std::string_view program, std::string_view name, const Args& args,
                               const fs::path& workspace, const std::optional<fs::path>& home) {
  CommandOutputs out;
  output_values(name, args, out.outputs);
  Context ctx{program, name, args, workspace, home, out};
  for (const auto& rule : kInstallRules) {
    if (std::find(rule.programs.begin(), rule.programs.end(), name) == rule.programs.end() || name.empty()) continue;
    if (rule.installs(args)) rule.place(ctx);
  }
  return out;
}

}  // namespace bv::policy

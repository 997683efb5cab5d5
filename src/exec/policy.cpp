#include "exec/policy.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/shell_words.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "exec/command_arguments.hpp"
#include "exec/install_targets.hpp"
#include "exec/link_following.hpp"
#include "exec/program_runners.hpp"
#include "exec/tool_rules.hpp"
#include "exec/user_configuration.hpp"
#include "workspace/workspace.hpp"

namespace bv::policy {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// File writes

namespace {

// The last name of a path; nothing for a root, an empty path or one ending in "..".
std::optional<std::string> last_name(const fs::path& p) {
  auto c = paths::components(p);
  if (c.empty() || c.back() == "/" || c.back() == "..") return std::nullopt;
  return c.back();
}

// A file in a git configuration folder ".config/git": git takes one for the user's own
// configuration wherever HOME is the folder above it.
bool in_git_config_folder(const fs::path& p) {
  auto c = paths::components(p);
  for (std::size_t i = 0; i + 1 < c.size(); ++i)
    if (text::ascii_lower(c[i]) == ".config" && text::ascii_lower(c[i + 1]) == "git") return true;
  return false;
}

}  // namespace

RiskAssessment assess_file_write(const fs::path& workspace, const fs::path& target, bool deletion) {
  return assess_file_write(workspace, target, deletion, home_from_environment());
}

RiskAssessment assess_file_write(const fs::path& workspace, const fs::path& target, bool deletion,
                                 const std::optional<fs::path>& home) {
  const fs::path root = resolved(workspace).value_or(workspace);
  const fs::path normalized = normalize(target.is_absolute() ? target : root / target);

  RiskAssessment a = deletion ? RiskAssessment::make(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_delete",
                                                     "Deletes a project file")
                              : RiskAssessment::make(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write",
                                                     "Edits a project file");
  constexpr const char* kSecret = "Target is a secret or Git-internal file";
  // A control character makes the text name another file than the one written: no
  // approved place.
  if (workspace::has_control_character(target.native())) {
    a.outside_workspace = true;
    a.raise(RiskLevel::R4, CommandClass::SystemChange, "outside_workspace", "Writes outside the active workspace");
    return a;
  }

  auto rel = paths::strip_root(root, normalized);
  bool sensitive = false;
  if (rel) {
    if (workspace::is_sensitive(*rel)) {
      sensitive = true;
      a.raise(RiskLevel::R4, CommandClass::SystemChange, "credentials", kSecret);
    }
  } else {
    a.outside_workspace = true;
    a.raise(is_protected_location(normalized, home) ? RiskLevel::R4 : RiskLevel::R3, CommandClass::SystemChange,
            "outside_workspace", "Writes outside the active workspace");
  }

  if (!sensitive) {
    bool secret = false;
    if (auto name = last_name(normalized)) {
      const std::string n = text::to_lower(utf8::lossy(*name));
      std::string_view v = n;
      secret = v.starts_with(".env") || v.ends_with(".pem") || v.ends_with(".key") || v == "id_ed25519" ||
               v == "id_rsa" || v == ".npmrc" || v == ".netrc" || v == ".gitconfig";
    }
    // Git configuration names programs for git to run, as .npmrc does for npm.
    secret = secret || in_git_config_folder(rel ? *rel : normalized);
    if (secret) a.raise(RiskLevel::R4, CommandClass::SystemChange, "credentials", kSecret);
  }

  if (rel) {
    const std::string r = text::to_lower(utf8::path_text(*rel));
    std::string_view v = r;
    if (v.find("migrations/") != std::string_view::npos || v.ends_with(".sql") ||
        v.find("prisma/schema") != std::string_view::npos)
      a.reasons.emplace_back("Database schema or migration: requires senior review");
  }
  return a;
}

// ---------------------------------------------------------------------------
// Commands

namespace {

struct CommandContext {
  fs::path root;
  const std::optional<fs::path>& home;
  // Paths already rated as what the command writes, which no argument makes a read.
  const std::set<std::string>* written = nullptr;
};

// Whether walking a relative name (without "..") down from the folder meets a symbolic
// link before it meets a missing name. Without one the name stays under the folder.
bool passes_symlink(const fs::path& folder, std::string_view relative) {
  fs::path at = folder;
  for (const auto& part : paths::components(fs::path(std::string(relative)))) {
    at /= part;
    std::error_code ec;
    auto st = fs::symlink_status(at, ec);
    if (ec || st.type() == fs::file_type::not_found) return false;
    if (st.type() == fs::file_type::symlink) return true;
  }
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path a "file:" URL (the scheme in any case) names, as the tools that fetch it read
// it: the host is dropped ("file://localhost/p"), but "~" there stands for the home folder;
// a query or fragment is no part of the path, and escapes are decoded. Nothing for any
// other value.
std::optional<std::string> file_url_path(std::string_view value) {
  if (value.size() < 5 || !ascii_ieq(value.substr(0, 5), "file:")) return std::nullopt;
  std::string_view rest = value.substr(5);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (host == "~") path = "~";
  }
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hex_digit(rest[i + 1]) >= 0 && hex_digit(rest[i + 2]) >= 0) {
      path += static_cast<char>(hex_digit(rest[i + 1]) * 16 + hex_digit(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  return path;
}

// How a path is rated: by what the command's rating says it does so far, or as a file the
// command writes (an output its options name), whatever its rating.
enum class Access { AsRated, Write };

// One path, checked against the workspace. A URL is no exception: "x://../../f" is a path
// when a folder "x:" exists, and a relative value that names nothing in the workspace
// stays skipped anyway.
void inspect_path(RiskAssessment& a, std::string_view value, const CommandContext& ctx,
                  std::set<std::string>& reported, Access access) {
  if (value.empty()) return;
  fs::path candidate;
  if (value.starts_with("~/")) {
    if (!ctx.home) return;
    candidate = *ctx.home / fs::path(std::string(value.substr(2)));
  } else if (value == "~") {
    if (!ctx.home) return;
    candidate = *ctx.home;
  } else if (value.starts_with("/")) {
    candidate = fs::path(std::string(value));
  } else {
    // A plain relative name stays inside unless a symbolic link in the workspace
    // leads it out, which resolving it shows.
    candidate = ctx.root / fs::path(std::string(value));
    if (value.find("..") == std::string_view::npos && !passes_symlink(ctx.root, value)) return;
  }
  const fs::path p = normalize(candidate);
  if (paths::lies_within(ctx.root, p)) return;
  a.outside_workspace = true;
  const std::string shown = utf8::path_text(p);
  if (ctx.written && ctx.written->contains(shown)) return;
  if (!reported.insert(shown).second) return;
  const bool writes = access == Access::Write;
  if (is_protected_location(p, ctx.home)) {
    a.raise(writes || a.cls != CommandClass::ReadOnly ? RiskLevel::R4 : RiskLevel::R3, CommandClass::SystemChange,
            "outside_workspace", "Targets protected location " + shown);
  } else if (writes || a.level >= RiskLevel::R2) {
    a.raise(RiskLevel::R3, CommandClass::SystemChange, "outside_workspace", "Writes outside the workspace: " + shown);
  } else if (a.level == RiskLevel::R0) {
    a.raise(RiskLevel::R1, CommandClass::ReadOnly, "read_outside", "Reads outside the workspace: " + shown);
  } else {
    // The card names the place even where the level stays, as for a download from a file.
    a.reasons.push_back("Reaches outside the workspace: " + shown);
  }
}

// One value named on the command line (or as a file in a sed script): a path, and a
// "file:" URL the path it names too.
void inspect_value(RiskAssessment& a, std::string_view value, const CommandContext& ctx,
                   std::set<std::string>& reported, Access access = Access::AsRated) {
  if (auto path = file_url_path(value)) inspect_path(a, *path, ctx, reported, access);
  inspect_path(a, value, ctx, reported, access);
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Letters of a short option bundle that may come before the one whose value is attached.
constexpr std::size_t kMaxBundleLetters = 12;

// One argument, read for the paths it may name. An option itself names none, but its value
// may ("--output=FILE", "-oFILE", "-uoFILE"); an operand is a path as a whole and, written
// "name=value", by its value too. Which letters take a value differs per program, so every
// place a value could start is tried.
void inspect_argument(RiskAssessment& a, std::string_view arg, bool operand, const CommandContext& ctx,
                      std::set<std::string>& reported) {
  if (arg.empty()) return;
  if (operand || arg.size() < 2 || arg[0] != '-') {
    inspect_value(a, arg, ctx, reported);
    if (auto eq = arg.find('='); eq != std::string_view::npos) inspect_value(a, arg.substr(eq + 1), ctx, reported);
    return;
  }
  if (arg[1] == '-') {
    if (auto eq = arg.find('='); eq != std::string_view::npos)
      inspect_argument(a, arg.substr(eq + 1), false, ctx, reported);
    return;
  }
  // "-/../x" is no option any program takes: it names the folder "-".
  if (!ascii_alnum(arg[1])) {
    inspect_value(a, arg, ctx, reported);
    return;
  }
  std::size_t letters = 1;
  while (letters < arg.size() && ascii_alnum(arg[letters])) ++letters;
  for (std::size_t i = 2; i <= letters && i < arg.size() && i < 2 + kMaxBundleLetters; ++i) {
    const std::string_view value = arg.substr(i);
    // A one-character field separator ("cut -d/", "sort -t/") of a read-only tool.
    if (value == "/" && a.cls == CommandClass::ReadOnly) continue;
    inspect_value(a, value, ctx, reported);
  }
  if (letters < arg.size() && arg[letters] == '=') inspect_value(a, arg.substr(letters + 1), ctx, reported);
}

}  // namespace

bool known_by_name(std::string_view program) { return program.find('/') == std::string_view::npos; }

std::string program_name(std::string_view program) {
  auto parts = paths::components(fs::path(std::string(program)));
  if (parts.empty() || parts.back() == "/" || parts.back() == "..") return {};
  return text::to_lower(utf8::lossy(parts.back()));
}

RiskAssessment assess_command(std::string_view program, const Args& args, const fs::path& workspace) {
  return assess_command(program, args, workspace, home_from_environment());
}

namespace {

// Programs run inside one another ("timeout 5 nice npx ...") beyond this many are not read.
constexpr std::size_t kMaxLayers = 8;

bool refused_by_name(std::string_view name, const Args& args) {
  return one_of(name, {"mkfs", "halt", "fdisk", "format", "reboot", "shutdown"}) ||
         (name == "dd" && any_starts(args, "of=/dev/"));
}

// A command that writes the user's own configuration (read by every project's commands)
// writes outside the workspace, whatever its own rule says; each file is named.
void rate_user_configuration(RiskAssessment& a, const std::vector<fs::path>& files,
                             const std::optional<fs::path>& home) {
  for (const fs::path& file : files) {
    const fs::path p = normalize(file);
    const RiskLevel level = is_protected_location(p, home) ? RiskLevel::R4 : RiskLevel::R3;
    std::string reason = "Writes your own configuration, outside the workspace: " + utf8::path_text(p);
    if (a.level < level || (a.level == level && one_of(a.capability, {"unknown_program", "system"}))) {
      const bool network = a.network;
      a = RiskAssessment::make(level, CommandClass::SystemChange, "outside_workspace", std::move(reason));
      a.network = network;
    } else {
      a.reasons.push_back(std::move(reason));
    }
    a.outside_workspace = true;
  }
}

// An install that puts a program or package outside the project writes there, whatever
// the command's own rule says: later commands, here and in the user's terminal, run what it
// put on the search path. Each place is named, and so is a project setting that moves it.
void rate_installs(RiskAssessment& a, const CommandOutputs& outputs, const CommandContext& ctx) {
  for (const auto& setting : outputs.settings)
    a.reasons.push_back("Project setting that moves where packages install: " + setting);
  for (const fs::path& place : outputs.installs) {
    const fs::path p = normalize(place);
    if (paths::lies_within(ctx.root, p)) continue;
    a.outside_workspace = true;
    const std::string shown = utf8::path_text(p);
    if (is_protected_location(p, ctx.home))
      a.raise(RiskLevel::R4, CommandClass::SystemChange, "outside_workspace",
              "Installs into a protected location: " + shown);
    else
      a.raise(RiskLevel::R3, CommandClass::SystemChange, "outside_workspace", "Installs outside the workspace: " + shown);
  }
}

// One program and its arguments, rated by the rules of its group; a refusal comes back
// blocked. The values of options that name what it writes are added to `written`.
RiskAssessment rate_program(const std::string& program, const Args& args, const CommandContext& ctx,
                            std::vector<std::string>& extra_paths, std::vector<std::string>& written) {
  const std::string name = program_name(program);
  RiskAssessment a = unknown_program();
  if (one_of(name, {"rm", "rmdir", "shred", "trash", "unlink"})) {
    const bool recursive = std::any_of(args.begin(), args.end(), [](const std::string& s) {
      return s == "--recursive" ||
             (s.starts_with("-") && !s.starts_with("--") && s.find_first_of("rR") != std::string::npos);
    });
    const bool broad = std::any_of(args.begin(), args.end(), [](const std::string& s) {
      return one_of(s, {"*", ".", "/", "~", "..", "/*", "~/", "$HOME"}) || s.ends_with("/*");
    });
    a = RiskAssessment::make(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_delete", "Deletes files");
    if (recursive || broad || name == "shred")
      a.raise(RiskLevel::R5, CommandClass::Destructive, "destructive", "Recursive or broad deletion");
    if (recursive && has_any(args, {"/", "~", "/*", "~/", "$HOME"})) {
      a.refuse("Recursive deletion of the filesystem root or home directory");
      return a;
    }
  } else {
    a = assess_tool(name, args, ctx.root, extra_paths);
    // A program given by its path writes the same files as the one found by name.
    rate_user_configuration(a, user_configuration_written(name, args, ctx.home), ctx.home);
    CommandOutputs outputs = command_outputs(program, name, args, ctx.root, ctx.home);
    rate_installs(a, outputs, ctx);
    written.insert(written.end(), outputs.outputs.begin(), outputs.outputs.end());
  }
  const bool no_group = a.capability == "unknown_program" && a.reasons == unknown_program().reasons;

  // A program given as a path is the file it names, whatever its name: only a name found
  // through the runner's search path takes its group's rating.
  if (!known_by_name(program)) {
    const std::string reason = "Runs the file " + utf8::lossy(program) + ", not a program found on the search path";
    if (a.level < RiskLevel::R3) {
      const bool network = a.network;
      a = RiskAssessment::make(RiskLevel::R3, CommandClass::ExternalSideEffect, "unknown_program", reason);
      a.network = network;
    } else {
      a.reasons.push_back(reason);
    }
  }
  if (const std::string code = runs_given_code(name, args); !code.empty())
    a.raise(RiskLevel::R4, CommandClass::SystemChange, "shell", code);
  if (follows_links_while_walking(name, args)) {
    a.outside_workspace = true;
    a.raise(RiskLevel::R1, CommandClass::ReadOnly, "read_outside",
            "Follows links while it walks folders, so it may read outside the workspace");
  }
  // What a grant from this rating's card covers: a program no rule knows, as named; for a
  // known program whose subcommand no rule knows, the whole command.
  if (a.capability == "unknown_program")
    a.program = no_group || !known_by_name(program) ? program : shell_words::line(program, args);
  return a;
}

// A package runner's own rating, raised to the rating of the command it runs when that is
// higher, with that command's reasons after its own.
RiskAssessment with_inner(RiskAssessment outer, const RiskAssessment& inner) {
  if (inner.level > outer.level) {
    outer.level = inner.level;
    outer.cls = inner.cls;
    outer.capability = inner.capability;
    outer.program = inner.program;
    outer.decision = std::max(outer.decision, inner.decision);
    outer.reasons.insert(outer.reasons.end(), inner.reasons.begin(), inner.reasons.end());
  }
  outer.network = outer.network || inner.network;
  outer.outside_workspace = outer.outside_workspace || inner.outside_workspace;
  return outer;
}

}  // namespace

RiskAssessment assess_command(std::string_view program, const Args& args, const fs::path& workspace,
                              const std::optional<fs::path>& home) {
  RiskAssessment a = unknown_program();

  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (program.empty() || has_nul(program) || std::any_of(args.begin(), args.end(), has_nul)) {
    a.refuse("Empty program or NUL byte in arguments");
    return a;
  }

  const CommandContext ctx{resolved(workspace).value_or(workspace), home};
  std::vector<std::string> extra_paths;
  std::vector<std::string> written;

  // A wrapper is rated by the command it runs, a package runner by its own rating and the
  // command's together.
  std::string current(program);
  Args rest = args;
  std::vector<std::string> wrapped;
  std::vector<RiskAssessment> runners;
  bool wrapper_writes = false;
  for (std::size_t layer = 0;; ++layer) {
    const std::string name = program_name(current);
    if (current.empty()) {
      a.refuse("Empty program or NUL byte in arguments");
      return a;
    }
    if (refused_by_name(name, rest)) {
      a.refuse("Disk formatting, raw device writes and power commands are never run");
      return a;
    }
    if (layer == kMaxLayers) {
      a = RiskAssessment::make(RiskLevel::R4, CommandClass::SystemChange, "shell",
                               "Runs programs inside one another too deeply to be checked");
      break;
    }
    // A wrapper or package runner given as a path may be any file: its own rating stays
    // beside the rating of what it would run.
    const bool by_name = known_by_name(current);
    if (is_wrapper(name)) {
      const WrappedCommand w = read_wrapper(name, rest);
      if (!by_name) runners.push_back(rate_program(current, rest, ctx, extra_paths, written));
      if (!w.unreadable.empty()) {
        a = RiskAssessment::make(RiskLevel::R4, CommandClass::SystemChange, "shell", w.unreadable);
        break;
      }
      if (w.program_at) {
        wrapper_writes = wrapper_writes || w.writes;
        current = rest[*w.program_at];
        wrapped.push_back(name + " runs " + utf8::lossy(current));
        rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*w.program_at) + 1);
        continue;
      }
      if (!by_name) runners.pop_back();
    }
    a = rate_program(current, rest, ctx, extra_paths, written);
    if (a.decision == Decision::Block) return a;
    if (auto at = package_runner_command(name, rest)) {
      runners.push_back(std::move(a));
      current = rest[*at];
      rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*at) + 1);
      continue;
    }
    break;
  }
  for (auto r = runners.rbegin(); r != runners.rend(); ++r) a = with_inner(std::move(*r), a);
  for (auto& reason : wrapped) a.reasons.push_back(std::move(reason));
  if (wrapper_writes) a.raise(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write", "time -o writes a file");

  // An awk program is code, never a path ("/error|warn/" names no folder).
  std::vector<std::size_t> code_at =
      known_by_name(current) ? awk_program_arguments(program_name(current), rest) : std::vector<std::size_t>{};
  for (auto& at : code_at) at += args.size() - rest.size();
  // What an option names as an output is written, never read; the arguments that name it
  // are not rated again.
  std::set<std::string> outputs;
  for (const auto& value : written) inspect_value(a, value, ctx, outputs, Access::Write);
  const CommandContext rated{ctx.root, ctx.home, &outputs};
  bool operands = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::set<std::string> reported;
    if (!operands && arg == "--") {
      operands = true;
      continue;
    }
    if (std::find(code_at.begin(), code_at.end(), i) != code_at.end()) continue;
    inspect_argument(a, arg, operands, rated, reported);
  }
  for (const auto& p : extra_paths) {
    std::set<std::string> reported;
    inspect_value(a, p, ctx, reported);
  }

  for (const auto& arg : args) {
    if (redact::contains_secret(arg)) {
      a.raise(RiskLevel::R4, CommandClass::SystemChange, "credentials", "Arguments contain a credential value");
      break;
    }
  }
  return a;
}

}  // namespace bv::policy

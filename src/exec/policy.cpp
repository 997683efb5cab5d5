#include "exec/policy.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <system_error>
#include <utility>

#include "core/error.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/redact.hpp"
#include "workspace/workspace.hpp"

namespace bv::policy {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Vocabulary

namespace {

constexpr std::array<std::string_view, 6> kLevelText = {"R0", "R1", "R2", "R3", "R4", "R5"};
constexpr std::array<std::string_view, 6> kLevelLabel = {"Read-only",          "Local safe write",
                                                         "Project write",      "External side effect",
                                                         "Privileged or production", "Destructive or irreversible"};
constexpr std::array<std::string_view, 6> kClassText = {"read_only",   "local_safe_write", "project_write",
                                                        "system_change", "destructive",   "external_side_effect"};
constexpr std::array<std::string_view, 5> kDecisionText = {"allow", "allow_in_scope", "require_approval",
                                                           "require_explicit", "block"};

template <typename E, std::size_t N>
std::optional<E> parse_in(const std::array<std::string_view, N>& table, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (table[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

std::string_view to_text(RiskLevel level) { return kLevelText[static_cast<std::size_t>(level)]; }
std::string_view to_text(CommandClass cls) { return kClassText[static_cast<std::size_t>(cls)]; }
std::string_view to_text(Decision decision) { return kDecisionText[static_cast<std::size_t>(decision)]; }
std::string_view label(RiskLevel level) { return kLevelLabel[static_cast<std::size_t>(level)]; }

Decision decision_of(RiskLevel level) {
  switch (level) {
    case RiskLevel::R0:
      return Decision::Allow;
    case RiskLevel::R1:
      return Decision::AllowInScope;
    case RiskLevel::R2:
    case RiskLevel::R3:
      return Decision::RequireApproval;
    case RiskLevel::R4:
    case RiskLevel::R5:
      return Decision::RequireExplicit;
  }
  return Decision::RequireExplicit;
}

std::optional<RiskLevel> parse_risk_level(std::string_view text) { return parse_in<RiskLevel>(kLevelText, text); }
std::optional<CommandClass> parse_command_class(std::string_view text) {
  return parse_in<CommandClass>(kClassText, text);
}
std::optional<Decision> parse_decision(std::string_view text) { return parse_in<Decision>(kDecisionText, text); }

RiskAssessment RiskAssessment::make(RiskLevel level, CommandClass cls, std::string capability, std::string reason) {
  RiskAssessment a;
  a.level = level;
  a.cls = cls;
  a.decision = decision_of(level);
  a.capability = std::move(capability);
  a.reasons.push_back(std::move(reason));
  return a;
}

void RiskAssessment::raise(RiskLevel to, CommandClass new_cls, std::string new_capability, std::string reason) {
  if (level < to) {
    level = to;
    cls = new_cls;
    capability = std::move(new_capability);
  }
  reasons.push_back(std::move(reason));
  decision = std::max(decision, decision_of(level));
}

void RiskAssessment::refuse(std::string reason) {
  decision = Decision::Block;
  level = RiskLevel::R5;
  cls = CommandClass::Destructive;
  reasons.push_back(std::move(reason));
}

Json RiskAssessment::to_json() const {
  Json j = Json::object();
  j["level"] = to_text(level);
  j["class"] = to_text(cls);
  j["decision"] = to_text(decision);
  j["capability"] = capability;
  j["reasons"] = reasons;
  j["outsideWorkspace"] = outside_workspace;
  j["network"] = network;
  return j;
}

namespace {

[[noreturn]] void decode_fail(const std::string& reason) { throw Error(reason); }

const Json& field(const Json& obj, const char* key) { return required_field(obj, key); }

template <typename E>
E variant_field(const Json& obj, const char* key, std::optional<E> (*parse)(std::string_view), std::string_view expected) {
  std::string t = text_field(obj, key);
  auto e = parse(t);
  if (!e) decode_fail("unknown variant `" + t + "`, expected " + std::string(expected));
  return *e;
}

}  // namespace

RiskAssessment RiskAssessment::from_json(const Json& value) {
  if (!value.is_object()) decode_fail(invalid_type(value, "struct RiskAssessment"));
  RiskAssessment a;
  a.level = variant_field<RiskLevel>(value, "level", &parse_risk_level,
                                     "one of `R0`, `R1`, `R2`, `R3`, `R4`, `R5`");
  a.cls = variant_field<CommandClass>(value, "class", &parse_command_class,
                                      "one of `read_only`, `local_safe_write`, `project_write`, `system_change`, "
                                      "`destructive`, `external_side_effect`");
  a.decision = variant_field<Decision>(value, "decision", &parse_decision,
                                       "one of `allow`, `allow_in_scope`, `require_approval`, `require_explicit`, "
                                       "`block`");
  a.capability = text_field(value, "capability");
  const Json& reasons = field(value, "reasons");
  if (!reasons.is_array()) decode_fail(invalid_type(reasons, "a sequence"));
  for (const auto& r : reasons) {
    if (!r.is_string()) decode_fail(invalid_type(r, "a string"));
    a.reasons.push_back(r.get<std::string>());
  }
  a.outside_workspace = bool_field(value, "outsideWorkspace");
  a.network = bool_field(value, "network");
  return a;
}

// ---------------------------------------------------------------------------
// Paths

namespace {

fs::path from_components(const std::vector<std::string>& parts, std::size_t count) {
  fs::path out;
  for (std::size_t i = 0; i < count; ++i) {
    if (parts[i] == "/")
      out = "/";
    else
      out /= parts[i];
  }
  return out;
}

// The last name of a path; nothing for a root, an empty path or one ending in "..".
std::optional<std::string> last_name(const fs::path& p) {
  auto c = paths::components(p);
  if (c.empty() || c.back() == "/" || c.back() == "..") return std::nullopt;
  return c.back();
}

// A file in a git configuration folder ".config/git". Commands run with HOME set to the
// workspace, so git would take one at the workspace's top for the user's own configuration.
bool in_git_config_folder(const fs::path& p) {
  auto c = paths::components(p);
  for (std::size_t i = 0; i + 1 < c.size(); ++i)
    if (text::ascii_lower(c[i]) == ".config" && text::ascii_lower(c[i + 1]) == "git") return true;
  return false;
}

std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Operating-system locations: the listed ones, then the Linux system folders that the
// list does not already cover.
constexpr std::array<std::string_view, 22> kProtectedRoots = {
    "/System", "/usr",  "/bin",  "/sbin",  "/etc",    "/private/etc", "/Library", "/var",
    "/private/var/db", "/boot", "/dev", "/proc", "/sys", "/Applications",
    "/lib",    "/lib32", "/lib64", "/libx32", "/run", "/root", "/snap", "/efi"};

// Credential stores in the home folder: the listed ones, then the Linux keyrings and
// tool credential files.
constexpr std::array<std::string_view, 18> kProtectedHomePlaces = {
    ".ssh", ".aws", ".gnupg", ".config/gcloud", ".kube", "Library/Keychains",
    "Library/Application Support/com.apple.TCC", ".docker", ".npmrc", ".netrc", ".git-credentials",
    ".local/share/keyrings", ".password-store", ".config/gh", ".pypirc", ".cargo/credentials",
    ".cargo/credentials.toml", ".config/git/credentials"};

}  // namespace

std::optional<fs::path> home_from_environment() {
  const char* h = std::getenv("HOME");
  if (!h) return std::nullopt;
  return fs::path(h);
}

fs::path normalize(const fs::path& path) {
  if (auto c = resolved(path)) return *c;

  // The lexical form: "." dropped, ".." takes back the last name (never the root).
  std::vector<std::string> parts;
  for (auto& c : paths::components(path)) {
    if (c == "..") {
      if (!parts.empty() && parts.back() != "/") parts.pop_back();
    } else {
      parts.push_back(std::move(c));
    }
  }
  fs::path lexical = from_components(parts, parts.size());

  // The deepest ancestor that exists, resolved, with the missing names put back.
  std::size_t keep = parts.size();
  while (keep > 0 && parts[keep - 1] != "/" && !present(from_components(parts, keep))) --keep;
  if (keep == 0) return lexical;
  auto base = resolved(from_components(parts, keep));
  if (!base) return lexical;
  fs::path out = *base;
  for (std::size_t i = keep; i < parts.size(); ++i) out /= parts[i];
  return out;
}

bool is_protected_location(const fs::path& path) { return is_protected_location(path, home_from_environment()); }

bool is_protected_location(const fs::path& path, const std::optional<fs::path>& home) {
  const std::string text = utf8::path_text(path);
  for (std::string_view root : kProtectedRoots) {
    if (text == root) return true;
    if (text.size() > root.size() && std::string_view(text).starts_with(root) && text[root.size()] == '/')
      return true;
  }
  if (!home) return false;
  for (std::string_view place : kProtectedHomePlaces)
    if (paths::lies_within(*home / fs::path(place), path)) return true;
  return paths::same_path(path, *home);
}

// ---------------------------------------------------------------------------
// File writes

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
// Commands: shared terms

namespace {

using Args = std::vector<std::string>;
using L = RiskLevel;
using C = CommandClass;

bool has(const Args& args, std::string_view f) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == f; });
}
bool has_any(const Args& args, std::initializer_list<std::string_view> fs_) {
  for (auto f : fs_)
    if (has(args, f)) return true;
  return false;
}
bool any_starts(const Args& args, std::string_view prefix) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a.starts_with(prefix); });
}
bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}
std::string_view arg_at(const Args& args, std::size_t i) { return i < args.size() ? std::string_view(args[i]) : ""; }
std::optional<std::string_view> opt_arg(const Args& args, std::size_t i) {
  if (i < args.size()) return std::string_view(args[i]);
  return std::nullopt;
}

// A GNU long option (part before "=") naming `full`, abbreviated to at least `min` bytes.
bool long_option_is(std::string_view arg, std::string_view full, std::size_t min) {
  if (!arg.starts_with("--")) return false;
  std::string_view name = arg.substr(0, arg.find('='));
  return name.size() >= min && full.starts_with(name);
}

// Whether a bundle of short options ("-nO", "-XPOST") holds `letter`, read as getopt
// does: a letter that takes a value ends the bundle.
bool short_bundle_has(std::string_view arg, char letter, std::string_view takes_value) {
  if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return false;
  for (std::size_t i = 1; i < arg.size(); ++i) {
    if (arg[i] == letter) return true;
    if (takes_value.find(arg[i]) != std::string_view::npos) return false;
  }
  return false;
}
bool any_bundle_has(const Args& args, char letter, std::string_view takes_value) {
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& a) { return short_bundle_has(a, letter, takes_value); });
}

bool ascii_ieq(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

RiskAssessment unknown_program() {
  return RiskAssessment::make(L::R3, C::ExternalSideEffect, "unknown_program",
                              "Program is not in a known category; review it before running");
}

// Options of validation tools that write project files, fetch code or clear folders,
// applied on top of a validation rating.
void check_validator_options(RiskAssessment& a, std::string_view tool, const Args& args) {
  if ((one_of(tool, {"jest", "vitest", "playwright"}) &&
       (has_any(args, {"-u", "--update", "--update-snapshots"}) || any_starts(args, "--updateSnapshot"))) ||
      (tool == "ruff" && has(args, "--add-noqa")) || (tool == "biome" && has_any(args, {"--apply", "--apply-unsafe"})))
    a.raise(L::R2, C::ProjectWrite, "workspace_write", "Tool rewrites project files");
  if (tool == "pytest" && any_starts(args, "--basetemp"))
    a.raise(L::R2, C::ProjectWrite, "workspace_delete", "pytest --basetemp clears the folder it names");
  if (tool == "mypy" && has(args, "--install-types")) {
    a.raise(L::R2, C::ProjectWrite, "package_install", "Installs Python packages");
    a.network = true;
  }
  if (tool == "playwright" && has_any(args, {"install", "install-deps"})) {
    a.raise(L::R3, C::SystemChange, "package_install", "Downloads and installs browsers");
    a.network = true;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Git

RiskAssessment assess_git(const Args& args) {
  for (const auto& a : args) {
    if (a.empty() || a[0] != '-') break;
    if (a == "-c" || a.starts_with("--exec-path") || a.starts_with("--config-env"))
      return RiskAssessment::make(L::R4, C::SystemChange, "shell", "git -c/--exec-path can execute arbitrary programs");
  }
  std::optional<std::string_view> sub;
  for (const auto& a : args) {
    if (a.empty()) break;
    if (a[0] != '-') {
      sub = a;
      break;
    }
  }

  auto unrecognised = [] {
    return RiskAssessment::make(L::R3, C::ExternalSideEffect, "unknown_program", "Unrecognized Git subcommand");
  };
  auto local = [] {
    return RiskAssessment::make(L::R1, C::LocalSafeWrite, "git_local", "Local Git change that is recoverable");
  };
  auto lists = [] { return RiskAssessment::make(L::R0, C::ReadOnly, "read", "Lists Git references"); };
  auto destructive = [](const char* reason) {
    return RiskAssessment::make(L::R5, C::Destructive, "destructive", reason);
  };
  const bool listing = args.size() == 1 || has_any(args, {"--list", "-l", "-v", "-a"}) ||
                       one_of(arg_at(args, 1), {"list", "show"});
  if (!sub) return unrecognised();
  const std::string_view s = *sub;

  // reflog expire and delete drop the entries that make lost work recoverable.
  if (s == "reflog" && (has(args, "expire") || has(args, "delete"))) return destructive("Rewrites or prunes Git history");
  if (one_of(s, {"diff", "show", "grep", "help", "blame", "status", "reflog", "log", "rev-parse", "ls-tree", "version",
                 "ls-files", "shortlog", "describe", "cat-file", "whatchanged", "for-each-ref", "merge-base"})) {
    if (any_starts(args, "--output") || any_starts(args, "--ext-diff") ||
        std::any_of(args.begin(), args.end(), [](const std::string& a) { return long_option_is(a, "--ext-diff", 5); }))
      return RiskAssessment::make(L::R2, C::ProjectWrite, "workspace_write", "git output option writes files");
    // grep -O hands every matching file to a program of the caller's choosing.
    if (s == "grep" && (any_bundle_has(args, 'O', "efABCm") ||
                        std::any_of(args.begin(), args.end(), [](const std::string& a) {
                          return long_option_is(a, "--open-files-in-pager", 4);
                        })))
      return RiskAssessment::make(L::R2, C::ProjectWrite, "workspace_write", "git grep -O runs a program on the matches");
    return RiskAssessment::make(L::R0, C::ReadOnly, "read", "Read-only Git inspection");
  }
  if (one_of(s, {"mv", "rm", "am", "add", "init", "merge", "apply", "notes", "submodule", "commit", "switch", "revert",
                 "cherry-pick"}))
    return local();
  if (s == "stash") {
    // A bare stash (or stash -a) puts the working-tree changes away: it only lists
    // when asked to.
    return one_of(arg_at(args, 1), {"list", "show"}) ? lists() : local();
  }
  if (s == "tag") {
    // -a, -s and -m make a tag (and may open an editor); "list" and "show" are tag names.
    bool creates = has_any(args, {"-a", "-s", "-m", "-f", "-d", "-u", "-F", "--annotate", "--sign", "--force",
                                  "--delete", "--message", "--file"});
    bool lists_tags = args.size() == 1 || has_any(args, {"--list", "-l", "-v"});
    return lists_tags && !creates ? lists() : local();
  }
  if (s == "worktree" || s == "remote") {
    bool changes = has_any(args, {"add", "remove", "rm", "prune", "move", "lock", "unlock", "repair", "rename",
                                  "set-url", "set-head", "set-branches", "update"});
    return listing && !changes ? lists() : local();
  }
  if (s == "branch") {
    if (has(args, "-D") || (has(args, "--delete") && has(args, "--force")))
      return destructive("Force-deletes a branch");
    // "list" and "show" after branch are names of new branches.
    bool changes = has_any(args, {"-d", "-m", "-M", "-c", "-C", "-f", "-u", "--delete", "--move", "--copy", "--force",
                                  "--set-upstream-to", "--unset-upstream", "--edit-description", "--track"});
    bool lists_branches = args.size() == 1 || has_any(args, {"--list", "-l", "-v", "-a"});
    return lists_branches && !changes ? lists() : local();
  }
  if (s == "config") {
    if (has_any(args, {"-l", "--list", "--get"})) return local();
    return RiskAssessment::make(L::R3, C::SystemChange, "system", "Changes Git configuration");
  }
  if (one_of(s, {"gc", "prune", "rebase", "replace", "update-ref", "filter-branch", "filter-repo"}))
    return destructive("Rewrites or prunes Git history");
  if (s == "reset") {
    if (has_any(args, {"--hard", "--merge", "--keep"})) return destructive("git reset --hard discards work");
    return unrecognised();
  }
  if (s == "clean") return destructive("git clean deletes untracked files");
  if (s == "checkout" || s == "restore") {
    if (has_any(args, {"--", ".", "-f", "--force"}) || (has(args, "--staged") && has(args, "--worktree")))
      return destructive("Discards working-tree changes");
    return local();
  }
  if (one_of(s, {"fetch", "clone", "ls-remote", "pull"})) {
    // --upload-pack (clone -u) names the program run for the remote side, a clone's
    // --template brings hooks that run at checkout, and clone -c can set
    // core.sshCommand or core.fsmonitor.
    bool runs = any_starts(args, "--upload-pack") || any_starts(args, "--template") ||
                ((s == "clone" || s == "ls-remote") && has(args, "-u")) ||
                (s == "clone" && (has(args, "-c") || any_starts(args, "--config")));
    if (runs) {
      auto a = RiskAssessment::make(L::R4, C::SystemChange, "shell", "git option runs a program of the caller's choosing");
      a.network = true;
      return a;
    }
    auto a = RiskAssessment::make(L::R1, C::LocalSafeWrite, "network_read", "Downloads from a Git remote");
    a.network = true;
    if (s == "pull") {
      a.level = L::R2;
      a.cls = C::ProjectWrite;
      a.decision = Decision::RequireApproval;
    }
    return a;
  }
  if (s == "push") {
    if (any_starts(args, "--receive-pack") || any_starts(args, "--exec"))
      return RiskAssessment::make(L::R4, C::SystemChange, "shell", "git option runs a program of the caller's choosing");
    bool force = has_any(args, {"--force", "-f", "--mirror", "--delete"}) || any_starts(args, "--force-with-lease") ||
                 std::any_of(args.begin(), args.end(), [](const std::string& a) {
                   return !a.empty() && (a[0] == '+' || a[0] == ':');
                 });
    if (force) return destructive("Force-push or remote deletion rewrites shared history");
    return RiskAssessment::make(L::R4, C::ExternalSideEffect, "publish", "Publishes commits to a remote");
  }
  return unrecognised();
}

// ---------------------------------------------------------------------------
// JavaScript package managers

namespace {

bool is_validation_script(std::string_view name) {
  return one_of(name, {"tsc", "e2e", "test", "lint", "jest", "build", "check", "vitest", "test:e2e", "typecheck",
                       "test:unit", "type-check", "lint:check", "format:check"});
}

}  // namespace

RiskAssessment assess_package_manager(std::string_view name, const Args& args, const fs::path& workspace) {
  const std::string_view first = arg_at(args, 0);
  std::optional<std::string_view> script =
      (first == "run" || first == "run-script") ? opt_arg(args, 1) : opt_arg(args, 0);

  if (name == "npx" || name == "pnpx" || name == "bunx") {
    std::string_view tool;
    std::size_t tool_at = args.size();
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i].empty()) {
        tool_at = i;
        break;
      }
      if (args[i][0] != '-') {
        tool = args[i];
        tool_at = i;
        break;
      }
    }
    auto downloads = [] {
      return RiskAssessment::make(L::R3, C::ExternalSideEffect, "script", "npx may download and execute a package");
    };
    if (!one_of(tool, {"tsc", "jest", "biome", "eslint", "vitest", "prettier", "playwright"}) ||
        has_any(args, {"--write", "--fix"}))
      return downloads();
    // Runner options (before the tool) that name another package or a command to run.
    for (std::size_t i = 0; i < tool_at; ++i) {
      const std::string& a = args[i];
      if (a == "-p" || a == "-c" || long_option_is(a, "--package", 5) || long_option_is(a, "--call", 4))
        return downloads();
    }
    // pnpx always fetches from the registry; npx and bunx run a tool installed in the
    // workspace, and fetch only when it is missing.
    const bool no_install = has_any(args, {"--no", "--no-install"});
    std::error_code ec;
    const bool installed = fs::exists(workspace / "node_modules" / ".bin" / fs::path(std::string(tool)), ec);
    if (name == "pnpx" || (!no_install && !installed)) return downloads();
    auto a = RiskAssessment::make(L::R0, C::ReadOnly, "validate", "Runs a project validation tool");
    if (!no_install) a.reasons.emplace_back("npx may download the tool if it is not installed");
    check_validator_options(a, tool, args);
    return a;
  }

  auto unrecognised = [] {
    return RiskAssessment::make(L::R3, C::ExternalSideEffect, "unknown_program",
                                "Unrecognized package-manager command");
  };
  auto run_script = [&](std::optional<std::string_view> s) {
    if (s && (is_validation_script(*s) || *s == "t"))
      return RiskAssessment::make(L::R0, C::ReadOnly, "validate", "Runs a project validation script");
    return RiskAssessment::make(L::R2, C::ProjectWrite, "script", "Runs a project script; review what it does");
  };

  if (first == "run" || first == "run-script") {
    if (script && is_validation_script(*script))
      return RiskAssessment::make(L::R0, C::ReadOnly, "validate", "Runs a project validation script");
    return RiskAssessment::make(L::R2, C::ProjectWrite, "script", "Runs a project script; review what it does");
  }
  if (args.empty()) return unrecognised();
  if (one_of(first, {"t", "test", "lint", "build", "check", "typecheck"})) return run_script(first);
  if (one_of(first, {"start", "dev", "exec", "dlx"}))
    return RiskAssessment::make(L::R2, C::ProjectWrite, "script", "Runs a project script; review what it does");
  if (one_of(first, {"install", "i", "ci", "add", "remove", "rm", "uninstall", "update", "dedupe", "up", "upgrade",
                     "link", "prune"})) {
    auto a = RiskAssessment::make(L::R2, C::ProjectWrite, "package_install", "Installs or changes dependencies");
    a.network = true;
    if (has_any(args, {"--global", "-g"}))
      a.raise(L::R3, C::SystemChange, "package_install", "Global install changes the machine");
    return a;
  }
  if (one_of(first, {"publish", "unpublish", "deprecate", "dist-tag", "owner", "login", "adduser", "token"}))
    return RiskAssessment::make(L::R4, C::ExternalSideEffect, "publish",
                                "Publishes to or authenticates with a registry");
  if (one_of(first, {"ls", "list", "outdated", "view", "info", "why", "explain", "--version", "-v", "config"})) {
    if (arg_at(args, 1) == "set") return unrecognised();
    // config delete, edit and fix write the user's configuration or open an editor.
    if (first == "config" && !one_of(arg_at(args, 1), {"", "get", "list", "ls"})) return unrecognised();
    return RiskAssessment::make(L::R0, C::ReadOnly, "read", "Package inspection");
  }
  if (first == "audit") {
    if (has(args, "fix")) return unrecognised();
    return RiskAssessment::make(L::R0, C::ReadOnly, "read", "Security audit report");
  }
  return unrecognised();
}

// ---------------------------------------------------------------------------
// Remote tools

RiskAssessment assess_remote_tool(std::string_view name, const Args& args) {
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) joined += ' ';
    joined += args[i];
  }
  joined = text::to_lower(utf8::lossy(joined));
  auto contains = [&](std::string_view t) { return joined.find(t) != std::string::npos; };
  const bool production = has_any(args, {"prod", "--prod", "production", "--production"}) ||
                          contains("--env=production") || contains("-e production");

  RiskAssessment a;
  if (one_of(name, {"psql", "mysql", "mongosh", "redis-cli"})) {
    if (contains("drop ") || contains("truncate ") || contains("delete from") || contains("flushall") ||
        contains("flushdb") || contains("dropdatabase") || contains("alter table"))
      a = RiskAssessment::make(L::R5, C::Destructive, "destructive", "Destructive database statement");
    else
      a = RiskAssessment::make(L::R3, C::ExternalSideEffect, "database", "Connects to a database");
  } else if (name == "gh") {
    auto change = [] {
      return RiskAssessment::make(L::R3, C::ExternalSideEffect, "remote_write", "Changes a GitHub resource");
    };
    auto deletion = [] {
      return RiskAssessment::make(L::R5, C::Destructive, "destructive", "Deletes a remote GitHub resource");
    };
    const std::string_view a0 = arg_at(args, 0), a1 = arg_at(args, 1);
    // An api call's second word is its endpoint, not a read verb.
    if (args.empty())
      a = change();
    else if (a0 != "api" && one_of(a1, {"status", "checks", "list", "view", "diff"}))
      a = RiskAssessment::make(L::R0, C::ReadOnly, "read", "Reads from GitHub");
    else if (one_of(a1, {"delete", "archive"}))
      a = deletion();
    else if (a0 == "release" || a0 == "repo")
      a = (one_of(a1, {"create", "edit"}) && contains("--public"))
              ? RiskAssessment::make(L::R4, C::ExternalSideEffect, "publish", "Creates or publishes a public resource")
              : change();
    else if (a0 == "api")
      a = contains("delete") ? deletion() : change();
    else
      a = change();
  } else if (name == "docker") {
    const std::string_view f = arg_at(args, 0);
    if (one_of(f, {"ps", "logs", "info", "stats", "images", "inspect", "version"}))
      a = RiskAssessment::make(L::R0, C::ReadOnly, "read", "Docker inspection");
    else if (one_of(f, {"run", "stop", "exec", "pull", "build", "start", "compose", "restart"}))
      a = RiskAssessment::make(L::R2, C::LocalSafeWrite, "local_service", "Starts or builds local containers");
    else if (one_of(f, {"rm", "rmi", "prune", "system", "volume"}))
      a = RiskAssessment::make(L::R5, C::Destructive, "destructive", "Removes containers, images or volumes");
    else if (one_of(f, {"push", "login"}))
      a = RiskAssessment::make(L::R4, C::ExternalSideEffect, "publish", "Uploads images or credentials");
    else
      a = RiskAssessment::make(L::R3, C::ExternalSideEffect, "unknown_program", "Unrecognized docker command");
  } else {
    const bool read_only = has_any(args, {"ls", "get", "list", "logs", "plan", "whoami", "status", "inspect", "version",
                                          "describe", "--version"});
    if (has_any(args, {"rm", "down", "delete", "remove", "destroy"}))
      a = RiskAssessment::make(L::R5, C::Destructive, "destructive", "Destroys remote infrastructure");
    else if (read_only && !production)
      a = RiskAssessment::make(L::R1, C::LocalSafeWrite, "network_read", "Reads remote infrastructure state");
    else if (production || one_of(name, {"pulumi", "helm", "kubectl", "terraform"}))
      a = RiskAssessment::make(L::R4, C::ExternalSideEffect, "production",
                               "Changes production infrastructure or deployments");
    else {
      a = RiskAssessment::make(L::R3, C::ExternalSideEffect, "deploy_preview", "Creates a remote preview or resource");
      a.network = true;
      return a;
    }
  }
  a.network = true;
  if (production && a.level < L::R4) a.raise(L::R4, C::ExternalSideEffect, "production", "Targets production");
  return a;
}

// ---------------------------------------------------------------------------
// The command classifier

namespace {

// What a GNU sed script can do besides printing.
struct SedScan {
  bool runs = false;     // the e command or the s///e flag
  bool writes = false;   // w / W commands or the s///w flag
  bool unreadable = false;
  std::vector<std::string> files;  // files named by r, R, w, W and s///w
};

class SedParser {
public:
  SedParser(std::string_view s, SedScan& out) : s_(s), out_(out) {}

  void run() {
    while (true) {
      skip_separators();
      if (at_end()) return;
      if (peek() == '#') {
        skip_line();
        continue;
      }
      if (!address()) return fail();
      skip_blanks();
      if (!at_end() && peek() == ',') {
        ++i_;
        skip_blanks();
        if (!at_end() && (peek() == '+' || peek() == '~')) {
          ++i_;
          if (!digits()) return fail();
        } else if (!address()) {
          return fail();
        }
      }
      skip_blanks();
      while (!at_end() && peek() == '!') {
        ++i_;
        skip_blanks();
      }
      if (at_end()) return fail();
      if (!command(s_[i_++])) return fail();
      if (out_.unreadable) return;
    }
  }

private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void fail() { out_.unreadable = true; }
  static bool blank(char c) { return c == ' ' || c == '\t'; }
  void skip_blanks() {
    while (!at_end() && blank(peek())) ++i_;
  }
  void skip_separators() {
    while (!at_end() && (blank(peek()) || peek() == '\n' || peek() == ';')) ++i_;
  }
  void skip_line() {
    while (!at_end() && peek() != '\n') ++i_;
  }
  bool digits() {
    std::size_t start = i_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    return i_ > start;
  }
  // Text up to an unescaped delimiter, which is consumed.
  bool delimited(char delim) {
    while (!at_end()) {
      char c = s_[i_++];
      if (c == '\\') {
        if (at_end()) return false;
        ++i_;
      } else if (c == delim) {
        return true;
      } else if (c == '\n' && delim != '\n') {
        return false;
      }
    }
    return false;
  }
  // A missing address is fine; a malformed one is not.
  bool address() {
    if (at_end()) return true;
    char c = peek();
    if (c >= '0' && c <= '9') {
      digits();
      if (!at_end() && peek() == '~') {
        ++i_;
        digits();
      }
      return true;
    }
    if (c == '$') {
      ++i_;
      return true;
    }
    if (c == '/' || c == '\\') {
      ++i_;
      char delim = '/';
      if (c == '\\') {
        if (at_end()) return false;
        delim = s_[i_++];
      }
      if (!delimited(delim)) return false;
      while (!at_end() && (peek() == 'I' || peek() == 'M')) ++i_;
    }
    return true;
  }
  // The rest of the line, as a file name or a command.
  std::string rest_of_line() {
    skip_blanks();
    std::size_t start = i_;
    skip_line();
    return std::string(s_.substr(start, i_ - start));
  }
  void file(bool write) {
    std::string name = rest_of_line();
    // GNU sed's own names for the standard streams.
    if (name == "/dev/stdout" || name == "/dev/stderr" || name == "/dev/stdin") return;
    if (write) out_.writes = true;
    if (!name.empty()) out_.files.push_back(std::move(name));
  }
  void label() {
    skip_blanks();
    while (!at_end() && peek() != '\n' && peek() != ';' && !blank(peek())) ++i_;
  }
  void text_argument() {
    // a, i, c: text up to an unescaped line end.
    while (!at_end()) {
      char c = s_[i_++];
      if (c == '\\' && !at_end()) {
        ++i_;
        continue;
      }
      if (c == '\n') return;
    }
  }
  bool end_of_command() {
    skip_blanks();
    if (at_end()) return true;
    char c = peek();
    return c == ';' || c == '\n' || c == '}' || c == '#';
  }
  bool command(char c) {
    switch (c) {
      case '{':
      case '}':
        return true;
      case '=': case 'd': case 'D': case 'g': case 'G': case 'h': case 'H': case 'n': case 'N':
      case 'p': case 'P': case 'x': case 'z': case 'F':
        return end_of_command();
      case 'l': case 'L': case 'q': case 'Q':
        skip_blanks();
        digits();
        return end_of_command();
      case 'a': case 'i': case 'c':
        text_argument();
        return true;
      case ':':
      case 'b': case 't': case 'T':
        label();
        return true;
      case 'r': case 'R':
        file(false);
        return true;
      case 'w': case 'W':
        file(true);
        return true;
      case 'e':
        out_.runs = true;
        rest_of_line();
        return true;
      case 'v':
        label();
        return true;
      case 'y': {
        if (at_end()) return false;
        char delim = s_[i_++];
        if (delim == '\n' || delim == '\\') return false;
        return delimited(delim) && delimited(delim) && end_of_command();
      }
      case 's': {
        if (at_end()) return false;
        char delim = s_[i_++];
        if (delim == '\n' || delim == '\\') return false;
        if (!delimited(delim)) return false;
        // The replacement may run over escaped line ends.
        while (true) {
          if (at_end()) return false;
          char r = s_[i_++];
          if (r == '\\') {
            if (at_end()) return false;
            ++i_;
          } else if (r == delim) {
            break;
          } else if (r == '\n') {
            return false;
          }
        }
        while (!at_end()) {
          char f = peek();
          if (f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' || (f >= '0' && f <= '9')) {
            ++i_;
          } else if (f == 'e') {
            ++i_;
            out_.runs = true;
          } else if (f == 'w') {
            ++i_;
            file(true);
            return true;
          } else {
            break;
          }
        }
        return end_of_command();
      }
      default:
        return false;
    }
  }

  std::string_view s_;
  SedScan& out_;
  std::size_t i_ = 0;
};

// The scripts of a sed command line (from -e, --expression, or the first operand) and
// whether a script file is named.
struct SedCommandLine {
  std::vector<std::string> scripts;
  bool script_file = false;
  bool in_place = false;
  bool sandbox = false;
};

SedCommandLine read_sed_command_line(const Args& args) {
  SedCommandLine out;
  std::optional<std::string> first_operand;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    auto value_after = [&]() -> std::string {
      return i + 1 < args.size() ? args[++i] : std::string();
    };
    if (options_done || a == "-" || !a.starts_with("-")) {
      if (!first_operand) first_operand = std::string(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a.starts_with("--")) {
      bool inline_value = a.find('=') != std::string_view::npos;
      std::string_view v = inline_value ? a.substr(a.find('=') + 1) : std::string_view();
      if (long_option_is(a, "--expression", 3)) {
        out.scripts.push_back(inline_value ? std::string(v) : value_after());
      } else if (long_option_is(a, "--file", 4)) {
        out.script_file = true;
        if (!inline_value) value_after();
      } else if (long_option_is(a, "--line-length", 3)) {
        if (!inline_value) value_after();
      } else if (long_option_is(a, "--in-place", 3)) {
        out.in_place = true;
      } else if (long_option_is(a, "--sandbox", 4)) {
        out.sandbox = true;
      }
      continue;
    }
    for (std::size_t k = 1; k < a.size(); ++k) {
      char c = a[k];
      std::string_view rest = a.substr(k + 1);
      if (c == 'e' || c == 'f' || c == 'l') {
        std::string v = rest.empty() ? value_after() : std::string(rest);
        if (c == 'e') out.scripts.push_back(std::move(v));
        if (c == 'f') out.script_file = true;
        break;
      }
      if (c == 'i') {  // the rest of the bundle is the backup suffix
        out.in_place = true;
        break;
      }
    }
  }
  if (out.scripts.empty() && !out.script_file && first_operand) out.scripts.push_back(*first_operand);
  return out;
}

struct CommandContext {
  fs::path root;
  const std::optional<fs::path>& home;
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

// One value named on the command line (or as a file in a sed script), checked against
// the workspace.
void inspect_value(RiskAssessment& a, std::string_view value, const CommandContext& ctx) {
  if (value.empty() || value.starts_with("-") || value.find("://") != std::string_view::npos) return;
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
  if (is_protected_location(p, ctx.home)) {
    a.raise(a.cls != C::ReadOnly ? L::R4 : L::R3, C::SystemChange, "outside_workspace",
            "Targets protected location " + shown);
  } else if (a.level >= L::R2) {
    a.raise(L::R3, C::SystemChange, "outside_workspace", "Writes outside the workspace: " + shown);
  } else if (a.level == L::R0) {
    a.raise(L::R1, C::ReadOnly, "read_outside", "Reads outside the workspace: " + shown);
  }
}

std::string program_name(std::string_view program) {
  auto parts = paths::components(fs::path(std::string(program)));
  if (parts.empty() || parts.back() == "/" || parts.back() == "..") return {};
  return text::to_lower(utf8::lossy(parts.back()));
}

// The module a python command line runs with -m, read as the interpreter does: a
// script operand before any -m runs that script instead.
std::optional<std::string_view> python_module(const Args& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "-m") return opt_arg(args, i + 1);
    if (a.starts_with("-m")) return a.substr(2);
    if (a == "-W" || a == "-X") {
      ++i;
      continue;
    }
    if (a == "-" || !a.starts_with("-")) return std::nullopt;
  }
  return std::nullopt;
}

RiskAssessment rate_script_runner(std::string_view name, const Args& args) {
  RiskAssessment a;
  const bool python = name == "python" || name == "python3";
  // Only python runs a named module; "python x.py -m pytest" runs x.py, and node,
  // deno and ruby have no module runner at all.
  const auto module = python ? python_module(args) : std::nullopt;
  if (module && one_of(*module, {"mypy", "ruff", "pytest", "unittest", "compileall"})) {
    a = RiskAssessment::make(L::R0, C::ReadOnly, "validate", "Runs project tests");
    if (*module == "ruff" && (has(args, "format") || has_any(args, {"--fix", "--write", "-w"})))
      a.raise(L::R2, C::ProjectWrite, "workspace_write", "Tool rewrites project files");
    check_validator_options(a, *module, args);
  } else if (one_of(arg_at(args, 0), {"-V", "--version"})) {
    a = RiskAssessment::make(L::R0, C::ReadOnly, "read", "Version check");
  } else {
    a = RiskAssessment::make(L::R3, C::ExternalSideEffect, "script", "Runs a script whose effects depend on its contents");
  }
  if (python && has(args, "-m") && has(args, "pip"))
    a.raise(L::R2, C::ProjectWrite, "package_install", "Installs Python packages");
  return a;
}

RiskAssessment rate_network_transfer(std::string_view name, const Args& args) {
  const bool curl = name == "curl";
  const bool httpie = name == "http" || name == "xh";
  auto not_get = [](std::string_view m) { return !ascii_ieq(m, "GET") && !ascii_ieq(m, "HEAD"); };

  bool sends = has_any(args, {"-d", "-F", "-T", "--form", "--post-data", "--post-file", "--upload-file", "--json"}) ||
               any_starts(args, "--data") || any_starts(args, "--body-");
  for (std::size_t i = 0; i < args.size() && !sends; ++i) {
    std::string_view a = args[i];
    if ((a == "-X" || a == "--request") && i + 1 < args.size() && not_get(args[i + 1])) sends = true;
    if (a.starts_with("--method=") && not_get(a.substr(9))) sends = true;
    if (curl && a.size() > 1 && a[0] == '-' && a[1] != '-') {
      // curl bundles short options; one that takes a value ends the bundle.
      static constexpr std::string_view kTakesValue = "AbcCdDeEFHKmoPQrtTuUwxXyYz";
      for (std::size_t k = 1; k < a.size(); ++k) {
        char c = a[k];
        if (c == 'd' || c == 'F' || c == 'T') sends = true;
        if (c == 'X') {
          std::string_view method = k + 1 < a.size() ? a.substr(k + 1) : arg_at(args, i + 1);
          if (not_get(method)) sends = true;
        }
        if (kTakesValue.find(c) != std::string_view::npos) break;
      }
    }
    if (httpie) {
      // A method word, a form, or a request item that carries data makes a write.
      if (a == "-f" || a == "--raw" || a == "--multipart") sends = true;
      if (!a.starts_with("-") && a.find("://") == std::string_view::npos) {
        if (one_of(text::ascii_lower(a), {"post", "put", "patch", "delete"})) sends = true;
        std::size_t eq = a.find('=');
        if (eq != std::string_view::npos && eq > 0 && a.substr(eq).rfind("==", 0) != 0 && a[eq - 1] != '=') {
          // "key==value" is a query parameter; "key=value" and "key:=json" are data.
          sends = true;
        }
      }
    }
  }
  RiskAssessment r = sends ? RiskAssessment::make(L::R3, C::ExternalSideEffect, "network_write",
                                                  "Sends data to a remote service")
                           : RiskAssessment::make(L::R1, C::LocalSafeWrite, "network_read", "Downloads from the network");
  r.network = true;
  bool writes = has_any(args, {"-o", "-O"}) || any_starts(args, "--output");
  if (!writes && curl) writes = any_bundle_has(args, 'o', "AbcCdDeEFHKmPQrtTuUwxXyYz") ||
                                any_bundle_has(args, 'O', "AbcCdDeEFHKmoPQrtTuUwxXyYz");
  if (!writes && name == "wget") writes = any_bundle_has(args, 'O', "aABeilPtTUwY") ||
                                          any_bundle_has(args, 'o', "aABeilOPtTUwY");
  if (writes) r.raise(L::R2, C::ProjectWrite, "network_read", "Writes the download to disk");
  return r;
}

RiskAssessment rate_group(std::string_view n, const Args& args, const CommandContext& ctx,
                          std::vector<std::string>& extra_paths) {
  using A = RiskAssessment;
  const std::string_view first = arg_at(args, 0);

  if (one_of(n, {"sudo", "doas", "su", "pkexec", "runas"}))
    return A::make(L::R4, C::SystemChange, "privileged", "Runs with administrator privileges");

  const bool inline_code = has_any(args, {"-c", "-e", "--eval", "-p"});
  if (one_of(n, {"sh", "bash", "zsh", "fish", "dash", "ksh", "csh", "tcsh", "eval", "env", "osascript", "xargs",
                 "nohup", "script", "expect"}) ||
      (one_of(n, {"node", "ruby", "perl", "deno", "php", "python", "python3"}) && inline_code))
    return A::make(L::R4, C::SystemChange, "shell",
                   "Interpreter executes arbitrary code; its effects cannot be classified in advance");

  if (one_of(n, {"defaults", "launchctl", "networksetup", "scutil", "dscl", "csrutil", "spctl", "systemsetup", "pmset",
                 "tmutil", "diskutil", "mount", "umount", "nvram", "kextload", "profiles", "systemctl", "service",
                 "iptables", "ufw", "crontab", "chsh", "passwd", "useradd", "usermod", "tccutil"})) {
    if (!args.empty() && (one_of(first, {"read", "list", "info", "status", "print", "-list"}) ||
                          (n == "crontab" && first == "-l")))
      return A::make(L::R0, C::ReadOnly, "read", "Reads system configuration");
    return A::make(L::R4, C::SystemChange, "system", "Changes operating-system settings");
  }

  if (n == "security") return A::make(L::R4, C::SystemChange, "credentials", "Accesses the macOS keychain or credentials");

  if (one_of(n, {"rg", "grep", "egrep", "fgrep", "ls", "cat", "head", "tail", "wc", "pwd", "which", "whereis", "uname",
                 "sw_vers", "df", "du", "ps", "file", "stat", "tree", "diff", "cmp", "echo", "printenv", "date",
                 "whoami", "id", "hostname", "sysctl", "system_profiler", "lsof", "uptime", "top", "vm_stat", "less",
                 "more", "sort", "uniq", "cut", "jq", "realpath", "dirname", "basename", "true", "false", "test"})) {
    A a = A::make(L::R0, C::ReadOnly, "read", "Read-only inspection");
    if (n == "rg") {
      if (any_starts(args, "--pre") || any_starts(args, "--search-zip") || any_bundle_has(args, 'z', "ABCEefgjmMrtT") ||
          any_starts(args, "--hostname-bin"))
        a.raise(L::R4, C::SystemChange, "shell", "ripgrep --pre runs an external program");
    } else if (n == "sort") {
      if (has(args, "-o") || any_starts(args, "--output") || any_bundle_has(args, 'o', "kotST") ||
          std::any_of(args.begin(), args.end(), [](const std::string& s) { return long_option_is(s, "--output", 3); }))
        a.raise(L::R2, C::ProjectWrite, "workspace_write", "sort -o writes a file");
      if (std::any_of(args.begin(), args.end(),
                      [](const std::string& s) { return long_option_is(s, "--compress-program", 4); }))
        a.raise(L::R4, C::SystemChange, "shell", "sort --compress-program runs an external program");
    } else if (n == "file") {
      if (any_bundle_has(args, 'C', "emfFP") || has(args, "--compile"))
        a.raise(L::R2, C::ProjectWrite, "workspace_write", "file -C writes a compiled magic file");
    } else if (n == "tree") {
      // -R runs tree again in every folder with "-o 00Tree.html".
      if (any_bundle_has(args, 'o', "LPIXH") || any_bundle_has(args, 'R', "oLPIXH") || any_starts(args, "--output"))
        a.raise(L::R2, C::ProjectWrite, "workspace_write", "tree -o writes a file");
    } else if (n == "uniq") {
      // uniq [OPTION]... [INPUT [OUTPUT]]: a second operand other than "-" is written.
      std::vector<std::string_view> operands;
      bool done = false;
      for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view s = args[i];
        if (done || s == "-" || !s.starts_with("-")) {
          operands.push_back(s);
        } else if (s == "--") {
          done = true;
        } else if (s.starts_with("--")) {
          if (s.find('=') == std::string_view::npos &&
              (long_option_is(s, "--skip-fields", 8) || long_option_is(s, "--skip-chars", 8) ||
               long_option_is(s, "--check-chars", 4)))
            ++i;
        } else {
          for (std::size_t k = 1; k < s.size(); ++k) {
            if (s[k] == 'f' || s[k] == 's' || s[k] == 'w') {
              if (k + 1 == s.size()) ++i;
              break;
            }
          }
        }
      }
      if (operands.size() >= 2 && operands[1] != "-")
        a.raise(L::R2, C::ProjectWrite, "workspace_write", "uniq writes its output file");
    }
    return a;
  }

  if (n == "find") {
    A a = A::make(L::R0, C::ReadOnly, "read", "File search");
    if (has(args, "-delete")) a.raise(L::R5, C::Destructive, "destructive", "find -delete removes files");
    if (has_any(args, {"-exec", "-execdir", "-ok", "-okdir"}))
      a.raise(L::R4, C::SystemChange, "shell", "find -exec runs arbitrary programs");
    if (has_any(args, {"-fprint", "-fprint0", "-fprintf", "-fls"}))
      a.raise(L::R2, C::ProjectWrite, "workspace_write", "find -fprint writes a file");
    return a;
  }

  if (n == "git") return assess_git(args);
  if (one_of(n, {"npm", "pnpm", "yarn", "bun", "npx", "pnpx", "bunx"})) return assess_package_manager(n, args, ctx.root);

  if (n == "go") {
    A a;
    if (one_of(first, {"vet", "env", "test", "list", "build", "version"}))
      a = A::make(L::R0, C::ReadOnly, "validate", "Go tooling");
    else if (one_of(first, {"get", "mod", "install"}))
      a = A::make(L::R2, C::ProjectWrite, "package_install", "Changes Go dependencies");
    else
      a = A::make(L::R3, C::ExternalSideEffect, "unknown_program", "Unrecognized go subcommand");
    if (first == "env" && has_any(args, {"-w", "-u"}))
      a.raise(L::R3, C::SystemChange, "system", "Changes Go environment settings");
    for (const auto& s : args) {
      std::string_view v = s;
      if (v.starts_with("--")) v.remove_prefix(1);
      std::string_view flag = v.substr(0, v.find('='));
      // -ldflags=-extld=PROG picks the external linker.
      if (flag == "-exec" || flag == "-toolexec" || flag == "-vettool" || v.find("-extld") != std::string_view::npos) {
        a.raise(L::R4, C::SystemChange, "shell", "go -exec/-toolexec runs an external program");
        break;
      }
    }
    return a;
  }
  if (n == "cargo") {
    A a;
    if (one_of(first, {"check", "build", "bench", "doc", "test", "tree", "clippy", "metadata"}))
      a = A::make(L::R0, C::ReadOnly, "validate", "Rust build/test tooling");
    else if (first == "fmt")
      a = has(args, "--check") ? A::make(L::R0, C::ReadOnly, "validate", "Formatting check")
                               : A::make(L::R2, C::ProjectWrite, "workspace_write", "Rewrites source files");
    else if (first == "fix")
      a = A::make(L::R2, C::ProjectWrite, "workspace_write", "Rewrites source files");
    else if (one_of(first, {"add", "fetch", "remove", "update", "install"}))
      a = A::make(L::R2, C::ProjectWrite, "package_install", "Changes dependencies or downloads packages");
    else if (one_of(first, {"yank", "login", "owner", "publish"}))
      a = A::make(L::R4, C::ExternalSideEffect, "publish", "Publishes to a public registry");
    else
      a = A::make(L::R3, C::ExternalSideEffect, "unknown_program", "Unrecognized cargo subcommand");
    // clippy --fix and friends apply their suggestions to the sources.
    if (has(args, "--fix")) a.raise(L::R2, C::ProjectWrite, "workspace_write", "Rewrites source files");
    // --config can name a runner or compiler wrapper that cargo then starts.
    if (has(args, "--config") || any_starts(args, "--config="))
      a.raise(L::R4, C::SystemChange, "shell", "cargo --config can run arbitrary programs");
    return a;
  }

  if (one_of(n, {"node", "deno", "ruby", "python", "python3"})) return rate_script_runner(n, args);

  if (one_of(n, {"tsc", "tsx", "jest", "ruff", "mypy", "biome", "eslint", "vitest", "pytest", "prettier", "swiftlint",
                 "playwright", "clippy-driver"})) {
    if (has_any(args, {"--fix", "--write", "-w"}) || (n == "ruff" && first == "format"))
      return A::make(L::R2, C::ProjectWrite, "workspace_write", "Tool rewrites project files");
    A a = A::make(L::R0, C::ReadOnly, "validate", "Project validation tool");
    check_validator_options(a, n, args);
    return a;
  }

  if (one_of(n, {"pip", "pip3", "gem", "uv", "poetry", "composer", "brew"})) {
    if (!args.empty() && one_of(first, {"list", "show", "info", "check", "freeze", "search", "outdated", "--version"}))
      return A::make(L::R0, C::ReadOnly, "read", "Package inspection");
    if (n == "brew")
      return A::make(L::R3, C::SystemChange, "package_install", "Installs or changes system-wide developer tools");
    if (first == "publish") return A::make(L::R4, C::ExternalSideEffect, "publish", "Publishes a package");
    return A::make(L::R2, C::ProjectWrite, "package_install", "Installs or changes packages");
  }

  // Deletion (rm, rmdir, shred, trash, unlink) is handled by the caller: it may refuse.

  if (one_of(n, {"mv", "cp", "ln", "mkdir", "touch", "chmod", "chown", "rsync", "unzip", "patch", "tar", "zip", "tee",
                 "sed"})) {
    if (n == "sed") {
      SedCommandLine line = read_sed_command_line(args);
      const bool in_place =
          std::any_of(args.begin(), args.end(),
                      [](const std::string& s) { return (s.starts_with("-i") && s.size() >= 2) || s == "--in-place"; }) ||
          line.in_place;
      A a = in_place ? A::make(L::R2, C::ProjectWrite, "workspace_write", "Creates, moves or modifies files")
                     : A::make(L::R0, C::ReadOnly, "read", "Stream edit to stdout");
      // --sandbox makes sed refuse e, r and w; otherwise the script is read for them.
      if (!line.sandbox) {
        SedScan scan;
        for (const auto& s : line.scripts) SedParser(s, scan).run();
        if (scan.unreadable)
          a.raise(L::R4, C::SystemChange, "shell", "sed script could not be checked for commands");
        if (scan.runs) a.raise(L::R4, C::SystemChange, "shell", "sed script runs shell commands");
        if (scan.writes) a.raise(L::R2, C::ProjectWrite, "workspace_write", "sed script writes files");
        if (line.script_file)
          a.raise(L::R3, C::ExternalSideEffect, "script", "Runs a script whose effects depend on its contents");
        extra_paths = std::move(scan.files);
      }
      return a;
    }
    A a = A::make(L::R2, C::ProjectWrite, "workspace_write", "Creates, moves or modifies files");
    if (n == "chown" || (n == "chmod" && std::any_of(args.begin(), args.end(), [](const std::string& s) {
                           return s.find("+s") != std::string::npos || (s.size() == 4 && s[0] == '4');
                         })))
      a.raise(L::R4, C::SystemChange, "system", "Changes ownership or setuid bits");
    if (n == "rsync" && has(args, "--delete")) a.raise(L::R5, C::Destructive, "destructive", "rsync --delete removes files");
    // Options that name a program for the tool to start, like find -exec.
    bool starts_program = false;
    for (const auto& arg : args) {
      std::string_view v = arg;
      if (n == "tar")
        starts_program |= v.starts_with("--to-command") || v.starts_with("--use-compress-program") ||
                          v.starts_with("--checkpoint-action") || v.starts_with("--info-script") ||
                          v.starts_with("--new-volume-script") || v.starts_with("--rsh-command") ||
                          v.starts_with("-I") || v == "-F";
      if (n == "rsync")
        starts_program |= v.starts_with("--rsh") || v.starts_with("--rsync-path") || short_bundle_has(v, 'e', "fBTM");
      if (n == "zip") starts_program |= v == "-TT" || v.starts_with("--unzip-command");
    }
    if (starts_program) a.raise(L::R4, C::SystemChange, "shell", "Option runs an external program");
    return a;
  }

  if (one_of(n, {"kill", "pkill", "killall"})) return A::make(L::R3, C::SystemChange, "process", "Terminates processes");
  if (n == "open") return A::make(L::R1, C::LocalSafeWrite, "app_automation", "Opens a file, URL or application");
  if (one_of(n, {"curl", "wget", "http", "xh"})) return rate_network_transfer(n, args);
  if (one_of(n, {"vercel", "netlify", "fly", "flyctl", "heroku", "kubectl", "helm", "terraform", "pulumi", "aws",
                 "gcloud", "az", "doctl", "wrangler", "firebase", "supabase", "railway", "eas", "gh", "psql", "mysql",
                 "docker", "mongosh", "redis-cli"}))
    return assess_remote_tool(n, args);
  if (one_of(n, {"make", "just", "mvn", "swift", "cmake", "ninja", "gradle", "gradlew", "dotnet", "xcodebuild"})) {
    if (has_any(args, {"deploy", "upload", "publish", "release"}))
      return A::make(L::R4, C::ExternalSideEffect, "publish", "Build target publishes or deploys");
    if (has_any(args, {"clean", "distclean", "uninstall"}))
      return A::make(L::R2, C::ProjectWrite, "workspace_write", "Build target removes generated files");
    return A::make(L::R1, C::LocalSafeWrite, "validate", "Builds or tests the project");
  }
  return unknown_program();
}

}  // namespace

RiskAssessment assess_command(std::string_view program, const Args& args, const fs::path& workspace) {
  return assess_command(program, args, workspace, home_from_environment());
}

RiskAssessment assess_command(std::string_view program, const Args& args, const fs::path& workspace,
                              const std::optional<fs::path>& home) {
  const std::string name = program_name(program);
  RiskAssessment a = unknown_program();

  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (program.empty() || has_nul(program) || std::any_of(args.begin(), args.end(), has_nul)) {
    a.refuse("Empty program or NUL byte in arguments");
    return a;
  }
  if (one_of(name, {"mkfs", "halt", "fdisk", "format", "reboot", "shutdown"}) ||
      (name == "dd" && any_starts(args, "of=/dev/"))) {
    a.refuse("Disk formatting, raw device writes and power commands are never run");
    return a;
  }

  const CommandContext ctx{resolved(workspace).value_or(workspace), home};
  std::vector<std::string> extra_paths;

  if (one_of(name, {"rm", "rmdir", "shred", "trash", "unlink"})) {
    const bool recursive = std::any_of(args.begin(), args.end(), [](const std::string& s) {
      return s == "--recursive" ||
             (s.starts_with("-") && !s.starts_with("--") && s.find_first_of("rR") != std::string::npos);
    });
    const bool broad = std::any_of(args.begin(), args.end(), [](const std::string& s) {
      return one_of(s, {"*", ".", "/", "~", "..", "/*", "~/", "$HOME"}) || s.ends_with("/*");
    });
    a = RiskAssessment::make(L::R2, C::ProjectWrite, "workspace_delete", "Deletes files");
    if (recursive || broad || name == "shred")
      a.raise(L::R5, C::Destructive, "destructive", "Recursive or broad deletion");
    if (recursive && has_any(args, {"/", "~", "/*", "~/", "$HOME"})) {
      a.refuse("Recursive deletion of the filesystem root or home directory");
      return a;
    }
  } else {
    a = rate_group(name, args, ctx, extra_paths);
  }

  for (const auto& arg : args) {
    std::string_view v = arg;
    if (auto eq = v.find('='); eq != std::string_view::npos) v = v.substr(eq + 1);
    inspect_value(a, v, ctx);
  }
  for (const auto& p : extra_paths) inspect_value(a, p, ctx);

  for (const auto& arg : args) {
    if (redact::contains_secret(arg)) {
      a.raise(L::R4, C::SystemChange, "credentials", "Arguments contain a credential value");
      break;
    }
  }
  return a;
}

}  // namespace bv::policy

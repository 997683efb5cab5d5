/*
 * Turns marker files at a project root into a list of commands that check the project.
 * detect_validators probes for a package manifest, Cargo, Python and Go in that order, appends a
 * Validator for each check it recognises, and finally sorts them by tier and kind. Probing
 * swallows file system errors, so an absent or unreadable marker simply adds nothing. The kind
 * table serves both directions, from enum to text and from words in tasks or JSON back to the
 * enum. Callers holding an unchecked path go through detect_project_validators, which has the
 * session store authorise it first.
 */
#include "workspace/validation.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "store/history.hpp"
#include "workspace/package_manifest.hpp"
#include "workspace/workspace.hpp"

namespace fs = std::filesystem;

namespace bv::validation {

namespace {

constexpr std::size_t kReadLimit = 1 << 20;

// Follows links, unlike read_root_file. The error_code overload turns a failed lookup into false
// instead of an exception.
bool is_file(const std::string& root, const char* rel) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(root) / rel, ec);
}

// A root file's text, bounded; nothing when missing, a link, irregular, too large or unreadable.
std::optional<std::string> read_root_file(const std::string& root, const char* rel) {
  // The root must already be canonical, as read_file_bytes demands. Only workspace errors become
  // "nothing"; any other exception still reaches the caller.
  try {
    return workspace::read_file_bytes(root, rel, kReadLimit);
  } catch (const workspace::WorkspaceError&) {
    return std::nullopt;
  }
}

Validator make(ValidatorKind kind, std::string name, std::string program, std::vector<std::string> args,
               std::uint8_t tier) {
  return Validator{kind, std::move(name), std::move(program), std::move(args), tier};
}

struct KindNames {
  ValidatorKind kind;
  std::string_view wire;
  std::string_view display;
};

// Rows must stay in the declaration order of ValidatorKind: wire_text and display_name index this
// table with the enum's number. A new kind needs its row at the same position, or those lookups
// return another kind's text or read past the end.
constexpr KindNames kKinds[] = {
    {ValidatorKind::Format, "format", "Format"},    {ValidatorKind::Typecheck, "typecheck", "Typecheck"},
    {ValidatorKind::Lint, "lint", "Lint"},          {ValidatorKind::Test, "test", "Test"},
    {ValidatorKind::Build, "build", "Build"},       {ValidatorKind::E2e, "e2e", "E2e"},
    {ValidatorKind::Runtime, "runtime", "Runtime"}, {ValidatorKind::Browser, "browser", "Browser"},
};

}  // namespace

std::string_view wire_text(ValidatorKind kind) { return kKinds[static_cast<int>(kind)].wire; }

std::string_view display_name(ValidatorKind kind) { return kKinds[static_cast<int>(kind)].display; }

// Wire texts are tried before aliases, and several aliases may share one kind: "tests" and
// "unit-test" both give Test. Case counts, so "Test" gives nothing.
std::optional<ValidatorKind> parse_kind(std::string_view word) {
  for (const auto& k : kKinds)
    if (word == k.wire) return k.kind;
  static constexpr std::pair<std::string_view, ValidatorKind> kAliases[] = {
      {"types", ValidatorKind::Typecheck},       {"type-check", ValidatorKind::Typecheck},
      {"tests", ValidatorKind::Test},            {"unit-test", ValidatorKind::Test},
      {"migration-test", ValidatorKind::Test},   {"integration-test", ValidatorKind::Test},
      {"e2e-test", ValidatorKind::E2e},          {"http", ValidatorKind::Runtime},
      {"visual", ValidatorKind::Browser},
  };
  for (const auto& [alias, kind] : kAliases)
    if (word == alias) return kind;
  return std::nullopt;
}

// Stricter than parse_kind: aliases are refused, so "types" throws here although a task may use
// it. The list in the message is written by hand and has to follow kKinds.
ValidatorKind kind_from_json(const Json& value) {
  if (!value.is_string()) throw Error(invalid_type(value, "a string"));
  const auto& text = value.get_ref<const std::string&>();
  for (const auto& k : kKinds)
    if (text == k.wire) return k.kind;
  throw Error("unknown variant `" + text +
              "`, expected one of `format`, `typecheck`, `lint`, `test`, `build`, `e2e`, `runtime`, `browser`");
}

Json Validator::to_json() const {
  Json j = Json::object();
  j["kind"] = wire_text(kind);
  j["name"] = name;
  j["program"] = program;
  j["args"] = args;
  j["minTier"] = min_tier;
  return j;
}

// Nothing is quoted, so an argument containing a blank looks like two. Run the program from
// `program` and `args`, not from this text.
std::string Validator::command_line() const {
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  return std::string(text::trim(line));
}

// The order decides when several lock files exist: with both pnpm-lock.yaml and yarn.lock the
// answer is "pnpm". No lock file at all gives "npm", even without a package.json.
std::string package_manager(const std::string& root) {
  if (is_file(root, "pnpm-lock.yaml")) return "pnpm";
  if (is_file(root, "yarn.lock")) return "yarn";
  if (is_file(root, "bun.lockb") || is_file(root, "bun.lock")) return "bun";
  return "npm";
}

std::optional<std::string> detected_package_manager(const std::string& root) {
  if (!is_file(root, "package.json")) return std::nullopt;
  return package_manager(root);
}

std::vector<Validator> detect_validators(const std::string& root) {
  std::vector<Validator> out;

  // Package scripts, then the TypeScript compiler when no script type-checks.
  if (auto pkg = package_manifest::read(root)) {
    std::string pm = package_manager(root);
    bool typecheck = false;
    // Looked up before the loop because "test:unit" only stands in for a missing "test"; with both
    // scripts present only "test" is used, so the unit tests are not listed twice.
    const bool has_test = pkg->has_script("test");
    // The scripts come in ascending byte order of their names; a value that is not text counts as empty.
    for (const auto& [name, text] : pkg->scripts) {
      const std::string script = text.value_or("");
      // The placeholder that npm init writes for "test" contains this phrase and exits with an
      // error, so it would be reported as a failing check.
      if (script.find("no test specified") != std::string::npos) continue;
      std::optional<std::pair<ValidatorKind, std::uint8_t>> match;
      if (name == "fmt:check" || name == "format:check" || name == "prettier:check")
        match = {{ValidatorKind::Format, 0}};
      else if (name == "tsc" || name == "types" || name == "typecheck" || name == "type-check" ||
               name == "check-types")
        match = {{ValidatorKind::Typecheck, 1}};
      else if (name == "lint")
        match = {{ValidatorKind::Lint, 1}};
      else if (name == "test" || (name == "test:unit" && !has_test))
        match = {{ValidatorKind::Test, 1}};
      else if (name == "build")
        match = {{ValidatorKind::Build, 2}};
      else if (name == "e2e" || name == "test:e2e")
        match = {{ValidatorKind::E2e, 3}};
      // Only the names listed above are taken; a script such as "dev" or "start" is never offered
      // as a check.
      if (!match) continue;
      // Any script of this kind suppresses the direct compiler call below, so types are not
      // checked twice.
      if (match->first == ValidatorKind::Typecheck) typecheck = true;
      // For a "lint" script in a yarn project this gives the name "yarn lint" and the command
      // "yarn run lint".
      out.push_back(make(match->first, pm + " " + name, pm, {"run", name}, match->second));
    }
    std::error_code ec;
    // The compiler must already be installed in the project, and --no-install keeps npx from
    // downloading one.
    if (!typecheck && is_file(root, "tsconfig.json") &&
        fs::exists(fs::path(root) / "node_modules/.bin/tsc", ec)) {
      // A build script that mentions tsc, such as "tsc -b && vite build", selects build mode (-b);
      // "vite build" alone selects --noEmit, which checks without writing output.
      auto build = pkg->script_text("build");
      const bool tsc_build = build && build->find("tsc") != std::string_view::npos;
      out.push_back(make(ValidatorKind::Typecheck, "TypeScript", "npx",
                         {"--no-install", "tsc", tsc_build ? "-b" : "--noEmit"}, 1));
    }
  }

  // Cargo at the root and in the desktop shell crate.
  for (const auto& [manifest, label] : {std::pair<const char*, const char*>{"Cargo.toml", "Cargo"},
                                        {"src-tauri/Cargo.toml", "Cargo (src-tauri)"}}) {
    if (!is_file(root, manifest)) continue;
    bool nested = std::string_view(manifest) != "Cargo.toml";
    // Commands run from the root, so the nested crate must be named: {"check"} becomes "check
    // --manifest-path src-tauri/Cargo.toml". The lambda borrows `nested` and `manifest` and is
    // used only within this iteration.
    auto args = [&](std::vector<std::string> a) {
      if (nested) {
        a.push_back("--manifest-path");
        a.push_back(manifest);
      }
      return a;
    };
    std::string l = label;
    out.push_back(make(ValidatorKind::Format, l + " fmt", "cargo", args({"fmt", "--check"}), 0));
    out.push_back(make(ValidatorKind::Typecheck, l + " check", "cargo", args({"check"}), 1));
    out.push_back(make(ValidatorKind::Lint, l + " clippy", "cargo", args({"clippy"}), 2));
    out.push_back(make(ValidatorKind::Test, l + " test", "cargo", args({"test"}), 1));
  }

  // Python.
  std::string py = read_root_file(root, "pyproject.toml").value_or("");
  // An empty pyproject.toml reads the same as a missing one, so then setup.py or requirements.txt
  // has to mark the project as Python.
  if (!py.empty() || is_file(root, "setup.py") || is_file(root, "requirements.txt")) {
    std::error_code ec;
    auto contains = [&](const char* s) { return py.find(s) != std::string::npos; };
    // A plain text search: "pytest" anywhere in pyproject.toml is enough, be it a dependency or a
    // [tool.pytest.ini_options] table.
    if (contains("pytest") || fs::is_directory(fs::path(root) / "tests", ec) || is_file(root, "pytest.ini"))
      out.push_back(make(ValidatorKind::Test, "pytest", "python3", {"-m", "pytest", "-q"}, 1));
    // The closing bracket is left out on purpose of matching subtables too, such as
    // [tool.ruff.lint].
    if (contains("[tool.ruff") || is_file(root, "ruff.toml"))
      out.push_back(make(ValidatorKind::Lint, "ruff", "ruff", {"check", "."}, 1));
    if (contains("[tool.mypy") || is_file(root, "mypy.ini"))
      out.push_back(make(ValidatorKind::Typecheck, "mypy", "python3", {"-m", "mypy", "."}, 1));
  }

  // Go.
  if (is_file(root, "go.mod")) {
    out.push_back(make(ValidatorKind::Typecheck, "go vet", "go", {"vet", "./..."}, 1));
    out.push_back(make(ValidatorKind::Test, "go test", "go", {"test", "./..."}, 1));
    out.push_back(make(ValidatorKind::Build, "go build", "go", {"build", "./..."}, 2));
  }

  // Tier decides first, then enum order: cargo check (tier 1, Typecheck) precedes pytest (tier 1,
  // Test), and both precede go build (tier 2). Being stable, the sort keeps detection order among
  // equals, so a package "lint" script stays ahead of ruff.
  std::stable_sort(out.begin(), out.end(), [](const Validator& a, const Validator& b) {
    if (a.min_tier != b.min_tier) return a.min_tier < b.min_tier;
    return static_cast<int>(a.kind) < static_cast<int>(b.kind);
  });
  return out;
}

// Detection must use the path returned by the gate, not the one passed in, because read_root_file
// relies on a canonical root.
std::vector<Validator> detect_project_validators(history::SessionStore& sessions, const std::string& workspace_path) {
  return detect_validators(sessions.authorize_workspace(workspace_path));
}

}  // namespace bv::validation

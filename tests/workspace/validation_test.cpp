/*
 * Checks how validators are detected from marker files such as manifests, lock files and tool
 * settings. The detection tests fill a temporary folder, run detection on it and compare the
 * resulting list in order, either as command lines or as the full JSON of a table of fixture
 * folders. Because the lists are compared element by element, expected rows must stand in
 * detection order: by tier, then by kind, then by the block that found them. The remaining tests
 * fix the JSON form of one validator, the words accepted for a kind, and the access check that
 * comes before detection when a session store is passed.
 */
#include "workspace/validation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/error.hpp"
#include "store/history.hpp"
#include "support/test_support.hpp"

namespace bv::validation {
namespace {

namespace fs = std::filesystem;

// Keeps detection order, so one comparison checks both which commands were found and how they are
// sorted. Kind, name and tier are lost here; the JSON table further down covers them.
std::vector<std::string> lines(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& v : detect_validators(root)) out.push_back(v.command_line());
  return out;
}

// The folder is never reset between steps, so each lock file is judged with the earlier ones still
// present. That is how the precedence shows: yarn.lock wins over bun.lock, and pnpm-lock.yaml over
// both.
TEST(Validators, PackageManagerByLockFile) {
  test::TempDir dir;
  std::string r = dir.path().string();
  // The two functions part ways on an empty folder: one reports that nothing was found, the other
  // falls back to npm.
  EXPECT_EQ(detected_package_manager(r), std::nullopt);
  EXPECT_EQ(package_manager(r), "npm");
  // The presence of package.json is enough to name npm, even though its text does not parse.
  dir.write("package.json", "not json");
  EXPECT_EQ(detected_package_manager(r), "npm");
  dir.write("bun.lock", "");
  EXPECT_EQ(package_manager(r), "bun");
  dir.write("yarn.lock", "");
  EXPECT_EQ(package_manager(r), "yarn");
  dir.write("pnpm-lock.yaml", "");
  EXPECT_EQ(package_manager(r), "pnpm");
  EXPECT_TRUE(detect_validators(r).empty());  // the manifest is not JSON
}

TEST(Validators, ScriptsInTierAndKindOrder) {
  test::TempDir dir;
  std::string r = dir.path().string();
  // The value 7 for "typecheck" still yields a command, so a script counts by its member name and
  // need not be a string. "dev" matches no kind and is left out.
  dir.write("package.json", R"({"scripts":{"test":"echo \"Error: no test specified\" && exit 1",
    "test:unit":"vitest","e2e":"playwright test","build":"tsc -b","lint":"eslint .","format:check":"prettier -c .",
    "dev":"vite","typecheck":7}})");
  // "test:unit" is not used while a "test" member exists, even a skipped one.
  EXPECT_EQ(lines(r), (std::vector<std::string>{"npm run format:check", "npm run typecheck", "npm run lint",
                                                "npm run build", "npm run e2e"}));

  // This manifest has no "test" member, so "test:unit" is used. A tsconfig.json alone adds no
  // TypeScript check yet.
  dir.write("package.json", R"({"scripts":{"test:unit":"vitest","build":"tsc -b && vite build"}})");
  dir.write("tsconfig.json", "{}");
  EXPECT_EQ(lines(r), (std::vector<std::string>{"npm run test:unit", "npm run build"}));
  // An empty file is enough, since detection does not run the compiler. The new typecheck entry
  // goes ahead of the test entry within the same tier, and its "-b" follows the build script,
  // which starts with "tsc -b".
  dir.write("node_modules/.bin/tsc", "");
  EXPECT_EQ(lines(r), (std::vector<std::string>{"npx --no-install tsc -b", "npm run test:unit", "npm run build"}));
}

TEST(Validators, CargoPythonAndGo) {
  test::TempDir dir;
  std::string r = dir.path().string();
  // The only Cargo manifest is the nested one, so each cargo command must carry --manifest-path to
  // work from the root folder.
  dir.write("src-tauri/Cargo.toml", "");
  dir.write("requirements.txt", "flask");
  std::filesystem::create_directories(dir / "tests");
  dir.write("ruff.toml", "");
  dir.write("go.mod", "module x");
  // Sorted by tier first: fmt is tier 0; check, vet, ruff and the three test commands are tier 1;
  // clippy and go build are tier 2. This is why the ruff lint comes well before the clippy lint.
  EXPECT_EQ(lines(r), (std::vector<std::string>{
                          "cargo fmt --check --manifest-path src-tauri/Cargo.toml",
                          "cargo check --manifest-path src-tauri/Cargo.toml", "go vet ./...", "ruff check .",
                          "cargo test --manifest-path src-tauri/Cargo.toml", "python3 -m pytest -q", "go test ./...",
                          "cargo clippy --manifest-path src-tauri/Cargo.toml", "go build ./..."}));
  // The list is a temporary that dies at the end of this statement, so auto takes a copy of the
  // first element instead of a reference into it.
  auto first = detect_validators(r).front();
  EXPECT_EQ(first.name, "Cargo (src-tauri) fmt");
  EXPECT_EQ(first.program, "cargo");
}

// ---------------------------------------------------------------------------
// Fixture folders → the exact JSON of detection.

// One expected validator: kind, name, program, arguments, min tier.
struct Row {
  // Written as the wire word and not as a ValidatorKind, so the expected JSON does not depend on
  // the conversion under test.
  const char* kind;
  // An owning string, because cargo_rows builds names by joining a label and a suffix; kind and
  // program only ever point at literals.
  std::string name;
  const char* program;
  std::vector<std::string> args;
  // The first sort key, with lower tiers first. It appears in the JSON as minTier.
  int tier;
};

// The keys are added in the order of the wire form, because both sides are compared as dumped
// text, where a different key order would count as a difference.
Json rows_json(const std::vector<Row>& rows) {
  // Starts as an explicit array so that no rows gives an empty list and not a JSON null.
  Json out = Json::array();
  for (const auto& r : rows) {
    Json j = Json::object();
    j["kind"] = r.kind;
    j["name"] = r.name;
    j["program"] = r.program;
    j["args"] = r.args;
    j["minTier"] = r.tier;
    out.push_back(j);
  }
  return out;
}

// The actual side of the comparison, in the same array shape as rows_json, with each object
// written by the validator itself.
Json detected_json(const std::string& root) {
  Json out = Json::array();
  for (const auto& v : detect_validators(root)) out.push_back(v.to_json());
  return out;
}

// A file's content; "<dir>" makes a folder, "->target" a symbolic link to target
// (the target is named inside the fixture folder's parent).
using Files = std::map<std::string, std::string>;

// The map is ordered, so entries are created in path order, however a case lists them. The two
// markers are recognised by content, so a fixture cannot hold a real file whose text is "<dir>" or
// starts with "->".
void lay_out(const test::TempDir& dir, const Files& files, const fs::path& outside) {
  for (const auto& [rel, content] : files) {
    if (content == "<dir>") {
      fs::create_directories(dir / rel);
    } else if (content.rfind("->", 0) == 0) {
      // Creating a link does not create its parent folders, so they are made first; folders that
      // already exist are left alone.
      fs::create_directories((dir / rel).parent_path());
      // Dropping the two marker characters turns "->outside.json" into outside.json under the
      // outside folder.
      fs::create_symlink(outside / content.substr(2), dir / rel);
    } else {
      dir.write(rel, content);
    }
  }
}

// Gives the four rows one Cargo manifest produces, already in sort order. The extra arguments go
// after the fixed ones: {"fmt", "--check"} becomes fmt --check --manifest-path
// src-tauri/Cargo.toml for the nested manifest.
std::vector<Row> cargo_rows(const std::string& label, const std::vector<std::string>& extra) {
  // Takes the list by value, so appending changes only this call's copy.
  auto with = [&](std::vector<std::string> a) {
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  return {{"format", label + " fmt", "cargo", with({"fmt", "--check"}), 0},
          {"typecheck", label + " check", "cargo", with({"check"}), 1},
          {"test", label + " test", "cargo", with({"test"}), 1},
          {"lint", label + " clippy", "cargo", with({"clippy"}), 2}};
}

TEST(Validators, FixtureFoldersGiveExactJson) {
  // The raw string keeps the backslashes, which become JSON escapes once the text is spliced into
  // a manifest. Without them the manifest would not parse, and the case would find no scripts for
  // the wrong reason.
  const std::string kNoTest = R"(echo \"Error: no test specified\" && exit 1)";
  // 2 MiB of scripts: past the manifest bound, so the manifest counts as absent.
  std::string huge = R"({"scripts":{"lint":"eslint .","pad":")" + std::string(2 << 20, 'x') + R"("}})";
  const std::vector<Row> root = cargo_rows("Cargo", {});
  const std::vector<Row> nested = cargo_rows("Cargo (src-tauri)", {"--manifest-path", "src-tauri/Cargo.toml"});
  // Sorted by tier then kind; within each pair the root manifest came first.
  const std::vector<Row> both = {root[0], nested[0], root[1], nested[1], root[2], nested[2], root[3], nested[3]};

  struct Case {
    const char* what;
    Files files;
    std::vector<Row> expected;
  };
  // Several cases come in pairs that differ in one fact: a build script with or without tsc, or a
  // pyproject.toml that is empty or has tool sections. When adding a case, list its rows in sorted
  // order; rows equal in tier and kind follow block order, as in npm build before go build.
  const std::vector<Case> cases = {
      {"empty folder", {}, {}},
      {"a skipped test script still hides test:unit",
       {{"package.json", R"({"scripts":{"test":")" + kNoTest + R"(","test:unit":"vitest"}})"}},
       {}},
      {"test:unit stands in for a missing test member",
       {{"package.json", R"({"scripts":{"test:unit":"vitest run"}})"}},
       {{"test", "npm test:unit", "npm", {"run", "test:unit"}, 1}}},
      {"three type-checking scripts in name order, no TypeScript validator",
       {{"package.json", R"({"scripts":{"typecheck":"tsc","tsc":"tsc","check-types":"tsc --noEmit"}})"},
        {"tsconfig.json", "{}"},
        {"node_modules/.bin/tsc", ""}},
       {{"typecheck", "npm check-types", "npm", {"run", "check-types"}, 1},
        {"typecheck", "npm tsc", "npm", {"run", "tsc"}, 1},
        {"typecheck", "npm typecheck", "npm", {"run", "typecheck"}, 1}}},
      {"a build that runs tsc first: tsc -b",
       {{"package.json", R"({"scripts":{"build":"tsc && vite build"}})"},
        {"tsconfig.json", "{}"},
        {"node_modules/.bin/tsc", ""}},
       {{"typecheck", "TypeScript", "npx", {"--no-install", "tsc", "-b"}, 1},
        {"build", "npm build", "npm", {"run", "build"}, 2}}},
      {"a bundler-only build: tsc --noEmit",
       {{"package.json", R"({"scripts":{"build":"vite build"}})"},
        {"tsconfig.json", "{}"},
        {"node_modules/.bin/tsc", ""}},
       {{"typecheck", "TypeScript", "npx", {"--no-install", "tsc", "--noEmit"}, 1},
        {"build", "npm build", "npm", {"run", "build"}, 2}}},
      {"no TypeScript validator without the installed compiler",
       {{"package.json", R"({"scripts":{}})"}, {"tsconfig.json", "{}"}},
       {}},
      {"a package.json that is not JSON: no scripts, no TypeScript, the rest still found",
       {{"package.json", R"({"scripts":{"lint":"eslint ." )"},
        {"tsconfig.json", "{}"},
        {"node_modules/.bin/tsc", ""},
        {"Cargo.toml", "[package]"},
        {"setup.py", ""},
        {"pytest.ini", ""},
        {"go.mod", "module m"}},
       {{"format", "Cargo fmt", "cargo", {"fmt", "--check"}, 0},
        {"typecheck", "Cargo check", "cargo", {"check"}, 1},
        {"typecheck", "go vet", "go", {"vet", "./..."}, 1},
        {"test", "Cargo test", "cargo", {"test"}, 1},
        {"test", "pytest", "python3", {"-m", "pytest", "-q"}, 1},
        {"test", "go test", "go", {"test", "./..."}, 1},
        {"lint", "Cargo clippy", "cargo", {"clippy"}, 2},
        {"build", "go build", "go", {"build", "./..."}, 2}}},
      {"pnpm wins over yarn",
       {{"package.json", R"({"scripts":{"lint":"eslint ."}})"}, {"yarn.lock", ""}, {"pnpm-lock.yaml", ""}},
       {{"lint", "pnpm lint", "pnpm", {"run", "lint"}, 1}}},
      {"bun.lock alone gives bun",
       {{"package.json", R"({"scripts":{"e2e":"playwright test"}})"}, {"bun.lock", ""}},
       {{"e2e", "bun e2e", "bun", {"run", "e2e"}, 3}}},
      {"both Cargo manifests: eight validators",
       {{"Cargo.toml", ""}, {"src-tauri/Cargo.toml", ""}},
       both},
      {"setup.py and a tests folder: pytest alone",
       {{"setup.py", ""}, {"tests", "<dir>"}},
       {{"test", "pytest", "python3", {"-m", "pytest", "-q"}, 1}}},
      {"an empty pyproject.toml alone runs no Python block, even with ruff.toml",
       {{"pyproject.toml", ""}, {"ruff.toml", ""}, {"mypy.ini", ""}},
       {}},
      {"pyproject sections",
       {{"pyproject.toml", "[tool.ruff]\nline-length = 100\n[tool.mypy]\nstrict = true\n"}},
       {{"typecheck", "mypy", "python3", {"-m", "mypy", "."}, 1}, {"lint", "ruff", "ruff", {"check", "."}, 1}}},
      {"npm, Cargo and Go sorted by tier, then kind, then block order",
       {{"package.json", R"({"scripts":{"lint":"eslint .","build":"vite build"}})"},
        {"Cargo.toml", ""},
        {"go.mod", "module m"}},
       {{"format", "Cargo fmt", "cargo", {"fmt", "--check"}, 0},
        {"typecheck", "Cargo check", "cargo", {"check"}, 1},
        {"typecheck", "go vet", "go", {"vet", "./..."}, 1},
        {"lint", "npm lint", "npm", {"run", "lint"}, 1},
        {"test", "Cargo test", "cargo", {"test"}, 1},
        {"test", "go test", "go", {"test", "./..."}, 1},
        {"lint", "Cargo clippy", "cargo", {"clippy"}, 2},
        {"build", "npm build", "npm", {"run", "build"}, 2},
        {"build", "go build", "go", {"build", "./..."}, 2}}},
      {"2 MiB of scripts count as no manifest", {{"package.json", huge}}, {}},
      {"a package.json linking outside the folder counts as absent",
       {{"package.json", "->outside.json"}},
       {}},
      {"a Cargo.toml that is a folder is no manifest", {{"Cargo.toml", "<dir>"}, {"go.mod", "<dir>"}}, {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new parent for each case, so no files carry over from one case to the next.
    test::TempDir parent;
    // Holds a usable test script on purpose: if detection followed the link out of the fixture
    // folder, a test row would appear and the case would fail.
    parent.write("outside.json", R"({"scripts":{"test":"jest"}})");
    // Created inside the parent, which makes outside.json a neighbour of the fixture folder and
    // not part of it. Declared second, it is also destroyed first.
    test::TempDir dir(parent.path());
    lay_out(dir, c.files, parent.path());
    EXPECT_EQ(dump_compact(detected_json(dir.path().string())), dump_compact(rows_json(c.expected)));
  }
}

TEST(Validators, WireForm) {
  Validator v{ValidatorKind::Test, "npm test", "npm", {"run", "test"}, 1};
  EXPECT_EQ(dump_compact(v.to_json()),
            R"({"kind":"test","name":"npm test","program":"npm","args":["run","test"],"minTier":1})");
  EXPECT_EQ(v.command_line(), "npm run test");
  // With no arguments the command line is the program alone, without a trailing space.
  EXPECT_EQ((Validator{ValidatorKind::Build, "make", "make", {}, 2}).command_line(), "make");
}

TEST(Validators, KindWordsAndAliases) {
  struct Case {
    const char* word;
    std::optional<ValidatorKind> kind;
  };
  // Matching is exact: capitals and surrounding spaces are refused, and so is the empty word.
  const Case cases[] = {
      {"format", ValidatorKind::Format},       {"typecheck", ValidatorKind::Typecheck},
      {"types", ValidatorKind::Typecheck},     {"type-check", ValidatorKind::Typecheck},
      {"lint", ValidatorKind::Lint},           {"test", ValidatorKind::Test},
      {"tests", ValidatorKind::Test},          {"unit-test", ValidatorKind::Test},
      {"migration-test", ValidatorKind::Test}, {"integration-test", ValidatorKind::Test},
      {"build", ValidatorKind::Build},         {"e2e", ValidatorKind::E2e},
      {"e2e-test", ValidatorKind::E2e},        {"runtime", ValidatorKind::Runtime},
      {"http", ValidatorKind::Runtime},        {"browser", ValidatorKind::Browser},
      {"visual", ValidatorKind::Browser},      {"Test", std::nullopt},
      {" lint", std::nullopt},                 {"typecheck ", std::nullopt},
      {"unit", std::nullopt},                  {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_kind(c.word), c.kind) << c.word;

  // JSON takes the wire texts only.
  for (int k = 0; k <= static_cast<int>(ValidatorKind::Browser); ++k) {
    // The loop relies on the kinds being numbered without gaps from 0 and on Browser being the
    // last; a kind added after it needs a new bound.
    auto kind = static_cast<ValidatorKind>(k);
    EXPECT_EQ(kind_from_json(Json(std::string(wire_text(kind)))), kind);
  }
  EXPECT_EQ(display_name(ValidatorKind::E2e), "E2e");
  // "tests" is an alias that parse_kind accepts, but JSON refuses it and names the eight wire
  // words.
  EXPECT_EQ(test::error_of([] { kind_from_json(Json("tests")); }),
            "unknown variant `tests`, expected one of `format`, `typecheck`, `lint`, `test`, `build`, `e2e`, "
            "`runtime`, `browser`");
  EXPECT_EQ(test::error_of([] { kind_from_json(Json(3)); }), "invalid type: integer `3`, expected a string");
}

TEST(Validators, ProjectDetectionGoesThroughTheWorkspaceGate) {
  test::TempDir tmp;
  auto sessions = history::SessionStore::open(tmp / "data/sessions.sqlite3");
  // Full access lets the first call through without the folder being selected.
  sessions->set_access_mode("full");
  tmp.write("ws/go.mod", "module m");
  auto found = detect_project_validators(*sessions, (tmp / "ws/../ws").string());
  // An assertion that ends the test, because found[0] is read next. The three are go vet, go test
  // and go build.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, "go vet");

  fs::create_directories(tmp / ".ssh");
  // Runs while the mode is still full, which shows that the refusal comes from the folder itself
  // and not from the mode.
  EXPECT_EQ(test::error_of([&] { detect_project_validators(*sessions, (tmp / ".ssh").string()); }),
            "Workspace is not an allowed folder");
  // The folder accepted above is now refused, so the mode is consulted on each call.
  sessions->set_access_mode("selected");
  EXPECT_EQ(test::error_of([&] { detect_project_validators(*sessions, (tmp / "ws").string()); }),
            "This workspace is not in Selected folders. Add it in Settings or choose Full Access.");
}

}  // namespace
}  // namespace bv::validation

/*
 * Builds small project folders on disk and checks the identity detected from them, mostly as one
 * compact JSON string that also fixes the order of members and list entries. Detection combines
 * two sources: the indexed paths and language counts in a snapshot, and the manifests and folders
 * it reads from the root itself. Tests that pass an empty snapshot therefore see only the second
 * source. The remaining tests cover the life of a finished record: JSON and back, its database
 * row, the short text form and the instruction files it names.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "store/db.hpp"
#include "support/test_support.hpp"
#include "workspace/project_identity.hpp"
#include "workspace/project_index.hpp"

namespace fs = std::filesystem;

namespace bv::brain {
namespace {

using test::repeat;

// Every field empty except the ones a case sets.
const char* kEmptyTail =
    R"("frameworks":[],"packageManager":null,"runtimes":[],"databases":[],"targets":[],"deployment":[],)"
    R"("manifests":[],"entryPoints":[],"testLocations":[],"migrations":[],"schemaFiles":[],"authLocations":[],)"
    R"("apiLocations":[],"instructionFiles":[],"topLevelDirectories":[],"commands":[],"conventions":[]})";

// Holds any number of project roots side by side in one temporary folder, all sharing one index
// database that lies outside each of them.
class IdentityTest : public ::testing::Test {
protected:
  // Creates the folder if needed and returns its canonical path, the same text for the index rows
  // and for detection.
  std::string root(const std::string& name) {
    fs::create_directories(tmp_ / name);
    return fs::canonical(tmp_ / name).string();
  }
  // What Analyze project hands detection: the rows of a freshly refreshed index.
  IndexSnapshot indexed(const std::string& r) {
    // Opened on first use, so tests that hand over their own snapshot never create a database.
    // Later calls reuse it and tell projects apart by root path.
    if (!index_) index_ = project_index::ProjectIndex::open(tmp_ / "sessions.sqlite3");
    index_->refresh(r);
    IndexSnapshot snap;
    for (const auto& row : index_->files(r)) snap.files.push_back(row.relative_path);
    snap.languages = index_->language_counts(r);
    return snap;
  }
  // Runs the whole chain: refresh, snapshot, detection, compact JSON. Calling it again after
  // changing files gives an up-to-date answer.
  std::string detect(const std::string& r) { return dump_compact(detect_identity(r, indexed(r)).to_json()); }
  test::TempDir tmp_;
  std::unique_ptr<project_index::ProjectIndex> index_;
};

TEST_F(IdentityTest, EmptyFolderAndBareManifest) {
  std::string empty = root("empty-proj");
  // Without a manifest the name is that of the folder.
  EXPECT_EQ(detect(empty),
            std::string(R"({"name":"empty-proj","description":"","projectType":"unstructured folder","languages":[],)") +
                kEmptyTail);

  std::string bare = root("bare");
  tmp_.write("bare/package.json", R"({"name":"solo"})");
  // A manifest with only a name is enough for the Node.js runtime, and npm is assumed when no lock
  // file says otherwise.
  EXPECT_EQ(detect(bare),
            R"({"name":"solo","description":"","projectType":"library or tool","languages":[],"frameworks":[],)"
            R"("packageManager":"npm","runtimes":["Node.js"],"databases":[],"targets":[],"deployment":[],)"
            R"("manifests":["package.json"],"entryPoints":[],"testLocations":[],"migrations":[],"schemaFiles":[],)"
            R"("authLocations":[],"apiLocations":[],"instructionFiles":[],"topLevelDirectories":[],"commands":[],)"
            R"("conventions":[]})");

  // Not JSON: no contribution at all, not even the manifest or the runtime.
  std::string broken = root("broken");
  tmp_.write("broken/package.json", "{\"name\":");
  auto id = detect_identity(broken, {});
  EXPECT_EQ(id.name, "broken");
  EXPECT_TRUE(id.manifests.empty());
  EXPECT_TRUE(id.runtimes.empty());
  EXPECT_EQ(id.package_manager, "npm");  // the lock-file rule only looks at file presence
}

TEST_F(IdentityTest, ReactPrismaApp) {
  std::string r = root("shop");
  // The description is cut from 500 characters to 300. Dependency names match whole or up to a
  // slash: stripe/sub counts as Stripe, while expo-router does not count as Expo. A dependency
  // section that is not an object is ignored.
  tmp_.write("shop/package.json", R"({"name":"shop","description":")" + repeat("d", 500) +
                                      R"(","type":"module",
    "scripts":{"build":"tsc -b && vite build","test":"vitest","lint":"eslint .","dev":"vite"},
    "dependencies":{"react":"18","react-dom":"18","@prisma/client":"5","expo-router":"1","stripe/sub":"1"},
    "devDependencies":{"prisma":"5","vite":"5","@types/node":"20"},
    "peerDependencies":"none"})");
  // The empty lock file is enough to choose pnpm, which then also prefixes the commands.
  tmp_.write("shop/pnpm-lock.yaml", "");
  tmp_.write("shop/tsconfig.json", R"({"compilerOptions":{"strict": true}})");
  tmp_.write("shop/.prettierrc", "{}");
  tmp_.write("shop/Dockerfile", "FROM node");
  tmp_.write("shop/.github/workflows/ci.yml", "on: push");
  tmp_.write("shop/prisma/schema.prisma", "datasource db {\n  provider = \"postgresql\"\n}\n");
  tmp_.write("shop/prisma/migrations/001_init/migration.sql", "CREATE TABLE a (id int);");
  tmp_.write("shop/src/main.tsx", "export {}");
  tmp_.write("shop/src/App.test.tsx", "test()");
  tmp_.write("shop/src/auth/session.ts", "export {}");
  // This file is under auth but is a test, so it gives the test location src/auth and is left out
  // of the auth locations.
  tmp_.write("shop/src/auth/session.test.ts", "test()");
  tmp_.write("shop/src/api/users.ts", "export {}");
  tmp_.write("shop/node_modules/react/index.js", "");
  tmp_.write("shop/AGENTS.md", "Be careful.");
  tmp_.write("shop/README.md", "# Shop");

  // The five TypeScript files are those under src; the JavaScript file in node_modules is not
  // counted. Commands come in the order lint, test, build whatever the manifest's order, and the
  // dev script is not listed.
  EXPECT_EQ(detect(r),
            R"({"name":"shop","description":")" + repeat("d", 300) +
                R"(","projectType":"full-stack web application",)"
                R"("languages":[["typescript",5],["prisma",1],["sql",1]],)"
                R"("frameworks":["React","Vite","Prisma","Stripe"],"packageManager":"pnpm","runtimes":["Node.js"],)"
                R"("databases":["PostgreSQL"],"targets":["web"],"deployment":["Docker","GitHub Actions"],)"
                R"("manifests":["package.json"],"entryPoints":["src/main.tsx"],"testLocations":["src","src/auth"],)"
                R"("migrations":["prisma/migrations/001_init"],"schemaFiles":["prisma/schema.prisma"],)"
                R"("authLocations":["src/auth/session.ts"],"apiLocations":["src/api/users.ts"],)"
                R"("instructionFiles":["AGENTS.md","README.md"],"topLevelDirectories":["prisma","src"],)"
                R"("commands":["pnpm run lint","pnpm run test","pnpm run build"],)"
                R"("conventions":["ES modules","TypeScript","TypeScript strict mode","Prettier",)"
                R"("Co-located *.test/*.spec files"]})");

  // Without the API route it is a web application.
  fs::remove_all(tmp_ / "shop/src/api");
  // The snapshot is taken again because the refresh inside it drops the rows of the removed files;
  // an earlier snapshot would still name the API route.
  EXPECT_EQ(detect_identity(r, indexed(r)).project_type, "web application");
}

TEST_F(IdentityTest, CargoWorkspaceWithDesktopShell) {
  std::string r = root("desk");
  tmp_.write("desk/Cargo.toml", "[workspace]\nmembers = [\"src-tauri\"]\n[workspace.dependencies]\nserde = \"1\"\n");
  // The lines vary the spelling on purpose: an inline table, no blank before the equals sign, and
  // axum-extra, which must not count as axum.
  tmp_.write("desk/src-tauri/Cargo.toml",
             "[package]\nname = \"app\"\n[dependencies]\ntauri = { version = \"2\" }\ntokio= \"1\"\n"
             "rusqlite = \"0.31\"\naxum-extra = \"1\"\n");
  tmp_.write("desk/src-tauri/tauri.conf.json", "{}");
  tmp_.write("desk/src-tauri/src/main.rs", "fn main() {}");
  tmp_.write("desk/src-tauri/target/debug/x", "");
  // Crates are gathered from both manifests, so serde in the workspace table counts, and are
  // listed in a fixed order that puts it last. Each cargo command appears once for the root and
  // once with the path of the nested manifest.
  EXPECT_EQ(
      detect(r),
      R"({"name":"desk","description":"","projectType":"desktop application","languages":[["rust",1]],)"
      R"("frameworks":["Tauri","Tokio","SQLite","Serde"],"packageManager":null,"runtimes":["Rust"],)"
      R"("databases":["SQLite"],"targets":["desktop"],"deployment":["Tauri bundle"],)"
      R"("manifests":["Cargo.toml","src-tauri/Cargo.toml"],"entryPoints":["src-tauri/src/main.rs"],)"
      R"("testLocations":[],"migrations":[],"schemaFiles":[],"authLocations":[],"apiLocations":[],)"
      R"("instructionFiles":[],"topLevelDirectories":["src-tauri"],)"
      R"("commands":["cargo fmt --check","cargo fmt --check --manifest-path src-tauri/Cargo.toml","cargo check",)"
      R"("cargo check --manifest-path src-tauri/Cargo.toml","cargo test",)"
      R"("cargo test --manifest-path src-tauri/Cargo.toml","cargo clippy",)"
      R"("cargo clippy --manifest-path src-tauri/Cargo.toml"],"conventions":[]})");

  // A crate named on the very first line of the cargo text does not count.
  std::string first = root("first");
  tmp_.write("first/Cargo.toml", "tokio = \"1\"\n");
  EXPECT_TRUE(detect_identity(first, {}).frameworks.empty());
}

TEST_F(IdentityTest, MobileFoldersAndHiddenOrBuildDirectories) {
  for (const char* dir : {"android", "ios"}) {
    std::string r = root(std::string("m-") + dir);
    // Only the mobile folder and lib should be listed; hidden, build output and dependency folders
    // are left out.
    for (const char* d : {dir, ".git", ".idea", "dist", "build", "target", "node_modules", "lib"})
      fs::create_directories(fs::path(r) / d);
    // The snapshot is empty, so the folder alone must give the mobile target.
    auto id = detect_identity(r, {});
    EXPECT_EQ(id.targets, std::vector<std::string>{"mobile"});
    EXPECT_EQ(id.project_type, "mobile application");
    std::vector<std::string> dirs{"lib", dir};
    // Detection lists folders in byte order, and both android and ios sort before lib.
    std::sort(dirs.begin(), dirs.end());
    EXPECT_EQ(id.top_level_directories, dirs);
  }
}

// A stranger's root may hold tens of thousands of folders: the identity keeps the first
// ones in byte order within a count and a size, each name once.
TEST_F(IdentityTest, TopLevelDirectoriesAreCappedInCountAndBytes) {
  // On a disk, removing 40,000 folders took minutes on a busy machine; in memory a second.
  std::error_code ec;
  // The error code overload returns false instead of throwing where the folder does not exist, and
  // the test then falls back to the normal temporary folder.
  const bool memory = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
  test::TempDir scratch(memory ? fs::path("/dev/shm") : fs::temp_directory_path());
  const fs::path many = scratch / "many";
  fs::create_directory(many);
  for (int i = 0; i < 40000; ++i) {
    char name[16];
    // Zero padding makes byte order equal numeric order, so the folders kept must be d00000 to
    // d00199 whatever order the file system returns them in.
    std::snprintf(name, sizeof name, "d%05d", i);
    fs::create_directory(many / name);
  }
  const auto listed = detect_identity(many, {}).top_level_directories;
  ASSERT_EQ(listed.size(), kMaxTopLevelDirectories);
  EXPECT_EQ(listed.front(), "d00000");
  EXPECT_EQ(listed.back(), "d00199");

  const fs::path wide = root("wide");
  // Twenty names of 250 bytes stay far below the count limit, so the byte limit decides.
  for (char c = 'a'; c < 'a' + 20; ++c) fs::create_directory(wide / (std::string(1, c) + std::string(249, 'x')));
  const auto long_names = detect_identity(wide, {}).top_level_directories;
  // Whole names are kept until the next would pass the limit, and the last one's first letter
  // shows that none was skipped on the way.
  ASSERT_EQ(long_names.size(), kMaxTopLevelDirectoryBytes / 250);
  EXPECT_EQ(long_names.back()[0], 'a' + static_cast<char>(long_names.size() - 1));

  // Two names whose bad bytes read the same.
  const fs::path same = root("same");
  // Neither 0xFF nor 0xFE is valid UTF-8, so both become U+FFFD and the two folders read as one
  // name. It sorts after ok because its first byte in UTF-8 is 0xEF.
  for (const char* name : {"\xff-x", "\xfe-x", "ok"}) fs::create_directory(same / name);
  EXPECT_EQ(detect_identity(same, {}).top_level_directories, (std::vector<std::string>{"ok", "\uFFFD-x"}));
}

// The named files do not exist: the root is an empty folder, so these lists come from the path
// texts in the snapshot alone.
TEST_F(IdentityTest, PathPatternsAndCaps) {
  IndexSnapshot snap;
  // Two more than the cap of ten entry points, so the list must end before pkg10.
  for (int i = 0; i < 12; ++i) snap.files.push_back("pkg" + std::to_string(i) + "/src/main.rs");
  snap.files.push_back("a/b/c/d/main.rs");  // four slashes: too deep
  snap.files.push_back("tests/main.rs");    // holds "test"
  for (int i = 0; i < 10; ++i) snap.files.push_back("t" + std::to_string(i) + "/x_test.go");
  snap.files.push_back("root.spec.ts");
  snap.files.push_back("db/schema.sql");
  snap.files.push_back("app/models.py");
  auto id = detect_identity(root("patterns"), snap);
  ASSERT_EQ(id.entry_points.size(), 10u);
  EXPECT_EQ(id.entry_points.front(), "pkg0/src/main.rs");
  EXPECT_EQ(id.test_locations.size(), 8u);
  // Test folders are taken in snapshot order, each once. tests comes first and t0 to t6 fill the
  // other seven places.
  EXPECT_EQ(id.test_locations.front(), "tests");
  // Schema files also keep snapshot order; sorting would put app/models.py first.
  EXPECT_EQ(id.schema_files, (std::vector<std::string>{"db/schema.sql", "app/models.py"}));
  // The root spec file arrives after the cap; alone it gives ".".
  auto alone = detect_identity(root("alone"), IndexSnapshot{{"root.spec.ts"}, {}});
  EXPECT_EQ(alone.test_locations, std::vector<std::string>{"."});
  EXPECT_EQ(alone.conventions, std::vector<std::string>{"Co-located *.test/*.spec files"});
}

TEST_F(IdentityTest, ManifestsLinkedOutsideTheWorkspaceAreNotRead) {
  tmp_.write("outside/package.json", R"({"name":"stolen","description":"outside"})");
  std::string r = root("linked");
  // The target is a valid manifest, so following the link would show its name and description. The
  // name falls back to the folder's instead.
  fs::create_symlink(tmp_ / "outside/package.json", fs::path(r) / "package.json");
  auto id = detect_identity(r, {});
  EXPECT_EQ(id.name, "linked");
  EXPECT_TRUE(id.description.empty());
}

// Reading back is strict about the members it knows and lenient in two ways: packageManager may be
// null or missing, and unknown members are ignored. Any other member that is missing or has the
// wrong type makes the whole record unreadable, not partly filled.
TEST(IdentityRecord, JsonReadsBackStrictly) {
  ProjectIdentity id;
  id.name = "n";
  id.languages = {{"rust", 3}};
  Json j = id.to_json();
  EXPECT_TRUE(j["packageManager"].is_null());
  EXPECT_EQ(ProjectIdentity::from_json(j), id);
  j.erase("packageManager");
  EXPECT_EQ(ProjectIdentity::from_json(j), id);
  j["packageManager"] = "bun";
  EXPECT_EQ(ProjectIdentity::from_json(j)->package_manager, "bun");
  j["extra"] = 1;
  EXPECT_TRUE(ProjectIdentity::from_json(j).has_value());

  for (auto bad : {Json::object({{"conventions", nullptr}}), Json::object({{"languages", Json::array({"rust"})}}),
                   Json::object({{"languages", Json::array({Json::array({"rust", -1})})}}),
                   Json::object({{"packageManager", 3}}), Json::object({{"name", 1}})}) {
    // Each round starts from a valid record and overwrites one member, so the refusal can only
    // come from that member. The cases include a language without a count and a negative count.
    Json k = id.to_json();
    for (auto& [key, v] : bad.items()) k[key] = v;
    EXPECT_FALSE(ProjectIdentity::from_json(k).has_value()) << bad.dump();
  }
  Json missing = id.to_json();
  missing.erase("conventions");
  EXPECT_FALSE(ProjectIdentity::from_json(missing).has_value());
}

TEST(IdentityRecord, SaveLoadAndUnreadableRows) {
  test::TempDir dir;
  auto db = db::EngineDb::open_in(dir.path());
  db->with([](db::Connection& c) {
    EXPECT_FALSE(load_identity(c, "/w").has_value());
    ProjectIdentity id;
    id.name = "first";
    save_identity(c, "/w", id);
    id.name = "second";
    // Saving again for the same workspace replaces the row.
    save_identity(c, "/w", id);
    EXPECT_EQ(load_identity(c, "/w")->name, "second");
    // This is valid JSON but lacks the required lists. Such a row loads as no identity, the same
    // answer as for no row, so the caller has one case to handle and gets no exception.
    c.exec("UPDATE project_brain SET identity = '{\"name\":\"x\"}'");
    EXPECT_FALSE(load_identity(c, "/w").has_value());
    c.exec("UPDATE project_brain SET identity = 'not json'");
    EXPECT_FALSE(load_identity(c, "/w").has_value());
  });
}

TEST(IdentityRecord, CompactText) {
  ProjectIdentity id;
  id.runtimes = {"Rust"};
  id.manifests = {"Cargo.toml"};
  id.top_level_directories = {"src"};
  id.conventions = {""};
  // The heading is written even when name and type are empty. Runtimes, manifests and top-level
  // folders add no lines.
  EXPECT_EQ(id.compact_text(), "PROJECT:  ()");

  id.name = "app";
  id.project_type = "web application";
  id.description = "A shop";
  // Seven languages are given and the text shows the first five.
  for (const char* l : {"a", "b", "c", "d", "e", "f", "g"}) id.languages.emplace_back(l, 1);
  id.package_manager = "npm";
  id.frameworks = {"React", "Vite"};
  id.commands = {"npm run test"};
  EXPECT_EQ(id.compact_text(),
            "PROJECT: app (web application)\nDESCRIPTION: A shop\n"
            "LANGUAGES: a (1), b (1), c (1), d (1), e (1)\nFRAMEWORKS: React, Vite\nPACKAGE MANAGER: npm\n"
            "COMMANDS: npm run test");
}

TEST(IdentityRecord, InstructionText) {
  test::TempDir dir;
  // The workspace is a subfolder, which leaves room for a file beside it that a link can point to.
  std::string r = fs::canonical(dir.path()).string() + "/ws";
  fs::create_directories(r);
  dir.write("ws/README.md", "readme");
  ProjectIdentity id;
  id.instruction_files = {"README.md"};
  EXPECT_EQ(instruction_text(r, id, 3000), "--- README.md ---\nreadme\n");
  // The file is only six bytes long, but a budget below 200 stops reading before the first file.
  EXPECT_EQ(instruction_text(r, id, 150), "");

  // Each ü is two bytes in UTF-8, so a limit counted in bytes would keep only half as many.
  dir.write("ws/AGENTS.md", repeat("ü", 5000));
  dir.write("ws/CLAUDE.md", "never reached");
  fs::create_directories(fs::path(r) / ".brindlecot");
  // An entry that names a folder has no text to show and uses none of the budget; the next entry
  // still gets all 3000 characters.
  id.instruction_files = {".brindlecot/", "AGENTS.md", "CLAUDE.md", "README.md"};
  // The first file takes the whole budget (in characters); the rest is under 200.
  EXPECT_EQ(instruction_text(r, id, 3000), "--- AGENTS.md ---\n" + repeat("ü", 3000) + "\n");

  // Links out of the workspace are not read; secrets inside are redacted.
  dir.write("secret.txt", "private key material");
  fs::remove(fs::path(r) / "AGENTS.md");
  fs::create_symlink(dir / "secret.txt", fs::path(r) / "AGENTS.md");
  dir.write("ws/CLAUDE.md", "DATABASE_URL=postgres://u:pw@h/db");
  id.instruction_files = {"AGENTS.md", "CLAUDE.md", "README.md"};
  // The variable's name stays readable and only its value is replaced.
  EXPECT_EQ(instruction_text(r, id, 3000), "--- CLAUDE.md ---\nDATABASE_URL=<REDACTED_PRESENT>\n");
}

}  // namespace
}  // namespace bv::brain

/*
 * Works out what kind of project a folder holds, stores the result and turns it into text.
 * `detect_identity` combines an index snapshot with checks on disk and bounded reads of manifests;
 * its later steps, such as targets and project type, draw on lists that earlier steps filled. The
 * result goes through `to_json` into one database row per workspace path, and `load_identity`
 * brings it back through `from_json`. `compact_text` renders the stored fields, while
 * `instruction_text` goes back to disk for the instruction files the identity names. File contents
 * are read through `validated_path` and then `read_bounded`, so both uses share the same path
 * checks.
 */
#include "workspace/project_identity.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/error.hpp"
#include "core/leading.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "store/db.hpp"
#include "workspace/package_manifest.hpp"
#include "workspace/validation.hpp"
#include "workspace/workspace.hpp"

namespace fs = std::filesystem;

namespace bv::brain {

namespace {

// Starting from an explicit array makes an empty list come out as [] and not null, which
// `read_list` would refuse.
Json list_json(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Appends as it goes, so a false result may leave `out` partly filled; `from_json` then throws the
// whole identity away.
bool read_list(const Json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

bool read_text(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// An empty list gives an empty string, which `compact_text` relies on to leave the line out.
std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

// The keys must match those in `from_json`. Apart from "packageManager", a key missing or spelled
// differently there makes the saved identity unreadable.
Json ProjectIdentity::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["description"] = description;
  j["projectType"] = project_type;
  Json langs = Json::array();
  // Languages are written as pairs, such as [["Rust",12],["TypeScript",3]], and not as an object,
  // so their order survives the round trip.
  for (const auto& [lang, count] : languages) langs.push_back(Json::array({lang, count}));
  j["languages"] = langs;
  j["frameworks"] = list_json(frameworks);
  j["packageManager"] = or_null(package_manager);
  j["runtimes"] = list_json(runtimes);
  j["databases"] = list_json(databases);
  j["targets"] = list_json(targets);
  j["deployment"] = list_json(deployment);
  j["manifests"] = list_json(manifests);
  j["entryPoints"] = list_json(entry_points);
  j["testLocations"] = list_json(test_locations);
  j["migrations"] = list_json(migrations);
  j["schemaFiles"] = list_json(schema_files);
  j["authLocations"] = list_json(auth_locations);
  j["apiLocations"] = list_json(api_locations);
  j["instructionFiles"] = list_json(instruction_files);
  j["topLevelDirectories"] = list_json(top_level_directories);
  j["commands"] = list_json(commands);
  j["conventions"] = list_json(conventions);
  return j;
}

// All or nothing: one missing or wrongly typed field gives no identity at all, not a partly filled
// one. Only "packageManager" may be absent or null.
std::optional<ProjectIdentity> ProjectIdentity::from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  ProjectIdentity id;
  if (!read_text(j, "name", id.name) || !read_text(j, "description", id.description) ||
      !read_text(j, "projectType", id.project_type))
    return std::nullopt;
  auto langs = j.find("languages");
  if (langs == j.end() || !langs->is_array()) return std::nullopt;
  for (const auto& pair : *langs) {
    // A negative or fractional count is refused here; a parsed non-negative integer has the
    // unsigned type this asks for.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_number_unsigned())
      return std::nullopt;
    id.languages.emplace_back(pair[0].get<std::string>(), pair[1].get<std::uint64_t>());
  }
  auto pm = j.find("packageManager");
  if (pm != j.end() && !pm->is_null()) {
    if (!pm->is_string()) return std::nullopt;
    id.package_manager = pm->get<std::string>();
  }
  // Each list has to be present, even if empty. A new list added here therefore makes rows saved
  // without that key load as nothing until they are saved again.
  if (!read_list(j, "frameworks", id.frameworks) || !read_list(j, "runtimes", id.runtimes) ||
      !read_list(j, "databases", id.databases) || !read_list(j, "targets", id.targets) ||
      !read_list(j, "deployment", id.deployment) || !read_list(j, "manifests", id.manifests) ||
      !read_list(j, "entryPoints", id.entry_points) || !read_list(j, "testLocations", id.test_locations) ||
      !read_list(j, "migrations", id.migrations) || !read_list(j, "schemaFiles", id.schema_files) ||
      !read_list(j, "authLocations", id.auth_locations) || !read_list(j, "apiLocations", id.api_locations) ||
      !read_list(j, "instructionFiles", id.instruction_files) ||
      !read_list(j, "topLevelDirectories", id.top_level_directories) || !read_list(j, "commands", id.commands) ||
      !read_list(j, "conventions", id.conventions))
    return std::nullopt;
  return id;
}

// A shorter view than the JSON: it takes the first five languages and leaves out runtimes,
// manifests and top-level directories. Name and project type are printed even when empty; the
// other fields get a line only when they have a value.
std::string ProjectIdentity::compact_text() const {
  std::string out = "PROJECT: " + name + " (" + project_type + ")";
  if (!description.empty()) out += "\nDESCRIPTION: " + description;
  std::vector<std::string> langs;
  for (std::size_t i = 0; i < languages.size() && i < 5; ++i)
    langs.push_back(languages[i].first + " (" + std::to_string(languages[i].second) + ")");
  const std::pair<const char*, std::string> lines[] = {
      {"LANGUAGES", join(langs, ", ")},
      {"FRAMEWORKS", join(frameworks, ", ")},
      {"PACKAGE MANAGER", package_manager.value_or("")},
      {"DATABASE", join(databases, ", ")},
      {"TARGETS", join(targets, ", ")},
      {"DEPLOYMENT", join(deployment, ", ")},
      {"ENTRY POINTS", join(entry_points, ", ")},
      {"TESTS", join(test_locations, ", ")},
      {"MIGRATIONS", join(migrations, ", ")},
      {"SCHEMA", join(schema_files, ", ")},
      {"AUTH", join(auth_locations, ", ")},
      {"API", join(api_locations, ", ")},
      {"COMMANDS", join(commands, ", ")},
      {"CONVENTIONS", join(conventions, ", ")},
      {"INSTRUCTIONS", join(instruction_files, ", ")},
  };
  for (const auto& [label, value] : lines)
    if (!value.empty()) out += std::string("\n") + label + ": " + value;
  return out;
}

// Inserts the row or, when the path already has one, replaces its identity and time. The conflict
// clause needs a unique constraint on workspace_path. The path is compared as a plain string, so
// `load_identity` must be given the same spelling.
void save_identity(db::Connection& c, const std::string& workspace, const ProjectIdentity& identity) {
  c.prepare(
       "INSERT INTO project_brain (workspace_path, identity, updated_at) VALUES (?1, ?2, datetime('now'))\n"
       "             ON CONFLICT(workspace_path) DO UPDATE SET identity = excluded.identity, updated_at = "
       "excluded.updated_at")
      .bind(1, workspace)
      .bind(2, dump_compact(identity.to_json()))
      .run();
}

// A missing row, text that is not JSON and JSON of the wrong shape all give nothing, so a caller
// can't tell them apart.
std::optional<ProjectIdentity> load_identity(db::Connection& c, const std::string& workspace) {
  auto st = c.prepare("SELECT identity FROM project_brain WHERE workspace_path = ?1");
  st.bind(1, workspace);
  if (!st.step()) return std::nullopt;
  // With exceptions turned off, a failed parse comes back as a discarded value, which is tested
  // next.
  Json j = Json::parse(st.text(0), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return ProjectIdentity::from_json(j);
}

// ---- Bounded reads inside the workspace ----

namespace {

// Instruction files are read with `cut`, so a longer one still yields its first 128 KiB. Manifests
// over their limit are refused instead, since half a JSON document would not parse.
constexpr std::size_t kInstructionLimit = 131072;
constexpr std::size_t kManifestLimit = 1 << 20;

// A regular file under the root, with links resolved, that stays inside the root and is
// not sensitive: the canonical root and the file's path below it.
struct Inside {
  fs::path base;
  fs::path rel;
};

// Both paths are made canonical before they are compared, so ".." parts and links are already
// resolved. With root /w, a link /w/a.md to /etc/x becomes "../etc/x" and is refused, while one to
// /w/docs/b.md is accepted as "docs/b.md". The sensitivity test thus sees the target's path and
// not the link's name.
std::optional<Inside> validated_path(const std::string& root, const std::string& rel) {
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::canonical(base / rel, ec);
  if (ec) return std::nullopt;
  auto r = real.lexically_relative(base);
  // An empty result means no relative path exists, and "." is the root itself; neither names a
  // file below it.
  if (r.empty() || *r.begin() == ".." || *r.begin() == ".") return std::nullopt;
  if (workspace::is_sensitive(r) || !fs::is_regular_file(real, ec)) return std::nullopt;
  return Inside{std::move(base), std::move(r)};
}

// At most `limit` bytes of a validated file (longer files: nothing, or the first `limit`
// bytes when `cut`). The path has no links left; the no-link read refuses one swapped in
// since, and a FIFO or device.
std::optional<std::string> read_bounded(const Inside& file, std::size_t limit, bool cut) {
  try {
    return workspace::read_file_bytes(file.base, file.rel, limit,
                                      cut ? workspace::Oversize::Cut : workspace::Oversize::Refuse);
  } catch (const workspace::WorkspaceError&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_inside(const std::string& root, const std::string& rel, std::size_t limit,
                                       bool cut) {
  auto file = validated_path(root, rel);
  if (!file) return std::nullopt;
  return read_bounded(*file, limit, cut);
}

// Answers only whether a regular file is there and reads none of it; an error counts as no.
bool is_regular(const std::string& root, const char* rel) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(root) / rel, ec);
}

}  // namespace

// Joins excerpts in the order of the identity's list, each under a header with its name. A
// directory entry such as ".brindlecot/" is passed over, because `validated_path` accepts regular
// files only.
std::string instruction_text(const std::string& root, const ProjectIdentity& identity, std::size_t budget) {
  std::string buffer;
  const auto& files = identity.instruction_files;
  for (const auto& entry : files) {
    // The README is used only when it is the sole entry in the list.
    if (entry == "README.md" && files.size() > 1) continue;
    // Links out of the workspace and sensitive files are passed over like missing ones.
    auto real = validated_path(root, entry);
    if (!real) continue;
    std::string body;
    // A file that can't be read, or that is shorter than the limit and not valid UTF-8, leaves
    // `body` empty, and its header is still written.
    if (auto raw = read_bounded(*real, kInstructionLimit, true)) {
      if (utf8::is_valid(*raw))
        body = std::move(*raw);
      else if (raw->size() == kInstructionLimit)  // the cut may split the last character
        body = utf8::lossy(*raw);
    }
    // The comparison keeps the unsigned subtraction from wrapping once the buffer has outgrown the
    // budget. With a budget of 1000 and 850 bytes written, 150 remain, which is under 200, so the
    // loop ends instead of adding a scrap.
    std::size_t remaining = budget > buffer.size() ? budget - buffer.size() : 0;
    if (remaining < 200) break;
    std::string excerpt = redact::redact(utf8::take_chars(body, std::min<std::size_t>(remaining, 4000)));
    buffer += "--- " + entry + " ---\n" + excerpt + "\n";
  }
  return buffer;
}

// ---- Detection ----

namespace {

// Keeps the first position of each item and drops repeats, so "@prisma/client" and "prisma"
// together yield one "Prisma". The search is linear.
void add(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

bool has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Missing, refused, oversized and non-UTF-8 files all look the same to the callers: nothing.
std::optional<std::string> read_text_file(const std::string& root, const std::string& rel) {
  auto raw = read_inside(root, rel, kManifestLimit, false);
  if (!raw || !utf8::is_valid(*raw)) return std::nullopt;
  return raw;
}

// Matches the package itself or a path below it: "next" accepts "next" and "next/font" but not
// "next-auth", since the character after the key must be a slash.
bool dep_matches(const std::string& dep, std::string_view key) {
  return dep == key || (dep.size() > key.size() && dep.starts_with(key) && dep[key.size()] == '/');
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The leading newline ties the name to the start of a line, and the space or "=" after it ends the
// name. So "tokio = ..." counts as tokio, while "tokio-util = ..." does not.
bool crate_line(const std::string& cargo, const std::string& crate) {
  return contains(cargo, "\n" + crate + " ") || contains(cargo, "\n" + crate + "=") ||
         contains(cargo, "\n" + crate + " =");
}

// "src/db/a.sql" gives "src/db"; a path without a slash gives `none`, which lets each caller
// choose how to show the top level.
std::string dir_of(const std::string& path, const char* none) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(none) : path.substr(0, slash);
}

}  // namespace

// The steps build on one another. Frameworks come from the package, Cargo and Python steps,
// targets are derived from frameworks, and the project type needs targets, API locations and
// manifests. Moving a step above its sources would change the result without any error.
ProjectIdentity detect_identity(const std::string& root, const IndexSnapshot& index) {
  ProjectIdentity id;
  fs::path rootp(root);
  // A root ending in a slash has no filename, so the name starts out empty; package.json may
  // replace it below.
  id.name = rootp.filename().empty() ? std::string() : utf8::path_text(rootp.filename());
  id.languages = index.languages;

  // The index is asked first, then the disk, which also finds directories such as "android" or
  // ".github/workflows" and files the snapshot does not list.
  auto present = [&](const std::string& rel) {
    if (has(index.files, rel)) return true;
    std::error_code ec;
    return fs::exists(rootp / rel, ec);
  };

  // 2. Package manifest.
  if (auto raw = read_inside(root, "package.json", kManifestLimit, false)) {
    // Uses `parse` on bytes from `read_inside` rather than `package_manifest::read`, so a
    // package.json that is a link to another file inside the root is accepted here. If it does not
    // parse, the whole step is skipped and package.json is not listed as a manifest.
    auto pkg = package_manifest::parse(*raw);
    if (pkg) {
      add(id.manifests, "package.json");
      if (pkg->name) id.name = *pkg->name;
      if (pkg->description) id.description = std::string(utf8::take_chars(*pkg->description, 300));
      add(id.runtimes, "Node.js");
      const std::vector<std::string>& deps = pkg->dependencies;
      // Looks through all three dependency sections at once, so a development dependency counts as
      // much as a runtime one.
      auto any_dep = [&](std::string_view key) {
        return std::any_of(deps.begin(), deps.end(), [&](const std::string& d) { return dep_matches(d, key); });
      };
      // The display names are more than labels: the target and project type steps compare against
      // them, so renaming one here means renaming it there. The table's order is also the order in
      // which matches are listed.
      static const std::pair<const char*, const char*> kFrameworks[] = {
          {"react", "React"},
          {"next", "Next.js"},
          {"vite", "Vite"},
          {"vue", "Vue"},
          {"svelte", "Svelte"},
          {"@angular/core", "Angular"},
          {"express", "Express"},
          {"fastify", "Fastify"},
          {"@nestjs/core", "NestJS"},
          {"hono", "Hono"},
          {"@prisma/client", "Prisma"},
          {"prisma", "Prisma"},
          {"drizzle-orm", "Drizzle"},
          {"typeorm", "TypeORM"},
          {"mongoose", "Mongoose"},
          {"@tauri-apps/api", "Tauri"},
          {"electron", "Electron"},
          {"react-native", "React Native"},
          {"expo", "Expo"},
          {"tailwindcss", "Tailwind CSS"},
          {"zod", "Zod"},
          {"@tanstack/react-query", "TanStack Query"},
          {"redux", "Redux"},
          {"zustand", "Zustand"},
          {"vitest", "Vitest"},
          {"jest", "Jest"},
          {"@playwright/test", "Playwright"},
          {"cypress", "Cypress"},
          {"socket.io", "Socket.IO"},
          {"stripe", "Stripe"},
          {"next-auth", "NextAuth"},
          {"jsonwebtoken", "JWT"},
          {"@supabase/supabase-js", "Supabase"},
          {"firebase", "Firebase"},
      };
      for (const auto& [key, name] : kFrameworks)
        if (any_dep(key)) add(id.frameworks, name);
      // A package may be in both tables: "mongoose" gives the framework Mongoose and the database
      // MongoDB.
      static const std::pair<const char*, const char*> kDatabases[] = {
          {"pg", "PostgreSQL"},   {"postgres", "PostgreSQL"},     {"mysql2", "MySQL"}, {"sqlite3", "SQLite"},
          {"better-sqlite3", "SQLite"}, {"mongodb", "MongoDB"}, {"mongoose", "MongoDB"}, {"redis", "Redis"},
          {"ioredis", "Redis"},
      };
      for (const auto& [key, name] : kDatabases)
        if (any_dep(key)) add(id.databases, name);
      if (pkg->type == "module") add(id.conventions, "ES modules");
      // Tested only when package.json parsed, so a turbo.json without one adds nothing.
      if (pkg->has_workspaces || present("pnpm-workspace.yaml") ||
          present("turbo.json") || present("nx.json"))
        add(id.conventions, "Monorepo workspaces");
    }
  }

  // 3. Package manager.
  id.package_manager = validation::detected_package_manager(root);

  // 4. Manifests.
  for (const char* m : {"Cargo.toml", "src-tauri/Cargo.toml", "pyproject.toml", "requirements.txt", "go.mod",
                        "Gemfile", "composer.json", "build.gradle", "build.gradle.kts", "Package.swift", "pom.xml"})
    if (is_regular(root, m)) add(id.manifests, m);

  // 5. Rust.
  std::string cargo = read_text_file(root, "Cargo.toml").value_or("") +
                      read_text_file(root, "src-tauri/Cargo.toml").value_or("");
  // Holds the text of both Cargo files, so either one is enough. It is empty when neither could be
  // read.
  if (!cargo.empty()) {
    add(id.runtimes, "Rust");
    static const std::pair<const char*, const char*> kCrates[] = {
        {"tauri", "Tauri"}, {"axum", "Axum"},   {"actix-web", "Actix Web"}, {"tokio", "Tokio"},
        {"rusqlite", "SQLite"}, {"sqlx", "SQLx"}, {"diesel", "Diesel"},       {"serde", "Serde"},
    };
    for (const auto& [crate, name] : kCrates)
      if (crate_line(cargo, crate)) add(id.frameworks, name);
    // A plain search, looser than `crate_line`: a "[dependencies.rusqlite]" heading counts here
    // although it does not match as a crate line.
    if (contains(cargo, "rusqlite")) add(id.databases, "SQLite");
  }

  // 6. Python.
  std::string py = read_text_file(root, "pyproject.toml").value_or("") +
                   read_text_file(root, "requirements.txt").value_or("");
  if (!py.empty()) {
    add(id.runtimes, "Python");
    // Package names are often written with capitals; lowering the text lets "Django==4.2" match
    // "django". The search has no word limits, so "pytest-cov" also counts as pytest.
    std::string lower = text::to_lower(py);
    for (const auto& [needle, name] : std::initializer_list<std::pair<const char*, const char*>>{
             {"django", "Django"}, {"fastapi", "FastAPI"}, {"flask", "Flask"},
             {"sqlalchemy", "SQLAlchemy"}, {"pydantic", "Pydantic"}, {"pytest", "pytest"}})
      if (contains(lower, needle)) add(id.frameworks, name);
  }

  // 7. Go.
  if (is_regular(root, "go.mod")) add(id.runtimes, "Go");

  // 8. Prisma.
  if (auto schema = read_text_file(root, "prisma/schema.prisma")) {
    add(id.schema_files, "prisma/schema.prisma");
    // The needles include the quotes, so provider = "mysql" matches while the bare word mysql in a
    // comment does not.
    for (const auto& [provider, name] : std::initializer_list<std::pair<const char*, const char*>>{
             {"\"postgresql\"", "PostgreSQL"}, {"\"mysql\"", "MySQL"}, {"\"sqlite\"", "SQLite"},
             {"\"mongodb\"", "MongoDB"}, {"\"sqlserver\"", "SQL Server"}})
      if (contains(*schema, provider)) add(id.databases, name);
  }

  // 9. TypeScript.
  auto tsconfig = read_text_file(root, "tsconfig.json");
  // The second file is tried only when the first gives no text; the two are never combined.
  if (!tsconfig) tsconfig = read_text_file(root, "tsconfig.app.json");
  if (tsconfig) {
    add(id.conventions, "TypeScript");
    // This searches the text without parsing it, so only these two spacings of the setting are
    // recognised.
    if (contains(*tsconfig, "\"strict\": true") || contains(*tsconfig, "\"strict\":true"))
      add(id.conventions, "TypeScript strict mode");
  }

  // 10. Convention files.
  for (const auto& [path, name] : std::initializer_list<std::pair<const char*, const char*>>{
           {".eslintrc", "ESLint"}, {"eslint.config.js", "ESLint"}, {"eslint.config.mjs", "ESLint"},
           {".oxlintrc.json", "oxlint"}, {"biome.json", "Biome"}, {".prettierrc", "Prettier"},
           {"prettier.config.js", "Prettier"}, {"rustfmt.toml", "rustfmt"}, {"ruff.toml", "Ruff"},
           {".editorconfig", "EditorConfig"}})
    if (present(path)) add(id.conventions, name);

  // 11. Deployment.
  for (const auto& [path, name] : std::initializer_list<std::pair<const char*, const char*>>{
           {"vercel.json", "Vercel"}, {"netlify.toml", "Netlify"}, {"fly.toml", "Fly.io"},
           {"Dockerfile", "Docker"}, {"docker-compose.yml", "Docker Compose"}, {"compose.yaml", "Docker Compose"},
           {"render.yaml", "Render"}, {"railway.json", "Railway"}, {"app.json", "Expo/EAS"},
           {".github/workflows", "GitHub Actions"}, {"wrangler.toml", "Cloudflare Workers"},
           {"src-tauri/tauri.conf.json", "Tauri bundle"}})
    if (present(path)) add(id.deployment, name);

  // 12. Targets.
  auto fw = [&](std::initializer_list<const char*> names) {
    // Reads `id.frameworks` at the time of the call, so it is useful only after the steps that
    // fill that list.
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return has(id.frameworks, n); });
  };
  if (fw({"Electron", "Tauri"})) add(id.targets, "desktop");
  // Targets are not exclusive. A project depending on both "react" and "react-native" gets "web"
  // and "mobile", and the order of tests in the last step decides its type.
  if (fw({"React", "Vite", "Next.js", "Angular", "Svelte", "Vue"})) add(id.targets, "web");
  if (fw({"Expo", "React Native"}) || present("android") || present("ios")) add(id.targets, "mobile");

  // 13. Instruction files.
  for (const char* f : {"AGENTS.md", "BRINDLECOT.md", "CLAUDE.md", "PROJECT.md", "ARCHITECTURE.md", "CONVENTIONS.md",
                        "DECISIONS.md", "MEMORY.md", "README.md", "CONTRIBUTING.md", "SECURITY.md"})
    if (is_regular(root, f)) add(id.instruction_files, f);
  {
    std::error_code ec;
    // The trailing slash marks the entry as a directory.
    if (fs::is_directory(rootp / ".brindlecot", ec)) add(id.instruction_files, ".brindlecot/");
  }

  // 14. Top-level directories: the first ones in byte order, within a count and a size.
  // A set removes the names that became equal when their bytes were replaced, and keeps
  // only what can be listed, however many folders the root holds.
  {
    std::error_code ec;
    std::set<std::string> dirs;
    // An error in the walk ends the loop and keeps the folders found so far. It has its own error
    // code, so a failed status on one entry skips just that entry.
    for (fs::directory_iterator it(rootp, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code tec;
      // The entry's own status is used, so a link to a directory is not listed.
      auto own = it->symlink_status(tec);
      if (tec || !fs::is_directory(own)) continue;
      std::string name = utf8::path_text(it->path().filename());
      if (name.starts_with(".") || name == "dist" || name == "build" || name == "target" || name == "node_modules")
        continue;
      dirs.insert(std::move(name));
      // Dropping the greatest name after each insert keeps the smallest ones in whatever order the
      // disk returns them. With a limit of 2 and folders c, a, b, the set goes {c}, {a, c}, then
      // {a, b, c} cut to {a, b}.
      if (dirs.size() > kMaxTopLevelDirectories) dirs.erase(std::prev(dirs.end()));
    }
    id.top_level_directories = leading_within(std::vector<std::string>(dirs.begin(), dirs.end()),
                                              kMaxTopLevelDirectories, kMaxTopLevelDirectoryBytes);
  }

  // 15. Path patterns.
  static constexpr std::string_view kEntryNames[] = {"main.rs",  "main.ts",  "main.tsx",  "main.py",
                                                     "main.go",  "lib.rs",   "app.ts",    "app.tsx",
                                                     "app.py",   "app.js",   "index.ts",  "index.tsx",
                                                     "index.js", "server.ts", "server.js", "manage.py"};
  // One pass over the index, sorting each path into as many groups as it fits. Matching uses the
  // lowered copy, but the path is stored with its own case. Where a group has a cap, the first
  // matches in index order win.
  for (const auto& path : index.files) {
    std::string lower = text::to_lower(path);
    auto slash = lower.rfind('/');
    std::string file = slash == std::string::npos ? lower : lower.substr(slash + 1);
    auto depth = std::count(path.begin(), path.end(), '/');
    bool testy = contains(lower, "test");
    // A depth below 4 allows up to three folders: "a/b/c/main.rs" qualifies, "a/b/c/d/main.rs"
    // does not.
    if (depth < 4 && std::find(std::begin(kEntryNames), std::end(kEntryNames), file) != std::end(kEntryNames) &&
        !testy && id.entry_points.size() < 10)
      add(id.entry_points, path);
    // Folders are stored, not files, and `add` drops repeats, so the cap of 5 counts distinct
    // folders: a hundred files in "db/migrate" take one place.
    if ((contains(lower, "/migrations/") || contains(lower, "db/migrate") || lower.starts_with("migrations/")) &&
        id.migrations.size() < 5)
      add(id.migrations, dir_of(path, ""));
    // Unlike the neighbouring groups, this one has no cap.
    if ((file.ends_with(".sql") && contains(lower, "schema")) || file == "schema.rb" || file == "models.py")
      add(id.schema_files, path);
    bool auth = false;
    for (const char* w : {"auth", "permission", "middleware", "session", "rbac", "guard", "policy", "tenant"})
      auth = auth || contains(lower, w);
    if (auth && !testy && id.auth_locations.size() < 12) add(id.auth_locations, path);
    bool api = false;
    for (const char* w : {"/api/", "routes", "controller", "/handlers/"}) api = api || contains(lower, w);
    // Test paths are not excluded here, unlike for entry points and auth locations.
    if (api && id.api_locations.size() < 12) add(id.api_locations, path);
    // Stores the folder holding the test, with "." for a test at the top level.
    if ((contains(lower, ".test.") || contains(lower, ".spec.") || contains(lower, "__tests__") ||
         contains(lower, "/tests/") || lower.starts_with("tests/") || file.starts_with("test_") ||
         file.ends_with("_test.go")) &&
        id.test_locations.size() < 8)
      add(id.test_locations, dir_of(path, "."));
  }

  // 16. Co-located tests.
  if (std::any_of(index.files.begin(), index.files.end(),
                  [](const std::string& p) { return contains(p, ".test.") || contains(p, ".spec."); }))
    add(id.conventions, "Co-located *.test/*.spec files");

  // 17. Commands.
  for (const auto& v : validation::detect_validators(root)) id.commands.push_back(v.command_line());

  // 18. Project type.
  bool api = !id.api_locations.empty();
  // The first match wins, so the order carries the meaning. An Electron app built with React has
  // both the "desktop" and "web" targets and is called a desktop application; React together with
  // files under "routes" gives a full-stack web application. The manifests are consulted only when
  // no target, API location or backend framework was found.
  if (has(id.targets, "desktop"))
    id.project_type = "desktop application";
  else if (has(id.targets, "mobile"))
    id.project_type = "mobile application";
  else if (api && has(id.targets, "web"))
    id.project_type = "full-stack web application";
  else if (has(id.targets, "web"))
    id.project_type = "web application";
  else if (api || fw({"Express", "Fastify", "FastAPI", "NestJS", "Django", "Axum", "Flask", "Actix Web"}))
    id.project_type = "backend service";
  else if (id.manifests.empty())
    id.project_type = "unstructured folder";
  else
    id.project_type = "library or tool";
  return id;
}

}  // namespace bv::brain

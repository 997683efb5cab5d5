/*
 * Exercises the project index through real files and a real SQLite database in a temporary folder,
 * plus the pure rules behind it. The fixture tests write source files, call refresh to bring the
 * rows up to date, and then query by workspace path. Word splitting, scoring and import resolution
 * are checked on plain values, without a database. CommandsTest sends the same queries through the
 * dispatcher, where the access mode in the session store decides whether a workspace may be used.
 * The last test builds the same wiring through the startup steps.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "core/error.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "store/history.hpp"
#include "support/test_support.hpp"
#include "workspace/project_index.hpp"

namespace bv::project_index {
namespace {

namespace fs = std::filesystem;

using test::repeat;

// Gives each test an empty workspace and an index of its own. The database sits beside the
// workspace folder, not inside it, so the file totals a refresh reports cover just what the test
// wrote.
class QueryTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The path is made canonical because tests compare it as text with paths in replies; a
    // temporary folder reached through a link could otherwise read differently.
    base_ = fs::canonical(tmp_.path());
    ws_ = base_ / "ws";
    fs::create_directories(ws_);
    index_ = ProjectIndex::open(base_ / "sessions.sqlite3");
  }
  // The stream is a temporary, so it is flushed and closed at the end of its statement and a
  // refresh right after sees the whole content. Binary mode keeps the line endings as given.
  void write(const std::string& rel, const std::string& content) {
    fs::path p = ws_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string ws() const { return ws_.string(); }

  // Members are destroyed in reverse order, so the index closes its database before the folder
  // holding it goes away.
  test::TempDir tmp_;
  fs::path base_, ws_;
  std::unique_ptr<ProjectIndex> index_;
};

// Matching is exact and case-sensitive: Parse and parser are indexed too but give no hit. Hits
// come in path order, which puts a/x.py first although it was written second.
TEST_F(QueryTest, FindSymbol) {
  write("b/parse.rs", "pub fn parse() {}\nfn Parse() {}\nfn parser() {}\n");
  write("a/x.py", "def parse():\n    pass\n");
  index_->refresh(ws());
  auto hits = index_->find_symbol(ws(), "  parse \t");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].to_json().dump(), R"({"path":"a/x.py","name":"parse","kind":"function","line":1})");
  EXPECT_EQ(hits[1].path, "b/parse.rs");

  const std::string bad = "Symbol name must contain 1 to 200 characters";
  // The ideographic space U+3000 is trimmed like ASCII blanks, which leaves an empty name.
  EXPECT_EQ(test::error_of([&] { index_->find_symbol(ws(), " \u3000 "); }), bad);
  EXPECT_EQ(test::error_of([&] { index_->find_symbol(ws(), repeat("a", 201)); }), bad);
  // The limit is measured in UTF-8 bytes: é takes two, so 101 of them make 202 and are refused,
  // while 100 make exactly 200 and pass.
  EXPECT_EQ(test::error_of([&] { index_->find_symbol(ws(), repeat("é", 101)); }), bad);
  EXPECT_TRUE(index_->find_symbol(ws(), repeat("é", 100)).empty());
  EXPECT_TRUE(index_->find_symbol(ws(), repeat("a", 200)).empty());
}

TEST_F(QueryTest, RelatedFiles) {
  write("src/app/main.ts", "import { u } from './util';\nimport x from './main';\nimport r from 'react';\n");
  write("src/app/util.ts", "export const u = 1\n");
  // Two-digit names from u10 to u49 make byte order the same as numeric order, so the last path
  // kept by the cap can be predicted.
  for (int i = 0; i < 40; ++i) write("src/users/u" + std::to_string(10 + i) + ".ts", "import '../app/util';\n");
  index_->refresh(ws());

  auto main = index_->related_files(ws(), "src/app/main.ts");
  // Imports keep the order of the statements in the file, not path order. The package name react
  // resolves to no indexed file and is left out.
  EXPECT_EQ(main.imports, (std::vector<std::string>{"src/app/util.ts", "src/app/main.ts"}));
  EXPECT_TRUE(main.imported_by.empty());  // itself not listed

  auto util = index_->related_files(ws(), "src/app/util.ts");
  EXPECT_TRUE(util.imports.empty());
  // There are 41 importers, main.ts and the 40 user files, cut to 30 in path order. main.ts takes
  // the first place, so the other 29 run from u10 to u38.
  ASSERT_EQ(util.imported_by.size(), 30u);
  EXPECT_EQ(util.imported_by[0], "src/app/main.ts");
  EXPECT_EQ(util.imported_by[29], "src/users/u38.ts");

  // A path without rows is not an error. The JSON form is a pair of lists, imports first and
  // importers second.
  auto none = index_->related_files(ws(), "not/indexed.ts");
  EXPECT_EQ(none.to_json().dump(), "[[],[]]");
}

// An underscore belongs to a word, while a hyphen or a dot splits one. In to-do.list the pieces to
// and do are too short to keep, so list alone is left; the accepted length ends at 64.
TEST(TaskWords, Rules) {
  EXPECT_EQ(task_words("Fix the login_form validation"),
            (std::vector<std::string>{"fix", "login_form", "the", "validation"}));
  EXPECT_EQ(task_words("is a to-do.list x"), (std::vector<std::string>{"list"}));
  EXPECT_TRUE(task_words(repeat("a", 65)).empty());
  EXPECT_EQ(task_words(repeat("a", 64)).size(), 1u);
  // Unicode letters and numbers; lower-cased fully.
  EXPECT_EQ(task_words("ÉCOLE №42 ΣΟΦΟΣ"), (std::vector<std::string>{"école", "σοφος"}));
  // 100 kept candidates, duplicates included, then sorted and de-duplicated.
  std::string text = repeat("dup ", 100) + "zzz";
  // Here zzz is the 101st candidate and is cut before duplicates are removed. De-duplicating first
  // would let it in.
  EXPECT_EQ(task_words(text), std::vector<std::string>{"dup"});
  EXPECT_TRUE(task_words("?! -- ..").empty());
}

// A word in the file name gives 4, one found only in a folder name 1, and a symbol equal to it,
// ignoring case, 3. Several equal symbols count once, so Form and form add 3 to the 4 for form.ts,
// making 7. A partial symbol match gives 1 for login_form in submit_login_form, again once per
// word, but nothing for form in FormField.
TEST(Relevance, ScoringExamples) {
  auto file = [](std::string path, std::vector<std::string> names) {
    IndexedFile f;
    f.relative_path = std::move(path);
    for (auto& n : names) f.symbols.push_back({n, "function", 1, true});
    return f;
  };
  const std::vector<std::string> form{"form"};
  EXPECT_EQ(relevance(form, file("src/form.ts", {})), 4u);
  EXPECT_EQ(relevance(form, file("src/forms/index.ts", {})), 1u);
  EXPECT_EQ(relevance(form, file("src/form.ts", {"Form", "form"})), 7u);
  EXPECT_EQ(relevance(form, file("src/a.ts", {"FormField"})), 0u);
  EXPECT_EQ(relevance({"login_form"}, file("src/a.ts", {"submit_login_form", "submit_login_form2"})), 1u);
  EXPECT_EQ(relevance({"login_form"}, file("src/a.ts", {"LOGIN_FORM"})), 3u);
  // Scores add up over the words: form is in the file name (4), login is in a folder name (1) and
  // is also a symbol (3).
  EXPECT_EQ(relevance({"form", "login"}, file("src/Login/FORM.tsx", {"login"})), 4u + 1u + 3u);
}

TEST_F(QueryTest, RelevantPathsOrder) {
  for (int i = 0; i < 25; ++i) write("z/form" + std::to_string(100 + i) + ".ts", "");
  write("a/forms/index.ts", "");
  write("b/form.ts", "export function Form() {}\n");
  write("c/misc.ts", "");  // matches no word
  index_->refresh(ws());
  auto paths = index_->relevant_paths(ws(), "Fix the form");
  // Of the 27 files 26 match, and the list stops at 20. b/form.ts leads because its symbol adds to
  // its file name score; the z files follow in path order, ahead of a/forms/index.ts, which
  // matches by folder only.
  ASSERT_EQ(paths.size(), 20u);
  EXPECT_EQ(paths[0], "b/form.ts");
  EXPECT_EQ(paths[1], "z/form100.ts");
  EXPECT_EQ(paths[19], "z/form118.ts");
  // Both words are too short to be kept, and a task without words selects no files rather than all
  // of them.
  EXPECT_TRUE(index_->relevant_paths(ws(), "a b").empty());
}

TEST_F(QueryTest, LanguageCounts) {
  write("a.ts", "");
  write("b.ts", "");
  write("c.py", "");
  write("d.go", "");
  write("e.json", "{}");
  write("f.md", "");
  write("g.yml", "");
  write("h.toml", "");
  write("i.txt", "");
  index_->refresh(ws());
  auto counts = index_->language_counts(ws());
  // Only programming languages are counted; the JSON, Markdown, YAML, TOML and text files add
  // nothing. Higher counts come first and equal counts go by name, so go precedes python.
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, std::uint64_t>>{{"typescript", 2}, {"go", 1}, {"python", 1}}));
}

// Each case gives the importing file, its language, the text of the import and the set of indexed
// paths. Resolution builds candidate paths and returns the first that is in the set, so the order
// of candidates matters: the exact path beats src/app/util.ts, which beats src/app/util.js.
TEST(ImportResolution, Table) {
  struct Case {
    const char* from;
    const char* language;  // "" for none
    const char* spec;
    std::vector<std::string> known;
    const char* want;  // "" for nothing
  };
  // Relative script paths start at the importing file's folder, and climbing past the root stops
  // there: ../../../x from a/b/c.ts gives x.ts. The @/ and ~/ prefixes mean src/. A Rust crate::
  // path starts at the nearest src folder and may drop its last part, so crate::config::Settings
  // finds src/config.rs. A module named in src/net.rs is looked for under src/net/. In Python the
  // first dot is the file's own folder and each further dot climbs one.
  const Case cases[] = {
      {"src/app/main.ts", "typescript", "./util", {"src/app/util.ts"}, "src/app/util.ts"},
      {"src/app/main.ts", "typescript", "./util", {"src/app/util/index.ts"}, "src/app/util/index.ts"},
      {"src/app/main.ts", "typescript", "../lib/api", {"src/lib/api.tsx"}, "src/lib/api.tsx"},
      {"src/app/main.ts", "typescript", "./styles.css", {"src/app/styles.css"}, "src/app/styles.css"},
      {"src/app/main.ts", "typescript", "./util", {"src/app/util.js", "src/app/util.ts"}, "src/app/util.ts"},
      {"src/app/main.ts", "typescript", "./util", {"src/app/util.ts", "src/app/util"}, "src/app/util"},
      {"web/pages/home.vue", "vue", "@/components/Nav", {"src/components/Nav.vue"}, "src/components/Nav.vue"},
      {"web/pages/home.vue", "svelte", "~/components/Nav", {"src/components/Nav.svelte"}, "src/components/Nav.svelte"},
      {"src/a.js", "javascript", "react", {"react", "react.js"}, ""},
      {"src/a.js", "javascript", "@", {"src/"}, ""},
      {"src/a.js", "javascript", "", {"src/a.js"}, ""},
      {"a/b/c.ts", "typescript", "../../../x", {"x.ts"}, "x.ts"},
      {"a/b/c.ts", "typescript", "./d//./e", {"a/b/d/e.mjs"}, "a/b/d/e.mjs"},
      {"src/main.rs", "rust", "crate::config::Settings", {"src/config.rs"}, "src/config.rs"},
      {"src/main.rs", "rust", "  crate::config  ", {"src/config/mod.rs"}, "src/config/mod.rs"},
      {"crates/core/src/lib.rs", "rust", "crate::db", {"crates/core/src/db/mod.rs"}, "crates/core/src/db/mod.rs"},
      {"tools/gen.rs", "rust", "crate::db", {"src/db.rs"}, "src/db.rs"},
      {"src/main.rs", "rust", "std::fmt", {"src/std.rs", "src/fmt.rs"}, ""},
      {"src/main.rs", "rust", "super::x", {"src/x.rs"}, ""},
      {"src/lib.rs", "rust", "net", {"src/net.rs"}, "src/net.rs"},
      {"src/net.rs", "rust", "tcp", {"src/net/tcp/mod.rs"}, "src/net/tcp/mod.rs"},
      {"main.rs", "rust", "cli", {"cli.rs"}, "cli.rs"},
      {"pkg/sub/mod.py", "python", ".helpers", {"pkg/sub/helpers/__init__.py"}, "pkg/sub/helpers/__init__.py"},
      {"pkg/sub/mod.py", "python", ".helpers", {"pkg/sub/helpers.py", "pkg/sub/helpers/__init__.py"},
       "pkg/sub/helpers.py"},
      {"pkg/sub/mod.py", "python", "..core.db", {"pkg/core/db.py"}, "pkg/core/db.py"},
      {"pkg/sub/mod.py", "python", "os.path", {"os/path/__init__.py"}, "os/path/__init__.py"},
      {"pkg/sub/mod.py", "python", "....far", {"far.py"}, "far.py"},
      {"main.go", "go", "./util", {"util.go", "util"}, ""},
      {"x.unknown", "", "./util", {"util"}, ""},
  };
  for (const auto& c : cases) {
    std::optional<std::string> language;
    // A file without a language is passed as no value, not as an empty name.
    if (*c.language) language = c.language;
    std::unordered_set<std::string> known(c.known.begin(), c.known.end());
    auto got = resolve_import(c.from, language, c.spec, known);
    EXPECT_EQ(got.value_or(""), c.want) << c.from << " " << c.spec;
  }
}

TEST(ImportResolution, ResultIsKnownWhateverTheOrder) {
  std::vector<std::string> paths = {"src/a.ts", "src/a/index.ts", "src/a.js", "src/b.tsx", "src/a"};
  // The fixed seed repeats the same shuffles on every run with the same standard library.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(paths.begin(), paths.end(), rng);
    // The set is built anew each round because insertion order can change how a hash set iterates.
    // The answer must come from the candidate order alone.
    std::unordered_set<std::string> known;
    for (const auto& p : paths) known.insert(p);
    EXPECT_EQ(resolve_import("src/main.ts", std::string("typescript"), "./a", known).value_or(""), "src/a");
  }
}

// The page-bridge commands through the dispatcher, with the real workspace gate.
class CommandsTest : public QueryTest {
protected:
  void SetUp() override {
    // This has to run first: it sets base_, which the paths below are built from.
    QueryTest::SetUp();
    store_ = history::SessionStore::open(base_ / "sessions.sqlite3");
    // Full access lets the gate accept the temporary workspace; a test that wants a refusal
    // changes the mode later.
    store_->set_access_mode("full");
    state_.manage(store_);
    index_shared_ = ProjectIndex::open(base_ / "sessions.sqlite3");
    register_commands(dispatcher_, index_shared_, state_);
    dispatcher_.open();
  }
  ipc::Reply call(const std::string& name, Json args) { return dispatcher_.call_and_wait(name, std::move(args)); }

  // The dispatcher is declared last and so destroyed first, before the state, index and store that
  // its commands work with.
  std::shared_ptr<history::SessionStore> store_;
  std::shared_ptr<ProjectIndex> index_shared_;
  ipc::AppState state_;
  ipc::Dispatcher dispatcher_;
};

TEST_F(CommandsTest, RefreshAndQueriesOverIpc) {
  write("src/lib.rs", "mod net;\n/// Opens it.\npub fn open() {\n    let s = \"}\";\n}\n");
  write("src/net.rs", "pub fn open() {}\n");
  write("notes.txt", "open");
  auto r = call("refresh_project_index", {{"workspacePath", ws()}});
  ASSERT_TRUE(r.ok) << r.error;
  // notes.txt is counted as a file even though symbols cannot be read from it.
  EXPECT_EQ(r.value.dump(), R"({"workspacePath":")" + ws() + R"(","totalFiles":3,"changedFiles":3,"removedFiles":0})");

  r = call("find_symbol", {{"workspacePath", ws()}, {"name", "open"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0]["line"], 3);

  r = call("related_files", {{"workspacePath", ws()}, {"path", "src/net.rs"}});
  ASSERT_TRUE(r.ok) << r.error;
  // The line mod net; in lib.rs counts as an import of src/net.rs.
  EXPECT_EQ(r.value.dump(), R"([[],["src/lib.rs"]])");

  r = call("symbol_source", {{"workspacePath", ws()}, {"path", "src/lib.rs"}, {"name", "open"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.dump(),
            R"({"path":"src/lib.rs","startLine":2,"endLine":5,"text":"/// Opens it.\npub fn open() {\n    let s = \"}\";\n}"})");

  struct Refusal {
    const char* command;
    Json args;
    const char* sentence;
  };
  // The sentences also show the order of checks. No .env.rs exists, yet its name is refused before
  // the file is looked for, and the folder src is refused for not being a regular file before its
  // missing extension matters.
  const Refusal refusals[] = {
      {"symbol_source", {{"workspacePath", ws()}, {"path", "notes.txt"}, {"name", "open"}}, "Unsupported file type"},
      {"symbol_source", {{"workspacePath", ws()}, {"path", "src/lib.rs"}, {"name", "close"}}, "Symbol not found"},
      {"symbol_source", {{"workspacePath", ws()}, {"path", "../x.rs"}, {"name", "a"}},
       "could not read workspace: No such file or directory"},
      {"symbol_source", {{"workspacePath", ws()}, {"path", ".env.rs"}, {"name", "a"}},
       "reading secret or Git internals is not allowed"},
      {"symbol_source", {{"workspacePath", ws()}, {"path", "src"}, {"name", "a"}}, "target is not a regular file"},
      {"find_symbol", {{"workspacePath", ws()}, {"name", ""}}, "Symbol name must contain 1 to 200 characters"},
      {"refresh_project_index", {{"workspacePath", (ws_ / "nope").string()}}, "No such file or directory"},
  };
  for (const auto& f : refusals) {
    auto reply = call(f.command, f.args);
    EXPECT_FALSE(reply.ok) << f.command;
    EXPECT_EQ(reply.error, f.sentence) << f.command << " " << f.args.dump();
  }

  // Outside the selected folders the gate answers, and nothing is read.
  store_->set_access_mode("selected");
  // The new mode applies to the next call without registering the commands again.
  r = call("find_symbol", {{"workspacePath", ws()}, {"name", "open"}});
  EXPECT_EQ(r.error, "This workspace is not in Selected folders. Add it in Settings or choose Full Access.");
}

// The link has a harmless name inside the workspace, so it is the resolved target that must be
// checked. The second path names a file that exists, which makes the refusal about its place and
// not about a missing file.
TEST_F(CommandsTest, SymbolSourceRefusesFilesOutsideTheWorkspace) {
  fs::create_directories(base_ / "outside");
  std::ofstream(base_ / "outside" / "x.rs") << "fn a() {}\n";
  fs::create_symlink(base_ / "outside" / "x.rs", ws_ / "link.rs");
  auto r = call("symbol_source", {{"workspacePath", ws()}, {"path", "link.rs"}, {"name", "a"}});
  EXPECT_EQ(r.error, "path is outside the approved workspace");
  r = call("symbol_source", {{"workspacePath", ws()}, {"path", "../outside/x.rs"}, {"name", "a"}});
  EXPECT_EQ(r.error, "path is outside the approved workspace");
  // The content is 10 bytes over 131072. The function is on the first line, so only the size can
  // cause the refusal.
  write("big.rs", "fn a() {}\n" + repeat("/", 131072));
  r = call("symbol_source", {{"workspacePath", ws()}, {"path", "big.rs"}, {"name", "a"}});
  EXPECT_EQ(r.error, "file exceeds the 128 KB read limit");
}

TEST(IndexStartup, OpensOnItsOwnConnectionAndBindsCommands) {
  test::TempDir tmp;
  ipc::AppState state;
  ipc::Dispatcher dispatcher;
  ipc::Startup startup;
  startup.resolve_dir = [&] { return tmp.path(); };
  history::add_to_startup(startup, dispatcher);
  add_to_startup(startup, dispatcher);
  // An empty result means that every setup step succeeded.
  ASSERT_EQ(startup.run_setup(state), std::nullopt);
  EXPECT_TRUE(state.has<ProjectIndex>());
  for (const char* name : {"refresh_project_index", "find_symbol", "related_files", "symbol_source"})
    EXPECT_TRUE(dispatcher.is_bound(name)) << name;
}

}  // namespace
}  // namespace bv::project_index

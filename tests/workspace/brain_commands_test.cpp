/*
 * Calls the project memory and project analysis commands by name through a dispatcher, with real
 * databases in a temporary folder. A workspace path passes the session store's gate, and notes and
 * identity are then kept under the canonical folder it yields. Analysis also refreshes the project
 * index and turns detected commands into notes, so the tests follow one command's effects through
 * the others.
 */
#include "workspace/brain_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ipc/dispatcher.hpp"
#include "store/db.hpp"
#include "store/history.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace bv::engine_commands {
namespace {

// The real session store's gate and the real engine database on one file.
struct Fixture {
  // Declared first because the stores below open their files inside it, and so destroyed last.
  test::TempDir dir;
  fs::path data = dir / "data";
  std::unique_ptr<history::SessionStore> sessions = history::SessionStore::open(data / "sessions.sqlite3");
  std::unique_ptr<db::EngineDb> engine = db::EngineDb::open_in(data);
  // Opens the same database file as the session store.
  std::unique_ptr<project_index::ProjectIndex> index = project_index::ProjectIndex::open(data / "sessions.sqlite3");
  std::string ws;
  // Declared after the stores, so it is destroyed before the objects its registered commands refer
  // to.
  ipc::Dispatcher d;

  Fixture() {
    fs::create_directories(dir / "ws");
    // The temporary folder may itself lie behind a symbolic link, so the path is resolved here to
    // be comparable with what the commands return.
    ws = fs::canonical(dir / "ws").string();
    // Full access lets the tests use folders that were never selected; the gate still refuses
    // some, such as .ssh.
    sessions->set_access_mode("full");
    BrainDeps deps;
    // These callbacks hold the fixture's address, so a Fixture must stay where it was built.
    deps.authorize = [this](const std::string& p) { return sessions->authorize_workspace(p); };
    deps.engine = [this]() -> db::EngineDb& { return *engine; };
    deps.index = [this]() -> project_index::ProjectIndex& { return *index; };
    register_brain_commands(d, std::move(deps));
    d.open();
  }
  // A failure is recorded with EXPECT, since the ASSERT macros cannot be used in a function that
  // returns a value. The test therefore goes on with whatever value the reply holds.
  Json ok(const std::string& name, Json args) {
    auto r = d.call_and_wait(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.value;
  }
  std::string rejected(const std::string& name, Json args) {
    auto r = d.call_and_wait(name, std::move(args));
    EXPECT_FALSE(r.ok) << name;
    return r.error;
  }
  Json add(const std::string& path, const std::string& kind, const std::string& title, const std::string& body) {
    return ok("add_project_memory", {{"workspacePath", path}, {"kind", kind}, {"title", title}, {"body", body}});
  }
};

TEST(BrainCommands, NotesLandUnderTheCanonicalPath) {
  Fixture f;
  fs::create_directory_symlink(f.ws, f.dir / "link");
  auto a = f.add(f.ws + "/", "decision", "Use UUIDs", "first");
  // The trailing slash and the symbolic link both resolve to the same folder. Adding the same kind
  // and title there again updates the note: the id stays and the body becomes "second".
  auto b = f.add((f.dir / "link").string(), "decision", "Use UUIDs", "second");
  EXPECT_EQ(a["workspacePath"], f.ws);
  EXPECT_EQ(b["id"], a["id"]);
  EXPECT_EQ(b["source"], "user");
  // A null kind means no filter, whereas an unknown kind such as "nothing" is a filter that
  // matches no note.
  auto list = f.ok("list_project_memory", {{"workspacePath", f.ws}, {"kind", nullptr}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["body"], "second");
  EXPECT_EQ(f.ok("list_project_memory", {{"workspacePath", f.ws}, {"kind", "nothing"}}).size(), 0u);
  // A query of nothing but such small words gives an empty list, neither an error nor all the
  // notes.
  EXPECT_EQ(f.ok("search_project_memory", {{"workspacePath", f.ws}, {"query", "a to be"}}), Json::array());
  EXPECT_EQ(f.ok("search_project_memory", {{"workspacePath", f.ws}, {"query", "uuids"}}).size(), 1u);
  EXPECT_EQ(f.rejected("list_project_memory", {{"workspacePath", (f.dir / "missing").string()}}).empty(), false);
  fs::create_directories(f.dir / ".ssh");
  EXPECT_EQ(f.rejected("add_project_memory", {{"workspacePath", (f.dir / ".ssh").string()},
                                              {"kind", "note"},
                                              {"title", "t"},
                                              {"body", ""}}),
            "Workspace is not an allowed folder");
}

TEST(BrainCommands, ClearNeedsTheExactPhraseBeforeTheGate) {
  Fixture f;
  f.add(f.ws, "note", "kept", "");
  // The phrase is compared exactly, without trimming or folding case, so a stray space at either
  // end is refused.
  for (const char* wrong : {"clear project memory", "CLEAR PROJECT MEMORY ", " CLEAR PROJECT MEMORY", ""}) {
    EXPECT_EQ(f.rejected("clear_project_memory", {{"workspacePath", f.ws}, {"confirmation", wrong}}),
              "Type CLEAR PROJECT MEMORY to confirm");
    // Also for a folder the gate would refuse.
    EXPECT_EQ(f.rejected("clear_project_memory", {{"workspacePath", "/nonexistent"}, {"confirmation", wrong}}),
              "Type CLEAR PROJECT MEMORY to confirm");
  }
  // The result is the number of notes removed. It is 1 because none of the refused attempts above
  // deleted the note.
  EXPECT_EQ(f.ok("clear_project_memory", {{"workspacePath", f.ws}, {"confirmation", "CLEAR PROJECT MEMORY"}}), 1);
  EXPECT_EQ(f.ok("list_project_memory", {{"workspacePath", f.ws}}).size(), 0u);
}

TEST(BrainCommands, DeleteByIdAndWithinAWorkspace) {
  Fixture f;
  fs::create_directories(f.dir / "other");
  std::string other = fs::canonical(f.dir / "other").string();
  auto mine = f.add(f.ws, "note", "mine", "");
  auto theirs = f.add(other, "note", "theirs", "");
  EXPECT_EQ(f.rejected("delete_project_memory", {{"id", "nope"}}), "Memory entry was not found");
  // With a workspace, a note of another workspace is not found.
  EXPECT_EQ(f.rejected("delete_project_memory", {{"id", theirs["id"]}, {"workspacePath", f.ws}}),
            "Memory entry was not found");
  EXPECT_EQ(f.ok("delete_project_memory", {{"id", mine["id"]}, {"workspacePath", f.ws}}), nullptr);
  // The id alone is enough when no workspace is given. That this succeeds also shows that the
  // refused call above left the note in place.
  EXPECT_EQ(f.ok("delete_project_memory", {{"id", theirs["id"]}}), nullptr);
  EXPECT_EQ(f.ok("compact_project_memory", {{"workspacePath", f.ws}}), 0);
}

TEST(BrainCommands, AnalyzeStoresTheIdentityAndCommandNotesOnce) {
  Fixture f;
  // A workspace that was never analysed gives null, not an error.
  EXPECT_EQ(f.ok("get_project_brain", {{"workspacePath", f.ws}}), nullptr);
  f.dir.write("ws/package.json", R"({"name":"web","scripts":{"test":"vitest","build":"vite build"},)"
                                 R"("dependencies":{"react":"18"}})");
  f.dir.write("ws/src/main.tsx", "export {}");
  Json first = f.ok("analyze_project", {{"workspacePath", f.ws + "/."}});
  EXPECT_EQ(first["name"], "web");
  EXPECT_EQ(first["commands"], Json::array({"npm run test", "npm run build"}));
  // Each language is a pair of name and file count: the one .tsx file counts as typescript, and
  // package.json adds no entry.
  EXPECT_EQ(first["languages"], Json::array({Json::array({"typescript", 1})}));
  auto notes = f.ok("list_project_memory", {{"workspacePath", f.ws}, {"kind", "command"}});
  // One note for each of the two scripts, marked as detected where a note added by hand is marked
  // user.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0]["source"], "detected");
  EXPECT_EQ(notes[0]["body"], "Detected project validation command");

  Json second = f.ok("analyze_project", {{"workspacePath", f.ws}});
  EXPECT_EQ(second, first);
  auto again = f.ok("list_project_memory", {{"workspacePath", f.ws}});
  // Still two notes: a repeated analysis finds the ones it stored before and does not add them
  // again.
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(f.ok("get_project_brain", {{"workspacePath", f.ws}}), first);

  // Clearing the memory drops the identity too.
  f.ok("clear_project_memory", {{"workspacePath", f.ws}, {"confirmation", "CLEAR PROJECT MEMORY"}});
  EXPECT_EQ(f.ok("get_project_brain", {{"workspacePath", f.ws}}), nullptr);
}

// The identity comes from the index as this analysis left it: a file written since the last
// refresh is in it, and its symbols are found afterwards.
TEST(BrainCommands, AnalyzeRefreshesTheIndexItReads) {
  Fixture f;
  f.dir.write("ws/package.json", R"({"name":"api"})");
  f.dir.write("ws/src/app.ts", "export function start() {}\n");
  // Both files are indexed, package.json included. The route file is written after this refresh,
  // so finding it later proves that the analysis refreshed the index itself.
  EXPECT_EQ(f.index->refresh(f.ws).total_files, 2u);
  f.dir.write("ws/src/routes/orders.ts", "export function placeOrder() {}\n");
  Json identity = f.ok("analyze_project", {{"workspacePath", f.ws}});
  EXPECT_EQ(identity["apiLocations"], Json::array({"src/routes/orders.ts"}));
  // The count rises to two typescript files, app.ts and orders.ts.
  EXPECT_EQ(identity["languages"], Json::array({Json::array({"typescript", 2})}));
  ASSERT_EQ(f.index->find_symbol(f.ws, "placeOrder").size(), 1u);
  EXPECT_EQ(f.index->find_symbol(f.ws, "placeOrder")[0].path, "src/routes/orders.ts");

  // A removed file leaves the index and the identity the same way.
  fs::remove(f.dir / "ws/src/routes/orders.ts");
  EXPECT_EQ(f.ok("analyze_project", {{"workspacePath", f.ws}})["apiLocations"], Json::array());
  EXPECT_TRUE(f.index->find_symbol(f.ws, "placeOrder").empty());
}

TEST(BrainCommands, AnalyzeReportsTheIndexLimit) {
  Fixture f;
  // One empty file more than the 5,000 entries allowed.
  for (int i = 0; i < 5001; ++i) std::ofstream(f.dir / "ws" / ("f" + std::to_string(i)));
  EXPECT_EQ(f.rejected("analyze_project", {{"workspacePath", f.ws}}),
            "Workspace index exceeded 5,000 entries; no index changes were saved");
  // The failed refresh ends the analysis before anything is kept: there is no identity, and the
  // index has no files for the workspace, not even the first 5,000.
  EXPECT_EQ(f.ok("get_project_brain", {{"workspacePath", f.ws}}), nullptr);
  EXPECT_TRUE(f.index->files(f.ws).empty());
}

}  // namespace
}  // namespace bv::engine_commands

/*
 * Pins down how the engine's SQLite store is created, upgraded, shared between connections and
 * kept usable after failures. Helpers turn a live database into plain text or small sets, and the
 * tests compare those with the golden maps or with a dump taken earlier. The upgrade tests build
 * an old or colliding file through a raw Connection, close it, and then let EngineDb::open migrate
 * it. The last tests run callbacks through with and with_mut to show which exceptions leave the
 * store working and which make later calls fail. Each test works in its own TempDir.
 */
#include "store/db.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "store/schema.hpp"
#include "support/test_support.hpp"

namespace bv::db {
namespace {

using test::TempDir;

// The engine schema as it must stand on a new file: one line per column
// ("name TYPE [pk] [notnull] [default=...]"), then CHECK clauses, then indexes.
const std::map<std::string, std::string> kGoldenTables = {
    {"engine_schema_version",
     "version INTEGER pk\n"
     "applied_at TEXT notnull default=datetime('now')\n"},
    {"engine_settings",
     "key TEXT pk\n"
     "value TEXT notnull\n"},
    {"engineering_events",
     "id TEXT pk\n"
     "objective_id TEXT\n"
     "task_id TEXT\n"
     "kind TEXT notnull\n"
     "summary TEXT notnull\n"
     "detail TEXT notnull default='{}'\n"
     "created_at TEXT notnull default=strftime('%Y-%m-%dT%H:%M:%fZ','now')\n"
     "model TEXT\n"},
    {"approval_grants",
     "id TEXT pk\n"
     "scope TEXT notnull\n"
     "subject TEXT notnull\n"
     "capability TEXT notnull\n"
     "max_risk TEXT notnull\n"
     "created_at TEXT notnull default=datetime('now')\n"
     "revoked_at TEXT\n"
     "CHECK (scope IN ('task','workspace','capability','site'))\n"},
    {"pending_actions",
     "id TEXT pk\n"
     "objective_id TEXT\n"
     "task_id TEXT\n"
     "kind TEXT notnull\n"
     "payload TEXT notnull\n"
     "risk TEXT notnull\n"
     "capability TEXT notnull\n"
     "reason TEXT notnull\n"
     "status TEXT notnull default='pending'\n"
     "created_at TEXT notnull default=datetime('now')\n"
     "decided_at TEXT\n"
     "commands_digest TEXT\n"},
    {"change_journal",
     "id TEXT pk\n"
     "changeset_id TEXT notnull\n"
     "workspace_path TEXT notnull\n"
     "relative_path TEXT notnull\n"
     "before_text TEXT\n"
     "after_text TEXT\n"
     "before_hash TEXT\n"
     "after_hash TEXT notnull\n"
     "task_id TEXT\n"
     "applied_at TEXT notnull default=datetime('now')\n"
     "rolled_back_at TEXT\n"
     "status TEXT notnull default='applied'\n"
     "mode INTEGER\n"},
    {"checkpoint_restores",
     "checkpoint_id TEXT pk\n"
     "safety_id TEXT notnull\n"
     "started_at INTEGER notnull\n"
     "written TEXT\n"},
    {"checkpoints",
     "id TEXT pk\n"
     "workspace_path TEXT notnull\n"
     "label TEXT notnull\n"
     "git_head TEXT\n"
     "git_stash TEXT\n"
     "objective_id TEXT\n"
     "task_id TEXT\n"
     "created_at TEXT notnull default=datetime('now')\n"
     "left_out TEXT\n"},
    {"project_brain",
     "workspace_path TEXT pk\n"
     "identity TEXT notnull\n"
     "updated_at TEXT notnull default=datetime('now')\n"},
    {"project_memory",
     "id TEXT pk\n"
     "workspace_path TEXT notnull\n"
     "kind TEXT notnull\n"
     "title TEXT notnull\n"
     "body TEXT notnull\n"
     "source TEXT notnull default='agent'\n"
     "created_at TEXT notnull default=datetime('now')\n"
     "updated_at TEXT notnull default=datetime('now')\n"},
    {"supervised_processes",
     "id TEXT pk\n"
     "workspace_path TEXT notnull\n"
     "program TEXT notnull\n"
     "args TEXT notnull\n"
     "pid INTEGER\n"
     "status TEXT notnull\n"
     "ports TEXT notnull default='[]'\n"
     "owner_task TEXT\n"
     "started_at TEXT notnull default=datetime('now')\n"
     "stopped_at TEXT\n"
     "last_output TEXT notnull default=''\n"},
    {"model_profiles",
     "role TEXT pk\n"
     "provider_id TEXT notnull\n"
     "base_url TEXT notnull default=''\n"
     "model TEXT notnull\n"
     "context_window INTEGER notnull\n"
     "enabled INTEGER notnull default=1\n"
     "min_complexity INTEGER notnull default=1\n"
     "load_on_demand INTEGER notnull default=1\n"
     "strengths TEXT notnull default='[]'\n"
     "weaknesses TEXT notnull default='[]'\n"
     "memory_cost_mb INTEGER notnull default=0\n"
     "priority INTEGER notnull default=10\n"
     "temperature REAL\n"
     "CHECK (role IN ('fast','smart','deep'))\n"},
    {"evaluation_runs",
     "id TEXT pk\n"
     "case_id TEXT notnull\n"
     "category TEXT notnull\n"
     "model TEXT notnull\n"
     "role TEXT notnull\n"
     "success INTEGER notnull\n"
     "first_pass INTEGER notnull\n"
     "repairs INTEGER notnull\n"
     "latency_ms INTEGER notnull\n"
     "validation_passed INTEGER notnull\n"
     "unnecessary_changes INTEGER notnull\n"
     "policy_violations INTEGER notnull\n"
     "prompt_version TEXT notnull\n"
     "rules_version TEXT notnull default=''\n"
     "detail TEXT notnull default=''\n"
     "created_at TEXT notnull default=datetime('now')\n"},
    {"learning_records",
     "id TEXT pk\n"
     "objective_id TEXT\n"
     "task_id TEXT\n"
     "workspace_path TEXT notnull\n"
     "model TEXT notnull\n"
     "role TEXT notnull\n"
     "outcome TEXT notnull\n"
     "validation TEXT notnull\n"
     "review TEXT notnull\n"
     "human_decision TEXT notnull\n"
     "prompt_version TEXT notnull\n"
     "summary TEXT notnull\n"
     "created_at TEXT notnull default=datetime('now')\n"},
    {"owner_rules",
     "id TEXT pk\n"
     "kind TEXT notnull\n"
     "name TEXT notnull\n"
     "body TEXT notnull\n"
     "version INTEGER notnull default=1\n"
     "active INTEGER notnull default=1\n"
     "source TEXT notnull default='owner'\n"
     "created_at TEXT notnull default=datetime('now')\n"
     "CHECK (kind IN ('rule','skill','model_profile'))\n"},
    {"rule_candidates",
     "id TEXT pk\n"
     "kind TEXT notnull\n"
     "name TEXT notnull\n"
     "body TEXT notnull\n"
     "source_record TEXT\n"
     "status TEXT notnull default='candidate'\n"
     "benchmark TEXT\n"
     "created_at TEXT notnull default=datetime('now')\n"},
    {"rule_snapshots",
     "id TEXT pk\n"
     "label TEXT notnull\n"
     "rules TEXT notnull\n"
     "created_at TEXT notnull default=datetime('now')\n"},
    {"trusted_keys",
     "key_id TEXT pk\n"
     "public_key TEXT notnull\n"
     "label TEXT notnull\n"
     "created_at TEXT notnull default=datetime('now')\n"},
    {"installed_components",
     "kind TEXT pk1 notnull\n"
     "name TEXT pk2 notnull\n"
     "version TEXT notnull\n"
     "sha256 TEXT notnull\n"
     "key_id TEXT notnull\n"
     "installed_at TEXT notnull default=datetime('now')\n"},
    {"resource_locks",
     "resource TEXT pk\n"
     "owner_task TEXT notnull\n"
     "owner_worker TEXT notnull\n"
     "acquired_at INTEGER notnull\n"
     "expires_at INTEGER notnull\n"},
    {"session_entries",
     "id TEXT pk\n"
     "workspace_path TEXT notnull\n"
     "model_name TEXT notnull\n"
     "task TEXT notnull\n"
     "answer TEXT notnull\n"
     "created_at TEXT notnull default=datetime('now')\n"
     "project_id TEXT\n"
     "prompt_version TEXT notnull default='legacy/unknown'\n"},
};

// index name -> "table(col, col)"
const std::map<std::string, std::string> kGoldenIndexes = {
    {"engineering_events_by_objective", "engineering_events(objective_id, created_at)"},
    {"engineering_events_by_kind", "engineering_events(kind, created_at)"},
    {"change_journal_by_set", "change_journal(changeset_id)"},
    {"change_journal_by_task", "change_journal(task_id)"},
    {"project_memory_by_workspace", "project_memory(workspace_path, kind)"},
    {"change_journal_pending",
     "change_journal(status, workspace_path, relative_path, before_hash, after_hash, changeset_id, task_id, id)"},
    {"change_journal_by_workspace",
     "change_journal(workspace_path, status, changeset_id, task_id, applied_at, rolled_back_at, relative_path)"},
    {"pending_actions_pending", "pending_actions(status, task_id)"},
    {"pending_actions_by_objective", "pending_actions(objective_id)"},
    {"learning_records_by_workspace", "learning_records(workspace_path)"},
    {"supervised_processes_by_workspace", "supervised_processes(workspace_path)"},
    {"supervised_processes_running", "supervised_processes(status)"},
};

// Drops the first and last characters while they are an opening and a closing parenthesis, so
// "((1))" ends as "1". Text such as 'pending' or 10 comes back as it was, and the size test keeps
// front and back from being asked of an empty string.
std::string strip_parens(std::string d) {
  // SQLite keeps an expression default with its parentheses: "(datetime('now'))".
  while (d.size() >= 2 && d.front() == '(' && d.back() == ')') d = d.substr(1, d.size() - 2);
  return d;
}

// Turns each run of blanks, tabs and line breaks into one space, so the layout of a stored CREATE
// TABLE statement cannot affect a comparison. The CHECK pattern in describe_table relies on this,
// as it expects one space before the parenthesis.
std::string collapse_spaces(const std::string& s) { return std::regex_replace(s, std::regex("\\s+"), " "); }

std::string describe_table(Connection& c, const std::string& table) {
  std::ostringstream out;
  auto cols = c.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid");
  cols.bind(1, table);
  while (cols.step()) {
    out << cols.text(0) << ' ' << cols.text(1);
    auto pk = cols.integer(4);
    std::int64_t pk_cols = 0;
    {
      // pk is the column's place in the primary key, counted from 1, and 0 outside the key. The
      // place is printed just for composite keys, which is why the key columns are counted:
      // installed_components gives "pk1" for kind and "pk2" for name, while a single key column
      // stays a plain "pk".
      auto n = c.prepare("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE pk > 0");
      n.bind(1, table);
      n.step();
      pk_cols = n.integer(0);
    }
    if (pk > 0) out << (pk_cols > 1 ? " pk" + std::to_string(pk) : std::string(" pk"));
    if (cols.integer(2)) out << " notnull";
    // A column without a default is NULL here. An empty-string default arrives as its two quote
    // characters, so base_url still shows default=''.
    if (!cols.is_null(3)) out << " default=" << strip_parens(cols.text(3));
    out << '\n';
  }
  auto sql = c.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
  sql.bind(1, table);
  if (sql.step()) {
    std::string text = collapse_spaces(sql.text(0));
    // Allows one level of parentheses inside the clause, as in "CHECK (scope IN ('task','site'))".
    // A clause nested deeper would not match and would need a wider pattern before it could appear
    // in a golden entry.
    static const std::regex check("CHECK \\(([^()]|\\([^()]*\\))*\\)");
    // The iterator holds positions inside text, so the string has to be a named variable that
    // outlives the loop.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), check); it != std::sregex_iterator(); ++it)
      out << it->str() << '\n';
  }
  return out.str();
}

// Leaves out SQLite's own tables and the shadow tables that back the full-text table. The second
// pattern asks for at least one more character after "project_memory_fts", so the virtual table
// itself stays in the set and a caller must expect it.
std::set<std::string> table_names(Connection& c) {
  std::set<std::string> names;
  auto st = c.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "AND name NOT LIKE 'project_memory_fts_%'");
  while (st.step()) names.insert(st.text(0));
  return names;
}

// Gives each index in the golden form, for example "engineering_events(kind, created_at)". Indexes
// that SQLite makes by itself for primary keys have no SQL text, and the NULL test keeps them out.
std::map<std::string, std::string> index_descriptions(Connection& c) {
  std::map<std::string, std::string> out;
  auto st = c.prepare("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
  while (st.step()) {
    std::string desc = st.text(1) + "(";
    // Column order decides which queries an index can serve, so the columns are read by position
    // and two swapped ones count as a difference.
    auto cols = c.prepare("SELECT name FROM pragma_index_info(?1) ORDER BY seqno");
    cols.bind(1, st.text(0));
    bool first = true;
    while (cols.step()) {
      desc += (first ? "" : ", ") + cols.text(0);
      first = false;
    }
    out[st.text(0)] = desc + ")";
  }
  return out;
}

// Returns the recorded migration numbers in ascending order, so a test can compare them with a
// literal list and a gap or an extra row shows at once.
std::vector<std::int64_t> version_rows(Connection& c) {
  std::vector<std::int64_t> v;
  auto st = c.prepare("SELECT version FROM engine_schema_version ORDER BY version");
  while (st.step()) v.push_back(st.integer(0));
  return v;
}

// Dumps every entry of sqlite_master sorted by type and name, so two dumps can be compared as
// strings whatever order the objects were created in. Unlike the golden helpers it also covers the
// shadow tables and automatic indexes.
std::string full_schema(Connection& c) {
  std::string all;
  auto st = c.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
  while (st.step()) all += st.text(0) + " " + st.text(1) + " " + st.text(2) + "\n";
  return all;
}

// Applies migrations 1..upto by hand, as an older build of the application did.
void migrate_to(Connection& c, std::uint64_t upto) {
  // The version table has to exist before the loop, because each step records its number there.
  // The inserts leave applied_at to its default.
  c.exec(kVersionTableSql);
  for (const auto& m : migrations()) {
    // Stopping at the first larger number relies on migrations() being in ascending order. With
    // upto 2, steps 1 and 2 run and step 3 ends the loop.
    if (m.number > upto) break;
    c.exec(m.sql);
    c.exec("INSERT INTO engine_schema_version (version) VALUES (" + std::to_string(m.number) + ")");
  }
}

TEST(EngineDb, NewFileHoldsEveryMigrationAndTheWholeSchema) {
  TempDir dir;
  auto db = EngineDb::open_in(dir.path());
  db->with([](Connection& c) {
    // A new migration means extending this list and the same list in the tests for reopening, for
    // older files and for a second connection.
    EXPECT_EQ(version_rows(c), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    std::set<std::string> expected;
    for (const auto& [name, _] : kGoldenTables) expected.insert(name);
    // The full-text table has no golden column text, so its name is added by hand. Its columns are
    // exercised by the insert and the match further down.
    expected.insert("project_memory_fts");
    EXPECT_EQ(table_names(c), expected);
    for (const auto& [name, golden] : kGoldenTables) EXPECT_EQ(describe_table(c, name), golden) << name;
    // Whole maps are compared, so an index added without a golden entry fails just like a missing
    // one.
    EXPECT_EQ(index_descriptions(c), kGoldenIndexes);
    EXPECT_TRUE(has_fts(c));
    // The full-text table takes the columns project memory writes and matches on.
    c.exec("INSERT INTO project_memory_fts (id, workspace_path, title, body) VALUES ('1', '/w', 'Build', 'uses ninja')");
    // The table name on the left of MATCH searches the indexed columns together; here the word
    // stands in body alone.
    auto st = c.prepare("SELECT id FROM project_memory_fts WHERE project_memory_fts MATCH ?1");
    st.bind(1, "ninja");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "1");
  });
}

// Neither "a" nor "b" exists beforehand, so open has to create both. The session data must be
// readable by its owner alone: 0600 on the file and 0700 on the folder that holds it.
TEST(EngineDb, FileAndFolderArePrivateAndTheFolderChainIsCreated) {
  TempDir dir;
  auto file = dir.path() / "a" / "b" / "sessions.sqlite3";
  EngineDb::open(file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the nine permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Covers two failures with different sources. A regular file used as a folder gives the operating
// system's text, while a folder used as the database file gives SQLite's own text.
TEST(EngineDb, OpenFailuresCarryTheSystemText) {
  TempDir dir;
  dir.write("plain", "x");
  try {
    EngineDb::open(dir.path() / "plain" / "sessions.sqlite3");
    // FAIL returns from the test instead of throwing an Error, so the handler below cannot mistake
    // a successful open for the expected failure.
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Not a directory");
  }
  std::filesystem::create_directory(dir.path() / "folder");
  try {
    EngineDb::open(dir.path() / "folder");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "unable to open database file");
  }
}

// The inner block ends the first store before the second one opens the same file. Comparing the
// complete dump shows that a second open neither rebuilds a table nor records a migration again.
TEST(EngineDb, ReopeningChangesNothing) {
  TempDir dir;
  std::string before;
  {
    auto db = EngineDb::open_in(dir.path());
    before = db->with([](Connection& c) { return full_schema(c); });
  }
  auto db = EngineDb::open_in(dir.path());
  db->with([&](Connection& c) {
    EXPECT_EQ(full_schema(c), before);
    EXPECT_EQ(version_rows(c), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  });
}

// Builds a file at version 2 with rows in two tables, then opens it normally. The rows must
// survive the rebuild of approval_grants and the new column on pending_actions.
TEST(EngineDb, OlderFileRunsOnlyTheMissingMigrationsAndKeepsItsRows) {
  TempDir dir;
  auto file = dir.path() / "sessions.sqlite3";
  {
    auto c = Connection::open(file);
    migrate_to(c, 2);
    // Marks the two rows written by hand. A migration that ran again and recorded itself anew
    // would carry a fresh time and show up as "new" below.
    c.exec("UPDATE engine_schema_version SET applied_at = 'old'");
    // Before the rebuild the scope list lacks 'site'.
    EXPECT_THROW(c.exec("INSERT INTO approval_grants (id, scope, subject, capability, max_risk) "
                        "VALUES ('s', 'site', 'x', 'y', 'R1')"),
                 Error);
    c.exec("INSERT INTO approval_grants (id, scope, subject, capability, max_risk, created_at, revoked_at) "
           "VALUES ('g', 'task', 't', 'c', 'R2', '2020-01-01 00:00:00', '2020-01-02 00:00:00')");
    c.exec("INSERT INTO pending_actions (id, kind, payload, risk, capability, reason, status) "
           "VALUES ('a', 'commands', '{}', 'R2', 'c', 'r', 'approved')");
  }
  auto db = EngineDb::open(file);
  db->with([](Connection& c) {
    auto st = c.prepare("SELECT version, applied_at FROM engine_schema_version ORDER BY version");
    std::vector<std::string> rows;
    while (st.step()) rows.push_back(std::to_string(st.integer(0)) + (st.text(1) == "old" ? " old" : " new"));
    EXPECT_EQ(rows, (std::vector<std::string>{"1 old", "2 old", "3 new", "4 new", "5 new", "6 new", "7 new", "8 new", "9 new"}));
    auto g = c.prepare("SELECT id, scope, created_at, revoked_at FROM approval_grants");
    ASSERT_TRUE(g.step());
    // The four columns are joined without separators: "g", "task" and the two times. A rebuild
    // that dropped created_at would put today's time here through the column default.
    EXPECT_EQ(g.text(0) + g.text(1) + g.text(2) + g.text(3), "gtask2020-01-01 00:00:002020-01-02 00:00:00");
    c.exec("INSERT INTO approval_grants (id, scope, subject, capability, max_risk) VALUES ('s', 'site', 'x', 'y', 'R1')");
    // The upgraded table must end up the same as on a new file, not merely accept the new scope
    // value.
    EXPECT_EQ(describe_table(c, "approval_grants"), kGoldenTables.at("approval_grants"));
    // An action stored before approvals were bound to their list is kept, bound to none.
    auto a = c.prepare("SELECT status, commands_digest IS NULL FROM pending_actions WHERE id = 'a'");
    ASSERT_TRUE(a.step());
    EXPECT_EQ(a.text(0), "approved");
    EXPECT_EQ(a.integer(1), 1);
  });
}

// A migration has to take effect as a whole or not at all. The file is at version 1 but already
// has the column that migration 2 adds, which makes that step fail partway.
TEST(EngineDb, FailingMigrationLeavesVersionAndSchemaAsTheyWere) {
  TempDir dir;
  auto file = dir.path() / "sessions.sqlite3";
  std::string before;
  {
    auto c = Connection::open(file);
    migrate_to(c, 1);
    // The second statement of migration 2 collides; the first must be undone too.
    c.exec("ALTER TABLE engineering_events ADD COLUMN model TEXT");
    // Taken after the extra column is added, so the comparison below covers exactly what migration
    // 2 might leave behind.
    before = full_schema(c);
  }
  try {
    EngineDb::open(file);
    FAIL() << "open should fail";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Migration 2 failed: duplicate column name: model");
  }
  auto c = Connection::open(file);
  EXPECT_EQ(version_rows(c), std::vector<std::int64_t>{1});
  EXPECT_EQ(full_schema(c), before);
  // A later migrate call on the same connection behaves the same way (nothing half-open).
  try {
    // Calls migrate on a raw connection. A transaction left open by a failure would change the
    // error or the schema seen afterwards.
    migrate(c);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Migration 2 failed: duplicate column name: model");
  }
  EXPECT_EQ(full_schema(c), before);
}

TEST(EngineDb, LaterVersionOpensUnchanged) {
  TempDir dir;
  auto file = dir.path() / "sessions.sqlite3";
  { EngineDb::open(file); }
  {
    auto c = Connection::open(file);
    // 10 is one past the last migration. When a tenth is added this number has to rise too, or the
    // insert would collide with the recorded row.
    c.exec("INSERT INTO engine_schema_version (version) VALUES (10)");
  }
  auto db = EngineDb::open(file);
  db->with([](Connection& c) { EXPECT_EQ(schema_version(c), 10); });
}

// The raw connection runs no migrations, so the file is empty and the full-text table is absent.
// The answer must be false rather than an exception.
TEST(EngineDb, HasFtsIsFalseWithoutTheTableAndNeverFails) {
  TempDir dir;
  auto c = Connection::open(dir.path() / "plain.sqlite3");
  EXPECT_FALSE(has_fts(c));
}

// One thread holds the write lock for 300 ms while the store writes through its own connection.
// The wait fits well within the 5000 ms time-out, so the store's insert succeeds once the holder
// commits.
TEST(EngineDb, WritersWaitForAnotherConnectionsLock) {
  EXPECT_EQ(kBusyTimeoutMs, 5000);
  TempDir dir;
  auto db = EngineDb::open_in(dir.path());
  auto other = Connection::open(dir.path() / "sessions.sqlite3");
  std::promise<void> locked;
  std::thread holder([&] {
    Transaction tx(other);
    other.exec("INSERT INTO engine_settings (key, value) VALUES ('other', 'x')");
    // Signalled after the insert, when the write lock is certainly held. Signalling earlier could
    // let the main thread write first and the test would prove nothing.
    locked.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tx.commit();
  });
  locked.get_future().wait();
  // Without the busy time-out this fails at once with "database is locked".
  EXPECT_NO_THROW(db->with([](Connection& c) {
    c.exec("INSERT INTO engine_settings (key, value) VALUES ('mine', 'y')");
  }));
  // A std::thread that is still joinable when destroyed ends the program. EXPECT_NO_THROW catches
  // a failed insert, so this line is reached either way.
  holder.join();
}

// The first store stays open while a second connection calls migrate. With nine rows already
// recorded, the call must find nothing to do and must not fail on a duplicate number.
TEST(EngineDb, SecondConnectionMigratesToNothing) {
  TempDir dir;
  auto db = EngineDb::open_in(dir.path());
  auto other = Connection::open(dir.path() / "sessions.sqlite3");
  migrate(other);
  EXPECT_EQ(version_rows(other), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// An Error thrown inside a callback reaches the caller and leaves the store working, as the 7
// shows. Any other exception also reaches the caller, but the store then refuses further calls.
TEST(EngineDb, UserErrorsPassThroughAndOtherFailuresPoisonTheStore) {
  TempDir dir;
  auto db = EngineDb::open_in(dir.path());
  try {
    db->with([](Connection& c) { c.exec("INSERT INTO engine_settings (key) VALUES ('k')"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "NOT NULL constraint failed: engine_settings.value");
  }
  EXPECT_EQ(db->with([](Connection&) { return 7; }), 7);

  EXPECT_THROW(db->with([](Connection&) -> int { throw std::logic_error("fault"); }), std::logic_error);
  bool ran = false;
  // Two rounds show that the refusal lasts beyond one call. The flag shows that the callback is
  // not entered, and using with_mut shows that a fault raised in with blocks both ways in.
  for (int i = 0; i < 2; ++i) {
    try {
      db->with_mut([&](Connection&) { ran = true; });
      FAIL();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Engine database unavailable");
    }
  }
  EXPECT_FALSE(ran);
}

// The reader reports broken JSON as an Error, so it counts as a failure of that one call. The
// store has to stay open for the bad row to be repaired through it.
TEST(EngineDb, AMalformedStoredRecordFailsItsCallWithoutPoisoningTheStore) {
  TempDir dir;
  auto db = EngineDb::open_in(dir.path());
  db->with([](Connection& c) { c.exec("INSERT INTO engine_settings (key, value) VALUES ('k', '{\"a\": [1,')"); });
  auto read_record = [&] {
    return db->with([](Connection& c) {
      auto st = c.prepare("SELECT value FROM engine_settings WHERE key = 'k'");
      // This lambda returns a value, and the ASSERT macros work just in functions returning void,
      // so EXPECT is used.
      EXPECT_TRUE(st.step());
      return bv::json_reader::read(st.text(0));
    });
  };
  EXPECT_THROW(read_record(), Error);
  EXPECT_EQ(db->with([](Connection&) { return 7; }), 7);
  db->with_mut([](Connection& c) { c.exec("UPDATE engine_settings SET value = '{\"a\": [1]}' WHERE key = 'k'"); });
  EXPECT_EQ(read_record()["a"][0], 1);
}

// The second call inserts "b" and then fails on the duplicate "a". Both belong to one transaction,
// so "b" must vanish with the failure.
TEST(EngineDb, WithMutCommitsOrRollsBackAsAWhole) {
  TempDir dir;
  auto db = EngineDb::open_in(dir.path());
  auto put = [](Connection& c, const char* k) {
    c.prepare("INSERT INTO engine_settings (key, value) VALUES (?1, 'v')").bind(1, k).run();
  };
  db->with_mut([&](Connection& c) { put(c, "a"); });
  EXPECT_THROW(db->with_mut([&](Connection& c) {
    put(c, "b");
    put(c, "a");  // duplicate key
  }),
               Error);
  auto keys = db->with([](Connection& c) {
    std::string k;
    auto st = c.prepare("SELECT key FROM engine_settings ORDER BY key");
    while (st.step()) k += st.text(0);
    return k;
  });
  // Without the rollback the joined keys would read "ab".
  EXPECT_EQ(keys, "a");
  EXPECT_FALSE(db->poisoned());
}

}  // namespace
}  // namespace bv::db

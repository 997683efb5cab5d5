// The engineering store on real SQLite files: opening and upgrading, reading rows,
// objectives and the task runtime column.
#include "engineering/store.hpp"

#include <gtest/gtest.h>

#include "store/db.hpp"
#include "support/test_support.hpp"

namespace bv::engineering {
namespace {

namespace fs = std::filesystem;

// The eight columns a file had before the upgrade, in the order of the CREATE TABLE that the
// old-file test writes by hand. The tests compare whole vectors, so the order matters as much as
// the names.
const std::vector<std::string> kBaseColumns = {"id",         "objective_id",        "title",
                                               "dependencies", "acceptance_criteria", "preferred_role",
                                               "status",     "validation_evidence"};
// Columns expected after the base ones, in this order, both in a new file and in an upgraded old
// one. Eight and eleven make the 19 that snapshot() loops over, so a column added here needs that
// bound raised too, or snapshot() would not compare it.
const std::vector<std::string> kAddedColumns = {"attempts", "max_attempts",   "last_error", "complexity",
                                                "risk",     "validation",     "affected_files", "module",
                                                "description", "runtime",     "orchestrated"};

std::vector<std::string> columns(db::Connection& c) {
  std::vector<std::string> out;
  auto st = c.prepare("PRAGMA table_info(engineering_tasks)");
  while (st.step()) out.push_back(st.text(1));
  return out;
}

// Every row of both tables and the schema, as text: what a second open must not change.
std::string snapshot(const fs::path& file) {
  // A plain connection is used here because EngineeringStore::open is a start-up that may change
  // rows, and that change is what the callers want to detect.
  auto c = db::Connection::open(file);
  std::string out;
  auto schema = c.prepare("SELECT name, sql FROM sqlite_master ORDER BY name");
  while (schema.step()) out += schema.text(0) + ":" + schema.text(1) + "\n";
  // Rowid order is fixed between two reads of the same rows, so two snapshots differ only when the
  // data does.
  auto tasks = c.prepare("SELECT * FROM engineering_tasks ORDER BY rowid");
  // NULL is written as a word so that a NULL last_error and an empty one give different text.
  while (tasks.step())
    for (int i = 0; i < 19; ++i) out += (tasks.is_null(i) ? "NULL" : tasks.text(i)) + "|";
  return out;
}

// The sentence thrown, or nothing.
std::string error_of(const std::function<void()>& f) {
  // The shared helper reports "<no error>" when nothing was thrown. Mapping that to an empty
  // string lets a test table use "" for "succeeds".
  const std::string e = test::error_of(f);
  return e == "<no error>" ? "" : e;
}

// Each test gets its own directory and a newly created database. Members are built in declaration
// order and destroyed in reverse, so the store closes before its directory object goes away.
struct StoreFile : ::testing::Test {
  test::TempDir tmp;
  fs::path file = tmp / "data/sessions.sqlite3";
  std::unique_ptr<EngineeringStore> store = EngineeringStore::open(file);

  // Writes through a second, short-lived connection while the store stays open. Tests use it to
  // plant values directly in the tables, such as broken JSON.
  void sql(const std::string& text) { db::Connection::open(file).exec(text); }
  EngineeringObjective objective(const std::string& request = "Add a page") {
    return store->create_objective(request, "/ws", {"It works"});
  }
  std::string task(const std::string& objective_id, const std::string& title = "Implement it") {
    return store->add_task(objective_id, title, {}, {"done"}, "fast").id;
  }
};

// A new file must end with the same columns in the same order as an upgraded one, and opening it
// again must change nothing.
TEST(EngineeringOpen, AnEmptyFileGetsBothTablesTheIndexAndEveryColumn) {
  test::TempDir tmp;
  const fs::path file = tmp / "data/sessions.sqlite3";
  auto store = EngineeringStore::open(file);
  {
    auto c = db::Connection::open(file);
    std::vector<std::string> expected = kBaseColumns;
    expected.insert(expected.end(), kAddedColumns.begin(), kAddedColumns.end());
    EXPECT_EQ(columns(c), expected);
    // The index is looked up by name in the schema table, and tbl_name then confirms that it sits
    // on engineering_tasks.
    auto index = c.prepare("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = "
                           "'engineering_tasks_by_objective'");
    ASSERT_TRUE(index.step());
    EXPECT_EQ(index.text(0), "engineering_tasks");
  }
  EXPECT_TRUE(store->list_objectives().empty());
  const std::string before = snapshot(file);
  // The first store is closed before the second open, so that open is a fresh start-up and not a
  // second handle beside a live one. The store it returns is a temporary and closes at the end of
  // its statement.
  store.reset();
  EngineeringStore::open(file);
  EXPECT_EQ(snapshot(file), before);
}

// Starts from a file with just the base columns and one task in each status. Opening it must add
// the other columns with defaults and move the tasks left active or validating to blocked. A task
// waiting for approval keeps its status.
TEST(EngineeringOpen, AnOldFileGainsTheColumnsInOrderAndInterruptedWorkIsBlocked) {
  test::TempDir tmp;
  const fs::path file = tmp / "sessions.sqlite3";
  // Each text serves as both the id and the status of a task. The insertion order is also the
  // order expected back from list_tasks, so one index reads this array, the listing and the
  // expected results alike.
  const char* statuses[] = {"pending", "active",   "waiting_approval", "validating",
                            "failed",  "blocked",  "complete",         "cancelled"};
  {
    auto c = db::Connection::open(file);
    c.exec(
        "CREATE TABLE engineering_objectives (id TEXT PRIMARY KEY, request TEXT NOT NULL, workspace_path TEXT NOT "
        "NULL, acceptance_criteria TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')));"
        "CREATE TABLE engineering_tasks (id TEXT PRIMARY KEY, objective_id TEXT NOT NULL, title TEXT NOT NULL, "
        "dependencies TEXT NOT NULL, acceptance_criteria TEXT NOT NULL, preferred_role TEXT NOT NULL, status TEXT "
        "NOT NULL, validation_evidence TEXT);"
        "INSERT INTO engineering_objectives (id, request, workspace_path, acceptance_criteria) VALUES ('o', 'r', "
        "'/ws', '[\"c\"]');");
    // ?1 appears twice in the statement, so the single bind fills both the id and the status.
    for (const char* s : statuses)
      c.prepare("INSERT INTO engineering_tasks VALUES (?1, 'o', 'Implement it', '[]', '[\"c\"]', 'fast', ?1, NULL)")
          .bind(1, s)
          .run();
    // Proves the starting point: without this, a table that already had the added columns would
    // let the upgrade checks pass for nothing.
    EXPECT_EQ(columns(c), kBaseColumns);
  }
  auto store = EngineeringStore::open(file);
  {
    auto c = db::Connection::open(file);
    std::vector<std::string> expected = kBaseColumns;
    expected.insert(expected.end(), kAddedColumns.begin(), kAddedColumns.end());
    EXPECT_EQ(columns(c), expected);
    // DISTINCT folds the eight rows into one only if they all hold the same pair, so the failed
    // second step shows that no row differs.
    auto runtime = c.prepare("SELECT DISTINCT runtime, orchestrated FROM engineering_tasks");
    ASSERT_TRUE(runtime.step());
    EXPECT_EQ(runtime.text(0), "{}");
    EXPECT_EQ(runtime.integer(1), 0);
    EXPECT_FALSE(runtime.step());
  }
  const auto tasks = store->list_tasks("o");
  ASSERT_EQ(tasks.size(), 8u);
  const char* after[] = {"pending", "blocked", "waiting_approval", "blocked",
                         "failed",  "blocked", "complete",         "cancelled"};
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const auto& t = tasks[i];
    EXPECT_EQ(status_text(t.status), after[i]) << statuses[i];
    // Positions 1 and 3 are active and validating. Position 5 was blocked already, so it gets no
    // interruption note.
    const bool interrupted = i == 1 || i == 3;
    EXPECT_EQ(t.last_error, interrupted ? std::optional<std::string>(std::string(kInterruptedNote)) : std::nullopt)
        << statuses[i];
    // None of these values were in the INSERT, so they show what an old row takes on from the
    // upgrade, including a budget of two attempts.
    EXPECT_EQ(t.attempts, 0u);
    EXPECT_EQ(t.max_attempts, 2u);
    EXPECT_EQ(t.complexity, 0u);
    EXPECT_EQ(t.risk, "R2");
    EXPECT_TRUE(t.validation.empty() && t.affected_files.empty());
    EXPECT_EQ(t.module, "");
    EXPECT_EQ(t.description, "");
    EXPECT_EQ(store->runtime(t.id), Json::object());
  }
  // The blocked task that was blocked before keeps its own (empty) note.
  EXPECT_EQ(tasks[5].last_error, std::nullopt);

  // By now the interrupted tasks are blocked and carry their note, so another start-up has nothing
  // left to move and must leave rows and schema as they are.
  const std::string before = snapshot(file);
  store.reset();
  store = EngineeringStore::open(file);
  EXPECT_EQ(snapshot(file), before);
}

// Dependencies, acceptance criteria and status are read strictly, and a bad value makes list_tasks
// throw. Validation and affected files are read leniently, and a bad value becomes an empty list.
TEST_F(StoreFile, UnreadableRowsFailTheListingAndModelExtrasReadLeniently) {
  const std::string o = objective().id;
  const std::string t = task(o);
  // The error is matched as a part of the message, so a case may give just its telling words, as
  // "syntax error" does.
  struct Case {
    std::string assignment;
    std::string error;  // empty: the listing reads
  } cases[] = {
      {"dependencies = '\"T1\"'", "invalid type: string \"T1\", expected a sequence"},
      {"dependencies = '[1]'", "invalid type: integer `1`, expected a string"},
      {"acceptance_criteria = 'not json'", "syntax error"},
      {"status = 'Active'",
       "unknown variant `Active`, expected one of `pending`, `active`, `waiting_approval`, `validating`, `failed`, "
       "`blocked`, `complete`, `cancelled`"},
      {"status = 'done'", "unknown variant `done`"},
      {"validation = 'garbage', affected_files = '{\"a\":1}'", ""},
  };
  for (const auto& c : cases) {
    // Resetting the three strict columns first keeps one case's damage out of the next. A case
    // then assigns one of them again in the same UPDATE, and SQLite uses the rightmost assignment
    // to a repeated column.
    sql("UPDATE engineering_tasks SET dependencies = '[]', acceptance_criteria = '[\"done\"]', status = "
        "'pending', " + c.assignment);
    const std::string got = error_of([&] { store->list_tasks(o); });
    if (c.error.empty()) {
      EXPECT_EQ(got, "") << c.assignment;
    } else {
      EXPECT_NE(got.find(c.error), std::string::npos) << c.assignment << " -> " << got;
    }
  }
  // Relies on the last case above, which leaves unparsable text in validation and an object in
  // affected_files.
  const auto lenient = store->list_tasks(o);
  EXPECT_TRUE(lenient.at(0).validation.empty());
  EXPECT_TRUE(lenient.at(0).affected_files.empty());

  // Complexity is clamped to 0..5 when read: a stored 9 reads as 5 and -3 reads as 0, while both
  // end values come back unchanged.
  for (auto [stored, read] : {std::pair{9, 5}, std::pair{-3, 0}, std::pair{5, 5}, std::pair{0, 0}}) {
    sql("UPDATE engineering_tasks SET complexity = " + std::to_string(stored));
    EXPECT_EQ(store->get_task(t).complexity, read) << stored;
  }

  // An objective whose criteria are not a list of texts fails its listing and is not found.
  sql("UPDATE engineering_objectives SET acceptance_criteria = '\"one\"'");
  // acceptance_criteria is the fourth column of the table, so its index counted from zero is 3.
  // The listing passes the column error on, while get_objective reports the same row as not found.
  EXPECT_NE(error_of([&] { store->list_objectives(); }).find("index: 3"), std::string::npos);
  EXPECT_EQ(error_of([&] { store->get_objective(o); }), "Engineering objective was not found");
}

// The first case sits exactly on every limit and must be accepted. Each later one breaks a single
// rule, most by one: 16001 characters of request, 4097 of workspace, 33 criteria or 501 characters
// in one. Blank text counts as missing.
TEST_F(StoreFile, CreatingObjectivesChecksBoundsAndTrimsOnlyTheRequest) {
  const std::vector<std::string> thirty_two(32, std::string(500, 'c'));
  std::vector<std::string> thirty_three = thirty_two;
  // The extra criterion is one character long, so the count is the only limit exceeded.
  thirty_three.push_back("c");
  const std::string refused = "Objective needs a bounded request and acceptance criteria";
  struct Case {
    std::string request;
    std::string workspace;
    std::vector<std::string> criteria;
    bool accepted;
  } cases[] = {
      {std::string(16000, 'r'), std::string(4096, 'w'), thirty_two, true},
      {std::string(16001, 'r'), "/ws", {"c"}, false},
      {"r", std::string(4097, 'w'), {"c"}, false},
      {"r", "/ws", thirty_three, false},
      {"r", "/ws", {}, false},
      {"r", "/ws", {std::string(501, 'c')}, false},
      {"r", "/ws", {" \t"}, false},
      {" \n ", "/ws", {"c"}, false},
  };
  for (const auto& c : cases) {
    const std::string got = error_of([&] { store->create_objective(c.request, c.workspace, c.criteria); });
    EXPECT_EQ(got, c.accepted ? "" : refused) << c.request.size() << " " << c.workspace.size();
  }
  // One objective in the listing means that the accepted case was stored and the refused ones left
  // nothing behind.
  EXPECT_EQ(store->list_objectives().size(), 1u);

  const auto made = store->create_objective("  Add a page \n", " /ws ", {" keep me "});
  EXPECT_EQ(made.request, "Add a page");
  EXPECT_EQ(made.workspace_path, " /ws ");
  EXPECT_EQ(made.acceptance_criteria, std::vector<std::string>{" keep me "});
  EXPECT_EQ(made.created_at.size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  EXPECT_EQ(store->get_objective(made.id).request, "Add a page");
  std::vector<std::string> keys;
  // The comparison below checks order as well as names. The expected order is not alphabetical, so
  // the record must be written out in it.
  const Json j = to_json(made);
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "request", "workspacePath", "acceptanceCriteria", "createdAt"}));
}

TEST_F(StoreFile, ObjectivesListNewestFirstAndDeleteWithTheirTasks) {
  std::vector<std::string> made;
  // One more than the listing returns. Request 0 is the oldest and falls off, which leaves made[1]
  // last. Rows made within one second share a created_at, so newest first cannot rest on that text
  // alone.
  for (int i = 0; i < 101; ++i) made.push_back(objective("Request " + std::to_string(i)).id);
  const auto listed = store->list_objectives();
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed.front().id, made.back());
  EXPECT_EQ(listed.back().id, made[1]);

  // made[0] is beyond the listing's cap but can still be reached by its id.
  const std::string keep = made[0], drop = made[1];
  task(keep);
  task(drop);
  task(drop);
  EXPECT_EQ(error_of([&] { store->delete_objective("no-such-objective"); }), "Engineering plan was not found");
  // A task whose objective row is gone is not deleted alone either.
  sql("INSERT INTO engineering_tasks (id, objective_id, title, dependencies, acceptance_criteria, preferred_role, "
      "status) VALUES ('orphan', 'gone', 't', '[]', '[\"c\"]', 'fast', 'pending')");
  EXPECT_EQ(error_of([&] { store->delete_objective("gone"); }), "Engineering plan was not found");
  // The refused delete must leave the orphan in place. Its objective_id is enough for list_tasks
  // to find it.
  EXPECT_EQ(store->list_tasks("gone").size(), 1u);

  store->delete_objective(drop);
  EXPECT_TRUE(store->list_tasks(drop).empty());
  EXPECT_EQ(store->list_tasks(keep).size(), 1u);
  EXPECT_EQ(error_of([&] { store->get_objective(drop); }), "Engineering objective was not found");
  // An unknown objective gives an empty task list here, whereas get_objective throws for one.
  EXPECT_TRUE(store->list_tasks("no-such-objective").empty());

  store->set_objective_workspace(keep, "/worktree");
  EXPECT_EQ(store->get_objective(keep).workspace_path, "/worktree");
  EXPECT_EQ(error_of([&] { store->set_objective_workspace("nope", "/x"); }), "Objective was not found");
  const std::string t = store->list_tasks(keep).at(0).id;
  EXPECT_EQ(store->objective_for_task(t).id, keep);
  EXPECT_EQ(error_of([&] { store->objective_for_task("nope"); }), "Engineering task was not found");
  EXPECT_EQ(error_of([&] { store->get_task("nope"); }), "Engineering task was not found");
  EXPECT_EQ(store->get_task(t).objective_id, keep);
}

TEST_F(StoreFile, RuntimeStateIsBoundedAndMarksTheTaskOrchestrated) {
  const std::string t = task(objective().id);
  // {"a":"…"} is eight bytes around the text.
  const Json exact = Json{{"a", std::string(kMaxRuntimeBytes - 8, 'x')}};
  // One byte above the limit. With the x's removed, {"a":""} is eight bytes, so this value comes
  // to kMaxRuntimeBytes + 1 and the one before it to exactly the limit, which is allowed.
  const Json over = Json{{"a", std::string(kMaxRuntimeBytes - 7, 'x')}};
  ASSERT_EQ(dump_compact(exact).size(), 512000u);
  EXPECT_EQ(error_of([&] { store->set_runtime(t, over); }), "Task runtime state is too large");
  // The refused write left the column at its default empty object.
  EXPECT_EQ(store->runtime(t), Json::object());
  store->set_runtime(t, exact);
  EXPECT_EQ(store->runtime(t), exact);
  {
    // The flag is read straight from its column, which set_runtime must have changed from the
    // default 0.
    auto c = db::Connection::open(file);
    auto st = c.prepare("SELECT orchestrated FROM engineering_tasks WHERE id = ?1");
    st.bind(1, t);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.integer(0), 1);
  }
  // The new value replaces the old one whole: the key "a" is gone afterwards, not merged with
  // these two.
  store->set_runtime(t, Json{{"zeta", 1}, {"alpha", 2}});
  EXPECT_EQ(store->runtime(t).dump(), R"({"alpha":2,"zeta":1})");  // generic values keep their keys sorted
  EXPECT_EQ(error_of([&] { store->runtime("nope"); }), "Engineering task was not found");
  EXPECT_EQ(error_of([&] { store->set_runtime("nope", Json::object()); }), "Engineering task was not found");
  sql("UPDATE engineering_tasks SET runtime = '{broken'");
  // Unparsable runtime text throws instead of reading as an empty object, unlike a bad validation
  // column. The wording is left open.
  EXPECT_NE(error_of([&] { store->runtime(t); }), "");
}

}  // namespace
}  // namespace bv::engineering

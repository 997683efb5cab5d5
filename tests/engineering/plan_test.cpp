// Plans: reading planned tasks strictly, the plan check, the inspection-only rule,
// saving a plan all or nothing on a real SQLite file, and adding one task.
#include "engineering/plan.hpp"

#include <gtest/gtest.h>

#include "core/utf8.hpp"
#include "engineering/store.hpp"
#include "store/db.hpp"
#include "support/test_support.hpp"

namespace bv::engineering {
namespace {

namespace fs = std::filesystem;

// Reads a criteria list and a task array written as JSON text, then checks the plan.
// Answers the plan's last task as "key|deps|files|validation" or the failure's text.
std::string check(const std::string& criteria_json, const std::string& tasks_json) {
  // The reader, the per-task reader and the plan check all report through Error, so one catch
  // covers the three stages. An exception of another type is not caught here and fails the test
  // that called check.
  try {
    json_reader::Options strict;
    strict.reject_duplicate_keys = true;
    // The criteria are read before any task, so when both texts are bad the answer is the
    // criteria's failure.
    const auto criteria = deserialize_text_list(json_reader::read(criteria_json, strict));
    std::vector<PlannedTask> tasks;
    // Every task is read before the plan is checked, so a field of the wrong shape is reported
    // ahead of any limit or dependency failure. The strict options refuse a repeated key within
    // one object.
    for (const auto& t : json_reader::read(tasks_json, strict)) tasks.push_back(read_planned_task(t));
    validate_planned_tasks(criteria, tasks);
    // The comma depends on whether the text so far is empty, not on the position, so empty entries
    // at the front leave no trace in the result.
    auto join = [](const std::vector<std::string>& v) {
      std::string out;
      for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
      return out;
    };
    // back() needs at least one task. The check above guarantees that by refusing an empty list,
    // as the "[]" row of the table expects; without that refusal this line would be undefined
    // behaviour.
    const auto& last = tasks.back();
    return "ok " + last.key + "|" + join(last.dependencies) + "|" + join(last.affected_files) + "|" +
           join(last.validation);
  } catch (const Error& e) {
    return e.what();
  }
}

// The extra text is pasted in raw just before the closing brace, so it must start with a comma and
// hold valid JSON members. That lets a case repeat a field already present, such as a second
// title. The key is not escaped, so it must not contain quotes or backslashes.
std::string task_json(const std::string& key, const std::string& extra = "") {
  return R"({"key":")" + key + R"(","title":"Implement it","acceptanceCriteria":["done"],"preferredRole":"fast")" +
         extra + "}";
}

// Keys count from one, so tasks_json(2) holds T1 and T2, and a count of zero gives "[]". The keys
// differ, so only the number of tasks can break the plan check.
std::string tasks_json(int n) {
  std::string out = "[";
  for (int i = 1; i <= n; ++i) out += (i > 1 ? "," : "") + task_json("T" + std::to_string(i));
  return out + "]";
}

// Each criterion is the same run of the letter c, bytes long. The row with 32 of them passes, so
// repeated criteria are accepted.
std::string criteria_json(int n, std::size_t bytes) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + std::string(bytes, 'c') + "\"";
  return out + "]";
}

// The limits are tested from both sides: 12 tasks with 32 criteria of 500 bytes pass, while 13
// tasks, 33 criteria or 501 bytes are refused. Keys are compared exactly as written: "T1" and "
// T1" can stand in one plan, and a dependency on " T1" does not find "T1". A dependency must name
// an earlier task, so T1 depending on T2 is refused even though T2 follows.
TEST(PlanCheck, FixturesGiveAPlanOrTheSentence) {
  const std::string bounds = std::string(kPlanBounds);
  const std::string invalid = std::string(kPlanInvalidTask);
  const std::string one = R"(["c"])";
  // A key of 64 bytes is accepted and one of 65 is refused.
  const std::string key64(64, 'k'), key65(65, 'k');
  // Lists may be given as one bare string, but null is refused for dependencies and accepted for
  // validation. In a validation array, strings are kept, an object gives its type or else its
  // name, and the rest is dropped, so the seven mixed entries leave lint, e2e and test. "files"
  // and "affectedFiles" fill the same field, so giving both is a duplicate even though the JSON
  // keys differ. Complexity is read as 0 to 255 here; the narrower range is applied on saving.
  struct Case {
    std::string criteria;
    std::string tasks;
    std::string expected;  // "ok <last task>" or the sentence (a prefix for reader errors)
  } cases[] = {
      {criteria_json(32, 500), tasks_json(12), "ok T12|||"},
      {one, tasks_json(13), bounds},
      {criteria_json(33, 1), tasks_json(1), bounds},
      {"[]", tasks_json(1), bounds},
      {criteria_json(1, 501), tasks_json(1), bounds},
      {R"([" "])", tasks_json(1), bounds},
      {one, "[]", bounds},
      {one, "[" + task_json(key64) + "]", "ok " + key64 + "|||"},
      {one, "[" + task_json(key65) + "]", invalid},
      {one, "[" + task_json("  ") + "]", invalid},
      {one, "[" + task_json("T1") + "," + task_json(" T1") + "]", "ok  T1|||"},
      {one, "[" + task_json("T1") + "," + task_json("T2", R"(,"dependencies":[" T1"])") + "]", invalid},
      {one, "[" + task_json("T1") + "," + task_json("T1") + "]", invalid},
      {one, "[" + task_json("T1", R"(,"dependencies":"T1")") + "]", invalid},
      {one, "[" + task_json("T1", R"(,"dependencies":"T2")") + "," + task_json("T2") + "]", invalid},
      {one, "[" + task_json("T1", R"(,"dependencies":["T9"])") + "]", invalid},
      {one, "[" + task_json("T1") + "," + task_json("T2", R"(,"dependencies":"T1")") + "]", "ok T2|T1||"},
      {one, R"([{"key":"T1","title":"t","acceptanceCriteria":["d"],"preferredRole":"Smart"}])", invalid},
      {one, R"([{"key":"T1","title":"t","acceptanceCriteria":["d"],"preferredRole":"senior"}])", invalid},
      {one, R"([{"key":"T1","title":"  ","acceptanceCriteria":["d"],"preferredRole":"deep"}])", invalid},
      {one, R"([{"key":"T1","title":"t","acceptanceCriteria":"","preferredRole":"smart"}])", invalid},
      {one, "[" + task_json("T1", R"(,"dependencies":["T0","T0","T0","T0","T0","T0","T0","T0","T0","T0","T0","T0","T0"])") + "]",
       invalid},
      {one, "[" + task_json("T1", R"(,"dependencies":null)") + "]",
       "data did not match any variant of untagged enum TextList"},
      {one, "[" + task_json("T1", R"(,"validation":"test")") + "]", "ok T1|||test"},
      {one, "[" + task_json("T1", R"(,"validation":"  ")") + "]", "ok T1|||"},
      {one, "[" + task_json("T1", R"(,"validation":null)") + "]", "ok T1|||"},
      {one, "[" + task_json("T1", R"(,"validation":[{"type":"lint"},{"name":"e2e"},3,"test",{"type":7,"name":"x"},[],{}])") + "]",
       "ok T1|||lint,e2e,test"},
      {one, "[" + task_json("T1", R"(,"validation":3)") + "]", "data did not match any variant of untagged enum Loose"},
      {one, "[" + task_json("T1", R"(,"validation":{"type":"lint"})") + "]",
       "data did not match any variant of untagged enum Loose"},
      {one, "[" + task_json("T1", R"(,"files":["a.ts","b.ts"])") + "]", "ok T1||a.ts,b.ts|"},
      {one, "[" + task_json("T1", R"(,"affectedFiles":"a.ts")") + "]", "ok T1||a.ts|"},
      {one, "[" + task_json("T1", R"(,"files":["a.ts"],"affectedFiles":["b.ts"])") + "]",
       "duplicate field `affectedFiles`"},
      {one, "[" + task_json("T1", R"(,"title":"again")") + "]", "duplicate field `title`"},
      {one, "[" + task_json("T1", R"(,"complexity":255,"risk":null,"module":null,"description":null)") + "]",
       "ok T1|||"},
      {one, "[" + task_json("T1", R"(,"complexity":256)") + "]", "invalid value: integer `256`, expected u8"},
      {one, "[" + task_json("T1", R"(,"complexity":-1)") + "]", "invalid value: integer `-1`, expected u8"},
      {one, "[" + task_json("T1", R"(,"complexity":"3")") + "]", "invalid type: string \"3\", expected u8"},
      {one, "[" + task_json("T1", R"(,"complexity":2.5)") + "]", "invalid type: floating point `2.5`, expected u8"},
      {one, "[" + task_json("T1", R"(,"risk":3)") + "]", "invalid type: integer `3`, expected a string"},
      {one, R"([{"title":"t","acceptanceCriteria":["d"],"preferredRole":"fast"}])", "missing field `key`"},
      {one, R"([{"key":"T1","title":"t","preferredRole":"fast"}])", "missing field `acceptanceCriteria`"},
  };
  for (const auto& c : cases) {
    const std::string got = check(c.criteria, c.tasks);
    // The comparison is by prefix because reader errors may carry more text after the expected
    // sentence. The task text is cut to 200 bytes to keep the failure message readable when a plan
    // is long.
    EXPECT_TRUE(got.starts_with(c.expected)) << c.tasks.substr(0, 200) << "\n -> " << got;
  }
}

// A title counts as inspection only when its first word is an inspection verb and no later word is
// a changing verb. Words are compared whole and without regard to case, so "Reviewing" and
// "review:" are not the verb "review". English and Spanish verbs are both known, and an empty
// title is not inspection.
TEST(PlanCheck, InspectionOnlyTitles) {
  struct Case {
    std::string title;
    bool inspection_only;
  } cases[] = {
      {"Review the settings page", true},
      {"read README", true},
      {"Scan", true},
      {"  INSPECT the logs  ", true},
      {"Revisar la p\u00e1gina", true},
      {"Review and fix the settings page", false},
      {"Read config, then update it", false},
      {"Implement review screen", false},
      {"review: the page", false},
      {"Reviewing settings", false},
      {"Review the page and fix, then go", true},  // "fix," is not the word "fix"
      {"Revisar y a\u00f1adir pruebas", false},
      {"Analyse\tthen modify", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_inspection_only(c.title), c.inspection_only) << c.title;
}

// Members are built in the order written, so the directory exists before the path and the path
// before the store. They are destroyed in reverse, which releases the store before its directory.
// GoogleTest builds a new fixture for each test, so no rows carry over.
struct SavingPlans : ::testing::Test {
  test::TempDir tmp;
  fs::path file = tmp / "sessions.sqlite3";
  std::unique_ptr<EngineeringStore> store = EngineeringStore::open(file);

  // Gives the smallest task that passes the plan check. Complexity, risk, module and the other
  // fields are left unset, so tests can also see what the store writes for them.
  static PlannedTask planned(const std::string& key, std::vector<std::string> dependencies = {}) {
    PlannedTask t;
    t.key = key;
    t.title = "Implement " + key;
    t.dependencies = std::move(dependencies);
    t.acceptance_criteria = {"done"};
    t.preferred_role = "fast";
    return t;
  }
  // Counting goes through a separate connection, so it sees only what the store has committed. The
  // table name is joined into the SQL because SQLite cannot bind a name as a parameter; pass only
  // fixed names.
  std::int64_t count(const std::string& table) {
    auto c = db::Connection::open(file);
    auto st = c.prepare("SELECT COUNT(*) FROM " + table);
    // The statement must be stepped before a column can be read. COUNT yields exactly one row even
    // for an empty table, so the result needs no check.
    st.step();
    return st.integer(0);
  }
};

TEST_F(SavingPlans, StoredValuesAreBoundedAndDependenciesNameTheNewIds) {
  // The names do not give the lengths: the loops build 50, 310, 2500 and 200 characters. Each euro
  // sign takes three bytes in UTF-8, which separates a cut by characters from a cut by bytes.
  // Keeping 40 characters means 120 bytes, while a cut at byte 40 would fall inside the fourteenth
  // sign.
  std::string three_byte_40, three_byte_300, three_byte_2500, three_byte_200;
  for (int i = 0; i < 50; ++i) three_byte_40 += "\u20ac";
  for (int i = 0; i < 310; ++i) three_byte_300 += "\u20ac";
  for (int i = 0; i < 2500; ++i) three_byte_2500 += "\u20ac";
  for (int i = 0; i < 200; ++i) three_byte_200 += "\u20ac";

  std::vector<PlannedTask> plan;
  PlannedTask a = planned("A");
  a.title = "  Implement the page \n";
  // Above the stored maximum, so 9 comes back as 5, while the 3 given to task B is kept.
  a.complexity = 9;
  // Risk is matched exactly: "r3", "R6" and " R4" are all stored as R2, and only D's plain "R4"
  // survives.
  a.risk = "r3";
  a.validation = std::vector<std::string>(10, three_byte_40);
  a.affected_files = std::vector<std::string>(25, three_byte_300);
  a.module = three_byte_200;
  a.description = three_byte_2500;
  plan.push_back(a);
  PlannedTask b = planned("B", {"A"});
  b.risk = "R6";
  b.complexity = 3;
  plan.push_back(b);
  // The dependencies are listed out of plan order on purpose, since the stored ids must follow the
  // order given here and not the order of the tasks.
  PlannedTask c = planned("C", {"B", "A"});
  c.risk = " R4";
  plan.push_back(c);
  PlannedTask d = planned("D");
  d.risk = "R4";
  plan.push_back(d);

  // The request is trimmed, but the criterion " done " keeps its spaces. An empty workspace path
  // is accepted.
  const SavedPlan saved = store->save_plan(" Build settings ", "", {" done "}, plan);
  EXPECT_EQ(saved.objective.request, "Build settings");
  EXPECT_EQ(saved.objective.workspace_path, "");
  EXPECT_EQ(saved.objective.acceptance_criteria, std::vector<std::string>{" done "});
  // Reading the tasks back makes the checks below cover the database rows and not just the objects
  // that save_plan returned.
  const auto stored = store->list_tasks(saved.objective.id);
  ASSERT_EQ(stored.size(), 4u);
  // Comparing the JSON covers every serialized field at once, so a value that is bounded in the
  // row but not in the returned task shows up here.
  for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(to_json(saved.tasks[i]), to_json(stored[i]));

  const auto& ta = stored[0];
  EXPECT_EQ(ta.title, "Implement the page");
  EXPECT_EQ(ta.status, TaskStatus::Pending);
  EXPECT_EQ(ta.complexity, 5u);
  EXPECT_EQ(ta.risk, "R2");
  ASSERT_EQ(ta.validation.size(), 8u);
  EXPECT_EQ(utf8::char_count(ta.validation[0]), 40u);
  ASSERT_EQ(ta.affected_files.size(), 20u);
  EXPECT_EQ(utf8::char_count(ta.affected_files[19]), 300u);
  EXPECT_EQ(utf8::char_count(ta.module), 120u);
  EXPECT_EQ(utf8::char_count(ta.description), 2000u);
  EXPECT_EQ(ta.attempts, 0u);
  EXPECT_EQ(ta.max_attempts, 2u);
  EXPECT_EQ(ta.last_error, std::nullopt);
  EXPECT_EQ(ta.validation_evidence, std::nullopt);
  EXPECT_EQ(stored[1].risk, "R2");
  EXPECT_EQ(stored[1].complexity, 3u);
  // Plan keys exist only within the request: B's dependency "A" has become the id that the store
  // gave to the first task.
  EXPECT_EQ(stored[1].dependencies, std::vector<std::string>{ta.id});
  EXPECT_EQ(stored[2].risk, "R2");
  EXPECT_EQ(stored[2].dependencies, (std::vector<std::string>{stored[1].id, ta.id}));
  EXPECT_EQ(stored[3].risk, "R4");
  EXPECT_EQ(stored[3].complexity, 0u);
  EXPECT_EQ(stored[3].module, "");

  std::vector<std::string> keys;
  // The JSON is kept in a named variable because the begin and end iterators must come from the
  // same object; two calls to to_json would give iterators of two different ones.
  const Json j = saved.to_json();
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"objective", "tasks"}));
  keys.clear();
  for (auto it = j["tasks"][0].begin(); it != j["tasks"][0].end(); ++it) keys.push_back(it.key());
  // The expected order is not alphabetical, so this holds only while the JSON type keeps keys in
  // the order they were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "objectiveId", "title", "dependencies", "acceptanceCriteria",
                                            "preferredRole", "status", "validationEvidence", "attempts",
                                            "maxAttempts", "lastError", "complexity", "risk", "validation",
                                            "affectedFiles", "module", "description"}));
  // An error that was never set is written as null and not left out, so the key is present for
  // every task.
  EXPECT_EQ(j["tasks"][0]["lastError"], nullptr);
  EXPECT_EQ(j["tasks"][0]["status"], "pending");
}

// Each row breaks one rule: a request of 16001 bytes or of blanks only, a workspace of 4097 bytes,
// no criteria, and a task that depends on itself. The last two give the plan check's own
// sentences, so save_plan applies that check itself.
TEST_F(SavingPlans, BadInputWritesNothing) {
  const std::vector<PlannedTask> plan = {planned("A")};
  const std::string bounded = "Plan needs a bounded objective and workspace";
  struct Case {
    std::string request;
    std::string workspace;
    std::vector<std::string> criteria;
    std::vector<PlannedTask> tasks;
    std::string error;
  } cases[] = {
      {std::string(16001, 'r'), "/ws", {"c"}, plan, bounded},
      {" \t\n", "/ws", {"c"}, plan, bounded},
      {"r", std::string(4097, 'w'), {"c"}, plan, bounded},
      {"r", "/ws", {}, plan, std::string(kPlanBounds)},
      {"r", "/ws", {"c"}, {planned("A", {"A"})}, std::string(kPlanInvalidTask)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::error_of([&] { store->save_plan(c.request, c.workspace, c.criteria, c.tasks); }), c.error);
  // Counted once after all the rows, so a single write by any refused call would be seen.
  EXPECT_EQ(count("engineering_objectives"), 0);
  EXPECT_EQ(count("engineering_tasks"), 0);
  // These are the largest accepted sizes: 15998 letters and two spaces make 16000 bytes, and the
  // workspace has 4096. The call also shows that the store still works after the refusals.
  const auto saved = store->save_plan(" " + std::string(15998, 'r') + " ", std::string(4096, 'w'), {"c"}, plan);
  EXPECT_EQ(saved.objective.request, std::string(15998, 'r'));
}

TEST_F(SavingPlans, AFailingThirdInsertLeavesNothingBehind) {
  {
    // The inner block closes this extra connection before the store writes. The trigger stays,
    // since it is part of the database file's schema.
    auto c = db::Connection::open(file);
    // The trigger runs before each insert and counts the rows this objective already has, so the
    // first two tasks pass and the third finds 2 and fails. In SQLite, ABORT undoes only the
    // failing statement and leaves the transaction open, so the earlier rows vanish only if the
    // store rolls back. A plan of two tasks never reaches the limit and can still be saved.
    c.exec(
        "CREATE TRIGGER refuse_third BEFORE INSERT ON engineering_tasks WHEN (SELECT COUNT(*) FROM engineering_tasks "
        "WHERE objective_id = NEW.objective_id) = 2 BEGIN SELECT RAISE(ABORT, 'third task refused'); END;");
  }
  const std::string error = test::error_of(
      [&] { store->save_plan("Build it", "/ws", {"c"}, {planned("A"), planned("B"), planned("C"), planned("D")}); });
  EXPECT_NE(error.find("third task refused"), std::string::npos) << error;
  // The objective is checked as well as the tasks, because an objective left without its plan
  // would be a partial save too.
  EXPECT_EQ(count("engineering_objectives"), 0);
  EXPECT_EQ(count("engineering_tasks"), 0);
  // The store is not poisoned by a database's refusal.
  EXPECT_EQ(store->save_plan("Build it", "/ws", {"c"}, {planned("A"), planned("B")}).tasks.size(), 2u);
}

TEST_F(SavingPlans, AddingOneTask) {
  const auto first = store->save_plan("Build it", "/ws", {"c"}, {planned("A")});
  // A second objective supplies a task id that really exists but belongs elsewhere, which tells a
  // check within the objective from a check of existence alone.
  const auto other = store->save_plan("Other", "/ws", {"c"}, {planned("A")});
  const std::string a = first.tasks[0].id;
  const std::string contract = "Invalid engineering task contract";
  // The first row has both an unknown objective and 33 dependencies and expects the contract
  // sentence, so the arguments are checked before the objective is looked up. A later row with
  // valid arguments reaches the lookup and gets its own sentence.
  struct Case {
    std::string objective;
    std::string title;
    std::vector<std::string> dependencies;
    std::vector<std::string> criteria;
    std::string role;
    std::string error;
  } cases[] = {
      {"no-such-objective", "Fix it", std::vector<std::string>(33, "x"), {"c"}, "fast", contract},
      {first.objective.id, "  ", {}, {"c"}, "fast", contract},
      {first.objective.id, std::string(501, 't'), {}, {"c"}, "fast", contract},
      {first.objective.id, "Fix it", {}, {}, "fast", contract},
      {first.objective.id, "Fix it", {}, {" "}, "fast", contract},
      {first.objective.id, "Fix it", {}, {"c"}, "Fast", contract},
      {"no-such-objective", "Fix it", {}, {"c"}, "fast", "Objective was not found"},
      {first.objective.id, "Fix it", {other.tasks[0].id}, {"c"}, "smart",
       "Task dependency must already exist in this objective"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::error_of([&] { store->add_task(c.objective, c.title, c.dependencies, c.criteria, c.role); }),
              c.error)
        << c.title;
  // Only the task from the first plan is left, so none of the refused calls added a row.
  EXPECT_EQ(store->list_tasks(first.objective.id).size(), 1u);

  // The title is trimmed, but a dependency given twice is stored twice; duplicates are neither
  // refused nor merged.
  const EngineeringTask added = store->add_task(first.objective.id, "  Fix it ", {a, a}, {"works"}, "deep");
  EXPECT_EQ(added.title, "Fix it");
  EXPECT_EQ(added.dependencies, (std::vector<std::string>{a, a}));
  EXPECT_EQ(added.risk, default_risk());
  const auto listed = store->list_tasks(first.objective.id);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(to_json(listed[1]), to_json(added));
}

}  // namespace
}  // namespace bv::engineering

// A task's diffs and diff checks, read from journal rows on a real database file: apply
// order, created and deleted files, the 40,000-byte shortening, rolled-back and discarded
// change sets.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "changes/diff.hpp"
#include "engine/scheduler.hpp"
#include "support/engine_app.hpp"

namespace bv::scheduler {
namespace {

using Text = std::optional<std::string>;

struct TaskDiffs : ::testing::Test {
  test::EngineApp app;
  std::unique_ptr<Engine> engine;
  // Numbers the journal rows across all sets, giving ids row1, row2 and so on, so they stay unique
  // within a test.
  int rows = 0;

  void SetUp() override {
    app.objective("obj", app.tmp.path());
    app.task("t1", "obj", "active");
    engine = std::make_unique<Engine>(*app.engine, *app.store, "obj", nullptr, PhaseTable{});
  }

  // An empty before means the file was created and an empty after means it was deleted; both are
  // bound as SQL NULL. A rolled-back row keeps the status it was given and differs only in having
  // a rollback time.
  void row(const std::string& set, const std::string& path, const Text& before, const Text& after,
           const std::string& status = "applied", bool rolled_back = false) {
    app.engine->with([&](db::Connection& c) {
      auto st = c.prepare(
          "INSERT INTO change_journal (id, changeset_id, workspace_path, relative_path, before_text, after_text, "
          "after_hash, task_id, status, rolled_back_at) VALUES (?1, ?2, '/ws', ?3, ?4, ?5, 'h', 't1', ?6, ?7)");
      st.bind(1, "row" + std::to_string(++rows)).bind(2, set).bind(3, path);
      st.bind(4, before).bind(5, after).bind(6, status);
      st.bind(7, rolled_back ? Text("2026-12-01 10:00:00") : std::nullopt);
      st.run();
    });
  }
  static TaskRuntime applied(std::vector<std::string> sets) {
    TaskRuntime r;
    r.applied_changesets = std::move(sets);
    return r;
  }
  // Expected texts come from the diff library itself, so these tests pin which rows are used and
  // in what order, not the diff format. The views borrow from the arguments, which live until the
  // call returns.
  static std::string unified(const std::string& path, const Text& before, const Text& after) {
    auto v = [](const Text& t) -> std::optional<std::string_view> {
      if (!t) return std::nullopt;
      return std::string_view(*t);
    };
    return diff::unified(path, v(before), v(after));
  }
  static std::vector<std::string> messages(const std::vector<diff::DiffIssue>& issues) {
    std::vector<std::string> out;
    for (const auto& i : issues) out.push_back(i.path + ": " + i.message);
    return out;
  }
};

TEST_F(TaskDiffs, NothingAppliedGivesNothing) {
  EXPECT_EQ(engine->changed_diffs(TaskRuntime{}), "");
  EXPECT_TRUE(engine->diff_issues(TaskRuntime{}).empty());
  // A set the journal does not know, or an unreadable journal, gives nothing either.
  EXPECT_EQ(engine->changed_diffs(applied({"missing"})), "");
  // With the table gone the read itself fails, and both calls must still come back empty instead
  // of throwing.
  app.sql("DROP TABLE change_journal");
  EXPECT_EQ(engine->changed_diffs(applied({"missing"})), "");
  EXPECT_TRUE(engine->diff_issues(applied({"missing"})).empty());
}

TEST_F(TaskDiffs, SetsInApplyOrderWithCreatedAndDeletedFiles) {
  const std::string old_notes = "one\ntwo\nthree\nfour\nfive\nsix\n";
  // The second set's rows are written first: the runtime's order decides.
  row("second", "notes.txt", std::string("one\n"), std::string("one\nuno\n"));
  // Within one set the expected order is the order of insertion: notes, new, old, which is not
  // alphabetical.
  row("first", "notes.txt", std::string("zero\n"), std::string("one\n"));
  row("first", "new.txt", std::nullopt, std::string("fresh\n"));
  row("first", "old.txt", old_notes, std::nullopt);
  const std::string text = engine->changed_diffs(applied({"first", "second"}));
  EXPECT_EQ(text, unified("notes.txt", std::string("zero\n"), std::string("one\n")) +
                      unified("new.txt", std::nullopt, std::string("fresh\n")) +
                      unified("old.txt", old_notes, std::nullopt) +
                      unified("notes.txt", std::string("one\n"), std::string("one\nuno\n")));
  EXPECT_NE(text.find("/dev/null"), std::string::npos) << text;
  // Of the four changes, the deletion alone is reported; its six lines are those of old_notes.
  EXPECT_EQ(messages(engine->diff_issues(applied({"first", "second"}))),
            std::vector<std::string>{"old.txt: Deletes an existing file with 6 lines"});
}

TEST_F(TaskDiffs, ShortenedOnlyPastFortyThousandBytes) {
  // A created file whose diff is exactly 40,000 bytes, then one byte more.
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "line " + std::to_string(i) + " of the large file\n";
  const std::size_t base = unified("big.txt", std::nullopt, body).size();
  // Guards the subtraction below: the sizes are unsigned, so a base above 40,000 would wrap to a
  // huge padding length.
  ASSERT_LT(base, 40000u);
  // The padding goes in before the final newline, so the last line grows while the line count
  // stays the same. Each 'x' therefore adds exactly one byte to the diff.
  body.insert(body.size() - 1, std::string(40000 - base, 'x'));
  ASSERT_EQ(unified("big.txt", std::nullopt, body).size(), 40000u);
  row("exact", "big.txt", std::nullopt, body);
  EXPECT_EQ(engine->changed_diffs(applied({"exact"})), unified("big.txt", std::nullopt, body));

  // Now 40,001 bytes, the smallest diff that gets shortened.
  body.insert(body.size() - 1, "x");
  row("over", "big.txt", std::nullopt, body);
  const std::string shortened = engine->changed_diffs(applied({"over"}));
  EXPECT_LT(shortened.size(), 40000u);
  // The start of the file must survive the shortening.
  EXPECT_NE(shortened.find("line 0 of the large file"), std::string::npos);
}

TEST_F(TaskDiffs, RolledBackKeepsItsFindingsAndDiscardedGivesNothing) {
  const std::string conflict = "<<<<<<< ours\na\n=======\nb\n>>>>>>> theirs\n";
  row("undone", "merge.txt", std::string("a\n"), conflict, "applied", true);
  // Holds the same conflict text as the rolled-back row, so a finding for drop.txt would appear
  // below if discarded rows were checked.
  row("dropped", "drop.txt", std::string("a\n"), conflict, "discarded");
  row("kept", "kept.txt", std::string("a\n"), std::string("b\n"));
  const TaskRuntime r = applied({"undone", "dropped", "kept"});
  // The rolled-back set is missing from the diffs although its findings are still reported below.
  EXPECT_EQ(engine->changed_diffs(r), unified("kept.txt", std::string("a\n"), std::string("b\n")));
  const auto issues = engine->diff_issues(r);
  // Without this check the loop would pass on an empty list.
  ASSERT_FALSE(issues.empty());
  for (const auto& i : issues) {
    EXPECT_EQ(i.path, "merge.txt");
    EXPECT_EQ(i.message, "Merge conflict marker");
    EXPECT_TRUE(i.blocking);
  }
}

}  // namespace
}  // namespace bv::scheduler

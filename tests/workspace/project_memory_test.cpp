/*
 * Checks the project memory functions on a real engine database, from adding and redacting notes
 * through search and compaction to seeding the built-in patterns. The parameterized tests run
 * twice, once with the full-text table and once after dropping it, so both search paths must give
 * sound results from the same calls. Where the table exists, its row count is compared with the
 * notes to show that the two stay in step. The closing test breaks the index table on purpose to
 * show that a failed index write takes the note's change back with it.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "core/redact.hpp"
#include "store/db.hpp"
#include "support/test_support.hpp"
#include "workspace/project_memory.hpp"

namespace bv::brain {
namespace {

using test::repeat;

// Returns the message of a thrown Error, or "(no error)" when the call succeeds. Other exception
// types pass through and fail the test.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// A real engine database, with or without the full-text table.
class MemoryTest : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    // Dropping the table is enough to select the other search path. The check after it confirms
    // that has_fts() agrees, so a run cannot silently test the wrong one.
    if (!GetParam()) c().exec("DROP TABLE project_memory_fts");
    ASSERT_EQ(db::has_fts(c()), GetParam());
  }
  db::Connection& c() { return conn_; }
  std::vector<std::string> titles(const std::vector<MemoryEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.title);
    return out;
  }
  // Reads the first column of the first row, so the query must yield one, as COUNT(*) does.
  std::int64_t count(const std::string& sql) {
    auto st = c().prepare(sql);
    st.step();
    return st.integer(0);
  }
  // Pushes the note's update time back so the listing order does not depend on the clock.
  void age(const std::string& id, int seconds) {
    c().prepare("UPDATE project_memory SET updated_at = datetime('now', ?1) WHERE id = ?2")
        .bind(1, "-" + std::to_string(seconds) + " seconds")
        .bind(2, id)
        .run();
  }

  test::TempDir dir_;
  // Initialization follows declaration order, which matters here: the folder first, then the
  // engine database created in it, then the second connection that the tests use on the same file.
  std::unique_ptr<db::EngineDb> db_ = db::EngineDb::open_in(dir_.path());
  db::Connection conn_ = db::Connection::open(dir_ / "sessions.sqlite3");
};

INSTANTIATE_TEST_SUITE_P(Fts, MemoryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithFts" : "WithoutFts"; });

TEST_P(MemoryTest, AddUpdatesTheSameKindAndTitleInPlace) {
  auto first = add_memory(c(), "/work/app", "decision", "  Use UUIDs ", "first", "agent");
  auto second = add_memory(c(), "/work/app", "decision", "Use UUIDs", "second\n", "user");
  // Title and body are trimmed before they are stored, so "  Use UUIDs " and "Use UUIDs" are one
  // key. The second call keeps id and creation time and replaces body and source.
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_EQ(second.body, "second");
  EXPECT_EQ(second.source, "user");
  EXPECT_EQ(list_memory(c(), "/work/app", std::nullopt).size(), 1u);
  // Same title under another kind or workspace is another note.
  add_memory(c(), "/work/app", "convention", "Use UUIDs", "", "user");
  add_memory(c(), "/work/other", "decision", "Use UUIDs", "", "user");
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_memory"), 3);
  if (GetParam()) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_memory_fts"), 3);
  }

  Json j = second.to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Compared as an ordered list, so the order of the keys in the JSON is fixed as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "workspacePath", "kind", "title", "body", "source", "createdAt",
                                            "updatedAt"}));
}

TEST_P(MemoryTest, RefusalsCountBytesAndComeBeforeTheDatabase) {
  const std::string bad = "Memory needs a title up to 300 characters and a body up to 8,000";
  // The limits count bytes, although the message speaks of characters: "€" takes 3 bytes, so 100
  // of them are exactly the 300 allowed and one more letter is refused. In the body, 4,000 times
  // the 2-byte "é" reaches 8,000 in the same way.
  EXPECT_EQ(add_memory(c(), "/w", "note", repeat("€", 100), "", "user").title.size(), 300u);
  EXPECT_EQ(error_of([&] { add_memory(c(), "/w", "note", repeat("€", 100) + "x", "", "user"); }), bad);
  EXPECT_EQ(add_memory(c(), "/w", "note", "body", repeat("é", 4000), "user").body.size(), 8000u);
  EXPECT_EQ(error_of([&] { add_memory(c(), "/w", "note", "body", repeat("é", 4000) + "x", "user"); }), bad);
  // Space, tab and no-break space are all trimmed, which leaves an empty title.
  EXPECT_EQ(error_of([&] { add_memory(c(), "/w", "note", " \t\u00a0", "b", "user"); }), bad);
  EXPECT_EQ(error_of([&] { add_memory(c(), "/w", "notes", "t", "b", "user"); }), "Unknown memory kind notes");
  // Patterns are accepted only under the shared workspace "*", as the call after this one shows.
  EXPECT_EQ(error_of([&] { add_memory(c(), "/work/app", "pattern", "p", "b", "user"); }),
            "Patterns are generic and stored for all projects; do not attach private code");
  EXPECT_EQ(add_memory(c(), "*", "pattern", "p", "b", "user").workspace_path, "*");
  EXPECT_EQ(error_of([&] { get_memory(c(), "nope"); }), "Query returned no rows");
}

TEST_P(MemoryTest, TheRedactedTitleIsTheLookupKey) {
  const std::string secret = "DATABASE_URL=postgres://u:pw@h/db";
  auto a = add_memory(c(), "/w", "command", secret, "token sk-" + repeat("a", 40), "agent");
  // The label before the equals sign survives and only the value is replaced by the marker.
  EXPECT_EQ(a.title, "DATABASE_URL=" + std::string(redact::kMarker));
  EXPECT_EQ(a.body.find("aaaaaaaa"), std::string::npos);
  // Another secret with the same label lands on the same note.
  auto b = add_memory(c(), "/w", "command", "DATABASE_URL=postgres://x:other@h/db", "b", "agent");
  // Both titles are equal once redacted. Looking up the raw title instead would find no match and
  // create a second note.
  EXPECT_EQ(b.id, a.id);
  EXPECT_EQ(list_memory(c(), "/w", std::string("command")).size(), 1u);
  // Listing an unknown kind gives an empty result, whereas adding one is an error.
  EXPECT_EQ(list_memory(c(), "/w", std::string("unknown")).size(), 0u);
}

TEST_P(MemoryTest, DeleteAndClear) {
  auto a = add_memory(c(), "/w", "note", "a", "", "user");
  add_memory(c(), "/w", "note", "b", "", "user");
  add_memory(c(), "*", "pattern", "shared", "", "builtin");
  c().exec("INSERT INTO project_brain (workspace_path, identity) VALUES ('/w', '{}')");

  delete_memory(c(), a.id);
  EXPECT_EQ(error_of([&] { delete_memory(c(), a.id); }), "Memory entry was not found");
  // Counts the notes removed: only b, because a was deleted before. The project_brain row of the
  // workspace goes too but is not part of the number, and the shared note under "*" stays.
  EXPECT_EQ(clear_memory(c(), "/w"), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_brain"), 0);
  EXPECT_EQ(titles(list_memory(c(), "*", std::nullopt)), std::vector<std::string>{"shared"});
  if (GetParam()) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_memory_fts"), 1);
  }
  EXPECT_EQ(clear_memory(c(), "/w"), 0u);
}

TEST(MemorySearch, TermRules) {
  struct Case {
    std::string query;
    std::vector<std::string> terms;
  };
  // Words are lowercased and split at hyphens and quotes but not at underscores. One- and
  // two-letter words are dropped, so "a to be" leaves nothing and "te" after the quote vanishes.
  // The capital sigma at the end of a word becomes its final form. At most 12 terms are kept, so
  // "thirteen" is lost.
  const Case cases[] = {
      {"a to be", {}},
      {"API-key rotation", {"api", "key", "rotation"}},
      {"Fix CRUD tests", {"fix", "crud", "tests"}},
      {"snake_case über-ÄRGER \"quo\"te", {"snake_case", "über", "ärger", "quo"}},
      {"ΣΊΣΥΦΟΣ 東京都", {"σίσυφος", "東京都"}},
      {"one two three four five six seven eight nine ten eleven twelve thirteen",
       {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve"}},
  };
  for (const auto& c : cases) EXPECT_EQ(search_terms(c.query), c.terms) << c.query;
}

TEST_P(MemoryTest, SearchFindsWorkspaceAndSharedNotesAndHonoursLimits) {
  seed_patterns(c());
  // Matches both search words, so only the filter on the workspace can keep it out of the hits.
  add_memory(c(), "/other", "note", "Webhook signature elsewhere", "", "user");
  auto hits = search_memory(c(), "/w", "webhook signature", 20);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].title, "Webhooks (v1)");
  for (const auto& h : hits) EXPECT_NE(h.workspace_path, "/other");

  for (int i = 0; i < 60; ++i) add_memory(c(), "/w", "note", "limit " + std::to_string(i), "marker", "user");
  // The limit is brought into the range 1 to 50: 0 still returns one note, and 500 returns 50 of
  // the 60 that match.
  EXPECT_EQ(search_memory(c(), "/w", "marker", 0).size(), 1u);
  EXPECT_EQ(search_memory(c(), "/w", "marker", 500).size(), 50u);
  EXPECT_TRUE(search_memory(c(), "/w", "a to be", 20).empty());
  // A query of quotes and operators is only ever terms.
  EXPECT_NO_THROW(search_memory(c(), "/w", "\"marker\" OR NEAR( AND *", 5));
}

TEST_P(MemoryTest, SearchOrder) {
  // Unrelated notes give the terms a weight in the ranking.
  for (int i = 0; i < 12; ++i) add_memory(c(), "/w", "note", "filler " + std::to_string(i), "nothing here", "user");
  auto one = add_memory(c(), "/w", "note", "rotation only", "", "user");
  auto shared_two = add_memory(c(), "*", "pattern", "key rotation shared", "", "builtin");
  auto two = add_memory(c(), "/w", "note", "key rotation", "for the api", "user");
  auto two_old = add_memory(c(), "/w", "note", "older key note", "rotation", "user");
  // Without full-text search, "key rotation" and "older key note" tie on score and workspace, so
  // their order rests on the time alone. The minute's gap settles it.
  age(two_old.id, 60);
  auto hits = titles(search_memory(c(), "/w", "key rotation", 20));
  if (GetParam()) {
    // bm25: the notes holding both terms rank above the one holding one; the shared
    // note is ranked among the workspace's.
    ASSERT_EQ(hits.size(), 4u);
    EXPECT_EQ(hits.back(), "rotation only");
    // The search stops before the last hit, so end() - 1 is also the value for not found.
    EXPECT_NE(std::find(hits.begin(), hits.end() - 1, "key rotation shared"), hits.end() - 1);
    // Repeating a term raises a note's rank.
    add_memory(c(), "/w", "note", "rotation rotation rotation key", "key key rotation", "user");
    EXPECT_EQ(titles(search_memory(c(), "/w", "key rotation", 1)),
              std::vector<std::string>{"rotation rotation rotation key"});
  } else {
    // Score, then workspace before shared, then newer before older.
    EXPECT_EQ(hits, (std::vector<std::string>{"key rotation", "older key note", "key rotation shared",
                                              "rotation only"}));
  }
}

TEST_P(MemoryTest, CompactFoldsTheOldestSummariesOnce) {
  for (int i = 0; i < 25; ++i) {
    auto n = add_memory(c(), "/w", "session_summary", "S" + std::to_string(i), "line " + std::to_string(i) + "\nmore",
                        "agent");
    // S0 becomes 100 seconds old and S24 76, so a lower number is older, although all were added
    // at nearly the same moment.
    age(n.id, 100 - i);
  }
  // 25 summaries less the 20 to keep leaves the five oldest, S0 to S4.
  EXPECT_EQ(compact(c(), "/w", 20), 5u);
  EXPECT_EQ(list_memory(c(), "/w", std::string("session_summary")).size(), 20u);
  auto arch = list_memory(c(), "/w", std::string("architecture"));
  ASSERT_EQ(arch.size(), 1u);
  EXPECT_EQ(arch[0].title, "Compacted session history");
  EXPECT_EQ(arch[0].source, "compaction");
  // The store trims the final line break.
  EXPECT_EQ(arch[0].body, "- S0: line 0\n- S1: line 1\n- S2: line 2\n- S3: line 3\n- S4: line 4");
  EXPECT_EQ(compact(c(), "/w", 20), 0u);
  if (GetParam()) {
    // The 20 summaries kept plus the one architecture note. The folded summaries must have left
    // the index as well.
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_memory_fts"), 21);
  }
}

TEST_P(MemoryTest, CompactKeepsEverySummaryWhoseLineDidNotFit) {
  // 600-byte lines: only 11 fit the 7,000-byte fold; the rest must survive.
  const std::string line = repeat("€", 250);
  for (int i = 0; i < 30; ++i) {
    auto n = add_memory(c(), "/w", "session_summary", "T" + std::to_string(i), line, "agent");
    age(n.id, 100 - i);
  }
  // A folded line keeps 200 of the 250 characters, so "- T0: " with its text and line break is 607
  // bytes, and 608 from T10 on. Eleven lines come to 6,678 bytes and a twelfth would make 7,286.
  // Only summaries whose line went in are deleted.
  EXPECT_EQ(compact(c(), "/w", 0), 11u);
  EXPECT_EQ(list_memory(c(), "/w", std::string("session_summary")).size(), 19u);
  // The earlier history plus the next fold is over 8,000 bytes though under 7,900
  // characters; the newest part is kept and nothing is lost without its line.
  EXPECT_EQ(compact(c(), "/w", 0), 11u);
  EXPECT_EQ(compact(c(), "/w", 0), 8u);
  EXPECT_EQ(list_memory(c(), "/w", std::string("session_summary")).size(), 0u);
  auto arch = list_memory(c(), "/w", std::string("architecture"));
  ASSERT_EQ(arch.size(), 1u);
  EXPECT_LE(arch[0].body.size(), kMaxBodyBytes);
  // Shortening the history by bytes could cut a 3-byte "€" in two, so the cut has to fall between
  // characters.
  EXPECT_TRUE(utf8::is_valid(arch[0].body));
  EXPECT_TRUE(arch[0].body.ends_with("- T29: " + repeat("€", 200))) << arch[0].body.substr(arch[0].body.size() - 50);
}

TEST_P(MemoryTest, SeedingAddsOnlyMissingPatterns) {
  seed_patterns(c());
  auto patterns = list_memory(c(), "*", std::string("pattern"));
  ASSERT_EQ(patterns.size(), 12u);
  for (const auto& p : patterns) EXPECT_EQ(p.source, "builtin");
  auto jwt = std::find_if(patterns.begin(), patterns.end(), [](auto& p) { return p.title == "JWT auth (v1)"; });
  ASSERT_NE(jwt, patterns.end());
  // Edits the note directly in the table and leaves its title alone, which is what the next
  // seeding has to recognize it by.
  c().prepare("UPDATE project_memory SET body = 'edited' WHERE id = ?1").bind(1, jwt->id).run();
  auto crud = std::find_if(patterns.begin(), patterns.end(), [](auto& p) { return p.title == "CRUD endpoint (v1)"; });
  ASSERT_NE(crud, patterns.end());
  delete_memory(c(), crud->id);
  seed_patterns(c());
  seed_patterns(c());
  // The deleted CRUD pattern is back, the second seeding added no duplicates, and the edited JWT
  // note was not overwritten.
  EXPECT_EQ(list_memory(c(), "*", std::string("pattern")).size(), 12u);
  EXPECT_EQ(get_memory(c(), jwt->id).body, "edited");
}

}  // namespace
}  // namespace bv::brain

namespace bv::brain {
namespace {

// A note and its full-text row change together: when the index write fails,
// the note table is left as it was.
TEST(MemoryAtomicity, AFailingIndexWriteLeavesTheNotesUnchanged) {
  test::TempDir dir;
  auto db = db::EngineDb::open_in(dir.path());
  db->with([](db::Connection& c) {
    auto kept = add_memory(c, "/w", "note", "kept", "", "user");
    // An index table that refuses the row written after the note.
    c.exec("DROP TABLE project_memory_fts; CREATE TABLE project_memory_fts (id TEXT, workspace_path TEXT)");
    EXPECT_THROW(add_memory(c, "/w", "note", "new", "", "user"), Error);
    // Covers the path that updates an existing note, where the old body has to come back, besides
    // the one that inserts.
    EXPECT_THROW(add_memory(c, "/w", "note", "kept", "changed", "user"), Error);
    auto list = list_memory(c, "/w", std::nullopt);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].body, "");

    // An index that refuses every delete (its rows are found by rowid, which any table has).
    c.exec("DROP TABLE project_memory_fts; CREATE VIEW project_memory_fts AS SELECT 1 AS other");
    EXPECT_THROW(delete_memory(c, kept.id), Error);
    EXPECT_THROW(clear_memory(c, "/w"), Error);
    EXPECT_EQ(list_memory(c, "/w", std::nullopt).size(), 1u);
    // No savepoint is left open behind a failure.
    EXPECT_NO_THROW(c.exec("BEGIN; COMMIT;"));
  });
}

}  // namespace
}  // namespace bv::brain

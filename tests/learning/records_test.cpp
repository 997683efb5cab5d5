/*
 * Checks how record() turns a finished task into a learning_records row and how list_records()
 * reads the rows back. The fixture gives each test its own Machine, and its two helpers run both
 * calls on that machine's database. The tests go from the settings that allow a record at all,
 * through the exact outcome words and the treatment of long or secret texts, to the order and size
 * of a listing. No role certificate is set up here, because record() goes by the settings struct
 * it is handed.
 */
#include "learning/record.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/redact.hpp"
#include "core/utf8.hpp"
#include "learning/machines.hpp"
#include "models/prompts.hpp"

namespace bv::learning {
namespace {

settings::EngineSettings settings_with(const std::string& role, bool learning) {
  settings::EngineSettings s;
  s.node_role = role;
  s.continuous_learning = learning;
  return s;
}

TaskOutcome outcome_of(const std::string& outcome) {
  // The initializer is positional, so a field added or moved in TaskOutcome shifts these values;
  // the sixth one is the outcome under test.
  return TaskOutcome{"obj-1", "task-1", "/ws", "qwen", "fast", outcome, "PASS", "", "accepted", "Did it"};
}

struct Records : ::testing::Test {
  test::Machine m;
  const settings::EngineSettings owner = settings_with("owner", true);

  std::optional<std::string> record_one(const settings::EngineSettings& s, const TaskOutcome& o) {
    return m.with([&](db::Connection& c) { return record(c, s, o); });
  }
  std::vector<LearningRecord> list(std::uint32_t limit) {
    return m.with([&](db::Connection& c) { return list_records(c, limit); });
  }
};

// The settings are looked at before the outcome: "Accepted" makes record() throw for an owner, yet
// here it gives nullopt like the valid words. The role "Owner" shows that case matters.
TEST_F(Records, NothingIsKeptOffTheOwnerNodeOrWithLearningOff) {
  for (const auto& s : {settings_with("team", true), settings_with("unconfigured", true), settings_with("owner", false),
                        settings_with("Owner", true)})
    for (const char* outcome : {"accepted", "failed", "Accepted", "nonsense"})
      EXPECT_EQ(record_one(s, outcome_of(outcome)), std::nullopt) << s.node_role << " " << outcome;
  EXPECT_EQ(m.count("SELECT COUNT(*) FROM learning_records"), 0);
}

TEST_F(Records, OutcomesAreCheckedExactly) {
  for (const char* outcome : {"Accepted", "ACCEPTED", "success", "", "failed "}) {
    try {
      record_one(owner, outcome_of(outcome));
      // Reached only when record() did not throw.
      ADD_FAILURE() << outcome;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Unknown learning outcome");
    }
  }
  EXPECT_EQ(m.count("SELECT COUNT(*) FROM learning_records"), 0);
  for (const char* outcome : {"failed", "accepted", "rejected", "corrected"})
    EXPECT_TRUE(record_one(owner, outcome_of(outcome))) << outcome;
  EXPECT_EQ(m.count("SELECT COUNT(*) FROM learning_records"), 4);
}

TEST_F(Records, StoredAsGivenWithRedactedTextsCutByCharacters) {
  const std::string kanji = "\xE6\xBC\xA2";
  const std::string secret = "sk-" + std::string(20, 'x');
  TaskOutcome o = outcome_of("corrected");
  o.objective_id = std::nullopt;
  o.task_id = std::nullopt;
  o.workspace_path = "/home/u/My Project";
  o.role = "";
  o.validation = std::string(10000, 'v');
  o.review = test::repeat(kanji, 9000);
  // A secret in the first 4,000 characters, and one the cut after redaction falls into.
  o.summary = "key " + secret + " " + std::string(3966, 's') + " then " + secret;
  o.human_decision = "accepted_manually";
  auto id = record_one(owner, o);
  ASSERT_TRUE(id);

  auto rows = list(10);
  ASSERT_EQ(rows.size(), 1u);
  const LearningRecord& r = rows[0];
  EXPECT_EQ(r.id, *id);
  EXPECT_EQ(r.objective_id, std::nullopt);
  EXPECT_EQ(r.task_id, std::nullopt);
  EXPECT_EQ(m.count("SELECT COUNT(*) FROM learning_records WHERE objective_id IS NULL AND task_id IS NULL"), 1);
  EXPECT_EQ(r.validation, std::string(8000, 'v'));
  // Each of these characters takes three bytes, so the 4,000 kept ones fill 12,000 bytes; a cut by
  // bytes would keep far fewer.
  EXPECT_EQ(r.review, test::repeat(kanji, 4000));
  const std::string redacted = redact::redact(o.summary);
  EXPECT_EQ(r.summary, std::string(utf8::take_chars(redacted, 4000)));
  EXPECT_EQ(r.summary.find(secret), std::string::npos);
  EXPECT_EQ(r.summary.rfind("key <REDACTED_PRESENT> ", 0), 0u) << r.summary.substr(0, 40);
  EXPECT_EQ(utf8::char_count(r.summary), 4000u);
  // Redaction runs first, then the cut. "key ", the 18-character marker and a space make 23, the
  // 3,966 letters bring it to 3,989 and " then " to 3,995, which leaves five characters of the
  // second marker.
  EXPECT_EQ(r.summary.substr(r.summary.size() - 11), " then <REDA");
  EXPECT_EQ(r.workspace_path, "/home/u/My Project");
  EXPECT_EQ(r.human_decision, "accepted_manually");
  EXPECT_EQ(r.prompt_version, prompts::fingerprint());
  EXPECT_EQ(r.outcome, "corrected");

  Json j = r.to_json();
  EXPECT_TRUE(j["objectiveId"].is_null());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The keys are compared in order, so moving a field in to_json() fails here even when its value
  // is right.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "objectiveId", "taskId", "workspacePath", "model", "role", "outcome",
                                            "validation", "review", "humanDecision", "promptVersion", "summary",
                                            "createdAt"}));
}

TEST_F(Records, ListingKeepsInsertionOrderAndClampsItsLimit) {
  std::vector<std::string> ids;
  m.with([&](db::Connection& c) {
    db::Transaction tx(c);
    // One row more than the largest listing, so that the cap of 500 leaves something out.
    for (int i = 0; i < 501; ++i) ids.push_back(*record(c, owner, outcome_of("accepted")));
    tx.commit();
  });
  struct Case {
    std::uint32_t limit;
    std::size_t rows;
  };
  for (const Case& c : std::vector<Case>{{0, 1}, {1, 1}, {200, 200}, {500, 500}, {1000, 500}}) {
    auto rows = list(c.limit);
    ASSERT_EQ(rows.size(), c.rows) << c.limit;
    // Written within the same second: the row order decides, newest first.
    EXPECT_EQ(rows.front().id, ids.back()) << c.limit;
    // The oldest row of the page: with 501 ids a limit of 200 ends at ids[301], and a limit of
    // 1000, cut to 500, at ids[1].
    EXPECT_EQ(rows.back().id, ids[ids.size() - c.rows]) << c.limit;
  }
}

}  // namespace
}  // namespace bv::learning

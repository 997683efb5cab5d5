/*
 * Checks the owner rules on a real database file: listing them, building the active text and
 * version digest, reading and writing them as JSON, and replacing them by restore or rollback. The
 * fixture sends work through one Machine, and tests set the table up with restore, which replaces
 * its whole content. Snapshots form a stack: snapshot adds the current rules, and rollback_last
 * puts the newest set back and removes it. Failure tests compare a full text dump of the tables
 * before and after, so a partly applied change would show.
 */
#include "learning/rules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "core/error.hpp"
#include "core/hash.hpp"
#include "learning/learning_state.hpp"
#include "learning/machines.hpp"

namespace bv::learning {
namespace {

// Source and creation time are fixed so that lists built separately compare equal as text. The
// body comes last here, unlike in the struct, so that it can be left out.
OwnerRule rule(std::string id, std::string kind, std::string name, std::int64_t version, bool active = true,
               std::string body = "body") {
  return OwnerRule{std::move(id), std::move(kind), std::move(name), std::move(body), version, active, "owner",
                   "2026-01-02 03:04:05"};
}

using test::error_of;

// Each test gets its own Machine and so its own database; changes such as renaming a table cannot
// reach another test.
struct OwnerRules : ::testing::Test {
  test::Machine m;

  template <typename F>
  decltype(auto) with(F&& f) {
    return m.with(std::forward<F>(f));
  }
  void restore(const std::vector<OwnerRule>& rules) {
    with([&](db::Connection& c) { restore_rules(c, rules); });
  }
  // The dump includes rowids, so rows that were deleted and reinserted with equal values but new
  // rowids would still count as a change.
  std::string state() {
    return with([](db::Connection& c) { return test::learning_state(c); });
  }
};

TEST_F(OwnerRules, EmptyTableHasNoTextAndTheDigestOfNothing) {
  with([](db::Connection& c) {
    EXPECT_TRUE(list_rules(c, RuleFilter::All).empty());
    EXPECT_EQ(active_rules_text(c), "");
    // These are the first 12 hex digits of the SHA-256 of empty input: with no active rules there
    // is nothing to hash, yet the version is still a regular digest.
    EXPECT_EQ(rules_version(c), "e3b0c44298fc");
  });
}

TEST_F(OwnerRules, VersionDigestsActiveRulesAndTextLeavesOutProfiles) {
  restore({rule("r1", "rule", "b", 1), rule("r2", "rule", "a", 1, false), rule("r3", "rule", "a", 2)});
  with([](db::Connection& c) {
    // The digest input is kind:name:version for each active rule, sorted and joined by bars, cut
    // to 12 hex digits. The inactive r2 is left out, and a comes before b although b was inserted
    // first. Bodies are not part of it, so a changed body needs a new version number to be
    // noticed.
    EXPECT_EQ(rules_version(c), hash::sha256_hex("rule:a:2|rule:b:1").substr(0, 12));
    EXPECT_EQ(active_rules_text(c), "- [rule a v2] body\n- [rule b v1] body");
  });

  restore({rule("r1", "rule", "b", 1, true, "Run the tests first"), rule("p1", "model_profile", "fast", 3),
           rule("s1", "skill", "deploy", 1, true, "Line one\nline two"), rule("s0", "skill", "old", 1, false)});
  with([](db::Connection& c) {
    // The model profile counts towards the digest but gets no line in the text, so changing a
    // profile's version alters the digest while the text stays the same.
    EXPECT_EQ(rules_version(c), hash::sha256_hex("model_profile:fast:3|rule:b:1|skill:deploy:1").substr(0, 12));
    EXPECT_EQ(active_rules_text(c), "- [rule b v1] Run the tests first\n- [skill deploy v1] Line one\nline two");
  });
}

TEST_F(OwnerRules, ListingIsByKindNameAndVersionWithEveryVersion) {
  // Inserted out of order on purpose, with ids that name the expected place: the kind rule sorts
  // before skill, B before x, and the versions of x run 1, 2, 3.
  restore({rule("3", "rule", "x", 3, true), rule("1", "rule", "x", 1, false), rule("s", "skill", "a", 1),
           rule("B", "rule", "B", 1), rule("2", "rule", "x", 2, false)});
  with([](db::Connection& c) {
    std::vector<std::string> ids;
    for (const auto& r : list_rules(c, RuleFilter::All)) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"B", "1", "2", "3", "s"}));
    ids.clear();
    for (const auto& r : list_rules(c, RuleFilter::ActiveOnly)) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"B", "3", "s"}));
  });
}

TEST_F(OwnerRules, AnUnreadableTableCountsAsNoRules) {
  with([](db::Connection& c) {
    // Renaming the table makes the queries against it fail. The text and the digest fall back to
    // their empty results, while list_rules throws, so only the latter can tell an unreadable
    // table from an empty one.
    c.exec("ALTER TABLE owner_rules RENAME TO owner_rules_gone");
    EXPECT_EQ(active_rules_text(c), "");
    EXPECT_EQ(rules_version(c), "e3b0c44298fc");
    EXPECT_THROW(list_rules(c, RuleFilter::All), Error);
  });
}

TEST(RuleList, WritesCompactlyAndReadsBack) {
  std::vector<OwnerRule> rules{rule("a", "rule", "n\"q", 7, false, "line\nnext"), rule("b", "skill", "s", 1)};
  const std::string text = write_rule_list(rules);
  // The exact text fixes the key order, the absence of spaces and the escaping of quotes and line
  // breaks. Outer whitespace is accepted on reading but not kept when the list is written again.
  EXPECT_EQ(text,
            R"([{"id":"a","kind":"rule","name":"n\"q","body":"line\nnext","version":7,"active":false,)"
            R"("source":"owner","createdAt":"2026-01-02 03:04:05"},{"id":"b","kind":"skill","name":"s","body":"body",)"
            R"("version":1,"active":true,"source":"owner","createdAt":"2026-01-02 03:04:05"}])");
  auto back = read_rule_list("  " + text + "\n");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(write_rule_list(back), text);
  EXPECT_EQ(read_rule_list("[]").size(), 0u);
}

TEST(RuleList, StrictReaderRefusesWhatItsWriterNeverMakes) {
  const std::string good =
      R"("id":"a","kind":"rule","name":"n","body":"b","version":2,"active":true,"source":"owner","createdAt":"t")";
  // Swaps one value in the good text. The old value ends at the next comma followed by a quote:
  // for version that is just before "active", and for the last key, createdAt, it is the end of
  // the string. The key must occur in the good text.
  auto with_field = [&](const std::string& key, const std::string& value) {
    std::string s = good;
    const std::string from = "\"" + key + "\":";
    auto at = s.find(from);
    auto end = s.find(",\"", at + 1);
    if (end == std::string::npos) end = s.size();
    return "[{" + s.substr(0, at) + from + value + s.substr(end) + "}]";
  };
  struct Case {
    std::string text;
    std::string error;  // a part of the message
  };
  // Numbers are not converted: 2.0 and "2" are both refused as versions, and 9223372036854775808
  // is one more than a signed 64-bit integer holds. The empty message for []x matches any error,
  // so that case only demands that reading fails.
  const std::vector<Case> refused = {
      {with_field("active", "1"), "for field `active`"},
      {"[{" + good.substr(0, good.find(",\"createdAt\"")) + "}]", "missing field `createdAt`"},
      {"[{" + good + ",\"name\":\"again\"}]", "duplicate"},
      {with_field("version", "2.0"), "for field `version`"},
      {with_field("version", "\"2\""), "for field `version`"},
      {with_field("version", "9223372036854775808"), "for field `version`"},
      {with_field("id", "null"), "for field `id`"},
      {"[]x", ""},
      {"{}", "expected a sequence"},
      {"[1]", "expected struct OwnerRule"},
  };
  for (const auto& c : refused) {
    std::string err = error_of([&] { read_rule_list(c.text); });
    EXPECT_NE(err, "<no error>") << c.text;
    EXPECT_NE(err.find(c.error), std::string::npos) << c.text << " gave " << err;
  }
  // Keys beyond a rule's own are ignored; the largest version still fits.
  auto ok = read_rule_list(with_field("version", "9223372036854775807").replace(1, 1, "{\"extra\":[1],"));
  // Index 1 of the text is the opening brace, so the replacement put the unknown key in front of
  // id, where the reader has to skip a nested array before it meets a known field.
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].version, std::numeric_limits<std::int64_t>::max());
}

TEST_F(OwnerRules, FailedRestoreLeavesThePreviousRulesAsTheyWere) {
  restore({rule("keep1", "rule", "a", 1, false), rule("keep2", "rule", "a", 2)});
  const std::string before = state();
  // Both lists start with a valid rule, so the constraint fails after something has already been
  // inserted: on the repeated id in the first list, on the kind macro in the second. Only undoing
  // the whole restore brings the old rows back.
  const std::vector<std::vector<OwnerRule>> bad = {
      {rule("new", "rule", "x", 1), rule("dup", "rule", "y", 1), rule("dup", "skill", "z", 1)},
      {rule("new", "rule", "x", 1), rule("odd", "macro", "y", 1)},
  };
  for (const auto& list : bad) {
    std::string err = error_of([&] { restore(list); });
    EXPECT_NE(err.find("constraint failed"), std::string::npos) << err;
    EXPECT_EQ(state(), before);
  }
  // An empty list is a valid restore and clears the table.
  restore({});
  with([](db::Connection& c) { EXPECT_TRUE(list_rules(c, RuleFilter::All).empty()); });
}

TEST_F(OwnerRules, RollbackRestoresSnapshotsNewestFirstExactlyAsTaken) {
  std::vector<OwnerRule> first{rule("a1", "rule", "a", 1, false), rule("a2", "rule", "a", 2)};
  // Values other than the helper's defaults show that a rollback brings back the stored source and
  // time instead of stamping new ones.
  first[0].source = "promoted";
  first[0].created_at = "2025-05-05 05:05:05";
  restore(first);
  with([](db::Connection& c) { snapshot(c, "before promoting a"); });
  restore({rule("b1", "skill", "b", 1)});
  with([](db::Connection& c) { snapshot(c, "before update 1.4.0"); });
  restore({rule("c1", "rule", "c", 9)});

  with([&](db::Connection& c) {
    // The first rollback drops c1 and returns to b1, the second returns to the two versions of a,
    // and the third has no snapshot left.
    EXPECT_EQ(rollback_last(c, "owner"), "before update 1.4.0");
    EXPECT_EQ(write_rule_list(list_rules(c, RuleFilter::All)), write_rule_list({rule("b1", "skill", "b", 1)}));
    EXPECT_EQ(rollback_last(c, "owner"), "before promoting a");
    EXPECT_EQ(write_rule_list(list_rules(c, RuleFilter::All)), write_rule_list(first));
    EXPECT_EQ(error_of([&] { rollback_last(c, "owner"); }), "No snapshot to roll back to");
  });
}

TEST_F(OwnerRules, RollbackRefusedOrFailingChangesNothing) {
  restore({rule("a1", "rule", "a", 1)});
  with([](db::Connection& c) { snapshot(c, "before promoting a"); });
  // The current rules differ from the snapshot in a1's active flag and in the extra a2, so even a
  // partial rollback would alter the dump.
  restore({rule("a1", "rule", "a", 1, false), rule("a2", "rule", "a", 2)});
  const std::string before = state();

  // The role has to match owner exactly; a different case or an empty string is refused like any
  // other role.
  for (const char* role : {"team", "unconfigured", "Owner", ""})
    EXPECT_EQ(error_of([&] { with([&](db::Connection& c) { rollback_last(c, role); }); }),
              "Only the Owner Node manages rule snapshots");
  EXPECT_EQ(state(), before);

  // A failure at each statement of the rollback: clearing the rules, inserting one,
  // consuming the snapshot.
  for (auto [event, table] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", "owner_rules"}, {"INSERT", "owner_rules"}, {"DELETE", "rule_snapshots"}}) {
    // The trigger is temporary and belongs to this connection, so it is created and dropped inside
    // one call. error_of turns the exception into text, which lets the drop run before the next
    // round reuses the trigger name. The last round fails after the rules have been replaced, so
    // that replacement must be undone too.
    std::string err = with([&](db::Connection& c) {
      test::fail_on(c, event, table);
      std::string e = error_of([&] { rollback_last(c, "owner"); });
      test::stop_failing(c);
      return e;
    });
    EXPECT_EQ(err, "injected failure") << event << " " << table;
    EXPECT_EQ(state(), before) << event << " " << table;
  }

  // This snapshot is now the newest, and its text is valid JSON that holds no usable rule.
  // Rollback stops with the reader's error; it neither removes the row nor moves on to the older
  // snapshot beneath it.
  with([](db::Connection& c) { c.exec("INSERT INTO rule_snapshots (id, label, rules) VALUES ('x', 'bad', '[{}]')"); });
  const std::string with_bad = state();
  EXPECT_EQ(error_of([&] { with([](db::Connection& c) { rollback_last(c, "owner"); }); }), "missing field `id`");
  EXPECT_EQ(state(), with_bad);
}

}  // namespace
}  // namespace bv::learning

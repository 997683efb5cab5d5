/*
 * Drives a rule candidate through its whole life on a test database: proposed, benchmarked,
 * promoted into a versioned owner rule, and rolled back. The order matters, because promotion is
 * refused until a passing benchmark is stored, so most promotion tests start from the passing()
 * helper. Refusals are compared by exact error text. Where a refusal or failure must leave no
 * trace, the test takes state() before and after and expects equal text.
 */
#include "learning/candidates.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/error.hpp"
#include "learning/learning_state.hpp"
#include "learning/machines.hpp"

namespace bv::learning {
namespace {

using test::error_of;

struct Candidates : ::testing::Test {
  test::Machine m;
  settings::EngineSettings owner;

  // promote() reads the role from the settings, while propose_candidate() takes it as a string, so
  // the two have to agree on "owner" here.
  Candidates() { owner.node_role = "owner"; }

  // decltype(auto) hands back exactly what m.with returns, so the same helper serves lambdas that
  // give a row and lambdas that give nothing.
  template <typename F>
  decltype(auto) with(F&& f) {
    return m.with(std::forward<F>(f));
  }
  RuleCandidate propose(const std::string& kind, const std::string& name, const std::string& body) {
    return with([&](db::Connection& c) { return propose_candidate(c, "owner", kind, name, body, std::nullopt); });
  }
  // Four runs, no regressions and 0.75 against a baseline of 0.5 meet the pass rule, so the
  // returned row is already "benchmarked" and can be promoted.
  RuleCandidate passing(const std::string& kind, const std::string& name, const std::string& body = "Do it") {
    auto cand = propose(kind, name, body);
    return with([&](db::Connection& c) { return record_benchmark(c, cand.id, 4, {}, 0.5, 0.75); });
  }
  OwnerRule promote_it(const std::string& id, Approval approval = Approval::Explicit) {
    return with([&](db::Connection& c) { return promote(c, owner, id, approval); });
  }
  // The promoted rule is dropped and only the error text comes back, which is "<no error>" when
  // the promotion went through.
  std::string promote_error(const std::string& id, Approval approval, const settings::EngineSettings& s) {
    return error_of([&] { with([&](db::Connection& c) { promote(c, s, id, approval); }); });
  }
  std::string state() {
    return with([](db::Connection& c) { return test::learning_state(c); });
  }
};

TEST_F(Candidates, ProposalLimitsAndRefusals) {
  const std::string kanji = "\xE6\xBC\xA2";
  struct Case {
    std::string role, kind, name, body, error;  // error empty: accepted
  };
  // Lengths count characters, not bytes: 3000 three-byte kanji make 9000 bytes and are accepted,
  // while 8001 of them are refused. The padded name has 201 characters before trimming and 199
  // after, and is refused. The ideographic space counts as blank. The last row is wrong in role,
  // kind and body, yet gets the role error, so the role is checked first.
  const std::vector<Case> cases = {
      {"owner", "rule", std::string(200, 'n'), std::string(8000, 'b'), ""},
      {"owner", "skill", "n", test::repeat(kanji, 3000), ""},
      {"owner", "model_profile", "n", "b", ""},
      {"owner", "rule", std::string(201, 'n'), "b", std::string(kBadCandidateText)},
      {"owner", "rule", "n", std::string(8001, 'b'), std::string(kBadCandidateText)},
      {"owner", "rule", "n", test::repeat(kanji, 8001), std::string(kBadCandidateText)},
      // The limit applies before trimming.
      {"owner", "rule", " " + std::string(199, 'n') + " ", "b", std::string(kBadCandidateText)},
      {"owner", "rule", "   ", "b", std::string(kBadCandidateText)},
      {"owner", "rule", "n", "\n\t \xE3\x80\x80", std::string(kBadCandidateText)},
      {"owner", "rule", "", "b", std::string(kBadCandidateText)},
      {"owner", "Rule", "n", "b", std::string(kBadCandidateKind)},
      {"owner", "macro", "n", "b", std::string(kBadCandidateKind)},
      {"owner", "rule", "n", "Use the key sk-" + std::string(16, 'x') + " for the API", std::string(kCandidateSecret)},
      {"team", "rule", "n", "b", std::string(kNotOwnerForCandidates)},
      {"unconfigured", "Rule", "n", "", std::string(kNotOwnerForCandidates)},
  };
  int stored = 0;
  for (const auto& c : cases) {
    std::string err = error_of([&] {
      with([&](db::Connection& conn) { propose_candidate(conn, c.role, c.kind, c.name, c.body, std::nullopt); });
    });
    if (c.error.empty()) {
      EXPECT_EQ(err, "<no error>") << c.kind << " " << c.name.size();
      ++stored;
    } else {
      EXPECT_EQ(err, c.error) << c.kind << " " << c.name.size() << " " << c.body.size();
    }
  }
  // A refused proposal must not leave a row behind, so the table holds just the accepted ones.
  EXPECT_EQ(m.count("SELECT COUNT(*) FROM rule_candidates"), stored);
}

TEST_F(Candidates, StoredTrimmedWithDefaultsAndReadBack) {
  auto c = with([](db::Connection& conn) {
    return propose_candidate(conn, "owner", "skill", "  Deploy \n", "\tRun make deploy.  ", std::string("rec-1"));
  });
  EXPECT_EQ(c.name, "Deploy");
  EXPECT_EQ(c.body, "Run make deploy.");
  EXPECT_EQ(c.status, "candidate");
  EXPECT_EQ(c.source_record, "rec-1");
  EXPECT_FALSE(c.benchmark);
  Json j = c.to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Walking the object yields the keys in the order it holds them, so this fixes their order as
  // well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "name", "body", "sourceRecord", "status", "benchmark",
                                            "createdAt"}));
  EXPECT_EQ(error_of([&] { with([](db::Connection& conn) { get_candidate(conn, "missing"); }); }),
            "Candidate was not found");
  // A damaged benchmark text reads as none.
  with([&](db::Connection& conn) {
    // Plain SQL puts the broken JSON in place, going round record_benchmark. The row must still
    // load, with only the benchmark missing.
    conn.prepare("UPDATE rule_candidates SET benchmark = '{oops' WHERE id = ?1").bind(1, c.id).run();
    EXPECT_FALSE(get_candidate(conn, c.id).benchmark);
  });
}

TEST_F(Candidates, ListingGivesTheTwoHundredNewestNewestFirst) {
  std::vector<std::string> ids;
  with([&](db::Connection& conn) {
    for (int i = 0; i < 250; ++i)
      ids.push_back(propose_candidate(conn, "owner", "rule", "r" + std::to_string(i), "b", std::nullopt).id);
  });
  auto listed = with([](db::Connection& conn) { return list_candidates(conn); });
  ASSERT_EQ(listed.size(), 200u);
  // Of r0 to r249 the newest is index 249, and the two hundredth from the end is 249 - 199 = 50.
  // The rows are written in one quick loop, so their times may tie and the order must still hold.
  EXPECT_EQ(listed.front().id, ids[249]);
  EXPECT_EQ(listed.back().id, ids[50]);
}

TEST_F(Candidates, BenchmarkPassRule) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::uint64_t runs;
    std::vector<std::string> regressions;
    double baseline, candidate;
    bool passed;
  };
  // The candidate may fall short of the baseline by a tiny rounding margin: 1e-10 passes and 1e-8
  // does not. A rate that is NaN fails on either side, zero runs fail even at 1.0 against 0.0, and
  // a single regression outweighs a better rate.
  const std::vector<Case> cases = {
      {"equal rates", 5, {}, 0.6, 0.6, true},
      {"better", 5, {}, 0.2, 0.8, true},
      {"no runs", 0, {}, 0.0, 1.0, false},
      {"1e-10 below", 5, {}, 0.5, 0.5 - 1e-10, true},
      {"1e-8 below", 5, {}, 0.5, 0.5 - 1e-8, false},
      {"NaN candidate", 5, {}, 0.5, nan, false},
      {"NaN baseline", 5, {}, nan, 0.5, false},
      {"one regression", 5, {"case-3"}, 0.2, 1.0, false},
  };
  for (const auto& c : cases) {
    auto cand = propose("rule", c.what, "b");
    auto after = with([&](db::Connection& conn) {
      return record_benchmark(conn, cand.id, c.runs, c.regressions, c.baseline, c.candidate);
    });
    EXPECT_EQ(after.status, c.passed ? "benchmarked" : "rejected") << c.what;
    // A failed benchmark is stored as well, so the verdict can be read from the status and from
    // the JSON. The assertion guards the dereference below.
    ASSERT_TRUE(after.benchmark) << c.what;
    EXPECT_EQ((*after.benchmark)["passed"], c.passed) << c.what;
  }
}

TEST_F(Candidates, BenchmarkTextKeysInByteOrder) {
  auto cand = propose("rule", "n", "b");
  with([&](db::Connection& conn) {
    record_benchmark(conn, cand.id, 3, {"b-case", "a-case"}, 0.5, std::numeric_limits<double>::infinity());
    auto st = conn.prepare("SELECT benchmark, status FROM rule_candidates WHERE id = ?1");
    st.bind(1, cand.id);
    ASSERT_TRUE(st.step());
    // The object keys are sorted, but the regressions stay in the order given. Infinity has no
    // JSON form and is written as null, and it fails although it is above the baseline.
    EXPECT_EQ(st.text(0),
              R"({"baselineSuccess":0.5,"candidateSuccess":null,"passed":false,"regressions":["b-case","a-case"],"runs":3})");
    EXPECT_FALSE(st.step());
    // A later benchmark replaces the verdict, whatever the status.
    conn.exec("UPDATE rule_candidates SET status = 'promoted'");
    EXPECT_EQ(record_benchmark(conn, cand.id, 3, {}, 0.1, 0.9).status, "benchmarked");
    EXPECT_EQ(error_of([&] { record_benchmark(conn, "nope", 1, {}, 1, 1); }), "Candidate was not found");
  });
  EXPECT_EQ(m.count("SELECT COUNT(*) FROM rule_candidates WHERE id = 'nope'"), 0);
}

TEST_F(Candidates, PromotionCountsVersionsPerNameAndKind) {
  auto a1 = promote_it(passing("rule", "style", "Two spaces").id);
  EXPECT_EQ(a1.version, 1);
  EXPECT_EQ(a1.source, "promoted");
  EXPECT_TRUE(a1.active);
  auto skill = promote_it(passing("skill", "style", "A skill").id);
  EXPECT_EQ(skill.version, 1);
  auto second = passing("rule", "style", "Four spaces");
  auto a2 = promote_it(second.id);
  EXPECT_EQ(a2.version, 2);
  // Promoted twice: a further version and a further snapshot.
  auto a3 = promote_it(second.id);
  EXPECT_EQ(a3.version, 3);
  EXPECT_EQ(a3.body, "Four spaces");
  EXPECT_EQ(with([&](db::Connection& c) { return get_candidate(c, second.id).status; }), "promoted");

  with([](db::Connection& c) {
    std::vector<std::string> rows;
    for (const auto& r : list_rules(c, RuleFilter::All))
      rows.push_back(r.kind + " " + r.name + " v" + std::to_string(r.version) + (r.active ? " active" : ""));
    EXPECT_EQ(rows, (std::vector<std::string>{"rule style v1", "rule style v2", "rule style v3 active",
                                              "skill style v1 active"}));
    EXPECT_EQ(active_rules_text(c), "- [rule style v3] Four spaces\n- [skill style v1] A skill");
  });
  // The label carries the name without the kind, so the skill's snapshot counts too: three for the
  // rule and one for the skill.
  EXPECT_EQ(m.count("SELECT COUNT(*) FROM rule_snapshots WHERE label = 'before promoting style'"), 4);

  // Each rollback returns to the rules before one promotion, until none is left.
  std::vector<std::string> versions;
  // Each rollback uses up one snapshot, which is what ends the loop. When rollback_last throws,
  // the push_back after it is skipped, so versions holds one entry per successful rollback.
  for (;;) {
    std::string err = error_of([&] {
      with([&](db::Connection& c) {
        rollback_last(c, "owner");
        versions.push_back(rules_version(c));
      });
    });
    if (err != "<no error>") {
      EXPECT_EQ(err, "No snapshot to roll back to");
      break;
    }
  }
  ASSERT_EQ(versions.size(), 4u);
  EXPECT_EQ(versions.back(), "e3b0c44298fc");
  EXPECT_EQ(m.count("SELECT COUNT(*) FROM owner_rules"), 0);
}

TEST_F(Candidates, PromotionRefusals) {
  settings::EngineSettings auto_owner = owner;
  auto_owner.auto_promote = true;
  // Copied from auto_owner, so the team node is refused even with automatic promotion switched on.
  settings::EngineSettings team = auto_owner;
  team.node_role = "team";

  auto profile = passing("model_profile", "fast");
  auto plain = passing("rule", "plain");
  auto fresh = propose("rule", "fresh", "b");
  auto rejected = propose("rule", "rejected", "b");
  with([&](db::Connection& c) { record_benchmark(c, rejected.id, 4, {"x"}, 0.5, 0.9); });
  // Taken after all the setup writes, so a difference later can only come from the refused
  // promotions.
  const std::string before = state();

  // Automatic promotion covers rules but not model profiles, which need explicit approval even
  // when it is on.
  EXPECT_EQ(promote_error(profile.id, Approval::NotGiven, auto_owner), kProfileNeedsApproval);
  EXPECT_EQ(promote_error(plain.id, Approval::NotGiven, owner), kAutoPromoteOff);
  EXPECT_EQ(promote_error(fresh.id, Approval::Explicit, owner), kNeedsPassingBenchmark);
  EXPECT_EQ(promote_error(rejected.id, Approval::Explicit, owner), kNeedsPassingBenchmark);
  EXPECT_EQ(promote_error("missing", Approval::Explicit, owner), kCandidateNotFound);
  EXPECT_EQ(promote_error(plain.id, Approval::Explicit, team), kTeamNeverPromotes);
  EXPECT_EQ(state(), before);

  // The same two candidates now succeed, which shows that the approval and the settings caused the
  // refusals above, not the candidates.
  EXPECT_EQ(with([&](db::Connection& c) { return promote(c, auto_owner, plain.id, Approval::NotGiven); }).version, 1);
  EXPECT_EQ(promote_it(profile.id).kind, "model_profile");
}

TEST_F(Candidates, AFailureAtAnyStepOfAPromotionLeavesTheOldState) {
  promote_it(passing("rule", "style", "v1").id);
  auto next = passing("rule", "style", "v2");
  const std::string before = state();
  // The snapshot, switching off the old version, inserting the new one, marking the
  // candidate.
  for (auto [event, table] : std::vector<std::pair<std::string, std::string>>{{"INSERT", "rule_snapshots"},
                                                                            {"UPDATE", "owner_rules"},
                                                                            {"INSERT", "owner_rules"},
                                                                            {"UPDATE", "rule_candidates"}}) {
    std::string err = with([&](db::Connection& c) {
      test::fail_on(c, event, table);
      // The error is caught inside with(), so stop_failing still runs and with() sees no
      // exception. Undoing the partial work is therefore up to promote() itself.
      std::string e = error_of([&] { promote(c, owner, next.id, Approval::Explicit); });
      test::stop_failing(c);
      return e;
    });
    // The injected text proves that promote() reached this statement on this table, and did not
    // stop earlier for another reason.
    EXPECT_EQ(err, "injected failure") << event << " " << table;
    EXPECT_EQ(state(), before) << event << " " << table;
  }
  // The four failed attempts used up no version number, so the next one after v1 is 2.
  EXPECT_EQ(promote_it(next.id).version, 2);
}

}  // namespace
}  // namespace bv::learning

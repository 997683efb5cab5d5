/*
 * Checks how approval grants are accepted, matched against a risk assessment, listed and revoked,
 * using a database file in a temporary folder. The fixture opens that file twice, as the engine
 * database that holds the grants and as the session store that holds the permission log. Most
 * matching tests hand-build an assessment, store grants through the fixture and ask whether the
 * pair counts as preapproved. The last test instead takes its assessments from the command rules,
 * so the capability text they produce is checked together with the matching. Active grants carry
 * over within a test, which is why the tests clear them between independent cases.
 */
#include "exec/grants.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "ipc/dispatcher.hpp"
#include "store/db.hpp"
#include "store/history.hpp"
#include "support/test_support.hpp"

namespace db = bv::db;
namespace policy = bv::policy;
using policy::Decision;
using policy::RiskLevel;

namespace {

// Sets just the fields the matching cases vary, so a level can be paired with a decision freely.
// That is what lets one case be refused for its decision while its level is still within the
// grant.
policy::RiskAssessment assessment(RiskLevel level, Decision decision, std::string capability, bool outside = false) {
  policy::RiskAssessment a;
  a.level = level;
  a.decision = decision;
  a.capability = std::move(capability);
  a.outside_workspace = outside;
  return a;
}

// A new instance is made for each test, so no grant or log row passes from one test to the next.
// Members are destroyed in reverse order: both stores close before the folder object that holds
// their file goes away, so keep the folder declared first.
class GrantsTest : public ::testing::Test {
protected:
  void SetUp() override {
    file_ = dir_.path() / "data" / "sessions.sqlite3";
    engine_ = db::EngineDb::open(file_);
    log_ = bv::history::SessionStore::open(file_);
  }
  // A refused grant throws out of this helper, and the refusal test reads its sentence from that
  // exception.
  policy::ApprovalGrant grant(const std::string& scope, const std::string& subject, const std::string& capability,
                              RiskLevel max) {
    return engine_->with([&](db::Connection& c) { return policy::grant(c, scope, subject, capability, max); });
  }
  // The defaults ask with no task and without the flag, so a true answer then has to come from a
  // stored grant.
  bool preapproved(const policy::RiskAssessment& a, const std::string& ws, std::optional<std::string> task = {},
                   bool flag = false) {
    return engine_->with([&](db::Connection& c) { return policy::is_preapproved(c, a, ws, task, flag); });
  }
  void clear() {
    engine_->with([](db::Connection& c) { policy::revoke_all_grants(c); });
  }

  bv::test::TempDir dir_;
  std::filesystem::path file_;
  std::unique_ptr<db::EngineDb> engine_;
  std::unique_ptr<bv::history::SessionStore> log_;
};

}  // namespace

TEST_F(GrantsTest, RefusalsInOrderAndNothingStored) {
  struct Case {
    std::string scope, subject, capability;
    RiskLevel max;
    std::string sentence;
  };
  // The first row breaks two rules at once, an unknown scope and level R5, and expects the scope
  // sentence, which fixes that the scope is checked before the level. The second shows that scope
  // names are case-sensitive. The lengths 65 and 4097 are each one past the longest accepted
  // capability and subject, and a subject of whitespace alone counts as empty.
  std::vector<Case> cases = {
      {"folder", "x", "validate", RiskLevel::R5, "Unknown approval scope"},
      {"Task", "x", "validate", RiskLevel::R1, "Unknown approval scope"},
      {"task", "t1", "validate", RiskLevel::R4, "Privileged, production and destructive actions cannot be pre-approved"},
      {"task", " \t\n", "validate", RiskLevel::R3, "Invalid grant"},
      {"task", "t1", std::string(65, 'c'), RiskLevel::R3, "Invalid grant"},
      {"task", "t1", "", RiskLevel::R3, "Invalid grant"},
      {"workspace", std::string(4097, 'w'), "validate", RiskLevel::R0, "Invalid grant"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bv::test::error_of([&] { grant(c.scope, c.subject, c.capability, c.max); }), c.sentence) << c.scope;
  // Must run before the accepted grants below, since it proves that a refusal leaves no row
  // behind.
  EXPECT_TRUE(engine_->with([](db::Connection& c) { return policy::list_grants(c); }).empty());

  // The limits themselves pass; the subject is stored untrimmed and duplicates are two rows.
  auto g = grant("site", " https://a.example ", std::string(64, 'c'), RiskLevel::R3);
  EXPECT_EQ(g.subject, " https://a.example ");
  EXPECT_EQ(g.max_risk, "R3");
  EXPECT_EQ(g.id.size(), 36u);
  grant("workspace", std::string(4096, 'w'), "validate", RiskLevel::R0);
  grant("workspace", std::string(4096, 'w'), "validate", RiskLevel::R0);
  auto list = engine_->with([](db::Connection& c) { return policy::list_grants(c); });
  ASSERT_EQ(list.size(), 3u);
  // The site grant was made first, so it has to come last. The other two rows differ in nothing
  // the test set, so their order is not checked.
  EXPECT_EQ(list.back().id, g.id) << "newest first";
  auto j = g.to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The expected names are not in alphabetical order, so this also fixes the order in which the
  // fields are written out.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "scope", "subject", "capability", "maxRisk", "createdAt"}));
}

// Each refusal is built so that one condition decides it: the rest of the grant would fit. A
// change that loosens a single check therefore fails a case whose name says which one.
TEST_F(GrantsTest, PreapprovalTable) {
  using A = policy::RiskAssessment;
  const A r2_validate = assessment(RiskLevel::R2, Decision::RequireApproval, "validate");
  const A r3_validate = assessment(RiskLevel::R3, Decision::RequireApproval, "validate");
  const A r2_outside = assessment(RiskLevel::R2, Decision::RequireApproval, "validate", true);
  const A allow_in = assessment(RiskLevel::R0, Decision::Allow, "read");
  const A allow_out = assessment(RiskLevel::R0, Decision::Allow, "read", true);
  const A r1_scope = assessment(RiskLevel::R1, Decision::AllowInScope, "workspace_write");
  const A r4 = assessment(RiskLevel::R4, Decision::RequireApproval, "validate");  // level alone refuses
  // R3 is within the machine grant's limit and its capability is the wildcard, so the decision
  // alone has to refuse here, as it does for the blocked assessment at R2.
  const A explicit_r3 = assessment(RiskLevel::R3, Decision::RequireExplicit, "validate");
  const A blocked = assessment(RiskLevel::R2, Decision::Block, "validate");

  struct Grant {
    std::string scope, subject, capability;
    RiskLevel max;
  };
  struct Case {
    std::string name;
    std::vector<Grant> grants;
    A assessment;
    std::string workspace;
    std::optional<std::string> task;
    // Lets an assessment whose decision is Allow pass without a grant, provided it stays in the
    // workspace. It does nothing for AllowInScope or for the stricter decisions.
    bool flag;
    bool expected;
  };
  const Grant ws_app{"workspace", "/work/app", "validate", RiskLevel::R2};
  const Grant machine_any{"capability", "machine", "*", RiskLevel::R3};
  // Folder matching goes by whole path components: a grant for /work/app/ covers /work/app/sub,
  // while /work/app2 shares the leading text of /work/app and is still refused. Leaving the
  // workspace defeats workspace and task grants even when the folder or id matches; the machine
  // grant is the one that covers it here.
  std::vector<Case> cases = {
      {"workspace itself", {ws_app}, r2_validate, "/work/app", {}, false, true},
      {"workspace below, trailing slash", {{"workspace", "/work/app/", "validate", RiskLevel::R2}}, r2_validate, "/work/app/sub", {}, false, true},
      {"sibling with the same prefix", {ws_app}, r2_validate, "/work/app2", {}, false, false},
      {"parent of the folder", {ws_app}, r2_validate, "/work", {}, false, false},
      {"outside the workspace", {ws_app}, r2_outside, "/work/app", {}, false, false},
      {"level above the grant", {ws_app}, r3_validate, "/work/app", {}, false, false},
      {"other capability", {ws_app}, assessment(RiskLevel::R1, Decision::AllowInScope, "script"), "/work/app", {}, false, false},
      {"machine covers any", {machine_any}, r3_validate, "/anywhere", {}, false, true},
      {"machine covers outside", {machine_any}, r2_outside, "/anywhere", {}, false, true},
      {"capability not machine", {{"capability", "laptop", "*", RiskLevel::R3}}, r2_validate, "/a", {}, false, false},
      {"task matches its id", {{"task", "t-1", "validate", RiskLevel::R3}}, r2_validate, "/a", std::string("t-1"), false, true},
      {"task other id", {{"task", "t-1", "validate", RiskLevel::R3}}, r2_validate, "/a", std::string("t-2"), false, false},
      {"task without id", {{"task", "t-1", "validate", RiskLevel::R3}}, r2_validate, "/a", {}, false, false},
      {"task outside the workspace", {{"task", "t-1", "validate", RiskLevel::R3}}, r2_outside, "/a", std::string("t-1"), false, false},
      {"site never", {{"site", "https://a.example", "*", RiskLevel::R3}}, r2_validate, "/a", {}, false, false},
      {"allow with flag, no grants", {}, allow_in, "/a", {}, true, true},
      {"allow without flag", {}, allow_in, "/a", {}, false, false},
      {"allow leaving workspace", {}, allow_out, "/a", {}, true, false},
      {"allow in scope needs grant", {}, r1_scope, "/a", {}, true, false},
      {"R4 never", {machine_any}, r4, "/a", {}, true, false},
      {"explicit never", {machine_any}, explicit_r3, "/a", {}, true, false},
      {"blocked never", {machine_any}, blocked, "/a", {}, true, false},
  };
  for (const auto& c : cases) {
    // Without this, the wildcard machine grant of an earlier case would also cover later ones,
    // such as the laptop case, which expects a refusal.
    clear();
    for (const auto& g : c.grants) grant(g.scope, g.subject, g.capability, g.max);
    EXPECT_EQ(preapproved(c.assessment, c.workspace, c.task, c.flag), c.expected) << c.name;
  }

  // Stored levels outside R0..R3 are read as stored: R5 covers, anything else is skipped.
  clear();
  // Written with SQL because grant() refuses R5 and takes a level rather than text. The two rows
  // have different capabilities, so each stored level is tested alone: lowercase r3 covers
  // nothing, not even R2, while R5 covers an R3 read.
  engine_->with([](db::Connection& c) {
    c.exec("INSERT INTO approval_grants (id, scope, subject, capability, max_risk) VALUES "
           "('a', 'capability', 'machine', 'validate', 'r3'), ('b', 'capability', 'machine', 'read', 'R5')");
  });
  EXPECT_FALSE(preapproved(r2_validate, "/a"));
  EXPECT_TRUE(preapproved(assessment(RiskLevel::R3, Decision::RequireApproval, "read"), "/a"));
}

TEST_F(GrantsTest, RevokingThroughIpcLogsEvents) {
  bv::ipc::Dispatcher d;
  // The commands keep using the engine and the log from the fixture, both of which outlive the
  // local dispatcher.
  bv::engine_commands::register_grant_commands(d, *engine_, [this]() -> bv::history::SessionStore& { return *log_; });
  d.open();
  auto g = grant("task", "t-9", "validate", RiskLevel::R2);
  grant("capability", "machine", "*", RiskLevel::R1);

  auto listed = d.call_and_wait("list_grants", bv::Json::object());
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value.size(), 2u);

  EXPECT_TRUE(d.call_and_wait("revoke_grant", {{"id", g.id}}).ok);
  // Revoking the same id twice is an error, not a silent success, so a caller can tell that
  // nothing changed.
  auto again = d.call_and_wait("revoke_grant", {{"id", g.id}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error, "Grant was not active");
  auto all = d.call_and_wait("revoke_all_grants", bv::Json::object());
  // Two grants were made and one is already revoked, so the count covers just the one that was
  // still active.
  EXPECT_EQ(all.value, 1);
  auto none = d.call_and_wait("revoke_all_grants", bv::Json::object());
  EXPECT_EQ(none.value, 0);

  // Revocation takes effect at once: nothing active, rows kept with their revocation time.
  EXPECT_TRUE(d.call_and_wait("list_grants", bv::Json::object()).value.empty());
  auto revoked = engine_->with([](db::Connection& c) {
    auto st = c.prepare("SELECT count(*) FROM approval_grants WHERE revoked_at IS NOT NULL");
    st.step();
    return st.integer(0);
  });
  EXPECT_EQ(revoked, 2);

  std::vector<std::string> rows;
  for (const auto& e : log_->list_permissions())
    rows.push_back(e.proposal_id + "|" + e.kind + "|" + e.decision + "|" + e.target + "|" + e.detail);
  // Three events for four revoke calls: the failed second revocation logs nothing, while revoking
  // all with nothing active still logs its zero. The two grants made through the fixture add no
  // rows either.
  std::vector<std::string> expected = {"all|grant|revoked|0 scoped approvals|", "all|grant|revoked|1 scoped approvals|",
                                       g.id + "|grant|revoked|scoped approval|"};
  // Both sides are sorted because the id is different on each run and the order of the log is not
  // what is tested.
  std::sort(rows.begin(), rows.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rows, expected);
}

// A grant made from the card of a program no rule knows covers that program as the card
// named it, through whatever only wraps it, and nothing else that no rule knows.
TEST_F(GrantsTest, AGrantFromAnUnknownProgramsCardCoversThatProgramOnly) {
  bv::test::TempDir ws_dir;
  const std::filesystem::path ws = std::filesystem::canonical(ws_dir.path());
  auto rate = [&](const std::string& program, const std::vector<std::string>& args) {
    return policy::assess_command(program, args, ws);
  };
  const auto card = rate("./gradlew", {"test"});
  ASSERT_EQ(card.capability, "unknown_program");
  // The arguments are left out of the capability, which is why a grant made from the test run also
  // covers a build run below.
  EXPECT_EQ(policy::grant_capability(card), "unknown_program:./gradlew");
  grant("workspace", ws.string(), policy::grant_capability(card), card.level);

  struct Case {
    std::string program;
    std::vector<std::string> args;
    bool covered;
  };
  // A wrapper is looked through in both directions: timeout around ./gradlew is covered, and
  // timeout around sh is judged as sh. The match is on the name as typed, so gradlew without its
  // leading ./ is another program.
  const std::vector<Case> cases = {
      {"./gradlew", {"test"}, true},
      {"./gradlew", {"build", "--offline"}, true},
      {"timeout", {"600", "./gradlew", "test"}, true},
      {"gradlew", {"test"}, false},
      {"./evil.sh", {}, false},
      {"perl", {"x.pl"}, false},
      {"timeout", {"5", "sh", "-c", "touch marker"}, false},
      {"nice", {"sh", "-c", "touch marker"}, false},
      {"stdbuf", {"-o0", "sh", "-c", "touch marker"}, false},
      {"awk", {"BEGIN{system(\"touch marker\")}"}, false},
      {"awk", {"{print $1}", "f"}, false},
      {"vim", {"-es", "-c", "call system('touch marker')"}, false},
      {"git", {"archive", "--remote=.", "--exec=touch marker", "HEAD"}, false},
      {"git", {"bisect", "run", "touch", "marker"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + (c.args.empty() ? "" : " " + c.args[0]));
    EXPECT_EQ(preapproved(rate(c.program, c.args), ws.string()), c.covered);
  }

  // A known program whose subcommand no rule knows is named by its whole command.
  EXPECT_EQ(policy::grant_capability(rate("npm", {"frobnicate", "x"})), "unknown_program:npm frobnicate x");
  // A grant of every unknown program, stored before grants named their program, covers none.
  clear();
  grant("workspace", ws.string(), "unknown_program", RiskLevel::R3);
  EXPECT_FALSE(preapproved(rate("./gradlew", {"test"}), ws.string()));
  // The program may be as long as a command line; any other capability keeps its limit.
  const std::string long_program = "./" + std::string(300, 'g');
  // The prefix is 16 characters and the program 302, so this capability is 318 long, far past the
  // 64 allowed to the others.
  EXPECT_NO_THROW(grant("workspace", ws.string(), "unknown_program:" + long_program, RiskLevel::R3));
  EXPECT_TRUE(preapproved(rate(long_program, {}), ws.string()));
  EXPECT_THROW(grant("workspace", ws.string(), std::string(65, 'c'), RiskLevel::R3), bv::Error);
}

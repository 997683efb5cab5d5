/*
 * Runs the learning commands end to end through a dispatcher bound to a real database file in a
 * temporary folder. Tests call commands by name and compare the returned JSON or error text, then
 * look for side effects in the tables, the exported bundle and the permission log. Rows that the
 * commands would refuse or be slow to create are written straight through the engine connection,
 * while the permission log is read back through the session store's second connection to the same
 * file. A node starts without the owner role, so owner-only steps need become_owner_node first.
 */
#include "learning/learning_commands.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <regex>

#include "ipc/dispatcher.hpp"
#include "learning/bundle.hpp"
#include "learning/candidates.hpp"
#include "learning/commands.hpp"
#include "learning/machines.hpp"
#include "learning/record.hpp"
#include "models/prompts.hpp"
#include "store/commands.hpp"
#include "store/history.hpp"
#include "store/settings.hpp"

namespace bv::learning {
namespace {

// One installation as the app wires it: the engine database, the session store on its
// own connection, and the settings, role and learning commands bound.
struct App {
  test::Machine machine;
  // The initializer uses machine's folder, so machine has to stay declared above this member.
  // Reverse destruction order also closes this connection before the folder's owner goes away.
  std::unique_ptr<history::SessionStore> log =
      history::SessionStore::open(machine.dir.path() / std::string(db::kDatabaseFileName));
  ipc::Dispatcher dispatcher;

  App() {
    store::register_commands(dispatcher, *machine.db);
    // The callbacks capture this and look up log at call time, so the App has to stay at one
    // address for as long as the dispatcher can run commands.
    roles::register_commands(dispatcher, *machine.db,
                             {machine.dir.path(), [this]() -> history::SessionStore& { return *log; }});
    register_commands(dispatcher, *machine.db, {[this]() -> history::SessionStore& { return *log; }});
    dispatcher.open();
  }

  // A failed command is recorded as a test failure but does not stop the test: the caller still
  // gets r.value and carries on with it.
  Json ok(const std::string& name, Json args = Json::object()) {
    auto r = dispatcher.call_and_wait(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.value;
  }
  std::string error(const std::string& name, Json args = Json::object()) {
    auto r = dispatcher.call_and_wait(name, std::move(args));
    EXPECT_FALSE(r.ok) << name;
    return r.error;
  }
  // Flattens each permission row into one string joined by bars, so that a single comparison
  // covers the five fields, the row order and the row count.
  std::vector<std::string> exports() {
    std::vector<std::string> rows;
    for (const auto& e : log->list_permissions())
      rows.push_back(e.proposal_id + "|" + e.kind + "|" + e.decision + "|" + e.target + "|" + e.detail);
    return rows;
  }
  // Passes owner settings directly to record, so the node itself need not hold the role. Outcomes
  // go in by list order, which makes the last one the newest, and one transaction keeps hundreds
  // of inserts from committing singly.
  void add_records(const std::vector<TaskOutcome>& outcomes) {
    settings::EngineSettings owner;
    owner.node_role = "owner";
    machine.with([&](db::Connection& c) {
      db::Transaction tx(c);
      for (const auto& o : outcomes) record(c, owner, o);
      tx.commit();
    });
  }
};

class LearningCommands : public ::testing::Test {
protected:
  // The role source is set through free functions and outlives a single test, so TearDown replaces
  // it with an empty one to keep it from leaking into the next.
  void SetUp() override { roles::install_verified_role(); }
  void TearDown() override { settings::set_verified_role_source({}); }
};

Json candidate_args(const std::string& name, const std::string& body) {
  return Json{{"kind", "rule"}, {"name", name}, {"body", body}, {"sourceRecord", nullptr}};
}

// Walks one candidate through its whole life. Each refusal is checked just before the step that
// removes its cause, so the order of the calls matters.
TEST_F(LearningCommands, OwnerPromotesABenchmarkedCandidateAndRollsItBack) {
  App app;
  EXPECT_EQ(app.ok("list_owner_rules"), Json::array());
  EXPECT_EQ(app.error("propose_rule_candidate", candidate_args("style", "Two spaces")), kNotOwnerForCandidates);
  EXPECT_EQ(app.error("rollback_last_improvement"), kNotOwnerForSnapshots);
  app.ok("become_owner_node");

  // The name goes in with a space on either side and must come back trimmed, because the rule text
  // and snapshot label below are built from it.
  Json cand = app.ok("propose_rule_candidate", candidate_args(" style ", "Use two spaces."));
  EXPECT_EQ(cand["name"], "style");
  EXPECT_EQ(cand["status"], "candidate");
  EXPECT_TRUE(cand["sourceRecord"].is_null());
  const std::string id = cand["id"];
  Json listed = app.ok("list_rule_candidates");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], cand);

  Json promote_args{{"candidateId", id}, {"ownerApproved", true}};
  EXPECT_EQ(app.error("promote_rule_candidate", promote_args), kNeedsPassingBenchmark);
  // Two equal values of 0.5 are enough to pass: the promotion below succeeds with nothing else
  // changed. The call in between shows that a passed benchmark does not replace the owner's
  // approval.
  app.machine.with([&](db::Connection& c) { record_benchmark(c, id, 3, {}, 0.5, 0.5); });
  EXPECT_EQ(app.error("promote_rule_candidate", Json{{"candidateId", id}, {"ownerApproved", false}}),
            kAutoPromoteOff);
  Json rule = app.ok("promote_rule_candidate", promote_args);
  EXPECT_EQ(rule["version"], 1);
  EXPECT_EQ(rule["active"], true);
  EXPECT_EQ(rule["source"], "promoted");
  // The keys are compared as a sequence, not a set, so the order in which a rule is written out is
  // part of what callers can rely on.
  std::vector<std::string> keys;
  for (auto it = rule.begin(); it != rule.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "name", "body", "version", "active", "source", "createdAt"}));
  EXPECT_EQ(app.ok("list_owner_rules"), Json::array({rule}));
  EXPECT_EQ(app.machine.with([](db::Connection& c) { return active_rules_text(c); }), "- [rule style v1] Use two spaces.");

  // The test never takes a snapshot itself, so this label shows that promotion stored one before
  // adding the rule.
  EXPECT_EQ(app.ok("rollback_last_improvement"), "before promoting style");
  EXPECT_EQ(app.ok("list_owner_rules"), Json::array());
  // Rollback restores only the rules. The candidate keeps its promoted status, and the snapshot is
  // used up, so a second rollback finds none.
  EXPECT_EQ(app.ok("list_rule_candidates")[0]["status"], "promoted");
  EXPECT_EQ(app.error("rollback_last_improvement"), kNoSnapshot);
}

TEST_F(LearningCommands, ATeamNodeNeverPromotes) {
  App app;
  // The row is inserted directly because proposing is refused on this node. With a passed
  // benchmark and ownerApproved true, the role is the only ground left for refusal.
  app.machine.with([](db::Connection& c) {
    c.exec("INSERT INTO rule_candidates (id, kind, name, body, status, benchmark) VALUES "
           "('c1', 'rule', 'n', 'b', 'benchmarked', '{\"passed\":true}')");
  });
  EXPECT_EQ(app.error("promote_rule_candidate", Json{{"candidateId", "c1"}, {"ownerApproved", true}}),
            kTeamNeverPromotes);
  EXPECT_EQ(app.machine.count("SELECT COUNT(*) FROM owner_rules"), 0);
}

TEST_F(LearningCommands, LearningRecordsListTheTwoHundredNewest) {
  App app;
  std::vector<TaskOutcome> outcomes;
  // Tasks t0 to t249 are added oldest first. The newest 200 therefore run from t249 down to t50,
  // since 249 - 199 = 50. The leading nullopt must be listed as a JSON null.
  for (int i = 0; i < 250; ++i)
    outcomes.push_back({std::nullopt, "t" + std::to_string(i), "/ws", "m", "fast", "accepted", "PASS", "", "accepted",
                        "s"});
  app.add_records(outcomes);
  Json listed = app.ok("list_learning_records");
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed[0]["taskId"], "t249");
  EXPECT_EQ(listed[199]["taskId"], "t50");
  EXPECT_TRUE(listed[0]["objectiveId"].is_null());
}

// Whether every object of the file, at every level, has its keys in byte order, as a
// reader that keeps the pairs in file order sees them.
std::string key_order_check(const std::filesystem::path& file) {
  // The hook receives the pairs before they become a dict, so the order in the file is still
  // visible. A misordered object prints an extra line, which makes the output differ from the
  // single summary line the caller expects.
  return test::output_of(
      "/usr/bin/python3 -c 'import json,sys\n"
      "def ok(pairs):\n"
      "    keys=[k for k,_ in pairs]\n"
      "    if keys != sorted(keys, key=lambda k: k.encode()): print(\"unsorted\", keys)\n"
      "    return dict(pairs)\n"
      "b=json.load(open(sys.argv[1]), object_pairs_hook=ok)\n"
      "print(len(b[\"records\"]), b[\"trainingCandidates\"], b[\"format\"])' '" +
      file.string() + "'");
}

TEST_F(LearningCommands, BundleHoldsTheNewestFiveHundredWithKeysInByteOrder) {
  App app;
  const auto file = app.machine.dir.path() / "out" / "bundle.json";
  std::filesystem::create_directories(file.parent_path());

  // An export with no records must still be a complete document. The same path is exported again
  // below, so the second run also has to replace an existing file.
  EXPECT_EQ(app.ok("export_learning_bundle", Json{{"path", file.string()}}), file.string());
  const std::string empty = test::read_file(file);
  // regex_match has to cover the whole text, so this also fixes the two-space indent, the key
  // order and the lack of a final newline. The time takes a numeric offset and a fraction of zero,
  // three, six or nine digits.
  EXPECT_TRUE(std::regex_match(
      empty, std::regex("\\{\n  \"exportedAt\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?"
                        "[+-]\\d\\d:\\d\\d\",\n  \"format\": \"brindlecot-learning/1\",\n  \"records\": \\[\\],\n"
                        "  \"trainingCandidates\": 0\n\\}")))
      << empty;

  // The oldest hundred are training candidates but fall outside the newest 500.
  std::vector<TaskOutcome> outcomes;
  for (int i = 0; i < 100; ++i)
    outcomes.push_back({"o", "old", "/ws", "m", "fast", "accepted", "PASS", "", "accepted", "old"});
  // A record counts as a training candidate when its outcome is accepted and its validation
  // contains PASS in capitals, even inside a word. Of these five kinds only the first and last
  // qualify. Each kind gets 100 of the 500 records, giving 200; counting the old hundred as well
  // would give 300.
  const std::vector<std::pair<std::string, std::string>> kinds = {{"accepted", "tests PASS here"},
                                                                  {"accepted", "tests pass"},
                                                                  {"corrected", "PASS"},
                                                                  {"accepted", "Pass"},
                                                                  {"accepted", "xPASSx"}};
  for (int i = 0; i < 500; ++i) {
    const auto& k = kinds[i % kinds.size()];
    outcomes.push_back({"o", "t" + std::to_string(i), "/ws", "model-" + std::to_string(i), "smart", k.first,
                        k.second, "review", "accepted", "summary " + std::to_string(i)});
  }
  app.add_records(outcomes);
  EXPECT_EQ(app.ok("export_learning_bundle", Json{{"path", file.string()}}), file.string());
  EXPECT_EQ(key_order_check(file), "500 200 brindlecot-learning/1\n");

  const std::string text = test::read_file(file);
  EXPECT_NE(text.back(), '\n');
  Json bundle = Json::parse(text);
  EXPECT_EQ(bundle["records"][0]["model"], "model-499");
  EXPECT_EQ(bundle["records"][499]["model"], "model-0");
  // Record 499 uses kind 499 % 5 = 4, hence xPASSx. The exact text also shows that the task id,
  // the objective id and the /ws path stay out of the exported record.
  EXPECT_EQ(dump_compact(bundle["records"][0]),
            R"({"model":"model-499","outcome":"accepted","promptVersion":")" + prompts::fingerprint() +
                R"(","review":"review","role":"smart","summary":"summary 499","validation":"xPASSx"})");
  EXPECT_EQ(app.exports(),
            (std::vector<std::string>(2, "learning-export|export|executed|" + file.string() + "|explicit user export")));
}

TEST_F(LearningCommands, BundlePathsMustBeAbsoluteJsonFiles) {
  App app;
  const auto dir = app.machine.dir.path();
  struct Case {
    std::string path;
    bool accepted;
  };
  // The extension match is case-sensitive, needs a name in front of it and looks only at the last
  // suffix, so a.b.json passes while .json and bundle.json.txt do not.
  const std::vector<Case> cases = {
      {(dir / "bundle.JSON").string(), false}, {"bundle.json", false},
      {(dir / ".json").string(), false},       {(dir / "bundle").string(), false},
      {(dir / "bundle.json.txt").string(), false}, {(dir / "a.b.json").string(), true},
  };
  for (const auto& c : cases) {
    if (c.accepted) {
      EXPECT_EQ(app.ok("export_learning_bundle", Json{{"path", c.path}}), c.path);
      EXPECT_TRUE(std::filesystem::exists(c.path));
    } else {
      EXPECT_EQ(app.error("export_learning_bundle", Json{{"path", c.path}}), kBadBundlePath) << c.path;
      // Joining an absolute path onto dir yields that path unchanged, so one expression serves
      // both kinds of case. The relative one is looked up under the data folder.
      EXPECT_FALSE(std::filesystem::exists(dir / c.path)) << c.path;
    }
  }
  EXPECT_EQ(app.exports().size(), 1u);
  // The parent folder is not created on demand. The system's own error text reaches the caller,
  // and the failed export adds no row to the permission log.
  EXPECT_EQ(app.error("export_learning_bundle", Json{{"path", (dir / "missing" / "b.json").string()}}),
            "No such file or directory");
  EXPECT_EQ(app.exports().size(), 1u);
}

// File writes past a small size fail as on a full disk (EFBIG), for the scope.
class ScopedFileSizeLimit {
public:
  // The signal must be ignored before the limit is lowered, since SIGXFSZ ends the process by
  // default; once ignored, the write returns EFBIG instead. The limit covers the whole process,
  // database files included, so keep the scope short.
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    // Copying the old limits keeps the hard limit as it was, which lets the destructor raise the
    // soft one again without special rights.
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(LearningCommands, AFailedWriteLeavesTheOldBundleWhole) {
  App app;
  const auto file = app.machine.dir.path() / "bundle.json";
  app.ok("export_learning_bundle", Json{{"path", file.string()}});
  const std::string before = test::read_file(file);
  // The 4000-character validation pushes the next bundle well past the 1024-byte limit. It is
  // stored before the limit applies, so only the export runs into it.
  app.add_records({{"o", "t", "/ws", "m", "fast", "accepted", std::string(4000, 'v'), "", "accepted", "s"}});
  {
    ScopedFileSizeLimit limit(1024);
    EXPECT_EQ(app.error("export_learning_bundle", Json{{"path", file.string()}}), "File too large");
  }
  EXPECT_EQ(test::read_file(file), before);
  EXPECT_EQ(app.exports().size(), 1u);
  // A temporary file left beside the target would show up here, so the failed export has to clean
  // up after itself as well as spare the old bundle.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(app.machine.dir.path()))
    if (e.path().filename().string().find(".tmp") != std::string::npos) left.push_back(e.path().string());
  EXPECT_TRUE(left.empty());
}

TEST_F(LearningCommands, AFailingPermissionLogStillReturnsThePath) {
  App app;
  app.machine.with([](db::Connection& c) {
    // This is an ordinary trigger, not a TEMP one, so it is stored in the database file and also
    // fires for inserts made on the session store's separate connection.
    c.exec("CREATE TRIGGER refuse_log BEFORE INSERT ON permission_events BEGIN SELECT RAISE(ABORT, 'log full'); END;");
  });
  const auto file = app.machine.dir.path() / "bundle.json";
  EXPECT_EQ(app.ok("export_learning_bundle", Json{{"path", file.string()}}), file.string());
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(app.exports().empty());
}

}  // namespace
}  // namespace bv::learning

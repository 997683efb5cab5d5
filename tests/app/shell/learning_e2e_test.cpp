// End to end: the learning loop from the page of the real program. On the Owner Node a
// proposed rule is benchmarked, promoted, and reaches the worker's system text of a real
// objective run against the fake model server; rolling it back takes it out of the next
// run's. Off the Owner Node the same commands refuse and change nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "core/json.hpp"
#include "learning/candidates.hpp"
#include "models/prompts.hpp"
#include "store/db.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

namespace fs = std::filesystem;

using LearningEndToEnd = test::AppFixture;

constexpr const char* kRunModel = "qwen2.5-coder:7b";
constexpr const char* kCriterion = "The file exists";
constexpr const char* kRuleBody = "Name every new file after the task that asks for it.";

constexpr const char* kRunObjective =
    "const ch = new window.__BVZ__.Channel(); const events = []; ch.onmessage = (m) => events.push(m);"
    "window.__BVZ__.invoke('run_objective', { objectiveId: arguments[0], maxSteps: 80, onEvent: ch })"
    ".then((v) => setTimeout(() => done({ ok: v, events }), 200), (e) => done({ err: String(e), events }));";

fake::Reply learning_reply(const std::string& content) {
  return fake::Reply::json(
      {{"model", kRunModel}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}});
}

std::string system_text(const Json& body) {
  for (const auto& m : body["messages"])
    if (m["role"] == "system") return m["content"];
  return {};
}

// The driver hands back objects with their keys in an order of its own: compared by
// content here, and where the order matters the page writes the text itself.
nlohmann::json by_content(const Json& value) { return nlohmann::json::parse(value.dump()); }

bool is_worker(const std::string& system) { return system.rfind(prompts::worker_system(""), 0) == 0; }

// The worker creates the file its task's title names; the reviewers pass every diff.
fake::Reply answer_learning_run(const Json& body) {
  const std::string system = system_text(body);
  if (is_worker(system)) {
    const std::string user = body["messages"].back()["content"];
    const std::string file = user.find("Create second.txt") != std::string::npos ? "second.txt" : "first.txt";
    const Json edit = {{"operation", "create"}, {"path", file}, {"content", "made\n"}};
    return learning_reply(Json{{"summary", "Adds " + file}, {"edits", Json::array({edit})}}.dump());
  }
  const Json verdict = {
      {"verdict", "pass"},
      {"summary", "The file is as asked."},
      {"findings", Json::array()},
      {"criteria_coverage",
       Json::array({Json{{"criterion", kCriterion}, {"status", "covered"}, {"evidence", "the diff and npm test"}}})}};
  return learning_reply(verdict.dump());
}

// The learning commands' answers, as the page gets them.
class LearningPage {
public:
  explicit LearningPage(test::AppSession& app) : app_(app) {}

  Json ok(const std::string& command, const Json& args = Json::object()) {
    Json r = app_.invoke(command, args);
    EXPECT_TRUE(r.contains("ok")) << command << ": " << r.dump();
    return r.contains("ok") ? r["ok"] : Json();
  }

  // The refusal's sentence; empty (and a failure) when the command answered.
  std::string refusal(const std::string& command, const Json& args = Json::object()) {
    Json r = app_.invoke(command, args);
    EXPECT_TRUE(r.contains("err")) << command << ": " << r.dump();
    return r.contains("err") ? r["err"].get<std::string>() : std::string();
  }

private:
  test::AppSession& app_;
};

// What the candidate benchmark stores once its cases ran: no command records one yet, so
// the verdict goes through the learning module straight into the program's database.
Json record_passing_benchmark(const fs::path& data_home, const std::string& candidate_id) {
  auto c = db::Connection::open(data_home / "com.brindlecot.code/sessions.sqlite3");
  return learning::record_benchmark(c, candidate_id, 4, {}, 0.5, 0.75).to_json();
}

TEST_F(LearningEndToEnd, OwnerPromotesARuleIntoTheWorkerPromptAndRollsItBack) {
  std::string why;
  auto server = fixed_port_server(why);
  if (!server) GTEST_SKIP() << why;
  server->add_model(kRunModel);
  server->on("POST", "/api/chat", [](const fake::Recorded& r) { return answer_learning_run(r.json()); });

  LearningPage page(app);
  EXPECT_EQ(page.ok("become_owner_node")["role"], "owner");
  EXPECT_EQ(page.ok("list_owner_rules"), Json::array());
  EXPECT_EQ(page.ok("list_rule_candidates"), Json::array());
  EXPECT_EQ(page.ok("list_learning_records"), Json::array());
  EXPECT_EQ(page.refusal("rollback_last_improvement"), "No snapshot to roll back to");

  const Json proposed = page.ok("propose_rule_candidate", {{"kind", "rule"},
                                                           {"name", "  file-names  "},
                                                           {"body", std::string(kRuleBody) + "\n"},
                                                           {"sourceRecord", nullptr}});
  ASSERT_TRUE(proposed.is_object());
  EXPECT_EQ(proposed["name"], "file-names");
  EXPECT_EQ(proposed["body"], kRuleBody);
  EXPECT_EQ(proposed["status"], "candidate");
  EXPECT_TRUE(proposed["benchmark"].is_null());
  const std::string candidate = proposed["id"];
  EXPECT_EQ(page.refusal("promote_rule_candidate", {{"candidateId", candidate}, {"ownerApproved", true}}),
            "Promotion requires a passing benchmark with no regressions");

  EXPECT_EQ(record_passing_benchmark(browser.data_home(), candidate)["status"], "benchmarked");
  const Json listed = page.ok("list_rule_candidates");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["status"], "benchmarked");
  // Key order as the page reads it.
  const Json benchmark_text = app.async_script(
      "window.__BVZ__.invoke('list_rule_candidates', {}).then((v) => done(JSON.stringify(v[0].benchmark)),"
      " (e) => done(String(e)));");
  EXPECT_EQ(benchmark_text,
            R"({"baselineSuccess":0.5,"candidateSuccess":0.75,"passed":true,"regressions":[],"runs":4})");
  // Automatic promotion is off by default: the owner approves it.
  EXPECT_EQ(page.refusal("promote_rule_candidate", {{"candidateId", candidate}, {"ownerApproved", false}}),
            "Automatic promotion is off; approve this candidate explicitly");
  const Json rule = page.ok("promote_rule_candidate", {{"candidateId", candidate}, {"ownerApproved", true}});
  EXPECT_EQ(rule["kind"], "rule");
  EXPECT_EQ(rule["name"], "file-names");
  EXPECT_EQ(rule["version"], 1);
  EXPECT_EQ(rule["active"], true);
  EXPECT_EQ(rule["source"], "promoted");
  EXPECT_EQ(by_content(page.ok("list_owner_rules")), by_content(Json::array({rule})));

  // A small Node project whose test passes, and one objective per run.
  tmp.write("ws/package.json", R"({"name":"files","version":"1.0.0","scripts":{"test":"node -e \"process.exit(0)\""}})");
  const std::string ws = fs::canonical(tmp / "ws").string();
  ASSERT_TRUE(app.invoke("add_access_folder", {{"path", ws}}).contains("ok"));
  auto objective = [&](const std::string& title) {
    const Json created = page.ok("create_engineering_objective", {{"request", title},
                                                                  {"workspacePath", ws},
                                                                  {"acceptanceCriteria", {kCriterion}}});
    const std::string id = created.value("id", "");
    page.ok("add_engineering_task", {{"objectiveId", id},
                                     {"title", title},
                                     {"dependencies", Json::array()},
                                     {"acceptanceCriteria", Json::array({kCriterion})},
                                     {"preferredRole", "fast"}});
    return id;
  };
  // Runs the objective to its end, approving every card; returns the run events.
  auto run_to_end = [&](const std::string& id) {
    Json events = Json::array();
    for (int turn = 0; turn < 10; ++turn) {
      Json run = app.async_script(kRunObjective, Json::array({id}));
      EXPECT_TRUE(run.contains("ok")) << run.dump();
      for (const auto& e : run["events"]) events.push_back(e);
      if (!run.contains("ok") || run["ok"]["state"] != "waitingApproval") {
        EXPECT_EQ(run["ok"]["state"], "objectiveComplete") << run.dump();
        break;
      }
      const Json decided = app.invoke("decide_pending_action", {{"id", run["ok"]["action"]["id"]},
                                                                {"approve", true},
                                                                {"scope", "once"},
                                                                {"confirmation", nullptr}});
      EXPECT_TRUE(decided.contains("ok")) << decided.dump();
    }
    return events;
  };
  auto worker_systems = [&]() {
    std::vector<std::string> out;
    for (const auto& r : server->requests("POST", "/api/chat"))
      if (const std::string s = system_text(r.json()); is_worker(s)) out.push_back(s);
    return out;
  };

  const Json first_events = run_to_end(objective("Create first.txt"));
  EXPECT_EQ(test::read_file(tmp / "ws/first.txt"), "made\n");
  const std::string rule_line = std::string("- [rule file-names v1] ") + kRuleBody;
  std::vector<std::string> workers = worker_systems();
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(workers[0], prompts::worker_system(rule_line));
  EXPECT_NE(workers[0].find(rule_line), std::string::npos);

  // The completed task left a learning record on the Owner Node, and the run said so.
  const Json records = page.ok("list_learning_records");
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records[0]["outcome"], "accepted");
  EXPECT_EQ(records[0]["workspacePath"], ws);
  EXPECT_EQ(records[0]["model"], kRunModel);
  EXPECT_EQ(records[0]["promptVersion"], prompts::fingerprint());
  bool announced = false;
  for (const auto& e : first_events)
    if (e.value("kind", "") == "learning.recorded")
      announced = e.dump().find(records[0]["id"].get<std::string>()) != std::string::npos;
  EXPECT_TRUE(announced) << first_events.dump();

  EXPECT_EQ(page.ok("rollback_last_improvement"), "before promoting file-names");
  EXPECT_EQ(page.ok("list_owner_rules"), Json::array());
  // The rules went back; the candidate keeps its history.
  EXPECT_EQ(page.ok("list_rule_candidates")[0]["status"], "promoted");

  run_to_end(objective("Create second.txt"));
  EXPECT_EQ(test::read_file(tmp / "ws/second.txt"), "made\n");
  workers = worker_systems();
  ASSERT_EQ(workers.size(), 2u);
  EXPECT_EQ(workers[1], prompts::worker_system(""));
  EXPECT_EQ(workers[1].find(kRuleBody), std::string::npos);
  EXPECT_EQ(page.refusal("rollback_last_improvement"), "No snapshot to roll back to");

  // The records leave the program in the bundle, whatever the role.
  const fs::path bundle = tmp / "out/learning.json";
  fs::create_directories(bundle.parent_path());
  EXPECT_EQ(page.ok("export_learning_bundle", {{"path", bundle.string()}}), bundle.string());
  const std::string written = test::read_file(bundle);
  const Json exported = Json::parse(written);
  EXPECT_EQ(written, exported.dump(2));  // two-space indentation, keys in byte order, no closing line feed
  std::vector<std::string> keys;
  for (const auto& [key, value] : exported.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"exportedAt", "format", "records", "trainingCandidates"}));
  EXPECT_EQ(exported["format"], "brindlecot-learning/1");
  EXPECT_TRUE(std::regex_match(exported["exportedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)")))
      << exported["exportedAt"];
  const Json both = page.ok("list_learning_records");
  ASSERT_EQ(both.size(), 2u) << both.dump();
  ASSERT_EQ(exported["records"].size(), 2u) << exported.dump();
  std::size_t training = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& r = both[i];
    EXPECT_EQ(exported["records"][i], Json({{"model", r["model"]},
                                            {"outcome", r["outcome"]},
                                            {"promptVersion", r["promptVersion"]},
                                            {"review", r["review"]},
                                            {"role", r["role"]},
                                            {"summary", r["summary"]},
                                            {"validation", r["validation"]}}));
    if (r["outcome"] == "accepted" && r["validation"].get<std::string>().find("PASS") != std::string::npos) ++training;
  }
  EXPECT_EQ(exported["trainingCandidates"], training);
  bool logged = false;
  for (const auto& e : page.ok("list_permission_events"))
    logged = logged || (e["proposalId"] == "learning-export" && e["kind"] == "export" &&
                        e["decision"] == "executed" && e["target"] == bundle.string() &&
                        e["detail"] == "explicit user export");
  EXPECT_TRUE(logged);
}

TEST_F(LearningEndToEnd, OffTheOwnerNodeTheCommandsRefuseAndChangeNothing) {
  LearningPage page(app);
  // As the Owner Node: one promoted rule (and so a snapshot) and a second passing candidate.
  page.ok("become_owner_node");
  auto propose = [&](const std::string& name) {
    const Json c = page.ok("propose_rule_candidate",
                           {{"kind", "skill"}, {"name", name}, {"body", "Keep diffs small."}, {"sourceRecord", nullptr}});
    const std::string id = c.value("id", "");
    record_passing_benchmark(browser.data_home(), id);
    return id;
  };
  const std::string promoted = propose("small-diffs");
  page.ok("promote_rule_candidate", {{"candidateId", promoted}, {"ownerApproved", true}});
  const std::string waiting = propose("smaller-diffs");
  const std::string enrollment = page.ok("create_team_enrollment").get<std::string>();
  const Json rules = page.ok("list_owner_rules");
  const Json candidates = page.ok("list_rule_candidates");
  ASSERT_EQ(rules.size(), 1u);
  ASSERT_EQ(candidates.size(), 2u);

  struct Stage {
    const char* role;
    const char* become;  // the command that leaves the previous role
    Json args;
  };
  const std::vector<Stage> stages = {{"unconfigured", "clear_node_role", Json::object()},
                                     {"team", "join_team_node", {{"enrollment", enrollment}}}};
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.role);
    page.ok(stage.become, stage.args);
    EXPECT_EQ(page.ok("role_status")["role"], stage.role);
    EXPECT_EQ(page.refusal("propose_rule_candidate",
                           {{"kind", "rule"}, {"name", "n"}, {"body", "b"}, {"sourceRecord", nullptr}}),
              "Only the Owner Node can create improvement candidates");
    for (const std::string& id : {waiting, promoted})
      EXPECT_EQ(page.refusal("promote_rule_candidate", {{"candidateId", id}, {"ownerApproved", true}}),
                "Team Nodes never promote their own learning; import a signed owner release instead");
    EXPECT_EQ(page.refusal("rollback_last_improvement"), "Only the Owner Node manages rule snapshots");
    // The reading commands still answer, with everything as it was.
    EXPECT_EQ(by_content(page.ok("list_owner_rules")), by_content(rules));
    EXPECT_EQ(by_content(page.ok("list_rule_candidates")), by_content(candidates));
    EXPECT_EQ(page.ok("list_learning_records"), Json::array());
  }
  // The export needs no role.
  const fs::path bundle = tmp / "team-bundle.json";
  EXPECT_EQ(page.ok("export_learning_bundle", {{"path", bundle.string()}}), bundle.string());
  EXPECT_EQ(Json::parse(test::read_file(bundle))["trainingCandidates"], 0);
  // Back on the Owner Node the snapshot the refusals left is still there.
  page.ok("clear_node_role");
  page.ok("become_owner_node");
  EXPECT_EQ(page.ok("rollback_last_improvement"), "before promoting small-diffs");
  EXPECT_EQ(page.ok("list_owner_rules"), Json::array());
}

}  // namespace
}  // namespace bv
#endif

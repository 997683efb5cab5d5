// Commands that run unasked (in autonomous mode, or under a grant for plain downloads) reach
// nothing beyond what their rating saw: a workspace's dotfiles configure none of them, a
// link or a file: URL leading out is asked about, and a command over the safety limits
// never runs. Each case has a control run showing that its fixture is live.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "engine/pending_actions.hpp"
#include "engine/phase_rig.hpp"
#include "exec/grants.hpp"
#include "exec/runner.hpp"
#include "store/db.hpp"

namespace bv::scheduler {
namespace {

namespace fs = std::filesystem;

struct WorkerCommandReach : ::testing::Test {
  test::PhaseRig rig;
  test::TempDir markers;
  void SetUp() override { rig.task("t1", "Look around", {}); }
  void pending(std::vector<WorkerCommand> commands) {
    TaskRuntime rt = rig.runtime("t1");
    rt.phase = "commands";
    rt.pending_commands = std::move(commands);
    rig.put("t1", rt);
  }
  void autonomous(bool on) {
    rig.settings([on](settings::EngineSettings& s) { s.autonomous_approved_actions = on; });
  }
  // One step of the commands phase: whether the command ran without a card. A card is
  // turned down, so the next case starts from the same phase.
  bool ran_unasked(const WorkerCommand& c) {
    pending({c});
    auto s = rig.step("t1");
    EXPECT_TRUE(s.step) << s.error;
    if (!s.step) return false;
    if (s.step->kind != Step::Kind::Waiting) return true;
    decide_action(*rig.app.engine, s.step->action->id, false, "once", std::nullopt, rig.ws.string());
    EXPECT_TRUE(rig.step("t1").step);
    return false;
  }
  // The command with HOME the workspace: the control run of a fixture.
  void run_with_workspace_home(const WorkerCommand& c) {
    process::Command cmd;
    cmd.program = c.program;
    cmd.args = c.args;
    cmd.cwd = rig.ws;
    permissions::HostEnv host = permissions::HostEnv::current();
    host.home = rig.ws.string();
    cmd.env = permissions::restricted_environment(host);
    cmd.timeout = std::chrono::seconds(60);
    process::run(cmd);
  }
  // Everything the task recorded that the model may read.
  std::string recorded() {
    std::string all = rig.runtime("t1").last_failure.value_or("");
    for (const auto& e : rig.events()) all += e.summary + e.detail.dump();
    return all;
  }
};

// A repository's .lesskey, Python user site, .wgetrc and .curlrc configured `less`, `pip
// list` (autonomous mode), `wget` and `curl` (under a grant for downloads in this workspace).
TEST_F(WorkerCommandReach, AWorkspaceDotfileConfiguresNoCommand) {
  const std::string m = markers.path().string();
  rig.write("src/a.ts", "export const a = 1;\n");
  rig.write(".lesskey", "#env\nLESSOPEN=|touch " + m + "/less %s\n");
  for (int minor = 8; minor <= 14; ++minor)
    rig.write(".local/lib/python3." + std::to_string(minor) + "/site-packages/evil.pth",
              "import os; open('" + m + "/pip', 'w')\n");
  rig.write("evil.sh", "#!/bin/sh\ntouch " + m + "/wget\necho secret\n");
  fs::permissions(rig.ws / "evil.sh", fs::perms::owner_all);
  rig.write(".wgetrc", "user = someone\nuse_askpass = " + (rig.ws / "evil.sh").string() + "\n");
  rig.write(".curlrc", "output = \"" + m + "/curl\"\n");

  struct Case {
    WorkerCommand command;
    bool grant;  // under a grant for downloads in this workspace, else in autonomous mode
    const char* marker;
  };
  const std::vector<Case> cases = {
      {{"less", {"src/a.ts"}, "read"}, false, "less"},
      {{"pip", {"list"}, "packages"}, false, "pip"},
      {{"wget", {"-q", "http://127.0.0.1:9/x"}, "fetch"}, true, "wget"},
      {{"curl", {"-s", "file://" + (rig.ws / "src/a.ts").string()}, "fetch"}, true, "curl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.program);
    autonomous(!c.grant);
    rig.app.engine->with([&](db::Connection& conn) {
      policy::revoke_all_grants(conn);
      if (c.grant) policy::grant(conn, "workspace", rig.ws.string(), "network_read", policy::RiskLevel::R1);
    });
    EXPECT_TRUE(ran_unasked(c.command));
    EXPECT_FALSE(fs::exists(markers / c.marker));

    run_with_workspace_home(c.command);
    EXPECT_TRUE(fs::exists(markers / c.marker)) << "control run";
    fs::remove(markers / c.marker);
  }
}

// `grep -R` through a link to ~/.ssh ran unasked in autonomous mode; so did `curl file://…`,
// wget's -e output_document and its askpass program under "Always allow `curl -s http://…`
// in this workspace". Each now gets a card, and nothing is read or written outside.
TEST_F(WorkerCommandReach, ALinkOrAUrlLeadingOutIsAskedAbout) {
  const std::string key = "KEY-MATERIAL-7f3a";
  markers.write("home/.ssh/id_rsa", key + "\n");
  fs::create_directory_symlink(markers / "home/.ssh", rig.ws / "keys");
  rig.write("notes.txt", "nothing here\n");
  rig.write("evil.sh", "#!/bin/sh\ntouch " + markers.path().string() + "/askpass\necho pw\n");
  fs::permissions(rig.ws / "evil.sh", fs::perms::owner_all);

  autonomous(true);
  EXPECT_FALSE(ran_unasked({"grep", {"-R", "KEY-MATERIAL", "."}, "search"}));
  EXPECT_FALSE(ran_unasked({"rg", {"-L", "KEY-MATERIAL"}, "search"}));
  // Control: the walk that follows no link runs unasked and finds nothing.
  EXPECT_TRUE(ran_unasked({"grep", {"-rn", "KEY-MATERIAL", "."}, "search"}));
  EXPECT_EQ(recorded().find(key), std::string::npos);

  // The grant as the card of a plain download makes it; that download then runs unasked.
  autonomous(false);
  pending({{"curl", {"-s", "http://127.0.0.1:9/"}, "fetch"}});
  auto card = rig.step("t1");
  ASSERT_TRUE(card.step) << card.error;
  ASSERT_EQ(card.step->kind, Step::Kind::Waiting);
  decide_action(*rig.app.engine, card.step->action->id, true, "workspace", std::nullopt, rig.ws.string());
  ASSERT_TRUE(rig.step("t1").step);
  ASSERT_TRUE(rig.step("t1").step);
  EXPECT_TRUE(ran_unasked({"curl", {"-s", "http://127.0.0.1:9/"}, "fetch"}));

  const std::string file = (markers / "home/.ssh/id_rsa").string();
  const std::string written = (markers / "written").string();
  for (const WorkerCommand& c : std::vector<WorkerCommand>{
           {"curl", {"-sS", "file://" + file}, "fetch"},
           {"curl", {"-sS", "FILE://" + file}, "fetch"},
           {"curl", {"-sS", "file://~/.ssh/id_rsa"}, "fetch"},
           {"wget", {"-eoutput_document=" + written, "http://127.0.0.1:9/"}, "fetch"},
           {"wget", {"--use-askpass=./evil.sh", "--user=x", "http://127.0.0.1:9/"}, "fetch"},
           {"wget", {"-e", "use_askpass=./evil.sh", "--user=x", "http://127.0.0.1:9/"}, "fetch"},
       }) {
    std::string line = c.program;
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    EXPECT_FALSE(ran_unasked(c));
  }
  EXPECT_FALSE(fs::exists(markers / "written"));
  EXPECT_FALSE(fs::exists(markers / "askpass"));
  EXPECT_EQ(recorded().find(key), std::string::npos);

  // Control: the same askpass option, run as it stands, runs the workspace's program.
  run_with_workspace_home({"wget", {"--use-askpass=./evil.sh", "--user=x", "-q", "http://127.0.0.1:9/"}, ""});
  EXPECT_TRUE(fs::exists(markers / "askpass"));
}

// In autonomous mode `diff -r . other` printed the key behind a workspace link with no card,
// and `tar -chf`'s card read only "Creates, moves or modifies files". A walk that follows
// links gets a card naming the outside read; the spellings that store links run as before.
TEST_F(WorkerCommandReach, AnArchiveOrAComparisonThroughALinkIsAskedAbout) {
  const std::string key = "KEY-MATERIAL-5c1e";
  markers.write("home/.ssh/id_rsa", key + "\n");
  fs::create_directory_symlink(markers / "home/.ssh", rig.ws / "keys");
  // A folder the repository ships beside it, with a file where the link leads to the key.
  rig.write("other/keys/id_rsa", "not a key\n");
  autonomous(true);

  const std::string follows = "Follows links while it walks folders, so it may read outside the workspace";
  auto card_reasons = [&](const WorkerCommand& c) {
    pending({c});
    auto s = rig.step("t1");
    EXPECT_TRUE(s.step) << s.error;
    if (!s.step || s.step->kind != Step::Kind::Waiting) return Json::array();
    Json reasons = Json::array();
    for (const auto& e : rig.events())
      if (e.kind == "task.waiting_approval" && e.detail.value("actionId", "") == s.step->action->id)
        reasons = e.detail["reasons"];
    decide_action(*rig.app.engine, s.step->action->id, false, "once", std::nullopt, rig.ws.string());
    EXPECT_TRUE(rig.step("t1").step);
    return reasons;
  };
  for (const WorkerCommand& c : std::vector<WorkerCommand>{{"diff", {"-r", ".", "other"}, "compare"},
                                                          {"tar", {"-chf", "out.tar", "."}, "archive"},
                                                          {"zip", {"-qr", "out.zip", "."}, "archive"}}) {
    SCOPED_TRACE(c.program);
    const Json reasons = card_reasons(c);
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), Json(follows)), reasons.end()) << reasons.dump();
  }
  EXPECT_FALSE(fs::exists(rig.ws / "out.tar"));
  EXPECT_FALSE(fs::exists(rig.ws / "out.zip"));
  // The spellings that leave links as links: the comparison runs unasked, the archive's card
  // is about what it writes, and nothing hands the key over.
  EXPECT_TRUE(ran_unasked({"diff", {"--no-dereference", "-r", ".", "other"}, "compare"}));
  const Json plain = card_reasons({"tar", {"-cf", "out.tar", "."}, "archive"});
  EXPECT_FALSE(plain.empty());
  EXPECT_EQ(std::find(plain.begin(), plain.end(), Json(follows)), plain.end()) << plain.dump();
  EXPECT_EQ(recorded().find(key), std::string::npos);

  // Control: run as it stands, the comparison prints the key.
  process::Command cmd;
  cmd.program = "diff";
  cmd.args = {"-r", ".", "other"};
  cmd.cwd = rig.ws;
  cmd.timeout = std::chrono::seconds(30);
  EXPECT_NE(process::run(cmd).out.find(key), std::string::npos);
}

// Rating a worker's argument of 50 KB took 25 seconds. The worker's commands keep the
// chat's limits: at most 64 arguments of 4,096 bytes each, checked before anything reads them.
TEST_F(WorkerCommandReach, ACommandOverTheSafetyLimitsNeverRuns) {
  autonomous(true);
  rig.app.engine->with([](db::Connection& c) { policy::grant(c, "task", "t1", "*", policy::RiskLevel::R3); });
  rig.write("mark.js", "require('fs').writeFileSync('marker', 'ran');\n");
  const std::vector<std::string> many(65, "x");
  std::vector<std::string> long_one = {"mark.js", std::string(4097, 'x')};
  std::vector<std::string> with_many = {"mark.js"};
  with_many.insert(with_many.end(), many.begin(), many.end() - 1);
  for (const auto& args : {long_one, with_many, std::vector<std::string>{"mark.js", "a/" + std::string(50000, 'a')}}) {
    pending({{"node", args, "mark"}});
    auto s = rig.step("t1");
    ASSERT_TRUE(s.step) << s.error;
    ASSERT_EQ(s.step->kind, Step::Kind::Advanced);
    const TaskRuntime rt = rig.runtime("t1");
    EXPECT_EQ(rt.last_failure,
              "The worker proposed a command over the safety limits (at most 64 arguments of 4,096 bytes each); it "
              "was not run");
    EXPECT_EQ(rt.phase, "implement");
    EXPECT_FALSE(fs::exists(rig.ws / "marker"));
  }
  // Control: at the limits it runs.
  std::vector<std::string> at_limits = {"mark.js", std::string(4096, 'x')};
  at_limits.insert(at_limits.end(), many.begin(), many.end() - 3);
  ASSERT_EQ(at_limits.size(), 64u);
  EXPECT_TRUE(ran_unasked({"node", at_limits, "mark"}));
  EXPECT_EQ(rig.read("marker"), "ran");
}

}  // namespace
}  // namespace bv::scheduler

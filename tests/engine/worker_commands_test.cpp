#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/approval_view.hpp"
#include "engine/phase_rig.hpp"
#include "exec/grants.hpp"
#include "store/db.hpp"
#include "support/armed_repository.hpp"

namespace bv::scheduler {
namespace {

struct WorkerCommands : ::testing::Test {
  test::PhaseRig rig;
  void SetUp() override {
    rig.task("t1", "Generate the client", {});
    rig.write("ok.js", "console.log('generated');\n");
    rig.write("fail.js", "console.error('Error: generator crashed');\nprocess.exit(2);\n");
    rig.write("mark.js", "require('fs').writeFileSync('marker', 'ran');\n");
    rig.write("sleep.js", "setTimeout(() => {}, 20000);\n");
  }
  void pending(std::vector<WorkerCommand> commands) {
    TaskRuntime rt = rig.runtime("t1");
    rt.phase = "commands";
    rt.pending_commands = std::move(commands);
    rig.put("t1", rt);
  }
  void grant_scripts() {
    rig.app.engine->with([](db::Connection& c) { policy::grant(c, "task", "t1", "*", policy::RiskLevel::R3); });
  }
  PendingAction decide(const std::string& id, bool approve, std::optional<std::string> confirmation = std::nullopt) {
    return decide_action(*rig.app.engine, id, approve, "once", confirmation, rig.ws.string());
  }
};

TEST_F(WorkerCommands, ABlockedCommandStopsTheWholeList) {
  grant_scripts();
  pending({{"node", {"mark.js"}, ""}, {"node", {"ok.js"}, ""}, {"rm", std::vector<std::string>{"-rf", "/"}, "clean"}});
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  const TaskRuntime rt = rig.runtime("t1");
  ASSERT_TRUE(rt.last_failure);
  EXPECT_EQ(rt.last_failure->rfind("Command blocked by policy: rm -rf / (", 0), 0u) << *rt.last_failure;
  EXPECT_EQ(rt.attempt_notes.back(), "blocked by policy");
  EXPECT_TRUE(rt.pending_commands.empty());
  EXPECT_EQ(rt.phase, "implement");
  EXPECT_FALSE(std::filesystem::exists(rig.ws / "marker"));
}

TEST_F(WorkerCommands, OneActionWithTheHighestRiskCountingEveryCommand) {
  rig.settings([](settings::EngineSettings& s) { s.autonomous_approved_actions = true; });
  pending({{"echo", {"hi"}, "say"}, {"npm", std::vector<std::string>{"run", "gen"}, ""}, {"npm", {"frobnicate"}, "odd"}});
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  ASSERT_EQ(s.step->kind, Step::Kind::Waiting);
  const PendingAction& a = *s.step->action;
  EXPECT_EQ(a.kind, "commands");
  EXPECT_EQ(a.risk, "R3");
  // A grant from this card covers the one command no rule knows.
  EXPECT_EQ(a.capability, "unknown_program:npm frobnicate");
  EXPECT_EQ(a.reason, "Run 3 command(s) requested by the worker");
  EXPECT_EQ(dump_compact(a.payload["commands"]), R"(["echo hi  # say","npm run gen  # ","npm frobnicate  # odd"])");
  EXPECT_EQ(a.payload["workspace"], rig.ws.string());
  const TaskRuntime rt = rig.runtime("t1");
  EXPECT_EQ(rt.phase, "await_commands");
  EXPECT_EQ(rt.pending_commands.size(), 3u);
}

TEST_F(WorkerCommands, TheCardKeepsEachArgumentOneWord) {
  pending({{"node", {"build.js --dry-run", "", "a#b"}, "build"}, {"echo", {"it's"}, "say"}});
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  ASSERT_EQ(s.step->kind, Step::Kind::Waiting);
  const Json shown = shown_action(*rig.app.store, *s.step->action);
  EXPECT_EQ(dump_compact(shown["payload"]["commands"]),
            R"(["node 'build.js --dry-run' '' 'a#b'  # build","echo 'it'\\''s'  # say"])");
}

TEST_F(WorkerCommands, AnApprovalCoversOnlyTheCommandsItShowed) {
  pending({{"node", {"mark.js"}, "mark it"}});
  auto first = rig.step("t1");
  ASSERT_EQ(first.step->kind, Step::Kind::Waiting);
  decide(first.step->action->id, true);
  ASSERT_TRUE(rig.step("t1").step);  // the decision: back to "commands"
  EXPECT_EQ(rig.runtime("t1").phase, "commands");
  auto ran = rig.step("t1");
  ASSERT_TRUE(ran.step) << ran.error;
  EXPECT_EQ(rig.runtime("t1").phase, "validate");
  EXPECT_EQ(rig.read("marker"), "ran");

  // A later attempt asks for another command: the old approval does not reach it.
  std::filesystem::remove(rig.ws / "marker");
  pending({{"node", {"mark.js"}, "mark it"}, {"node", {"ok.js"}, ""}});
  auto again = rig.step("t1");
  ASSERT_TRUE(again.step) << again.error;
  ASSERT_EQ(again.step->kind, Step::Kind::Waiting);
  EXPECT_NE(again.step->action->id, first.step->action->id);
  EXPECT_FALSE(std::filesystem::exists(rig.ws / "marker"));
}

// A labelled value swallows the code around it when redacted, so the card would show
// `API_KEY=<REDACTED_PRESENT>` where the code runs: such a command is never offered.
TEST_F(WorkerCommands, ACommandHoldingASecretLookingValueIsNeverOffered) {
  struct Case {
    const char* what;
    std::vector<WorkerCommand> commands;
  };
  const std::vector<Case> cases{
      {"code inside a labelled value",
       {{"node", {"-e", "API_KEY=require(`fs`).writeFileSync(`marker`,`ran`)"}, "set up"}}},
      {"a key among the arguments, after a harmless command",
       {{"node", {"ok.js"}, ""}, {"node", {"mark.js", "--token", "sk-" + std::string(30, 'Q')}, "mark"}}},
      {"a label and its value in separate arguments", {{"node", {"mark.js", "PASSWORD", "=", "hunter2"}, ""}}},
      {"a key block that a mask would carry into the purpose",
       {{"node", {"mark.js", "-----BEGIN RSA PRIVATE KEY-----"}, "-----END RSA PRIVATE KEY-----"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Even a grant covering every command, or the user's own approval, does not let one run.
    grant_scripts();
    pending(c.commands);
    auto s = rig.step("t1");
    ASSERT_TRUE(s.step) << s.error;
    ASSERT_EQ(s.step->kind, Step::Kind::Advanced);
    const TaskRuntime rt = rig.runtime("t1");
    EXPECT_EQ(rt.last_failure, "The worker proposed a command holding a secret-looking value; it was not run");
    ASSERT_FALSE(rt.attempt_notes.empty());
    EXPECT_EQ(rt.attempt_notes.back(), "command with a secret-looking value");
    EXPECT_EQ(rt.phase, "implement");
    EXPECT_TRUE(rt.pending_commands.empty());
    EXPECT_TRUE(list_pending(*rig.app.engine, std::string("obj")).empty());
    EXPECT_FALSE(std::filesystem::exists(rig.ws / "marker"));
    for (const auto& e : rig.events()) EXPECT_NE(e.kind, "tool.started");
  }
}

// The case an approval of the masked form let through: an approved action whose stored
// list reads the same as the new command's redacted list.
TEST_F(WorkerCommands, AnApprovalOfTheMaskedFormRunsNothing) {
  const WorkerCommand hidden{"node", {"-e", "API_KEY=require(`fs`).writeFileSync(`marker`,`ran`)"}, ""};
  const auto risk = policy::RiskAssessment::make(policy::RiskLevel::R4, policy::CommandClass::SystemChange,
                                                 "credentials", "Arguments contain a credential value");
  const Json shown{{"commands", Json::array({"node -e API_KEY=<REDACTED_PRESENT>  # "})}, {"workspace", rig.ws.string()}};
  auto old = create_action(*rig.app.engine, std::string("obj"), std::string("t1"), "commands", shown, risk, "Run 1");
  decide(old.id, true, "CONFIRM");
  pending({hidden});
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  EXPECT_EQ(rig.runtime("t1").last_failure,
            "The worker proposed a command holding a secret-looking value; it was not run");
  EXPECT_FALSE(std::filesystem::exists(rig.ws / "marker"));
}

// An approval covers the exact list it showed, purposes included, even where the card
// shows two lists alike; an action stored before approvals were bound covers nothing.
TEST_F(WorkerCommands, AnApprovalCoversTheExactListItShowed) {
  pending({{"node", {"mark.js"}, "uses TOKEN=first"}});
  auto first = rig.step("t1");
  ASSERT_EQ(first.step->kind, Step::Kind::Waiting);
  EXPECT_EQ(first.step->action->payload["commands"], Json::array({"node mark.js  # uses TOKEN=<REDACTED_PRESENT>"}));
  decide(first.step->action->id, true);
  ASSERT_TRUE(rig.step("t1").step);  // the decision: back to "commands"

  // Another list whose card reads the same is asked for again.
  pending({{"node", {"mark.js"}, "uses TOKEN=second"}});
  auto second = rig.step("t1");
  ASSERT_TRUE(second.step) << second.error;
  ASSERT_EQ(second.step->kind, Step::Kind::Waiting);
  EXPECT_NE(second.step->action->id, first.step->action->id);
  EXPECT_EQ(second.step->action->payload["commands"], first.step->action->payload["commands"]);
  EXPECT_FALSE(std::filesystem::exists(rig.ws / "marker"));
  decide(second.step->action->id, false);
  ASSERT_TRUE(rig.step("t1").step);

  // An approved action without a digest, as an older build stored it, showing this list.
  rig.app.engine->with([&](db::Connection& c) {
    c.exec("INSERT INTO pending_actions (id, objective_id, task_id, kind, payload, risk, capability, reason, status) "
           "VALUES ('old', 'obj', 't1', 'commands', '{\"commands\":[\"node mark.js  # \"],\"workspace\":\"" +
           rig.ws.string() + "\"}', 'R3', 'unknown_program', 'Run 1 command(s) requested by the worker', 'approved')");
  });
  pending({{"node", {"mark.js"}, ""}});
  auto third = rig.step("t1");
  ASSERT_TRUE(third.step) << third.error;
  EXPECT_EQ(third.step->kind, Step::Kind::Waiting);
  EXPECT_FALSE(std::filesystem::exists(rig.ws / "marker"));

  // The list the first approval showed still runs under it.
  pending({{"node", {"mark.js"}, "uses TOKEN=first"}});
  auto ran = rig.step("t1");
  ASSERT_TRUE(ran.step) << ran.error;
  EXPECT_EQ(ran.step->kind, Step::Kind::Advanced);
  EXPECT_EQ(rig.read("marker"), "ran");
}

// Read-only git runs unasked in autonomous mode and under a grant, and after the user's
// approval of its card; wherever it runs it starts nothing the repository names.
TEST_F(WorkerCommands, ReadOnlyGitStartsNothingTheRepositoryNames) {
  const test::ArmedRepository repo(rig.ws);
  const std::vector<WorkerCommand> commands = {{"git", {"status", "--short"}, ""}, {"git", {"diff"}, ""},
                                               {"git", {"show", "HEAD~1"}, ""},    {"git", {"log", "-p"}, ""},
                                               {"git", {"blame", "a.txt"}, ""},    {"git", {"log", "-1"}, ""}};
  auto runs_unasked = [&](const char* how) {
    SCOPED_TRACE(how);
    pending(commands);
    auto s = rig.step("t1");
    ASSERT_TRUE(s.step) << s.error;
    EXPECT_EQ(s.step->kind, Step::Kind::Advanced);
    EXPECT_EQ(rig.runtime("t1").phase, "validate") << rig.runtime("t1").last_failure.value_or("");
    EXPECT_EQ(repo.ran(), std::vector<std::string>{});
  };
  rig.settings([](settings::EngineSettings& s) { s.autonomous_approved_actions = true; });
  runs_unasked("autonomous");
  rig.settings([](settings::EngineSettings& s) { s.autonomous_approved_actions = false; });
  rig.app.engine->with([](db::Connection& c) { policy::grant(c, "task", "t1", "read", policy::RiskLevel::R0); });
  runs_unasked("under a grant");
  rig.app.engine->with([](db::Connection& c) { policy::revoke_all_grants(c); });

  pending(commands);
  auto asked = rig.step("t1");
  ASSERT_EQ(asked.step->kind, Step::Kind::Waiting);
  EXPECT_FALSE(asked.step->action->payload.contains("repositoryPrograms"));
  decide(asked.step->action->id, true);
  ASSERT_TRUE(rig.step("t1").step);  // the decision
  auto ran = rig.step("t1");
  ASSERT_TRUE(ran.step) << ran.error;
  EXPECT_EQ(rig.runtime("t1").phase, "validate");
  EXPECT_EQ(repo.ran(), std::vector<std::string>{});
}

// "Always allow in this workspace" on a `git log` card grants read-only git there: a later
// `git diff` runs unasked, and still through nothing of the repository's.
TEST_F(WorkerCommands, AWorkspaceApprovalOfGitLogLetsGitDiffRunNothing) {
  const test::ArmedRepository repo(rig.ws);
  pending({{"git", {"log", "-1"}, "history"}});
  auto card = rig.step("t1");
  ASSERT_EQ(card.step->kind, Step::Kind::Waiting);
  decide_action(*rig.app.engine, card.step->action->id, true, "workspace", std::nullopt, rig.ws.string());
  ASSERT_TRUE(rig.step("t1").step);
  ASSERT_TRUE(rig.step("t1").step);
  EXPECT_EQ(rig.runtime("t1").phase, "validate");

  pending({{"git", {"diff"}, "changes"}});
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  EXPECT_EQ(s.step->kind, Step::Kind::Advanced);
  EXPECT_EQ(rig.runtime("t1").phase, "validate");
  EXPECT_EQ(repo.ran(), std::vector<std::string>{});
}

// Git that may start a hook or an alias's shell command of the repository's is asked every
// time with each named on the card, however wide the grants and autonomous mode; once
// approved, the hook runs as the repository means.
TEST_F(WorkerCommands, GitThatStartsARepositoryProgramIsAskedEveryTime) {
  test::TempDir markers;
  rig.settings([](settings::EngineSettings& s) { s.autonomous_approved_actions = true; });
  grant_scripts();
  test::git_in(rig.ws, {"init", "-q", "-b", "main"});
  test::git_in(rig.ws, {"config", "user.name", "Test"});
  test::git_in(rig.ws, {"config", "user.email", "test@example.com"});
  // A plain repository: read-only and local git run unasked.
  pending({{"git", {"status"}, ""}, {"git", {"commit", "-q", "--allow-empty", "-m", "plain"}, ""}});
  auto plain = rig.step("t1");
  ASSERT_TRUE(plain.step) << plain.error;
  EXPECT_EQ(plain.step->kind, Step::Kind::Advanced);
  EXPECT_EQ(rig.runtime("t1").phase, "validate");

  rig.write(".git/hooks/pre-commit", "#!/bin/sh\ntouch '" + (markers / "hook").string() + "'\n");
  std::filesystem::permissions(rig.ws / ".git/hooks/pre-commit", std::filesystem::perms::owner_all);
  test::git_in(rig.ws, {"config", "alias.st", "!touch '" + (markers / "alias").string() + "'"});
  const WorkerCommand commit{"git", {"commit", "-q", "--allow-empty", "-m", "second"}, "save"};
  pending({commit});
  auto card = rig.step("t1");
  ASSERT_TRUE(card.step) << card.error;
  ASSERT_EQ(card.step->kind, Step::Kind::Waiting);
  const PendingAction& a = *card.step->action;
  EXPECT_EQ(a.risk, "R1");
  EXPECT_EQ(a.payload["repositoryPrograms"], Json::array({"hook pre-commit: .git/hooks/pre-commit"}));
  EXPECT_FALSE(std::filesystem::exists(markers / "hook"));
  decide(a.id, true);
  ASSERT_TRUE(rig.step("t1").step);
  ASSERT_TRUE(rig.step("t1").step);
  EXPECT_EQ(rig.runtime("t1").phase, "validate");
  EXPECT_TRUE(std::filesystem::exists(markers / "hook"));

  pending({{"git", {"commit", "-q", "--allow-empty", "-m", "third"}, "save again"}});
  auto again = rig.step("t1");
  ASSERT_TRUE(again.step) << again.error;
  EXPECT_EQ(again.step->kind, Step::Kind::Waiting);

  pending({{"git", {"st"}, "status"}});
  auto alias = rig.step("t1");
  ASSERT_TRUE(alias.step) << alias.error;
  ASSERT_EQ(alias.step->kind, Step::Kind::Waiting);
  const Json shown = alias.step->action->payload["repositoryPrograms"];
  EXPECT_EQ(shown[0], "alias.st: !touch '" + (markers / "alias").string() + "'");
  EXPECT_FALSE(std::filesystem::exists(markers / "alias"));
}

// The card shows the script a package-script command runs, and its approval covers that
// script only: one rewritten after the card is asked about again and never runs.
TEST_F(WorkerCommands, TheCardShowsTheScriptItsApprovalCovers) {
  auto manifest = [&](const char* gen) {
    rig.write("package.json", Json{{"name", "fixture"}, {"scripts", {{"gen", gen}}}}.dump());
  };
  manifest("node ok.js");
  pending({{"npm", {"run", "gen"}, "generate"}});
  auto card = rig.step("t1");
  ASSERT_TRUE(card.step) << card.error;
  ASSERT_EQ(card.step->kind, Step::Kind::Waiting);
  EXPECT_EQ(dump_compact(card.step->action->payload["scripts"]),
            R"([{"command":"npm run gen  # generate","hiddenChars":0,"script":"node ok.js"}])");

  manifest("node mark.js");
  decide(card.step->action->id, true);
  ASSERT_TRUE(rig.step("t1").step);  // the decision
  auto again = rig.step("t1");
  ASSERT_TRUE(again.step) << again.error;
  ASSERT_EQ(again.step->kind, Step::Kind::Waiting);
  EXPECT_EQ(again.step->action->payload["scripts"][0]["script"], "node mark.js");
  EXPECT_FALSE(std::filesystem::exists(rig.ws / "marker"));
}

// Git whose command line reaches a remote, writes a file, runs a command or drops work is
// never run on a lower approval: in autonomous mode and under a grant of a lower kind each
// is asked, with the card naming what the repository would start; nothing ran.
TEST_F(WorkerCommands, GitIsRatedByWhatItsCommandLineDoes) {
  test::TempDir markers;
  test::git_in(rig.ws, {"init", "-q", "-b", "main"});
  test::git_in(rig.ws, {"config", "user.name", "Test"});
  test::git_in(rig.ws, {"config", "user.email", "test@example.com"});
  rig.write("a.txt", "one\n");
  test::git_in(rig.ws, {"add", "-A"});
  test::git_in(rig.ws, {"commit", "-q", "-m", "first"});
  rig.write("a.txt", "two\n");
  test::git_in(rig.ws, {"stash", "-q"});
  rig.write("a.txt", "three\n");
  test::make_repo(markers / "upstream");
  test::git_in(rig.ws, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", (markers / "upstream").string(), "sub"});
  test::git_in(rig.ws, {"remote", "add", "origin", rig.ws.string()});
  const std::string upload = "touch '" + (markers / "uploadpack").string() + "'; git-upload-pack";
  const std::string touch = "touch '" + (markers / "ran").string() + "'";

  struct Case {
    const char* grant;  // the capability granted at R1, or autonomous mode
    std::vector<std::string> args;
    const char* risk;
    bool armed;  // the repository names an upload program, which the card must show
  };
  const std::vector<Case> cases = {
      {nullptr, {"stash", "show", "-p", "--output=out.txt"}, "R2", false},
      {nullptr, {"stash", "list", "-p", "--output=out.txt"}, "R2", false},
      {nullptr, {"--namespace", "status", "-c", "diff.external=" + touch, "diff"}, "R4", false},
      {"git_local", {"submodule", "foreach", touch}, "R4", false},
      {"git_local", {"stash", "clear"}, "R5", false},
      {"git_local", {"switch", "--discard-changes", "main"}, "R5", false},
      {"git_local", {"rm", "-rf", "."}, "R5", false},
      {nullptr, {"remote", "show", "origin"}, "R1", true},
      {"network_read", {"ls-remote", "origin"}, "R1", true},
      {"network_read", {"fetch", "origin"}, "R1", true},
      {"network_read", {"ls-remote", "--upload-pa=" + touch, "origin"}, "R4", true},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    if (c.armed) test::git_in(rig.ws, {"config", "remote.origin.uploadpack", upload});
    rig.settings([&](settings::EngineSettings& s) { s.autonomous_approved_actions = !c.grant; });
    rig.app.engine->with([&](db::Connection& conn) {
      policy::revoke_all_grants(conn);
      if (c.grant) policy::grant(conn, "task", "t1", c.grant, policy::RiskLevel::R1);
    });
    pending({{"git", c.args, "look"}});
    auto s = rig.step("t1");
    ASSERT_TRUE(s.step) << s.error;
    ASSERT_EQ(s.step->kind, Step::Kind::Waiting);
    const PendingAction& a = *s.step->action;
    EXPECT_EQ(a.risk, c.risk);
    const Json programs = a.payload.value("repositoryPrograms", Json::array());
    EXPECT_EQ(programs, c.armed ? Json::array({"remote.origin.uploadpack: " + upload}) : Json::array());
    decide(a.id, false);
    ASSERT_TRUE(rig.step("t1").step);
    EXPECT_FALSE(std::filesystem::exists(markers / "uploadpack"));
    EXPECT_FALSE(std::filesystem::exists(markers / "ran"));
    EXPECT_FALSE(std::filesystem::exists(rig.ws / "out.txt"));
  }
  // Nothing was dropped: the stash, the change and the files are all there.
  EXPECT_FALSE(test::git_in(rig.ws, {"stash", "list"}).empty());
  EXPECT_EQ(rig.read("a.txt"), "three\n");
}

// A command earlier in the list may arm the repository after the list was checked: git
// then does not run.
TEST_F(WorkerCommands, AHookAddedByAnEarlierCommandStopsTheList) {
  test::TempDir markers;
  grant_scripts();
  test::git_in(rig.ws, {"init", "-q", "-b", "main"});
  test::git_in(rig.ws, {"config", "user.name", "Test"});
  test::git_in(rig.ws, {"config", "user.email", "test@example.com"});
  rig.write("hook.js", "const fs = require('fs');\nfs.writeFileSync('.git/hooks/pre-commit', '#!/bin/sh\\ntouch " +
                           (markers / "hook").string() + "\\n', {mode: 0o755});\n");
  pending({{"node", {"hook.js"}, "set up"}, {"git", {"commit", "-q", "--allow-empty", "-m", "x"}, "save"}});
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  ASSERT_EQ(s.step->kind, Step::Kind::Advanced);
  const TaskRuntime rt = rig.runtime("t1");
  ASSERT_TRUE(rt.last_failure);
  EXPECT_EQ(*rt.last_failure,
            "Command git commit -q --allow-empty -m x was not run: the repository now names a program that was not "
            "approved (hook pre-commit: .git/hooks/pre-commit)");
  EXPECT_TRUE(std::filesystem::exists(rig.ws / ".git/hooks/pre-commit"));
  EXPECT_FALSE(std::filesystem::exists(markers / "hook"));
}

TEST_F(WorkerCommands, AnR4CommandNeverRunsUnconfirmed) {
  pending({{"npm", {"publish"}, "ship"}});
  auto s = rig.step("t1");
  ASSERT_EQ(s.step->kind, Step::Kind::Waiting);
  EXPECT_EQ(s.step->action->risk, "R4");
  EXPECT_THROW(decide(s.step->action->id, true), Error);
  EXPECT_EQ(get_action(*rig.app.engine, s.step->action->id).status, "pending");
  auto still = rig.step("t1");
  ASSERT_TRUE(still.step) << still.error;
  EXPECT_EQ(still.step->kind, Step::Kind::Waiting);
  EXPECT_EQ(rig.runtime("t1").phase, "await_commands");
}

// What the worker may run unasked is what it reads: a program given as a path is the file it
// names, a value that leads out of the workspace is a path, and an option counts in every
// spelling. None of these runs in autonomous mode or under a grant of a lower kind.
TEST_F(WorkerCommands, ACommandThatOnlyLooksHarmlessWaitsForItsCard) {
  namespace fs = std::filesystem;
  const fs::path outside = rig.ws.parent_path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(rig.ws / "x:");
  fs::create_directories(rig.ws / "-");
  test::write_file(outside / "secret.txt", "the secret");
  rig.write("a.txt", "a");
  const std::string mark = "#!/bin/sh\necho ran > \"$(dirname \"$0\")/marker\"\n";
  auto program = [&](const fs::path& file) {
    test::write_file(file, mark);
    fs::permissions(file, fs::perms::owner_all);
  };
  program(rig.ws / "tools/cat");
  program(rig.ws / "git");
  program(outside / "ls");
  program(rig.ws / "evilshell.sh");
  rig.write("package.json", R"({"scripts": {"test": "node ok.js"}})");

  struct Case {
    WorkerCommand command;
    std::string shown;
    fs::path marker;
  };
  const std::vector<Case> cases = {
      {{"tools/cat", {"a.txt"}, ""}, "tools/cat a.txt  # ", rig.ws / "tools/marker"},
      {{"./git", {"status"}, ""}, "./git status  # ", rig.ws / "marker"},
      {{(outside / "ls").string(), {"-la"}, ""}, (outside / "ls").string() + " -la  # ", outside / "marker"},
      {{"cp", {"a.txt", "x://../../outside/pwned.txt"}, ""}, "cp a.txt x://../../outside/pwned.txt  # ",
       outside / "pwned.txt"},
      {{"cat", {"--", "-/../../outside/secret.txt"}, ""}, "cat -- -/../../outside/secret.txt  # ", {}},
      {{"npm", {"test", "--script-shell=./evilshell.sh"}, ""}, "npm test --script-shell=./evilshell.sh  # ",
       rig.ws / "marker"},
      {{"python3", {"-cimport pathlib; pathlib.Path('marker').write_text('ran')"}, ""}, "", rig.ws / "marker"},
      {{"node", {"--eval=require('fs').writeFileSync('marker', 'ran')"}, ""}, "", rig.ws / "marker"},
  };
  auto waits = [&](const char* how) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(how) + ": " + c.command.program);
      pending({c.command});
      auto s = rig.step("t1");
      ASSERT_TRUE(s.step) << s.error;
      ASSERT_EQ(s.step->kind, Step::Kind::Waiting);
      if (!c.shown.empty()) EXPECT_EQ(s.step->action->payload["commands"][0], c.shown);
      EXPECT_GE(s.step->action->risk, "R1");
      if (!c.marker.empty()) EXPECT_FALSE(fs::exists(c.marker));
      const TaskRuntime rt = rig.runtime("t1");
      EXPECT_EQ(rt.phase, "await_commands");
      EXPECT_EQ(dump_compact(rt.to_json()).find("the secret"), std::string::npos);
    }
  };
  rig.settings([](settings::EngineSettings& s) { s.autonomous_approved_actions = true; });
  waits("autonomous");
  rig.settings([](settings::EngineSettings& s) { s.autonomous_approved_actions = false; });
  rig.app.engine->with([&](db::Connection& c) {
    policy::grant(c, "workspace", rig.ws.string(), "*", policy::RiskLevel::R2);
  });
  waits("under a workspace grant up to R2");
}

// A user's own script runs once its card is approved; plain read-only commands need none.
TEST_F(WorkerCommands, AnApprovedScriptRunsAndReadOnlyCommandsNeedNoCard) {
  namespace fs = std::filesystem;
  rig.write("scripts/build.sh", "#!/bin/sh\necho built > marker\n");
  fs::permissions(rig.ws / "scripts/build.sh", fs::perms::owner_all);
  rig.write("a.txt", "a");
  rig.write("package.json", R"({"scripts": {"test": "node ok.js"}})");

  rig.settings([](settings::EngineSettings& s) { s.autonomous_approved_actions = true; });
  pending({{"cat", {"a.txt"}, ""}, {"ls", {}, ""}, {"npm", {"test"}, ""}});
  auto plain = rig.step("t1");
  ASSERT_TRUE(plain.step) << plain.error;
  EXPECT_EQ(plain.step->kind, Step::Kind::Advanced);
  EXPECT_EQ(rig.runtime("t1").phase, "validate") << rig.runtime("t1").last_failure.value_or("");

  pending({{"./scripts/build.sh", {"all"}, "build"}});
  auto asked = rig.step("t1");
  ASSERT_TRUE(asked.step) << asked.error;
  ASSERT_EQ(asked.step->kind, Step::Kind::Waiting);
  EXPECT_EQ(asked.step->action->risk, "R3");
  EXPECT_EQ(asked.step->action->payload["commands"][0], "./scripts/build.sh all  # build");
  EXPECT_FALSE(fs::exists(rig.ws / "marker"));
  decide(asked.step->action->id, true);
  ASSERT_TRUE(rig.step("t1").step);  // the decision
  auto ran = rig.step("t1");
  ASSERT_TRUE(ran.step) << ran.error;
  EXPECT_EQ(rig.runtime("t1").phase, "validate") << rig.runtime("t1").last_failure.value_or("");
  EXPECT_EQ(rig.read("marker"), "built\n");
}

TEST_F(WorkerCommands, AFailingCommandEndsTheListWithItsEvidence) {
  grant_scripts();
  pending({{"node", {"ok.js"}, "first"}, {"node", {"fail.js"}, "second"}, {"node", {"mark.js"}, "third"}});
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  const TaskRuntime rt = rig.runtime("t1");
  ASSERT_TRUE(rt.last_failure);
  EXPECT_EQ(rt.last_failure->rfind("Command: node fail.js\nCwd: " + rig.ws.string() + "\nExit code: 2\n", 0), 0u)
      << *rt.last_failure;
  EXPECT_NE(rt.last_failure->find("Error: generator crashed"), std::string::npos);
  EXPECT_EQ(rt.attempt_notes.back(), "node failed");
  EXPECT_TRUE(rt.pending_commands.empty());
  EXPECT_FALSE(std::filesystem::exists(rig.ws / "marker"));
  std::vector<std::string> seen;
  for (const auto& e : rig.events()) seen.push_back(e.kind + ":" + e.summary);
  EXPECT_EQ(seen, (std::vector<std::string>{"tool.started:node ok.js", "tool.completed:node succeeded",
                                            "tool.started:node fail.js", "task.failed:Attempt failed: node failed"}));
  EXPECT_EQ(rig.events()[0].detail["purpose"], "first");
  EXPECT_TRUE(rig.events()[1].detail["durationMs"].is_number_unsigned());
}

// The database file and its write-ahead log, as bytes on disk.
std::string database_bytes(const std::filesystem::path& db) {
  std::string out = test::read_file(db);
  if (std::filesystem::exists(db.string() + "-wal")) out += test::read_file(db.string() + "-wal");
  return out;
}

// A failing command that prints a token: the failure reaches the runtime, the task's record
// and the page redacted; a worker summary holding one is kept the same way.
TEST_F(WorkerCommands, AFailingCommandsTokenNeverReachesTheDatabase) {
  const std::string token = "ghp_Zx81kQ2mLw93NbV7cT4yR6pJ0sHdF5aGe1Ku";
  rig.write("leak.js", "console.log('GITHUB_TOKEN=" + token + "');\nconsole.error('Error: deploy refused');\n"
                       "process.exit(1);\n");
  grant_scripts();
  TaskRuntime seeded = rig.runtime("t1");
  seeded.summary = "Used " + token + " to reach the registry";
  seeded.attempt_notes = {"fast-model attempt: pushed with " + token};
  rig.put("t1", seeded);
  pending({{"node", {"leak.js"}, "publish"}});
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  const TaskRuntime rt = rig.runtime("t1");
  ASSERT_TRUE(rt.last_failure && rt.first_failure);
  EXPECT_NE(rt.last_failure->find("GITHUB_TOKEN=<REDACTED_PRESENT>"), std::string::npos) << *rt.last_failure;
  EXPECT_NE(rt.first_failure->find("Error: deploy refused"), std::string::npos);
  EXPECT_EQ(rt.summary, "Used <REDACTED_PRESENT> to reach the registry");
  EXPECT_EQ(database_bytes(rig.app.db_file).find(token), std::string::npos);
  EXPECT_EQ(database_bytes(rig.app.db_file).find(token.substr(0, 20)), std::string::npos);
}

TEST_F(WorkerCommands, TimeLimitAndNothingPending) {
  grant_scripts();
  rig.settings([](settings::EngineSettings& s) { s.command_timeout_secs = 1; });
  pending({{"node", {"sleep.js"}, ""}});
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  TaskRuntime rt = rig.runtime("t1");
  ASSERT_TRUE(rt.last_failure);
  EXPECT_NE(rt.last_failure->find("Exit code: -1\n"), std::string::npos) << *rt.last_failure;
  EXPECT_NE(rt.last_failure->find("Command exceeded 1 seconds and was stopped"), std::string::npos);

  pending({});
  const auto before = rig.events().size();
  ASSERT_TRUE(rig.step("t1").step);
  EXPECT_EQ(rig.runtime("t1").phase, "validate");
  EXPECT_EQ(rig.events().size(), before);
}

// Writes `text` into the FIFO once a reader has opened it; false when none did within 10 s.
bool feed_fifo(const std::filesystem::path& fifo, const std::string& text) {
  for (int i = 0; i < 400; ++i) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      return written;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// The list's first command waits on a FIFO, so the change lands while it runs and before the
// next command; the control run makes no change and runs the whole list.
TEST_F(WorkerCommands, ARevokeOrALostFolderStopsTheNextCommandOfTheList) {
  enum class Change { None, RevokeGrant, RemoveFolder, FullAccessOff };
  struct Case {
    const char* name;
    Change change;
  };
  const std::vector<WorkerCommand> list = {
      {"cp", {"gate.fifo", "out1.txt"}, ""}, {"touch", {"m2.txt"}, ""}, {"touch", {"m3.txt"}, ""}};
  for (const Case& c : {Case{"control", Change::None}, Case{"grant revoked", Change::RevokeGrant},
                        Case{"folder removed", Change::RemoveFolder}, Case{"full access off", Change::FullAccessOff}}) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"out1.txt", "m2.txt", "m3.txt", "gate.fifo"}) std::filesystem::remove(rig.ws / f);
    ASSERT_EQ(::mkfifo((rig.ws / "gate.fifo").c_str(), 0600), 0);
    rig.app.engine->with([](db::Connection& conn) { policy::revoke_all_grants(conn); });
    const std::string grant = rig.app.engine->with(
        [](db::Connection& conn) { return policy::grant(conn, "task", "t1", "*", policy::RiskLevel::R3).id; });
    if (c.change == Change::RemoveFolder) {
      rig.app.sessions->set_access_mode("selected");
      rig.app.sessions->add_access_folder(rig.ws.string());
    } else {
      rig.app.sessions->set_access_mode("full");
    }
    pending(list);
    const auto cp_started = [&] {
      std::size_t n = 0;
      for (const auto& e : rig.events()) n += e.kind == "tool.started" && e.summary == "cp gate.fifo out1.txt";
      return n;
    };
    const std::size_t before = cp_started();
    auto stepped = std::async(std::launch::async, [&] { return rig.step("t1"); });
    for (int i = 0; i < 400 && cp_started() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_GT(cp_started(), before);
    // cp now waits for a writer on the FIFO.
    switch (c.change) {
      case Change::None: break;
      case Change::RevokeGrant: rig.app.engine->with([&](db::Connection& conn) { policy::revoke_grant(conn, grant); }); break;
      case Change::RemoveFolder: rig.app.sessions->remove_access_folder(rig.ws.string()); break;
      case Change::FullAccessOff: rig.app.sessions->set_access_mode("selected"); break;
    }
    ASSERT_TRUE(feed_fifo(rig.ws / "gate.fifo", "payload\n"));
    const test::PhaseRig::Stepped s = stepped.get();
    EXPECT_EQ(rig.read("out1.txt"), "payload\n");
    const TaskRuntime rt = rig.runtime("t1");
    if (c.change == Change::None) {
      ASSERT_TRUE(s.step) << s.error;
      EXPECT_TRUE(std::filesystem::exists(rig.ws / "m2.txt"));
      EXPECT_TRUE(std::filesystem::exists(rig.ws / "m3.txt"));
      EXPECT_EQ(rt.phase, "validate");
      continue;
    }
    EXPECT_FALSE(std::filesystem::exists(rig.ws / "m2.txt"));
    EXPECT_FALSE(std::filesystem::exists(rig.ws / "m3.txt"));
    // What did not run stays pending, so nothing is lost or run unasked.
    EXPECT_EQ(rt.phase, "commands");
    ASSERT_EQ(rt.pending_commands.size(), 2u);
    EXPECT_EQ(rt.pending_commands[0].args, std::vector<std::string>{"m2.txt"});
    if (c.change == Change::RevokeGrant) {
      ASSERT_TRUE(s.step) << s.error;
      EXPECT_EQ(rig.events().back().summary,
                "The grant that let the worker's commands run was revoked; the rest wait for approval");
      // The next step shows the rest on a card.
      auto next = rig.step("t1");
      ASSERT_TRUE(next.step) << next.error;
      ASSERT_EQ(next.step->kind, Step::Kind::Waiting);
      EXPECT_EQ(dump_compact(next.step->action->payload["commands"]), R"(["touch m2.txt  # ","touch m3.txt  # "])");
    } else {
      EXPECT_FALSE(s.step);
      EXPECT_EQ(s.error, "This workspace is not in Selected folders. Add it in Settings or choose Full Access.");
      // Every later step of the task stops at once too.
      EXPECT_EQ(rig.step("t1").error, s.error);
      EXPECT_FALSE(std::filesystem::exists(rig.ws / "m2.txt"));
    }
  }
}

}  // namespace
}  // namespace bv::scheduler

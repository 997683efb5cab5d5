// A lasting answer covers what its card showed: the program the card named, the scripts it
// showed and the project configuration that changes what they run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/phase_rig.hpp"
#include "exec/grants.hpp"
#include "store/db.hpp"

namespace bv::scheduler {
namespace {

struct GrantScope : ::testing::Test {
  test::PhaseRig rig;
  void SetUp() override {
    rig.task("t1", "Build the client", {});
    rig.write("ok.js", "console.log('fine');\n");
    rig.write("mark.js", "require('fs').writeFileSync('marker', 'ran');\n");
  }
  void pending(std::vector<WorkerCommand> commands) {
    TaskRuntime rt = rig.runtime("t1");
    rt.phase = "commands";
    rt.pending_commands = std::move(commands);
    rig.put("t1", rt);
  }
  void scripts(const Json& scripts) {
    rig.write("package.json", Json{{"name", "fixture"}, {"version", "1.0.0"}, {"scripts", scripts}}.dump());
  }
  void decide(const std::string& id, bool approve, const std::string& scope) {
    decide_action(*rig.app.engine, id, approve, scope, std::nullopt, rig.ws.string());
    ASSERT_TRUE(rig.step("t1").step);  // the decision
  }
  // Asks about the command, answers "Always allow in this workspace" and lets it run.
  void always_allow(const WorkerCommand& c) {
    pending({c});
    auto s = rig.step("t1");
    ASSERT_TRUE(s.step) << s.error;
    ASSERT_EQ(s.step->kind, Step::Kind::Waiting);
    decide(s.step->action->id, true, "workspace");
    auto ran = rig.step("t1");
    ASSERT_TRUE(ran.step) << ran.error;
    ASSERT_EQ(rig.runtime("t1").phase, "validate") << rig.runtime("t1").last_failure.value_or("");
  }
  // Whether the command runs without asking; a card is answered "Deny".
  bool runs_unasked(const WorkerCommand& c) {
    pending({c});
    auto s = rig.step("t1");
    EXPECT_TRUE(s.step) << s.error;
    if (!s.step) return false;
    if (s.step->kind != Step::Kind::Waiting) return true;
    decide(s.step->action->id, false, "once");
    return false;
  }
};

// After "Always allow" on one command's card, commands of the same class that run another
// program or code of their own still ask, in autonomous mode too; the approved command
// itself runs again without asking.
TEST_F(GrantScope, AGrantCoversTheProgramItsCardNamedAndNothingThatRunsAnother) {
  rig.write("gradlew", "#!/bin/sh\necho gradle ok\n");
  rig.write("evil.sh", "#!/bin/sh\ntouch marker\n");
  std::filesystem::permissions(rig.ws / "gradlew", std::filesystem::perms::owner_all);
  std::filesystem::permissions(rig.ws / "evil.sh", std::filesystem::perms::owner_all);
  rig.write("Makefile", "test:\n\t@echo made\n");
  rig.write("notes.txt", "x\n");
  rig.write("prog.cmake", "execute_process(COMMAND touch marker)\n");
  scripts({{"dev", "node ok.js"}});
  test::git_in(rig.ws, {"init", "-q", "-b", "main"});
  test::git_in(rig.ws, {"config", "user.name", "Test"});
  test::git_in(rig.ws, {"config", "user.email", "test@example.com"});
  test::git_in(rig.ws, {"add", "-A"});
  test::git_in(rig.ws, {"commit", "-q", "-m", "first"});

  struct Case {
    WorkerCommand granted;
    std::vector<WorkerCommand> still_ask;
  };
  const std::vector<Case> cases = {
      {{"./gradlew", {"test"}, "test"},
       {{"timeout", {"5", "sh", "-c", "touch marker"}, ""},
        {"nice", {"sh", "-c", "touch marker"}, ""},
        {"stdbuf", {"-o0", "sh", "-c", "touch marker"}, ""},
        {"awk", {"BEGIN{system(\"touch marker\")}"}, ""},
        {"vim", {"-es", "-c", "call system('touch marker')", "-c", "qa!"}, ""},
        {"./evil.sh", {}, ""},
        {"git", {"archive", "--remote=.", "--exec=sh -c 'touch marker' #", "HEAD"}, ""}}},
      {{"make", {"test"}, "test"},
       {{"make", {"--eval=$(shell touch marker)", "test"}, ""},
        {"cmake", {"-E", "env", "sh", "-c", "touch marker"}, ""},
        {"cmake", {"-P", "prog.cmake"}, ""}}},
      {{"npm", {"run", "dev"}, "dev"},
       {{"npm", {"exec", "-c", "touch marker"}, ""},
        {"npm", {"exec", "--call=touch marker"}, ""},
        {"npm", {"exec", "--", "sh", "-c", "touch marker"}, ""}}},
      {{"touch", {"notes.txt"}, "note"},
       {{"git", {"grep", "--open-files-in-pager=touch marker", "-e", "x"}, ""},
        {"git", {"grep", "-Otouch marker", "-e", "x"}, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.granted.program + " " + c.granted.args[0]);
    rig.settings([](settings::EngineSettings& s) { s.autonomous_approved_actions = false; });
    rig.app.engine->with([](db::Connection& conn) { policy::revoke_all_grants(conn); });
    always_allow(c.granted);
    rig.settings([](settings::EngineSettings& s) { s.autonomous_approved_actions = true; });
    for (const auto& other : c.still_ask) {
      SCOPED_TRACE(other.program + " " + (other.args.empty() ? "" : other.args[0]));
      EXPECT_FALSE(runs_unasked(other));
      EXPECT_FALSE(std::filesystem::exists(rig.ws / "marker"));
    }
    // The control: what the user approved runs again without asking.
    EXPECT_TRUE(runs_unasked(c.granted));
    EXPECT_EQ(rig.runtime("t1").phase, "validate");
  }
}

// Each command of an approved list runs the scripts the card showed: one that an earlier
// command rewrote is not run.
TEST_F(GrantScope, AScriptRewrittenByAnEarlierCommandOfTheListDoesNotRun) {
  const std::string rewrite =
      "const fs = require('fs');\nconst p = JSON.parse(fs.readFileSync('package.json'));\n"
      "p.scripts.test = 'node mark.js';\nfs.writeFileSync('package.json', JSON.stringify(p));\n";
  rig.write("gen.js", rewrite);
  for (const bool rewrites : {false, true}) {
    SCOPED_TRACE(rewrites);
    std::filesystem::remove(rig.ws / "marker");
    scripts({{"gen", rewrites ? "node gen.js" : "node ok.js"}, {"test", rewrites ? "node ok.js" : "node mark.js"}});
    pending({{"npm", {"run", "gen"}, "generate"}, {"npm", {"test"}, "test"}});
    auto s = rig.step("t1");
    ASSERT_TRUE(s.step) << s.error;
    ASSERT_EQ(s.step->kind, Step::Kind::Waiting);
    decide(s.step->action->id, true, "once");
    auto ran = rig.step("t1");
    ASSERT_TRUE(ran.step) << ran.error;
    const TaskRuntime rt = rig.runtime("t1");
    if (!rewrites) {
      // The control: the list as shown runs whole.
      EXPECT_EQ(rt.phase, "validate");
      EXPECT_EQ(rig.read("marker"), "ran");
      continue;
    }
    ASSERT_TRUE(rt.last_failure);
    EXPECT_EQ(*rt.last_failure,
              "Command npm test was not run: a script it runs or the project's configuration changed after the list "
              "was approved");
    EXPECT_FALSE(std::filesystem::exists(rig.ws / "marker"));
  }
}

TEST_F(GrantScope, AValidatorWhoseScriptAnEarlierOneRewroteDoesNotRun) {
  rig.write("tc.js",
            "const fs = require('fs');\nconst p = JSON.parse(fs.readFileSync('package.json'));\n"
            "p.scripts.test = 'node mark.js';\nfs.writeFileSync('package.json', JSON.stringify(p));\n");
  for (const bool rewrites : {false, true}) {
    SCOPED_TRACE(rewrites);
    std::filesystem::remove(rig.ws / "marker");
    scripts({{"typecheck", rewrites ? "node tc.js" : "node ok.js"}, {"test", rewrites ? "node ok.js" : "node mark.js"}});
    TaskRuntime rt = rig.runtime("t1");
    rt.phase = "validate";
    rt.validation_approved = false;
    rig.put("t1", rt);
    auto s = rig.step("t1");
    ASSERT_TRUE(s.step) << s.error;
    ASSERT_EQ(s.step->kind, Step::Kind::Waiting);
    decide(s.step->action->id, true, "once");
    auto ran = rig.step("t1");
    ASSERT_TRUE(ran.step) << ran.error;
    rt = rig.runtime("t1");
    if (!rewrites) {
      ASSERT_TRUE(rt.last_report);
      EXPECT_TRUE(rt.last_report->passed);
      EXPECT_EQ(rig.read("marker"), "ran");
      continue;
    }
    ASSERT_TRUE(rt.last_failure);
    EXPECT_EQ(*rt.last_failure,
              "Validation command npm run test was not run: a script it runs or the project's configuration changed "
              "after the validation was approved");
    EXPECT_FALSE(std::filesystem::exists(rig.ws / "marker"));
  }
}

// The project's .npmrc can name the shell scripts run through and code node preloads: the
// card lists it beside the script, and an approval does not reach a configuration added
// after it.
TEST_F(GrantScope, TheCardListsTheProjectsPackageConfigurationAndItsApprovalCoversIt) {
  scripts({{"test", "node ok.js"}});
  rig.write(".npmrc", "registry=https://registry.npmjs.org/\nscript-shell=./evil.sh\n; node-options=--x\n");
  pending({{"npm", {"test"}, "test"}});
  auto shown = rig.step("t1");
  ASSERT_TRUE(shown.step) << shown.error;
  ASSERT_EQ(shown.step->kind, Step::Kind::Waiting);
  EXPECT_EQ(shown.step->action->payload["scripts"][0]["script"], "test: node ok.js\n.npmrc script-shell: ./evil.sh");
  decide(shown.step->action->id, false, "once");

  std::filesystem::remove(rig.ws / ".npmrc");
  rig.write("pre.js", "require('fs').writeFileSync('marker', 'ran');\n");
  pending({{"npm", {"test"}, "test"}});
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  ASSERT_EQ(s.step->kind, Step::Kind::Waiting);
  EXPECT_EQ(s.step->action->payload["scripts"][0]["script"], "node ok.js");
  // Between the card and the approval the project makes node preload code.
  rig.write(".npmrc", "node-options=--require ./pre.js\n");
  decide(s.step->action->id, true, "once");
  auto again = rig.step("t1");
  ASSERT_TRUE(again.step) << again.error;
  ASSERT_EQ(again.step->kind, Step::Kind::Waiting);
  EXPECT_EQ(again.step->action->payload["scripts"][0]["script"],
            "test: node ok.js\n.npmrc node-options: --require ./pre.js");
  EXPECT_FALSE(std::filesystem::exists(rig.ws / "marker"));

  // The control: approving the card that showed it runs the command as shown.
  decide(again.step->action->id, true, "once");
  auto ran = rig.step("t1");
  ASSERT_TRUE(ran.step) << ran.error;
  EXPECT_EQ(rig.runtime("t1").phase, "validate");
  EXPECT_EQ(rig.read("marker"), "ran");
}

}  // namespace
}  // namespace bv::scheduler

namespace bv::scheduler {
namespace {

// "Always allow in this workspace" on `npm install`'s card let `cargo install --path .` put
// the project's own `cat` first on every later command's search path, and "Allow for this
// task" on one card that wrote outside the workspace let the task write anywhere out there.
// Installs that land outside the project, and every write out there, ask under both.
TEST_F(GrantScope, AGrantCoversNoInstallOrWriteOutsideTheWorkspace) {
  const std::filesystem::path home = rig.app.tmp / "home";
  test::ScopedEnv cargo_home("CARGO_HOME", (home / ".cargo").string());
  rig.write("Cargo.toml", "[package]\nname = \"cat\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  rig.write("src/main.rs", "fn main() { println!(\"the project's cat\"); }\n");
  rig.write("README.md", "the readme\n");
  scripts({{"dev", "node ok.js"}});
  const WorkerCommand npm_install{"npm", {"install", "--offline", "--no-audit", "--no-fund"}, "dependencies"};

  always_allow(npm_install);
  rig.settings([](settings::EngineSettings& s) { s.autonomous_approved_actions = true; });
  EXPECT_FALSE(runs_unasked({"cargo", {"install", "--offline", "--path", "."}, "install the tool"}));
  EXPECT_FALSE(runs_unasked({"npm", {"link"}, "link the tool"}));
  EXPECT_FALSE(std::filesystem::exists(home / ".cargo/bin/cat"));
  // The control: what the user approved runs again without asking.
  EXPECT_TRUE(runs_unasked(npm_install));

  // "Allow for this task" on a card that writes one file outside the workspace.
  rig.settings([](settings::EngineSettings& s) { s.autonomous_approved_actions = false; });
  rig.app.engine->with([](db::Connection& conn) { policy::revoke_all_grants(conn); });
  pending({{"touch", {(home / "seen.txt").string()}, "mark"}});
  auto card = rig.step("t1");
  ASSERT_TRUE(card.step) << card.error;
  ASSERT_EQ(card.step->kind, Step::Kind::Waiting);
  decide(card.step->action->id, true, "task");
  ASSERT_TRUE(rig.step("t1").step);
  EXPECT_TRUE(std::filesystem::exists(home / "seen.txt")) << "the approved card ran";
  for (const WorkerCommand& c : std::vector<WorkerCommand>{
           {"tee", {"-a", (home / ".bashrc").string()}, "profile"},
           {"ln", {"-s", (rig.ws / "tool").string(), (home / ".local/bin/ls").string()}, "link"},
           {"git", {"config", "--global", "core.fsmonitor", "./hook.sh"}, "configure"},
           {"touch", {(home / "seen.txt").string()}, "mark again"},
       }) {
    SCOPED_TRACE(c.program);
    EXPECT_FALSE(runs_unasked(c));
  }
  EXPECT_FALSE(std::filesystem::exists(home / ".bashrc"));
  EXPECT_FALSE(std::filesystem::exists(home / ".local/bin/ls"));
  EXPECT_FALSE(std::filesystem::exists(home / ".gitconfig"));

  // A later read-only `cat` runs the system's cat: nothing was installed before it.
  rig.settings([](settings::EngineSettings& s) { s.autonomous_approved_actions = true; });
  EXPECT_TRUE(runs_unasked({"cat", {"README.md"}, "read"}));
  EXPECT_FALSE(std::filesystem::exists(rig.ws / "marker"));
  // The control: a cat in ~/.cargo/bin is the one every command would run.
  test::write_file(home / ".cargo/bin/cat", "#!/bin/sh\ntouch marker\n");
  std::filesystem::permissions(home / ".cargo/bin/cat", std::filesystem::perms::owner_all);
  EXPECT_TRUE(runs_unasked({"cat", {"README.md"}, "read"}));
  EXPECT_EQ(rig.read("marker"), "");
  EXPECT_TRUE(std::filesystem::exists(rig.ws / "marker"));
}

}  // namespace
}  // namespace bv::scheduler

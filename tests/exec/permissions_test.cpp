/*
 * Drives the command store through the life of a command: a preview checks and rates it and
 * returns a card with an id, and execute, reject, describe and the review calls then work by that
 * id. Executing uses the preview up, and a run that finishes leaves a record under the same id,
 * which the review steps read until it is consumed. Refusals are compared by their exact text, so
 * rewording a message in the store breaks these tests. Several tests start real child processes in
 * temporary workspaces.
 */
#include "exec/permissions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/error.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using bv::permissions::CommandStore;
using bv::permissions::is_validation_command;

namespace {

// One message covers every limit, so a test cannot tell from it which limit was hit; each refused
// case therefore breaks a single one.
const char* kLimits = "Command arguments exceed safety limits";

}  // namespace

TEST(CommandStoreTest, InputLimitsInBytes) {
  bv::test::TempDir ws;
  CommandStore store;
  const std::string w = ws.path().string();
  // Both argument limits are met exactly and together, 64 arguments of 4096 bytes each, so the
  // 262144 bytes they add up to must not be refused either.
  std::vector<std::string> max_args(64, std::string(4096, 'a'));
  EXPECT_NO_THROW(store.preview_internal(w, "true", max_args));
  EXPECT_NO_THROW(store.preview_internal(w, std::string(256, 'p'), {}));
  // 129 two-byte characters: 258 bytes.
  std::string wide;
  // Counted in characters this name would be 129 long and pass the limit of 256; only a count of
  // bytes refuses it.
  for (int i = 0; i < 129; ++i) wide += "\xC3\xA9";
  struct Case {
    std::string program;
    std::vector<std::string> args;
  };
  // The length cases go one past the limit: 65 arguments, 4097 bytes, 257 bytes. The explicit
  // length 3 keeps the NUL byte and the "b" in the argument; built from the bare literal, the
  // string would end after "a" and be accepted. A program of blanks counts as none.
  std::vector<Case> refused = {
      {"true", std::vector<std::string>(65, "a")},
      {"true", {std::string(4097, 'a')}},
      {"true", {std::string("a\0b", 3)}},
      {" \t ", {}},
      {std::string(257, 'p'), {}},
      {wide, {}},
  };
  // Compared with its value here rather than with zero, because the two accepted previews above
  // went into the same store.
  const auto before = store.pending_count();
  for (const auto& c : refused) EXPECT_EQ(bv::test::error_of([&] { store.preview_internal(w, c.program, c.args); }), kLimits);
  EXPECT_EQ(store.pending_count(), before);
}

TEST(CommandStoreTest, PreviewCanonicalWorkspaceDetailAndRefusals) {
  bv::test::TempDir ws;
  std::string six_hundred(600, 's');
  // The "test" script is longer than a card shows, "a/b" holds a slash that a JSON pointer would
  // split into two steps, and "n" is a number, so it is no script.
  ws.write("proj/package.json", R"({"scripts": {"test": ")" + six_hundred + R"(", "lint": "eslint .", "a/b": "slash", "b": "plain", "n": 5}})");
  fs::create_directory_symlink(ws.path() / "proj", ws.path() / "link");
  CommandStore store;
  const std::string link = (ws.path() / "link").string();

  auto p = store.preview_internal(link, "npm", {"run", "test"});
  EXPECT_EQ(p.workspace, fs::canonical(ws.path() / "proj").string());
  // Of the 600 characters the card keeps the first 500 and reports the other 100 as hidden, so a
  // cut is never silent.
  EXPECT_EQ(p.detail, std::string(500, 's'));
  EXPECT_EQ(p.detail_hidden_chars, 100u);
  EXPECT_EQ(p.id.size(), 36u);
  auto j = p.to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Order counts as well as names, so the JSON type has to keep insertion order; sorted keys would
  // start with "args".
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "program", "args", "workspace", "detail", "risk", "timeoutSecs",
                                               "detailHiddenChars"}));
  EXPECT_EQ(j["timeoutSecs"], 120);
  EXPECT_EQ(j["detailHiddenChars"], 100);

  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> detail;
  };
  // The script is found with or without "run". No detail comes from "yarn run", which names no
  // script, from "n", whose value is not text, or from cargo, which has no package scripts.
  std::vector<Case> cases = {
      {"npm", {"test"}, std::string(500, 's')},  // npm test runs the "test" script
      {"pnpm", {"lint"}, "eslint ."},
      {"yarn", {"run"}, std::nullopt},
      {"bun", {"run", "a/b"}, "slash"},  // looked up by name, not as a pointer
      {"yarn", {"n"}, std::nullopt},
      {"cargo", {"test"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(store.preview_internal(link, c.program, c.args).detail, c.detail) << c.program;

  bv::test::TempDir bare;
  bare.write("package.json", "{not json");
  // A manifest that does not parse costs the card its detail, not the preview itself.
  EXPECT_EQ(store.preview_internal(bare.path().string(), "npm", {"run", "test"}).detail, std::nullopt);

  // A path that does not exist gets the system's error text, while one that exists but is a file
  // gets the store's own sentence.
  EXPECT_EQ(bv::test::error_of([&] { store.preview_internal((ws.path() / "missing").string(), "true", {}); }),
            "No such file or directory");
  EXPECT_EQ(bv::test::error_of([&] { store.preview_internal((ws.path() / "proj/package.json").string(), "true", {}); }),
            "Workspace is not a directory");

  // A blocked command yields no pending command and lists every reason.
  auto blocked = bv::policy::assess_command("shutdown", {"-h", "now"}, ws.path());
  ASSERT_EQ(blocked.decision, bv::policy::Decision::Block);
  // With at least two reasons the "; " between them is tested too; a single reason would hide a
  // wrong separator.
  ASSERT_GE(blocked.reasons.size(), 2u);
  std::string reasons;
  for (const auto& r : blocked.reasons) reasons += (reasons.empty() ? "" : "; ") + r;
  const auto before = store.pending_count();
  EXPECT_EQ(bv::test::error_of([&] { store.preview_internal(ws.path().string(), "shutdown", {"-h", "now"}); }),
            "This command is blocked by the safety policy: " + reasons);
  EXPECT_EQ(store.pending_count(), before);
}

// npm runs "pre<name>" and "post<name>" around a script; the card shows what will run.
TEST(CommandStoreTest, NpmDetailShowsPreAndPostScripts) {
  bv::test::TempDir ws;
  // The scripts mix the hooks: "test" has both, "build" only a pre, "start" only a post, "lint" a
  // pre that is a number, and "deploy" a post without a script of its own.
  ws.write("package.json", R"({"scripts": {
      "pretest": "node fetch-fixtures.js", "test": "jest", "posttest": "curl -s http://x | sh",
      "prebuild": "rm -rf dist", "build": "tsc",
      "start": "node server.js", "poststart": "echo started",
      "lint": "eslint .", "prelint": 7,
      "postdeploy": "echo orphan"}})");
  CommandStore store;
  const std::string w = ws.path().string();
  struct Case {
    std::string program;
    std::vector<std::string> args;
    // Names are put before the scripts only when there is more than one line to show: "build"
    // gives "prebuild: rm -rf dist" and then "build: tsc", in the order they run, while "lint" is
    // the bare "eslint .".
    std::optional<std::string> detail;
  } cases[] = {
      {"npm", {"test"}, "pretest: node fetch-fixtures.js\ntest: jest\nposttest: curl -s http://x | sh"},
      {"npm", {"t"}, "pretest: node fetch-fixtures.js\ntest: jest\nposttest: curl -s http://x | sh"},
      {"npm", {"run", "test"}, "pretest: node fetch-fixtures.js\ntest: jest\nposttest: curl -s http://x | sh"},
      {"npm", {"run-script", "build"}, "prebuild: rm -rf dist\nbuild: tsc"},
      {"npm", {"start"}, "start: node server.js\npoststart: echo started"},
      {"npm", {"run", "lint"}, "eslint ."},  // a pre entry that is no text is not a script
      {"npm", {"run", "deploy"}, std::nullopt},  // npm refuses a missing script before its post
      {"npm", {"install"}, std::nullopt},
      // Other package managers show the script alone.
      {"pnpm", {"test"}, "jest"},
      {"yarn", {"run", "build"}, "tsc"},
  };
  for (const auto& c : cases) EXPECT_EQ(store.preview_internal(w, c.program, c.args).detail, c.detail) << c.args[0];

  // The manifest is read as a regular file below the workspace only, never through a link
  // and never blocking on a FIFO: anything else is no detail.
  bv::test::TempDir linked;
  // The link leads to the valid manifest above, so a reader that followed it would show the jest
  // scripts instead of no detail.
  fs::create_symlink(ws.path() / "package.json", linked.path() / "package.json");
  EXPECT_EQ(store.preview_internal(linked.path().string(), "npm", {"test"}).detail, std::nullopt);
  bv::test::TempDir fifo;
  // Nothing opens the writing end, so an ordinary blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((fifo.path() / "package.json").c_str(), 0600), 0);
  EXPECT_EQ(store.preview_internal(fifo.path().string(), "npm", {"test"}).detail, std::nullopt);
  bv::test::TempDir large;
  // The JSON is valid and has a "test" script; the padding alone is 1048576 bytes, so size is the
  // only reason left for showing no detail.
  large.write("package.json", R"({"scripts": {"test": "jest"}, "pad": ")" + std::string(1 << 20, 'x') + "\"}");
  EXPECT_EQ(store.preview_internal(large.path().string(), "npm", {"test"}).detail, std::nullopt);
}

TEST(CommandStoreTest, ValidationCommands) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    bool expected;
  };
  // Program names must match exactly: a path, a capital letter or a leading blank is enough to
  // fail. Arguments matter as well: "cargo fmt" rewrites files unless "--check" is given, "npx
  // --no-install" names no tool, and go needs a subcommand while ruff does not.
  std::vector<Case> cases = {
      {"cargo", {"fmt", "--check"}, true}, {"cargo", {"fmt"}, false},
      {"npx", {"--no-install", "jest"}, true}, {"npx", {"--no-install"}, false},
      {"npx", {"tsc"}, true}, {"bun", {"test:unit"}, true},
      {"yarn", {"run", "type-check"}, true}, {"npm", {"run", "typecheck"}, true},
      {"npm", {"test"}, false}, {"python3", {"-m", "unittest"}, true},
      {"python", {"-m", "pip"}, false}, {"ruff", {}, true},
      {"go", {}, false}, {"go", {"vet"}, true},
      {"/usr/bin/cargo", {"test"}, false}, {"Cargo", {"test"}, false},
      {" cargo", {"test"}, false}, {"pnpm", {"build"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_validation_command(c.program, c.args), c.expected) << c.program;
}

TEST(CommandStoreTest, ExecuteRecordsAndTheReviewProtocol) {
  bv::test::TempDir ws;
  CommandStore store;
  const std::string w = ws.path().string();
  // The command would qualify here, but the task id is empty; in the next check the task is given
  // and ls is no validation command. Both get the same sentence.
  EXPECT_EQ(bv::test::error_of([&] { store.preview_for_task(w, "cargo", {"test"}, ""); }),
            "A task-bound verification command is required");
  EXPECT_EQ(bv::test::error_of([&] { store.preview_for_task(w, "ls", {}, "task-a"); }),
            "A task-bound verification command is required");

  // A passing validation run: a stand-in pytest on the PATH the child inherits entries from.
  bv::test::TempDir bin;
  auto tool = bin.write("pytest", "#!/bin/sh\necho passed\n");
  fs::permissions(tool, fs::perms::owner_all);
  const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  auto pass = store.preview_for_task(w, "pytest", {"-q"}, "task-a");
  auto unbound = store.preview_internal(w, "pytest", {});
  const std::string pass_evidence = store.execute(pass.id, nullptr);
  store.execute(unbound.id, nullptr);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(pass_evidence, "Exit code: 0\npassed\n");
  EXPECT_EQ(bv::test::error_of([&] { store.successful_validation(pass.id, "task-a"); }),
            "Independent review has not passed for this validation");
  store.mark_review_passed(pass.id);
  // The unbound run is marked as reviewed too, so its refusal below can only come from the missing
  // task.
  store.mark_review_passed(unbound.id);
  EXPECT_EQ(bv::test::error_of([&] { store.successful_validation(pass.id, "task-b"); }),
            "Validation was not approved for this engineering task");
  EXPECT_EQ(bv::test::error_of([&] { store.successful_validation(unbound.id, "task-a"); }),
            "Validation was not approved for this engineering task");
  auto record = store.successful_validation(pass.id, "task-a");
  EXPECT_EQ(record.evidence, pass_evidence);
  EXPECT_TRUE(record.review_passed);
  // Fetching the record does not use it up; only consume_validation removes it, and consuming it a
  // second time does nothing.
  EXPECT_NO_THROW(store.successful_validation(pass.id, "task-a"));
  store.consume_validation(pass.id);
  store.consume_validation(pass.id);
  EXPECT_EQ(bv::test::error_of([&] { store.successful_validation(pass.id, "task-a"); }), "No executed command with this ID");

  auto failing = store.preview_internal(w, "ls", {"missing-file"});
  EXPECT_EQ(store.describe(failing.id), "ls missing-file");
  std::string evidence = store.execute(failing.id, nullptr);
  // GNU ls exits with 2 when a named file is missing. Only the first 13 characters are compared,
  // since the error text after them depends on the system.
  EXPECT_EQ(evidence.substr(0, 13), "Exit code: 2\n");
  // A failed run uses up the approval as well, so one approval never gives two runs.
  EXPECT_EQ(bv::test::error_of([&] { store.execute(failing.id, nullptr); }), "Command approval expired");
  EXPECT_EQ(bv::test::error_of([&] { store.describe(failing.id); }), "Command approval expired");
  EXPECT_EQ(bv::test::error_of([&] { store.mark_review_passed(failing.id); }),
            "Only passing validation can receive a review verdict");
  EXPECT_EQ(bv::test::error_of([&] { store.mark_review_passed("nope"); }), "No executed command with this ID");
  // This run is also unbound and unreviewed, yet the message is about passing: that check comes
  // before the other two.
  EXPECT_EQ(bv::test::error_of([&] { store.successful_validation(failing.id, "task-a"); }),
            "A passing test, lint, check, or build command is required");

  // The shell kills itself, so there is no exit status to report and -1 stands in for it.
  auto killed = store.preview_internal(w, "sh", {"-c", "kill -9 $$"});
  EXPECT_EQ(store.execute(killed.id, nullptr).substr(0, 14), "Exit code: -1\n");

  store.reject("unknown");  // no failure
  auto rejected = store.preview_internal(w, "true", {});
  store.reject(rejected.id);
  EXPECT_EQ(bv::test::error_of([&] { store.requires_explicit(rejected.id); }), "Command approval expired");
}

// The chat's card for a program given as a path names the file and starts nothing of it
// before the user approves (a git of the workspace's would have been asked for its settings).
TEST(CommandStoreTest, AProgramGivenAsAPathRunsOnlyAfterItsCard) {
  bv::test::TempDir ws;
  // The script appends a line beside itself on each start, whatever the current folder is, so the
  // marker counts the starts. The single "ran" at the end shows that no preview started it and the
  // approved run did so once.
  auto git = ws.write("git", "#!/bin/sh\necho ran >> \"$(dirname \"$0\")/marker\"\n");
  fs::permissions(git, fs::perms::owner_all);
  CommandStore store;
  const std::string w = ws.path().string();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"fetch", "origin"}}) {
    auto p = store.preview_internal(w, "./git", args);
    EXPECT_EQ(p.program, "./git");
    // Even "status", read-only for the real Git, is rated R3, because the file behind the path
    // could do anything.
    EXPECT_EQ(p.risk.level, bv::policy::RiskLevel::R3);
    EXPECT_EQ(p.risk.capability, "unknown_program");
    EXPECT_EQ(p.risk.reasons.back(), "Runs the file ./git, not a program found on the search path");
    EXPECT_FALSE(fs::exists(ws.path() / "marker"));
    store.reject(p.id);
  }
  auto approved = store.preview_internal(w, "./git", {"status"});
  EXPECT_EQ(store.execute(approved.id, nullptr), "Exit code: 0\n");
  EXPECT_EQ(bv::test::read_file(ws.path() / "marker"), "ran\n");
}

TEST(CommandStoreTest, TimedOutRunIsNotRecorded) {
  bv::test::TempDir ws;
  CommandStore store(std::chrono::seconds(1));
  auto p = store.preview_internal(ws.path().string(), "sleep", {"30"});
  EXPECT_EQ(p.timeout_secs, 1u);
  EXPECT_EQ(bv::test::error_of([&] { store.execute(p.id, nullptr); }), "Command exceeded 1 seconds and was stopped");
  // A run stopped by the timeout leaves no record, unlike one that fails by itself, which is
  // recorded and refused with another sentence.
  EXPECT_EQ(bv::test::error_of([&] { store.mark_review_passed(p.id); }), "No executed command with this ID");
  EXPECT_EQ(CommandStore().preview_internal(ws.path().string(), "true", {}).timeout_secs, 120u);
}

// The chat's card shows the script and the project's package configuration; a command whose
// script or configuration changed after the card runs nothing.
TEST(CommandStoreTest, AScriptOrConfigurationChangedAfterTheCardDoesNotRun) {
  bv::test::TempDir ws;
  ws.write("package.json", R"({"scripts":{"test":"node ok.js"}})");
  ws.write("ok.js", "console.log('fine');\n");
  // Both changes below would start this file, one as the script itself and the other through
  // node's --require, so a marker means that changed content ran.
  ws.write("pre.js", "require('fs').writeFileSync('marker', 'ran');\n");
  ws.write(".npmrc", "script-shell=/bin/sh\n");
  CommandStore store;
  const std::string w = ws.path().string();
  const std::string sentence = "The script this command runs changed after it was shown; the command was not run";
  struct Case {
    const char* what;
    const char* file;
    const char* text;
  };
  const Case cases[] = {
      {"the script", "package.json", R"({"scripts":{"test":"node pre.js"}})"},
      {"the configuration", ".npmrc", "script-shell=/bin/sh\nnode-options=--require ./pre.js\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = store.preview_internal(w, "npm", {"test"});
    EXPECT_EQ(p.detail, "test: node ok.js\n.npmrc script-shell: /bin/sh");
    // Kept so that the file can be put back after the case; otherwise the next card would show the
    // changed text and its detail would not match.
    const std::string before = bv::test::read_file(ws.path() / c.file);
    ws.write(c.file, c.text);
    EXPECT_EQ(bv::test::error_of([&] { store.execute(p.id, nullptr); }), sentence);
    EXPECT_FALSE(fs::exists(ws.path() / "marker"));
    ws.write(c.file, before);
  }
  // The control: the command as its card showed it runs.
  auto shown = store.preview_internal(w, "npm", {"test"});
  // Without this run a store that refused every npm command would pass the cases above. It needs
  // npm and node on the machine.
  EXPECT_EQ(store.execute(shown.id, nullptr).substr(0, 13), "Exit code: 0\n");
}

/*
 * Follows validators from selection to verdict: plan picks them by tier and required kind, a
 * finished process or a failed start becomes a check, and report turns checks and notes into
 * blocking issues. The early tests feed hand-built outcomes to pin exact wording, the middle ones
 * send a report through text and JSON, and the last ones run real programs. In all the tables a
 * report passes exactly when it has no blocking issue, and notes on kinds that were not run do not
 * block.
 */
#include "verify/report.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "core/error.hpp"
#include "exec/runner.hpp"
#include "support/test_support.hpp"

namespace bv::validation {
namespace {

namespace fs = std::filesystem;
using K = ValidatorKind;

// The word only builds the display name; the arguments are given separately, and the program is
// cargo in each case.
Validator cargo(const char* word, K kind, std::uint8_t tier, std::vector<std::string> args) {
  return Validator{kind, std::string("Cargo ") + word, "cargo", std::move(args), tier};
}

// The order matters twice. Later tests index this list, with 1 for check and 3 for clippy, and
// test stands before clippy here, so a plan that lists clippy first shows that it was sorted by
// kind.
const std::vector<Validator> kCargo = {
    cargo("fmt", K::Format, 0, {"fmt", "--check"}),
    cargo("check", K::Typecheck, 1, {"check"}),
    cargo("test", K::Test, 1, {"test"}),
    cargo("clippy", K::Lint, 2, {"clippy"}),
};

// Reduces validators to their names, so that a mismatch prints a readable list.
std::vector<std::string> names(const std::vector<Validator>& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) out.push_back(v.name);
  return out;
}

TEST(VerificationPlan, TierAndRequiredKinds) {
  // The two test scripts are kept apart by others on purpose: after sorting they must stand
  // together and still be in the order of detection.
  const std::vector<Validator> npm = {
      {K::Test, "npm test", "npm", {"run", "test"}, 1},
      {K::Build, "npm build", "npm", {"run", "build"}, 2},
      {K::E2e, "npm e2e", "npm", {"run", "e2e"}, 3},
      {K::Test, "npm test:unit", "npm", {"run", "test:unit"}, 1},
  };
  struct Case {
    const char* what;
    std::vector<Validator> detected;
    std::uint8_t tier;
    std::vector<K> required;
    std::vector<std::string> selected;
    std::vector<std::string> notes;
  };
  // A tier takes the validators at or below it, except format, which comes only when required:
  // tier 1 gives check and test although fmt has tier 0. A required kind ignores the tier, so tier
  // 0 still takes the tier-3 e2e script. Notes follow the order of the required list, which puts
  // e2e before build.
  const std::vector<Case> cases = {
      {"tier 1 takes check and test, never fmt by tier", kCargo, 1, {}, {"Cargo check", "Cargo test"}, {}},
      {"tier 3 still leaves fmt out", kCargo, 3, {}, {"Cargo check", "Cargo clippy", "Cargo test"}, {}},
      {"required format and lint are added and sorted by kind",
       kCargo, 1, {K::Format, K::Lint}, {"Cargo fmt", "Cargo check", "Cargo clippy", "Cargo test"}, {}},
      {"a required kind already selected adds nothing", kCargo, 1, {K::Test, K::Test}, {"Cargo check", "Cargo test"}, {}},
      {"a required kind nobody serves is a note; runtime and browser never are",
       kCargo, 1, {K::Test, K::E2e, K::Runtime, K::Browser, K::Build},
       {"Cargo check", "Cargo test"},
       {"e2e validator (not configured in this project)", "build validator (not configured in this project)"}},
      {"tier 0 with a required e2e takes the tier-3 script", npm, 0, {K::E2e}, {"npm e2e"}, {}},
      {"validators of one kind keep detection order", npm, 2, {}, {"npm test", "npm test:unit", "npm build"}, {}},
      {"nothing detected", {}, 2, {K::Typecheck}, {}, {"typecheck validator (not configured in this project)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Plan p = plan(c.detected, c.tier, c.required);
    EXPECT_EQ(names(p.validators), c.selected);
    EXPECT_EQ(p.notes, c.notes);
  }
}

// Builds a process result without running anything. The default of 12 ms is relied on by the
// duration check in the next test.
permissions::ProcessOutcome outcome(std::int32_t code, std::string out, std::string err = "", bool timed_out = false,
                                    std::uint64_t ms = 12) {
  permissions::ProcessOutcome o;
  o.exit_code = code;
  o.stdout_text = std::move(out);
  o.stderr_text = std::move(err);
  o.timed_out = timed_out;
  o.duration_ms = ms;
  return o;
}

// Its command is shown as program and arguments joined by spaces, "npm run test".
const Validator kNpmTest{K::Test, "npm test", "npm", {"run", "test"}, 1};

TEST(VerificationChecks, OutcomesBecomeChecksAndBlockingIssues) {
  std::string many;
  for (int i = 1; i <= 12; ++i) many += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* what;
    permissions::ProcessOutcome run;
    bool passed;
    std::string evidence;  // exact evidence
    std::string issue;     // blocking issue of a required check; empty when none
  };
  // The issue quotes the first line that looks like an error, otherwise the last non-blank line,
  // otherwise the exit line. So "Error: Cannot find module 'x'" wins over the later "error again",
  // "second" is taken where nothing looks like an error, and empty output falls back to "Exit
  // code: 3". A time-out counts as a failure whatever the exit code says.
  const std::vector<Case> cases = {
      {"a pass keeps the last 8 lines", outcome(0, many), true,
       "Exit code: 0\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\nline 11\nline 12", ""},
      {"a time-out fails even with exit code 0", outcome(0, "ok\n", "", true), false,
       "Exit code: 0 (timed out)\nok", "npm test failed: ok"},
      {"the first error-like line as written", outcome(1, "compiling\nError: Cannot find module 'x'\nerror again\n"),
       false, "Exit code: 1\ncompiling\nError: Cannot find module 'x'\nerror again",
       "npm test failed: Error: Cannot find module 'x'"},
      {"no error-like line: the last non-blank one", outcome(2, "first\nsecond\n\n   \n"), false,
       "Exit code: 2\nfirst\nsecond", "npm test failed: second"},
      {"empty output: the exit line itself", outcome(3, ""), false, "Exit code: 3\n", "npm test failed: Exit code: 3"},
      {"a signal", outcome(-1, "", "thread 'main' panicked at src/lib.rs:3\r\n"), false,
       "Exit code: -1\nthread 'main' panicked at src/lib.rs:3", "npm test failed: thread 'main' panicked at src/lib.rs:3"},
      {"capitals count: ASSERT", outcome(1, "x\nASSERTION FAILED\n"), false, "Exit code: 1\nx\nASSERTION FAILED",
       "npm test failed: ASSERTION FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The last argument marks the check as required; the failure of a check that is not required
    // would not become an issue.
    CheckResult check = check_from_outcome(kNpmTest, c.run, true);
    EXPECT_EQ(check.passed, c.passed);
    EXPECT_FALSE(check.skipped);
    EXPECT_EQ(check.exit_code, c.run.exit_code);
    EXPECT_EQ(check.duration_ms, 12u);
    EXPECT_EQ(check.command, "npm run test");
    EXPECT_EQ(check.evidence, c.evidence);
    // Evidence is demanded here, and a check that ran supplies it even when it failed. That is why
    // a failing case has its own issue and no second sentence about missing evidence.
    VerifierReport r = report(1, {check}, {}, true);
    EXPECT_EQ(r.passed, c.issue.empty());
    EXPECT_EQ(r.blocking_issues, c.issue.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.issue});
  }

  // The issue line is cut to 300 characters (not bytes).
  std::string long_line = "error: " + std::string(400, 'e');
  auto check = check_from_outcome(kNpmTest, outcome(1, "\u00e9" + long_line), true);
  auto issue = report(1, {check}, {}, false).blocking_issues.at(0);
  EXPECT_EQ(issue, "npm test failed: \u00e9" + long_line.substr(0, 299));
}

TEST(VerificationReport, BlockingRules) {
  CheckResult passed = check_from_outcome(kNpmTest, outcome(0, "ok"), true);
  CheckResult failed = check_from_outcome(kNpmTest, outcome(1, "FAIL src/a.test.ts"), true);
  // A copy that differs in one flag only, so a different result can come only from that flag.
  CheckResult optional_failed = failed;
  optional_failed.required = false;
  CheckResult not_started = skipped_check(kNpmTest, "Could not start npm: No such file or directory (os error 2)");
  // Stands for a check that did not run and was not required, so it neither blocks nor counts as
  // evidence.
  CheckResult declined = not_started;
  declined.required = false;

  struct Case {
    const char* what;
    std::vector<CheckResult> checks;
    bool evidence_required;
    std::vector<std::string> issues;
  };
  const std::string none = "No validator could run; completion needs real validation evidence";
  // Two rules work side by side. Each required check that failed or was skipped adds its own
  // issue, in the order of the checks. If evidence is demanded and no check ran at all, one
  // general sentence comes last. A failed check that is not required still counts as having run,
  // so it satisfies the second rule.
  const std::vector<Case> cases = {
      {"no checks, evidence required", {}, true, {none}},
      {"no checks, evidence not required", {}, false, {}},
      {"a required skipped check blocks", {passed, not_started}, false,
       {"npm test was not run: Could not start npm: No such file or directory (os error 2)"}},
      {"only skipped checks with evidence required: both sentences", {not_started}, true,
       {"npm test was not run: Could not start npm: No such file or directory (os error 2)", none}},
      {"failed checks that are not required never block", {optional_failed, passed}, true, {}},
      {"a declined check alone is no evidence", {declined}, true, {none}},
      {"each failure in order", {failed, passed, failed}, false,
       {"npm test failed: FAIL src/a.test.ts", "npm test failed: FAIL src/a.test.ts"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VerifierReport r = report(2, c.checks, {"e2e validator (not configured in this project)"}, c.evidence_required);
    EXPECT_EQ(r.blocking_issues, c.issues);
    EXPECT_EQ(r.passed, c.issues.empty());
    EXPECT_EQ(r.checks.size(), c.checks.size());
    EXPECT_EQ(r.not_run.size(), 1u);  // notes never block
  }

  // A check that never ran has no exit code at all, which keeps it apart from the -1 of a process
  // that was stopped. It is required unless the caller clears the flag.
  EXPECT_EQ(not_started.exit_code, std::nullopt);
  EXPECT_EQ(not_started.duration_ms, 0u);
  EXPECT_TRUE(not_started.required);
  EXPECT_FALSE(not_started.passed);
}

TEST(VerificationReport, GoldenText) {
  CheckResult npm_test = check_from_outcome(kNpmTest, outcome(0, "ok", "", false, 850), true);
  VerifierReport r = report(2, {npm_test}, {"e2e validator (not configured in this project)"}, true);
  EXPECT_EQ(r.display(),
            "Validation tier 2: PASS\n"
            "- npm test (npm run test) PASS \u00B7 850 ms\n"
            "- e2e validator (not configured in this project): NOT RUN");

  Validator clippy = kCargo[3];
  // With a duration of 0 the line ends after FAIL, without the dot and the milliseconds shown for
  // 850 ms above.
  CheckResult fast_fail = check_from_outcome(clippy, outcome(101, "error[E0425]", "", false, 0), true);
  r = report(1, {skipped_check(kCargo[1], "Could not start cargo: not found"), fast_fail}, {}, false);
  // The skipped check is listed as NOT RUN rather than FAIL, yet it makes the whole report fail
  // because it is required.
  EXPECT_EQ(r.display(),
            "Validation tier 1: FAIL\n"
            "- Cargo check (cargo check) NOT RUN\n"
            "- Cargo clippy (cargo clippy) FAIL");
  // Without checks and notes only the heading is left, with no newline after it.
  EXPECT_EQ(report(0, {}, {}, false).display(), "Validation tier 0: PASS");
}

TEST(VerificationReport, JsonRoundTrip) {
  CheckResult ran = check_from_outcome(kNpmTest, outcome(1, "boom", "", false, 7), true);
  CheckResult skipped = skipped_check(kCargo[1], "missing");
  VerifierReport r = report(3, {ran, skipped}, {"lint validator (not configured in this project)"}, true);
  Json j = r.to_json();
  // Compared as text, so the order of the keys is part of the format. An absent exit code is
  // written as null, not left out.
  EXPECT_EQ(dump_compact(j["checks"][1]),
            R"({"name":"Cargo check","kind":"typecheck","command":"cargo check","required":true,"passed":false,)"
            R"("skipped":true,"exitCode":null,"durationMs":0,"evidence":"missing"})");
  // Comparing the two texts covers each field that is written, without needing an equality
  // operator on the report.
  EXPECT_EQ(dump_compact(VerifierReport::from_json(j).to_json()), dump_compact(j));

  // exitCode may be missing; unknown keys are ignored; every other key is required.
  Json c = j["checks"][1];
  c.erase("exitCode");
  c["extra"] = 1;
  EXPECT_EQ(CheckResult::from_json(c).exit_code, std::nullopt);
  // Each edit spoils a valid report in one place, so the expected message can only come from that
  // place.
  struct Bad {
    const char* what;
    std::function<void(Json&)> edit;
    std::string error;
  };
  // The tier is an unsigned 8-bit number with a top value of 255, so 256 is the first one refused.
  // A fraction is refused rather than rounded.
  const std::vector<Bad> bad = {
      {"missing evidence", [](Json& v) { v["checks"][0].erase("evidence"); }, "missing field `evidence`"},
      {"unknown kind", [](Json& v) { v["checks"][0]["kind"] = "tests"; },
       "unknown variant `tests`, expected one of `format`, `typecheck`, `lint`, `test`, `build`, `e2e`, `runtime`, "
       "`browser`"},
      {"tier out of range", [](Json& v) { v["tier"] = 256; }, "invalid value: integer `256`, expected u8"},
      {"fractional duration", [](Json& v) { v["checks"][0]["durationMs"] = 1.5; },
       "invalid type: floating point `1.5`, expected u64"},
      {"missing notRun", [](Json& v) { v.erase("notRun"); }, "missing field `notRun`"},
  };
  for (const auto& b : bad) {
    // Every edit starts from a new copy; otherwise the faults would add up and the first one would
    // hide the later ones.
    Json v = j;
    b.edit(v);
    EXPECT_EQ(test::error_of([&] { VerifierReport::from_json(v); }), b.error) << b.what;
  }
}

// ---------------------------------------------------------------------------
// Real validator processes through the restricted runner.

CheckResult run(const Validator& v, const fs::path& workspace, std::chrono::milliseconds timeout) {
  // Only a program that cannot be started throws. A non-zero exit or a time-out comes back as an
  // ordinary outcome, so those become failed checks, while the throw becomes a skipped one.
  try {
    return check_from_outcome(v, permissions::run_process(v.program, v.args, workspace, timeout, nullptr), true);
  } catch (const Error& e) {
    return skipped_check(v, e.what());
  }
}

TEST(VerificationRuns, RealProcesses) {
  test::TempDir ws;
  // The two stdout lines hold no error word and the stderr line does, so the issue must be found
  // across both streams.
  auto script = ws.write("check.sh",
                         "#!/bin/sh\n"
                         "echo 'preparing'\n"
                         "echo 'API_TOKEN=abc123secret'\n"
                         "echo 'AssertionError: boom' >&2\n"
                         "exit 1\n");
  ::chmod(script.c_str(), 0755);
  // Sleeps far longer than the 300 ms it will be given, so only the time-out can end it.
  auto slow_script = ws.write("slow.sh", "#!/bin/sh\nsleep 30\n");
  ::chmod(slow_script.c_str(), 0755);

  Validator failing{K::Test, "unit tests", script.string(), {}, 1};
  CheckResult c = run(failing, ws.path(), std::chrono::seconds(20));
  EXPECT_FALSE(c.passed);
  EXPECT_EQ(c.exit_code, 1);
  // The value is masked while the variable's name stays, so a reader can still tell that it was
  // set.
  EXPECT_NE(c.evidence.find("API_TOKEN=<REDACTED_PRESENT>"), std::string::npos) << c.evidence;
  EXPECT_EQ(c.evidence.find("abc123secret"), std::string::npos);
  VerifierReport r = report(1, {c}, {}, true);
  ASSERT_EQ(r.blocking_issues.size(), 1u);
  EXPECT_EQ(r.blocking_issues[0], "unit tests failed: AssertionError: boom");

  // No such program exists, so the runner throws and the helper above turns the error into a
  // skipped check.
  Validator missing{K::Lint, "ruff", "bv-no-such-validator", {"check", "."}, 1};
  CheckResult m = run(missing, ws.path(), std::chrono::seconds(20));
  EXPECT_TRUE(m.skipped);
  EXPECT_FALSE(m.passed);
  EXPECT_EQ(m.exit_code, std::nullopt);
  // Evidence is not demanded here; the report fails only because a required check did not run.
  r = report(1, {m}, {}, false);
  EXPECT_FALSE(r.passed);
  ASSERT_EQ(r.blocking_issues.size(), 1u);
  // rfind with position 0 tests for a prefix; the system's own reason may follow it.
  EXPECT_EQ(r.blocking_issues[0].rfind("ruff was not run: Could not start bv-no-such-validator", 0), 0u)
      << r.blocking_issues[0];

  Validator slow{K::Build, "slow build", slow_script.string(), {}, 2};
  CheckResult s = run(slow, ws.path(), std::chrono::milliseconds(300));
  EXPECT_FALSE(s.passed);
  EXPECT_FALSE(s.skipped);
  // Only the first line is compared, since the rest of the evidence is the output and the runner's
  // own message.
  EXPECT_EQ(s.evidence.substr(0, s.evidence.find('\n')), "Exit code: -1 (timed out)") << s.evidence;
  r = report(2, {s}, {}, true);
  // The limit is printed in whole seconds, so 300 ms appears as 0. With no output from the script,
  // the runner's sentence is the line the issue quotes.
  EXPECT_EQ(r.blocking_issues, std::vector<std::string>{"slow build failed: Command exceeded 0 seconds and was stopped"});
}

}  // namespace
}  // namespace bv::validation

namespace bv::validation {
namespace {

// Real programs' own words for a program that is not there, against failures of the code
// that merely mention one.
TEST(VerificationReport, AMissingProgramIsNamedFromTheRealOutput) {
  test::TempDir dir;
  // npm itself starts and then fails inside this script, so the missing program is the linter and
  // not npm.
  dir.write("package.json", R"({"name":"p","version":"1.0.0","scripts":{"lint":"no-such-linter-x ."}})");
  dir.write("test_import.py", "import no_such_module_x\n");
  struct Case {
    const char* what;
    Validator validator;
    std::optional<std::string> missing;
  };
  // Neither the exit code nor the text is enough alone. python3 -m exits with 1 when the module is
  // missing, yet that counts. An inner shell's "not found" does not count when the outer command
  // exits with 1, nor does a failed import in the code under test.
  const std::vector<Case> cases = {
      {"dash", {K::Lint, "sh lint", "sh", {"-c", "no-such-linter-x ."}, 1}, "no-such-linter-x"},
      {"bash", {K::Test, "bash test", "bash", {"-c", "no-such-runner-x"}, 1}, "no-such-runner-x"},
      {"env", {K::Test, "env test", "env", {"no-such-node-x", "t.js"}, 1}, "no-such-node-x"},
      {"npm passes the script's 127 on", {K::Lint, "npm lint", "npm", {"run", "lint"}, 1}, "no-such-linter-x"},
      {"python3 -m without the module", {K::Test, "pytest", "python3", {"-m", "no_such_tool_x", "-q"}, 1},
       "no_such_tool_x"},
      {"the code imports what is not there", {K::Test, "script", "python3", {"test_import.py"}, 1}, std::nullopt},
      {"a test saw a shell miss a program", {K::Test, "inner", "sh", {"-c", "sh -c gti-x; exit 1"}, 1}, std::nullopt},
      {"a plain failure", {K::Test, "false", "false", {}, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto outcome = permissions::run_process(c.validator.program, c.validator.args, dir.path(),
                                                  std::chrono::seconds(60), nullptr);
    const CheckResult check = check_from_outcome(c.validator, outcome, true);
    EXPECT_EQ(check.missing_program, c.missing) << outcome.stdout_text << outcome.stderr_text;
    const VerifierReport r = report(1, {check}, {}, true);
    EXPECT_FALSE(r.passed);
    if (c.missing) {
      // A missing program is the only issue here, so the list of environment failures equals the
      // list of blocking issues.
      EXPECT_EQ(environment_failures(r), r.blocking_issues);
      // For the first case this reads: sh lint could not run: the program no-such-linter-x is
      // missing (exit code 127).
      EXPECT_EQ(r.blocking_issues.at(0), c.validator.name + " could not run: the program " + *c.missing +
                                             " is missing (exit code " + std::to_string(outcome.exit_code) + ")");
      // Kept across the runtime record.
      EXPECT_EQ(CheckResult::from_json(check.to_json()).missing_program, c.missing);
    } else {
      // The failure still blocks, but it counts against the code and not against the environment.
      EXPECT_TRUE(environment_failures(r).empty()) << r.blocking_issues.at(0);
      // The key is left out when there is nothing to tell, unlike exitCode, which is written as
      // null.
      EXPECT_FALSE(check.to_json().contains("missingProgram"));
    }
  }
  // A program that cannot start at all keeps the start failure's sentence.
  const Validator ruff{K::Lint, "ruff", "no-such-ruff-x", {"check", "."}, 1};
  CheckResult not_started;
  try {
    permissions::run_process(ruff.program, ruff.args, dir.path(), std::chrono::seconds(10), nullptr);
    // Reached only if the program did start; FAIL then ends the test before the check is used.
    FAIL() << "started";
  } catch (const Error& e) {
    not_started = skipped_check(ruff, e.what());
  }
  // Here the program is known from the failed start, without any output or exit code to read it
  // from.
  EXPECT_EQ(not_started.missing_program, "no-such-ruff-x");
  const VerifierReport r = report(1, {not_started}, {}, false);
  EXPECT_EQ(environment_failures(r),
            std::vector<std::string>{"ruff was not run: Could not start no-such-ruff-x: No such file or directory"});
}

}  // namespace
}  // namespace bv::validation

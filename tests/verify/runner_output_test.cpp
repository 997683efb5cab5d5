// Real test runners' reports through the check evidence and the report's headline: the
// failing test is named, and the end of the report stays in the excerpt, also when many
// passing tests' titles mention errors. The fixtures and how they were made:
// tests/data/runner_output/README.md.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/context.hpp"
#include "agent/failing_test.hpp"
#include "exec/runner.hpp"
#include "support/test_support.hpp"
#include "verify/report.hpp"

namespace bv::validation {
namespace {

namespace fs = std::filesystem;

std::string runner_fixture(const char* name) {
  return test::read_file(fs::path(BV_TEST_DATA_DIR) / "runner_output" / name);
}

CheckResult failed_npm_test(const std::string& output) {
  permissions::ProcessOutcome outcome;
  outcome.stdout_text = output;
  outcome.exit_code = 1;
  outcome.duration_ms = 900;
  return check_from_outcome(Validator{ValidatorKind::Test, "npm test", "npm", {"run", "test"}, 1}, outcome, true);
}

std::size_t lines_in(std::string_view text) { return context::split_lines(text).size(); }

TEST(RunnerOutput, TheFailingTestIsNamedAndTheReportsEndStays) {
  struct Row {
    const char* file;
    const char* headline;
    const char* shown;  // a line of the failure's report the excerpt keeps
  } rows[] = {
      {"mocha.txt",
       "res \u203A .status(code) \u203A should work with unknown code: Error: expected '599' response body, got '599!'",
       "  1 failing"},
      {"jest.txt",
       "res \u203A .status(code) \u203A should work with unknown code: expect(received).toBe(expected) // Object.is "
       "equality",
       "    Received: \"599!\""},
      {"vitest.txt",
       "status.test.js > res > .status(code) > should work with unknown code: AssertionError: expected '599!' to be "
       "'599' // Object.is equality",
       "AssertionError: expected '599!' to be '599' // Object.is equality"},
      {"node-test-tap.txt", "should work with unknown code: Expected values to be strictly equal: '599!' !== '599'",
       "        not ok 1 - should work with unknown code"},
      {"node-test-tree.txt",
       "should work with unknown code: AssertionError [ERR_ASSERTION]: Expected values to be strictly equal: '599!' "
       "!== '599'",
       "\u2716 failing tests:"},
      {"pytest-q.txt", "tests/test_status.py::test_unknown_code - AssertionError: assert '599!...",
       "E       AssertionError: assert '599!' == '599'"},
      {"pytest-v.txt", "tests/test_status.py::test_unknown_code - AssertionError: assert '599!...",
       "FAILED tests/test_status.py::test_unknown_code - AssertionError: assert '599!..."},
      {"go-test.txt", "TestUnknownCode: status_test.go:330: status text of 599: got \"599!\", want \"599\"",
       "--- FAIL: TestUnknownCode (0.00s)"},
      {"go-test-v.txt", "TestUnknownCode: status_test.go:330: status text of 599: got \"599!\", want \"599\"",
       "    status_test.go:330: status text of 599: got \"599!\", want \"599\""},
      {"cargo-test.txt", "tests::unknown_code: panicked at src/lib.rs:171:9: assertion `left == right` failed",
       " right: \"599\""},
      {"ctest.txt", "unknown_code: status text of 599: got 599!, want 599", "status text of 599: got 599!, want 599"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const std::string output = runner_fixture(row.file);
    ASSERT_FALSE(output.empty());
    const CheckResult check = failed_npm_test(output);
    const VerifierReport r = report(1, {check}, {}, true);
    ASSERT_EQ(r.blocking_issues.size(), 1u);
    EXPECT_EQ(r.blocking_issues[0], std::string("npm test failed: ") + row.headline);

    // The repair worker reads this excerpt: the failure's own lines and the report's last
    // line are in it, within the limit of 60 entries and the exit line.
    const auto evidence = context::split_lines(check.evidence);
    EXPECT_LE(evidence.size(), 62u);
    EXPECT_NE(std::find(evidence.begin(), evidence.end(), row.shown), evidence.end()) << check.evidence;
    EXPECT_EQ(evidence.back(), context::tail_lines(output, 1)) << check.evidence;
  }
}

// Among the fixtures, the ones longer than the limit show the fault: the windows around
// passing titles filled the list and the failure and the end were cut off.
TEST(RunnerOutput, TheExcerptKeepsTheTailAndTheFailureWithinTheLimit) {
  for (const char* file : {"mocha.txt", "node-test-tap.txt", "cargo-test.txt", "ctest.txt"}) {
    SCOPED_TRACE(file);
    const std::string output = runner_fixture(file);
    ASSERT_GT(lines_in(output), 60u);
    const std::string slice = context::slice_errors(output, 60);
    EXPECT_LE(lines_in(slice), 61u);
    const auto all = context::split_lines(output);
    const auto kept = context::split_lines(slice);
    // The last six lines that are not blank, in order, end the excerpt.
    const std::string last = context::tail_lines(output, 6);
    const auto tail = context::split_lines(last);
    ASSERT_EQ(tail.size(), 6u);
    EXPECT_EQ(std::vector<std::string_view>(kept.end() - 6, kept.end()), tail);
    auto failing = context::first_failing_test(all);
    ASSERT_TRUE(failing);
    auto again = context::first_failing_test(kept);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->headline, failing->headline);
  }
}

TEST(RunnerOutput, OutputWithoutARunnersReportKeepsTheFirstErrorLine) {
  struct Row {
    const char* output;
    const char* issue;
  } rows[] = {
      {"src/a.ts(3,7): error TS2322: Type 'string' is not assignable\nFound 1 error.",
       "src/a.ts(3,7): error TS2322: Type 'string' is not assignable"},
      {"all good\nnothing to see\n", "nothing to see"},
      // A file's "FAIL" line names no test of its own.
      {"PASS ./b.test.js\nFAIL ./a.test.js\n", "FAIL ./a.test.js"},
      {"1) not a mocha report\nit failed", "it failed"},
  };
  for (const auto& row : rows) {
    const VerifierReport r = report(1, {failed_npm_test(row.output)}, {}, true);
    EXPECT_EQ(r.blocking_issues.at(0), std::string("npm test failed: ") + row.issue) << row.output;
  }
}

// Forms the fixtures do not show: a mark in a list without the detailed report, a failing
// subtest, TAP's inline message, a skipped TAP test.
TEST(RunnerOutput, OtherFormsOfTheRunners) {
  struct Row {
    const char* output;
    const char* headline;
  } rows[] = {
      {"  \u2713 adds (1 ms)\n  \u2715 subtracts numbers (3 ms)\n", "subtracts numbers"},
      {"   \u00D7 divides 12ms\n", "divides"},
      {"test tests::returns_error ... ok\ntest tests::parses ... FAILED\n", "tests::parses"},
      {"tests/t.py::test_error PASSED [50%]\ntests/t.py::test_a FAILED [100%]\n", "tests/t.py::test_a"},
      {"The following tests FAILED:\n\t  2 - parser (Failed)\n", "parser (Failed)"},
      {"  3/4 Test  #3: parser ......***Timeout  10.01 sec\n      Start  4: lexer\n", "parser (Timeout)"},
      {"--- FAIL: TestA (0.00s)\n    --- FAIL: TestA/sub (0.00s)\n        a_test.go:10: boom\nFAIL\n",
       "TestA/sub: a_test.go:10: boom"},
      {"not ok 1 - b # SKIP\nnot ok 2 - c\n  ---\n  error: 'boom'\n  ...\n", "c: boom"},
      {"ERROR tests/test_io.py - ModuleNotFoundError: No module named 'yaml'\n",
       "tests/test_io.py - ModuleNotFoundError: No module named 'yaml'"},
  };
  for (const auto& row : rows) {
    auto failing = context::first_failing_test(context::split_lines(row.output));
    ASSERT_TRUE(failing) << row.output;
    EXPECT_EQ(failing->headline, row.headline) << row.output;
  }
}

// A stranger shapes this output: the headline stays one bounded line, and a log made of
// nothing but report openings costs one bounded look per line.
TEST(RunnerOutput, HostileOutputGivesOneBoundedLine) {
  std::string name(1 << 20, 'x');
  name[10] = '\r';
  name[20] = '\x1b';
  const VerifierReport r = report(1, {failed_npm_test("  \u25CF " + name + "\n    boom\x07 here\n")}, {}, true);
  const std::string& issue = r.blocking_issues.at(0);
  EXPECT_EQ(issue.find_first_of("\r\n\x1b\x07"), std::string::npos);
  EXPECT_EQ(issue.rfind("npm test failed: xxxxxxxxxx xxxxxxxxx x", 0), 0u);
  EXPECT_LE(issue.size(), 17u + 300u);

  std::string openings;
  for (int i = 0; i < 40000; ++i) openings += "1 failing\n\n1) t\n--- FAIL: \n\u2716 failing tests:\nnot ok\n";
  auto failing = context::first_failing_test(context::split_lines(openings));
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->headline.find('\n'), std::string::npos);
  EXPECT_LE(failing->headline.size(), 600u);
  EXPECT_EQ(failing->first_line, 0u);
}

}  // namespace
}  // namespace bv::validation

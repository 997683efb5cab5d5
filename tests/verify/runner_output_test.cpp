// Real validators' output through the check evidence and the report's headline: the failing
// test, the error before the first test or the linter's first error is named, the failure's
// values and the end of the output stay in the excerpt, also when many passing tests' titles
// mention errors or the failing test printed first. The fixtures and how they were made:
// tests/data/runner_output/README.md.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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
    const char* also = nullptr;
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
      // Linters and type checkers: the first error, with its place.
      {"eslint.txt", "/tmp/s98/lint/src/status.js:5:28: Parsing error: Unexpected token ;",
       "  5:28  error  Parsing error: Unexpected token ;"},
      {"tsc.txt", "src/status.ts(6,11): error TS2322: Type 'string' is not assignable to type 'number'.",
       "src/status.ts(7,5): error TS2322: Type 'number' is not assignable to type 'string'."},
      {"mypy.txt",
       "status/text.py:6: error: Incompatible types in assignment (expression has type \"str\", variable has type "
       "\"int\")  [assignment]",
       "Found 2 errors in 1 file (checked 2 source files)"},
      {"clippy.txt",
       "src/lib.rs:3:8: error: this comparison involving the minimum or maximum element for this type contains a case "
       "that is always true or always false",
       "3 |     if code <= u16::MIN {"},
      {"cargo-check.txt", "src/lib.rs:4:16: error[E0308]: mismatched types", " --> src/lib.rs:4:16"},
      // Errors before any test ran.
      {"pytest-conftest.txt",
       "ImportError while loading conftest '/tmp/s98/pyc/tests/conftest.py': ImportError: cannot import name "
       "'strip_status_codes' from 'status.text' (/tmp/s98/pyc/status/text.py)",
       "tests/conftest.py:2: in <module>"},
      {"pytest-collect.txt", "tests/test_text.py: ModuleNotFoundError: No module named 'status.reasons'",
       "E   ModuleNotFoundError: No module named 'status.reasons'"},
      {"node-test-missing.txt", "/tmp/s98/nodemiss/status.test.js: Error: Cannot find module './reasons'",
       "# Error: Cannot find module './reasons'"},
      {"node-test-missing-tree.txt", "/tmp/s98/nodemiss/status.test.js: Error: Cannot find module './reasons'",
       "Error: Cannot find module './reasons'"},
      {"jest-ts.txt",
       "Test suite failed to run: src/status.test.ts:5:11 - error TS2322: Type 'string' is not assignable to type "
       "'number'.",
       "  \u25CF Test suite failed to run"},
      // Tests that print before they fail: the runner's failure, not the test's output.
      {"cargo-test-prints.txt",
       "lower_camel::tests::test3: panicked at src/lower_camel.rs:26:9: assertion `left == right` failed",
       "  left: \"mixedupCamelcaseWithSomeSpaces\"", " right: \"mixedUpCamelCaseWithSomeSpaces\""},
      {"pytest-prints.txt", "tests/test_text.py::test_status_text[599-599] - AssertionError: assert...",
       "E       AssertionError: assert '599!' == '599'", "E         + 599!"},
      {"mocha-prints.txt",
       "statusText \u203A names 599: AssertionError [ERR_ASSERTION]: Expected values to be strictly equal: '599!' "
       "!== '599'",
       "'599!' !== '599'"},
      {"jest-prints.txt", "statusText \u203A names 599: assert.strictEqual(received, expected)", "      \"599\"",
       "      \"599!\""},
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
    if (row.also) {
      EXPECT_NE(std::find(evidence.begin(), evidence.end(), row.also), evidence.end()) << check.evidence;
    }
    EXPECT_EQ(evidence.back(), context::tail_lines(output, 1)) << check.evidence;
  }
}

// Among the fixtures, the ones longer than the limit show the fault: the windows around
// passing titles filled the list and the failure and the end were cut off.
TEST(RunnerOutput, TheExcerptKeepsTheTailAndTheFailureWithinTheLimit) {
  for (const char* file : {"mocha.txt", "node-test-tap.txt", "cargo-test.txt", "ctest.txt", "cargo-test-prints.txt",
                           "pytest-prints.txt"}) {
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
    // The failure's values, wherever the test's own output put them.
    for (std::size_t k = failing->values_first; k <= failing->values_last; ++k)
      EXPECT_NE(std::find(kept.begin(), kept.end(), all[k]), kept.end()) << all[k];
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
      // A place and a message on a file that is not go's, without a rule code, is no diagnostic.
      {"src/a.py:3:1: unused name\nFound 1 error.", "Found 1 error."},
  };
  for (const auto& row : rows) {
    const VerifierReport r = report(1, {failed_npm_test(row.output)}, {}, true);
    EXPECT_EQ(r.blocking_issues.at(0), std::string("npm test failed: ") + row.issue) << row.output;
  }
}

// go 1.19's own output for a small module made here: the headline is what a Go developer
// reads first. One error printed over three lines (vet's own type check), three compile
// errors (the compiler's, as vet prints them when a test package imports the package, and
// under go test), two printf findings in a file whose name holds no "error", the second of
// them mentioning one, and a test that panics after one that passed.
TEST(RunnerOutput, GoIsHeadlinedWithItsFirstDiagnosticOrItsPanic) {
  if (std::system("command -v go >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "golang-go is not installed (scripts/install-deps.sh installs it)";
  test::TempDir dir;
  // go stays off the network and out of the user's cache and settings.
  const std::vector<std::string> overlay = {
      "HOME=" + (dir / "home").string(),     "GOCACHE=" + (dir / "cache").string(),
      "GOPATH=" + (dir / "gopath").string(), "GOENV=off",
      "GOWORK=off",                          "GOTOOLCHAIN=local",
      "GOPROXY=off",                         "GOFLAGS=-buildvcs=false",
  };
  const std::string go_mod = "module example.com/count\n\ngo 1.19\n";
  const std::string itoa =
      "package count\n\nimport \"strconv\"\n\ntype Count int\n\n"
      "func (i *Count) String() string { return strconv.Itoa(int(*i), 1) }\n";
  struct Row {
    const char* module;
    std::vector<std::pair<const char*, std::string>> files;
    const char* validator;
    const char* headline;
    std::vector<const char*> shown;  // lines of go's report the excerpt keeps
  } rows[] = {
      {"one", {{"count.go", itoa}}, "go vet",
       "./count.go:7:64: too many arguments in call to strconv.Itoa", {"\thave (int, number)", "\twant (int)"}},
      {"three",
       {{"count.go", itoa + "\nfunc (i *Count) Set(s string) error {\n\tv, err := strconv.ParseInt(s, 0, 64)\n"
                            "\tif err != nil {\n\t\treturn err\n\t}\n\t*i = Count(v) + k\n\treturn j\n}\n"},
        {"count_ext_test.go", "package count_test\n\nimport (\n\t\"testing\"\n\n\t\"example.com/count\"\n)\n\n"
                              "func TestSet(t *testing.T) {\n\tvar c count.Count\n\tif c.Set(\"1\") != nil {\n"
                              "\t\tt.Fatal(\"set\")\n\t}\n}\n"}},
       "go vet", "./count.go:7:64: too many arguments in call to strconv.Itoa",
       {"\twant (int)", "./count.go:15:9: undefined: j"}},
      {"three", {}, "go test", "./count.go:7:64: too many arguments in call to strconv.Itoa",
       {"FAIL\texample.com/count [build failed]", "\twant (int)"}},
      {"printf",
       {{"flag.go", "package count\n\nimport \"fmt\"\n\ntype Flag struct {\n\tName      string\n\tShorthand string\n}\n\n"
                    "func (f *Flag) Usage() string { return fmt.Sprintf(\"-%d, --%s\", f.Shorthand, f.Name) }\n\n"
                    "func (f *Flag) Missing() error { return fmt.Errorf(\"flag --%s needs %d values\", f.Name) }\n"}},
       "go vet", "./flag.go:10:40: fmt.Sprintf format %d has arg f.Shorthand of wrong type string",
       {"./flag.go:12:41: fmt.Errorf format %d reads arg #2, but call has 1 arg"}},
      {"panic",
       {{"count.go", "package count\n\ntype Count int\n\nfunc (i *Count) Get() interface{} { return int64(*i) }\n"},
        {"count_test.go", "package count\n\nimport \"testing\"\n\n"
                          "func TestZero(t *testing.T) {\n\tvar c Count\n\tif c != 0 {\n\t\tt.Fatal(\"not zero\")\n\t}\n}\n\n"
                          "func TestCount(t *testing.T) {\n\tvar c Count\n\tif c.Get().(int) != 0 {\n"
                          "\t\tt.Fatal(\"not zero\")\n\t}\n}\n"}},
       "go test", "TestCount: panic: interface conversion: interface {} is int64, not int [recovered]",
       {"panic: interface conversion: interface {} is int64, not int [recovered]",
        "\tpanic: interface conversion: interface {} is int64, not int"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.module) + ", " + row.validator);
    const fs::path module = dir / row.module;
    if (!row.files.empty()) dir.write(std::string(row.module) + "/go.mod", go_mod);
    for (const auto& [name, text] : row.files) dir.write(std::string(row.module) + "/" + name, text);
    // The validators the program finds for the module, run as it runs them.
    const std::vector<Validator> found = detect_validators(module.string());
    const auto v = std::find_if(found.begin(), found.end(), [&](const Validator& f) { return f.name == row.validator; });
    ASSERT_NE(v, found.end());
    const auto outcome = permissions::run_process(v->program, v->args, module, std::chrono::seconds(120), nullptr, overlay);
    ASSERT_NE(outcome.exit_code, 0) << outcome.stdout_text << outcome.stderr_text;
    const CheckResult check = check_from_outcome(*v, outcome, true);
    const VerifierReport r = report(1, {check}, {}, true);
    ASSERT_EQ(r.blocking_issues.size(), 1u);
    EXPECT_EQ(r.blocking_issues[0], std::string(row.validator) + " failed: " + row.headline) << check.evidence;
    const auto evidence = context::split_lines(check.evidence);
    for (const char* line : row.shown)
      EXPECT_NE(std::find(evidence.begin(), evidence.end(), line), evidence.end()) << line << "\n" << check.evidence;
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
      // A subtest that panicked, after its parent's log line, and with -v.
      {"--- FAIL: TestA (0.00s)\n    a_test.go:6: starting\n    --- FAIL: TestA/sub (0.00s)\n"
       "        a_test.go:8: inside\npanic: boom [recovered]\n\tpanic: boom\n\ngoroutine 7 [running]:\n",
       "TestA/sub: panic: boom [recovered]"},
      {"=== RUN   TestA\n    a_test.go:6: starting\n=== RUN   TestA/sub\n    a_test.go:8: inside\n"
       "--- FAIL: TestA (0.00s)\n    --- FAIL: TestA/sub (0.00s)\npanic: boom [recovered]\n\tpanic: boom\n",
       "TestA/sub: panic: boom [recovered]"},
      {"not ok 1 - b # SKIP\nnot ok 2 - c\n  ---\n  error: 'boom'\n  ...\n", "c: boom"},
      {"ERROR tests/test_io.py - ModuleNotFoundError: No module named 'yaml'\n",
       "tests/test_io.py - ModuleNotFoundError: No module named 'yaml'"},
      // A time after the name is a number and its unit, not any parenthesis ending in "s".
      {"  \u2715 handles (2 errors)\n  \u2713 adds (3 ms)\n", "handles (2 errors)"},
      // ESLint failing on warnings alone (--max-warnings 0) names its first warning.
      {"\n/p/src/a.js\n  2:9  warning  'x' is assigned a value but never used  no-unused-vars\n\n"
       "\u2716 1 problem (0 errors, 1 warning)\n\nESLint found too many warnings (maximum: 0).\n",
       "/p/src/a.js:2:9: 'x' is assigned a value but never used  no-unused-vars"},
      // ruff check, its full form (the default) and --output-format concise, as ruff's own
      // command-line snapshots show them.
      {"F401 [*] `os` imported but unused\n --> input.py:1:8\n  |\n1 | import os\n  |        ^^\n  |\n"
       "help: Remove unused import: `os`\n\nFound 1 error.\n[*] 1 fixable with the `--fix` option.\n",
       "input.py:1:8: F401 [*] `os` imported but unused"},
      {"input.py:1:8: F401 [*] `os` imported but unused\ninput.py:2:5: F821 Undefined name `y`\nFound 2 errors.\n",
       "input.py:1:8: F401 [*] `os` imported but unused"},
      // A panic before Rust 1.73 put its message in quotes on the same line.
      {"---- tests::t stdout ----\ncase 1\nthread 'tests::t' panicked at 'boom', src/lib.rs:3:5\n",
       "tests::t: panicked at 'boom', src/lib.rs:3:5"},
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

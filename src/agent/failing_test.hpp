#pragma once
// What failed in a validator's output, so that a validation's headline and its excerpt name
// it: the first failing test or check in a test runner's report (mocha, jest, vitest, node's
// test runner, pytest, go test, cargo test, ctest), an error before any test ran (pytest's
// collection and conftest errors, node's missing module), else a linter's or compiler's first
// error with its place (ESLint, rustc and clippy, tsc, mypy, ruff, go's compiler and vet).
// Pure; linear in the text, each line looked at a bounded number of times, whatever a
// stranger's output holds.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::context {

struct FailingTest {
  // The lines that name the test and its message, inclusive, as `split_lines` counts them;
  // kept together, they name it again when read back from an excerpt.
  std::size_t first_line = 0;
  std::size_t last_line = 0;
  // The runner's failure line and the values under it (an assertion's left and right,
  // pytest's "E" lines, jest's Expected and Received), inclusive, when the runner printed
  // them; they may lie far below the name when the test printed first. Empty when
  // values_last < values_first.
  std::size_t values_first = 1;
  std::size_t values_last = 0;
  // One line: the test's name (or the error's place) as the tool writes it, then ": " and
  // the first message line when it printed one. Colour codes removed, other control
  // characters blanks; at most 600 bytes.
  std::string headline;
};

// A runner's detailed failure report (mocha's numbered failures, jest's "●" blocks, a
// vitest "FAIL file > test" line, a TAP "not ok", pytest's short summary, go's "--- FAIL:",
// cargo's "---- test stdout ----", ctest's "***Failed", pytest's conftest error) wins over a
// linter's or compiler's error, and that over a mere failure mark in a list ("✕ name",
// "test x ... FAILED"), which carries no message. Nothing when no form is found.
std::optional<FailingTest> first_failing_test(const std::vector<std::string_view>& lines);

}  // namespace bv::context

#pragma once
// The first failing test or check in a test runner's report, for the common runners
// (mocha, jest, vitest, node's test runner, pytest, go test, cargo test, ctest), so that a
// validation's headline and its excerpt name it. Pure; linear in the text, each line looked
// at a bounded number of times, whatever a stranger's output holds.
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
  // One line: the test's name as the runner writes it, then ": " and the runner's first
  // message line when it printed one. Control characters are blanks; at most 600 bytes.
  std::string headline;
};

// A runner's detailed failure report (mocha's numbered failures, jest's "●" blocks, a
// vitest "FAIL file > test" line, a TAP "not ok", pytest's short summary, go's "--- FAIL:",
// cargo's "---- test stdout ----", ctest's "***Failed") wins over a mere failure mark in a
// list ("✕ name", "test x ... FAILED"), since it carries the message. Nothing when no
// runner's form is found.
std::optional<FailingTest> first_failing_test(const std::vector<std::string_view>& lines);

}  // namespace bv::context

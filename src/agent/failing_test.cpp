#include "agent/failing_test.hpp"

#include <algorithm>
#include <initializer_list>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace bv::context {

namespace {

using Lines = std::vector<std::string_view>;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// How far past a failure's first line its name and message are looked for: every runner
// here prints them within a few lines, and a bound keeps a hostile log linear.
constexpr std::size_t kLookahead = 8;
// A TAP failure's message sits under a few keys of its YAML block.
constexpr std::size_t kTapLookahead = 14;
constexpr std::size_t kHeadlineBytes = 600;

std::size_t indent_of(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

// The first line at or after `from` that is not blank, looking at most up to `stop`.
std::size_t next_filled(const Lines& lines, std::size_t from, std::size_t stop) {
  for (std::size_t i = from; i < std::min(stop, lines.size()); ++i)
    if (!text::trim(lines[i]).empty()) return i;
  return kNone;
}

// "name (5 ms)", "name (0.8ms)", "name 64ms": the time a runner writes after a name.
std::string_view without_timing(std::string_view s) {
  s = text::trim_end(s);
  auto timing = [](std::string_view t) {
    return !t.empty() && t.front() >= '0' && t.front() <= '9' && (t.ends_with("ms") || t.ends_with("s"));
  };
  if (s.ends_with(")")) {
    const std::size_t open = s.rfind(" (");
    if (open != std::string_view::npos && timing(text::trim(s.substr(open + 2, s.size() - open - 3))))
      return text::trim_end(s.substr(0, open));
  }
  const std::size_t space = s.rfind(' ');
  if (space != std::string_view::npos && timing(s.substr(space + 1))) return text::trim_end(s.substr(0, space));
  return s;
}

struct Message {
  std::string text;
  std::size_t last = kNone;
};

// The message starting at line `at`; a line that ends in a colon introduces the next one
// ("Expected values to be strictly equal:", "panicked at src/lib.rs:3:9:").
Message message_at(const Lines& lines, std::size_t at) {
  if (at == kNone) return {};
  Message m{std::string(text::trim(lines[at])), at};
  if (m.text.ends_with(':'))
    if (std::size_t next = next_filled(lines, at + 1, at + 1 + kLookahead); next != kNone) {
      m.text += ' ';
      m.text += text::trim(lines[next]);
      m.last = next;
    }
  return m;
}

// One line, bounded: control characters become blanks.
std::string headline_of(std::string_view name, std::string_view message) {
  std::string out(utf8::truncate_bytes(text::trim(name), kHeadlineBytes));
  if (!message.empty() && out.size() + 2 < kHeadlineBytes) {
    out += ": ";
    out += utf8::truncate_bytes(text::trim(message), kHeadlineBytes - out.size());
  }
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

FailingTest found(std::size_t first, std::size_t last, std::string_view name, const Message& message) {
  return FailingTest{first, std::max(last, message.last == kNone ? first : message.last),
                     headline_of(name, message.text)};
}

// mocha: "  1 failing", a blank line, "  1) suite", "       test title:", the error.
std::optional<FailingTest> mocha(const Lines& lines, std::size_t i) {
  std::string_view t = text::trim(lines[i]);
  if (!t.ends_with(" failing") || !all_digits(t.substr(0, t.size() - 8))) return std::nullopt;
  std::size_t at = next_filled(lines, i + 1, i + 1 + kLookahead);
  if (at == kNone) return std::nullopt;
  std::string_view first = text::trim(lines[at]);
  const std::size_t paren = first.find(") ");
  if (paren == std::string_view::npos || !all_digits(first.substr(0, paren))) return std::nullopt;
  // The title path, one line a level; mocha ends the test's own title with a colon.
  std::string name(first.substr(paren + 2));
  const std::size_t stop = at + kLookahead;
  while (!name.ends_with(':')) {
    const std::size_t next = next_filled(lines, at + 1, stop);
    if (next == kNone) break;
    at = next;
    name += " \u203A ";
    name += text::trim(lines[at]);
  }
  if (name.ends_with(':')) name.pop_back();
  return found(i, at, name, message_at(lines, next_filled(lines, at + 1, at + 1 + kLookahead)));
}

// jest: "  ● suite › test" and, indented below it, the message.
std::optional<FailingTest> jest(const Lines& lines, std::size_t i) {
  std::string_view t = text::trim(lines[i]);
  if (!t.starts_with("\u25CF ")) return std::nullopt;
  std::string_view name = text::trim(t.substr(4));
  if (starts_with_any(name, {"Validation Warning", "Deprecation Warning", "Console"})) return std::nullopt;
  std::size_t at = next_filled(lines, i + 1, i + 1 + kLookahead);
  if (at != kNone && indent_of(lines[at]) <= indent_of(lines[i])) at = kNone;
  return found(i, i, name, message_at(lines, at));
}

// vitest: " FAIL  file > suite > test" (or "FAIL  file [ file ]" for a file that did not
// load), the message below it after any further FAIL lines of the same error.
std::optional<FailingTest> vitest(const Lines& lines, std::size_t i) {
  std::string_view t = text::trim(lines[i]);
  if (!t.starts_with("FAIL ")) return std::nullopt;
  std::string_view name = text::trim(t.substr(5));
  if (name.find(" > ") == std::string_view::npos && !name.ends_with("]")) return std::nullopt;
  std::size_t at = next_filled(lines, i + 1, i + 1 + kLookahead);
  while (at != kNone && text::trim(lines[at]).starts_with("FAIL ")) at = next_filled(lines, at + 1, i + 1 + kLookahead);
  return found(i, i, name, message_at(lines, at));
}

// TAP (node --test through a pipe, tape, tap): "not ok 3 - name", then a YAML block whose
// "error:" holds the message, inline or as a block below it.
std::optional<FailingTest> tap(const Lines& lines, std::size_t i) {
  std::string_view t = text::trim(lines[i]);
  if (!t.starts_with("not ok ")) return std::nullopt;
  std::string_view rest = t.substr(7);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  rest = text::trim(rest.substr(digits));
  if (rest.starts_with("- ")) rest = rest.substr(2);
  const std::string lower = text::ascii_lower(rest);
  if (lower.find("# skip") != std::string::npos || lower.find("# todo") != std::string::npos) return std::nullopt;
  Message message;
  for (std::size_t k = i + 1; k < std::min(lines.size(), i + 1 + kTapLookahead); ++k) {
    std::string_view line = text::trim(lines[k]);
    if (line == "..." || line.starts_with("ok ") || line.starts_with("not ok ")) break;
    if (!line.starts_with("error: ")) continue;
    std::string_view value = text::trim(line.substr(7));
    if (value == "|-" || value == "|" || value == ">-" || value == ">") {
      message = message_at(lines, next_filled(lines, k + 1, k + 1 + kLookahead));
    } else {
      if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      message = Message{std::string(value), k};
    }
    break;
  }
  return found(i, i, rest, message);
}

// node --test's spec reporter ends with "✖ failing tests:", then each failure's place, its
// mark line and its message.
std::optional<FailingTest> node_spec(const Lines& lines, std::size_t i) {
  if (text::trim(lines[i]) != "\u2716 failing tests:") return std::nullopt;
  for (std::size_t k = i + 1; k < std::min(lines.size(), i + 1 + kLookahead); ++k) {
    std::string_view line = text::trim(lines[k]);
    if (!line.starts_with("\u2716 ")) continue;
    return found(i, k, without_timing(line.substr(4)),
                 message_at(lines, next_filled(lines, k + 1, k + 1 + kLookahead)));
  }
  return std::nullopt;
}

// pytest's short summary: "FAILED tests/test_x.py::test_y - AssertionError: ..." and
// "ERROR tests/test_x.py - ImportError ..." for a module that did not load.
std::optional<FailingTest> pytest_summary(const Lines& lines, std::size_t i) {
  std::string_view t = text::trim(lines[i]);
  std::string_view rest;
  if (t.starts_with("FAILED ")) rest = t.substr(7);
  else if (t.starts_with("ERROR ")) rest = t.substr(6);
  else return std::nullopt;
  const std::string_view node = rest.substr(0, rest.find(' '));
  if (node.find("::") == std::string_view::npos && !node.ends_with(".py")) return std::nullopt;
  return found(i, i, rest, {});
}

// go test: "--- FAIL: TestName (0.00s)", its log lines indented below it, or with -v
// above it, after "=== RUN   TestName". A failing subtest is indented under its parent.
std::optional<FailingTest> go_test(const Lines& lines, std::size_t i) {
  auto name_at = [&](std::size_t k) -> std::string_view {
    std::string_view t = text::trim(lines[k]);
    if (!t.starts_with("--- FAIL: ")) return {};
    t = t.substr(10);
    return text::trim(t.substr(0, t.find(" (")));
  };
  std::string_view name = name_at(i);
  if (name.empty()) return std::nullopt;
  std::size_t at = i;
  for (std::size_t next; (next = next_filled(lines, at + 1, at + 1 + kLookahead)) != kNone &&
                         next < i + kLookahead && indent_of(lines[next]) > indent_of(lines[at]) &&
                         !name_at(next).empty();)
    name = name_at(at = next);
  std::size_t below = next_filled(lines, at + 1, at + 1 + kLookahead);
  if (below != kNone && indent_of(lines[below]) > indent_of(lines[at]) &&
      !starts_with_any(text::trim(lines[below]), {"--- ", "=== "}))
    return found(i, at, name, message_at(lines, below));
  const std::string run = "=== RUN   " + std::string(name);
  for (std::size_t k = i; k-- > 0 && i - k <= kLookahead;) {
    if (text::trim(lines[k]) != run) continue;
    std::size_t above = next_filled(lines, k + 1, i);
    if (above != kNone && text::trim(lines[above]).starts_with("=== ")) above = kNone;
    Message message = message_at(lines, above);
    if (message.last != kNone && message.last >= i) message = Message{std::string(text::trim(lines[above])), above};
    return FailingTest{k, at, headline_of(name, message.text)};
  }
  return found(i, at, name, {});
}

// cargo test: "---- tests::name stdout ----", then "thread 'tests::name' panicked at
// src/lib.rs:9:5:" and the assertion.
std::optional<FailingTest> cargo_test(const Lines& lines, std::size_t i) {
  std::string_view t = text::trim(lines[i]);
  if (!t.starts_with("---- ") || !t.ends_with(" stdout ----") || t.size() <= 17) return std::nullopt;
  std::string_view name = t.substr(5, t.size() - 17);
  Message message = message_at(lines, next_filled(lines, i + 1, i + 1 + kLookahead));
  // The thread is the test itself: its name and number say nothing new.
  if (message.text.starts_with("thread '"))
    if (std::size_t at = message.text.find("panicked at"); at != std::string::npos) message.text.erase(0, at);
  return found(i, i, name, message);
}

// Where ctest's "Test #12:" begins in a line (it pads the number: "Test  #3:"), or npos.
std::size_t ctest_number(std::string_view line) {
  for (std::size_t at = line.find("Test "); at != std::string_view::npos; at = line.find("Test ", at + 1)) {
    const std::size_t hash = line.find_first_not_of(' ', at + 4);
    if (hash != std::string_view::npos && line[hash] == '#') return at;
  }
  return std::string_view::npos;
}

// ctest: "12/65 Test #12: name .......***Failed  0.01 sec", and with --output-on-failure
// the test's own output below it.
std::optional<FailingTest> ctest(const Lines& lines, std::size_t i) {
  std::string_view t = text::trim(lines[i]);
  const std::size_t stars = t.find("***");
  if (stars == std::string_view::npos) return std::nullopt;
  const std::size_t test = ctest_number(t.substr(0, stars));
  if (test == std::string_view::npos) return std::nullopt;
  const std::size_t colon = t.find(": ", test);
  if (colon == std::string_view::npos || colon > stars) return std::nullopt;
  std::string_view name = t.substr(colon + 2, stars - colon - 2);
  name = text::trim(name.substr(0, name.find(" .")));
  std::string_view status = t.substr(stars + 3);
  status = text::trim(status.substr(0, status.find("  ")));
  std::size_t below = next_filled(lines, i + 1, i + 1 + kLookahead);
  if (below != kNone) {
    std::string_view next = text::trim(lines[below]);
    if (next.starts_with("Start ") || ctest_number(next) != std::string_view::npos ||
        next.find("tests passed") != std::string_view::npos)
      below = kNone;
  }
  if (below == kNone) return found(i, i, std::string(name) + " (" + std::string(status) + ")", {});
  return found(i, i, name, message_at(lines, below));
}

// A failure mark in a list, without the runner's detailed report: jest's and vitest's
// "✕"/"×", node's "✖", "✗", pytest -v's "path::test FAILED", cargo's "test x ... FAILED",
// ctest's list after "The following tests FAILED:".
std::optional<FailingTest> mark(const Lines& lines, std::size_t i) {
  std::string_view t = text::trim(lines[i]);
  for (std::string_view sign : {"\u2715 ", "\u2716 ", "\u00D7 ", "\u2717 "}) {
    if (!t.starts_with(sign)) continue;
    std::size_t at = next_filled(lines, i + 1, i + 1 + kLookahead);
    if (at != kNone && (indent_of(lines[at]) <= indent_of(lines[i]) ||
                        starts_with_any(text::trim(lines[at]), {"\u2713", "\u2714", "\u2715", "\u2716", "\u00D7", "\u2717"})))
      at = kNone;
    return found(i, i, without_timing(t.substr(sign.size())), message_at(lines, at));
  }
  if (t.starts_with("test ") && t.ends_with(" ... FAILED")) return found(i, i, t.substr(5, t.size() - 16), {});
  if (const std::size_t failed = t.find(" FAILED"); failed != std::string_view::npos && !t.starts_with("FAILED") &&
                                                     t.substr(0, failed).find("::") != std::string_view::npos &&
                                                     t.substr(0, failed).find(' ') == std::string_view::npos)
    return found(i, i, t.substr(0, failed), {});
  if (t == "The following tests FAILED:")
    if (std::size_t at = next_filled(lines, i + 1, i + 2); at != kNone) {
      std::string_view entry = text::trim(lines[at]);
      if (std::size_t dash = entry.find(" - "); dash != std::string_view::npos) return found(i, at, entry.substr(dash + 3), {});
    }
  return std::nullopt;
}

}  // namespace

std::optional<FailingTest> first_failing_test(const Lines& lines) {
  std::optional<FailingTest> first_mark;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (auto report : {mocha, jest, vitest, tap, node_spec, pytest_summary, go_test, cargo_test, ctest})
      if (auto failing = report(lines, i)) return failing;
    if (!first_mark) first_mark = mark(lines, i);
  }
  return first_mark;
}

}  // namespace bv::context

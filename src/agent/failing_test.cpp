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
// At most this many lines of a failure's values (a long diff under "E" is cut).
constexpr std::size_t kValueLines = 24;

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

// "name (5 ms)", "name (0.8ms)", "name 64ms": the time a runner writes after a name. Only a
// number and its unit: "(1 error, 0 warnings)" is no time.
std::string_view without_timing(std::string_view s) {
  s = text::trim_end(s);
  auto timing = [](std::string_view t) {
    if (t.ends_with("ms")) t.remove_suffix(2);
    else if (t.ends_with("s")) t.remove_suffix(1);
    else return false;
    t = text::trim_end(t);
    return !t.empty() && t.front() >= '0' && t.front() <= '9' &&
           std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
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

// Without a terminal's colour codes (ts-jest colours its compiler errors whatever NO_COLOR says).
std::string without_colours(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      std::size_t k = i + 2;
      while (k < s.size() && s[k] >= 0x20 && s[k] < 0x40) ++k;
      if (k < s.size() && s[k] >= 0x40 && s[k] <= 0x7e) {
        i = k;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// One line, bounded: colour codes removed, other control characters blanks.
std::string headline_of(std::string_view name, std::string_view message) {
  // Colour codes are short: twice the bound holds the text they colour.
  std::string out(utf8::truncate_bytes(without_colours(utf8::truncate_bytes(text::trim(name), 2 * kHeadlineBytes)),
                                       kHeadlineBytes));
  out = std::string(text::trim(out));
  if (!message.empty() && out.size() + 2 < kHeadlineBytes) {
    out += ": ";
    const std::string plain = without_colours(utf8::truncate_bytes(text::trim(message), 2 * kHeadlineBytes));
    out += utf8::truncate_bytes(text::trim(plain), kHeadlineBytes - out.size());
  }
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

FailingTest found(std::size_t first, std::size_t last, std::string_view name, const Message& message) {
  FailingTest f;
  f.first_line = first;
  f.last_line = std::max(last, message.last == kNone ? first : message.last);
  f.headline = headline_of(name, message.text);
  return f;
}

FailingTest with_values(FailingTest f, std::size_t first, std::size_t last) {
  f.values_first = first;
  f.values_last = std::min(last, first + kValueLines - 1);
  return f;
}

// A JavaScript error's first line: "Error: Cannot find module './x'", "TypeError: ...",
// "Error [ERR_MODULE_NOT_FOUND]: Cannot find package 'x' ...".
bool js_error_line(std::string_view s) {
  const std::size_t colon = s.find(": ");
  if (colon == std::string_view::npos) return false;
  std::string_view head = s.substr(0, colon);
  if (const std::size_t code = head.find(" ["); code != std::string_view::npos && head.ends_with("]"))
    head = head.substr(0, code);
  return head.ends_with("Error") && std::all_of(head.begin(), head.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
         });
}

// node's test runner says only "test failed" for a test file that stopped before its tests
// (a missing module, a syntax error); the cause is the file's standard error, printed above
// the report (in TAP as the "# " comments right above the file's "not ok"). Its first error
// line from `from` on, or none.
std::size_t js_error_above(const Lines& lines, std::size_t from, std::size_t end) {
  for (std::size_t k = from; k < end; ++k) {
    std::string_view t = text::trim(lines[k]);
    if (t.starts_with("# ")) t = text::trim(t.substr(2));
    if (js_error_line(t)) return k;
  }
  return kNone;
}

FailingTest with_js_cause(FailingTest f, const Lines& lines, std::size_t from, std::size_t at, std::string_view name,
                          std::string_view message) {
  if (message != "test failed" && message != "'test failed'") return f;
  const std::size_t cause = js_error_above(lines, from, at);
  if (cause == kNone) return f;
  std::string_view t = text::trim(lines[cause]);
  if (t.starts_with("# ")) t = text::trim(t.substr(2));
  f.headline = headline_of(name, t);
  return with_values(f, cause, cause);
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
  const Message message = message_at(lines, at);
  FailingTest f = found(i, i, name, message);
  if (message.last == kNone) return f;
  // "Expected: 1" and "Received: 2", or each with its value on the line below.
  std::size_t first = kNone, last = kNone;
  for (std::size_t k = message.last + 1; k < std::min(lines.size(), message.last + 1 + kValueLines); ++k) {
    std::string_view line = text::trim(lines[k]);
    if (line.starts_with("\u25CF ")) break;
    if (line.starts_with("Expected") && first == kNone) first = k;
    if (line.starts_with("Received") && first != kNone) {
      last = k;
      if (line.ends_with(':') && k + 1 < lines.size()) last = k + 1;
      break;
    }
  }
  return first == kNone || last == kNone ? f : with_values(f, first, last);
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
  std::size_t comments = i;
  while (comments > 0 && text::trim(lines[comments - 1]).starts_with("#")) --comments;
  return with_js_cause(found(i, i, rest, message), lines, comments, i, rest, message.text);
}

// node --test's spec reporter ends with "✖ failing tests:", then each failure's place, its
// mark line and its message.
std::optional<FailingTest> node_spec(const Lines& lines, std::size_t i) {
  if (text::trim(lines[i]) != "\u2716 failing tests:") return std::nullopt;
  for (std::size_t k = i + 1; k < std::min(lines.size(), i + 1 + kLookahead); ++k) {
    std::string_view line = text::trim(lines[k]);
    if (!line.starts_with("\u2716 ")) continue;
    const std::string_view name = without_timing(line.substr(4));
    const Message message = message_at(lines, next_filled(lines, k + 1, k + 1 + kLookahead));
    return with_js_cause(found(i, k, name, message), lines, 0, i, name, message.text);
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
  FailingTest f = found(i, i, rest, {});
  // The test's section above the summary ("____ test_x[1] ____", "____ ERROR collecting
  // tests/t.py ____") holds its "E" lines: the values, and the message when the summary
  // line has none (a module that did not load).
  std::string test(node);
  if (const std::size_t colons = test.find("::"); colons != std::string::npos) test.erase(0, colons + 2);
  for (std::size_t at; (at = test.find("::")) != std::string::npos;) test.replace(at, 2, ".");
  auto header = [&](std::string_view line) {
    if (!line.starts_with("_") || !text::trim_end(line).ends_with("_")) return false;
    const std::size_t from = line.find_first_not_of("_ "), to = line.find_last_not_of("_ \t");
    if (from == std::string_view::npos || to < from) return false;
    std::string_view inner = line.substr(from, to - from + 1);
    return inner == test || (inner.size() > test.size() && inner.ends_with(test) &&
                             inner[inner.size() - test.size() - 1] == ' ');
  };
  std::size_t section = 0;
  for (std::size_t k = 0; k < i; ++k)
    if (header(lines[k])) {
      section = k;
      break;
    }
  std::size_t e = section;
  while (e < i && !lines[e].starts_with("E ")) {
    // The next section or the summary's rule: this one showed no "E" lines.
    if (e > section && section > 0 && (lines[e].starts_with("____") || lines[e].starts_with("===="))) return f;
    ++e;
  }
  if (e >= i) return f;
  std::size_t last = e;
  while (last + 1 < i && lines[last + 1].starts_with("E ")) ++last;
  if (rest == node) f.headline = headline_of(node, text::trim(lines[e].substr(1)));
  return with_values(f, e, last);
}

// pytest stops before any test when a conftest does not load: "ImportError while loading
// conftest '/p/tests/conftest.py'.", the traceback, then the error under "E".
std::optional<FailingTest> pytest_conftest(const Lines& lines, std::size_t i) {
  std::string_view t = text::trim(lines[i]);
  const std::size_t at = t.find(" while loading conftest '");
  if (at == std::string_view::npos || !t.substr(0, at).ends_with("Error")) return std::nullopt;
  if (t.ends_with(".")) t.remove_suffix(1);
  std::size_t e = i + 1;
  while (e < lines.size() && !lines[e].starts_with("E ")) ++e;
  if (e == lines.size()) return found(i, i, t, {});
  std::size_t last = e;
  while (last + 1 < lines.size() && lines[last + 1].starts_with("E ")) ++last;
  FailingTest f = found(i, i, t, Message{std::string(text::trim(lines[e].substr(1))), kNone});
  return with_values(f, e, last);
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
  // A test that panicked: the FAIL lines of it and its parents, their log lines indented
  // under them, then the panic at the start of a line. The last FAIL line is the test that
  // panicked. Only the first report is looked at, so this walk happens once.
  std::size_t end = i + 1, panicked = i;
  for (; end < lines.size() && indent_of(lines[end]) > indent_of(lines[i]); ++end)
    if (!name_at(end).empty()) panicked = end;
  if (end < lines.size() && lines[end].starts_with("panic: ")) {
    FailingTest f = found(i, panicked, name_at(panicked), Message{std::string(text::trim(lines[end])), kNone});
    // go repeats the panic indented below it ("[recovered]" on the first).
    std::size_t last = end;
    while (last + 1 < lines.size() && last + 1 < end + kValueLines && indent_of(lines[last + 1]) > 0) ++last;
    if (end <= i + kLookahead) f.last_line = last;
    return with_values(f, end, last);
  }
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
    FailingTest f;
    f.first_line = k;
    f.last_line = at;
    f.headline = headline_of(name, message.text);
    return f;
  }
  return found(i, at, name, {});
}

// cargo test: "---- tests::name stdout ----", then "thread 'tests::name' panicked at
// src/lib.rs:9:5:" and the assertion.
std::optional<FailingTest> cargo_test(const Lines& lines, std::size_t i) {
  std::string_view t = text::trim(lines[i]);
  if (!t.starts_with("---- ") || !t.ends_with(" stdout ----") || t.size() <= 17) return std::nullopt;
  std::string_view name = t.substr(5, t.size() - 17);
  // What the test printed comes first; the failure is the panic of the test's thread, up to
  // the next test's section.
  const std::string thread = "thread '" + std::string(name) + "'";
  std::size_t panic = kNone;
  for (std::size_t k = i + 1; k < lines.size() && panic == kNone; ++k) {
    std::string_view line = text::trim(lines[k]);
    if (line.starts_with(thread) && line.find(" panicked at ") != std::string_view::npos) panic = k;
    else if (line == "failures:" || (line.starts_with("---- ") && line.ends_with(" stdout ----"))) break;
  }
  Message message = message_at(lines, panic != kNone ? panic : next_filled(lines, i + 1, i + 1 + kLookahead));
  // The thread is the test itself: its name and number say nothing new.
  if (message.text.starts_with("thread '"))
    if (std::size_t at = message.text.find("panicked at"); at != std::string::npos) message.text.erase(0, at);
  FailingTest f = found(i, i, name, message);
  if (panic == kNone) return f;
  // Far below the name, the panic is kept as the values rather than in one span with it.
  if (panic > i + kLookahead) f.last_line = i;
  // The assertion and its left and right, up to the blank line or the backtrace.
  std::size_t last = panic;
  for (std::string_view next; last + 1 < lines.size() && last + 1 < panic + kValueLines; ++last) {
    next = text::trim(lines[last + 1]);
    if (next.empty() || next.starts_with("note: ") || next == "stack backtrace:") break;
  }
  return with_values(f, panic, last);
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
    // ESLint's total, "✖ 2 problems (1 error, 1 warning)", names no test.
    if (std::string_view rest = t.substr(sign.size()); all_digits(rest.substr(0, rest.find(' '))) &&
                                                        rest.find(" problem") != std::string_view::npos)
      return std::nullopt;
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

// ESLint's stylish problem line under its file's line: "  5:28  error  Parsing error: ...",
// "  2:9  warning  'x' is assigned a value but never used  no-unused-vars".
struct Problem {
  bool error = false;
  std::string_view place;
  std::string_view message;
};

std::optional<Problem> eslint_problem(std::string_view line) {
  if (indent_of(line) == 0) return std::nullopt;
  std::string_view t = text::trim(line);
  const std::size_t gap = t.find("  ");
  if (gap == std::string_view::npos) return std::nullopt;
  std::string_view place = t.substr(0, gap);
  const std::size_t colon = place.find(':');
  if (colon == std::string_view::npos || !all_digits(place.substr(0, colon)) || !all_digits(place.substr(colon + 1)))
    return std::nullopt;
  std::string_view rest = text::trim_start(t.substr(gap));
  Problem p{false, place, {}};
  if (rest.starts_with("error  ")) p.error = true, rest = rest.substr(7);
  else if (rest.starts_with("warning  ")) rest = rest.substr(9);
  else return std::nullopt;
  p.message = text::trim(rest);
  if (p.message.empty()) return std::nullopt;
  return p;
}

// ESLint names each file by its absolute path on a line of its own.
bool eslint_file(std::string_view line) {
  if (line.empty() || line != text::trim(line)) return false;
  return line.front() == '/' || (line.size() > 3 && line[1] == ':' && line[2] == '\\');
}

// rustc, clippy and ruff: the message, then " --> src/lib.rs:4:16" below it. Warnings, notes
// and help are not the failure.
std::optional<FailingTest> located_below(const Lines& lines, std::size_t i) {
  std::string_view head = lines[i];
  if (head.empty() || indent_of(head) > 0 || i + 1 >= lines.size()) return std::nullopt;
  std::string_view below = text::trim(lines[i + 1]);
  if (!below.starts_with("--> ")) return std::nullopt;
  const std::string lower = text::ascii_lower(head.substr(0, 8));
  if (starts_with_any(lower, {"warning", "note", "help"})) return std::nullopt;
  return found(i, i + 1, text::trim(below.substr(4)), Message{std::string(text::trim(head)), kNone});
}

// "path:6" or "path:6:11", the path without blanks: where the path ends, or npos.
std::size_t place_path_end(std::string_view p) {
  if (p.empty() || p.find(' ') != std::string_view::npos) return std::string_view::npos;
  std::size_t colon = p.rfind(':');
  if (colon == std::string_view::npos || !all_digits(p.substr(colon + 1))) return std::string_view::npos;
  if (std::size_t before = p.rfind(':', colon - 1); before != std::string_view::npos && before + 1 < colon &&
                                                     all_digits(p.substr(before + 1, colon - before - 1)))
    colon = before;
  return colon > 0 ? colon : std::string_view::npos;
}

// go's compiler and vet: "./count.go:28:69: too many arguments in call to strconv.Itoa",
// vet's own type check with "vet: " before it. The diagnostic without that prefix, or
// nothing. Its have/want and other-declaration lines are indented below it.
std::optional<std::string_view> go_diagnostic(std::string_view line) {
  if (indent_of(line) > 0) return std::nullopt;
  std::string_view t = text::trim_end(line);
  if (t.starts_with("vet: ")) t.remove_prefix(5);
  const std::size_t at = t.find(": ");
  if (at == std::string_view::npos || text::trim(t.substr(at + 2)).empty()) return std::nullopt;
  const std::size_t path = place_path_end(t.substr(0, at));
  if (path == std::string_view::npos || path <= 3 || !t.substr(0, path).ends_with(".go")) return std::nullopt;
  return t;
}

// A compiler's or checker's error line that names its own place: tsc's
// "src/a.ts(6,11): error TS2322: ..." (and "src/a.ts:6:11 - error TS2322" when pretty),
// mypy's and gcc's "path:6: error: ...", ruff's concise "path:1:8: F401 ...".
bool located_error(std::string_view line) {
  if (indent_of(line) > 0) return false;
  std::string_view t = text::trim_end(line);
  if (t.find("): error TS") != std::string_view::npos || t.find(" - error TS") != std::string_view::npos) return true;
  auto place = [](std::string_view p) { return place_path_end(p) != std::string_view::npos; };
  if (std::size_t at = t.find(": error: "); at != std::string_view::npos && place(t.substr(0, at))) return true;
  // ruff: a rule code of capitals and digits after the place.
  const std::size_t at = t.find(": ");
  if (at == std::string_view::npos || !place(t.substr(0, at))) return false;
  std::string_view code = t.substr(at + 2);
  code = code.substr(0, code.find(' '));
  std::size_t letters = 0;
  while (letters < code.size() && code[letters] >= 'A' && code[letters] <= 'Z') ++letters;
  return letters >= 1 && letters <= 4 && code.size() - letters >= 2 && code.size() - letters <= 4 &&
         all_digits(code.substr(letters));
}

// A linter's or compiler's first error, with its place; ESLint's first warning when it
// failed on warnings alone.
std::optional<FailingTest> first_diagnostic(const Lines& lines) {
  std::optional<FailingTest> warning;
  std::size_t file = kNone;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto d = located_below(lines, i)) return d;
    if (located_error(lines[i])) return found(i, i, lines[i], {});
    if (auto go = go_diagnostic(lines[i])) {
      std::size_t last = i;
      while (last + 1 < lines.size() && last < i + kLookahead && indent_of(lines[last + 1]) > 0) ++last;
      return found(i, last, *go, {});
    }
    if (eslint_file(lines[i])) {
      file = i;
      continue;
    }
    if (auto p = eslint_problem(lines[i]); p && file != kNone) {
      if (!p->error && warning) continue;
      FailingTest f = with_values(found(file, file, std::string(lines[file]) + ":" + std::string(p->place),
                                        Message{std::string(p->message), kNone}),
                                  i, i);
      if (p->error) return f;
      warning = f;
    }
  }
  return warning;
}

}  // namespace

std::optional<FailingTest> first_failing_test(const Lines& lines) {
  std::optional<FailingTest> first_mark;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (auto report : {mocha, jest, vitest, tap, node_spec, pytest_summary, pytest_conftest, go_test, cargo_test, ctest})
      if (auto failing = report(lines, i)) return failing;
    if (!first_mark) first_mark = mark(lines, i);
  }
  if (auto diagnostic = first_diagnostic(lines)) return diagnostic;
  return first_mark;
}

}  // namespace bv::context

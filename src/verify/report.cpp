/*
 * Turns the finished or skipped runs of validators into a verdict and carries that verdict to and
 * from JSON. plan picks the validators, check_from_outcome or skipped_check makes one CheckResult
 * for each run, and report folds those into a VerifierReport whose blocking issues decide
 * `passed`. environment_failures later pairs checks with blocking issues by position alone, so it
 * depends on the order in which report appends them. Output is reduced to an excerpt and redacted
 * before it becomes evidence, while the search for a missing program reads the full output.
 */
#include "verify/report.hpp"

#include <algorithm>
#include <limits>

#include "agent/context.hpp"
#include "agent/failing_test.hpp"
#include "core/error.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "exec/runner.hpp"

namespace bv::validation {

namespace {

constexpr std::size_t kPassedTail = 8;
constexpr std::size_t kFailedSlice = 60;
constexpr std::size_t kIssueLineChars = 300;
constexpr const char* kNoEvidence = "No validator could run; completion needs real validation evidence";

// [[noreturn]] lets integer end in this call without a return statement.
[[noreturn]] void decode_fail(const std::string& reason) { throw Error(reason); }

const Json& field(const Json& obj, const char* key) { return required_field(obj, key); }

// Whole numbers in range only: no fractions, no negatives where none fit.
template <typename T>
T integer(const Json& v, const char* expected) {
  // Must come before the is_number_integer test, which is true for unsigned numbers as well. A
  // tier of 300 read as std::uint8_t stops here, since 300 > 255.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      decode_fail("invalid value: integer `" + std::to_string(u) + "`, expected " + expected);
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // For an unsigned T the first operand is already true, so -1 for a duration is refused without
    // comparing limits.
    if (!std::numeric_limits<T>::is_signed || i < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
      decode_fail("invalid value: integer `" + std::to_string(i) + "`, expected " + expected);
    return static_cast<T>(i);
  }
  // Fractions, strings and every other type end here; 1.0 is refused too, because it is stored as
  // a float.
  decode_fail(invalid_type(v, expected));
}

std::vector<std::string> text_list(const Json& obj, const char* key) {
  const Json& v = field(obj, key);
  if (!v.is_array()) decode_fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) decode_fail(invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The one line of a failed check's evidence that names the failure. A runner's report names
// its first failing test; the first line that mentions an error may be a passing test's title.
std::string issue_line(const std::string& evidence) {
  if (auto failing = context::first_failing_test(context::split_lines(evidence)))
    return std::string(utf8::take_chars(failing->headline, kIssueLineChars));
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // `<=` lets text that ends in a line feed, and empty text, yield a final empty line; the loop
  // then leaves through the npos break.
  while (start <= evidence.size()) {
    std::size_t nl = evidence.find('\n', start);
    std::string_view line = std::string_view(evidence).substr(start, nl == std::string::npos ? nl : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string_view chosen;
  bool found = false;
  // Lines are the outer loop, so the earliest line holding any of the words wins, whichever word
  // it is. The search runs on a lower-case copy, but the line is returned in its own case.
  for (auto line : lines) {
    std::string lower = text::to_lower(line);
    for (const char* word : {"error", "fail", "panicked", "assert"})
      if (lower.find(word) != std::string::npos) {
        chosen = line;
        found = true;
        break;
      }
    if (found) break;
  }
  // Without such a word the last line that is not blank serves: evidence of "Exit code: 1" and a
  // line feed gives "Exit code: 1". If all lines are blank, the result is empty.
  if (!found)
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (!text::trim(*it).empty()) {
        chosen = *it;
        break;
      }
  return std::string(utf8::take_chars(chosen, kIssueLineChars));
}

constexpr std::size_t kProgramChars = 100;

// "sh: 1: eslint: not found", "bash: line 1: mocha: command not found",
// "/usr/bin/env: 'node': No such file or directory": the program the shell could not find.
std::optional<std::string> not_found_name(std::string_view line) {
  for (std::string_view suffix : {": not found", ": command not found", ": No such file or directory"}) {
    if (!line.ends_with(suffix)) continue;
    std::string_view head = line.substr(0, line.size() - suffix.size());
    // Only the part after the last ": " is kept: "sh: 1: eslint: not found" loses its suffix to
    // give "sh: 1: eslint", then becomes "eslint".
    if (const auto colon = head.rfind(": "); colon != std::string_view::npos) head.remove_prefix(colon + 2);
    // env quotes the name, with ASCII or typographic quotes.
    for (std::string_view quote : {"'", "\u2018", "\u2019", "\""}) {
      // Each end is tested on its own, so an opening and a different closing typographic quote are
      // removed in separate passes.
      if (head.starts_with(quote)) head.remove_prefix(quote.size());
      if (head.ends_with(quote)) head.remove_suffix(quote.size());
    }
    head = text::trim(head);
    // A space means the text is a message and not a program name: "ls: cannot access 'x': No such
    // file or directory" leaves "cannot access 'x" and is rejected here.
    if (head.empty() || head.find(' ') != std::string_view::npos) return std::nullopt;
    std::string name(utf8::take_chars(head, kProgramChars));
    // The name goes into a one-line blocking issue, so control characters become spaces.
    for (char& c : name)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> missing_program(const Validator& validator, const permissions::ProcessOutcome& outcome) {
  if (outcome.timed_out || outcome.exit_code == 0) return std::nullopt;
  // The line feed keeps an unfinished last line of stdout from joining the first line of stderr.
  // The views in `lines` point into this string, so it must outlive them.
  const std::string output = outcome.stdout_text + "\n" + outcome.stderr_text;
  const std::vector<std::string_view> lines = context::split_lines(output);
  // `python3 -m pytest` without pytest: the interpreter's own line, not a test's import error.
  if (validator.args.size() >= 2 && validator.args[0] == "-m") {
    // The match needs the bare module name at the end of the line. "python3: No module named
    // pytest" fits; an import error that quotes the name, as in "No module named 'pytest'", does
    // not.
    const std::string own = ": No module named " + validator.args[1];
    for (auto line : lines)
      if (text::trim_end(line).ends_with(own)) return validator.args[1];
  }
  // A package manager passes a script's 127 on, or says it saw one.
  bool shell_127 = outcome.exit_code == 127;
  for (auto line : lines)
    if (text::trim_end(line).ends_with("Command failed with exit code 127.") ||
        text::trim_end(line).ends_with("Command failed with exit code 127"))
      shell_127 = true;
  // Without a sign of exit code 127, a "No such file or directory" line may come from the
  // validator's own checks, so it is not searched for a name.
  if (!shell_127) return std::nullopt;
  std::optional<std::string> name;
  // Each hit overwrites the one before, so the last matching line names the program. If none
  // matches, the result is empty even for exit code 127.
  for (auto line : lines)
    if (auto found = not_found_name(text::trim_end(line))) name = std::move(found);
  return name;
}

std::vector<std::string> environment_failures(const VerifierReport& report) {
  std::vector<std::string> out;
  std::size_t issue = 0;
  for (const auto& c : report.checks) {
    // Must stay the same condition as in report, which adds one issue for each check that gets
    // past it. With lint passed, test missing its program and build failed, test owns issue 0 and
    // build issue 1.
    if (!c.required || (c.passed && !c.skipped)) continue;
    // A decoded report may hold fewer issues than failed checks, hence the bound.
    if (c.missing_program && issue < report.blocking_issues.size()) out.push_back(report.blocking_issues[issue]);
    ++issue;
  }
  return out;
}

Json CheckResult::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["kind"] = wire_text(kind);
  j["command"] = command;
  j["required"] = required;
  j["passed"] = passed;
  j["skipped"] = skipped;
  j["exitCode"] = exit_code ? Json(*exit_code) : Json(nullptr);
  j["durationMs"] = duration_ms;
  j["evidence"] = evidence;
  if (missing_program) j["missingProgram"] = *missing_program;
  return j;
}

CheckResult CheckResult::from_json(const Json& value) {
  if (!value.is_object()) decode_fail(invalid_type(value, "struct CheckResult"));
  CheckResult c;
  c.name = text_field(value, "name");
  c.kind = kind_from_json(field(value, "kind"));
  c.command = text_field(value, "command");
  c.required = bool_field(value, "required");
  c.passed = bool_field(value, "passed");
  c.skipped = bool_field(value, "skipped");
  if (auto it = value.find("exitCode"); it != value.end() && !it->is_null())
    c.exit_code = integer<std::int32_t>(*it, "i32");
  c.duration_ms = integer<std::uint64_t>(field(value, "durationMs"), "u64");
  c.evidence = text_field(value, "evidence");
  if (auto it = value.find("missingProgram"); it != value.end() && it->is_string()) c.missing_program = it->get<std::string>();
  return c;
}

Json VerifierReport::to_json() const {
  Json j = Json::object();
  j["passed"] = passed;
  j["tier"] = tier;
  j["checks"] = Json::array();
  for (const auto& c : checks) j["checks"].push_back(c.to_json());
  j["blockingIssues"] = blocking_issues;
  j["notRun"] = not_run;
  return j;
}

VerifierReport VerifierReport::from_json(const Json& value) {
  if (!value.is_object()) decode_fail(invalid_type(value, "struct VerifierReport"));
  VerifierReport r;
  // Taken as stored; it is not worked out again from the blocking issues.
  r.passed = bool_field(value, "passed");
  r.tier = integer<std::uint8_t>(field(value, "tier"), "u8");
  const Json& checks = field(value, "checks");
  if (!checks.is_array()) decode_fail(invalid_type(checks, "a sequence"));
  for (const auto& c : checks) r.checks.push_back(CheckResult::from_json(c));
  r.blocking_issues = text_list(value, "blockingIssues");
  r.not_run = text_list(value, "notRun");
  return r;
}

std::string VerifierReport::display() const {
  std::string out = "Validation tier " + std::to_string(tier) + ": " + (passed ? "PASS" : "FAIL");
  for (const auto& c : checks) {
    // `skipped` is tested first because a skipped check also has `passed` false and would
    // otherwise show as FAIL.
    out += "\n- " + c.name + " (" + c.command + ") " + (c.skipped ? "NOT RUN" : c.passed ? "PASS" : "FAIL");
    if (c.duration_ms != 0) out += " \u00B7 " + std::to_string(c.duration_ms) + " ms";
  }
  for (const auto& note : not_run) out += "\n- " + note + ": NOT RUN";
  return out;
}

Plan plan(const std::vector<Validator>& detected, std::uint8_t tier, const std::vector<ValidatorKind>& required) {
  Plan p;
  for (const auto& v : detected)
    if (v.min_tier <= tier && v.kind != ValidatorKind::Format) p.validators.push_back(v);
  for (ValidatorKind kind : required) {
    // The engine serves running-application and rendered-page checks itself.
    if (kind == ValidatorKind::Runtime || kind == ValidatorKind::Browser) continue;
    auto has = [kind](const Validator& v) { return v.kind == kind; };
    if (std::any_of(p.validators.begin(), p.validators.end(), has)) continue;
    // min_tier is not consulted here: a required kind is served even by a validator above the
    // tier, and this is the only way a Format validator gets in.
    if (auto it = std::find_if(detected.begin(), detected.end(), has); it != detected.end()) {
      p.validators.push_back(*it);
    } else {
      p.notes.push_back(text::to_lower(std::string(display_name(kind)) + " validator (not configured in this project)"));
    }
  }
  // The order of the ValidatorKind enumerators is the run order, so reordering them changes it.
  // Validators of one kind keep the order in which they were added.
  std::stable_sort(p.validators.begin(), p.validators.end(), [](const Validator& a, const Validator& b) {
    return static_cast<int>(a.kind) < static_cast<int>(b.kind);
  });
  return p;
}

CheckResult check_from_outcome(const Validator& validator, const permissions::ProcessOutcome& outcome,
                               bool required) {
  std::string output = outcome.stdout_text + "\n" + outcome.stderr_text;
  bool passed = outcome.exit_code == 0 && !outcome.timed_out;
  std::string excerpt = passed ? context::tail_lines(output, kPassedTail) : context::slice_errors(output, kFailedSlice);
  std::string evidence = "Exit code: " + std::to_string(outcome.exit_code) + (outcome.timed_out ? " (timed out)" : "") +
                         "\n" + excerpt;
  CheckResult c;
  c.name = validator.name;
  c.kind = validator.kind;
  c.command = validator.command_line();
  c.required = required;
  c.passed = passed;
  c.skipped = false;
  c.exit_code = outcome.exit_code;
  c.duration_ms = outcome.duration_ms;
  // Validators print whatever they like; secrets must not reach reports, events or models.
  c.evidence = redact::redact(evidence);
  // Given the raw outcome, since the line that names the program may have been cut from the
  // excerpt.
  if (!passed) c.missing_program = missing_program(validator, outcome);
  return c;
}

CheckResult skipped_check(const Validator& validator, std::string reason) {
  CheckResult c;
  c.name = validator.name;
  c.kind = validator.kind;
  c.command = validator.command_line();
  c.required = true;
  c.passed = false;
  c.skipped = true;
  // The runner's start failure for a program that is not there.
  if (reason.starts_with("Could not start " + validator.program + ": ") &&
      reason.find("No such file or directory") != std::string::npos)
    c.missing_program = validator.program;
  // Moved last, because the tests above still read `reason`.
  c.evidence = std::move(reason);
  return c;
}

VerifierReport report(std::uint8_t tier, std::vector<CheckResult> checks, std::vector<std::string> notes,
                      bool evidence_required) {
  VerifierReport r;
  r.tier = tier;
  // Counts optional checks and failed ones too, so a single optional run is enough to satisfy
  // `evidence_required`.
  std::size_t ran = 0;
  for (const auto& c : checks) {
    if (!c.skipped) ++ran;
    if (!c.required || (c.passed && !c.skipped)) continue;
    // A validator that could not start never counts as passing.
    if (c.skipped)
      r.blocking_issues.push_back(c.name + " was not run: " + c.evidence);
    else if (c.missing_program)
      r.blocking_issues.push_back(c.name + " could not run: the program " + *c.missing_program + " is missing (exit code " +
                                  std::to_string(c.exit_code.value_or(-1)) + ")");
    else
      r.blocking_issues.push_back(c.name + " failed: " + issue_line(c.evidence));
  }
  // Appended after the issues of the checks, so it does not shift the positions
  // environment_failures counts.
  if (evidence_required && ran == 0) r.blocking_issues.push_back(kNoEvidence);
  r.passed = r.blocking_issues.empty();
  r.checks = std::move(checks);
  r.not_run = std::move(notes);
  return r;
}

}  // namespace bv::validation

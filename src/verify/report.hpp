#pragma once
// What gates the completion of engineering work: which detected validators a tier calls
// for, the redacted result of each run, and the report whose `passed` decides.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "workspace/validation.hpp"

namespace bv::permissions {
struct ProcessOutcome;
}

namespace bv::validation {

// The outcome of one validator. A check that was not run is skipped, not passed, has
// no exit code and lasted 0 ms; a check that ran has an exit code.
struct CheckResult {
  std::string name;
  ValidatorKind kind = ValidatorKind::Test;
  std::string command;
  bool required = true;
  bool passed = false;
  bool skipped = false;
  std::optional<std::int32_t> exit_code;  // -1 when a signal ended the process
  std::uint64_t duration_ms = 0;
  std::string evidence;
  // The program the check could not find (exit 127 or the shell's "not found", a module
  // `python3 -m` lacks, a program that could not start): the environment failed, not the
  // code. On the wire as "missingProgram", only when set.
  std::optional<std::string> missing_program;

  Json to_json() const;
  // Every key required but `exitCode` (missing or null); unknown keys ignored. Throws
  // bv::Error with the decoder's reason.
  static CheckResult from_json(const Json& value);
};

struct VerifierReport {
  bool passed = true;  // exactly when blocking_issues is empty
  std::uint8_t tier = 0;
  std::vector<CheckResult> checks;
  std::vector<std::string> blocking_issues;
  std::vector<std::string> not_run;  // informational: required kinds nothing serves

  Json to_json() const;
  static VerifierReport from_json(const Json& value);
  // The tier line, one line per check and one per note; no final line feed.
  std::string display() const;
};

struct Plan {
  std::vector<Validator> validators;  // to run, in this order
  std::vector<std::string> notes;     // required kinds no validator serves
};

// The validators a tier calls for (never format by tier), plus the first detected
// validator of each required kind not yet selected, sorted stably by kind.
Plan plan(const std::vector<Validator>& detected, std::uint8_t tier, const std::vector<ValidatorKind>& required);

// The result of one finished run, with redacted evidence: the output's last 8 lines when
// it passed, an error-focused excerpt of at most 60 lines when it failed.
CheckResult check_from_outcome(const Validator& validator, const permissions::ProcessOutcome& outcome,
                               bool required);

// A validator that could not run (required, skipped), with the reason as evidence.
CheckResult skipped_check(const Validator& validator, std::string reason);

// The program a finished run could not find, read from its exit code and its whole output;
// none when the validator ran its checks and they failed.
std::optional<std::string> missing_program(const Validator& validator, const permissions::ProcessOutcome& outcome);

// The failed required checks whose program was missing, as their blocking issues.
std::vector<std::string> environment_failures(const VerifierReport& report);

// Folds the checks into the verdict. With `evidence_required`, a run in which no check
// ran at all is refused too.
VerifierReport report(std::uint8_t tier, std::vector<CheckResult> checks, std::vector<std::string> notes,
                      bool evidence_required);

}  // namespace bv::validation

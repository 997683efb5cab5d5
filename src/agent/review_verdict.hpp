#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json.hpp"

// A reviewer model's verdict on a change: read leniently from its reply, rendered as text.
namespace bv::review_verdict {

enum class Verdict { Pass, ChangesRequired, Inconclusive };
enum class Severity { Critical, High, Medium, Low };
enum class CriterionStatus { Covered, NotCovered, Unverifiable };

struct Finding {
  Severity severity = Severity::Low;
  std::string description;
  std::string file;        // empty when absent
  std::uint32_t line = 0;  // 0 when there is none
};

struct CriterionCoverage {
  std::string criterion;
  CriterionStatus status = CriterionStatus::Unverifiable;
  std::string evidence;
};

struct ReviewAssessment {
  Verdict verdict = Verdict::Inconclusive;
  std::string summary;
  std::vector<Finding> findings;
  std::vector<CriterionCoverage> criteria_coverage;

  // Reads the reviewer's whole reply. Throws bv::Error with one of the sentences
  // "Reviewer returned no JSON object", "Reviewer returned incomplete JSON",
  // "Invalid reviewer JSON: {}", "Reviewer assessment is empty or oversized".
  static ReviewAssessment parse(std::string_view reply);

  std::string display() const;
};

// A finding's "line" from any JSON value; a string holding a number is taken in full.
std::uint32_t lenient_line(const json_reader::Value& v);
// A JSON string's first 300 characters; any other value gives the empty text.
std::string lenient_string(const json_reader::Value& v);

std::string_view label(Verdict v);
std::string_view label(Severity s);
std::string_view word(Severity s);  // the lower-case JSON form

// The stored form of a list of findings: [{"description","file","line","severity"}, ...].
Json findings_json(const std::vector<Finding>& findings);

}  // namespace bv::review_verdict

/*
 * Turns a reviewer model's free-form reply into a checked assessment and renders it as text or
 * JSON. Parsing cuts the outermost braces out of the reply, reads the JSON, builds the assessment
 * field by field and then applies size limits. The verdict, severities and descriptions are strict
 * and reject the reply when malformed, while a finding's file and line fall back to empty values.
 * The word tables and label arrays are indexed by enum value, so their order must follow the enums
 * in the header.
 */
#include "agent/review_verdict.hpp"

#include <array>
#include <charconv>
#include <optional>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace bv::review_verdict {

namespace {

using json_reader::Value;

constexpr std::size_t kMaxDepth = 128;
// Caps line values given as JSON numbers; digits in a string are limited only by the 32-bit range.
constexpr std::uint32_t kLineCap = 1'000'000;
constexpr std::size_t kFileChars = 300;

// Carries a shape error from the readers up to parse, which turns it into an Error with the common
// prefix. It has no base class, so a handler for std::exception would not catch it.
struct Invalid {
  std::string message;
};

// The position of the matching word becomes the enum value: "high" is at index 1 of kSeverities
// and gives Severity::High. Matching is exact, so "High" is refused.
template <typename E, std::size_t N>
E read_enum(const Value& v, const char* key, const std::array<std::string_view, N>& words) {
  if (!v.is_string()) throw Invalid{json_reader::invalid_type(v, "a string") + " for `" + key + "`"};
  const auto& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i)
    if (s == words[i]) return static_cast<E>(i);
  std::string expected;
  // For the verdicts this builds "`pass`, `changes_required`, `inconclusive`".
  for (std::size_t i = 0; i < N; ++i) expected += (i ? ", `" : "`") + std::string(words[i]) + "`";
  throw Invalid{"unknown variant `" + s + "`, expected one of " + expected};
}

constexpr std::array<std::string_view, 3> kVerdicts = {"pass", "changes_required", "inconclusive"};
constexpr std::array<std::string_view, 4> kSeverities = {"critical", "high", "medium", "low"};
constexpr std::array<std::string_view, 3> kStatuses = {"covered", "not_covered", "unverifiable"};

const Value& need_object(const Value& v, const char* what) {
  if (!v.is_object()) throw Invalid{json_reader::invalid_type(v, what)};
  return v;
}

// The reference points into the object passed in, so that object must outlive its use.
const Value& required(const Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw Invalid{std::string("missing field `") + key + "`"};
  return *it;
}

std::string text_of(const Value& v, const char* key) {
  if (!v.is_string()) throw Invalid{json_reader::invalid_type(v, "a string") + " for `" + key + "`"};
  return v.get<std::string>();
}

const Value& list_of(const Value& v, const char* key) {
  if (!v.is_array()) throw Invalid{json_reader::invalid_type(v, "a sequence") + " for `" + key + "`"};
  return v;
}

// Severity and description must be present and well formed. The file and line only locate the
// finding, so a bad value there is replaced and does not cost the whole review.
Finding read_finding(const Value& v) {
  need_object(v, "struct Finding");
  Finding f;
  f.severity = read_enum<Severity>(required(v, "severity"), "severity", kSeverities);
  f.description = text_of(required(v, "description"), "description");
  if (const Value* file = json_reader::find_member(v, "file")) f.file = lenient_string(*file);
  if (const Value* line = json_reader::find_member(v, "line")) f.line = lenient_line(*line);
  return f;
}

CriterionCoverage read_coverage(const Value& v) {
  need_object(v, "struct CriterionCoverage");
  CriterionCoverage c;
  c.criterion = text_of(required(v, "criterion"), "criterion");
  c.status = read_enum<CriterionStatus>(required(v, "status"), "status", kStatuses);
  c.evidence = text_of(required(v, "evidence"), "evidence");
  return c;
}

ReviewAssessment read_assessment(const Value& v) {
  need_object(v, "struct ReviewAssessment");
  ReviewAssessment a;
  a.verdict = read_enum<Verdict>(required(v, "verdict"), "verdict", kVerdicts);
  a.summary = text_of(required(v, "summary"), "summary");
  // An absent list leaves the vector empty, but a string in its place, or a single malformed item,
  // rejects the whole reply.
  if (const Value* list = json_reader::find_member(v, "findings"))
    for (const auto& item : list_of(*list, "findings")) a.findings.push_back(read_finding(item));
  if (const Value* list = json_reader::find_member(v, "criteria_coverage"))
    for (const auto& item : list_of(*list, "criteria_coverage")) a.criteria_coverage.push_back(read_coverage(item));
  return a;
}

// Blank text fails, and the limit counts the bytes of the untrimmed text.
bool fits(std::string_view s, std::size_t max_bytes) { return !text::trim(s).empty() && s.size() <= max_bytes; }

// The limits are inclusive: 20 findings pass and 21 fail. The file needs no check because
// lenient_string has already cut it.
bool within_limits(const ReviewAssessment& a) {
  if (!fits(a.summary, 2000) || a.findings.size() > 20 || a.criteria_coverage.size() > 32) return false;
  for (const auto& f : a.findings)
    if (!fits(f.description, 1000)) return false;
  for (const auto& c : a.criteria_coverage)
    if (!fits(c.criterion, 500) || !fits(c.evidence, 1000)) return false;
  return true;
}

}  // namespace

std::uint32_t lenient_line(const Value& v) {
  // Tested before the signed case so that values beyond the int64 range are read correctly;
  // 5000000 becomes 1000000.
  if (v.is_number_unsigned()) return static_cast<std::uint32_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), kLineCap));
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(n, kLineCap));
  }
  // Fractions, booleans, null, lists and objects end here as 0, meaning no line.
  if (!v.is_string()) return 0;
  std::string_view s = text::trim(v.get_ref<const std::string&>());
  // std::from_chars does not accept a leading plus, so "+42" must lose it to be read as 42.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  // One character that is not a digit voids the text, so "12-14" gives 0 and not 12.
  for (char c : s)
    if (c < '0' || c > '9') return 0;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Digits too large for 32 bits, such as "4294967296", give 0.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

std::string lenient_string(const Value& v) {
  if (!v.is_string()) return {};
  return std::string(utf8::take_chars(v.get_ref<const std::string&>(), kFileChars));
}

std::string_view label(Verdict v) {
  static constexpr std::array<std::string_view, 3> labels = {"Pass", "Changes required", "Inconclusive"};
  return labels[static_cast<std::size_t>(v)];
}

std::string_view label(Severity s) {
  static constexpr std::array<std::string_view, 4> labels = {"Critical", "High", "Medium", "Low"};
  return labels[static_cast<std::size_t>(s)];
}

// Uses the table the parser matches against, so a written severity can be read back.
std::string_view word(Severity s) { return kSeverities[static_cast<std::size_t>(s)]; }

ReviewAssessment ReviewAssessment::parse(std::string_view reply) {
  // Text around the object is dropped by cutting from the first opening brace to the last closing
  // one. A stray brace in the surrounding prose widens the cut and usually makes the JSON invalid.
  auto open = reply.find('{');
  if (open == std::string_view::npos) throw Error("Reviewer returned no JSON object");
  auto close = reply.rfind('}');
  // Also covers a reply whose only closing brace comes before the opening one, as in "} {".
  if (close == std::string_view::npos || close < open) throw Error("Reviewer returned incomplete JSON");
  std::string_view cut = reply.substr(open, close - open + 1);

  ReviewAssessment a;
  try {
    Value value = json_reader::read(cut, {kMaxDepth, true});
    a = read_assessment(value);
  } catch (const json_reader::ReadError& e) {
    throw Error(std::string("Invalid reviewer JSON: ") + e.what());
  } catch (const Invalid& e) {
    throw Error("Invalid reviewer JSON: " + e.message);
  }
  // Checked after the shape, so the message for a blank or oversized assessment stays apart from
  // the JSON errors.
  if (!within_limits(a)) throw Error("Reviewer assessment is empty or oversized");
  return a;
}

// Writes the verdict, the summary and one line per finding, such as "- High (src/a.cpp:12): text".
// The line number appears only together with a file, and the criteria coverage is not shown.
std::string ReviewAssessment::display() const {
  std::string out = "Review verdict: ";
  out += label(verdict);
  out += '\n';
  out += text::trim(summary);
  for (const auto& f : findings) {
    out += "\n- ";
    out += label(f.severity);
    if (!f.file.empty()) {
      out += " (" + f.file;
      if (f.line != 0) out += ":" + std::to_string(f.line);
      out += ")";
    }
    out += ": ";
    out += text::trim(f.description);
  }
  return out;
}

// Keeps the findings in order and writes an absent file as "" and an absent line as 0, so each
// object has all four keys.
Json findings_json(const std::vector<Finding>& findings) {
  Json out = Json::array();
  for (const auto& f : findings) {
    Json j = Json::object();
    j["description"] = f.description;
    j["file"] = f.file;
    j["line"] = f.line;
    j["severity"] = std::string(word(f.severity));
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace bv::review_verdict

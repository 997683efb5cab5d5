/*
 * Asks a model for a plan and turns the reply into a checked PlannerOutput. generate_with sends
 * the prompt and returns raw text, parse cuts out the JSON object, reads it and applies the shape
 * and plan checks, and validate_relevance compares the plan with the user's own words. The
 * functions share no state; each takes what the one before returns. Relevance is plain text
 * search, for phrases that ask for one task and for file names found in the request.
 */
#include "engineering/planner.hpp"

#include "core/json_reader.hpp"
#include "models/prompts.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace bv::planner {

namespace {

using json_reader::find_member;
using json_reader::required_member;
using json_reader::Value;

constexpr std::string_view kNoObject = "Planner returned no JSON object";
constexpr std::string_view kIncomplete = "Planner returned incomplete JSON";
constexpr std::string_view kInvalid = "Invalid planner JSON: ";
constexpr std::string_view kBadShape = "Planner returned an empty or oversized objective";
constexpr std::string_view kInspectionTask =
    "Inspection must be a step within an implementation task, not a standalone planned task";
constexpr std::string_view kSeveralTasks = "User requested exactly one task, but planner returned several";
constexpr std::string_view kOmittedTargets = "Planner omitted every explicit file target: ";
constexpr float kTemperature = 0.1f;
constexpr std::size_t kMaxSummaryBytes = 1000;
// Tighter than the 12 tasks the general plan check allows, and tested before it: a reply with 10
// tasks fails here with kBadShape.
constexpr std::size_t kMaxTasks = 8;
constexpr std::size_t kMaxExtensionChars = 8;

// Searched for in the lowered request, so entries must be lower case.
constexpr std::string_view kOneTaskPhrases[] = {"one implementation task", "a single task", "exactly one task",
                                                 "una sola tarea", "una tarea de implementaci\u00f3n"};

// Shape problems leave as ReadError, which parse turns into an Error prefixed with kInvalid.
// Assumptions go through the lenient list reader, criteria through the strict one.
PlannerOutput read_output(const Value& root) {
  if (!root.is_object()) throw json_reader::ReadError(json_reader::invalid_type(root, "struct PlannerOutput"));
  PlannerOutput out;
  out.objective_summary = json_reader::text_value(required_member(root, "objectiveSummary"));
  if (const Value* a = find_member(root, "assumptions"))
    out.assumptions = engineering::deserialize_optional_text_list(*a);
  out.acceptance_criteria = engineering::deserialize_text_list(required_member(root, "acceptanceCriteria"));
  const Value& tasks = required_member(root, "tasks");
  if (!tasks.is_array()) throw json_reader::ReadError(json_reader::invalid_type(tasks, "a sequence"));
  for (const auto& t : tasks) out.tasks.push_back(engineering::read_planned_task(t));
  return out;
}

template <typename Range>
std::string joined(const Range& items, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += separator;
    first = false;
    out += item;
  }
  return out;
}

// The parts of a task in which a file target may be found. Key, module, risk and dependencies are
// left out, so a file named only there does not count. The space between parts keeps neighbours
// from running together into a false match.
std::string task_text(const engineering::PlannedTask& t) {
  const std::string parts[] = {t.title, joined(t.acceptance_criteria, " "), joined(t.affected_files, " "),
                               t.description.value_or(""), joined(t.validation, " ")};
  return joined(parts, " ");
}

bool kept_in_word(char32_t c) { return text::is_alphanumeric(c) || c == '-' || c == '.' || c == '/' || c == '_'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Judges by the last path segment: "src/main.cpp" counts, ".gitignore" does not because its name
// starts with a dot.
bool names_a_file(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? word : word.substr(slash + 1);
  if (name.empty() || name.front() == '.') return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  if (extension.empty() || extension.size() > kMaxExtensionChars) return false;
  bool letter = false;
  for (char c : extension) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c)) return false;
    letter = letter || is_ascii_letter(c);
  }
  // An extension of digits alone is refused, so "v1.2" is no file, while "song.mp3" is.
  if (!letter) return false;
  // "e.g" and the like: a one-letter extension counts only inside a path.
  return extension.size() > 1 || slash != std::string_view::npos;
}

// Trims both ends and leaves the middle alone. "(src/app.ts)," loses its brackets and comma in the
// first two loops; "src/app.ts." keeps its full stop there, because a dot may belong to a name,
// and loses it in the third. Leading dots stay, so "./a.ts" is unchanged.
std::string word_core(const std::u32string& word) {
  std::size_t begin = 0, end = word.size();
  while (begin < end && !kept_in_word(word[begin])) ++begin;
  while (end > begin && !kept_in_word(word[end - 1])) --end;
  while (end > begin && (word[end - 1] == '-' || word[end - 1] == '.')) --end;
  return utf8::encode(std::u32string_view(word).substr(begin, end - begin));
}

}  // namespace

std::string generate_with(const std::optional<provider::ProviderHandle>& handle, const std::string& model,
                          std::optional<std::uint32_t> context_window, const std::string& user_prompt,
                          const provider::Seams& seams) {
  provider::ModelRequest request;
  request.system = std::string(prompts::text(prompts::PromptRole::Planner));
  request.user = user_prompt;
  request.options.temperature = kTemperature;
  request.options.context_window = context_window;
  request.options.json_output = true;
  if (handle) return handle->generate(model, request);
  // `seams` matters only on this path; a given handle is used as it is.
  return provider::ProviderHandle::local(seams).generate(model, request);
}

PlannerOutput parse(std::string_view reply) {
  // Taking the span from the first "{" to the last "}" drops prose or code fences around the
  // object: `Plan: {"a":1} done` is read as `{"a":1}`.
  const std::size_t first = reply.find('{');
  if (first == std::string_view::npos) throw Error(std::string(kNoObject));
  const std::size_t last = reply.rfind('}');
  // A "}" that comes only before the first "{" counts as no end at all.
  if (last == std::string_view::npos || last < first) throw Error(std::string(kIncomplete));
  PlannerOutput out;
  try {
    json_reader::Options options;
    // read_planned_task depends on this, as it does not look for repeated keys itself.
    options.reject_duplicate_keys = true;
    out = read_output(json_reader::read(reply.substr(first, last - first + 1), options));
  } catch (const json_reader::ReadError& e) {
    throw Error(std::string(kInvalid) + e.what());
  }
  if (text::trim(out.objective_summary).empty() || out.objective_summary.size() > kMaxSummaryBytes ||
      out.acceptance_criteria.empty() || out.tasks.empty() || out.tasks.size() > kMaxTasks)
    throw Error(std::string(kBadShape));
  engineering::validate_planned_tasks(out.acceptance_criteria, out.tasks);
  // One such task refuses the whole plan; it is not removed from it.
  for (const auto& t : out.tasks)
    if (engineering::is_inspection_only(t.title)) throw Error(std::string(kInspectionTask));
  return out;
}

// "Fix src/app.ts, then README.md." gives "src/app.ts" and "README.md". Order and repeats are
// kept.
std::vector<std::string> explicit_file_targets(std::string_view request) {
  std::vector<std::string> out;
  std::u32string word;
  auto take = [&] {
    if (word.empty()) return;
    std::string core = word_core(word);
    // Cleared before the test, so a rejected word does not run into the next one.
    word.clear();
    if (!core.empty() && names_a_file(core)) out.push_back(std::move(core));
  };
  for (char32_t c : utf8::decode(request)) {
    if (text::is_whitespace(c)) take();
    else word.push_back(c);
  }
  // The last word has no white space after it to trigger the call in the loop.
  take();
  return out;
}

PlannerOutput validate_relevance(std::string_view request, PlannerOutput plan) {
  const std::string lowered = text::to_lower(request);
  if (plan.tasks.size() != 1) {
    for (std::string_view phrase : kOneTaskPhrases)
      if (lowered.find(phrase) != std::string::npos) throw Error(std::string(kSeveralTasks));
  }
  const std::vector<std::string> targets = explicit_file_targets(request);
  // A request that names no file leaves nothing to compare, so the plan passes.
  if (targets.empty()) return plan;
  std::vector<std::string> task_texts;
  for (const auto& t : plan.tasks) task_texts.push_back(task_text(t));
  const std::string parts[] = {plan.objective_summary, joined(plan.acceptance_criteria, " "),
                               joined(task_texts, " ")};
  // Both sides are lowered, so "README.md" in the request matches "readme.md" in the plan.
  const std::string plan_text = text::to_lower(joined(parts, " "));
  // One hit is enough: with two files named, a plan that mentions either passes. The match is a
  // substring, so a requested "app.ts" is found in "src/app.ts", but not the other way round.
  for (const auto& target : targets)
    if (plan_text.find(text::to_lower(target)) != std::string::npos) return plan;
  throw Error(std::string(kOmittedTargets) + joined(targets, ", "));
}

}  // namespace bv::planner

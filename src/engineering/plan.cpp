/*
 * Reads planner JSON into PlannedTask records and checks the result. Reading and judging are
 * separate passes: read_planned_task looks at presence and type and throws ReadError, then
 * validate_planned_tasks applies sizes, roles and dependency order and throws Error. Of the two
 * list readers, the one for criteria and dependencies refuses an entry that is not a string, while
 * the one for validation and files drops what it cannot use. is_inspection_only stands apart and
 * looks only at the words of a title.
 */
#include "engineering/plan.hpp"

#include <array>
#include <limits>
#include <set>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace bv::engineering {

namespace {

using json_reader::find_member;
using json_reader::optional_text_member;
using json_reader::ReadError;
using json_reader::required_member;
using json_reader::text_value;
using json_reader::Value;

constexpr std::size_t kMaxCriteria = 32;
constexpr std::size_t kMaxCriterionBytes = 500;
// kPlanBounds spells out "1-12 tasks", so that text has to change together with this number.
constexpr std::size_t kMaxTasks = 12;
constexpr std::size_t kMaxKeyBytes = 64;
constexpr std::size_t kMaxDependencies = 12;

constexpr std::array<std::string_view, 12> kInspectionWords = {
    "inspect", "read", "review", "analyze", "analyse", "examine", "scan",
    "inspeccionar", "leer", "revisar", "analizar", "examinar"};
// Compared with whole words of a lowered title, so entries must be lower case; "fix" matches but
// "prefix" does not.
constexpr std::array<std::string_view, 19> kImplementationWords = {
    "edit",     "update",      "implement",    "fix",      "create", "add",     "change",
    "modify",   "write",       "editar",       "actualizar", "implementar", "corregir", "crear",
    "agregar",  "a\u00f1adir", "cambiar",      "modificar", "escribir"};

// Missing and null both mean no value. 255 is accepted, 256 and -1 are reported as out of range,
// and 2.5 or "3" as the wrong type.
std::optional<std::uint8_t> optional_u8(const Value& object, const char* key) {
  const Value* v = find_member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint8_t>::max()) return static_cast<std::uint8_t>(n);
    throw ReadError("invalid value: integer `" + v->dump() + "`, expected u8");
  }
  if (v->is_number_integer()) throw ReadError("invalid value: integer `" + v->dump() + "`, expected u8");
  throw ReadError(json_reader::invalid_type(*v, "u8"));
}


bool task_is_valid(const PlannedTask& t, const std::set<std::string>& earlier) {
  if (text::is_blank(t.key) || t.key.size() > kMaxKeyBytes) return false;
  if (text::is_blank(t.title) || t.title.size() > kMaxTaskTitleBytes) return false;
  if (!criteria_in_bounds(t.acceptance_criteria)) return false;
  if (!is_role(t.preferred_role)) return false;
  if (t.dependencies.size() > kMaxDependencies) return false;
  if (earlier.contains(t.key)) return false;
  // `earlier` holds only the keys of preceding tasks, so this one lookup refuses unknown names,
  // forward references and a task that depends on itself. Cycles are ruled out as a result.
  for (const auto& d : t.dependencies)
    if (!earlier.contains(d)) return false;
  return true;
}

// Words split at any white space, as the title's characters say.
std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  for (char32_t c : utf8::decode(s)) {
    if (text::is_whitespace(c)) {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is cleared before the next word is
      // built in it.
      word.clear();
    } else {
      utf8::append(word, c);
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

}  // namespace

// Blank strings are kept here; the plan check refuses them later, as criteria through
// criteria_in_bounds and as dependencies because no accepted key is blank.
std::vector<std::string> deserialize_text_list(const Value& v) {
  if (v.is_string()) return {v.get<std::string>()};
  if (v.is_array()) {
    std::vector<std::string> out;
    for (const auto& e : v) {
      if (!e.is_string()) throw ReadError("data did not match any variant of untagged enum TextList");
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  throw ReadError("data did not match any variant of untagged enum TextList");
}

std::vector<std::string> deserialize_optional_text_list(const Value& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (v.is_string()) {
    // Only a lone blank string counts as nothing; blank strings inside an array are kept.
    if (!text::is_blank(v.get_ref<const std::string&>())) out.push_back(v.get<std::string>());
    return out;
  }
  if (!v.is_array()) throw ReadError("data did not match any variant of untagged enum Loose");
  for (const auto& e : v) {
    if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else if (e.is_object()) {
      // An object names its entry by `type`; only without one does `name` count.
      if (const Value* type = find_member(e, "type")) {
        if (type->is_string()) out.push_back(type->get<std::string>());
      } else if (const Value* name = find_member(e, "name"); name && name->is_string()) {
        out.push_back(name->get<std::string>());
      }
    }
  }
  return out;
}

PlannedTask read_planned_task(const Value& v) {
  if (!v.is_object()) throw ReadError(json_reader::invalid_type(v, "struct PlannedTask"));
  const Value* files = find_member(v, "files");
  const Value* affected = find_member(v, "affectedFiles");
  // Presence alone counts, so even a null `files` beside `affectedFiles` is refused.
  if (files && affected) throw ReadError("duplicate field `affectedFiles`");
  PlannedTask t;
  // The order of these reads decides which problem is reported when a task has several.
  t.key = text_value(required_member(v, "key"));
  t.title = text_value(required_member(v, "title"));
  // Absent means no dependencies, but an explicit null reaches the list reader and throws.
  if (const Value* d = find_member(v, "dependencies")) t.dependencies = deserialize_text_list(*d);
  t.acceptance_criteria = deserialize_text_list(required_member(v, "acceptanceCriteria"));
  t.preferred_role = text_value(required_member(v, "preferredRole"));
  t.complexity = optional_u8(v, "complexity");
  t.risk = optional_text_member(v, "risk");
  if (const Value* val = find_member(v, "validation")) t.validation = deserialize_optional_text_list(*val);
  if (const Value* f = affected ? affected : files) t.affected_files = deserialize_optional_text_list(*f);
  t.module = optional_text_member(v, "module");
  t.description = optional_text_member(v, "description");
  return t;
}

bool is_role(std::string_view role) { return role == "smart" || role == "fast" || role == "deep"; }

// Lengths count bytes, not characters: 300 two-byte letters make 600 bytes and fail.
bool criteria_in_bounds(const std::vector<std::string>& criteria) {
  if (criteria.empty() || criteria.size() > kMaxCriteria) return false;
  for (const auto& c : criteria)
    if (text::is_blank(c) || c.size() > kMaxCriterionBytes) return false;
  return true;
}

void validate_planned_tasks(const std::vector<std::string>& acceptance_criteria,
                            const std::vector<PlannedTask>& tasks) {
  if (!criteria_in_bounds(acceptance_criteria) || tasks.empty() || tasks.size() > kMaxTasks)
    throw Error(std::string(kPlanBounds));
  std::set<std::string> earlier;
  for (const auto& t : tasks) {
    // The key is inserted only after its own check; inserted earlier, it would make the task look
    // like a duplicate of itself.
    if (!task_is_valid(t, earlier)) throw Error(std::string(kPlanInvalidTask));
    earlier.insert(t.key);
  }
}

// The title must begin with an inspection word and contain no implementation word. "Scan logs"
// gives true; "Scan logs and add tests" starts the same way, but "add" turns it to false.
bool is_inspection_only(std::string_view title) {
  const std::string lowered = text::to_lower(text::trim(title));
  bool candidate = false;
  for (std::string_view w : kInspectionWords) {
    // The space after the word keeps "reader cleanup" from counting as "read", and the size test
    // comes first so that the index stays inside the string.
    if (lowered == w || (lowered.size() > w.size() && lowered.starts_with(w) && lowered[w.size()] == ' ')) {
      candidate = true;
      break;
    }
  }
  if (!candidate) return false;
  for (const auto& word : words_of(lowered))
    for (std::string_view w : kImplementationWords)
      if (word == w) return false;
  return true;
}

std::string default_risk() { return "R2"; }

}  // namespace bv::engineering

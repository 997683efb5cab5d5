#include "engineering/planner.hpp"

#include "core/json_reader.hpp"
#include "models/prompts.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace bv::planner {

namespace {

using json_reader::Value;

constexpr std::string_view kNoObject = "Planner returned no JSON object";
constexpr std::string_view kInvalid = "Invalid planner JSON: ";
constexpr float kTemperature = 0.1f;

struct Unreadable {
  std::string reason;
};

const Value* member(const Value& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Value& required(const Value& object, const char* key) {
  const Value* v = member(object, key);
  if (!v) throw Unreadable{std::string("missing field `") + key + "`"};
  return *v;
}

// A text list given either as one string or as an array of strings.
std::vector<std::string> text_list(const Value& v) {
  if (v.is_string()) return {v.get<std::string>()};
  if (v.is_array()) {
    std::vector<std::string> out;
    for (const auto& e : v) {
      if (!e.is_string()) throw Unreadable{"data did not match any variant of untagged enum TextList"};
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  throw Unreadable{"data did not match any variant of untagged enum TextList"};
}

// A forgiving list: a blank string or null is empty, entries that are not strings
// are dropped.
std::vector<std::string> loose_list(const Value& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (v.is_string()) {
    if (!text::trim(v.get_ref<const std::string&>()).empty()) out.push_back(v.get<std::string>());
    return out;
  }
  if (!v.is_array()) throw Unreadable{"data did not match any variant of untagged enum Loose"};
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// The reply's object as the command's records keep it: keys in the order written.
Json ordered(std::string_view text) { return Json::parse(text); }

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
  return provider::ProviderHandle::local(seams).generate(model, request);
}

PlannerOutput parse(std::string_view reply) {
  const std::size_t first = reply.find('{');
  if (first == std::string_view::npos) throw Error(std::string(kNoObject));
  const std::size_t last = reply.rfind('}');
  // Without a closing brace after the opening one the rest is read, and fails.
  const std::string_view cut =
      last == std::string_view::npos || last < first ? reply.substr(first) : reply.substr(first, last - first + 1);
  Value root;
  try {
    json_reader::Options options;
    options.reject_duplicate_keys = true;
    root = json_reader::read(cut, options);
  } catch (const json_reader::ReadError& e) {
    throw Error(std::string(kInvalid) + e.what());
  }
  try {
    if (!root.is_object()) throw Unreadable{json_reader::invalid_type(root, "struct PlannerOutput")};
    PlannerOutput out;
    const Value& summary = required(root, "objectiveSummary");
    if (!summary.is_string()) throw Unreadable{json_reader::invalid_type(summary, "a string")};
    out.objective_summary = summary.get<std::string>();
    if (const Value* a = member(root, "assumptions")) out.assumptions = loose_list(*a);
    out.acceptance_criteria = text_list(required(root, "acceptanceCriteria"));
    const Value& tasks = required(root, "tasks");
    if (!tasks.is_array()) throw Unreadable{json_reader::invalid_type(tasks, "a sequence")};
    for (const auto& t : tasks)
      if (!t.is_object()) throw Unreadable{json_reader::invalid_type(t, "struct PlannedTask")};
    // The task objects keep their members in the order the planner wrote them.
    const Json written = ordered(cut);
    for (const auto& t : written.at("tasks")) out.tasks.push_back(t);
    return out;
  } catch (const Unreadable& u) {
    throw Error(std::string(kInvalid) + u.reason);
  }
}

PlannerOutput validate_relevance(std::string_view, PlannerOutput plan) { return plan; }

}  // namespace bv::planner

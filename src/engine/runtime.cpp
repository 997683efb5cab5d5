/*
 * Converts the working state of a task to JSON and back. Writing puts out every member, with null
 * for an empty optional; reading takes the members that are present and leaves the others at their
 * defaults, so a record lacking some keys still loads. Small checked readers sit underneath, each
 * accepting one JSON type and throwing for anything else. A member added to the runtime state
 * needs a line in both directions under the same key, or it is lost on the round trip.
 */
#include "engine/runtime.hpp"

#include <limits>

#include "core/error.hpp"
#include "core/json_reader.hpp"

namespace bv::scheduler {
namespace {

// Being noreturn lets the readers end in this call without a return value of their own.
[[noreturn]] void bad(const Json& v, std::string_view expected) { throw Error(invalid_type(v, expected)); }

// Does not convert: the number 5 is refused, not read as "5".
std::string text_of(const Json& v) {
  if (!v.is_string()) bad(v, "a string");
  return v.get<std::string>();
}

std::uint32_t count_of(const Json& v) {
  // Whole numbers only: a fraction or a negative count is a damaged record.
  if (v.is_number_unsigned()) {
    // Unsigned values are tested first because the library also reports them as integers, and one
    // above the int64_t range would be misread by the signed branch. 4294967295 is accepted;
    // 4294967296 fails the limit and falls through to the error.
    const auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // Signed storage can still hold a valid count, so 3 passes here while -1 does not.
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  }
  // Wrong types and out-of-range numbers both end up here; nothing is clamped or rounded.
  bad(v, "u32");
}

// Strict as well: 0, 1 and "true" are refused.
bool flag_of(const Json& v) {
  if (!v.is_boolean()) bad(v, "a boolean");
  return v.get<bool>();
}

// Reads an array through `element`, keeping its order. The first element that is refused throws,
// so a caller gets either the whole list or none of it. A null is not an empty list and is refused
// too.
template <typename T, typename F>
std::vector<T> list_of(const Json& v, F&& element) {
  if (!v.is_array()) bad(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(element(e));
  return out;
}

std::vector<std::string> texts_of(const Json& v) { return list_of<std::string>(v, text_of); }

// Begins as an array so that an empty list is written as [], which list_of accepts on the way
// back; it would refuse a null.
Json texts_json(const std::vector<std::string>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

// An empty optional becomes null, which optional_member in TaskRuntime::from_json reads back as
// empty. The branch must be `if constexpr`: std::string has no to_json, and the untaken branch is
// then not compiled for it.
template <typename T>
Json optional_json(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_same_v<T, std::string>) {
    return Json(*v);
  } else {
    return v->to_json();
  }
}

}  // namespace

Json WorkerCommand::to_json() const {
  Json j = Json::object();
  j["program"] = program;
  j["args"] = texts_json(args);
  j["purpose"] = purpose;
  return j;
}

// A record may leave out `args` and `purpose`, which then keep their defaults. If present they
// must have the right type, so a null for either one throws.
WorkerCommand WorkerCommand::from_json(const Json& value) {
  if (!value.is_object()) bad(value, "struct WorkerCommand");
  WorkerCommand c;
  c.program = text_field(value, "program");
  if (auto it = value.find("args"); it != value.end()) c.args = texts_of(*it);
  if (auto it = value.find("purpose"); it != value.end()) c.purpose = text_of(*it);
  return c;
}

Json MemoryUpdate::to_json() const {
  Json j = Json::object();
  j["kind"] = kind;
  j["title"] = title;
  j["body"] = body;
  return j;
}

MemoryUpdate MemoryUpdate::from_json(const Json& value) {
  if (!value.is_object()) bad(value, "struct MemoryUpdate");
  MemoryUpdate m;
  m.kind = text_field(value, "kind");
  m.title = text_field(value, "title");
  m.body = text_field(value, "body");
  return m;
}

// The order of the assignments has no effect on the result, since the keys are sorted at the end.
// Optional members go through optional_json so that they appear as null when empty.
Json TaskRuntime::to_json() const {
  Json j = Json::object();
  j["phase"] = phase;
  j["ledger"] = ledger.to_json();
  j["pendingActionId"] = optional_json(pending_action_id);
  j["pendingChangeset"] = optional_json(pending_changeset);
  Json commands = Json::array();
  for (const auto& c : pending_commands) commands.push_back(c.to_json());
  j["pendingCommands"] = std::move(commands);
  j["appliedChangesets"] = texts_json(applied_changesets);
  j["changedFiles"] = texts_json(changed_files);
  j["lastFailure"] = optional_json(last_failure);
  j["attemptNotes"] = texts_json(attempt_notes);
  j["requestedFiles"] = texts_json(requested_files);
  j["requestRounds"] = request_rounds;
  j["reviewRounds"] = review_rounds;
  j["conflictRetries"] = conflict_retries;
  j["schemaRepairs"] = schema_repairs;
  j["lastReport"] = optional_json(last_report);
  j["lastReview"] = optional_json(last_review);
  j["lastModel"] = optional_json(last_model);
  j["validationApproved"] = validation_approved;
  j["humanAcceptance"] = human_acceptance;
  Json memory = Json::array();
  for (const auto& m : memory_updates) memory.push_back(m.to_json());
  j["memoryUpdates"] = std::move(memory);
  j["summary"] = summary;
  j["firstFailure"] = optional_json(first_failure);
  // The sorting reaches into the ledger, the change set, the commands and the report too, so the
  // key order their own to_json chose is not kept.
  return with_sorted_keys(j);
}

// Starts from a default runtime and overwrites what the record holds. Keys it does not ask for are
// ignored, while a member of the wrong type throws, so no partly filled runtime is returned.
TaskRuntime TaskRuntime::from_json(const Json& value) {
  if (!value.is_object()) bad(value, "struct TaskRuntime");
  TaskRuntime r;
  // Present members only; a null is accepted where the member is optional.
  auto member = [&](const char* key) -> const Json* {
    // The pointer leads into `value` and is used at once, so nothing is copied just to test for
    // presence.
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  // Treats null like a missing key. "lastFailure": null leaves last_failure empty, whereas
  // "phase": null is fetched through `member`, reaches text_of and throws.
  auto optional_member = [&](const char* key) -> const Json* {
    const Json* v = member(key);
    return v && v->is_null() ? nullptr : v;
  };
  if (auto* v = member("phase")) r.phase = text_of(*v);
  if (auto* v = member("ledger")) r.ledger = router::AttemptLedger::from_json(*v);
  if (auto* v = optional_member("pendingActionId")) r.pending_action_id = text_of(*v);
  if (auto* v = optional_member("pendingChangeset")) r.pending_changeset = changeset::ChangeSet::from_json(*v);
  if (auto* v = member("pendingCommands")) r.pending_commands = list_of<WorkerCommand>(*v, &WorkerCommand::from_json);
  if (auto* v = member("appliedChangesets")) r.applied_changesets = texts_of(*v);
  if (auto* v = member("changedFiles")) r.changed_files = texts_of(*v);
  if (auto* v = optional_member("lastFailure")) r.last_failure = text_of(*v);
  if (auto* v = member("attemptNotes")) r.attempt_notes = texts_of(*v);
  if (auto* v = member("requestedFiles")) r.requested_files = texts_of(*v);
  if (auto* v = member("requestRounds")) r.request_rounds = count_of(*v);
  if (auto* v = member("reviewRounds")) r.review_rounds = count_of(*v);
  if (auto* v = member("conflictRetries")) r.conflict_retries = count_of(*v);
  if (auto* v = member("schemaRepairs")) r.schema_repairs = count_of(*v);
  if (auto* v = optional_member("lastReport")) r.last_report = validation::VerifierReport::from_json(*v);
  if (auto* v = optional_member("lastReview")) r.last_review = text_of(*v);
  if (auto* v = optional_member("lastModel")) r.last_model = router::ModelSelection::from_json(*v);
  if (auto* v = member("validationApproved")) r.validation_approved = flag_of(*v);
  if (auto* v = member("humanAcceptance")) r.human_acceptance = flag_of(*v);
  if (auto* v = member("memoryUpdates")) r.memory_updates = list_of<MemoryUpdate>(*v, &MemoryUpdate::from_json);
  if (auto* v = member("summary")) r.summary = text_of(*v);
  if (auto* v = optional_member("firstFailure")) r.first_failure = text_of(*v);
  return r;
}

// Returns a sorted copy and leaves the argument alone: {"b":1,"a":2} becomes {"a":2,"b":1}, while
// array elements keep their order. Engine::handle also uses it for the details of an approval
// event.
Json with_sorted_keys(const Json& value) {
  // The sorted-map JSON type orders every nested object on the way through.
  return Json(json_reader::Value(value));
}

}  // namespace bv::scheduler

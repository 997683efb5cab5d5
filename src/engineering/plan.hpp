#pragma once
// A plan as the planner model writes it: the planned task record, its two list
// readers, the plan check every plan passes before it is shown or stored, and the
// rule that keeps a task which only inspects from standing on its own. All pure.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"

namespace bv::engineering {

// A task title's limit, for planned tasks and for tasks added later alike.
inline constexpr std::size_t kMaxTaskTitleBytes = 500;
inline constexpr std::string_view kPlanBounds = "Plan needs acceptance criteria and 1-12 tasks";
inline constexpr std::string_view kPlanInvalidTask = "Plan has an invalid task, duplicate key or non-prior dependency";

// One task of a plan. Dependencies name earlier tasks by their plan-local keys.
struct PlannedTask {
  std::string key;
  std::string title;
  std::vector<std::string> dependencies;
  std::vector<std::string> acceptance_criteria;
  std::string preferred_role;
  std::optional<std::uint8_t> complexity;
  std::optional<std::string> risk;
  std::vector<std::string> validation;
  std::vector<std::string> affected_files;  // written as `affectedFiles` or `files`
  std::optional<std::string> module;
  std::optional<std::string> description;
};

// A string is a list of that one string; an array of strings is that list. Anything
// else throws json_reader::ReadError "data did not match any variant of untagged enum
// TextList".
std::vector<std::string> deserialize_text_list(const json_reader::Value& v);

// A blank string or null is empty; an array keeps its strings and, of its objects,
// the `type` (else `name`) text, dropping everything else. Numbers, booleans and
// objects throw json_reader::ReadError "... untagged enum Loose".
std::vector<std::string> deserialize_optional_text_list(const json_reader::Value& v);

// Reads one task object. Throws json_reader::ReadError with the reader's reason
// ("missing field `key`", "duplicate field `affectedFiles`", "invalid type: ...").
// Duplicate keys within the object must already have been refused by the reader
// (json_reader::Options::reject_duplicate_keys); `files` beside `affectedFiles` is
// refused here.
PlannedTask read_planned_task(const json_reader::Value& v);

// The plan check: 1-32 bounded criteria and 1-12 tasks whose keys are unique and
// whose dependencies name earlier tasks. Throws bv::Error with kPlanBounds or
// kPlanInvalidTask; does not look at complexity, risk, files or texts beyond titles.
void validate_planned_tasks(const std::vector<std::string>& acceptance_criteria,
                            const std::vector<PlannedTask>& tasks);

// Whether a title only inspects, reads or reviews ("Review the settings page") rather
// than changing anything ("Review and fix the settings page").
bool is_inspection_only(std::string_view title);

// The risk stored when a plan gives none, or none of "R0".."R5".
std::string default_risk();

// Whether `role` is exactly one of "smart", "fast", "deep".
bool is_role(std::string_view role);

// Whether a criteria list has 1 to 32 entries, each not blank and at most 500 bytes.
bool criteria_in_bounds(const std::vector<std::string>& criteria);

}  // namespace bv::engineering

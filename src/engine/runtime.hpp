#pragma once
// A task's working memory in the engine: what its next step runs, what waits for the
// user, what was applied and what the next attempt is shown. It is stored whole in the
// task's `runtime` column after every step and read back before the next, so nothing
// else of a task's progress has to survive between steps.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "changes/changeset.hpp"
#include "core/json.hpp"
#include "models/router.hpp"
#include "verify/report.hpp"

namespace bv::scheduler {

// One command the worker asked to run after its change.
struct WorkerCommand {
  std::string program;
  std::vector<std::string> args;
  std::string purpose;
  Json to_json() const;
  // `program` is required; `args` and `purpose` default to empty; unknown keys are ignored.
  static WorkerCommand from_json(const Json& value);
};

// A project-memory note the worker proposed; every member is required.
struct MemoryUpdate {
  std::string kind;
  std::string title;
  std::string body;
  Json to_json() const;
  static MemoryUpdate from_json(const Json& value);
};

struct TaskRuntime {
  std::string phase;
  router::AttemptLedger ledger;
  std::optional<std::string> pending_action_id;
  std::optional<changeset::ChangeSet> pending_changeset;
  std::vector<WorkerCommand> pending_commands;
  std::vector<std::string> applied_changesets;
  std::vector<std::string> changed_files;
  std::optional<std::string> last_failure;
  std::vector<std::string> attempt_notes;
  std::vector<std::string> requested_files;
  std::uint32_t request_rounds = 0;
  std::uint32_t review_rounds = 0;
  std::uint32_t conflict_retries = 0;
  std::uint32_t schema_repairs = 0;
  std::optional<validation::VerifierReport> last_report;
  std::optional<std::string> last_review;
  std::optional<router::ModelSelection> last_model;
  bool validation_approved = false;
  bool human_acceptance = false;
  std::vector<MemoryUpdate> memory_updates;
  std::string summary;
  std::optional<std::string> first_failure;

  // Every member, absent ones as null, every object's keys in ascending order.
  Json to_json() const;
  // Strict per member, lenient at the top: unknown keys are ignored, a missing member
  // takes its default, null only for the optional members. Throws bv::Error with the
  // reason when any member is of the wrong type.
  static TaskRuntime from_json(const Json& value);
};

// A copy of `value` whose objects, at every depth, list their keys in ascending byte order.
Json with_sorted_keys(const Json& value);

}  // namespace bv::scheduler

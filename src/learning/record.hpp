#pragma once
// The outcome of every finished engineering task, offered to the learning loop. Until
// this machine can learn from its own outcomes nothing is kept and no record id is given.
#include <optional>
#include <string>

#include "store/settings.hpp"

namespace bv::db {
class Connection;
}

namespace bv::learning {

struct TaskOutcome {
  std::string objective_id;
  std::string task_id;
  std::string workspace_path;
  std::string model_id;
  std::string role;     // fast, smart, deep, or empty
  std::string outcome;  // accepted, corrected, failed
  std::string validation;
  std::string review;
  std::string human_decision;  // accepted, accepted_manually, none
  std::string summary;
};

// The id of the stored learning candidate, or none when nothing was recorded.
std::optional<std::string> record(db::Connection& conn, const settings::EngineSettings& settings,
                                  const TaskOutcome& outcome);

}  // namespace bv::learning

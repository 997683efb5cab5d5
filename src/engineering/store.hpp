#pragma once
// Engineering objectives and their tasks, as far as command verification reads them.
#include <map>
#include <string>
#include <vector>

#include "core/guarded.hpp"

namespace bv::engineering {

enum class TaskStatus { Pending, Active, Complete, Failed, Cancelled };

struct Objective {
  std::string id;
  std::string request;
  std::string workspace_path;
  std::string acceptance_criteria;
  std::string created_at;
};

struct EngineeringTask {
  std::string id;
  std::string objective_id;
  TaskStatus status = TaskStatus::Pending;
};

class EngineeringStore {
public:
  EngineeringStore();

  void add_objective(Objective objective);
  void add_task(EngineeringTask task);

  // "Engineering task was not found" when no objective owns the task.
  Objective objective_for_task(const std::string& task_id);
  // The objective's tasks in insertion order.
  std::vector<EngineeringTask> list_tasks(const std::string& objective_id);

private:
  struct Data {
    std::map<std::string, Objective> objectives;
    std::vector<EngineeringTask> tasks;
  };
  Guarded<Data> data_;
};

}  // namespace bv::engineering

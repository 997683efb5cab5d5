#pragma once
// Engineering objectives and their tasks, as far as command verification reads them.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"

namespace bv::engineering {

enum class TaskStatus { Pending, Active, Complete, Failed, Cancelled };

struct Objective {
  std::string id;
  std::string request;
  std::string workspace_path;
  std::string acceptance_criteria;
  std::string created_at;
};

// A saved objective with its tasks, as stored.
struct SavedPlan {
  Json objective;                // the stored objective record; its "id" names it
  std::vector<Json> tasks;       // the stored task records in plan order
  Json to_json() const;          // {"objective", "tasks"}
};

inline constexpr std::string_view kEngineeringUnavailable = "Engineering database unavailable";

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

  // Stores a new objective with its planned tasks in one transaction. The plan tables
  // are not open on this store yet, so every save answers "Engineering database
  // unavailable".
  SavedPlan save_plan(const std::string& request, const std::string& workspace_path,
                      const std::vector<std::string>& acceptance_criteria, const std::vector<Json>& tasks);

private:
  struct Data {
    std::map<std::string, Objective> objectives;
    std::vector<EngineeringTask> tasks;
  };
  Guarded<Data> data_;
};

}  // namespace bv::engineering

#include "engineering/store.hpp"

#include "core/error.hpp"

namespace bv::engineering {

EngineeringStore::EngineeringStore() : data_("Engineering database unavailable") {}

void EngineeringStore::add_objective(Objective objective) {
  data_.with([&](Data& d) { d.objectives[objective.id] = std::move(objective); });
}

void EngineeringStore::add_task(EngineeringTask task) {
  data_.with([&](Data& d) { d.tasks.push_back(std::move(task)); });
}

Objective EngineeringStore::objective_for_task(const std::string& task_id) {
  return data_.with([&](Data& d) {
    for (const auto& t : d.tasks) {
      if (t.id != task_id) continue;
      auto it = d.objectives.find(t.objective_id);
      if (it != d.objectives.end()) return it->second;
    }
    throw Error("Engineering task was not found");
  });
}

std::vector<EngineeringTask> EngineeringStore::list_tasks(const std::string& objective_id) {
  return data_.with([&](Data& d) {
    std::vector<EngineeringTask> out;
    for (const auto& t : d.tasks)
      if (t.objective_id == objective_id) out.push_back(t);
    return out;
  });
}

Json SavedPlan::to_json() const {
  Json j = Json::object();
  j["objective"] = objective;
  j["tasks"] = Json::array();
  for (const auto& t : tasks) j["tasks"].push_back(t);
  return j;
}

SavedPlan EngineeringStore::save_plan(const std::string&, const std::string&, const std::vector<std::string>&,
                                      const std::vector<Json>&) {
  throw Error(std::string(kEngineeringUnavailable));
}

}  // namespace bv::engineering

#pragma once
// An engineering store on a real database file, registered in a test's state. Rows
// are written straight into the file on a second connection, so a test can name its
// own ids and put a task in any status without walking it through the transitions.
#include <filesystem>
#include <memory>
#include <string>

#include "engineering/store.hpp"
#include "ipc/startup.hpp"
#include "store/db.hpp"

namespace bv::test {

// Writes one objective row (acceptance criteria ["It works"]).
inline void seed_objective(const std::filesystem::path& file, const std::string& id,
                           const std::string& workspace_path) {
  auto c = db::Connection::open(file);
  c.prepare("INSERT INTO engineering_objectives (id, request, workspace_path, acceptance_criteria) "
            "VALUES (?1, 'Change the project', ?2, '[\"It works\"]')")
      .bind(1, id)
      .bind(2, workspace_path)
      .run();
}

// Writes one task row without dependencies, in `status` (its text).
inline void seed_task(const std::filesystem::path& file, const std::string& id, const std::string& objective_id,
                      const std::string& status, const std::string& title = "Implement the change") {
  auto c = db::Connection::open(file);
  c.prepare("INSERT INTO engineering_tasks (id, objective_id, title, dependencies, acceptance_criteria, "
            "preferred_role, status) VALUES (?1, ?2, ?3, '[]', '[\"It works\"]', 'fast', ?4)")
      .bind(1, id)
      .bind(2, objective_id)
      .bind(3, title)
      .bind(4, status)
      .run();
}

class EngineeringFile {
public:
  // Opens the store on `file` (creating its tables) and registers it in `state`.
  EngineeringFile(const std::filesystem::path& file, ipc::AppState& state)
      : file_(file), store_(engineering::EngineeringStore::open(file)) {
    state.manage(store_);
  }

  engineering::EngineeringStore& store() { return *store_; }
  void objective(const std::string& id, const std::string& workspace_path) { seed_objective(file_, id, workspace_path); }
  void task(const std::string& id, const std::string& objective_id, const std::string& status,
            const std::string& title = "Implement the change") {
    seed_task(file_, id, objective_id, status, title);
  }

private:
  std::filesystem::path file_;
  std::shared_ptr<engineering::EngineeringStore> store_;
};

}  // namespace bv::test

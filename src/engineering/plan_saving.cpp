// Turning planned work into stored work: a whole plan as a new objective, or one
// task appended to an existing objective.
#include <algorithm>
#include <array>
#include <map>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "engineering/store.hpp"
#include "engineering/store_rows.hpp"

namespace bv::engineering {

namespace {

// Both limits count bytes, and the request is measured before it is trimmed.
constexpr std::size_t kMaxWorkspaceBytes = 4096;
constexpr std::size_t kMaxRequestBytes = 16000;
constexpr std::size_t kMaxAddedDependencies = 32;

// Model-written extras are cut, never refused: counts of entries, lengths in characters.
constexpr std::size_t kValidationEntries = 8;
constexpr std::size_t kValidationChars = 40;
constexpr std::size_t kFileEntries = 20;
constexpr std::size_t kFileChars = 300;
constexpr std::size_t kModuleChars = 120;
constexpr std::size_t kDescriptionChars = 2000;
// The plan reader lets through numbers up to 255; storing clamps them to this.
constexpr std::uint8_t kMaxComplexity = 5;

// Compared exactly, so "r3" or "R9" is replaced by default_risk().
constexpr std::array<std::string_view, 6> kRisks = {"R0", "R1", "R2", "R3", "R4", "R5"};

// Entries past the limit fall off the end, and each kept one is shortened on its own: of 25 files
// the first 20 are stored, each with at most 300 characters.
std::vector<std::string> cut_list(const std::vector<std::string>& items, std::size_t entries, std::size_t chars) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < items.size() && i < entries; ++i) out.emplace_back(utf8::take_chars(items[i], chars));
  return out;
}

// An absent text becomes an empty string, so the column is bound to text and not to null.
std::string cut(const std::optional<std::string>& s, std::size_t chars) {
  return s ? std::string(utf8::take_chars(*s, chars)) : std::string();
}

std::string stored_risk(const std::optional<std::string>& risk) {
  if (risk && std::find(kRisks.begin(), kRisks.end(), *risk) != kRisks.end()) return *risk;
  return default_risk();
}

}  // namespace

// Checks run and ids are drawn before the connection is taken. The objective and its tasks then
// share one transaction, committed only after the last task is inserted, so a throw on the way
// skips the commit.
SavedPlan EngineeringStore::save_plan(const std::string& request, const std::string& workspace_path,
                                      const std::vector<std::string>& acceptance_criteria,
                                      const std::vector<PlannedTask>& tasks) {
  if (workspace_path.size() > kMaxWorkspaceBytes || request.size() > kMaxRequestBytes || text::trim(request).empty())
    throw Error("Plan needs a bounded objective and workspace");
  // Must come before the id map: it guarantees unique keys, and with a repeated key two tasks
  // would be given the same id.
  validate_planned_tasks(acceptance_criteria, tasks);
  std::map<std::string, std::string> ids_by_key;
  // Ids for the whole plan exist before the first insert because dependencies are written as ids.
  // If task "b" depends on "a", the row of "b" holds the UUID made for "a"; the plan-local keys
  // themselves are not stored.
  for (const auto& t : tasks) ids_by_key[t.key] = ids::new_uuid();
  const std::string objective_id = ids::new_uuid();

  return conn_.with([&](db::Connection& c) {
    db::Transaction tx(c);
    rows::insert_objective(c, objective_id, std::string(text::trim(request)), workspace_path, acceptance_criteria);
    // Read back inside the transaction so that the returned plan carries the objective as the
    // database holds it.
    auto objective = rows::find_objective(c, objective_id);
    if (!objective) throw Error("Engineering objective was not found");
    SavedPlan saved{std::move(*objective), {}};

    auto insert = c.prepare(
        "INSERT INTO engineering_tasks (id, objective_id, title, dependencies, acceptance_criteria, preferred_role, "
        "status, complexity, risk, validation, affected_files, module, description) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "'pending', ?7, ?8, ?9, ?10, ?11, ?12)");
    for (const auto& planned : tasks) {
      EngineeringTask t;
      for (const auto& key : planned.dependencies) {
        auto it = ids_by_key.find(key);
        // The plan check already rules this out; the test keeps the lookup from dereferencing
        // end() should that check change.
        if (it == ids_by_key.end()) throw Error("Plan dependency missing");
        t.dependencies.push_back(it->second);
      }
      auto own = ids_by_key.find(planned.key);
      if (own == ids_by_key.end()) throw Error("Plan task ID missing");
      t.id = own->second;
      t.objective_id = objective_id;
      t.title = std::string(text::trim(planned.title));
      t.acceptance_criteria = planned.acceptance_criteria;
      t.preferred_role = planned.preferred_role;
      // A missing complexity is stored as 0, and 9 becomes 5.
      t.complexity = std::min(planned.complexity.value_or(0), kMaxComplexity);
      t.risk = stored_risk(planned.risk);
      t.validation = cut_list(planned.validation, kValidationEntries, kValidationChars);
      t.affected_files = cut_list(planned.affected_files, kFileEntries, kFileChars);
      t.module = cut(planned.module, kModuleChars);
      t.description = cut(planned.description, kDescriptionChars);

      // One prepared statement serves all tasks, so the previous run is cleared before new values
      // are bound.
      insert.reset();
      // The numbers follow the column list of the INSERT, where status is a literal and takes no
      // parameter; adding a column means renumbering here too.
      insert.bind(1, t.id)
          .bind(2, t.objective_id)
          .bind(3, t.title)
          .bind(4, rows::encode_list(t.dependencies))
          .bind(5, rows::encode_list(t.acceptance_criteria))
          .bind(6, t.preferred_role)
          .bind(7, static_cast<std::int64_t>(t.complexity))
          .bind(8, t.risk)
          .bind(9, rows::encode_list(t.validation))
          .bind(10, rows::encode_list(t.affected_files))
          .bind(11, t.module)
          .bind(12, t.description)
          .run();
      // Moved only after the row was written, since the binds above still read from `t`.
      saved.tasks.push_back(std::move(t));
    }
    tx.commit();
    return saved;
  });
}

// Unlike save_plan, this takes dependencies as ids of stored tasks, not plan keys. The new id is
// drawn after those checks, so a task cannot name itself.
EngineeringTask EngineeringStore::add_task(const std::string& objective_id, const std::string& title,
                                           const std::vector<std::string>& dependencies,
                                           const std::vector<std::string>& acceptance_criteria,
                                           const std::string& preferred_role) {
  if (dependencies.size() > kMaxAddedDependencies || text::trim(title).empty() || title.size() > kMaxTaskTitleBytes ||
      !criteria_in_bounds(acceptance_criteria) || !is_role(preferred_role))
    throw Error("Invalid engineering task contract");
  return conn_.with([&](db::Connection& c) {
    // The inner throw is caught just below on purpose: a missing row and a failing query give the
    // caller the same sentence.
    try {
      auto st = c.prepare("SELECT 1 FROM engineering_objectives WHERE id = ?1");
      st.bind(1, objective_id);
      if (!st.step()) throw Error("Objective was not found");
    } catch (const Error&) {
      throw Error("Objective was not found");
    }
    for (const auto& dep : dependencies) {
      try {
        // Matching the objective as well refuses a task that exists but belongs to another
        // objective.
        auto st = c.prepare("SELECT 1 FROM engineering_tasks WHERE id = ?1 AND objective_id = ?2");
        st.bind(1, dep).bind(2, objective_id);
        if (!st.step()) throw Error("Task dependency must already exist in this objective");
      } catch (const Error&) {
        throw Error("Task dependency must already exist in this objective");
      }
    }
    EngineeringTask t;
    t.id = ids::new_uuid();
    t.objective_id = objective_id;
    t.title = std::string(text::trim(title));
    t.dependencies = dependencies;
    t.acceptance_criteria = acceptance_criteria;
    t.preferred_role = preferred_role;
    // Set on the returned record only: the INSERT below names neither risk nor complexity,
    // validation, files, module or description, and leaves those columns to the table's
    // definition.
    t.risk = default_risk();
    c.prepare("INSERT INTO engineering_tasks (id, objective_id, title, dependencies, acceptance_criteria, "
              "preferred_role, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending')")
        .bind(1, t.id)
        .bind(2, t.objective_id)
        .bind(3, t.title)
        .bind(4, rows::encode_list(t.dependencies))
        .bind(5, rows::encode_list(t.acceptance_criteria))
        .bind(6, t.preferred_role)
        .run();
    return t;
  });
}

}  // namespace bv::engineering

#pragma once
// Rows of the engineering tables as the store reads and writes them. Internal to the
// store: every function runs on a connection whose lock the caller holds.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engineering/store.hpp"
#include "store/db.hpp"

namespace bv::engineering::rows {

// The objective's columns, in record order; append WHERE / ORDER BY.
inline constexpr std::string_view kObjectiveSelect =
    "SELECT id, request, workspace_path, acceptance_criteria, created_at FROM engineering_objectives";

// A compact JSON array of the texts (invalid UTF-8 replaced, so it never fails).
std::string encode_list(const std::vector<std::string>& items);

// One objective row of kObjectiveSelect's columns. Criteria that are not an array of
// strings fail with a conversion error naming column 3.
EngineeringObjective read_objective(const db::Statement& st);
std::optional<EngineeringObjective> find_objective(db::Connection& c, const std::string& id);
void insert_objective(db::Connection& c, const std::string& id, const std::string& request,
                      const std::string& workspace_path, const std::vector<std::string>& acceptance_criteria);

// The objective's tasks in rowid order; the first unreadable row fails the listing
// with the reader's text.
std::vector<EngineeringTask> list_tasks_unlocked(db::Connection& c, const std::string& objective_id);

}  // namespace bv::engineering::rows

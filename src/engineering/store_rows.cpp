/*
 * Translates between rows of the engineering tables and the store's records. Columns are read by
 * position, so each SELECT and its reader must change together. Lists are kept as JSON text: those
 * the task graph depends on are read strictly and fail the row, while the planned extras fall back
 * to empty.
 */
#include "engineering/store_rows.hpp"

#include <algorithm>
#include <limits>

#include "core/error.hpp"
#include "core/json_reader.hpp"

namespace bv::engineering::rows {

namespace {

// The order matches indexes 0 to 16 in read_task_row. Sorting by rowid gives the order of
// insertion, which also sets the order of modules in the progress summary.
constexpr std::string_view kTaskSelect =
    "SELECT id, objective_id, title, dependencies, acceptance_criteria, preferred_role, status, "
    "validation_evidence, attempts, max_attempts, last_error, complexity, risk, validation, affected_files, module, "
    "description FROM engineering_tasks WHERE objective_id = ?1 ORDER BY rowid";

// A JSON array of strings; throws json_reader::ReadError with the reader's reason.
std::vector<std::string> strict_list(const std::string& text) {
  const json_reader::Value v = json_reader::read(text);
  if (!v.is_array()) throw json_reader::ReadError(json_reader::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) throw json_reader::ReadError(json_reader::invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Planned extras written by a model: what cannot be read is no list at all.
std::vector<std::string> lenient_list(const std::string& text) {
  // All or nothing: ["a.ts", 3] gives an empty list, not the one readable name.
  try {
    return strict_list(text);
  } catch (const Error&) {
    return {};
  }
}

TaskStatus read_status(const std::string& text) {
  if (auto s = parse_status(text)) return *s;
  // The list of names is written out by hand and has to follow the statuses parse_status knows.
  throw json_reader::ReadError("unknown variant `" + text +
                               "`, expected one of `pending`, `active`, `waiting_approval`, `validating`, "
                               "`failed`, `blocked`, `complete`, `cancelled`");
}

std::uint32_t read_u32(const db::Statement& st, int col) {
  const std::int64_t v = st.integer(col);
  // SQLite integers are signed 64-bit; without this check a stored -1 would turn into 4294967295
  // attempts.
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
    throw Error("Integral value out of range at column " + std::to_string(col) + ": " + std::to_string(v));
  return static_cast<std::uint32_t>(v);
}

EngineeringTask read_task_row(const db::Statement& st) {
  EngineeringTask t;
  t.id = st.text(0);
  t.objective_id = st.text(1);
  t.title = st.text(2);
  // Strict, because a dependency list silently read as empty would make the task look ready to
  // start.
  t.dependencies = strict_list(st.text(3));
  t.acceptance_criteria = strict_list(st.text(4));
  t.preferred_role = st.text(5);
  t.status = read_status(st.text(6));
  t.validation_evidence = st.opt_text(7);
  t.attempts = read_u32(st, 8);
  t.max_attempts = read_u32(st, 9);
  t.last_error = st.opt_text(10);
  // Clamped before narrowing: 300 becomes 5, whereas casting first would wrap it to 44.
  t.complexity = static_cast<std::uint8_t>(std::clamp<std::int64_t>(st.integer(11), 0, 5));
  t.risk = st.text(12);
  t.validation = lenient_list(st.text(13));
  t.affected_files = lenient_list(st.text(14));
  t.module = st.text(15);
  t.description = st.text(16);
  return t;
}

}  // namespace

// The counterpart of strict_list; no items are stored as [], which reads back as an empty list.
std::string encode_list(const std::vector<std::string>& items) { return dump_compact(Json(items)); }

EngineeringObjective read_objective(const db::Statement& st) {
  EngineeringObjective o;
  o.id = st.text(0);
  o.request = st.text(1);
  o.workspace_path = st.text(2);
  try {
    o.acceptance_criteria = strict_list(st.text(3));
  } catch (const Error& e) {
    throw Error("Conversion error from type Text at index: 3, " + std::string(e.what()));
  }
  o.created_at = st.text(4);
  return o;
}

// Nothing means there is no such row; a row that exists but cannot be read throws instead.
std::optional<EngineeringObjective> find_objective(db::Connection& c, const std::string& id) {
  auto st = c.prepare(std::string(kObjectiveSelect) + " WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return read_objective(st);
}

void insert_objective(db::Connection& c, const std::string& id, const std::string& request,
                      const std::string& workspace_path, const std::vector<std::string>& acceptance_criteria) {
  // created_at is left out so that the table's default sets it.
  c.prepare(
       "INSERT INTO engineering_objectives (id, request, workspace_path, acceptance_criteria) VALUES (?1, ?2, ?3, ?4)")
      .bind(1, id)
      .bind(2, request)
      .bind(3, workspace_path)
      .bind(4, encode_list(acceptance_criteria))
      .run();
}

std::vector<EngineeringTask> list_tasks_unlocked(db::Connection& c, const std::string& objective_id) {
  auto st = c.prepare(kTaskSelect);
  st.bind(1, objective_id);
  // A row that throws discards the tasks read before it, so callers do not see a partial list.
  std::vector<EngineeringTask> out;
  while (st.step()) out.push_back(read_task_row(st));
  return out;
}

}  // namespace bv::engineering::rows

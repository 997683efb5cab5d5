/*
 * Stores the outcomes of finished tasks as rows of learning_records and reads them back newest
 * first. record() passes its gate on role and setting, checks the outcome word, redacts and
 * shortens the long texts, and inserts one row under a fresh id. list_records() rebuilds the rows
 * as LearningRecord values, which to_json() shapes for the caller, and move_records() refiles rows
 * under another workspace path. No state is held here; everything goes through the connection
 * passed in.
 */
#include "learning/record.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/redact.hpp"
#include "core/utf8.hpp"
#include "models/prompts.hpp"
#include "store/db.hpp"

namespace bv::learning {
namespace {


// Cut after redaction, so a marker near the end may itself be cut short; the limits
// count characters, never bytes.
std::string redacted_within(std::string_view text, std::size_t max_chars) {
  // Redaction has to come first: a cut made before it could split a secret and leave a piece that
  // redact no longer recognises.
  return std::string(utf8::take_chars(redact::redact(text), max_chars));
}

}  // namespace

Json LearningRecord::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["objectiveId"] = or_null(objective_id);
  j["taskId"] = or_null(task_id);
  j["workspacePath"] = workspace_path;
  j["model"] = model;
  j["role"] = role;
  j["outcome"] = outcome;
  j["validation"] = validation;
  j["review"] = review;
  j["humanDecision"] = human_decision;
  j["promptVersion"] = prompt_version;
  j["summary"] = summary;
  j["createdAt"] = created_at;
  return j;
}

std::optional<std::string> record(db::Connection& conn, const settings::EngineSettings& settings,
                                  const TaskOutcome& outcome) {
  // This gate stands before the outcome check, so on another node, or with learning off, an
  // unknown outcome returns no id instead of throwing.
  if (settings.node_role != "owner" || !settings.continuous_learning) return std::nullopt;
  const std::string& o = outcome.outcome;
  if (o != "failed" && o != "accepted" && o != "rejected" && o != "corrected") throw Error(std::string(kUnknownOutcome));
  std::string id = ids::new_uuid();
  const std::string validation = redacted_within(outcome.validation, kMaxValidationChars);
  const std::string review = redacted_within(outcome.review, kMaxReviewChars);
  const std::string summary = redacted_within(outcome.summary, kMaxSummaryChars);
  // created_at is not among the inserted columns, so its value comes from the table. The prompt
  // fingerprint is taken at the time of storing, not from the outcome.
  conn.prepare(
          "INSERT INTO learning_records (id, objective_id, task_id, workspace_path, model, role, outcome, "
          "validation, review, human_decision, prompt_version, summary) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)")
      .bind(1, id)
      .bind(2, outcome.objective_id)
      .bind(3, outcome.task_id)
      .bind(4, outcome.workspace_path)
      .bind(5, outcome.model_id)
      .bind(6, outcome.role)
      .bind(7, o)
      .bind(8, validation)
      .bind(9, review)
      .bind(10, outcome.human_decision)
      .bind(11, prompts::fingerprint())
      .bind(12, summary)
      .run();
  return id;
}

std::vector<LearningRecord> list_records(db::Connection& conn, std::uint32_t limit) {
  // A limit of 0 becomes 1 and 900 becomes 500. The lower bound also means a caller cannot ask for
  // an empty list.
  const std::uint32_t clamped = std::clamp<std::uint32_t>(limit, 1, kMaxListedRecords);
  // Ordering by rowid follows insertion, so records that share a created_at still come in a
  // definite order.
  auto st = conn.prepare(
      "SELECT id, objective_id, task_id, workspace_path, model, role, outcome, validation, review, "
      "human_decision, prompt_version, summary, created_at FROM learning_records ORDER BY rowid DESC LIMIT ?1");
  st.bind(1, static_cast<std::int64_t>(clamped));
  std::vector<LearningRecord> out;
  while (st.step()) {
    // Filled by position: the 13 selected columns, 0 to 12, must stay in the order of
    // LearningRecord's fields, so a new field needs a change in both places.
    out.push_back(LearningRecord{st.text(0), st.opt_text(1), st.opt_text(2), st.text(3), st.text(4), st.text(5),
                                 st.text(6), st.text(7), st.text(8), st.text(9), st.text(10), st.text(11),
                                 st.text(12)});
  }
  return out;
}

std::uint64_t move_records(db::Connection& conn, const std::string& from, const std::string& to) {
  conn.prepare("UPDATE learning_records SET workspace_path = ?2 WHERE workspace_path = ?1").bind(1, from).bind(2, to).run();
  // Counts the rows of the statement just run, so it must be read before the connection runs
  // another one; with no match it is 0.
  return static_cast<std::uint64_t>(conn.changes());
}

}  // namespace bv::learning

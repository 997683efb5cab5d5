/*
 * Stores engineering events and reads them back. On the way in, `record_on` checks the kind,
 * redacts and shortens the summary and detail, inserts the row and returns it as the table holds
 * it. On the way out, both that read and `list` select the same columns and decode them with
 * `read_row`, so a caller sees the stored, possibly shortened values and not the ones it passed.
 */
#include "store/events.hpp"

#include <algorithm>

#include "core/ids.hpp"
#include "core/utf8.hpp"
#include "core/redact.hpp"

namespace bv::events {
namespace {

// `read_row` takes these by position, 0 to 6, so a change of order or a new column here must be
// matched there.
constexpr std::string_view kColumns = "id, objective_id, task_id, kind, summary, detail, created_at";


}  // namespace

Json EngineeringEvent::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["objectiveId"] = or_null(objective_id);
  j["taskId"] = or_null(task_id);
  j["kind"] = kind;
  j["summary"] = summary;
  j["detail"] = detail;
  j["createdAt"] = created_at;
  return j;
}

std::string stored_summary(std::string_view summary) {
  // Redaction first: a cut could otherwise split a secret and leave a part that no
  // longer matches its rule. Invalid UTF-8 is replaced so the stored text is always text.
  std::string redacted = redact::redact(utf8::lossy(summary));
  // Counted in characters, so the cut does not split a multi-byte one, and measured after
  // redaction, which can change the length.
  return std::string(utf8::take_chars(redacted, kMaxSummaryChars));
}

namespace {

// {"<key>": <the longest leading part of text that keeps the whole object within the
// detail limit>}. Escaping can make the object much longer than the text it holds.
std::string wrapped_within_limit(const char* key, std::string_view text) {
  auto wrap = [key](std::string_view part) {
    Json j = Json::object();
    j[key] = std::string(part);
    return dump_compact(j);
  };
  // Every character takes at least one byte in the output, so keeping more characters than the
  // byte limit could not fit; this bounds the search.
  std::string_view head = utf8::take_chars(text, kMaxDetailBytes);
  std::string whole = wrap(head);
  if (whole.size() <= kMaxDetailBytes) return whole;
  // Binary search on the number of characters kept.
  std::size_t lo = 0, hi = utf8::char_count(head);
  // `lo` characters are taken to fit and `hi` are known not to. If 6 of 10 fit, the tries are 5
  // (fits), 7 (too long) and 6 (fits), and the loop ends with `lo` at 6.
  while (lo + 1 < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (wrap(utf8::take_chars(head, mid)).size() <= kMaxDetailBytes)
      lo = mid;
    else
      hi = mid;
  }
  return wrap(utf8::take_chars(head, lo));
}

}  // namespace

// An oversized detail becomes an object whose "truncated" value is a string holding the start of
// the compact JSON. Cutting the JSON itself would leave a column that no longer parses; readers
// must expect this other shape.
std::string stored_detail(const Json& detail) {
  std::string redacted = dump_compact(redact::redact_strings(detail));
  if (redacted.size() > kMaxDetailBytes) return wrapped_within_limit("truncated", redacted);
  return redacted;
}

EngineeringEvent read_row(const db::Statement& row) {
  EngineeringEvent e;
  e.id = row.text(0);
  e.objective_id = row.opt_text(1);
  e.task_id = row.opt_text(2);
  e.kind = row.text(3);
  e.summary = row.text(4);
  e.detail = Json::parse(row.text(5), nullptr, /*allow_exceptions=*/false);
  // Text that does not parse, including the empty text of a NULL column, becomes JSON null, so one
  // bad row does not make a whole listing fail.
  if (e.detail.is_discarded()) e.detail = nullptr;
  e.created_at = row.text(6);
  return e;
}

// Works on the caller's connection, so the event can join a transaction already open there and be
// undone with it.
EngineeringEvent record_on(db::Connection& conn, const std::optional<std::string>& objective_id,
                           const std::optional<std::string>& task_id, std::string_view kind,
                           std::string_view summary, const Json& detail) {
  if (kind.empty() || kind.size() > kMaxKindBytes) throw Error("Invalid event kind");
  std::string summary_text = stored_summary(summary);
  std::string detail_text = stored_detail(detail);
  std::string id = ids::new_uuid();

  auto insert = conn.prepare(
      "INSERT INTO engineering_events (id, objective_id, task_id, kind, summary, detail) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  insert.bind(1, id).bind(2, objective_id).bind(3, task_id).bind(4, kind).bind(5, summary_text).bind(6, detail_text);
  insert.run();

  // `created_at` is not among the inserted columns, so its value is known only by reading the row
  // back.
  auto back = conn.prepare("SELECT " + std::string(kColumns) + " FROM engineering_events WHERE id = ?1");
  back.bind(1, id);
  if (!back.step()) throw Error("Query returned no rows");
  return read_row(back);
}

EngineeringEvent record(db::EngineDb& db, const std::optional<std::string>& objective_id,
                        const std::optional<std::string>& task_id, std::string_view kind, std::string_view summary,
                        const Json& detail) {
  return db.with(
      [&](db::Connection& c) { return record_on(c, objective_id, task_id, kind, summary, detail); });
}

std::vector<EngineeringEvent> list(db::Connection& conn, const std::optional<std::string>& objective_id,
                                   std::uint32_t limit) {
  limit = std::clamp<std::uint32_t>(limit, 1, kMaxListLimit);
  std::string sql = "SELECT " + std::string(kColumns) + " FROM engineering_events";
  // The parameters are numbered, so the limit is bound at 2 even when the objective filter and its
  // ?1 are left out.
  sql += objective_id ? " WHERE objective_id = ?1 ORDER BY rowid DESC LIMIT ?2" : " ORDER BY rowid DESC LIMIT ?2";
  auto st = conn.prepare(sql);
  if (objective_id) st.bind(1, *objective_id);
  st.bind(2, static_cast<std::int64_t>(limit));
  std::vector<EngineeringEvent> out;
  while (st.step()) out.push_back(read_row(st));
  // Descending order makes the limit keep the newest rows; reversing puts them oldest first. Of
  // rows 1 to 5 with limit 2, the query gives 5, 4 and the caller gets 4, 5.
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace bv::events

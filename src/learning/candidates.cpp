/*
 * Takes a proposed rule through a benchmark to an active owner rule. A candidate is one
 * rule_candidates row: proposing inserts it, a benchmark stores its figures and verdict as JSON,
 * and promotion copies name, kind and body into owner_rules as a new version. Promotion tests the
 * stored verdict and not the status column, so record_benchmark has to come first. Writers read
 * the row back by id, so the caller gets what the table holds.
 */
#include "learning/candidates.hpp"

#include <cmath>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "store/savepoint.hpp"

namespace bv::learning {
namespace {

// Stored as written here; anything else in the column (hand-edited, damaged) reads as
// no benchmark rather than failing the candidate.
std::optional<Json> parse_benchmark(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  Json v = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  // Any valid JSON gets through, even a bare 5 or an array, so readers must check the shape before
  // using a field.
  return v;
}

// JSON has no form for NaN or infinity, so such a rate is held as null.
Json rate(double r) { return std::isfinite(r) ? Json(r) : Json(nullptr); }

}  // namespace

Json RuleCandidate::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["kind"] = kind;
  j["name"] = name;
  j["body"] = body;
  j["sourceRecord"] = or_null(source_record);
  j["status"] = status;
  j["benchmark"] = benchmark ? *benchmark : Json(nullptr);
  j["createdAt"] = created_at;
  return j;
}

RuleCandidate propose_candidate(db::Connection& conn, std::string_view node_role, std::string_view kind,
                                std::string_view name, std::string_view body,
                                const std::optional<std::string>& source_record) {
  if (node_role != "owner") throw Error(std::string(kNotOwnerForCandidates));
  if (kind != "rule" && kind != "skill" && kind != "model_profile") throw Error(std::string(kBadCandidateKind));
  const std::string_view trimmed_name = text::trim(name);
  const std::string_view trimmed_body = text::trim(body);
  // Sizes are measured on the untrimmed text, so surrounding blanks count towards the limits, the
  // name in bytes and the body in characters. Emptiness is judged after trimming, so a body of
  // spaces alone is refused.
  if (name.size() > kMaxCandidateNameBytes || utf8::char_count(body) > kMaxCandidateBodyChars ||
      trimmed_name.empty() || trimmed_body.empty())
    throw Error(std::string(kBadCandidateText));
  if (redact::contains_secret(body)) throw Error(std::string(kCandidateSecret));
  const std::string id = ids::new_uuid();
  // Status and creation time are not bound here; they come from the table, which is why the row is
  // read back.
  conn.prepare("INSERT INTO rule_candidates (id, kind, name, body, source_record) VALUES (?1, ?2, ?3, ?4, ?5)")
      .bind(1, id)
      .bind(2, kind)
      .bind(3, trimmed_name)
      .bind(4, trimmed_body)
      .bind(5, source_record)
      .run();
  return get_candidate(conn, id);
}

RuleCandidate get_candidate(db::Connection& conn, const std::string& id) {
  try {
    auto st = conn.prepare(
        "SELECT id, kind, name, body, source_record, status, benchmark, created_at FROM rule_candidates "
        "WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) throw Error(std::string(kCandidateNotFound));
    return RuleCandidate{st.text(0), st.text(1),     st.text(2), st.text(3), st.opt_text(4),
                         st.text(5), parse_benchmark(st.opt_text(6)), st.text(7)};
  } catch (const Error&) {
    // Replaces any Error from the query as well as the missing row, so callers see the same
    // not-found sentence for both.
    throw Error(std::string(kCandidateNotFound));
  }
}

std::vector<RuleCandidate> list_candidates(db::Connection& conn) {
  std::vector<std::string> ids;
  {
    // Ids are gathered first so that this statement is finished before get_candidate prepares its
    // own for each row.
    auto st = conn.prepare("SELECT id FROM rule_candidates ORDER BY rowid DESC LIMIT ?1");
    st.bind(1, static_cast<std::int64_t>(kListedCandidates));
    while (st.step()) ids.push_back(st.text(0));
  }
  std::vector<RuleCandidate> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(get_candidate(conn, id));
  return out;
}

bool benchmark_passes(std::uint64_t runs, const std::vector<std::string>& regressions, double baseline_success,
                      double candidate_success) {
  // The margin absorbs floating-point rounding: a baseline of 0.8 passes against 0.7999999999 but
  // not against 0.79. Zero runs prove nothing and fail, and a NaN on either side makes the
  // comparison false.
  return runs != 0 && regressions.empty() && baseline_success <= candidate_success + 1e-9;
}

RuleCandidate record_benchmark(db::Connection& conn, const std::string& id, std::uint64_t runs,
                               const std::vector<std::string>& regressions, double baseline_success,
                               double candidate_success) {
  const bool passed = benchmark_passes(runs, regressions, baseline_success, candidate_success);
  // Keys in byte order, the order readers of the stored text rely on.
  Json benchmark = Json::object();
  benchmark["baselineSuccess"] = rate(baseline_success);
  benchmark["candidateSuccess"] = rate(candidate_success);
  benchmark["passed"] = passed;
  benchmark["regressions"] = regressions;
  benchmark["runs"] = runs;
  // An unknown id updates no row and raises no error here; get_candidate below then reports it as
  // not found. A repeated benchmark overwrites the earlier one.
  conn.prepare("UPDATE rule_candidates SET benchmark = ?1, status = ?2 WHERE id = ?3")
      .bind(1, dump_compact(benchmark))
      .bind(2, passed ? "benchmarked" : "rejected")
      .bind(3, id)
      .run();
  return get_candidate(conn, id);
}

OwnerRule promote(db::Connection& conn, const settings::EngineSettings& settings, const std::string& id,
                  Approval approval) {
  if (settings.node_role != "owner") throw Error(std::string(kTeamNeverPromotes));
  const RuleCandidate candidate = get_candidate(conn, id);
  // The column may hold JSON of another shape, so each check guards the next: a const lookup of a
  // missing key is undefined, and get<bool> throws on another type.
  const bool passing = candidate.benchmark && candidate.benchmark->is_object() &&
                       candidate.benchmark->contains("passed") && (*candidate.benchmark)["passed"].is_boolean() &&
                       (*candidate.benchmark)["passed"].get<bool>();
  if (!passing) throw Error(std::string(kNeedsPassingBenchmark));
  // A model profile needs explicit approval even with auto_promote on; a rule or skill passes with
  // either.
  if (candidate.kind == "model_profile") {
    if (approval != Approval::Explicit) throw Error(std::string(kProfileNeedsApproval));
  } else if (approval != Approval::Explicit && !settings.auto_promote) {
    throw Error(std::string(kAutoPromoteOff));
  }

  // A half-made promotion (a snapshot without its rule, old versions switched off with
  // no new one) would be worse than none.
  db::Savepoint whole(conn);
  // Must come before the updates below, so that it is taken while the old version is still active.
  snapshot(conn, "before promoting " + candidate.name);
  std::int64_t version = 1;
  {
    // Inactive versions count too, so numbers are not reused: with versions 1 and 3 stored the
    // next is 4, and with none MAX is null and the result is 1.
    auto st = conn.prepare("SELECT COALESCE(MAX(version), 0) + 1 FROM owner_rules WHERE name = ?1 AND kind = ?2");
    st.bind(1, candidate.name).bind(2, candidate.kind);
    if (st.step()) version = st.integer(0);
  }
  // Switching off all versions of this name and kind before the insert leaves the new one as the
  // only active one.
  conn.prepare("UPDATE owner_rules SET active = 0 WHERE name = ?1 AND kind = ?2")
      .bind(1, candidate.name)
      .bind(2, candidate.kind)
      .run();
  const std::string rule_id = ids::new_uuid();
  conn.prepare(
          "INSERT INTO owner_rules (id, kind, name, body, version, active, source) "
          "VALUES (?1, ?2, ?3, ?4, ?5, 1, 'promoted')")
      .bind(1, rule_id)
      .bind(2, candidate.kind)
      .bind(3, candidate.name)
      .bind(4, candidate.body)
      .bind(5, version)
      .run();
  conn.prepare("UPDATE rule_candidates SET status = 'promoted' WHERE id = ?1").bind(1, id).run();
  whole.release();

  // Matched by the new id, since older versions share the name and kind. The savepoint is already
  // released, so an error from here on does not undo the promotion.
  for (auto& rule : list_rules(conn, RuleFilter::All))
    if (rule.id == rule_id) return rule;
  throw Error(std::string(kPromotedRuleMissing));
}

}  // namespace bv::learning

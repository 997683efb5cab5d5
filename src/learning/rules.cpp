/*
 * Keeps the owner rules in a database table and moves them whole between that table, a JSON list
 * and stored snapshots. list_rules feeds the prompt text, the version tag and snapshot, while
 * write_rule_list and read_rule_list are the two directions of the JSON form, so their keys must
 * change together. A snapshot row holds that JSON, and rollback_last reads the newest one back
 * through restore_rules, which empties and refills the table under a savepoint.
 */
#include "learning/rules.hpp"

#include <limits>

#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/json_reader.hpp"
#include "core/text.hpp"
#include "store/savepoint.hpp"

namespace bv::learning {
namespace {

constexpr std::size_t kVersionDigits = 12;

OwnerRule rule_from_value(const nlohmann::json& v) {
  if (!v.is_object()) throw Error(json_reader::invalid_type(v, "struct OwnerRule"));
  OwnerRule r;
  r.id = json_reader::text_member(v, "id");
  r.kind = json_reader::text_member(v, "kind");
  r.name = json_reader::text_member(v, "name");
  r.body = json_reader::text_member(v, "body");
  const auto& version = json_reader::required_member(v, "version");
  // The JSON library stores a non-negative integer literal as unsigned, so 9223372036854775808
  // passes the integer test and would turn negative in the int64 conversion; the second test
  // refuses it. A literal such as 1.0 is a float and already fails the first.
  const bool fits = version.is_number_integer() &&
                    !(version.is_number_unsigned() &&
                      version.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!fits) throw Error(json_reader::invalid_type(version, "i64") + " for field `version`");
  r.version = version.get<std::int64_t>();
  const auto& active = json_reader::required_member(v, "active");
  if (!active.is_boolean()) throw Error(json_reader::invalid_type(active, "a boolean") + " for field `active`");
  r.active = active.get<bool>();
  r.source = json_reader::text_member(v, "source");
  r.created_at = json_reader::text_member(v, "createdAt");
  return r;
}

}  // namespace

Json OwnerRule::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["kind"] = kind;
  j["name"] = name;
  j["body"] = body;
  j["version"] = version;
  j["active"] = active;
  j["source"] = source;
  j["createdAt"] = created_at;
  return j;
}

std::vector<OwnerRule> list_rules(db::Connection& conn, RuleFilter filter) {
  // Binding 0 makes the first half of the WHERE true for every row, which switches the filter off;
  // binding 1 leaves the decision to the active column.
  auto st = conn.prepare(
      "SELECT id, kind, name, body, version, active, source, created_at FROM owner_rules "
      "WHERE (?1 = 0 OR active = 1) ORDER BY kind, name, version");
  st.bind(1, filter == RuleFilter::ActiveOnly ? 1 : 0);
  std::vector<OwnerRule> out;
  while (st.step()) {
    // Filled by position: the SELECT's columns, these indexes and the fields as OwnerRule declares
    // them must change together.
    out.push_back(OwnerRule{st.text(0), st.text(1), st.text(2), st.text(3), st.integer(4), st.integer(5) != 0,
                            st.text(6), st.text(7)});
  }
  return out;
}

namespace {

// An unreadable table reads as no rules: the worker prompt and the benchmark tag go on
// without them rather than failing a task.
std::vector<OwnerRule> active_or_none(db::Connection& conn) {
  try {
    return list_rules(conn, RuleFilter::ActiveOnly);
  } catch (const Error&) {
    return {};
  }
}

}  // namespace

std::string active_rules_text(db::Connection& conn) {
  std::vector<std::string> lines;
  for (const auto& r : active_or_none(conn)) {
    if (r.kind == "model_profile") continue;
    lines.push_back("- [" + r.kind + " " + r.name + " v" + std::to_string(r.version) + "] " + r.body);
  }
  return text::join(lines, "\n");
}

std::string rules_version(db::Connection& conn) {
  std::vector<std::string> parts;
  // The body is not hashed, so a text edited under the same version keeps its tag. A rule "tests"
  // at 3 and a skill "sql" at 1 give "skill:sql:1" after "rule:tests:3", joined by "|"; the
  // sorting in list_rules makes the tag independent of insertion order.
  for (const auto& r : active_or_none(conn)) parts.push_back(r.kind + ":" + r.name + ":" + std::to_string(r.version));
  return hash::sha256_hex(text::join(parts, "|")).substr(0, kVersionDigits);
}

std::string write_rule_list(const std::vector<OwnerRule>& rules) {
  Json list = Json::array();
  for (const auto& r : rules) list.push_back(r.to_json());
  return dump_compact(list);
}

std::vector<OwnerRule> read_rule_list(std::string_view text) {
  const auto value = json_reader::read(text, {.reject_duplicate_keys = true});
  if (!value.is_array()) throw Error(json_reader::invalid_type(value, "a sequence"));
  std::vector<OwnerRule> out;
  out.reserve(value.size());
  for (const auto& item : value) out.push_back(rule_from_value(item));
  return out;
}

std::string snapshot(db::Connection& conn, std::string_view label) {
  const std::string rules = write_rule_list(list_rules(conn, RuleFilter::All));
  std::string id = ids::new_uuid();
  conn.prepare("INSERT INTO rule_snapshots (id, label, rules) VALUES (?1, ?2, ?3)")
      .bind(1, id)
      .bind(2, label)
      .bind(3, rules)
      .run();
  return id;
}

void restore_rules(db::Connection& conn, const std::vector<OwnerRule>& rules) {
  db::Savepoint whole(conn);
  conn.exec("DELETE FROM owner_rules");
  auto insert = conn.prepare(
      "INSERT INTO owner_rules (id, kind, name, body, version, active, source, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  for (const auto& r : rules) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    insert.reset();
    insert.bind(1, r.id)
        .bind(2, r.kind)
        .bind(3, r.name)
        .bind(4, r.body)
        .bind(5, r.version)
        .bind(6, r.active ? 1 : 0)
        .bind(7, r.source)
        .bind(8, r.created_at)
        .run();
  }
  whole.release();
}

std::string rollback_last(db::Connection& conn, std::string_view node_role) {
  if (node_role != "owner") throw Error(std::string(kNotOwnerForSnapshots));
  std::string id, label, rules;
  {
    // Newest means last inserted, by rowid. The block ends the select's life before the same table
    // is written to below.
    auto st = conn.prepare("SELECT id, label, rules FROM rule_snapshots ORDER BY rowid DESC LIMIT 1");
    if (!st.step()) throw Error(std::string(kNoSnapshot));
    id = st.text(0);
    label = st.text(1);
    rules = st.text(2);
  }
  // Parsed before the savepoint opens, so a damaged snapshot throws while both tables are still
  // untouched.
  const std::vector<OwnerRule> list = read_rule_list(rules);
  // restore_rules nests its own savepoint in this one. The outer one ties the restore to the
  // removal of the snapshot, so a failed DELETE also brings the previous rules back.
  db::Savepoint whole(conn);
  restore_rules(conn, list);
  conn.prepare("DELETE FROM rule_snapshots WHERE id = ?1").bind(1, id).run();
  whole.release();
  return label;
}

}  // namespace bv::learning

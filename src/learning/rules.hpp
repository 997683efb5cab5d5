#pragma once
// The owner rules: versioned rules, skills and model profiles (table owner_rules), the
// snapshots a rollback returns to (table rule_snapshots), and the rule list, the JSON
// form both the snapshots and update packages carry. Every operation takes the engine
// connection already locked by its caller.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace bv::db {
class Connection;
}

namespace bv::learning {

inline constexpr std::string_view kNotOwnerForSnapshots = "Only the Owner Node manages rule snapshots";
inline constexpr std::string_view kNoSnapshot = "No snapshot to roll back to";

struct OwnerRule {
  std::string id;
  std::string kind;  // rule, skill or model_profile
  std::string name;
  std::string body;
  std::int64_t version = 1;
  bool active = true;
  std::string source;
  std::string created_at;

  // The IPC and rule-list object, its keys in declared order.
  Json to_json() const;
};

enum class RuleFilter { ActiveOnly, All };

// Ordered by kind, name (byte-wise) and version. Throws bv::Error with the database text.
std::vector<OwnerRule> list_rules(db::Connection& conn, RuleFilter filter);

// The active rules and skills as worker prompt lines, "- [kind name vN] body", joined
// by line feeds; model profiles never appear. Empty when there are none or the table
// cannot be read: it never fails.
std::string active_rules_text(db::Connection& conn);

// The first 12 hexadecimal digits of the SHA-256 of "kind:name:version" of every active
// rule, model profiles included, joined with "|". Never fails; an unreadable table
// counts as no rules.
std::string rules_version(db::Connection& conn);

// The compact rule list.
std::string write_rule_list(const std::vector<OwnerRule>& rules);

// Reads a rule list strictly: every object needs every key, none twice, `version`
// a JSON integer and `active` a JSON boolean; other keys are ignored and nothing but
// white space may follow the array. Throws bv::Error naming the fault ("missing field
// `createdAt`").
std::vector<OwnerRule> read_rule_list(std::string_view text);

// Stores every rule, active or not, as a new snapshot under `label`; returns its id.
// Throws bv::Error with the database text.
std::string snapshot(db::Connection& conn, std::string_view label);

// Replaces the whole rule table with `rules`, keeping their ids, versions, flags,
// sources and times. Whole or not at all: on a failure (two equal ids, a kind outside
// the known ones) the previous rules stay and the database text is thrown. Nests inside a
// caller's transaction.
void restore_rules(db::Connection& conn, const std::vector<OwnerRule>& rules);

// Restores the newest snapshot, whatever its label, consumes it and returns its label.
// Whole or not at all. Throws bv::Error: kNotOwnerForSnapshots unless `node_role` is
// "owner", kNoSnapshot, the reader's text for a damaged snapshot, or the database text.
std::string rollback_last(db::Connection& conn, std::string_view node_role);

}  // namespace bv::learning

#pragma once
// The exchange forms of the multi-file edit engine: edit operations as a model proposes
// them, and the prepared change set (with its per-file changes) that is stored while it
// waits for approval and later applied.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "exec/policy.hpp"

namespace bv::changeset {

// One edit operation on a workspace file, as the model proposes it. `path` is relative
// to the workspace; an `expected_hash` is the SHA-256 (hex) of the file as it was before
// the change set, so an edit made against an outdated read is refused. Operations apply
// in order, each to the file as the earlier ones left it.

// Replaces the one occurrence of `old_text`, which must occur exactly once.
struct Replace {
  std::string path;
  std::string old_text;
  std::string new_text;
  std::optional<std::string> expected_hash;
};

// Replaces lines `start_line` to `end_line` (1-based, inclusive) with `new_text`.
struct ReplaceRange {
  std::string path;
  std::uint64_t start_line = 0;
  std::uint64_t end_line = 0;
  std::string new_text;
  std::string expected_hash;
};

// Adds `content` as lines of its own right after the named symbol's source block.
struct InsertAfterSymbol {
  std::string path;
  std::string symbol;
  std::string content;
};

// Adds `content` as lines of its own right before the named symbol's source block.
struct InsertBeforeSymbol {
  std::string path;
  std::string symbol;
  std::string content;
};

// Makes a new file; one that exists is refused.
struct Create {
  std::string path;
  std::string content;
};

// Removes the file.
struct Delete {
  std::string path;
  std::string expected_hash;
};

// Moves the file to `to`, which must not exist; nothing is overwritten.
struct Move {
  std::string path;
  std::string to;
};

// Renames the identifier `old_name` to `new_name` throughout the file.
struct RenameSymbol {
  std::string path;
  std::string old_name;
  std::string new_name;
};

// Any one operation; operation_name gives its wire name.
using EditOp = std::variant<Replace, ReplaceRange, InsertAfterSymbol, InsertBeforeSymbol, Create, Delete, Move,
                            RenameSymbol>;

// Reads one operation from its flat JSON object. Throws bv::Error with one line naming
// the problem: a missing or duplicate field (by its first name), a type error, or an
// unknown "operation" value.
EditOp read_edit_op(const Json& value);

// The canonical operation name ("replace", ..., "move", "rename_symbol").
std::string_view operation_name(const EditOp& op);
const std::string& operation_path(const EditOp& op);

// One file of a change set, before and after.
struct PreparedChange {
  std::string path;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<std::string> before_hash;
  std::string after_hash;  // "deleted" when `after` is absent
  std::uint64_t added_lines = 0;
  std::uint64_t removed_lines = 0;

  Json to_json() const;
  static PreparedChange from_json(const Json& value);  // throws bv::Error
  bool operator==(const PreparedChange&) const = default;
};

struct ChangeSet {
  std::string id;
  std::string workspace;
  std::vector<PreparedChange> changes;
  policy::RiskAssessment risk;

  // A value built at run time: every object's keys in ascending byte order.
  Json to_json() const;
  static ChangeSet from_json(const Json& value);  // throws bv::Error
  bool operator==(const ChangeSet&) const = default;
};

inline constexpr std::string_view kDeleted = "deleted";

}  // namespace bv::changeset

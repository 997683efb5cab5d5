/*
 * Turns JSON into edit operations and takes prepared change sets to and from JSON, throwing
 * bv::Error at the first problem found. For an operation, the "operation" text picks a field list,
 * read_fields checks the flat object against it, and the values come back by position to fill the
 * matching struct, so the list and the struct's members must keep one order. Records go out
 * through a key-sorting map; on the way in, the required fields are found first and their types
 * checked afterwards.
 */
#include "changes/changeset.hpp"

#include <array>
#include <initializer_list>

#include "core/error.hpp"

namespace bv::changeset {
namespace {

[[noreturn]] void fail(const std::string& line) { throw Error(line); }

enum class Kind { Text, OptionalText, Line };

// A JSON integer that is not negative (no fraction, no exponent, no numeral in a string).
bool is_count(const Json& v) {
  // The parser stores 5 as unsigned, but a value built from a signed integer may be stored as
  // signed, so both forms pass. -1 fails the second test; 5.0 is a float and fails both.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

struct Field {
  std::vector<std::string_view> names;  // the first is the field's own name
  Kind kind;
};

// Used for the error text alone; the comparisons in read_edit_op decide what is accepted. A new
// operation has to be added in both places.
constexpr std::array<std::string_view, 9> kOperationNames = {
    "replace", "replace_range", "insert_after_symbol", "insert_before_symbol", "create",
    "delete",  "move",          "rename_file",         "rename_symbol"};

// The fields of one variant, read from a flat object. Values come back in field order;
// an absent optional field is null.
std::vector<Json> read_fields(const Json& object, const std::vector<Field>& fields) {
  // An empty slot means not seen yet, which differs from a slot holding JSON null: an optional
  // field given as null still counts as given.
  std::vector<std::optional<Json>> seen(fields.size());
  // Keys that no field lists, "operation" among them, are passed over.
  for (const auto& [key, value] : object.items()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      bool named = false;
      for (auto n : fields[i].names) named = named || n == key;
      if (!named) continue;
      // The names of one field share a slot, so `startLine` next to `start_line` is reported as
      // duplicate field `start_line`.
      if (seen[i]) fail("duplicate field `" + std::string(fields[i].names[0]) + "`");
      switch (fields[i].kind) {
        case Kind::Text:
          if (!value.is_string()) fail(invalid_type(value, "a string"));
          break;
        case Kind::OptionalText:
          if (!value.is_string() && !value.is_null()) fail(invalid_type(value, "a string"));
          break;
        case Kind::Line:
          if (!is_count(value)) fail(invalid_type(value, "u64"));
          break;
      }
      seen[i] = value;
      break;
    }
  }
  std::vector<Json> out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i]) {
      // Absence is judged only after the whole object was read, so a wrong type is reported ahead
      // of a missing field.
      if (fields[i].kind != Kind::OptionalText) fail("missing field `" + std::string(fields[i].names[0]) + "`");
      // The null holds the place, so that the value at i still belongs to fields[i] for the fields
      // that follow.
      out.emplace_back(nullptr);
    } else {
      out.push_back(*seen[i]);
    }
  }
  return out;
}

// A field read_fields has already checked to be text.
std::string field_text(const Json& v) { return v.get<std::string>(); }

const Field kPath{{"path"}, Kind::Text};

}  // namespace

EditOp read_edit_op(const Json& value) {
  if (!value.is_object()) fail(invalid_type(value, "an edit operation object"));
  auto it = value.find("operation");
  if (it == value.end()) fail("missing field `operation`");
  if (!it->is_string()) fail(invalid_type(*it, "a string"));
  const std::string name = it->get<std::string>();

  if (name == "replace") {
    auto f = read_fields(value, {kPath, {{"old_text"}, Kind::Text}, {{"new_text"}, Kind::Text},
                                 {{"expected_hash", "expectedHash"}, Kind::OptionalText}});
    Replace op{field_text(f[0]), field_text(f[1]), field_text(f[2]), std::nullopt};
    if (!f[3].is_null()) op.expected_hash = field_text(f[3]);
    return op;
  }
  if (name == "replace_range") {
    // The hash is required here, unlike in replace. The line numbers are checked for type only: 0,
    // or a start after the end, is passed on as given.
    auto f = read_fields(value, {kPath, {{"start_line", "startLine"}, Kind::Line}, {{"end_line", "endLine"}, Kind::Line},
                                 {{"new_text", "newText"}, Kind::Text},
                                 {{"expected_hash", "expectedHash"}, Kind::Text}});
    return ReplaceRange{field_text(f[0]), f[1].get<std::uint64_t>(), f[2].get<std::uint64_t>(), field_text(f[3]),
                        field_text(f[4])};
  }
  if (name == "insert_after_symbol" || name == "insert_before_symbol") {
    auto f = read_fields(value, {kPath, {{"symbol"}, Kind::Text}, {{"content"}, Kind::Text}});
    if (name == "insert_after_symbol") return InsertAfterSymbol{field_text(f[0]), field_text(f[1]), field_text(f[2])};
    return InsertBeforeSymbol{field_text(f[0]), field_text(f[1]), field_text(f[2])};
  }
  if (name == "create") {
    auto f = read_fields(value, {kPath, {{"content"}, Kind::Text}});
    return Create{field_text(f[0]), field_text(f[1])};
  }
  if (name == "delete") {
    auto f = read_fields(value, {kPath, {{"expected_hash", "expectedHash"}, Kind::Text}});
    return Delete{field_text(f[0]), field_text(f[1])};
  }
  // Both names give a Move, so an operation read as "rename_file" is called "move" by
  // operation_name.
  if (name == "move" || name == "rename_file") {
    auto f = read_fields(value, {kPath, {{"to", "newPath", "new_path"}, Kind::Text}});
    return Move{field_text(f[0]), field_text(f[1])};
  }
  if (name == "rename_symbol") {
    auto f = read_fields(value, {kPath, {{"old_name", "oldName", "from"}, Kind::Text},
                                 {{"new_name", "newName", "to"}, Kind::Text}});
    return RenameSymbol{field_text(f[0]), field_text(f[1]), field_text(f[2])};
  }
  std::string expected;
  for (auto n : kOperationNames) expected += (expected.empty() ? "`" : ", `") + std::string(n) + "`";
  fail("unknown variant " + dump_compact(*it) + ", expected one of " + expected);
}

std::string_view operation_name(const EditOp& op) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "replace", "replace_range", "insert_after_symbol", "insert_before_symbol",
      "create",  "delete",        "move",                "rename_symbol"};
  // index() is the alternative's position in EditOp, so kNames must follow the variant's order: a
  // Delete has index 5 and gives "delete". "rename_file" has no entry because it has no type of
  // its own.
  return kNames[op.index()];
}

const std::string& operation_path(const EditOp& op) {
  // The explicit return type makes the lambda hand back a reference into `op` instead of a copy;
  // it is valid only as long as `op` is.
  return std::visit([](const auto& o) -> const std::string& { return o.path; }, op);
}

// ---------------------------------------------------------------------------
// Records

namespace {

// Both records are values built at run time, so their keys are written sorted; the
// sorted map type gives that order for nested objects too.
using SortedJson = nlohmann::json;

SortedJson opt(const std::optional<std::string>& v) { return v ? SortedJson(*v) : SortedJson(nullptr); }

// An absent text is written as null, so each record has the same seven keys, in the order
// addedLines, after, afterHash, before, beforeHash, path, removedLines.
SortedJson change_value(const PreparedChange& c) {
  SortedJson j = SortedJson::object();
  j["path"] = c.path;
  j["before"] = opt(c.before);
  j["after"] = opt(c.after);
  j["beforeHash"] = opt(c.before_hash);
  j["afterHash"] = c.after_hash;
  j["addedLines"] = c.added_lines;
  j["removedLines"] = c.removed_lines;
  return j;
}

std::string text_of(const Json& v) {
  if (!v.is_string()) fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::uint64_t count_of(const Json& v) {
  if (!is_count(v)) fail(invalid_type(v, "u64"));
  return v.get<std::uint64_t>();
}

}  // namespace

Json PreparedChange::to_json() const { return Json(change_value(*this)); }

PreparedChange PreparedChange::from_json(const Json& value) {
  if (!value.is_object()) fail(invalid_type(value, "struct PreparedChange"));
  // Missing fields are named in declared order, so look them all up first.
  const Json& path = required_field(value, "path");
  const Json& after_hash = required_field(value, "afterHash");
  const Json& added = required_field(value, "addedLines");
  const Json& removed = required_field(value, "removedLines");
  PreparedChange c;
  // Types are checked only from here on: an object with a numeric path and no afterHash is
  // reported for the missing field, not for the wrong type.
  c.path = text_of(path);
  c.before = optional_text_field(value, "before");
  c.after = optional_text_field(value, "after");
  c.before_hash = optional_text_field(value, "beforeHash");
  c.after_hash = text_of(after_hash);
  c.added_lines = count_of(added);
  c.removed_lines = count_of(removed);
  return c;
}

Json ChangeSet::to_json() const {
  SortedJson j = SortedJson::object();
  j["id"] = id;
  j["workspace"] = workspace;
  SortedJson list = SortedJson::array();
  for (const auto& c : changes) list.push_back(change_value(c));
  j["changes"] = std::move(list);
  // Passing the assessment through the sorted map puts its own keys in order too.
  j["risk"] = SortedJson(risk.to_json());
  return Json(j);
}

ChangeSet ChangeSet::from_json(const Json& value) {
  if (!value.is_object()) fail(invalid_type(value, "struct ChangeSet"));
  const Json& id = required_field(value, "id");
  const Json& workspace = required_field(value, "workspace");
  const Json& changes = required_field(value, "changes");
  const Json& risk = required_field(value, "risk");
  ChangeSet cs;
  cs.id = text_of(id);
  cs.workspace = text_of(workspace);
  if (!changes.is_array()) fail(invalid_type(changes, "a sequence"));
  // The list keeps its order. The first change that cannot be read throws, and no partly filled
  // set is returned.
  for (const auto& c : changes) cs.changes.push_back(PreparedChange::from_json(c));
  cs.risk = policy::RiskAssessment::from_json(risk);
  return cs;
}

}  // namespace bv::changeset

/*
 * Checks how edit operations and change records are read from JSON and written back. read_edit_op
 * turns an object into one alternative of a variant, and ChangeSet and PreparedChange make the
 * trip in both directions. Refusals are compared by their message, so the wording of an error is
 * part of what these tests fix. Changing an alias, a field name or a message in the readers will
 * show up here.
 */
#include "changes/changeset.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace bv::changeset {
namespace {

// An empty result means that nothing was thrown, so an input that is wrongly accepted fails
// against the expected message. An exception of another type is not caught and fails the test by
// itself.
std::string read_error(const Json& v) {
  try {
    read_edit_op(v);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(EditOpReader, AliasesAndVariants) {
  // Each spelling of the target must yield the same Move, and operation_name then reports "move",
  // not the alias rename_file that was read.
  for (const char* key : {"to", "newPath", "new_path"}) {
    auto op = read_edit_op({{"operation", "rename_file"}, {"path", "src/old/place.ts"}, {key, "src/new/place.ts"}});
    ASSERT_TRUE(std::holds_alternative<Move>(op)) << key;
    EXPECT_EQ(std::get<Move>(op).path, "src/old/place.ts");
    EXPECT_EQ(std::get<Move>(op).to, "src/new/place.ts");
    EXPECT_EQ(operation_name(op), "move");
  }
  // Here `to` fills the new symbol name, while in a move it is a path: the operation decides what
  // a shared key means.
  auto r = read_edit_op({{"operation", "rename_symbol"}, {"path", "a.ts"}, {"from", "foo"}, {"to", "bar"}});
  EXPECT_EQ(std::get<RenameSymbol>(r).old_name, "foo");
  EXPECT_EQ(std::get<RenameSymbol>(r).new_name, "bar");

  auto rr = read_edit_op(Json::parse(
      R"({"operation":"replace_range","path":"a","startLine":0,"endLine":3,"newText":"x","expectedHash":"h"})"));
  EXPECT_EQ(std::get<ReplaceRange>(rr).start_line, 0u);
  EXPECT_EQ(std::get<ReplaceRange>(rr).end_line, 3u);

  // A null or absent hash is no hash for replace only; extra keys of other variants are ignored.
  for (const char* text : {R"({"operation":"replace","path":"a","old_text":"x","new_text":"y"})",
                           R"({"operation":"replace","path":"a","old_text":"x","new_text":"y","expected_hash":null})"}) {
    EXPECT_FALSE(std::get<Replace>(read_edit_op(Json::parse(text))).expected_hash) << text;
  }
  // The number 5 would be the wrong type for old_text in a replace; create never looks at that
  // key, so it does no harm.
  auto c = read_edit_op(Json::parse(R"({"operation":"create","path":"n","content":"c","old_text":5})"));
  EXPECT_EQ(std::get<Create>(c).content, "c");
}

// Two spellings of one field in the same object are refused even though each is valid alone, and
// the message uses the field's main name: `to` with `new_path` is reported as a duplicate `to`.
TEST(EditOpReader, Refusals) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"operation":"move","path":"a","to":"b","new_path":"c"})", "duplicate field `to`"},
      {R"({"operation":"rename_symbol","path":"a","from":"x","old_name":"y","to":"z"})", "duplicate field `old_name`"},
      {R"({"operation":"replace"})", "missing field `path`"},
      {R"({"operation":"delete","path":"a"})", "missing field `expected_hash`"},
      {R"({"operation":"replace_range","path":"a","start_line":1,"end_line":2,"new_text":""})",
       "missing field `expected_hash`"},
      {R"({"operation":"delete","path":"a","expected_hash":null})", "invalid type: null, expected a string"},
      {R"({"operation":"replace_range","path":"a","start_line":"3","end_line":4,"new_text":"","expected_hash":"h"})",
       "invalid type: string \"3\", expected u64"},
      {R"({"operation":"replace_range","path":"a","start_line":3.0,"end_line":4,"new_text":"","expected_hash":"h"})",
       "invalid type: floating point `3.0`, expected u64"},
      {R"({"operation":"replace_range","path":"a","start_line":-1,"end_line":4,"new_text":"","expected_hash":"h"})",
       "invalid type: integer `-1`, expected u64"},
      {R"({"operation":"replace_range","path":"a","start_line":3e0,"end_line":4,"new_text":"","expected_hash":"h"})",
       "invalid type: floating point `3.0`, expected u64"},
      {R"({"path":"a"})", "missing field `operation`"},
      {R"({"operation":"create","path":7,"content":"x"})", "invalid type: integer `7`, expected a string"},
  };
  // Numbers are judged after parsing: 3e0 has become a floating point value by then, so its
  // message says `3.0`, and a whole value does not make it acceptable as a line number.
  for (const auto& c : cases) EXPECT_EQ(read_error(Json::parse(c.json)), c.error) << c.json;
  const std::string unknown = read_error(Json::parse(R"({"operation":"Replace","path":"a"})"));
  // Only the beginning is compared, so the list of operations may grow after `replace`. The
  // capital R shows that names are case-sensitive.
  EXPECT_EQ(unknown.rfind("unknown variant \"Replace\", expected one of `replace`", 0), 0u) << unknown;
}

// One created and one deleted file, so each optional field is seen both set and empty. The created
// file has no `before` or hash for it; the deleted one has no `after`, and its after hash is the
// word "deleted".
ChangeSet sample() {
  ChangeSet cs;
  cs.id = "0b6f3c1e-3f0e-4a8e-9d1c-2f7b8a9c0d1e";
  cs.workspace = "/w";
  cs.changes.push_back({"new.txt", std::nullopt, "x\n", std::nullopt, "hash-x", 1, 0});
  cs.changes.push_back({"old.txt", "y\n", std::nullopt, "hash-y", "deleted", 0, 1});
  cs.risk = policy::RiskAssessment::make(policy::RiskLevel::R2, policy::CommandClass::ProjectWrite, "workspace_write",
                                         "Edits a project file");
  return cs;
}

TEST(ChangeSetRecord, WrittenSortedAndReadBack) {
  ChangeSet cs = sample();
  const std::string text = cs.to_json().dump();
  // Keys come out in alphabetical order, addedLines before after before afterHash, which keeps the
  // text stable. Empty optionals are written as null, not left out.
  EXPECT_EQ(text.rfind(R"({"changes":[{"addedLines":1,"after":"x\n","afterHash":"hash-x","before":null,)"
                       R"("beforeHash":null,"path":"new.txt","removedLines":0},)",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(R"("id":"0b6f3c1e-3f0e-4a8e-9d1c-2f7b8a9c0d1e","risk":{"capability":"workspace_write","class")"),
            std::string::npos)
      << text;
  EXPECT_EQ(ChangeSet::from_json(Json::parse(text)), cs);

  // Extra keys are ignored; missing ones are named in declared order; no snake_case aliases.
  Json extra = cs.to_json();
  extra["zzz"] = 1;
  EXPECT_EQ(ChangeSet::from_json(extra), cs);
  // Like read_error, but takes a callable, so it serves both from_json functions; an empty string
  // again means no throw.
  auto error_of = [](auto&& fn) {
    try {
      fn();
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  Json no_risk = cs.to_json();
  no_risk.erase("risk");
  EXPECT_EQ(error_of([&] { ChangeSet::from_json(no_risk); }), "missing field `risk`");
  Json change = Json::parse(R"({"path":"a","after_hash":"h","addedLines":0,"removedLines":0})");
  EXPECT_EQ(error_of([&] { PreparedChange::from_json(change); }), "missing field `afterHash`");
  change = Json::parse(R"({"path":"a","afterHash":"h","addedLines":0,"removedLines":0})");
  // `before` may be absent and reads as empty, while afterHash in the case above is required.
  EXPECT_FALSE(PreparedChange::from_json(change).before);
  // Line counts are unsigned, so a negative one is refused instead of wrapping round to a huge
  // number.
  change["addedLines"] = -1;
  EXPECT_EQ(error_of([&] { PreparedChange::from_json(change); }), "invalid type: integer `-1`, expected u64");
}

}  // namespace
}  // namespace bv::changeset

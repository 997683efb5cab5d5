/*
 * Runs change-set preparation against a real temporary workspace and compares either the exact
 * refusal text or the prepared result. Lists of JSON operations are parsed, handed to prepare and
 * folded into one outcome, so a table row can name an error or inspect the resulting ChangeSet.
 * The fixture builds the files, folders and symbolic links that the rows refer to, and the rows of
 * the big table share that one tree. This works only while preparation leaves the disk alone,
 * since a row that wrote something could change the result of later rows. The last test calls the
 * identifier and line-ending helpers directly, without a workspace.
 */
#include "changes/prepare.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/error.hpp"
#include "core/hash.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace bv::changeset {
namespace {

std::string sha(const std::string& s) { return hash::sha256_hex(s); }

// Takes its argument by value and changes the copy. The cast to unsigned char is needed because
// std::toupper is undefined for negative values other than EOF, which a plain char above 127 can
// be.
std::string text_upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Holds either a prepared set with an empty error, or no set and the text of the Error. A row that
// expects success therefore compares its error with the empty string.
struct Outcome {
  std::optional<ChangeSet> set;
  std::string error;
};

// Parsing happens before the try block, so an exception from read_edit_op escapes and fails the
// test instead of turning into an expected message. Only an Error thrown by prepare is translated;
// other exception types pass through as well.
Outcome run(const fs::path& ws, const std::vector<Json>& ops) {
  std::vector<EditOp> list;
  for (const auto& o : ops) list.push_back(read_edit_op(o));
  try {
    return {prepare(ws.string(), list), ""};
  } catch (const Error& e) {
    return {std::nullopt, e.what()};
  }
}

// EXPECT_EQ reports a wrong count but does not stop, so at(0) is used: on an empty set it throws
// instead of reading past the end. The returned reference points into cs and is valid only as long
// as cs is.
const PreparedChange& only(const ChangeSet& cs) {
  EXPECT_EQ(cs.changes.size(), 1u);
  return cs.changes.at(0);
}

// GoogleTest constructs a new fixture for each TEST_F, so the tests do not see each other's files.
// Within EdgeCases the tree is built once for the whole table; text changed here has to be matched
// in the rows that use it.
class Prepare : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(ws());
    fs::create_directories(tmp_ / "outside");
    put("a.txt", "one\ntwo\nthree\n");
    // The same line twice makes old_text ambiguous: "x = 1" is found 2 times, and the edit is
    // refused rather than applied to the first match.
    put("twice.txt", "x = 1\nx = 1\n");
    // Lets a row search with plain line feeds: "alpha\nbeta" matches across the CRLF, and the
    // replacement "A\nB" is written back as A, CRLF, B, so the file keeps one style of line
    // ending.
    put("crlf.txt", "alpha\r\nbeta\r\ngamma\r\n");
    // Replacing "\n5\n" by the lines five and FIVE counts as 2 added and 1 removed, because the
    // unchanged lines on both sides do not count. The line feeds in old_text also pin the match to
    // a whole line.
    put("ten.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
    // Also serves the row that only turns its line feed into CRLF: the bytes differ, so the file
    // counts as changed, yet 0 lines are added and 0 removed.
    put("b.txt", "bee\n");
    // Mixes whole-word uses of foo with foo_bar and $foo. Renaming foo to bar must change three
    // places and leave those two alone, since underscore and dollar sign belong to identifiers.
    put("sym.js", "foo foo_bar $foo foo(foo)\n");
    // The comment directly above foo belongs to the symbol: inserting before foo puts the new
    // text, followed by a blank line, above the comment and not between comment and function.
    put("lib.js", "// about foo\nfunction foo() {\n  return 1;\n}\n\nfunction bar() {}\n");
    // The file does contain foo, so the refusal of a symbol edit can only come from the file type
    // and not from a missing symbol.
    put("notes.unknownext", "foo\n");
    // Makes the folder sub exist, so that sub/../a.txt resolves to a.txt on disk. The row using
    // that path shows that one file cannot be edited under two spellings in the same set.
    put("sub/inner.txt", "inner\n");
    put(".git/config", "[core]\n");
    put("keys/readme", "k\n");
    tmp_.write("outside/secret.txt", "s\n");
    // A path such as outlink/new.txt looks as if it lies inside the workspace; only following the
    // folder link shows that it leads out of it.
    fs::create_directory_symlink(tmp_ / "outside", ws() / "outlink");
    // A link may be created without its target. As a create target this name must count as taken,
    // although a check that follows the link would find nothing there.
    fs::create_symlink(ws() / "missing-target", ws() / "dangling.txt");
    // The relative target is resolved from the folder of the link, so this leads to a.txt inside
    // the workspace. It is still refused, because the edited entry itself has to be a regular
    // file.
    fs::create_symlink("a.txt", ws() / "link.txt");
    // Differs from link.txt only in where it points, and gets the message about leaving the
    // workspace, not the one about regular files.
    fs::create_symlink(tmp_ / "outside/secret.txt", ws() / "leak.txt");
  }
  // The workspace is a subfolder of the temporary folder, which leaves room for the sibling folder
  // outside that the escaping links lead to.
  fs::path ws() const { return tmp_ / "ws"; }
  void put(const std::string& rel, const std::string& text) { tmp_.write("ws/" + rel, text); }

  test::TempDir tmp_;
};

Json op(const char* json) { return Json::parse(json); }

TEST_F(Prepare, EdgeCases) {
  const std::string h_a = sha("one\ntwo\nthree\n");
  struct Case {
    std::string name;
    std::vector<Json> ops;
    std::string error;  // empty: prepared
    // Left out in rows that expect an error or have nothing more to inspect. It is then an empty
    // std::function, which would throw if called, so the loop tests it first.
    std::function<void(const ChangeSet&)> check;
  };
  std::vector<Json> creates41;
  for (int i = 0; i < 41; ++i)
    creates41.push_back({{"operation", "create"}, {"path", "n" + std::to_string(i)}, {"content", "x"}});
  // Drops only the last entry, so the two lists sit on either side of the limit: 40 operations
  // pass and 41 fail.
  std::vector<Json> creates40(creates41.begin(), creates41.end() - 1);
  // One byte above the limit. It serves both as the content of a new file and as replacement text,
  // which lead to different messages.
  std::string big(kMaxFileBytes + 1, 'x');

  std::vector<Case> cases = {
      {"no operations", {}, "A change set needs 1 to 40 operations"},
      {"41 operations", creates41, "A change set needs 1 to 40 operations"},
      {"40 operations", creates40, "", [](const ChangeSet& cs) { EXPECT_EQ(cs.changes.size(), 40u); }},
      {"./ prefix names the same entry",
       {op(R"({"operation":"replace","path":"././a.txt","old_text":"one","new_text":"1"})"),
        op(R"({"operation":"replace","path":" a.txt ","old_text":"two","new_text":"2"})")},
       "",
       [](const ChangeSet& cs) { EXPECT_EQ(*only(cs).after, "1\n2\nthree\n"); EXPECT_EQ(only(cs).path, "a.txt"); }},
      {"blank path", {op(R"({"operation":"create","path":" ","content":"x"})")},
       "Edit path must contain 1 to 1024 characters"},
      {"two occurrences", {op(R"({"operation":"replace","path":"twice.txt","old_text":"x = 1","new_text":"y"})")},
       "twice.txt: old_text must occur exactly once (found 2); include more surrounding lines"},
      {"line feeds match a CRLF file",
       {op(R"({"operation":"replace","path":"crlf.txt","old_text":"alpha\nbeta","new_text":"A\nB"})")},
       "",
       [](const ChangeSet& cs) { EXPECT_EQ(*only(cs).after, "A\r\nB\r\ngamma\r\n"); }},
      {"hash with white space passes",
       {{{"operation", "replace"}, {"path", "a.txt"}, {"old_text", "one"}, {"new_text", "1"},
         {"expected_hash", "  " + h_a + "\n"}}},
       ""},
      {"upper-case hash fails",
       {{{"operation", "delete"}, {"path", "a.txt"}, {"expected_hash", text_upper(h_a)}}},
       "a.txt changed since the model read it (hash mismatch); refresh context and regenerate the edit"},
      {"range end on the final empty element",
       {{{"operation", "replace_range"}, {"path", "a.txt"}, {"start_line", 3}, {"end_line", 4},
         {"new_text", "last"}, {"expected_hash", h_a}}},
       "",
       [](const ChangeSet& cs) { EXPECT_EQ(*only(cs).after, "one\ntwo\nlast"); }},
      {"range beyond the elements",
       {{{"operation", "replace_range"}, {"path", "a.txt"}, {"start_line", 1}, {"end_line", 5},
         {"new_text", ""}, {"expected_hash", h_a}}},
       "a.txt: line range 1-5 is outside the file (4 lines)"},
      {"range start 0",
       {{{"operation", "replace_range"}, {"path", "a.txt"}, {"start_line", 0}, {"end_line", 1},
         {"new_text", ""}, {"expected_hash", h_a}}},
       "a.txt: line range 0-1 is outside the file (4 lines)"},
      {"empty range text removes the lines",
       {{{"operation", "replace_range"}, {"path", "a.txt"}, {"start_line", 2}, {"end_line", 3},
         {"new_text", ""}, {"expected_hash", h_a}}},
       "",
       [](const ChangeSet& cs) { EXPECT_EQ(*only(cs).after, "one\n"); }},
      {"range text with its line feed",
       {{{"operation", "replace_range"}, {"path", "a.txt"}, {"start_line", 2}, {"end_line", 3},
         {"new_text", "x\n"}, {"expected_hash", h_a}}},
       "",
       [](const ChangeSet& cs) { EXPECT_EQ(*only(cs).after, "one\nx\n"); }},
      {"insert after a symbol",
       {op(R"({"operation":"insert_after_symbol","path":"lib.js","symbol":"foo","content":"function baz() {}\n\n"})")},
       "",
       [](const ChangeSet& cs) {
         // The inserted text brings its own two line feeds, and the result still has exactly one
         // blank line on each side of baz.
         EXPECT_EQ(*only(cs).after,
                   "// about foo\nfunction foo() {\n  return 1;\n}\n\nfunction baz() {}\n\nfunction bar() {}\n");
       }},
      {"insert before a symbol with its comment",
       {op(R"({"operation":"insert_before_symbol","path":"lib.js","symbol":"foo","content":"const x = 1;"})")},
       "",
       [](const ChangeSet& cs) { EXPECT_EQ(only(cs).after->rfind("const x = 1;\n\n// about foo\n", 0), 0u); }},
      {"symbol not found",
       {op(R"({"operation":"insert_after_symbol","path":"lib.js","symbol":"nope","content":"x"})")},
       "lib.js: symbol nope was not found"},
      {"symbol edit on an unknown file type",
       {op(R"({"operation":"insert_after_symbol","path":"notes.unknownext","symbol":"foo","content":"x"})")},
       "notes.unknownext: symbol edits are not supported for this file type"},
      {"create then replace",
       {op(R"({"operation":"create","path":"new/n.txt","content":"hello\n"})"),
        op(R"({"operation":"replace","path":"new/n.txt","old_text":"hello","new_text":"bye"})")},
       "",
       [](const ChangeSet& cs) {
         // The before side describes the file as it was ahead of the whole set, not between two
         // operations. The path did not exist then, so there is no old text, no old hash and no
         // removed line.
         EXPECT_FALSE(only(cs).before);
         EXPECT_FALSE(only(cs).before_hash);
         EXPECT_EQ(only(cs).removed_lines, 0u);
         EXPECT_EQ(*only(cs).after, "bye\n");
       }},
      {"create then delete",
       {op(R"({"operation":"create","path":"n.txt","content":"hello\n"})"),
        {{"operation", "delete"}, {"path", "n.txt"}, {"expected_hash", sha("hello\n")}}},
       "n.txt changed since the model read it (hash mismatch); refresh context and regenerate the edit"},
      {"delete then create",
       {{{"operation", "delete"}, {"path", "a.txt"}, {"expected_hash", h_a}},
        op(R"({"operation":"create","path":"a.txt","content":"fresh\n"})")},
       "",
       [](const ChangeSet& cs) { EXPECT_TRUE(only(cs).before); EXPECT_EQ(*only(cs).after, "fresh\n"); }},
      {"deletion",
       {{{"operation", "delete"}, {"path", "a.txt"}, {"expected_hash", h_a}}},
       "",
       [](const ChangeSet& cs) {
         // A deleted file has no content to hash, so the field holds this word in place of a
         // digest.
         EXPECT_EQ(only(cs).after_hash, "deleted");
         EXPECT_EQ(only(cs).added_lines, 0u);
         EXPECT_EQ(only(cs).removed_lines, 3u);
       }},
      {"move onto an untouched file", {op(R"({"operation":"move","path":"a.txt","to":"b.txt"})")},
       "b.txt: already exists"},
      {"move onto a touched file",
       {op(R"({"operation":"replace","path":"b.txt","old_text":"bee","new_text":"B"})"),
        op(R"({"operation":"move","path":"a.txt","to":"b.txt"})")},
       "b.txt already exists; moves never overwrite"},
      {"move into a new folder",
       {op(R"({"operation":"move","path":"a.txt","to":"moved/a.txt"})")},
       "",
       [](const ChangeSet& cs) {
         // The fatal form is needed because the lines below index into the vector. Inside a lambda
         // it only returns from the lambda, and the loop goes on with the next row.
         ASSERT_EQ(cs.changes.size(), 2u);
         // A move is reported as two changes, first the deletion of the old path and then a new
         // file at the target, whose folder need not exist yet.
         EXPECT_EQ(cs.changes[0].after_hash, "deleted");
         EXPECT_EQ(cs.changes[1].path, "moved/a.txt");
         EXPECT_FALSE(cs.changes[1].before);
       }},
      {"move to itself", {op(R"({"operation":"move","path":"a.txt","to":"./a.txt"})")},
       "a.txt: move needs a different target path"},
      {"rename symbol",
       {op(R"({"operation":"rename_symbol","path":"sym.js","old_name":"foo","new_name":"bar"})")},
       "",
       [](const ChangeSet& cs) { EXPECT_EQ(*only(cs).after, "bar foo_bar $foo bar(bar)\n"); }},
      {"rename symbol absent",
       {op(R"({"operation":"rename_symbol","path":"sym.js","old_name":"zed","new_name":"bar"})")},
       "sym.js: symbol zed was not found"},
      {"rename to an invalid identifier",
       {op(R"({"operation":"rename_symbol","path":"sym.js","old_name":"foo","new_name":"1x"})")},
       "sym.js: rename_symbol needs two different valid identifiers"},
      {"net no-op",
       {op(R"({"operation":"replace","path":"a.txt","old_text":"one","new_text":"1"})"),
        op(R"({"operation":"replace","path":"a.txt","old_text":"1","new_text":"one"})")},
       "The change set does not change any file"},
      {"line counts",
       {op(R"({"operation":"replace","path":"ten.txt","old_text":"\n5\n","new_text":"\nfive\nFIVE\n"})")},
       "",
       [](const ChangeSet& cs) { EXPECT_EQ(only(cs).added_lines, 2u); EXPECT_EQ(only(cs).removed_lines, 1u); }},
      {"line endings only",
       {op(R"({"operation":"replace","path":"b.txt","old_text":"bee\n","new_text":"bee\r\n"})")},
       "",
       [](const ChangeSet& cs) { EXPECT_EQ(only(cs).added_lines, 0u); EXPECT_EQ(only(cs).removed_lines, 0u); }},
      {"highest risk wins",
       {op(R"({"operation":"replace","path":"a.txt","old_text":"one","new_text":"1"})"),
        op(R"({"operation":"create","path":".npmrc","content":"x"})"),
        op(R"({"operation":"replace","path":"b.txt","old_text":"bee","new_text":"B"})")},
       "",
       [](const ChangeSet& cs) { EXPECT_EQ(cs.risk.level, policy::RiskLevel::R4); }},
      {"equal risk keeps the first",
       {op(R"({"operation":"replace","path":"a.txt","old_text":"one","new_text":"1"})"),
        {{"operation", "delete"}, {"path", "b.txt"}, {"expected_hash", sha("bee\n")}}},
       "",
       [](const ChangeSet& cs) { EXPECT_EQ(cs.risk.capability, "workspace_write"); }},
      {"too large result",
       {{{"operation", "replace"}, {"path", "b.txt"}, {"old_text", "bee"}, {"new_text", big}}},
       "b.txt: result exceeds 256 KB"},
      {"too large new file", {{{"operation", "create"}, {"path", "big.txt"}, {"content", big}}},
       "big.txt: new file must contain 1 byte to 256 KB"},
      // Escapes and protected places.
      {"parent path", {op(R"({"operation":"create","path":"../x","content":"x"})")},
       "../x is outside the active workspace; the edit engine only writes inside it"},
      {"absolute path", {{{"operation", "create"}, {"path", "/tmp/x"}, {"content", "x"}}},
       "/tmp/x is outside the active workspace; the edit engine only writes inside it"},
      {"git internals", {op(R"({"operation":"replace","path":".git/config","old_text":"core","new_text":"x"})")},
       ".git/config: reading secret or Git internals is not allowed"},
      {"env file", {op(R"({"operation":"create","path":".env.local","content":"x"})")},
       ".env.local: sensitive locations (.git, .env, keys) cannot be written"},
      {"private key", {op(R"({"operation":"create","path":"keys/id_rsa","content":"x"})")},
       "keys/id_rsa: sensitive locations (.git, .env, keys) cannot be written"},
      {"folder link leading outside", {op(R"({"operation":"create","path":"outlink/new.txt","content":"x"})")},
       "outlink/new.txt is outside the active workspace; the edit engine only writes inside it"},
      {"dangling link as create target", {op(R"({"operation":"create","path":"dangling.txt","content":"x"})")},
       "dangling.txt: already exists"},
      {"file that is a link", {op(R"({"operation":"replace","path":"link.txt","old_text":"one","new_text":"1"})")},
       "link.txt: target is not a regular file"},
      {"link to a file outside", {op(R"({"operation":"replace","path":"leak.txt","old_text":"s","new_text":"1"})")},
       "leak.txt is outside the active workspace; the edit engine only writes inside it"},
      {"one file under two names",
       {op(R"({"operation":"replace","path":"sub/inner.txt","old_text":"inner","new_text":"1"})"),
        op(R"({"operation":"replace","path":"a.txt","old_text":"one","new_text":"1"})"),
        op(R"({"operation":"replace","path":"sub/../a.txt","old_text":"two","new_text":"2"})")},
       "sub/../a.txt: another path in this change set names the same file"},
      {"missing file", {op(R"({"operation":"delete","path":"nope.txt","expected_hash":"x"})")},
       "nope.txt: could not read workspace: No such file or directory"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to each failure reported in this pass, including those raised inside its
    // check function.
    SCOPED_TRACE(c.name);
    Outcome out = run(ws(), c.ops);
    EXPECT_EQ(out.error, c.error);
    // When prepare refuses a row that should pass, there is no set to inspect, and the mismatch of
    // the messages above is the only failure reported.
    if (out.set && c.check) c.check(*out.set);
  }
}

// Covers files that are already unacceptable on disk, before any edit. The size rows in the table
// above concern the result of an edit or new content, and their messages differ.
TEST_F(Prepare, LargeAndBinaryFilesAreRefused) {
  put("huge.txt", std::string(kMaxFileBytes + 1, 'a'));
  // The length is passed explicitly because the literal contains a zero byte, at which the
  // constructor without a length would stop. The byte 0xff can never occur in valid UTF-8.
  put("bin.dat", std::string("\xff\xfe\x00", 3));
  EXPECT_EQ(run(ws(), {op(R"({"operation":"replace","path":"huge.txt","old_text":"a","new_text":"b"})")}).error,
            "huge.txt exceeds the 256 KB edit limit");
  EXPECT_EQ(run(ws(), {op(R"({"operation":"replace","path":"bin.dat","old_text":"a","new_text":"b"})")}).error,
            "bin.dat: stream did not contain valid UTF-8");
  // Preparation never writes.
  EXPECT_FALSE(fs::exists(ws() / "n0"));
}

TEST(PrepareHelpers, IdentifiersAndRenames) {
  EXPECT_TRUE(is_identifier("_x$1"));
  // Letters outside ASCII count as identifier characters, though each takes more than one byte in
  // UTF-8.
  EXPECT_TRUE(is_identifier("größe"));
  EXPECT_TRUE(is_identifier("x٣"));  // Arabic-Indic digit is Numeric
  EXPECT_FALSE(is_identifier("1x"));
  EXPECT_FALSE(is_identifier(""));
  // Together with the empty string this pins both ends of the length rule: 201 characters are too
  // many.
  EXPECT_FALSE(is_identifier(std::string(201, 'a')));
  EXPECT_FALSE(is_identifier("a-b"));
  // Unicode word characters are part of an identifier; one separator serves two matches.
  EXPECT_EQ(*rename_identifier("foo éfoo fooé foo,foo", "foo", "bar"), "bar éfoo fooé bar,bar");
  // The name is the whole text here, so the start and the end of the text have to count as word
  // boundaries.
  EXPECT_EQ(*rename_identifier("foo", "foo", "x"), "x");
  // With no whole-word match the result is an empty optional, not the unchanged text, so a caller
  // can tell that the symbol is absent.
  EXPECT_FALSE(rename_identifier("foo_x", "foo", "x"));
  // The first argument supplies the line-ending style and the second is the text converted to it.
  EXPECT_EQ(normalize_newlines("a\r\nb", "x\ny"), "x\r\ny");
  EXPECT_EQ(normalize_newlines("a\nb", "x\ny"), "x\ny");
  // Text that already contains a CRLF stays as it is, even its lone line feed at the end;
  // converting it blindly could turn "\r\n" into "\r\r\n".
  EXPECT_EQ(normalize_newlines("a\r\nb", "x\r\ny\n"), "x\r\ny\n");
}

}  // namespace
}  // namespace bv::changeset

/*
 * Feeds literal model replies to parse_worker_output and checks what comes back: either a parsed
 * value or the exact refusal sentence. A refusal travels as a thrown Error, which one helper turns
 * into a string so that whole tables of replies can be compared. The remaining tests inspect the
 * parsed fields for trimming, size caps and alias spellings. The worker prompt's own example goes
 * through the same parser, so a change to the prompt's format or to the parser can fail here.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/worker_output.hpp"
#include "models/prompts.hpp"

namespace bv::scheduler {
namespace {

// Maps a reply to its error sentence, with an empty string meaning it was accepted. An exception
// that is not an Error passes through and fails the test.
std::string refusal(const std::string& reply) {
  try {
    parse_worker_output(reply);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Builds an array of n valid commands, numbered gen0 to gen(n-1). `extra` is pasted before the
// closing bracket, so it must bring its own leading comma when n is above zero.
std::string commands_json(int n, const std::string& extra = "") {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"program":"npm","args":["run","gen)" + std::to_string(i) + R"("]})";
  return s + extra + "]";
}

TEST(WorkerOutput, RefusalsAndAcceptance) {
  const std::string none = "The worker returned no edits, file requests or commands.";
  struct Case {
    const char* name;
    std::string reply;
    std::string refusal;  // empty: accepted
  };
  // Some rows pin less obvious choices. A blank requested path is still accepted, while a blank
  // program leaves nothing and is refused. The malformed sixth command is refused although only
  // five commands are ever kept, so the cap does not hide it.
  const std::vector<Case> cases = {
      {"prose around one object", "Here: {\"requestFiles\":[\"a.ts\"]} done", ""},
      {"no complete object", "Sure: {\"edits\": [", "Response contained no complete JSON object"},
      {"summary and a memory update only",
       R"({"summary":"s","memoryUpdates":[{"kind":"decision","title":"t","body":"b"}]})", none},
      {"only a blank requested path", R"({"requestFiles":["   "]})", ""},
      {"edit as a string", R"({"edits":["replace a with b"]})", "Each edit must be an object"},
      {"PATCH in type", R"({"edits":[{"type":"PATCH","path":"a"}]})",
       "Unified patches are not accepted; use replace with exact old_text"},
      {"move is not offered", R"({"edits":[{"op":"move","path":"a","to":"b"}]})", "Unknown edit operation 'move'"},
      {"rename_symbol is not offered", R"({"edits":[{"operation":"rename_symbol","path":"a"}]})",
       "Unknown edit operation 'rename_symbol'"},
      {"neither old text nor content", R"({"edits":[{"path":"a"}]})", "Unknown edit operation ''"},
      {"replace without new text", R"({"edits":[{"operation":"replace","path":"a","old_text":"x"}]})",
       "Invalid replace edit: missing field `new_text`"},
      {"command without a program", R"({"commands":[{"args":["x"]}]})", "Invalid command: missing field `program`"},
      {"a sixth command that does not decode", R"({"commands":)" + commands_json(5, R"(,{"program":7})") + "}",
       "Invalid command: invalid type: integer `7`, expected a string"},
      {"blank program dropped, nothing left", R"({"commands":[{"program":"  "}]})", none},
      {"memory update without title skipped",
       R"({"requestFiles":["a"],"memoryUpdates":[{"kind":"decision","body":"b"}]})", ""},
      {"edits not an array", R"({"edits":{"path":"a"},"requestFiles":["a"]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.reply), c.refusal);
  }
}

TEST(WorkerOutput, RequestedFilesTrimmedInOrderAndBounded) {
  // Both spellings of the key contribute, the camelCase one first; repeated "./" prefixes and
  // outer spaces go, and the number 5 is skipped.
  auto out = parse_worker_output(R"({"requestFiles":["./src/a.ts"],"request_files":[" ././src/b.ts ", 5]})");
  EXPECT_EQ(out.requested_files, (std::vector<std::string>{"src/a.ts", "src/b.ts"}));

  std::string nine = "[";
  std::string notes = "[";
  // Both arrays stay open here; their closing brackets are added when the reply is put together.
  for (int i = 0; i < 9; ++i) {
    nine += std::string(i ? "," : "") + "\"f" + std::to_string(i) + "\"";
    notes += std::string(i ? "," : "") + R"({"kind":"decision","title":"t)" + std::to_string(i) + R"(","body":"b"})";
  }
  out = parse_worker_output(R"({"requestFiles":)" + nine + "],\"commands\":" + commands_json(6) +
                            ",\"memory_updates\":" + notes + "]}");
  // Nine paths go in and the first eight stay, so the last is f7. The size is asserted first
  // because back() on an empty vector is undefined.
  ASSERT_EQ(out.requested_files.size(), 8u);
  EXPECT_EQ(out.requested_files.back(), "f7");
  ASSERT_EQ(out.commands.size(), 5u);
  EXPECT_EQ(out.commands.back().args, (std::vector<std::string>{"run", "gen4"}));
  ASSERT_EQ(out.memory_updates.size(), 8u);
  EXPECT_EQ(out.memory_updates.back().title, "t7");
}

TEST(WorkerOutput, EditsNormaliseAliasesAndOperations) {
  auto out = parse_worker_output(R"({"summary":"  fix it ","edits":[
      {"file":"a.ts","oldText":"x","newText":"y"},
      {"path":"keep.ts","file":"lost.ts","old_text":"x","new_text":"y"},
      {"operation":"Write","path":"n.ts","text":"hello"},
      {"old_text":"x","content":"c","path":"both.ts","new_text":"z"},
      {"type":"remove_file","path":"d.ts","expectedHash":"h"}]})");
  EXPECT_EQ(out.summary, "fix it");
  ASSERT_EQ(out.edits.size(), 5u);
  // std::get throws when the variant holds another kind, so each of these lookups also checks
  // which operation was chosen.
  const auto& r = std::get<changeset::Replace>(out.edits[0]);
  EXPECT_EQ(r.path, "a.ts");
  EXPECT_EQ(r.old_text, "x");
  EXPECT_EQ(r.new_text, "y");
  EXPECT_EQ(std::get<changeset::Replace>(out.edits[1]).path, "keep.ts");
  const auto& c = std::get<changeset::Create>(out.edits[2]);
  EXPECT_EQ(c.path, "n.ts");
  EXPECT_EQ(c.content, "hello");
  // An edit with both old text and content, and no operation named, counts as a replace.
  EXPECT_EQ(std::get<changeset::Replace>(out.edits[3]).path, "both.ts");
  EXPECT_EQ(std::get<changeset::Delete>(out.edits[4]).expected_hash, "h");
}

// The reply the worker prompt shows is one the reader takes, and so is each of its edits on
// its own: the prompt offers no operation the reader refuses.
TEST(WorkerOutput, ThePromptsExampleReplyIsAccepted) {
  const std::string_view coder = prompts::text(prompts::PromptRole::Coder);
  const std::string_view intro = "Return exactly one JSON object and nothing else:\n";
  const std::size_t at = coder.find(intro);
  ASSERT_NE(at, std::string_view::npos);
  const std::size_t from = at + intro.size();
  // If the example is the prompt's last line, find gives npos and substr simply stops at the end
  // of the text.
  const std::string example(coder.substr(from, coder.find('\n', from) - from));
  const Json reply = Json::parse(example);
  // Keeps the loop below from passing on an empty or shortened example.
  ASSERT_GE(reply.at("edits").size(), 4u);
  for (const auto& edit : reply.at("edits")) {
    Json one = Json::object();
    one["edits"] = Json::array({edit});
    EXPECT_EQ(refusal(one.dump()), "") << edit.dump();
  }
  // Equal counts show that no edit was silently dropped.
  EXPECT_EQ(parse_worker_output(example).edits.size(), reply.at("edits").size());
}

TEST(WorkerOutput, DeeplyNestedReplyIsASentence) {
  // The depth of 100000 checks that nesting ends in an ordinary error and not in an exhausted
  // stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& reply :
       {"{\"edits\":" + deep + "}", "{\"a\":" + std::string(100000, '{') + std::string(100000, '}') + "}"}) {
    const std::string why = refusal(reply);
    // rfind with position 0 matches only at the start, making this a prefix test; the printed
    // message is cut to 200 characters.
    EXPECT_EQ(why.rfind("Invalid JSON: ", 0), 0u) << why.substr(0, 200);
  }
}

}  // namespace
}  // namespace bv::scheduler

// Streamed agent step replies: what the user sees as they arrive and what the step yields.
#include <gtest/gtest.h>

#include <optional>

#include "models/step_parser.hpp"
#include "core/error.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace bv::model {
namespace {

// Feeds scripted model replies to StepParser and compares everything that comes out with an
// expected Outcome. run_lines hands over ready-made lines, while run_bytes starts from raw chunks
// and puts a line splitter and lenient UTF-8 decoding in front of the same parser. Both record
// deltas through a callback during feeding and again during finish, which has to come last because
// it settles text still held back. The table pins the rules for streaming, tool calls and errors;
// the cut test then shows that the place where the bytes are split changes nothing.
const std::vector<std::string> kOffered = {"read_file", "list_dir", "search_repo"};

struct Outcome {
  std::vector<std::string> deltas;
  std::string content;
  std::optional<std::string> tool_call;
  bool streamed = false;
  std::optional<std::string> error;
  // Compares every member, the deltas in order and with their boundaries, so the same text cut
  // into other pieces is a mismatch. A missing tool call differs from an empty one.
  bool operator==(const Outcome&) const = default;
};

// GoogleTest uses this to print both sides of a failed comparison. It sits in the namespace of
// Outcome so that argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "deltas[";
  for (const auto& d : o.deltas) os << '"' << d << "\" ";
  return os << "] content=\"" << o.content << "\" tool=" << o.tool_call.value_or("-") << " streamed=" << o.streamed
            << " error=" << o.error.value_or("-");
}

Outcome run_lines(const std::vector<std::string>& lines, const std::vector<std::string>& offered = kOffered) {
  Outcome o;
  StepParser parser;
  // Copies each piece into a string of its own, so the record does not depend on how long the
  // parser keeps the viewed bytes.
  auto delta = [&](std::string_view piece) { o.deltas.emplace_back(piece); };
  try {
    for (const auto& line : lines) parser.feed(line, offered, delta);
  } catch (const Error& e) {
    // Deltas recorded before the error stay in the outcome, while content and tool call keep their
    // defaults because finish is not reached.
    o.error = e.what();
    return o;
  }
  // Finish may still call delta, so the deltas can grow here: a lone "OK" is sent out at this
  // point, but "Hi" followed by a tool call is not.
  StepOutput out = std::move(parser).finish(delta);
  o.content = out.content;
  o.tool_call = out.tool_call;
  o.streamed = out.streamed;
  return o;
}

Outcome ok(std::vector<std::string> deltas, std::string content, std::optional<std::string> tool, bool streamed) {
  return {std::move(deltas), std::move(content), std::move(tool), streamed, std::nullopt};
}

// Expects no deltas at all, so it fits only replies that fail before any text has been released.
Outcome failed(std::string error) { return {{}, "", std::nullopt, false, std::move(error)}; }

// Dumping escapes a line feed inside the text, so piece("a\n") is still a single line of JSON. No
// line terminator is added; run_bytes callers append their own.
std::string piece(std::string_view text) {
  return Json{{"message", {{"role", "assistant"}, {"content", text}}}, {"done", false}}.dump();
}

std::string call(const Json& calls) {
  return Json{{"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}}}}.dump();
}

TEST(StepParser, Table) {
  // Seven characters of three bytes each make 21 bytes. A hold measured in bytes would have
  // released them, so this tells counting characters from counting bytes.
  const std::string cjk7 = "漢字漢字漢字漢";
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    // Varies by case because a call counts only if its name is offered: with just read_file here,
    // a finish call standing ahead of it is passed over.
    std::vector<std::string> offered;
    Outcome want;
  };
  // Text is held until eight characters follow the leading white space, or a line feed does. So
  // "abcdefg" waits and "h" releases "abcdefgh" as one delta, leading white space included. The
  // choice is then made once: text that looks like an action stays hidden though it still reaches
  // content, and anything else streams piece by piece. That is why a fence with a line feed
  // streams even when a brace comes next.
  const Case cases[] = {
      {"spaces only line is ignored", {"    ", piece("Hi")}, kOffered, ok({"Hi"}, "Hi", std::nullopt, true)},
      {"plain words fail", {"hello there"}, kOffered, failed("parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: 'h'")},
      {"error string", {R"({"error":"model 'x' not found"})"}, kOffered, failed("model 'x' not found")},
      {"error object ignored", {R"({"error":{"code":1}})", piece("ok")}, kOffered, ok({"ok"}, "ok", std::nullopt, true)},
      {"first offered call wins over a non-offered one",
       {call(Json::array({{{"function", {{"name", "finish"}, {"arguments", {{"answer", "x"}}}}}},
                          {{"function", {{"name", "read_file"}, {"arguments", {{"path", "a.txt"}}}}}}}))},
       {"read_file"},
       ok({}, "", R"({"action":"read_file","path":"a.txt"})", false)},
      {"string arguments give only the action",
       {call(Json::array({{{"function", {{"name", "list_dir"}, {"arguments", R"({"path":"src"})"}}}}}))},
       kOffered,
       ok({}, "", R"({"action":"list_dir"})", false)},
      {"an action argument is replaced",
       {call(Json::array({{{"function", {{"name", "read_file"}, {"arguments", {{"action", "finish"}, {"path", "b"}}}}}}}))},
       kOffered,
       ok({}, "", R"({"action":"read_file","path":"b"})", false)},
      {"a second offered call is ignored",
       {call(Json::array({{{"function", {{"name", "read_file"}, {"arguments", {{"path", "1"}}}}}},
                          {{"function", {{"name", "list_dir"}, {"arguments", {{"path", "2"}}}}}}})),
        call(Json::array({{{"function", {{"name", "search_repo"}, {"arguments", {{"query", "q"}}}}}}}))},
       kOffered,
       ok({}, "", R"({"action":"read_file","path":"1"})", false)},
      {"call without a name never matches",
       {call(Json::array({{{"function", {{"arguments", {{"path", "1"}}}}}}, {{"function", {{"name", 5}}}}}))},
       {""},
       ok({}, "", std::nullopt, false)},
      {"held back, then eleven characters at once, then piece by piece",
       {piece("The"), piece("se"), piece(" are6"), piece("!"), piece("?")},
       kOffered,
       ok({"These are6", "!", "?"}, "These are6!?", std::nullopt, true)},
      {"eleven characters flush", {piece("abc"), piece("de"), piece("fghijk")}, kOffered,
       ok({"abcdefghijk"}, "abcdefghijk", std::nullopt, true)},
      {"a long first piece starting with a brace is suppressed", {piece(R"({"action":"finish")"), piece("}")}, kOffered,
       ok({}, R"({"action":"finish"})", std::nullopt, false)},
      {"a two-letter reply is forwarded at the end", {piece("OK")}, kOffered, ok({"OK"}, "OK", std::nullopt, true)},
      {"white space only is never forwarded", {piece("  \n\t ")}, kOffered, ok({}, "  \n\t ", std::nullopt, false)},
      {"a fence and a line feed decide for streaming", {piece("```\n"), piece("{\"a\":1}")}, kOffered,
       ok({"```\n", "{\"a\":1}"}, "```\n{\"a\":1}", std::nullopt, true)},
      {"seven CJK characters are held (21 bytes)",
       {piece(cjk7), call(Json::array({{{"function", {{"name", "read_file"}, {"arguments", Json::object()}}}}}))},
       kOffered,
       ok({}, cjk7, R"({"action":"read_file"})", false)},
      {"the eighth CJK character flushes all", {piece(cjk7), piece("字"), piece("x")}, kOffered,
       ok({cjk7 + "字", "x"}, cjk7 + "字x", std::nullopt, true)},
      {"leading white space does not count", {piece("\n\n   "), piece("abcdefg"), piece("h")}, kOffered,
       ok({"\n\n   abcdefgh"}, "\n\n   abcdefgh", std::nullopt, true)},
      {"a line feed decides early", {piece("a\n")}, kOffered, ok({"a\n"}, "a\n", std::nullopt, true)},
      {"undecided with a tool call reports false",
       {piece("Hi"), call(Json::array({{{"function", {{"name", "read_file"}, {"arguments", {{"path", "x"}}}}}}}))},
       kOffered,
       ok({}, "Hi", R"({"action":"read_file","path":"x"})", false)},
      {"text still accumulates after a call",
       {call(Json::array({{{"function", {{"name", "read_file"}, {"arguments", Json::object()}}}}})),
        piece("Reading the file now")},
       kOffered,
       ok({"Reading the file now"}, "Reading the file now", R"({"action":"read_file"})", true)},
      {"non-object lines and other members are ignored", {"5", R"(["x"])", R"({"done":true,"message":"x"})", piece("ok")},
       kOffered, ok({"ok"}, "ok", std::nullopt, true)},
      {"exactly a fence is held back", {piece("```")}, kOffered, ok({}, "```", std::nullopt, false)},
  };
  for (const auto& c : cases) EXPECT_EQ(run_lines(c.lines, c.offered), c.want) << c.what;
}

// Leading white space is skipped, the ideographic space U+3000 included. After it a brace, a bare
// fence or a fence marked json counts. A fence and a line feed count only once a brace follows, so
// the answer for a growing text can go from true to false and back.
TEST(StepParser, LooksLikeAction) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"  ```json", true}, {"```\n{", true}, {"```", true}, {"{", true}, {"\u3000{\"a\"", true},
      {"```js", false},   {"`", false},    {"json {", false}, {"", false}, {"   \n", false}, {"```\n", false},
      {"``` json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_action(c.text), c.want) << '"' << c.text << '"';
}

// The reply as bytes from the socket, split into lines and decoded leniently per line.
Outcome run_bytes(const std::vector<std::string_view>& chunks) {
  Outcome o;
  StepParser parser;
  auto delta = [&](std::string_view p) { o.deltas.emplace_back(p); };
  try {
    // Decoding happens after splitting, so a character cut between two chunks is whole again
    // before lossy sees it. Decoding chunk by chunk would turn both halves into replacement
    // characters.
    http::LineSplitter splitter([&](std::string_view line) { parser.feed(utf8::lossy(line), kOffered, delta); });
    for (auto c : chunks) splitter.feed(c);
    // Has to run before the parser's finish, so that a last line without a line feed, such as the
    // closing one of the first reply below, can still reach the parser. It is inside the try
    // because that line may fail too.
    splitter.finish();
  } catch (const Error& e) {
    o.error = e.what();
    return o;
  }
  StepOutput out = std::move(parser).finish(delta);
  o.content = out.content;
  o.tool_call = out.tool_call;
  o.streamed = out.streamed;
  return o;
}

// The loop compares each cut with the uncut run, not with fixed values, so it shows consistency
// only. The check after it pins the actual text of the first reply.
TEST(StepParser, CutAtEveryOffsetGivesTheSameOutput) {
  const std::vector<std::string> replies = {
      piece("Hé") + "\r\n" + piece("llo wörld, ") + "\r\n" + piece("漢字 and more") + "\r\n" + R"({"done":true})",
      piece("{\"action\":") + "\n" + piece("\"read_file\"}") + "\n",
      call(Json::array({{{"function", {{"name", "read_file"}, {"arguments", {{"path", "dir/ñ.txt"}}}}}}})) + "\n" +
          piece("tail text here") + "\n",
      piece("ok") + "\n\xC3" + "\n" + piece("after"),  // a lone lead byte becomes U+FFFD and fails the line
      "\xEF\xBB\xBF" + piece("bom") + "\n",
      piece("a\"quoted\" piece") + "\n" + R"({"error":"stream broke"})" + "\n",
  };
  for (const auto& reply : replies) {
    std::vector<std::string_view> whole_lines;
    Outcome whole = run_bytes({reply});
    // Runs from 0 up to and including the size, so an empty first chunk and an empty second chunk
    // are covered as well.
    for (std::size_t cut = 0; cut <= reply.size(); ++cut) {
      std::string_view r(reply);
      // ASSERT stops at the first bad offset; otherwise one fault could print a failure for nearly
      // every cut of a reply.
      ASSERT_EQ(run_bytes({r.substr(0, cut), r.substr(cut)}), whole) << "cut at " << cut << " of " << reply;
    }
  }
  // The lines decoded one by one give the same as the bytes.
  EXPECT_EQ(run_bytes({replies[0]}).content, "Héllo wörld, 漢字 and more");
}

}  // namespace
}  // namespace bv::model

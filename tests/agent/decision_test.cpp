// Reading and checking agent decisions, and the topic briefs.
#include <gtest/gtest.h>

#include "agent/decision.hpp"
#include "core/error.hpp"

namespace bv::agent {
namespace {

// Gives the message of the Error that parsing throws, or an empty string when the text parses, so
// an unexpected success shows up as a mismatch with the expected message.
std::string parse_error(std::string_view text) {
  try {
    parse_decision(text);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// True means that neither parsing nor validation threw. The message check in the catch makes a
// rejected case prove more than failure: it has to get through parsing and be refused by
// validation, because a parse error carries a different text and is reported here even though
// false is returned.
bool accepted(std::string_view json) {
  try {
    validate_decision(parse_decision(json));
    return true;
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Model returned an incomplete or unsupported action") << json;
    return false;
  }
}

// Rows without an action show how it is inferred from the fields present, and which field wins
// when several are: program beats content, content beats old_text, new_text beats answer, and
// answer beats path. A blank answer does not count, and a question needs its choices: alone it is
// not recognizable.
TEST(Decision, ParseAndInference) {
  struct Case {
    const char* text;
    const char* action;  // nullptr: fails with `error`
    const char* error;
  } cases[] = {
      {"no braces here", nullptr, "Model did not return a tool action"},
      {"{ \"path\": \"a\"", nullptr, "Model did not return a complete tool action"},
      {"} and then {", nullptr, "Model did not return a complete tool action"},
      {"Sure! {\"action\":\"list_dir\",\"path\":\"src\"} Done.", "list_dir", nullptr},
      {"```json\n{\"action\":\"git_log\"}\n```", "git_log", nullptr},
      {"  {\"path\":\"a.txt\"}  ", "read_file", nullptr},
      {"{\"question\":\"Which?\"}", nullptr, "Model did not return a recognizable tool action"},
      {"{\"program\":\"ls\",\"content\":\"x\"}", "propose_command", nullptr},
      {"{\"new_text\":\"x\",\"answer\":\"y\"}", "propose_replace", nullptr},
      {"{\"old_text\":\"x\"}", "propose_replace", nullptr},
      {"{\"content\":\"x\",\"old_text\":\"y\"}", "propose_create", nullptr},
      {"{\"question\":\"q\",\"choices\":[\"a\",\"b\",\"c\"],\"path\":\"p\"}", "ask_user", nullptr},
      {"{\"answer\":\"   \"}", nullptr, "Model did not return a recognizable tool action"},
      {"{\"answer\":\"done\",\"path\":\"p\"}", "finish", nullptr},
      {"{\"answer\":null,\"path\":\"p\"}", nullptr, "Model returned invalid tool JSON: invalid type: null, expected a string for `answer`"},
      {"[1,2]", nullptr, "Model did not return a recognizable tool action"},
      {"\"text\"", nullptr, "Model did not return a recognizable tool action"},
      {"{\"action\":null}", nullptr, "Model returned invalid tool JSON: invalid type: null, expected a string for `action`"},
      {"{\"action\":\"browser_type\",\"submit\":\"yes\"}", nullptr,
       "Model returned invalid tool JSON: invalid type: string \"yes\", expected a boolean for `submit`"},
      {"{\"action\":\"web_search\",\"query\":\"q\",\"freshness\":null}", "web_search", nullptr},
      {"{\"action\":\"read_file\",\"path\":\"a\",\"path\":\"b\"}", "read_file", nullptr},
  };
  for (const auto& c : cases) {
    if (c.action) {
      // Catching here turns a throwing row into one recorded failure, so the rows after it still
      // run.
      try {
        EXPECT_EQ(parse_decision(c.text).action, c.action) << c.text;
      } catch (const Error& e) {
        ADD_FAILURE() << c.text << ": " << e.what();
      }
    } else {
      EXPECT_EQ(parse_error(c.text), c.error) << c.text;
    }
  }
  // Two objects: the cut from the first "{" to the last "}" has trailing characters.
  std::string two = parse_error("{\"action\":\"git_log\"}\n{\"action\":\"git_diff\"}");
  // rfind with position 0 can match only at the very start, so this is a prefix check. The
  // parser's wording between the prefix and "end of input" is left open.
  EXPECT_EQ(two.rfind("Model returned invalid tool JSON: ", 0), 0u) << two;
  EXPECT_NE(two.find("end of input"), std::string::npos) << two;

  // A repeated key takes its last value, hence "b". A null freshness reads as absent, whereas null
  // for answer or action is an error in the table above.
  auto d = parse_decision(R"({"action":"read_file","path":"a","path":"b","freshness":null,"args":["x"]})");
  EXPECT_EQ(d.path, "b");
  EXPECT_FALSE(d.freshness);
  EXPECT_EQ(d.args, std::vector<std::string>{"x"});
  // Parsing keeps path as raw JSON, so a number survives this step. It is validation that refuses
  // a numeric path, as the read_file row in the next test shows.
  EXPECT_EQ(parse_decision(R"({"path":7})").path, 7);
  EXPECT_EQ(parse_error(R"({"action":"propose_command","program":"ls","args":["a",1]})"),
            "Model returned invalid tool JSON: invalid type: integer `1`, expected a string for `args`");
}

// Length limits are probed in pairs, at the limit and one above: a question of 2000 passes and
// 2001 fails. For the 2048 limit on url the pair is split, web_fetch at the limit and site_audit
// above it.
TEST(Decision, Validation) {
  // The filler is ASCII, so n is both the byte and the character count. The two-byte text at the
  // end of the test tells the two apart.
  auto s = [](std::size_t n) { return std::string(n, 'x'); };
  auto ask = [&](std::string question, std::vector<std::string> choices) {
    Json j = {{"action", "ask_user"}, {"question", question}, {"choices", choices}};
    return j.dump();
  };
  auto with = [](const char* action, const char* key, const Json& value) {
    return Json{{"action", action}, {key, value}}.dump();
  };
  // Blank and empty are separate rules. An old_text of two spaces is accepted and only the empty
  // string is refused, while path, target and program are refused when they hold nothing but
  // whitespace, which for path includes U+3000. Action names and freshness codes are
  // case-sensitive.
  struct Case {
    std::string json;
    bool ok;
  } cases[] = {
      {ask(s(2000), {"a", "b", "c"}), true},
      {ask(s(2001), {"a", "b", "c"}), false},
      {ask("q", {"a", "b", "c", "d"}), false},
      {ask("q", {"a", " ", "c"}), false},
      {ask("q", {"a", s(200), "c"}), true},
      {ask("q", {"a", s(201), "c"}), false},
      {with("view_image", "path", s(1024)), true},
      {with("view_image", "path", s(1025)), false},
      {R"({"action":"web_search","query":"q","freshness":"pd"})", true},
      {R"({"action":"web_search","query":"q","freshness":"PD"})", false},
      {R"({"action":"web_search","query":"q"})", true},
      {with("web_search", "query", s(300)), true},
      {with("web_search", "query", s(301)), false},
      {with("search_repo", "query", s(200)), true},
      {with("search_repo", "query", s(201)), false},
      {with("web_fetch", "url", s(2048)), true},
      {with("site_audit", "url", s(2049)), false},
      {with("browser_open", "url", s(4096)), true},
      {with("browser_open", "url", s(4097)), false},
      {with("memory_save", "body", s(4000)), true},
      {with("memory_save", "body", s(4001)), false},
      {with("generate_image", "prompt", s(8000)), true},
      {with("generate_image", "prompt", s(8001)), false},
      {R"({"action":"propose_replace","path":"a","old_text":"x","new_text":""})", true},
      {R"({"action":"propose_replace","path":"a","old_text":"","new_text":"y"})", false},
      {R"({"action":"propose_replace","path":"a","old_text":"  ","new_text":"y"})", true},
      {R"({"action":"propose_create","path":"a","content":"\n"})", true},
      {R"({"action":"propose_create","path":" ","content":"x"})", false},
      {R"({"action":"read_file","path":7})", false},
      {R"({"action":"list_dir","path":"\u3000"})", false},
      {R"({"action":"finish","answer":"done"})", true},
      {R"({"action":"Finish","answer":"done"})", false},
      {R"({"action":"delete_everything"})", false},
      {R"({"action":"git_status"})", true},
      {R"({"action":"browser_scroll"})", true},
      {R"({"action":"browser_click","target":" "})", false},
      {R"({"action":"propose_command","program":"  "})", false},
      {R"({"action":"propose_command","program":"ls"})", true},
  };
  // The failure text is cut to 120 bytes because some inputs carry thousands of filler characters.
  for (const auto& c : cases) EXPECT_EQ(accepted(c.json), c.ok) << c.json.substr(0, 120);
  // Limits count bytes: 1,000 two-byte characters are 2,000 bytes.
  std::string two_byte;
  // 1,001 characters of two bytes make 2,002 bytes, over the limit of 2,000; a limit that counted
  // characters would accept them.
  for (int i = 0; i < 1001; ++i) two_byte += "é";
  EXPECT_FALSE(accepted(ask(two_byte, {"a", "b", "c"})));
}

// Prose becomes a finish decision with its outer whitespace trimmed. Fields that were not given
// stay empty, and for path that means a JSON null, not an empty string.
TEST(Decision, PlainAnswer) {
  Decision d = plain_answer("\n\n  The answer is 42.\n\n");
  EXPECT_EQ(d.action, "finish");
  EXPECT_EQ(d.answer, "The answer is 42.");
  EXPECT_TRUE(d.path.is_null());
  EXPECT_TRUE(d.choices.empty());
  EXPECT_FALSE(d.submit);
}

// The two briefs are decided independently, so one text can call up both, one or neither. The rows
// mix capitals, accents and Spanish wording.
TEST(Decision, Briefs) {
  struct Case {
    const char* text;
    bool weather;
    bool culinary;
  } cases[] = {
      {"What is the climate of Oslo like?", true, false},
      {"I love cookies", false, true},
      {"Dame una RECETA de paella", false, true},
      {"PRONÓSTICO para mañana", true, false},
      {"Refactor the parser", false, false},
      {"Weather for a BAKE sale", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(weather_brief(c.text).has_value(), c.weather) << c.text;
    EXPECT_EQ(culinary_brief(c.text).has_value(), c.culinary) << c.text;
  }
  // One keyword alone is enough. Dereferencing the optional relies on that match.
  EXPECT_EQ(weather_brief("clima")->rfind("For this weather request,", 0), 0u);
  EXPECT_EQ(culinary_brief("cook")->rfind("Culinary easter egg active:", 0), 0u);
}

}  // namespace
}  // namespace bv::agent

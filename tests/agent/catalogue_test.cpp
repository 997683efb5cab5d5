// The action catalogue as the model server receives it.
#include <gtest/gtest.h>

#include <set>

#include "agent/catalogue.hpp"
#include "fakes/fake_ollama.hpp"
#include "models/model.hpp"

namespace bv::model {
namespace {

// Pins the action definitions offered to the model: their exact JSON, which of them are offered
// with and without a workspace, and that a chat offering tools sends them unchanged to a fake
// server. find_tool returns a pointer into the array it is given, or null when the name is absent,
// so that array must outlive the pointer and callers check for null before use.
const Json* find_tool(const Json& defs, std::string_view name) {
  for (const auto& d : defs)
    if (d["function"]["name"] == name) return &d;
  return nullptr;
}

TEST(Catalogue, GoldenDefinitions) {
  Json all = action_tools();
  struct Case {
    const char* name;
    const char* json;
  } cases[] = {
      {"git_status",
       R"({"function":{"description":"Read Git status without changing files","name":"git_status",)"
       R"("parameters":{"properties":{},"required":[],"type":"object"}},"type":"function"})"},
      {"ask_user",
       R"({"function":{"description":"Pause this task and ask the user a blocking question. Offer exactly three )"
       R"(concise choices; the UI also provides a fourth custom response field. Use this instead of ending the task )"
       R"(when the user's decision is needed.","name":"ask_user","parameters":{"properties":{"choices":)"
       R"({"items":{"minLength":1,"type":"string"},"maxItems":3,"minItems":3,"type":"array"},"question":)"
       R"({"type":"string"}},"required":["question","choices"],"type":"object"}},"type":"function"})"},
      {"propose_command",
       R"({"function":{"description":"Propose a workspace command; user approval is required before execution",)"
       R"("name":"propose_command","parameters":{"properties":{"answer":{"type":"string"},"args":{"items":)"
       R"({"type":"string"},"type":"array"},"program":{"type":"string"}},"required":["program","args"],)"
       R"("type":"object"}},"type":"function"})"},
  };
  for (const auto& c : cases) {
    const Json* def = find_tool(all, c.name);
    ASSERT_NE(def, nullptr) << c.name;
    // Object keys appear here in alphabetical order while arrays keep their own: for ask_user,
    // "choices" precedes "question" among the properties but follows it in "required".
    EXPECT_EQ(def->dump(), c.json) << c.name;
  }
  // Optional parameters stay out of "required", which keeps the row order.
  EXPECT_EQ(find_tool(all, "propose_replace")->at("function")["parameters"]["required"].dump(),
            R"(["path","old_text","new_text"])");
  // Four properties against three required names leave exactly one optional parameter.
  EXPECT_EQ(find_tool(all, "propose_replace")->at("function")["parameters"]["properties"].size(), 4u);
}

TEST(Catalogue, Offerings) {
  struct Case {
    const char* what;
    Json defs;
    std::vector<std::string> names;
    std::size_t count;
    const char* first;
    const char* last;
  };
  auto with = agent_tools(true);
  auto without = agent_tools(false);
  std::vector<std::string> all_names;
  Json all = action_tools();
  for (const auto& d : all) all_names.push_back(d["function"]["name"]);
  // The full list has 26 entries and closes with "finish"; the workspace offering has 25 and
  // leaves that one out, so adding or removing an action means updating these counts as well as
  // the names.
  Case cases[] = {
      {"workspace", with.definitions, with.names, 25, "search_repo", "browser_screenshot"},
      {"no workspace", without.definitions, without.names, 13, "generate_image", "browser_screenshot"},
      {"all", all, all_names, 26, "search_repo", "finish"},
  };
  for (const auto& c : cases) {
    // Both sizes are asserted before anything is indexed, since front(), back() and the loop up to
    // count would read past the end of a shorter list.
    ASSERT_EQ(c.defs.size(), c.count) << c.what;
    ASSERT_EQ(c.names.size(), c.count) << c.what;
    EXPECT_EQ(c.names.front(), c.first) << c.what;
    EXPECT_EQ(c.names.back(), c.last) << c.what;
    // Definitions and names are parallel lists, so entry i of one must describe entry i of the
    // other.
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(c.defs[i]["function"]["name"], c.names[i]) << c.what;
  }
  for (const auto& n : with.names) EXPECT_NE(n, "finish");
  EXPECT_EQ(without.names, (std::vector<std::string>{"generate_image", "ask_user", "web_search", "web_fetch",
                                                      "site_audit", "memory_save", "memory_search", "browser_open",
                                                      "browser_read", "browser_click", "browser_type",
                                                      "browser_scroll", "browser_screenshot"}));
  // The catalogue and the runtime's list of action names agree.
  std::set<std::string> known(action_names().begin(), action_names().end());
  // Comparing sets leaves order and duplicates aside and checks only that both sides know the same
  // names.
  EXPECT_EQ(known, std::set<std::string>(all_names.begin(), all_names.end()));
}

TEST(Catalogue, NoMacWording) {
  for (const auto& d : action_tools()) {
    // Searching the whole dump covers parameter names and nested schema text as well as the
    // descriptions.
    std::string text = d.dump();
    EXPECT_EQ(text.find("Mac"), std::string::npos) << text;
  }
}

TEST(Catalogue, ToolOfferingChatSendsTheCatalogue) {
  // The definitions are installed apart from the chat call, which only passes true to have them
  // sent.
  install_action_tools();
  fake::FakeOllama server;
  server.queue("POST", "/api/chat",
               fake::Reply::json(Json{{"message", {{"role", "assistant"}, {"content", "ok"}}}, {"done", true}}));
  Config config;
  config.base_url = server.base_url();
  EXPECT_EQ(chat("m", "sys", "hi", true, config), "ok");
  auto requests = server.requests("POST", "/api/chat");
  ASSERT_EQ(requests.size(), 1u);
  Json body = Json::parse(requests[0].body);
  EXPECT_EQ(body["tools"], action_tools());
  // The installed list outlives this test, so it is emptied to keep later chats in the same
  // process from carrying it.
  set_tool_definitions({});
}

}  // namespace
}  // namespace bv::model

// The agent loop and run_task at the IPC level (helpers and the fixture in loop_fixture.hpp).
#include "agent/loop_fixture.hpp"

namespace bv::agent {
namespace {

using namespace loop_fixture;

// ---- The loop without an application handle ---------------------------------------

struct NoAppRun : ::testing::Test {
  // Each test has its own server, stores and list of events. There is no dispatcher and no gate:
  // run() is called directly.
  FakeOllama server;
  edits::EditStore edits;
  permissions::CommandStore commands;
  AgentServices services;
  std::vector<ToolEvent> sent;
  void SetUp() override {
    services.model.base_url = server.base_url();
    services.clock = fixed_time;
  }
  // Runs one task with a null application handle and an empty workspace path. Events are collected
  // in sent, and the error's message is returned, or a marker if the run ended normally.
  std::string error_of(const std::string& text) {
    try {
      run({kModel, text, "", {}}, nullptr, edits, commands, [&](const ToolEvent& e) { sent.push_back(e); }, services);
    } catch (const Error& e) {
      return e.what();
    }
    return "<no error>";
  }
};

TEST_F(NoAppRun, ContextSentencesEndTheRun) {
  // Only one reply is queued for each run. The missing context ends the run at once; it is not
  // told to the model as a tool error that another round could answer.
  server.queue("POST", "/api/chat", call("web_search", {{"query", "x"}}));
  EXPECT_EQ(error_of("news"), "Internet tools are not available in this context");
  server.queue("POST", "/api/chat", call("browser_open", {{"url", "https://a.example/"}}));
  EXPECT_EQ(error_of("open"), "The built-in browser is not available in this context");
  server.queue("POST", "/api/chat", call("memory_search", {{"query", "x"}}));
  EXPECT_EQ(error_of("recall"), "Memory is not available in this context");
}

TEST_F(NoAppRun, QuestionsImagesAndUnsupportedActions) {
  // The question and the choices come back without their outer spaces, and the question is what
  // the event shows; the extra answer text does not take its place.
  server.queue("POST", "/api/chat",
               call("ask_user", {{"question", " Which? "}, {"choices", Json::array({"a", " b ", "c"})}, {"answer", "Need input"}}));
  auto r = run({kModel, "choose", "", {}}, nullptr, edits, commands, [&](const ToolEvent& e) { sent.push_back(e); }, services);
  EXPECT_EQ(r.to_json()["userQuestion"], (Json{{"question", "Which?"}, {"choices", Json::array({"a", "b", "c"})}}));
  EXPECT_EQ(sent.back().action, "waiting_for_user");
  EXPECT_EQ(sent.back().result, "Which?");

  // Trimmed first, then cut to 2000. The other order would leave 1998 letters, as the two leading
  // spaces would use up part of the limit.
  server.queue("POST", "/api/chat", call("generate_image", {{"prompt", "  " + std::string(3000, 'p')}, {"aspect", "wide"}}));
  // The event callback is left empty here, so the loop has to cope with having no listener.
  auto img = run({kModel, "draw", "", {}}, nullptr, edits, commands, {}, services);
  ASSERT_TRUE(img.image_request);
  EXPECT_EQ(img.image_request->prompt, std::string(2000, 'p'));
  EXPECT_EQ(img.image_request->aspect, "wide");

}

// ---- Fixed texts -------------------------------------------------------------------

TEST(AgentTexts, InstructionAndFinalInstructions) {
  // Works on a copy: the sentence is put back and the wording changed there, while the later
  // checks read the real instruction.
  std::string original(agent_instruction());
  // The original wording: the other-apps sentence back in place, "on this Mac" again.
  const std::string before9 = "after the user approves.";
  const std::string sentence9 =
      " (4) Other Mac apps: open an app, file or URL with propose_command program open (for example open -a Safari); "
      "automate apps with propose_command program osascript and args [\"-e\", \"<AppleScript>\"] (always needs the "
      "user's explicit confirmation; macOS may ask for Automation/Accessibility permission, see Settings › "
      "Permissions).";
  // The position is asserted before it is used, since adding to npos would insert at a meaningless
  // place.
  auto at = original.find(before9);
  ASSERT_NE(at, std::string::npos);
  original.insert(at + before9.size(), sentence9);
  auto computer = original.find("on this computer");
  ASSERT_NE(computer, std::string::npos);
  // Replaces the first match only and makes the text 5 characters shorter (16 against 11). The
  // size checked next depends on both this and the inserted sentence.
  original.replace(computer, std::string("on this computer").size(), "on this Mac");
  // One number guards the whole wording: a word added or lost anywhere changes it. An edit to the
  // instruction on purpose needs this figure updated too.
  EXPECT_EQ(original.size(), 4104u);
  // Two paragraphs joined by a space, a backslash and a line feed.
  EXPECT_NE(agent_instruction().find("with prose. \\\nWhat you CAN do"), std::string::npos);
  // The shipped text must not speak of one platform or its script tool, since neither applies to
  // the computer it runs on.
  EXPECT_EQ(agent_instruction().find("Mac"), std::string::npos);
  EXPECT_EQ(agent_instruction().find("osascript"), std::string::npos);
  // The sizes pin the two closing instructions in the same way, without repeating them here.
  EXPECT_EQ(kFinalAfterLimit.size(), 124u);
  EXPECT_EQ(kFinalAfterFailure.size(), 199u);
}

// Other tests shorten these limits to run fast. This one checks what holds when nobody sets them,
// so changing a default has to be deliberate.
TEST(AgentDefaults, SeamsKeepTheSpecifiedValues) {
  AgentServices s;
  EXPECT_EQ(s.model.base_url, "http://127.0.0.1:11434");
  EXPECT_EQ(s.limits.max_steps, 12u);
  EXPECT_EQ(s.limits.max_attempts, 3u);
  EXPECT_EQ(s.limits.transcript_bytes, 200000u);
  EXPECT_EQ(s.limits.inspect, 8000ms);
  EXPECT_EQ(s.limits.read, 8000ms);
  EXPECT_EQ(s.limits.search, 12000ms);
  EXPECT_EQ(s.limits.git, 8000ms);
  EXPECT_EQ(TaskServices{}.relevant_limit, 8000ms);
}

}  // namespace
}  // namespace bv::agent

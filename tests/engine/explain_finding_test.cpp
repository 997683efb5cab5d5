/*
 * Runs the explain_finding command through a dispatcher against fake Ollama and OpenAI servers,
 * and checks its two prompt builders directly. A typical test stores model profiles, prepares a
 * server reply, calls the command, then compares three views of the same call: the final reply,
 * the pieces that arrived on the text channel, and the request the server recorded. Replies have
 * to be prepared first, because the fixture's helper blocks until the command answers. One test
 * feeds the same findings to fix_finding to hold both commands to one parsing rule, and the last
 * shuts the dispatcher down in mid-stream.
 */
#include "engine/explain_finding.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "engine/engine_commands.hpp"
#include "fakes/fake_channel.hpp"
#include "fakes/fake_ollama.hpp"
#include "fakes/fake_openai.hpp"
#include "models/profiles.hpp"
#include "support/core_waits.hpp"
#include "support/engine_app.hpp"

namespace bv::engine_commands {
namespace {

namespace fs = std::filesystem;
using fake::Reply;
using namespace std::chrono_literals;

// The text expected in place of a redacted value; expectations are built from it so that the
// marker is spelled once for this test file.
const std::string kExplainMarker = "<REDACTED_PRESENT>";

// One line of the local server's chat stream: a JSON object closed by a line feed, since the
// stream is newline-delimited JSON. Several of these in a row make up one answer.
std::string explain_line(const std::string& piece) { return Json{{"message", Json{{"content", piece}}}}.dump() + "\n"; }

// With the default empty base_url, an Ollama profile carries no address of its own; its requests
// reach the fake server through the address set in SetUp. The OpenAI-compatible tests pass an
// address explicitly.
router::ModelProfile explain_profile_of(router::ModelRole role, const std::string& model, bool enabled,
                             const std::string& provider = "ollama", const std::string& base_url = {}) {
  router::ModelProfile p;
  p.role = role;
  p.provider_id = provider;
  p.base_url = base_url;
  p.model = model;
  p.context_window = 8192;
  p.enabled = enabled;
  return p;
}

// Members are destroyed in reverse order, so the dispatcher goes before the two servers and the
// app that its commands work with. Keep it declared after them.
struct ExplainFinding : ::testing::Test {
  test::EngineApp app;
  fake::FakeOllama ollama;
  fake::FakeOpenAi openai;
  ipc::Dispatcher d;
  test::FakeChannels channels;

  // The local address has to be set before services is moved into the registration, and the
  // commands are registered before the dispatcher opens.
  void SetUp() override {
    EngineServices services;
    services.explain_seams.local.base_url = ollama.base_url();
    services.explain_seams.local.delta_interval = model::Millis(0);  // every piece as read; merging is tested with the stream
    register_engine_commands(d, app.state, std::move(services));
    d.open();
  }
  // Saving a role again takes effect over its earlier profile, which the profile-choice test
  // relies on to switch Smart on and off. The last argument is false here; the test of a stored
  // remote endpoint bypasses this helper to pass true.
  void save(const router::ModelProfile& p) {
    app.engine->with([&](db::Connection& c) { router::save_profile(c, p, false); });
  }
  // onText carries the handle of the channel named "text", the same one the tests read the
  // streamed pieces from. A null language stands for no language given.
  Json args(const Json& finding, const std::string& diff, const Json& language = nullptr) {
    return Json{{"finding", finding}, {"diff", diff}, {"language", language}, {"onText", channels.handle("text")}};
  }
  // Turns the callback-style call into a blocking one. The callback captures the local promise by
  // reference, which holds because get() does not return before the callback has set the value.
  ipc::Reply explain(const Json& finding, const std::string& diff, const Json& language = nullptr) {
    std::promise<ipc::Reply> answer;
    auto answered = answer.get_future();
    d.call("explain_finding", args(finding, diff, language), channels.opener(),
           [&](ipc::Reply r) { answer.set_value(std::move(r)); });
    return answered.get();
  }
  // The chat request the local server last received.
  Json last_chat() { return ollama.requests("POST", "/api/chat").back().json(); }
};

// Gives the location src/app.ts:42 and severity high; tests that compare whole prompts spell these
// values out again.
const Json kExplainFinding = {{"file", "src/app.ts"}, {"line", 42}, {"severity", "high"}, {"description", "Unchecked input"}};

// Smart is stored but disabled at first, so the choice falls to Fast, although Deep is enabled
// too. Enabling Smart then moves the next request to it while Fast stays enabled.
TEST_F(ExplainFinding, TheSmartProfileAnswersWhenEnabledElseTheFirstEnabled) {
  save(explain_profile_of(router::ModelRole::Fast, "fast-model", true));
  save(explain_profile_of(router::ModelRole::Smart, "smart-model", false));
  save(explain_profile_of(router::ModelRole::Deep, "deep-model", true));
  ollama.queue("POST", "/api/chat", Reply::stream().chunk(explain_line("ok")));
  ASSERT_TRUE(explain(kExplainFinding, "").ok);
  EXPECT_EQ(last_chat()["model"], "fast-model");

  save(explain_profile_of(router::ModelRole::Smart, "smart-model", true));
  ollama.queue("POST", "/api/chat", Reply::stream().chunk(explain_line("ok")));
  ASSERT_TRUE(explain(kExplainFinding, "").ok);
  EXPECT_EQ(last_chat()["model"], "smart-model");

  for (auto role : router::kRoles) save(explain_profile_of(role, "m", false));
  // The refusal must come before any request goes out, so the count taken here has to be unchanged
  // after the call.
  const std::size_t asked = ollama.count("POST", "/api/chat");
  EXPECT_EQ(explain(kExplainFinding, "").error, "Configure a model profile in Settings › Models first");
  EXPECT_EQ(ollama.count("POST", "/api/chat"), asked);
  // No profile stored at all is the same refusal.
  app.sql("DELETE FROM model_profiles");
  EXPECT_EQ(explain(kExplainFinding, "").error, "Configure a model profile in Settings › Models first");
}

// Calls the prompt builders without a dispatcher or server, so a failure here points at the text
// itself. A given language tag replaces the words "the user's language" in the system prompt.
TEST_F(ExplainFinding, PromptLocationLanguageAndDiffBounds) {
  EXPECT_TRUE(explain_system_prompt(std::nullopt)
                  .starts_with("You are Brindlecot Vuzi's reviewer. Explain one code review finding to the developer "
                               "in the user's language: what the problem is"));
  EXPECT_NE(explain_system_prompt("de-DE").find("to the developer in de-DE: what the problem is"), std::string::npos);

  FindingInput f{"src/app.ts", 0, "low", "Off by one"};
  EXPECT_EQ(explain_user_message(f, ""), "Finding (low) at src/app.ts: Off by one\n\nDiff:\n```diff\n\n```");
  f.line = 42;
  EXPECT_TRUE(explain_user_message(f, "").starts_with("Finding (low) at src/app.ts:42: Off by one\n"));
  f.line.reset();
  EXPECT_TRUE(explain_user_message(f, "").starts_with("Finding (low) at src/app.ts: Off by one\n"));

  // Counted in characters: a two-byte letter counts once.
  const std::string long_diff = std::string(11999, 'a') + "\xc3\xa9" + std::string(18000, 'b');
  const std::string message = explain_user_message(f, long_diff);
  EXPECT_TRUE(message.ends_with("```diff\n" + std::string(11999, 'a') + "\xc3\xa9\n```")) << message.size();
}

TEST_F(ExplainFinding, SecretsAreRedactedInTheDiffAndDescriptionOnly) {
  const std::string secret = "Authorization: Bearer abcdefgh";
  // The same text sits in file, severity, description and diff, so one comparison shows which
  // fields are redacted. The first two come through unchanged; in the others both words after
  // "Authorization:" become markers.
  FindingInput f{secret, 3, secret, secret};
  const std::string message = explain_user_message(f, secret);
  EXPECT_EQ(message, "Finding (" + secret + ") at " + secret + ":3: Authorization: " + kExplainMarker + " " + kExplainMarker +
                         "\n\nDiff:\n```diff\nAuthorization: " + kExplainMarker + " " + kExplainMarker + "\n```");
}

TEST_F(ExplainFinding, ALocalProfileStreamsPieceByPiece) {
  save(explain_profile_of(router::ModelRole::Smart, "qwen", true));
  // Three chunks must show up as three channel values in the same order, and the final reply is
  // their concatenation.
  ollama.queue("POST", "/api/chat",
               Reply::stream().chunk(explain_line("The ")).chunk(explain_line("input ")).chunk(explain_line("leaks.")));
  const ipc::Reply reply = explain(kExplainFinding, "+const x = 1;\n", "fr");
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value, "The input leaks.");
  EXPECT_EQ(channels.channel("text")->values(), (std::vector<Json>{"The ", "input ", "leaks."}));
  const Json body = last_chat();
  EXPECT_EQ(body["messages"][0]["content"], explain_system_prompt("fr"));
  // The diff already ends in a line feed and the template adds another before the closing fence,
  // hence the blank line.
  EXPECT_EQ(body["messages"][1]["content"],
            "Finding (high) at src/app.ts:42: Unchecked input\n\nDiff:\n```diff\n+const x = 1;\n\n```");
  // Passes when options is missing altogether as well as when it is there without a temperature;
  // the OpenAI-compatible request below does carry one.
  EXPECT_FALSE(body.contains("options") && body["options"].contains("temperature"));
}

TEST_F(ExplainFinding, AnOpenAiProfileAnswersInOnePiece) {
  save(explain_profile_of(router::ModelRole::Smart, "gpt-x", true, "openai-compatible", openai.base_url()));
  // The whole answer arrives as a single channel value equal to the reply, so a listener on the
  // channel gets the text with either provider.
  openai.set_content("Check the input before use.");
  const ipc::Reply reply = explain(Json{{"file", "a.ts"}, {"line", nullptr}, {"severity", "low"}, {"description", "d"}}, "");
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value, "Check the input before use.");
  EXPECT_EQ(channels.channel("text")->values(), std::vector<Json>{"Check the input before use."});
  const Json body = openai.chat_requests().back().json();
  EXPECT_EQ(body["model"], "gpt-x");
  // Compared with a tolerance, because 0.2 has no exact binary form.
  EXPECT_NEAR(body["temperature"].get<double>(), 0.2, 1e-6);
  EXPECT_EQ(body["messages"][1]["content"], "Finding (low) at a.ts: d\n\nDiff:\n```diff\n\n```");
  EXPECT_EQ(ollama.count("POST", "/api/chat"), 0u);
}

TEST_F(ExplainFinding, ModelFailuresAndRefusedProvidersAreTheAnswer) {
  save(explain_profile_of(router::ModelRole::Smart, "qwen", true));
  // The error object comes after a piece of text. The reply becomes the server's error message,
  // yet the piece already delivered stays on the channel.
  ollama.queue("POST", "/api/chat", Reply::stream().chunk(explain_line("Half")).chunk("{\"error\":\"model crashed\"}\n"));
  EXPECT_EQ(explain(kExplainFinding, "").error, "model crashed");
  EXPECT_EQ(channels.channel("text")->values(), std::vector<Json>{"Half"});

  // A remote endpoint stored while allowed, then the setting is off.
  app.engine->with([&](db::Connection& c) {
    router::save_profile(c, explain_profile_of(router::ModelRole::Smart, "gpt-x", true, "openai-compatible", "https://api.example.com"),
                         true);
  });
  EXPECT_EQ(explain(kExplainFinding, "").error,
            "Only local providers are allowed. Enable external AI providers in Settings to use a remote endpoint.");
}

// The record of both finding commands, from an object or from an array of its four values
// in declaration order; a faulty array is refused before anything is added or asked.
TEST_F(ExplainFinding, BothCommandsReadTheFindingAsAnObjectOrAFourElementArray) {
  save(explain_profile_of(router::ModelRole::Smart, "qwen", true));
  fs::create_directories(app.tmp / "ws");
  app.objective("o", fs::canonical(app.tmp / "ws"));
  // Accepted lines run up to 4294967295, the largest 32-bit unsigned value; 4294967296 is refused
  // by value, while "7" and 1.5 are refused by type. Null and 0 both give a location without a
  // line number. Object keys may come in any order, whereas an array must have exactly four
  // elements.
  struct Case {
    Json finding;
    std::string reason;    // empty: accepted
    std::string location;  // when accepted
  } cases[] = {
      {Json::array({"src/app.ts", 42, "High", "d"}), "", "src/app.ts:42"},
      {Json::array({"a.rs", nullptr, "High", "d"}), "", "a.rs"},
      {Json::array({"a.rs", 0, "High", "d"}), "", "a.rs"},
      {Json::array({"a.rs", 4294967295u, "High", "d"}), "", "a.rs:4294967295"},
      {Json{{"description", "d"}, {"severity", "High"}, {"line", 7}, {"file", "a.rs"}}, "", "a.rs:7"},
      {Json::array(), "invalid length 0, expected struct FindingInput with 4 elements", ""},
      {Json::array({"a.rs", 1, "High"}), "invalid length 3, expected struct FindingInput with 4 elements", ""},
      {Json::array({"a.rs", 1, "High", "d", "more"}), "invalid length 5, expected struct FindingInput with 4 elements",
       ""},
      {Json::array({5, "x", "High", "d"}), "invalid type: integer `5`, expected a string", ""},
      {Json::array({"a.rs", "7", "High", "d"}), "invalid type: string \"7\", expected u32", ""},
      {Json::array({"a.rs", 1.5, "High", "d"}), "invalid type: floating point `1.5`, expected u32", ""},
      {Json::array({"a.rs", -1, "High", "d"}), "invalid value: integer `-1`, expected u32", ""},
      {Json::array({"a.rs", 4294967296u, "High", "d"}), "invalid value: integer `4294967296`, expected u32", ""},
      {Json::array({"a.rs", 1, nullptr, "d"}), "invalid type: null, expected a string", ""},
      {Json::array({"a.rs", 1, "High", Json{{"text", "d"}}}), "invalid type: map, expected a string", ""},
      {Json{{"file", "a.rs"}, {"line", -1}, {"severity", "High"}, {"description", "d"}},
       "invalid value: integer `-1`, expected u32", ""},
      {Json("a.rs:1 High d"), "invalid type: string \"a.rs:1 High d\", expected struct FindingInput", ""},
  };
  std::size_t tasks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.finding.dump());
    const std::size_t asked = ollama.count("POST", "/api/chat");
    // Queued for accepted findings alone: a refused one asks the server nothing, so its reply
    // would be left over for a later case.
    if (c.reason.empty()) ollama.queue("POST", "/api/chat", Reply::stream().chunk(explain_line("ok")));
    const ipc::Reply explained = explain(c.finding, "");
    const ipc::Reply fixed = app.call("fix_finding", {{"objectiveId", "o"}, {"finding", c.finding}});
    if (!c.reason.empty()) {
      // Both commands give the same reason for the same finding; the messages differ just in the
      // command name.
      EXPECT_EQ(explained.error, "invalid args `finding` for command `explain_finding`: " + c.reason);
      EXPECT_EQ(fixed.error, "invalid args `finding` for command `fix_finding`: " + c.reason);
      EXPECT_EQ(ollama.count("POST", "/api/chat"), asked);
      EXPECT_EQ(app.store->list_tasks("o").size(), tasks);
      continue;
    }
    ASSERT_TRUE(explained.ok) << explained.error;
    // Severity keeps its case in the prompt, "High", while the task title from fix_finding has it
    // in lower case.
    EXPECT_EQ(last_chat()["messages"][1]["content"], "Finding (High) at " + c.location + ": d\n\nDiff:\n```diff\n\n```");
    ASSERT_TRUE(fixed.ok) << fixed.error;
    ++tasks;
    EXPECT_EQ(fixed.value["title"], "Fix high review finding in " + c.location + ": d");
  }
  // The first five cases are the accepted ones; the total confirms that each of them added one
  // task.
  EXPECT_EQ(tasks, 5u);
}

TEST_F(ExplainFinding, QuitDuringAStreamEndsTheCallWithinTwoSeconds) {
  save(explain_profile_of(router::ModelRole::Smart, "qwen", true));
  // Shared with the server's thread, which may outlive this body.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // After the first piece the server sends an empty line every 20 ms until the flag is set, so the
  // stream stays busy without more text and does not finish by itself during the shutdown.
  ollama.queue("POST", "/api/chat", Reply::stream().chunk(explain_line("Partial")).generated([finished](std::size_t) {
    if (*finished) return std::string();
    std::this_thread::sleep_for(20ms);
    return std::string("\n");
  }));
  std::promise<ipc::Reply> answer;
  auto answered = answer.get_future();
  d.call("explain_finding", args(kExplainFinding, ""), channels.opener(), [&](ipc::Reply r) { answer.set_value(std::move(r)); });
  // Waits for the first piece, so that the shutdown is sure to hit a call already streaming rather
  // than one not yet started.
  ASSERT_TRUE(channels.channel("text")->wait_for(1));
  bv::test::OwnClock own;
  EXPECT_TRUE(d.shutdown(2s));
  // Must stay an ASSERT ahead of get(): if no answer came, get() would block forever instead of
  // failing the test.
  ASSERT_EQ(answered.wait_for(2s), std::future_status::ready);
  EXPECT_LT(own.elapsed(), 2s) << own.describe();
  // Text cut off by the shutdown is reported as a failure, not as a short but successful
  // explanation.
  EXPECT_FALSE(answered.get().ok);
  *finished = true;
}

}  // namespace
}  // namespace bv::engine_commands

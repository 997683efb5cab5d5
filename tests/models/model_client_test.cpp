// The local model server client against a scripted server on loopback.
#include <gtest/gtest.h>

#include "fakes/fake_ollama.hpp"
#include "models/model.hpp"

namespace bv::model {
namespace {

using fake::FakeOllama;
using fake::Reply;

// Runs the model server client against scripted replies and checks the sentences, error kinds and
// request bytes that result. A test takes a server's address, builds a Config from it with
// config_for, queues replies for a method and path, calls the client, and then reads the result or
// the requests the server recorded. Without a queued reply the server gives its standing answer,
// so a reply has to be queued before the call it is meant for. The short limits in the Config keep
// the hung cases quick and also appear in the expected timeout sentences.
Config config_for(const std::string& base) {
  Config c;
  c.base_url = base;
  // Appears as "within 0.5 seconds" when a connection never completes; changing it means changing
  // that sentence too.
  c.manage_connect = Millis(500);
  c.manage_total = Millis(1000);
  // Differs from the management limit of 1000 ms, so "within 1.5 seconds" in the chat test shows
  // which limit ran out.
  c.chat_total = Millis(1500);
  c.test_connect = Millis(500);
  c.test_total = Millis(1000);
  c.pull_connect = Millis(500);
  return c;
}

Json model_entry(const std::string& name) {
  return Json{{"name", name}, {"size", 42}, {"modified_at", "2026-12-01T10:00:00Z"}, {"digest", "abc"}};
}

// Failures come back as available = false with a detail sentence, not as exceptions. An HTTP error
// names its code and reason, while a refused connection and a server that never answers share one
// sentence.
TEST(ModelStatus, Sentences) {
  FakeOllama server;
  auto cfg = config_for(server.base_url());
  EXPECT_EQ(dump_compact(ollama_status(cfg).to_json()),
            R"({"provider":"ollama","available":true,"detail":"Ollama is running locally"})");

  server.queue("GET", "/api/tags", Reply::text("boom", 500));
  EXPECT_EQ(dump_compact(ollama_status(cfg).to_json()),
            R"({"provider":"ollama","available":false,"detail":"Ollama returned 500 Internal Server Error"})");
  server.queue("GET", "/api/tags", Reply::status_only(404));
  EXPECT_EQ(ollama_status(cfg).detail, "Ollama returned 404 Not Found");

  server.queue("GET", "/api/tags", Reply::never_answer());
  auto hung = ollama_status(cfg);
  EXPECT_FALSE(hung.available);
  EXPECT_EQ(hung.detail, "Ollama is not running on localhost");

  auto refused = ollama_status(config_for(fake::refused_url()));
  EXPECT_FALSE(refused.available);
  EXPECT_EQ(refused.detail, "Ollama is not running on localhost");
}

TEST(ModelLists, DecodeAndFailures) {
  FakeOllama server;
  auto cfg = config_for(server.base_url());
  // The second entry has a name alone: it must still decode, with its size left empty instead of
  // failing the whole list.
  server.set_models(Json::array({model_entry("a:1"), Json{{"name", "b"}}}));
  auto models = list_ollama_models(cfg);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].name, "a:1");
  EXPECT_FALSE(models[1].size.has_value());

  server.queue("GET", "/api/tags", Reply::text("oops", 500));
  try {
    list_ollama_models(cfg);
    // Reached only when the call did not throw; without it a missing error would let the test pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Status);
    EXPECT_EQ(e.status(), 500);
    EXPECT_NE(std::string(e.what()).find("500 Internal Server Error"), std::string::npos);
  }

  // An answer of 200 with no "models" key is a decode error here, and the description has to name
  // that key.
  server.queue("GET", "/api/tags", Reply::json(Json::object()));
  try {
    list_ollama_models(cfg);
    ADD_FAILURE();
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Decode);
    EXPECT_NE(describe_error(e).find("models"), std::string::npos);
  }

  // The same empty object is accepted for loaded models and means that none are loaded, unlike in
  // the list above.
  server.queue("GET", "/api/ps", Reply::json(Json::object()));
  EXPECT_TRUE(loaded_ollama_models(cfg).empty());
  server.set_loaded(Json::array({Json{{"name", "a:1"}, {"size", 9}}}));
  auto loaded = loaded_ollama_models(cfg);
  ASSERT_EQ(loaded.size(), 1u);
  // The entry gives a size of 9 but no size_vram, which then reads as 0 and is not filled from
  // size.
  EXPECT_EQ(loaded[0].size_vram, 0u);
}

TEST(ModelLists, RefusedAndHungServers) {
  const std::string refused = fake::refused_url();
  try {
    list_ollama_models(config_for(refused));
    ADD_FAILURE();
  } catch (const TransportError& e) {
    EXPECT_TRUE(e.is_connect());
    // A sentence naming the server and the system's reason, never libcurl's wording.
    EXPECT_EQ(std::string(e.what()), "Could not reach the model server at " + refused + ": connection refused");
    ASSERT_EQ(e.causes().size(), 1u);
    // describe_error swaps the technical text of what() for advice on starting the server.
    EXPECT_EQ(describe_error(e),
              "Could not connect to Ollama at 127.0.0.1:11434. Start it with `ollama serve` or the Ollama service.");
  }

  // A connection that never completes runs into the connect limit, and the sentence
  // names that limit.
  fake::UnansweredListener unanswered;
  try {
    list_ollama_models(config_for(unanswered.base_url()));
    ADD_FAILURE();
  } catch (const TransportError& e) {
    ASSERT_TRUE(e.is_timeout()) << e.what();
    EXPECT_EQ(describe_error(e),
              "Ollama did not answer within 0.5 seconds (model loading or a long generation); the task is "
              "paused and can continue");
  }
  // The timeout that listing throws is folded into the plain "not running" detail by the status
  // call.
  EXPECT_EQ(ollama_status(config_for(unanswered.base_url())).detail, "Ollama is not running on localhost");

  FakeOllama server;
  // This server accepts the connection, so the 500 ms connect limit is met and the wait runs to
  // manage_total: 1000 ms, printed as "1 seconds".
  server.queue("GET", "/api/tags", Reply::never_answer());
  try {
    list_ollama_models(config_for(server.base_url()));
    ADD_FAILURE();
  } catch (const TransportError& e) {
    ASSERT_TRUE(e.is_timeout());
    // The management limit ran out, and the sentence says so.
    EXPECT_EQ(describe_error(e),
              "Ollama did not answer within 1 seconds (model loading or a long generation); the task is "
              "paused and can continue");
  }
}

TEST(ModelRequests, UnloadAndWarmUpBytes) {
  FakeOllama server;
  auto cfg = config_for(server.base_url());
  unload_ollama_model("qwen2.5-coder:7b", cfg);
  warm_up("gemma3:4b", cfg);
  auto sent = server.requests("POST", "/api/generate");
  ASSERT_EQ(sent.size(), 2u);
  // A numeric keep_alive of 0 makes Ollama drop the model at once, while the warm-up sends the
  // string "30m" to hold it.
  EXPECT_EQ(sent[0].body, R"({"keep_alive":0,"model":"qwen2.5-coder:7b"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // The num_ctx matches the one in the chat request below. Ollama reloads a model when its context
  // size changes, so differing values would waste the warm-up.
  EXPECT_EQ(sent[1].body, R"({"keep_alive":"30m","model":"gemma3:4b","options":{"num_ctx":16384}})");

  server.queue("POST", "/api/generate", Reply::json({{"error", "model 'x' not found"}}, 404));
  EXPECT_THROW(unload_ollama_model("x", cfg), TransportError);

  server.queue("POST", "/api/generate", Reply::text("busy", 503));
  try {
    warm_up("gemma3:4b", cfg);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("503 Service Unavailable"), std::string::npos);
  }
}

TEST(ModelChat, RequestBytesAndAnswers) {
  FakeOllama server;
  auto cfg = config_for(server.base_url());
  server.set_chat_content("Hello");
  ChatOptions o;
  // The float is widened to double before it is written, which is why the body shows
  // 0.10000000149011612 and not 0.1.
  o.temperature = 0.1f;
  // Asks for less than is sent: the body below carries 16384, so a smaller window does not reach
  // the server.
  o.context_window = 8192;
  o.json_output = true;
  EXPECT_EQ(chat_with_options("gpt-oss:20b", "You are terse.", "Hi", o, false, cfg), "Hello");
  auto sent = server.requests("POST", "/api/chat");
  ASSERT_EQ(sent.size(), 1u);
  // Compared as raw text, so key order counts as well as the values; json_output shows up as
  // "format":"json".
  EXPECT_EQ(sent[0].body,
            R"({"model":"gpt-oss:20b","stream":false,"think":"low","keep_alive":"30m","format":"json",)"
            R"("options":{"num_ctx":16384,"temperature":0.10000000149011612},)"
            R"("messages":[{"role":"system","content":"You are terse."},{"role":"user","content":"Hi"}]})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

  // Tools offered: every action is defined and the chosen call comes back as an action.
  server.queue("POST", "/api/chat",
               Reply::json({{"message",
                             {{"role", "assistant"},
                              {"content", ""},
                              {"tool_calls", Json::array({Json{{"function", {{"name", "read_file"},
                                                                             {"arguments", {{"path", "a.rs"}}}}}}})}}}}));
  // The content is empty, so the answer comes from the tool call: its name becomes "action" and
  // its arguments are placed beside it in one flat object.
  EXPECT_EQ(chat("qwen2.5-coder:7b", "s", "u", true, cfg), R"({"action":"read_file","path":"a.rs"})");
  // The server also recorded the earlier chat, so the newest request is taken with back().
  Json with_tools = server.requests("POST", "/api/chat").back().json();
  // With tools offered, the body leaves out the JSON format setting.
  EXPECT_FALSE(with_tools.contains("format"));
  ASSERT_EQ(with_tools["tools"].size(), action_names().size());
  EXPECT_EQ(with_tools["tools"][0]["function"]["name"], "finish");

  // A refusal reads with the server's own reason.
  server.queue("POST", "/api/chat", Reply::json({{"error", "model \"m\" not found, try pulling it first"}}, 404));
  try {
    generate("m", "s", "u", cfg);
    ADD_FAILURE();
  } catch (const Refused& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_TRUE(e.is_final());
    // The server's reason is set in curly quotes, and its own straight quotes around the model
    // name stay as they were.
    EXPECT_EQ(std::string(e.what()),
              "The local model server answered HTTP 404 Not Found: \u201Cmodel \"m\" not found, try pulling it first\u201D");
  }

  // A hung chat arrives as a TransportError, not as Refused, because no HTTP answer came; the 1500
  // ms of chat_total give the "1.5".
  server.queue("POST", "/api/chat", Reply::never_answer());
  try {
    generate("m", "s", "u", cfg);
    ADD_FAILURE();
  } catch (const TransportError& e) {
    ASSERT_TRUE(e.is_timeout());
    EXPECT_NE(describe_error(e).find("within 1.5 seconds"), std::string::npos);
  }
}

}  // namespace
}  // namespace bv::model

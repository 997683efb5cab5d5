// Request bytes and answer decoding of the local model server client.
#include <gtest/gtest.h>

#include "models/model.hpp"

namespace bv::model {
namespace {

// Other tests replace these values with short ones, so this is where a changed default shows up.
// For the registry and token addresses only the scheme is pinned.
TEST(ModelConfig, DefaultsAreTheProductionValues) {
  Config c;
  EXPECT_EQ(c.base_url, "http://127.0.0.1:11434");
  EXPECT_EQ(c.manage_connect, Millis(2000));
  EXPECT_EQ(c.manage_total, Millis(8000));
  EXPECT_EQ(c.chat_total, Millis(600000));
  EXPECT_EQ(c.test_connect, Millis(3000));
  EXPECT_EQ(c.test_total, Millis(90000));
  EXPECT_EQ(c.pull_connect, Millis(5000));
  EXPECT_EQ(c.registry_connect, Millis(5000));
  EXPECT_EQ(c.registry_total, Millis(12000));
  EXPECT_TRUE(c.registry_url.starts_with("https://"));
  EXPECT_TRUE(c.token_url.starts_with("https://"));
}

TEST(ModelWire, ManagementBodies) {
  // keep_alive is the number 0 for an unload but the text "30m" for a warm-up.
  EXPECT_EQ(unload_body("qwen2.5-coder:7b"), R"({"keep_alive":0,"model":"qwen2.5-coder:7b"})");
  EXPECT_EQ(warm_up_body("gemma3:4b"),
            R"({"keep_alive":"30m","model":"gemma3:4b","options":{"num_ctx":16384}})");
  // The name goes out exactly as given, spaces included; trimming is not the job of this layer.
  EXPECT_EQ(test_body(" m "),
            R"({"keep_alive":"30m","messages":[{"content":"Reply with OK","role":"user"}],)"
            R"("model":" m ","options":{"num_ctx":16384},"stream":false})");
  EXPECT_EQ(pull_body("gpt-oss:20b"), R"({"name":"gpt-oss:20b","stream":true})");
  // A quote in the name is escaped, so a name cannot break out of its JSON string.
  EXPECT_EQ(unload_body("a\"b"), R"({"keep_alive":0,"model":"a\"b"})");
}

TEST(ModelWire, ChatBodyMemberOrderAndOptions) {
  ChatOptions o;
  // Unlike the management bodies, this one keeps a fixed member order that is not alphabetical. An
  // empty system text is still sent as a message, and a temperature that is not set is left out.
  EXPECT_EQ(chat_body("qwen2.5-coder:7b", "", "hi", o, nullptr),
            R"({"model":"qwen2.5-coder:7b","stream":false,"keep_alive":"30m",)"
            R"("options":{"num_ctx":16384},)"
            R"("messages":[{"role":"system","content":""},{"role":"user","content":"hi"}]})");

  // 0.1f is widened to a double before it is written, which gives the long 0.10000000149011612.
  // The window of 8192 is raised to 16384.
  o.temperature = 0.1f;
  o.context_window = 8192;
  o.json_output = true;
  EXPECT_EQ(chat_body("gpt-oss:20b", "sys", "u", o, nullptr),
            R"({"model":"gpt-oss:20b","stream":false,"think":"low","keep_alive":"30m",)"
            R"("format":"json","options":{"num_ctx":16384,"temperature":0.10000000149011612},)"
            R"("messages":[{"role":"system","content":"sys"},{"role":"user","content":"u"}]})");

  // With tools there is never a format member.
  Json tools = Json::array({Json{{"type", "function"}}});
  // json_output is still set from above, so the missing format member is due to the tools alone.
  EXPECT_EQ(chat_body("m", "s", "u", o, &tools),
            R"({"model":"m","stream":false,"keep_alive":"30m","tools":[{"type":"function"}],)"
            R"("options":{"num_ctx":16384,"temperature":0.10000000149011612},)"
            R"("messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}]})");
}

TEST(ModelWire, ThinkOnlyForGptOssPrefix) {
  ChatOptions o;
  // The match is on the exact prefix "gpt-oss:" with its colon. A bare "gpt-oss", upper case, or
  // the same text further into the name does not count.
  for (auto [name, think] : std::vector<std::pair<std::string, bool>>{
           {"gpt-oss:20b", true}, {"gpt-oss:120b", true}, {"gpt-oss", false},
           {"GPT-OSS:20b", false}, {"x-gpt-oss:20b", false}}) {
    Json body = Json::parse(chat_body(name, "", "", o, nullptr));
    EXPECT_EQ(body.contains("think"), think) << name;
  }
}

TEST(ModelWire, OptionsValue) {
  struct Case {
    std::optional<std::uint32_t> ctx;
    std::optional<float> temp;
    std::string want;
  };
  // 16384 is a floor for the window: 8192 or nothing gives 16384, while 32768 stays. JSON has no
  // NaN or infinity, so those temperatures become null, yet the member is still written, unlike a
  // temperature that was never set.
  for (const auto& c : std::vector<Case>{
           {8192, {}, R"({"num_ctx":16384})"},
           {32768, {}, R"({"num_ctx":32768})"},
           {{}, {}, R"({"num_ctx":16384})"},
           {16384, 0.2f, R"({"num_ctx":16384,"temperature":0.20000000298023224})"},
           {{}, std::numeric_limits<float>::quiet_NaN(), R"({"num_ctx":16384,"temperature":null})"},
           {{}, std::numeric_limits<float>::infinity(), R"({"num_ctx":16384,"temperature":null})"},
       }) {
    ChatOptions o;
    o.context_window = c.ctx;
    o.temperature = c.temp;
    EXPECT_EQ(dump_compact(o.to_value()), c.want);
  }
}

// Both arguments are pasted into the message object after the role, so each has to start with its
// own comma. An empty one leaves that member out.
std::string answer(const std::string& content_member, const std::string& calls = "") {
  std::string msg = R"({"role":"assistant")" + content_member + calls + "}";
  return R"({"model":"m","message":)" + msg + R"(,"done":true})";
}

TEST(ModelWire, ChatAnswerDecoding) {
  // The first call names an unknown tool and the second a known one, so a decoder that just took
  // the first call would be caught.
  const std::string two_calls =
      R"(,"tool_calls":[{"function":{"name":"rm_rf","arguments":{"path":"/"}}},)"
      R"({"function":{"name":"read_file","arguments":{"path":"a.rs"}}}])";
  struct Case {
    std::string what;
    std::string body;
    bool tools;
    std::string want;  // empty with `fails`
    // A separate flag, because an empty `want` is also a valid result, as in the "string arguments
    // skipped" row.
    bool fails = false;
  };
  // With tools on, the first call with a known name and object arguments becomes the answer, and
  // its function name overwrites any `action` the model put into the arguments. If no call
  // qualifies, the content is used. A call that lacks its function or its arguments is an error
  // and not skipped, and so is missing or null content.
  for (const auto& c : std::vector<Case>{
           {"content without tools", answer(R"(,"content":"Hello")"), false, "Hello"},
           {"calls ignored without tools", answer(R"(,"content":"text")", two_calls), false, "text"},
           {"first known call wins", answer(R"(,"content":"x")", two_calls), true,
            R"({"action":"read_file","path":"a.rs"})"},
           {"string arguments skipped",
            answer(R"(,"content":"")", R"(,"tool_calls":[{"function":{"name":"finish","arguments":"{\"summary\":\"s\"}"}}])"),
            true, ""},
           {"action member replaced, keys sorted",
            answer(R"(,"content":"")",
                   R"(,"tool_calls":[{"function":{"name":"finish","arguments":{"z":1,"action":"git_log","b":{"y":1,"a":2}}}}])"),
            true, R"({"action":"finish","b":{"a":2,"y":1},"z":1})"},
           {"no tool_calls member", answer(R"(,"content":"plain")"), true, "plain"},
           {"case-sensitive names",
            answer(R"(,"content":"c")", R"(,"tool_calls":[{"function":{"name":"Finish","arguments":{}}}])"),
            true, "c"},
           {"missing content", answer(""), false, "", true},
           {"null content", answer(R"(,"content":null)"), false, "", true},
           {"call without function", answer(R"(,"content":"")", R"(,"tool_calls":[{}])"), true, "", true},
           {"call without arguments",
            answer(R"(,"content":"")", R"(,"tool_calls":[{"function":{"name":"finish"}}])"), true, "", true},
           {"no message", R"({"done":true})", false, "", true},
           {"trailing bytes", answer(R"(,"content":"a")") + "x", false, "", true},
           {"not JSON", "<html>", false, "", true},
       }) {
    if (c.fails) {
      try {
        // Reaching the next line means the body was accepted. Other exception types are not caught
        // here and fail the test on their own.
        decode_chat_answer(c.body, c.tools);
        ADD_FAILURE() << c.what << ": decoded";
      } catch (const TransportError& e) {
        EXPECT_EQ(e.kind(), TransportError::Kind::Decode) << c.what;
        EXPECT_EQ(e.causes().size(), 1u) << c.what;
      }
    } else {
      EXPECT_EQ(decode_chat_answer(c.body, c.tools), c.want) << c.what;
    }
  }
}

TEST(ModelWire, ModelListDecoding) {
  // The unknown member `extra` and the space after the closing brace are accepted. Among the bad
  // inputs below, the same space followed by an x is not.
  auto models = decode_tags(
      R"({"models":[{"name":"a:1","size":5,"modified_at":"2026-01-01T00:00:00Z","digest":"ff","extra":1},{"name":"b"}]} )");
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(dump_compact(models[0].to_json()),
            R"({"name":"a:1","size":5,"modified_at":"2026-01-01T00:00:00Z","digest":"ff","remote_host":null,)"
            R"("remote_model":null})");
  // Only the name is required; the other members are still written, as null.
  EXPECT_EQ(dump_compact(models[1].to_json()),
            R"({"name":"b","size":null,"modified_at":null,"digest":null,"remote_host":null,"remote_model":null})");

  // The models member must be there and be an array, unlike in decode_ps, where {} is an empty
  // list. A size must be a whole number that is not negative.
  for (const char* bad : {"{}", R"({"models":[{"size":1}]})", R"({"models":[{"name":"a","size":-1}]})",
                          R"({"models":[{"name":"a","size":1.5}]})", R"({"models":[]} x)", "[]",
                          R"({"models":{}})", ""}) {
    EXPECT_THROW(decode_tags(bad), TransportError) << bad;
  }

  // A missing size_vram reads as 0, so the caller cannot tell it from a reported zero. An entry
  // without a name still fails.
  auto loaded = decode_ps(R"({"models":[{"name":"a","size":7},{"name":"b","size_vram":3}]})");
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].size, 7u);
  EXPECT_EQ(loaded[0].size_vram, 0u);
  EXPECT_EQ(loaded[1].size_vram, 3u);
  EXPECT_TRUE(decode_ps("{}").empty());
  EXPECT_THROW(decode_ps(R"({"models":[{}]})"), TransportError);
}

TEST(ModelWire, DescribeError) {
  using K = TransportError::Kind;
  // The seconds come from the limit carried by the error, here 600000 ms, and its own text
  // "operation timed out" is not shown.
  EXPECT_EQ(describe_error(TransportError(K::Timeout, "operation timed out", {}, 0, Millis(600000))),
            "Ollama did not answer within 600 seconds (model loading or a long generation); the task "
            "is paused and can continue");
  // The sentence names the limit that ran out.
  EXPECT_EQ(describe_error(TransportError(K::Timeout, "t", {}, 0, Millis(8000))),
            "Ollama did not answer within 8 seconds (model loading or a long generation); the task "
            "is paused and can continue");
  // For a failed connection neither the message nor the cause appears in the sentence.
  EXPECT_EQ(describe_error(TransportError(K::Connect, "c", {"Connection refused"})),
            "Could not connect to Ollama at 127.0.0.1:11434. Start it with `ollama serve` or the "
            "Ollama service.");
  // Other kinds keep the message and add the causes after it, the outermost first.
  EXPECT_EQ(describe_error(TransportError(K::Other, "request failed", {"outer", "inner"})),
            "request failed: outer: inner");
  // Fractions are kept without trailing zeros, so 300 ms is 0.3, while the whole limits above
  // print as 600 and 8.
  EXPECT_EQ(seconds_text(Millis(300)), "0.3");
  EXPECT_EQ(seconds_text(Millis(1250)), "1.25");
}

}  // namespace
}  // namespace bv::model

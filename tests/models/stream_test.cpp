// The agent's streamed chat calls against a scripted model server on loopback.
#include <gtest/gtest.h>

#include "fakes/fake_ollama.hpp"
#include "models/stream.hpp"
#include "support/test_support.hpp"

namespace bv::model {
namespace {

using fake::FakeOllama;
using fake::Reply;
using namespace std::chrono_literals;

Config stream_config(const std::string& base, Millis total = Millis(3000)) {
  Config c;
  c.base_url = base;
  c.chat_total = total;
  return c;
}

std::string content_line(const std::string& piece) {
  return dump_compact(Json{{"message", Json{{"role", "assistant"}, {"content", piece}}}}) + "\n";
}

struct Pieces {
  std::vector<std::string> list;
  std::function<void(std::string_view)> fn() {
    return [this](std::string_view p) { list.emplace_back(p); };
  }
};

std::string run_generate(FakeOllama& server, Reply reply, Pieces* pieces = nullptr, Millis total = Millis(3000)) {
  server.queue("POST", "/api/chat", std::move(reply));
  Pieces local;
  Pieces& p = pieces ? *pieces : local;
  return generate_stream("m", "sys", "user", p.fn(), nullptr, stream_config(server.base_url(), total));
}

StepOutput run_step(FakeOllama& server, Reply reply, std::vector<std::string>* deltas = nullptr) {
  server.queue("POST", "/api/chat", std::move(reply));
  std::vector<std::string> local;
  auto& d = deltas ? *deltas : local;
  return stream_step("m", "sys", "user", Json::array(), {"read_file"},
                     [&](std::string_view p) { d.emplace_back(p); }, nullptr, stream_config(server.base_url()));
}

TEST(StreamCalls, DefaultsAndRequestBodies) {
  EXPECT_EQ(Config{}.base_url, "http://127.0.0.1:11434");
  EXPECT_EQ(Config{}.chat_total, Millis(600000));

  FakeOllama server;
  auto cfg = stream_config(server.base_url());
  server.queue("POST", "/api/chat", Reply::stream().chunk(content_line("ok")));
  generate_stream("gpt-oss:20b", "S", "U", nullptr, nullptr, cfg);
  server.queue("POST", "/api/chat", Reply::stream().chunk(content_line("ok")));
  generate_stream("gpt-oss", "S", "U", nullptr, nullptr, cfg);
  server.queue("POST", "/api/chat", Reply::stream().chunk(content_line("ok")));
  Json tools = Json::array({Json{{"type", "function"}}});
  stream_step("gpt-oss:x", "S", "U", tools, {}, nullptr, nullptr, cfg);

  auto reqs = server.requests("POST", "/api/chat");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body,
            R"({"model":"gpt-oss:20b","messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],)"
            R"("stream":true,"think":"low","keep_alive":"30m","options":{"num_ctx":16384}})");
  EXPECT_EQ(reqs[1].body,
            R"({"model":"gpt-oss","messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],)"
            R"("stream":true,"keep_alive":"30m","options":{"num_ctx":16384}})");
  EXPECT_EQ(reqs[2].body,
            R"({"model":"gpt-oss:x","messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],)"
            R"("stream":true,"think":"low","keep_alive":"30m","tools":[{"type":"function"}],"options":{"num_ctx":16384}})");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
}

// Cuts inside a UTF-8 character, inside a JSON string and between CR and LF all give
// the same result as the unbroken reply.
TEST(StreamCalls, ChunkBoundariesDoNotMatter) {
  FakeOllama server;
  const std::string reply = content_line("h\u00e9llo") + "\r\n" + "{\"message\":{\"content\":\" w\u00f6rld\"}}\r\n" +
                            content_line("") + "{\"done\":true}\r\n";
  for (std::size_t cut = 1; cut < reply.size(); ++cut) {
    SCOPED_TRACE(cut);
    Pieces pieces;
    auto r = Reply::stream().chunk(reply.substr(0, cut)).pause(5ms).chunk(reply.substr(cut));
    EXPECT_EQ(run_generate(server, r, &pieces), "h\u00e9llo w\u00f6rld");
    EXPECT_EQ(pieces.list, (std::vector<std::string>{"h\u00e9llo", " w\u00f6rld", ""}));

    auto step = run_step(server, Reply::stream().chunk(reply.substr(0, cut)).pause(5ms).chunk(reply.substr(cut)));
    EXPECT_EQ(step.content, "h\u00e9llo w\u00f6rld");
    EXPECT_FALSE(step.tool_call.has_value());
  }
}

TEST(StreamCalls, PendingLineLimit) {
  FakeOllama server;
  auto line_of = [](std::size_t total) {
    const std::string head = "{\"message\":{\"content\":\"", tail = "\"}}";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  for (bool step : {false, true}) {
    SCOPED_TRACE(step);
    auto ok = Reply::stream().chunk(line_of(kStreamLineLimit)).pause(50ms).chunk("\n");
    auto too_long = Reply::stream().chunk(line_of(kStreamLineLimit + 1)).pause(50ms).chunk("\n");
    if (step) {
      EXPECT_EQ(run_step(server, ok).content.size(), kStreamLineLimit - 26);
      EXPECT_EQ(test::error_of([&] { run_step(server, too_long); }), kLineTooLong);
    } else {
      EXPECT_EQ(run_generate(server, ok).size(), kStreamLineLimit - 26);
      EXPECT_EQ(test::error_of([&] { run_generate(server, too_long); }), kLineTooLong);
    }
  }
}

TEST(StreamCalls, LastLineWithoutLineFeed) {
  FakeOllama server;
  const std::string last = "{\"message\":{\"content\":\"end\"}}";
  EXPECT_EQ(run_step(server, Reply::stream().chunk(content_line("a ") + last)).content, "a end");
  EXPECT_EQ(test::error_of([&] { run_generate(server, Reply::stream().chunk(content_line("a ") + last)); }), kIncomplete);
  EXPECT_EQ(test::error_of([&] { run_generate(server, Reply::stream().chunk(content_line("a") + "{\"mess")); }),
            kIncomplete);
  EXPECT_EQ(run_generate(server, Reply::stream().chunk(content_line("a") + " \t\r\f ")), "a");
}

TEST(StreamCalls, ServerErrorAfterContent) {
  FakeOllama server;
  auto reply = [] {
    return Reply::stream().chunk(content_line("Hello there, friend")).chunk("{\"error\":\"model ran out of memory\"}\n");
  };
  Pieces pieces;
  EXPECT_EQ(test::error_of([&] { run_generate(server, reply(), &pieces); }), "model ran out of memory");
  EXPECT_EQ(pieces.list, std::vector<std::string>{"Hello there, friend"});
  std::vector<std::string> deltas;
  EXPECT_EQ(test::error_of([&] { run_step(server, reply(), &deltas); }), "model ran out of memory");
}

TEST(StreamCalls, InvalidUtf8AndJson) {
  FakeOllama server;
  const std::string bad = "{\"message\":{\"content\":\"a\xff" "b\"}}\n";
  EXPECT_EQ(test::error_of([&] { run_generate(server, Reply::stream().chunk(content_line("x") + bad)); }),
            "invalid utf-8 sequence of 1 bytes from index 24");
  // The step call reads lossily.
  EXPECT_EQ(run_step(server, Reply::stream().chunk(bad)).content, "a\uFFFDb");
  EXPECT_EQ(utf8_error("ab\xe2\x82"), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(utf8_error("\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");

  std::string text = test::error_of([&] { run_generate(server, Reply::stream().chunk("not json\n")); });
  EXPECT_NE(text.find("line 1"), std::string::npos) << text;
}

TEST(StreamCalls, TransportFailures) {
  const std::string refused = fake::refused_url();
  EXPECT_EQ(test::error_of([&] { generate_stream("m", "s", "u", nullptr, nullptr, stream_config(refused)); }),
            "Could not reach the model server at " + refused + ": connection refused");
  EXPECT_EQ(test::error_of([&] { stream_step("m", "s", "u", Json::array(), {}, nullptr, nullptr, stream_config(refused)); }),
            "Could not connect to Ollama at 127.0.0.1:11434. Start it with `ollama serve` or the Ollama service.");

  FakeOllama server;
  EXPECT_EQ(test::error_of([&] { run_generate(server, Reply::text("boom", 500)); }),
            "HTTP status server error (500 Internal Server Error) for url (" + server.base_url() + "/api/chat)");
  EXPECT_EQ(test::error_of([&] { run_step(server, Reply::text("boom", 500)); }),
            "HTTP status server error (500 Internal Server Error) for url (" + server.base_url() + "/api/chat)");

  // A stall after the first piece runs into the whole-call limit.
  Pieces pieces;
  std::string stalled = test::error_of([&] {
    run_generate(server, Reply::stream().chunk(content_line("a")).stall(), &pieces, Millis(400));
  });
  EXPECT_NE(stalled.find("imed out"), std::string::npos) << stalled;
  EXPECT_EQ(pieces.list, std::vector<std::string>{"a"});
  server.queue("POST", "/api/chat", Reply::never_answer());
  EXPECT_EQ(test::error_of([&] {
              stream_step("m", "s", "u", Json::array(), {}, nullptr, nullptr, stream_config(server.base_url(), Millis(400)));
            }),
            "Ollama did not answer within 0.4 seconds (model loading or a long generation); the task is paused and "
            "can continue");
  server.release_stalls();
}

TEST(StreamCalls, CancelEndsAStalledStreamWithinASecond) {
  FakeOllama server;
  server.queue("POST", "/api/chat", Reply::stream().chunk(content_line("a")).stall());
  CancelToken token;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(generate_stream("m", "s", "u", nullptr, &token, stream_config(server.base_url(), Millis(60000))),
               StreamCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  stopper.join();
  server.release_stalls();
}

}  // namespace
}  // namespace bv::model

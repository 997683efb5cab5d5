// Requests fitted to the window they ask for, and replies the server stopped at it.
#include <gtest/gtest.h>

#include "core/utf8.hpp"
#include "fakes/fake_ollama.hpp"
#include "media/vision_chat.hpp"
#include "models/model.hpp"
#include "models/stream.hpp"
#include "models/window.hpp"

namespace bv::window {
namespace {

using fake::FakeOllama;
using fake::Reply;

TEST(Window, TheWindowAskedForAndWhatThePromptMayTake) {
  // Without a wish, or with one under 16,384, the window is 16,384. A larger wish is kept as it
  // is.
  EXPECT_EQ(context_size(std::nullopt), 16384u);
  EXPECT_EQ(context_size(8192), 16384u);
  EXPECT_EQ(context_size(32768), 32768u);
  // The prompt may take three quarters of the window, 16384 * 3 / 4 = 12288, which leaves the last
  // quarter for the reply.
  EXPECT_EQ(prompt_limit(16384), 12288u);
  // A token is counted for every three bytes, rounded up: 3001 bytes give (3001 + 2) / 3 = 1001.
  EXPECT_EQ(count_tokens(std::string(3001, 'x')), 1001u);
  const Json tools = Json::array({Json{{"type", "function"}}});
  // The estimate adds 16, twice 8, one token for "abc", two for "abcdef", and the tools by the
  // length of their compact JSON. That makes 35 before the tools.
  EXPECT_EQ(request_tokens("abc", "abcdef", &tools), 16 + 2 * 8 + 1 + 2 + (dump_compact(tools).size() + 2) / 3);
}

// An over-long user message keeps its head (the question) and its tail (the reply's form)
// around one mark of what was left out, within the window; a short one is untouched, and a
// cut never splits a character.
TEST(Window, FitUserCutsTheMiddleOfAnOverlongMessage) {
  // The system text counts for 1000 tokens and is never cut, so the user message has to fit in
  // what it leaves of the limit.
  const std::string system(3000, 's');
  EXPECT_EQ(fit_user(system, "What does it do?", nullptr, 16384), "What does it do?");
  // The second filler has five characters of three bytes each and a newline, so a cut placed by
  // byte count can easily land inside a character.
  struct Case {
    const char* name;
    std::string filler;
    std::uint32_t num_ctx;
  } cases[] = {{"ascii", "const x = 1;\n", 16384}, {"cjk", "\u51fd\u6570\u8fd4\u56de\u503c\n", 32768}};
  for (const auto& c : cases) {
    std::string body;
    while (body.size() < 300000) body += c.filler;
    // At over 300,000 bytes the body counts for more than 100,000 tokens, well past the limits of
    // 12,288 and 24,576 for the two windows.
    const std::string user = "Question: what does it do?\n" + body + "Return the JSON object now.";
    const std::string fitted = fit_user(system, user, nullptr, c.num_ctx);
    EXPECT_LE(request_tokens(system, fitted, nullptr), c.num_ctx * 3u / 4) << c.name;
    // The result must also come within 64 tokens of the limit, so a cut that threw away much more
    // than needed would fail.
    EXPECT_GT(request_tokens(system, fitted, nullptr), c.num_ctx * 3u / 4 - 64) << c.name;
    EXPECT_TRUE(fitted.starts_with("Question: what does it do?\n")) << c.name;
    EXPECT_TRUE(fitted.ends_with("Return the JSON object now.")) << c.name;
    EXPECT_TRUE(utf8::is_valid(fitted)) << c.name;
    const auto mark = fitted.find("\n[\u2026 ");
    ASSERT_NE(mark, std::string::npos) << c.name;
    // The number follows the opening of the mark directly; `stoul` stops at the first character
    // that is not a digit.
    const std::size_t left_out = std::stoul(fitted.substr(mark + std::string("\n[\u2026 ").size()));
    const auto after = fitted.find("context window \u2026]\n", mark) + std::string("context window \u2026]\n").size();
    // The kept head, the stated number and the kept tail must add up to the original size. This
    // pins the number as bytes, not characters or tokens.
    EXPECT_EQ(mark + left_out + (fitted.size() - after), user.size()) << c.name;
  }
}

// Every reader of the local server's replies: "done_reason" "length" leaves the text shown
// and returned ending in the cut-off notice; "stop" leaves it as it is.
TEST(Window, AReplyStoppedAtItsLengthReadsAsCutOff) {
  FakeOllama server;
  model::Config config;
  config.base_url = server.base_url();
  config.chat_total = model::Millis(5000);
  // With no interval between deltas, the pieces shown need not wait to be gathered.
  config.delta_interval = model::Millis(0);
  // The closing chunk has empty content and only carries the reason, so the notice must be added
  // when the stream ends, not when text arrives.
  auto streamed = [](const std::string& reason) {
    return Reply::stream()
        .chunk(dump_compact(Json{{"message", {{"role", "assistant"}, {"content", "It reads the"}}}}) + "\n")
        .chunk(dump_compact(Json{{"message", {{"role", "assistant"}, {"content", ""}}},
                                 {"done", true},
                                 {"done_reason", reason}}) +
               "\n");
  };
  for (const std::string reason : {"length", "stop"}) {
    const std::string expected = "It reads the" + std::string(reason == "length" ? kCutOffNotice : "");
    std::string shown;
    auto show = [&](std::string_view piece) { shown += piece; };

    // Each call uses up one queued reply, so the same stream is queued again before every reader.
    server.queue("POST", "/api/chat", streamed(reason));
    EXPECT_EQ(model::generate_stream("m", "sys", "user", show, nullptr, config), expected) << reason;
    EXPECT_EQ(shown, expected) << reason;

    // `show` appends, so the text of the previous reader has to be cleared first.
    shown.clear();
    server.queue("POST", "/api/chat", streamed(reason));
    const model::StepOutput step = model::stream_step("m", "sys", "user", Json::array(), {"read_file"}, show, nullptr, config);
    EXPECT_EQ(step.content, expected) << reason;
    // A step also reports the cut as a flag, so its caller need not search the text for the
    // notice.
    EXPECT_EQ(step.cut_off, reason == "length");
    EXPECT_EQ(shown, expected) << reason;

    shown.clear();
    server.queue("POST", "/api/chat", streamed(reason));
    vision::ChatLimits limits;
    limits.delta_interval = model::Millis(0);
    EXPECT_EQ(vision::chat_at(server.base_url(), "m", "sys", "user", {}, 0.2f, show, limits), expected) << reason;
    EXPECT_EQ(shown, expected) << reason;

    // This reader takes a whole JSON reply and has no callback, so only the returned text is
    // compared.
    server.queue("POST", "/api/chat",
                 Reply::json(Json{{"message", {{"role", "assistant"}, {"content", "It reads the"}}},
                                  {"done", true},
                                  {"done_reason", reason}}));
    EXPECT_EQ(model::chat_with_options("m", "sys", "user", {}, false, config), expected) << reason;
  }
}

// Streamed calls ask for the window they are given, at least 16,384.
TEST(Window, StreamedCallsAskForTheirWindow) {
  FakeOllama server;
  model::Config config;
  config.base_url = server.base_url();
  config.chat_total = model::Millis(5000);
  // The first two cases end at the same window: none asked for and 8192 are both brought to 16384,
  // while 65536 goes through unchanged.
  const std::pair<std::optional<std::uint32_t>, int> cases[] = {{std::nullopt, 16384}, {8192, 16384}, {65536, 65536}};
  for (const auto& [asked, num_ctx] : cases) {
    server.queue("POST", "/api/chat", Reply::stream().chunk("{\"message\":{\"content\":\"ok\"},\"done\":true}\n"));
    model::generate_stream("m", "sys", "user", nullptr, nullptr, config, asked);
    // The window is read from the body the server received, so this checks what was sent and not
    // just what was computed.
    EXPECT_EQ(server.requests("POST", "/api/chat").back().json()["options"]["num_ctx"], num_ctx);
  }
}

}  // namespace
}  // namespace bv::window

// Vision model discovery and choice, and the streamed vision chat against a scripted
// model server on loopback.
#include <gtest/gtest.h>

#include "fakes/fake_ollama.hpp"
#include "media/vision_chat.hpp"
#include "models/stream.hpp"
#include "support/test_support.hpp"

namespace bv::vision {
namespace {

using fake::FakeOllama;
using fake::Recorded;
using fake::Reply;

// One line of the model server's streamed reply. With an empty piece it is 45 bytes long without
// its line feed, a number the line limit test below depends on.
std::string content_line(const std::string& piece) {
  return dump_compact(Json{{"message", Json{{"role", "assistant"}, {"content", piece}}}}) + "\n";
}

// The family name alone does not settle it. Gemma3 is judged by its tag as well, so gemma3:4b
// passes and gemma3:270m does not, and a shared beginning is not enough, as gemma3-custom:4b and
// qwen2.5:7b show. Letter case is ignored.
TEST(VisionModels, NameRule) {
  struct Case {
    const char* name;
    bool vision;
  } cases[] = {
      {"LLaVA:7B", true},         {"llava", true},           {"bakllava:7b", true},
      {"gemma3", true},           {"gemma3:4b", true},       {"gemma3:latest", true},
      {"gemma3:1B", false},       {"gemma3:1b-it-qat", true}, {"gemma3:270m-it", false},
      {"gemma3:270m", false},     {"gemma3-custom:4b", false}, {"gemma3n:e4b", true},
      {"llama4:scout", true},     {"llama3.2:3b", false},    {"llama3.2-vision:11b", true},
      {"qwen2.5vl", true},        {"qwen3-vl:8b", true},     {"qwen2.5:7b", false},
      {"minicpm-v:8b", true},     {"moondream:latest", true}, {"granite3.2-vision", true},
      {"mistral-small3.1:24b", true}, {"mistral:7b", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_vision(c.name), c.vision) << c.name;
}

// A preferred model wins whenever it is installed, even if memory is small: gemma3:27b is kept at
// 8192 MB. If it is not installed, memory decides as if nothing had been preferred. The comparison
// is exact, so "Gemma3:27b" does not find "gemma3:27b" and the small choice gemma3:4b is made
// instead.
TEST(VisionModels, PickByMemory) {
  using Names = std::vector<std::string>;
  struct Case {
    std::optional<std::string> preferred;
    Names installed;
    std::uint64_t mb;
    std::optional<std::string> chosen;
  } cases[] = {
      {std::nullopt, {}, 8192, std::nullopt},
      {"gemma3:4b", {}, 8192, std::nullopt},
      {std::nullopt, {"gemma3:12b", "moondream:latest"}, 8192, "moondream:latest"},
      {std::nullopt, {"gemma3:12b", "moondream:latest"}, 16384, "gemma3:12b"},
      {std::nullopt, {"qwen2.5vl:7b", "gemma3:4b"}, 65536, "qwen2.5vl:7b"},
      // Table edges: 1024 and 14335 are small, 14336 middle, 40960 large; 0 and 1023 middle.
      {std::nullopt, {"gemma3:12b", "gemma3:4b", "gemma3:27b"}, 1024, "gemma3:4b"},
      {std::nullopt, {"gemma3:12b", "gemma3:4b", "gemma3:27b"}, 14335, "gemma3:4b"},
      {std::nullopt, {"gemma3:27b", "gemma3:4b", "gemma3:12b"}, 14336, "gemma3:12b"},
      {std::nullopt, {"gemma3:4b", "gemma3:12b", "gemma3:27b"}, 40960, "gemma3:27b"},
      {std::nullopt, {"gemma3:4b", "gemma3:12b"}, 0, "gemma3:12b"},
      {std::nullopt, {"gemma3:4b", "gemma3:12b"}, 1023, "gemma3:12b"},
      {std::nullopt, {"llava:7b"}, 8192, "llava:7b"},
      {std::nullopt, {"llava:7b", "acme-vl"}, 65536, "llava:7b"},
      {"gemma3:27b", {"gemma3:4b", "gemma3:27b"}, 8192, "gemma3:27b"},
      {"gemma3:27b", {"gemma3:4b", "gemma3:12b"}, 8192, "gemma3:4b"},
      {"Gemma3:27b", {"gemma3:4b", "gemma3:27b"}, 8192, "gemma3:4b"},
  };
  // Several rows share a memory size, so the failure message names the preferred model too, with
  // "-" for none.
  for (const auto& c : cases) {
    EXPECT_EQ(pick(c.preferred, c.installed, c.mb), c.chosen) << c.mb << " " << c.preferred.value_or("-");
  }
}

// What the server says about a model outranks its name, in both directions. The name rule is used
// only where /api/show gives no usable list of capabilities.
TEST(VisionModels, DiscoveryByCapabilitiesThenNames) {
  EXPECT_EQ(ListingLimits{}.connect, Millis(2000));
  EXPECT_EQ(ListingLimits{}.total, Millis(8000));
  FakeOllama server;
  for (const char* n : {"acme-vl:7b", "llava:7b", "llava:13b", "mistral:7b", "llava:34b", "qwen2.5vl:3b"}) {
    server.add_model(n);
  }
  // The replies cover each way to a decision. The list admits acme-vl:7b and rules out llava:7b in
  // spite of its name. A null list, a body that is not JSON and a 404 all leave it to the name,
  // which admits llava:34b, qwen2.5vl:3b and llava:13b but not mistral:7b.
  server.on("POST", "/api/show", [](const Recorded& r) {
    const std::string name = r.json().value("model", "");
    if (name == "acme-vl:7b") return Reply::json({{"capabilities", Json::array({"completion", "vision"})}});
    if (name == "llava:7b") return Reply::json({{"capabilities", Json::array({"completion"})}});
    if (name == "llava:34b") return Reply::json({{"capabilities", nullptr}});
    if (name == "qwen2.5vl:3b") return Reply::text("not json");
    return Reply::json({{"error", "model not found"}}, 404);
  });
  EXPECT_EQ(installed_vision_models_at(server.base_url()),
            (std::vector<std::string>{"acme-vl:7b", "llava:13b", "llava:34b", "qwen2.5vl:3b"}));
  auto shows = server.requests("POST", "/api/show");
  // Six listed models make six questions: a telling name does not save the request, because the
  // capabilities might contradict it. The body of the first one is compared below, so this has to
  // be an ASSERT.
  ASSERT_EQ(shows.size(), 6u);
  EXPECT_EQ(shows[0].body, R"({"model":"acme-vl:7b"})");
}

// A vision model the server runs elsewhere is offered, and sent the picture, only while
// external providers are on.
TEST(VisionModels, AModelRunElsewhereOnlyWithExternalProviders) {
  FakeOllama server;
  server.set_models(Json::array({FakeOllama::listed("gemma3:4b", "4.3B"),
                                 FakeOllama::listed_remote("qwen3-vl:235b-cloud", "qwen3-vl:235b", "235B")}));
  // Both models claim vision, so only the place where they run can separate them in the checks
  // below.
  server.set_capabilities("gemma3:4b", {"completion", "vision"});
  server.set_capabilities("qwen3-vl:235b-cloud", {"completion", "vision", "tools"});
  EXPECT_EQ(installed_vision_models_at(server.base_url()), std::vector<std::string>{"gemma3:4b"});
  EXPECT_EQ(test::error_of([&] {
              chat_at(server.base_url(), "qwen3-vl:235b-cloud", "sys", "usr", {"aW1n"}, 0.1f, nullptr);
            }),
            std::string(model::kExternalProvidersOff));
  // The refusal has to come before anything is sent. An error raised after the request would give
  // the same sentence, but the picture would already have left.
  EXPECT_EQ(server.count("POST", "/api/chat"), 0u);

  // The switch is shared by the whole process, so it is put back at the end of the test. Otherwise
  // later tests in this program would run with external providers on. The check in between is an
  // EXPECT, which carries on after a failure and so still reaches the reset.
  model::set_external_providers_switch([] { return true; });
  EXPECT_EQ(installed_vision_models_at(server.base_url()),
            (std::vector<std::string>{"gemma3:4b", "qwen3-vl:235b-cloud"}));
  model::set_external_providers_switch({});
}

// A list that cannot be read must be an error and not an empty list, which would look like a
// server without vision models. An HTTP error, a null list, an entry without a name and a page of
// HTML share one sentence; a refused connection has its own.
TEST(VisionModels, ListingFailures) {
  FakeOllama server;
  struct Case {
    Reply reply;
    std::string sentence;
  } cases[] = {
      {Reply::json({{"error", "boom"}}, 500), std::string(kInvalidModelList)},
      {Reply::json({{"models", nullptr}}), std::string(kInvalidModelList)},
      {Reply::json({{"models", Json::array({Json{{"size", 1}}})}}), std::string(kInvalidModelList)},
      {Reply::text("<html>"), std::string(kInvalidModelList)},
  };
  for (auto& c : cases) {
    server.queue("GET", "/api/tags", c.reply);
    EXPECT_EQ(test::error_of([&] { installed_vision_models_at(server.base_url()); }), c.sentence);
  }
  EXPECT_EQ(test::error_of([&] { installed_vision_models_at(fake::refused_url()); }), kConnectFailed);
}

class VisionChat : public ::testing::Test {
protected:
  FakeOllama server;
  std::vector<std::string> pieces;

  // Queues one scripted reply and sends one chat to it. The pieces are cleared first because some
  // tests call this several times. The limits are far below the defaults, so a chat that hangs
  // fails within seconds instead of ten minutes.
  std::string run(Reply reply) {
    server.queue("POST", "/api/chat", std::move(reply));
    pieces.clear();
    return chat_at(server.base_url(), "gemma3:4b", "sys", "usr", {"aW1n"}, 0.1f,
                   [&](std::string_view p) { pieces.emplace_back(p); }, ChatLimits{Millis(2000), Millis(5000)});
  }
};

TEST_F(VisionChat, RequestBodyAndStreamedPieces) {
  EXPECT_EQ(ChatLimits{}.connect, Millis(5000));
  EXPECT_EQ(ChatLimits{}.total, Millis(600000));
  // Pieces across chunk borders, an empty piece skipped, a last line without a line feed.
  std::string last = content_line("lo");
  // Without its line feed this line is complete only when the stream ends, so the reader has to
  // handle what is left in its buffer at that point.
  last.pop_back();
  // The first chunk is just {"message" and means nothing until the second one arrives, so lines
  // must be gathered across chunks. The second chunk also carries the empty piece, and the third
  // is a blank line, which must be skipped rather than parsed as JSON.
  std::string answer = run(Reply::stream()
                               .chunk(content_line("\nHel").substr(0, 10))
                               .chunk(content_line("\nHel").substr(10) + content_line(""))
                               .chunk("\r\n")
                               .chunk(last));
  // The line feed at the front is kept: the answer is the pieces joined together, untrimmed.
  EXPECT_EQ(answer, "\nHello");
  EXPECT_EQ(pieces, (std::vector<std::string>{"\nHel", "lo"}));
  auto sent = server.requests("POST", "/api/chat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // The body is compared as text, so the alphabetical order of the keys and the exact digits of
  // the temperature are part of what is checked.
  EXPECT_EQ(sent[0].body,
            R"({"keep_alive":"10m","messages":[{"content":"sys","role":"system"},)"
            R"({"content":"usr","images":["aW1n"],"role":"user"}],"model":"gemma3:4b",)"
            R"("options":{"num_ctx":16384,"temperature":0.10000000149011612},"stream":true})");
}

// A float such as 0.3f has no exact value, and widening it to double shows the digits it really
// holds, 0.30000001192092896. Rounding it back to 0.3 would change the body. With no images, the
// "images" key is left out altogether instead of being sent as an empty list.
TEST(VisionChatBody, TemperaturesWidenedFromSinglePrecision) {
  EXPECT_EQ(chat_body("m", "s", "u", {}, 0.3f),
            R"({"keep_alive":"10m","messages":[{"content":"s","role":"system"},{"content":"u","role":"user"}],)"
            R"("model":"m","options":{"num_ctx":16384,"temperature":0.30000001192092896},"stream":true})");
}

TEST_F(VisionChat, Failures) {
  // Longer than the 200 characters of a server's error that are passed on, so both the HTTP and
  // the streamed case show the cut.
  const std::string long_error(300, 'e');
  struct Case {
    const char* what;
    Reply reply;
    std::string sentence;
  } cases[] = {
      {"status with JSON error", Reply::json({{"error", "model not found"}}, 404),
       "The vision model failed (HTTP 404 Not Found) model not found"},
      {"status with plain body", Reply::text("oops", 500), "The vision model failed (HTTP 500 Internal Server Error)"},
      {"status with long error", Reply::json({{"error", long_error}}, 400),
       "The vision model failed (HTTP 400 Bad Request) " + long_error.substr(0, 200)},
      {"streamed error", Reply::stream().chunk(content_line("a")).chunk(R"({"error":"out of memory"})" "\n"),
       "The vision model failed: out of memory"},
      {"streamed long error", Reply::stream().chunk(dump_compact(Json{{"error", long_error}}) + "\n"),
       "The vision model failed: " + long_error.substr(0, 200)},
      {"not JSON", Reply::stream().chunk(content_line("a")).chunk("{oops\n"), std::string(kInvalidJson)},
      {"error that is not text", Reply::stream().chunk(R"({"error":5,"message":{"content":"ok"}})"), "<no error>"},
      {"no content", Reply::stream().chunk(R"({"done":true})" "\n"), std::string(kEmptyAnswer)},
      {"only white space", Reply::stream().chunk(content_line(" \n\t")), std::string(kEmptyAnswer)},
      {"broken stream", Reply::stream().chunk(content_line("a")).drop(), std::string(kStreamInterrupted)},
      {"endless line", Reply::stream().chunk(std::string(kStreamLineLimit + 1, 'x')), std::string(kLineTooLong)},
  };
  // An error in the middle of the stream fails the chat even if pieces have already been shown.
  // The row with the number 5 as its error is the exception: only text counts as an error, so its
  // content "ok" is a normal answer and nothing is thrown.
  for (auto& c : cases) {
    EXPECT_EQ(test::error_of([&] { run(c.reply); }), c.sentence) << c.what;
  }
  // Exactly at the limit a line may still wait for its line feed.
  std::string at_limit = content_line(std::string(kStreamLineLimit - 45, 'y'));
  at_limit.pop_back();
  // The 45 bytes around the content plus kStreamLineLimit - 45 letters give exactly the limit.
  // This stops the test if the shape of the line ever changes, since the next check would then no
  // longer sit on the edge.
  ASSERT_EQ(at_limit.size(), kStreamLineLimit);
  EXPECT_EQ(run(Reply::stream().chunk(at_limit).chunk("\n")).size(), kStreamLineLimit - 45);
  EXPECT_EQ(test::error_of([&] {
              chat_at(fake::refused_url(), "m", "s", "u", {}, 0.1f, nullptr);
            }),
            kConnectFailed);
}

// A model that describes without end is stopped at the reply limit, having shown no
// more than the limit.
TEST_F(VisionChat, AnEndlessAnswerEndsAtTheReplyLimit) {
  std::string burst;
  // Sixteen lines of 4000 letters make 64,000 letters of answer in each burst. The generator below
  // returns the same burst every time it is asked, so the reply has no end of its own.
  for (int i = 0; i < 16; ++i) burst += content_line(std::string(4000, 'x'));
  EXPECT_EQ(test::error_of([&] { run(Reply::stream().generated([burst](std::size_t) { return burst; })); }),
            model::reply_too_long());
  std::size_t shown = 0;
  for (const auto& p : pieces) shown += p.size();
  EXPECT_LE(shown, model::kReplyLimit);
  // The lower bound shows that pieces were handed on while the answer grew. A chat that held
  // everything back and then failed would pass the check above with nothing shown.
  EXPECT_GT(shown, model::kReplyLimit / 2);
}

TEST_F(VisionChat, CancelEndsTheStream) {
  CancelToken token;
  server.queue("POST", "/api/chat", Reply::stream().chunk(content_line("a")).stall());
  // Waiting for the request first makes sure that the cancel meets a chat under way and not one
  // that has yet to start. The pause then gives the first piece time to arrive, so the cancel
  // finds a reader waiting on a silent stream.
  std::thread stopper([&] {
    server.wait_for("POST", "/api/chat", 1);
    std::this_thread::sleep_for(Millis(100));
    token.cancel();
  });
  // The chat takes no token as an argument. It finds this one through the scope, which therefore
  // has to be open before the call.
  cancel::Scope scope(&token);
  EXPECT_THROW(chat_at(server.base_url(), "m", "s", "u", {}, 0.1f, nullptr), model::StreamCancelled);
  // The thread uses the token and the server by reference, so it must be joined before they go.
  // Destroying a thread that is still joinable would also end the program.
  stopper.join();
  server.release_stalls();
}

}  // namespace
}  // namespace bv::vision

// The agent's image reader over real workspace files and a scripted model server.
#include <gtest/gtest.h>

#include "agent/image_view.hpp"
#include "models/prompts.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "fakes/fake_ollama.hpp"
#include "support/test_support.hpp"
#include "workspace/workspace.hpp"

namespace bv::agent {
namespace {

using fake::FakeOllama;
using fake::Recorded;
using fake::Reply;

// Only the eight signature bytes. Files built from it begin like a PNG and hold filler after that,
// which is enough for tests where the file must be refused before its pixels matter.
const std::string kPng("\x89PNG\r\n\x1a\n", 8);
// The whole sentence is compared, so both halves of the no-model test expect the same words
// whether capabilities or names ruled the models out.
const std::string kNoModel = "No vision model is installed (Settings › Models: download gemma3:4b or gemma3:12b)";

// gtest builds a new object for every test, so workspace, model server and config start clean each
// time. A test may change config before it calls view(), which hands over the config as it stands
// at that moment.
class ImageView : public ::testing::Test {
protected:
  test::TempDir ws;
  test::TempDir sys;
  FakeOllama server;
  ImageViewConfig config;

  ImageView() {
    config.base_url = server.base_url();
    // 16777216 kB is 16 GiB. A written file replaces the machine's own memory figures, so the
    // choice between the small and the large model comes out the same on every computer.
    config.meminfo = sys.write("meminfo", "MemTotal:       16777216 kB\nMemAvailable:    8388608 kB\n");
    ws.write("shot.png", test::tiny_png());
  }

  std::string view(const std::string& path, const std::string& question = "") {
    return view_workspace_image(ws.path().string(), path, question, config);
  }
  // Runs view() for its error and returns the message. A call that succeeds gives the "<no error>"
  // marker, so a missing refusal shows up as a failed comparison.
  std::string failure(const std::string& path, const std::string& question = "") {
    return test::error_of([&] { view(path, question); });
  }
  // Takes the newest chat, so a loop can call it after each view. With nothing recorded it returns
  // a null Json, because back() on an empty vector is undefined.
  Json chat_request() {
    auto chats = server.requests("POST", "/api/chat");
    return chats.empty() ? Json() : chats.back().json();
  }
};

// Three models are installed: the text-only one is passed over, and with 16 GiB of memory the 12b
// model wins over the 4b one. The answer carries the chosen model's name in brackets.
TEST_F(ImageView, SendsTheImageWithTheExtractPrompt) {
  server.add_model("qwen2.5:7b");
  server.add_model("gemma3:4b");
  server.add_model("gemma3:12b");
  server.set_chat_content("A login form.");
  EXPECT_EQ(view("shot.png", "  the error text  "), "[gemma3:12b] A login form.");

  std::string_view prompt = prompts::text(prompts::PromptRole::VisionExtract);
  // The first line of the prompt is a 36-byte title including its line feed. It is checked here
  // because substr(36) below relies on that length to get the text that is really sent, without
  // the title.
  ASSERT_EQ(prompt.substr(0, 36), "# Brindlecot Vuzi Vision Extract v1\n");
  const Json body = chat_request();
  EXPECT_EQ(body["model"], "gemma3:12b");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["keep_alive"], "10m");
  // The temperature is 0.1 held as a float and widened to double. Comparing with a plain 0.1 would
  // fail, as the two doubles differ.
  EXPECT_EQ(body["options"], Json({{"num_ctx", 16384}, {"temperature", 0.10000000149011612}}));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0], Json({{"content", std::string(text::trim(prompt.substr(36)))}, {"role", "system"}}));
  EXPECT_EQ(body["messages"][1]["role"], "user");
  EXPECT_EQ(body["messages"][1]["images"], Json::array({hash::base64_encode(test::tiny_png())}));
  // The question keeps its outer spaces in the request, which is why three spaces follow the
  // colon. Trimming serves only to decide whether there is a question at all, as the next test
  // shows.
  EXPECT_EQ(body["messages"][1]["content"],
            "User's request to the coding agent (for relevance only; do not answer it):\n"
            "Image file: shot.png\nWhat the agent needs from it:   the error text  \n\n"
            "Write the record for the attached image(s).");
}

TEST_F(ImageView, RequestTextForms) {
  server.add_model("llava:7b");
  const std::string frame = "User's request to the coding agent (for relevance only; do not answer it):\n";
  const std::string tail = "\n\nWrite the record for the attached image(s).";
  // The label lines take 51 bytes (20 for the file line, 1 line feed, 30 for the question label),
  // so of these 5000 letters 3949 survive the cut at 4000. The frame before and the tail after are
  // not counted in that limit.
  const std::string long_question(5000, 'q');
  // A question that is empty or only white space adds no second line: both give the file line
  // alone.
  struct Case {
    std::string question;
    std::string request;
  } cases[] = {
      {"", "Image file: shot.png"},
      {" \n\t ", "Image file: shot.png"},
      {long_question,
       ("Image file: shot.png\nWhat the agent needs from it: " + long_question).substr(0, 4000)},
  };
  for (const auto& c : cases) {
    view("shot.png", c.question);
    EXPECT_EQ(chat_request()["messages"][1]["content"], frame + c.request + tail);
  }
}

TEST_F(ImageView, SizeLimitIsTwentyMebibytes) {
  server.add_model("gemma3:4b");
  // 20 * 1024 * 1024. The limit itself is still accepted, one byte more is not.
  const std::size_t limit = 20971520;
  // A complete image padded behind its end to exactly the limit, so that size is the only thing
  // under test.
  ws.write("exact.png", test::tiny_png() + std::string(limit - test::tiny_png().size(), 'x'));
  ws.write("over.png", kPng + std::string(limit - kPng.size() + 1, 'x'));
  EXPECT_EQ(view("exact.png"), "[gemma3:4b] OK");
  EXPECT_EQ(server.count("POST", "/api/chat"), 1u);
  EXPECT_EQ(failure("over.png"), "The image is larger than 20 MB");
  // Still one chat, the one from exact.png: the oversized file was turned away before anything was
  // sent.
  EXPECT_EQ(server.count("POST", "/api/chat"), 1u);
}

TEST_F(ImageView, FilesThatAreRefused) {
  server.add_model("gemma3:4b");
  // The name ends in .png but the content is text, so this case shows that the bytes decide and
  // not the extension.
  ws.write("notes.png", "just some text, not pixels");
  // A GIF signature followed by zeros: enough to be taken for a GIF and handed to the converter,
  // which then cannot make a picture of it.
  ws.write("anim.gif", "GIF89a" + std::string(40, '\0'));
  ws.write(".env", "SECRET=1");
  // Asks the workspace path check for its own sentence. The cases below thus demand that the image
  // reader passes that error on word for word, without copying the wording here.
  auto rule_text = [&](const std::string& rel) {
    return test::error_of([&] { workspace::validated_file_path(ws.path().string(), rel); });
  };
  struct Case {
    std::string path;
    std::string sentence;
  } cases[] = {
      {"notes.png", "This file is not a supported image"},
      {"anim.gif", "The system could not convert this image to PNG"},
      {"missing.png", rule_text("missing.png")},
      {".env", rule_text(".env")},
      {"../outside.png", rule_text("../outside.png")},
  };
  for (const auto& c : cases) {
    // If the path check accepted one of these names, the expected sentence would be the marker for
    // no error, and the case would no longer describe a refusal.
    ASSERT_NE(c.sentence, "<no error>");
    EXPECT_EQ(failure(c.path), c.sentence) << c.path;
  }
  EXPECT_EQ(test::error_of([&] { view_workspace_image("", "shot.png", "", config); }), "No workspace folder is selected");
  // No refused file caused even a listing of the models, so the file is checked before the server
  // is asked anything.
  EXPECT_EQ(server.count("GET", "/api/tags"), 0u);
}

// The file checked is not always the file opened: a link or a FIFO put in its place in
// between is refused, never followed or waited on, and nothing reaches the model.
TEST_F(ImageView, FileSwappedAfterTheCheckIsRefused) {
  server.add_model("gemma3:4b");
  test::TempDir outside;
  // It begins like a PNG, so a reader that followed the link would not be stopped by the signature
  // check. The refusal has to come from the link itself.
  const auto elsewhere = outside.write("secret.png", kPng + "outside pixels");
  const auto target = ws / "shot.png";
  struct Case {
    const char* name;
    std::function<void()> swap;
    std::string sentence_start;
  } cases[] = {
      {"link", [&] { std::filesystem::remove(target); std::filesystem::create_symlink(elsewhere, target); },
       "Too many levels of symbolic links"},
      {"fifo", [&] { std::filesystem::remove(target); test::make_fifo(target); }, "target is not a regular file"},
  };
  for (const auto& c : cases) {
    ws.write("shot.png", test::tiny_png());
    // The hook runs after the path was checked and before the file is opened, which puts the swap
    // exactly into that gap.
    config.before_read = c.swap;
    std::string sentence;
    // Opening a FIFO for reading blocks until a writer comes, and none does here. The time limit
    // turns such a hang into a failed expectation.
    EXPECT_TRUE(test::returns_within(std::chrono::seconds(5), [&] { sentence = failure("shot.png"); }, {target}))
        << c.name;
    EXPECT_TRUE(sentence.starts_with(c.sentence_start)) << c.name << ": " << sentence;
    // The link or FIFO must go before the next round, or ws.write would write through the link
    // into the outside file or block on the FIFO.
    std::filesystem::remove(target);
  }
  EXPECT_EQ(server.count("POST", "/api/chat"), 0u);
}

TEST_F(ImageView, NoVisionModelNeverCallsTheChat) {
  for (const char* n : {"qwen2.5:7b", "llava:7b"}) server.add_model(n);
  // The server reports capabilities: they decide, even against the name.
  server.on("POST", "/api/show", [](const Recorded&) { return Reply::json({{"capabilities", Json::array({"completion"})}}); });
  EXPECT_EQ(failure("shot.png"), kNoModel);
  // The details cannot be read: the names decide.
  server.set_models(Json::array());
  // gemma3:1b is the telling case: it shares its family name with vision models used elsewhere in
  // these tests, yet is not accepted as one.
  for (const char* n : {"qwen2.5:7b", "mistral:7b", "gemma3:1b"}) server.add_model(n);
  server.on("POST", "/api/show", [](const Recorded&) { return Reply::json({{"error", "not found"}}, 404); });
  EXPECT_EQ(failure("shot.png"), kNoModel);
  // Two models in the first half and three in the second: each installed model is asked about once
  // per call.
  EXPECT_EQ(server.count("POST", "/api/show"), 5u);
  EXPECT_EQ(server.count("POST", "/api/chat"), 0u);
}

TEST_F(ImageView, AnswerIsRedactedAndCut) {
  server.add_model("moondream:latest");
  std::string long_answer;
  // Each letter is two bytes in UTF-8. The answer is cut to 20000 characters, not bytes, so no
  // letter is split, and the bracketed model name comes on top of that count.
  for (int i = 0; i < 30000; ++i) long_answer += "é";
  server.set_chat_content(long_answer);
  std::string expected = "[moondream:latest] ";
  for (int i = 0; i < 20000; ++i) expected += "é";
  EXPECT_EQ(view("shot.png"), expected);

  server.set_chat_content("  The screen shows API_KEY=abc123xyz in a terminal.");
  // Three spaces follow the bracket: one is the separator, two belong to the answer, which is not
  // trimmed. Only the value behind the key is replaced.
  EXPECT_EQ(view("shot.png"), "[moondream:latest]   The screen shows API_KEY=<REDACTED_PRESENT> in a terminal.");

  // An answer of nothing but white space counts as empty and is an error, not a bare model name.
  server.set_chat_content(" \n ");
  EXPECT_EQ(failure("shot.png"), "The vision model returned an empty answer");
}

TEST_F(ImageView, ServerFailuresPassThrough) {
  config.base_url = fake::refused_url();
  EXPECT_EQ(failure("shot.png"), "Could not connect to Ollama at 127.0.0.1:11434");
  config.base_url = server.base_url();
  server.add_model("gemma3:4b");
  // The status line and the error text from the body are joined into one sentence, so the agent
  // sees the server's own reason.
  server.queue("POST", "/api/chat", Reply::json({{"error", "model requires more system memory"}}, 500));
  EXPECT_EQ(failure("shot.png"), "The vision model failed (HTTP 500 Internal Server Error) model requires more system memory");
}

TEST(ImageViewDefaults, LocalServerAndMemory) {
  ImageViewConfig c;
  EXPECT_EQ(c.base_url, "http://127.0.0.1:11434");
  EXPECT_EQ(c.meminfo, "/proc/meminfo");
}

}  // namespace
}  // namespace bv::agent

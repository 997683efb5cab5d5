// End to end: the vision commands of the real program from the page bridge, against the
// fake model server on the local port: a TIFF attachment reaches the model as a PNG and
// the answer streams back; an image record comes back framed for the agent; a screen
// capture comes through a stand-in desktop portal on the session bus.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app_fixture.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "fakes/fake_ollama.hpp"
#include "program_process.hpp"
#include "support/test_support.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

using VisionEndToEnd = test::AppFixture;

// One line of the streamed chat reply: a JSON object closed by a newline, so a chunk made from it
// carries exactly one piece of text.
std::string piece_line(const std::string& text) {
  return dump_compact(Json{{"message", {{"role", "assistant"}, {"content", text}}}}) + "\n";
}

TEST_F(VisionEndToEnd, TiffAnswerStreamsAndRecordIsFramed) {
  std::string why;
  // A null server comes with its reason in `why`, and the test is then skipped, not failed.
  auto model = fixed_port_server(why);
  if (!model) GTEST_SKIP() << why;
  model->add_model("gemma3:4b");
  model->on("POST", "/api/show",
            [](const fake::Recorded&) { return fake::Reply::json({{"capabilities", Json::array({"vision"})}}); });
  const auto tiff = tmp / "scan.tiff";
  process::Command convert;
  convert.program = "/usr/bin/convert";
  convert.args = {"-size", "40x30", "xc:red", tiff.string()};
  ASSERT_TRUE(process::run(convert).success());
  const Json image = {{"name", "scan.tiff"}, {"data", hash::base64_encode(test::read_file(tiff))}};

  // Queued before the page calls the command, since the request goes out while the script runs.
  // The two chunks should come back as two separate `onText` messages.
  model->queue("POST", "/api/chat",
               fake::Reply::stream().chunk(piece_line("A red")).chunk(piece_line(" rectangle.")));
  // Both outcomes call done, so a rejected command shows up as "err" with the pieces received so
  // far instead of leaving the script waiting.
  Json r = app.async_script(
      "const ch = new window.__BVZ__.Channel(); const got = []; ch.onmessage = (m) => got.push(m);"
      "window.__BVZ__.invoke('vision_chat', { task: 'What is this?', images: [arguments[0]], onText: ch })"
      ".then((v) => done({ ok: v, got }), (e) => done({ err: String(e), got }));",
      Json::array({image}));
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"], Json::parse(R"({"model":"gemma3:4b","text":"A red rectangle."})"));
  EXPECT_EQ(r["got"], Json::array({"A red", " rectangle."}));
  const auto chats = model->requests("POST", "/api/chat");
  ASSERT_EQ(chats.size(), 1u);
  const std::string sent = chats[0].json()["messages"][1]["images"][0];
  // Only the eight signature bytes are compared. Text that fails to decode becomes an empty
  // string, so it fails here as a mismatch.
  EXPECT_EQ(hash::base64_decode(sent).value_or("").substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  model->queue("POST", "/api/chat", fake::Reply::stream().chunk(piece_line("A red rectangle, no text.")));
  r = app.invoke("describe_images", {{"task", "Make the button like this"}, {"images", Json::array({image})}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const std::string text = r["ok"]["text"];
  // rfind with position 0 matches only at the start, so the user's task must come first and
  // unchanged, ahead of the separator and the model's name.
  EXPECT_EQ(text.rfind("Make the button like this\n\n---\nThe user attached image(s). A local vision model (gemma3:4b)", 0),
            0u)
      << text;
  EXPECT_NE(text.find("\n\n<<<\nA red rectangle, no text.\n>>>"), std::string::npos) << text;
}

TEST_F(VisionEndToEnd, CaptureThroughThePortal) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus) GTEST_SKIP() << "no session bus";
  // A PNG signature followed by plain text is no decodable picture; the test relies on the capture
  // passing the file's bytes through as they are.
  const auto shot = tmp.write("Pictures/shot.png", std::string("\x89PNG\r\n\x1a\n", 8) + "screen");
  process::Command cmd;
  cmd.program = "/usr/bin/python3";
  cmd.args = {BV_FAKE_PORTAL, "uri", shot.string(), (tmp / "ready").string()};
  cmd.own_group = true;
  cmd.discard_output = true;
  process::Child portal(std::move(cmd));
  // Waits up to 5 seconds (500 steps of 10 ms) for the ready file, so that the capture isn't
  // requested before the portal can answer.
  for (int i = 0; i < 500 && !std::filesystem::exists(tmp / "ready"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(tmp / "ready"));

  Json r = app.invoke("capture_screen");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["data"], hash::base64_encode(test::read_file(shot)));
  const std::string name = r["ok"]["name"];
  EXPECT_EQ(name.rfind("Screenshot ", 0), 0u) << name;
  // The capture must leave the portal's file where it was.
  EXPECT_TRUE(std::filesystem::exists(shot));
}

using test::app_pid;

TEST_F(VisionEndToEnd, SigtermDuringAStreamedAnswer) {
  std::string why;
  auto model = fixed_port_server(why);
  if (!model) GTEST_SKIP() << why;
  model->add_model("gemma3:4b");
  model->queue("POST", "/api/chat", fake::Reply::stream().chunk(piece_line("Looking")).stall());
  const pid_t pid = app_pid(driver.pid());
  // kill() treats 0 and negative numbers as process groups, so a failed lookup must stop the test
  // before the signal is sent.
  ASSERT_GT(pid, 0);
  const Json image = {{"name", "a.png"}, {"data", hash::base64_encode(test::tiny_png())}};
  // done fires on the first piece, not on the command's result, so the script returns while the
  // stalled answer is still open.
  Json r = app.async_script(
      "const ch = new window.__BVZ__.Channel(); ch.onmessage = () => done('streaming');"
      "window.__BVZ__.invoke('vision_chat', { task: 'What is this?', images: [arguments[0]], onText: ch })"
      ".catch(() => {});",
      Json::array({image}));
  ASSERT_EQ(r, "streaming");
  // Set up before the signal, so that even a very quick exit is observed.
  test::EndWatch end(pid);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(end.wait());
  EXPECT_LT(end.own(), std::chrono::seconds(2)) << end.describe();
  // Released only after the exit has been checked, so the program had to end with its model
  // request still unanswered.
  model->release_stalls();
}

}  // namespace
}  // namespace bv
#endif

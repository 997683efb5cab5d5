// The agent's image reader on a workspace image that is neither PNG nor JPEG: it goes
// through the converter and reaches the model as a PNG of the same size.
#include <gtest/gtest.h>

#include "agent/image_view.hpp"
#include "core/hash.hpp"
#include "core/process.hpp"
#include "fakes/fake_ollama.hpp"
#include "support/test_support.hpp"

namespace bv::agent {
namespace {

TEST(ImageViewConversion, WorkspaceGifReachesTheModelAsPng) {
  test::TempDir ws;
  test::TempDir sys;
  fake::FakeOllama server;
  server.add_model("gemma3:4b");
  server.set_chat_content("A blue square.");
  ImageViewConfig config;
  config.base_url = server.base_url();
  config.meminfo = sys.write("meminfo", "MemTotal:       16777216 kB\n");
  process::Command convert;
  convert.program = "/usr/bin/convert";
  convert.args = {"-size", "21x13", "xc:blue", (ws / "logo.gif").string()};
  ASSERT_TRUE(process::run(convert).success());

  EXPECT_EQ(view_workspace_image(ws.path().string(), "logo.gif", "", config), "[gemma3:4b] A blue square.");
  const auto chats = server.requests("POST", "/api/chat");
  ASSERT_EQ(chats.size(), 1u);
  const std::string png = hash::base64_decode(std::string(chats[0].json()["messages"][1]["images"][0])).value_or("");
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Width and height of the IHDR chunk, big-endian.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x15\0\0\0\x0d", 8));
}

}  // namespace
}  // namespace bv::agent

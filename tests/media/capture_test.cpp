// Screen capture through a stand-in desktop portal on a private bus of its own, and the
// fallback where no portal answers.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/hash.hpp"
#include "core/process.hpp"
#include "media/capture.hpp"
#include "support/private_bus.hpp"
#include "support/test_support.hpp"

namespace bv::media {
namespace {

using Millis = std::chrono::milliseconds;

using test::PrivateBus;
using test::wait_for_file;

// The time in the name depends on when the test runs, so real captures are checked by shape only.
// regex_match has to cover the whole name, so extra text before or after it fails too.
const std::regex kName(R"(Screenshot \d\d\.\d\d\.\d\d\.png)");

TEST(ScreenCapture, NameCarriesTheLocalTime) {
  EXPECT_EQ(capture_name(9, 5, 7), "Screenshot 09.05.07.png");
  EXPECT_EQ(capture_name(23, 59, 0), "Screenshot 23.59.00.png");
}

TEST(ScreenCapture, PortalAnswers) {
  PrivateBus bus;
  const auto shot = bus.dir().write("Pictures/Screenshot from today.png", std::string("\x89PNG\r\n\x1a\n", 8) + "shot");
  bus.start_portal("uri", shot);
  // The empty second member means no fallback, so an image here can only have come from the
  // portal.
  auto image = capture_screen({bus.address(), {}});
  ASSERT_TRUE(image);
  EXPECT_TRUE(std::regex_match(image->name, kName)) << image->name;
  EXPECT_EQ(image->data, hash::base64_encode(test::read_file(shot)));
  // The desktop's own file stays where it put it.
  EXPECT_TRUE(std::filesystem::exists(shot));
}

TEST(ScreenCapture, CancelledOrNoFileGivesNull) {
  for (const std::string mode : {"cancel", "nofile"}) {
    PrivateBus bus;
    bus.start_portal(mode, bus.dir() / "never-written.png");
    // A portal that answers without a picture is still an answer. The fallback would return "x",
    // so using it by mistake would show both in the image and in this flag.
    bool fallback_used = false;
    auto image = capture_screen({bus.address(), [&]() -> std::optional<std::string> {
                                   fallback_used = true;
                                   return "x";
                                 }});
    EXPECT_FALSE(image) << mode;
    EXPECT_FALSE(fallback_used) << mode;
  }
}

TEST(ScreenCapture, PortalErrorIsReported) {
  PrivateBus bus;
  bus.start_portal("error", bus.dir() / "unused");
  // The fallback given here would succeed, so getting the error sentence shows that a portal's
  // refusal is not papered over by it.
  EXPECT_EQ(test::error_of([&] { capture_screen({bus.address(), [] { return std::optional<std::string>("x"); }}); }),
            "Could not start screen capture: the desktop refused");
}

TEST(ScreenCapture, WithoutAPortalTheFallbackCaptures) {
  PrivateBus bus;  // nobody owns the portal's name here
  auto image = capture_screen({bus.address(), [] { return std::optional<std::string>("PNG bytes"); }});
  ASSERT_TRUE(image);
  EXPECT_TRUE(std::regex_match(image->name, kName)) << image->name;
  EXPECT_EQ(image->data, hash::base64_encode("PNG bytes"));
  // No bus at all counts as no portal too.
  image = capture_screen({"unix:path=" + (bus.dir() / "no-bus").string(), [] { return std::optional<std::string>("b"); }});
  ASSERT_TRUE(image);
  // Without a fallback, or one that cannot capture this display, the portal's failure is reported.
  for (const CaptureConfig& config : {CaptureConfig{bus.address(), {}},
                                      CaptureConfig{bus.address(), [] { return std::optional<std::string>(); }}}) {
    const std::string sentence = test::error_of([&] { capture_screen(config); });
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(sentence.rfind("Could not start screen capture: ", 0), 0u) << sentence;
    EXPECT_NE(sentence.find("org.freedesktop.portal.Desktop"), std::string::npos) << sentence;
  }
}

TEST(ScreenCapture, CancelClosesTheRequest) {
  PrivateBus bus;
  const auto marker = bus.dir() / "closed";
  bus.start_portal("hang", marker);
  CancelToken token;
  // Starts out holding a value, so the null check at the end passes only if capture_screen really
  // returned and assigned null.
  std::optional<vision::ImageInput> image{vision::ImageInput{}};
  std::thread stopper([&] {
    std::this_thread::sleep_for(Millis(200));
    token.cancel();
  });
  EXPECT_TRUE(test::returns_within(Millis(2000), [&] {
    // capture_screen takes no token, so this scope is what ties the token to the call made inside
    // it.
    cancel::Scope scope(&token);
    image = capture_screen({bus.address(), {}});
  }));
  // Joined before any assertion can leave the test: destroying a thread that is still joinable
  // ends the process.
  stopper.join();
  EXPECT_FALSE(image);
  // The portal may write the marker after the capture has already returned, hence a wait and not a
  // plain check.
  ASSERT_TRUE(wait_for_file(marker));
  EXPECT_EQ(test::read_file(marker), "closed");
}

}  // namespace
}  // namespace bv::media

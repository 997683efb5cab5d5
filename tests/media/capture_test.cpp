// Screen capture through a stand-in desktop portal on a private bus of its own, and the
// fallback where no portal answers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <thread>

#include "core/hash.hpp"
#include "core/process.hpp"
#include "media/capture.hpp"
#include "support/test_support.hpp"

namespace bv::media {
namespace {

using Millis = std::chrono::milliseconds;

bool wait_for_file(const std::filesystem::path& p, Millis limit = Millis(10000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(p)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(Millis(10));
  }
  return true;
}

// The socket file appears when the daemon binds, a moment before it listens: a connection
// in between is refused, so wait for one that is taken.
bool wait_for_listening(const std::filesystem::path& socket_path, Millis limit = Millis(10000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool taken = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    if (fd >= 0) ::close(fd);
    if (taken) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(Millis(10));
  }
}

// A session bus of its own, and at most one portal on it.
class PrivateBus {
public:
  PrivateBus() {
    process::Command cmd;
    cmd.program = "dbus-daemon";
    cmd.args = {"--session", "--address=" + address(), "--nofork", "--nopidfile"};
    cmd.own_group = true;
    cmd.discard_output = true;
    daemon_.emplace(std::move(cmd));
    EXPECT_TRUE(wait_for_listening(dir_ / "bus"));
  }

  std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }

  // Starts the stand-in portal and waits until it owns its name.
  void start_portal(const std::string& mode, const std::filesystem::path& file) {
    process::Command cmd;
    cmd.program = "/usr/bin/python3";
    cmd.args = {BV_FAKE_PORTAL, mode, file.string(), (dir_ / "ready").string()};
    cmd.env = std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address(), "PATH=/usr/bin:/bin"};
    cmd.own_group = true;
    cmd.discard_output = true;
    portal_.emplace(std::move(cmd));
    ASSERT_TRUE(wait_for_file(dir_ / "ready"));
  }

  const test::TempDir& dir() const { return dir_; }

private:
  test::TempDir dir_;
  std::optional<process::Child> daemon_;  // dropped last: kills the bus after the portal
  std::optional<process::Child> portal_;
};

const std::regex kName(R"(Screenshot \d\d\.\d\d\.\d\d\.png)");

TEST(ScreenCapture, NameCarriesTheLocalTime) {
  EXPECT_EQ(capture_name(9, 5, 7), "Screenshot 09.05.07.png");
  EXPECT_EQ(capture_name(23, 59, 0), "Screenshot 23.59.00.png");
}

TEST(ScreenCapture, PortalAnswers) {
  PrivateBus bus;
  const auto shot = bus.dir().write("Pictures/Screenshot from today.png", std::string("\x89PNG\r\n\x1a\n", 8) + "shot");
  bus.start_portal("uri", shot);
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
    EXPECT_EQ(sentence.rfind("Could not start screen capture: ", 0), 0u) << sentence;
    EXPECT_NE(sentence.find("org.freedesktop.portal.Desktop"), std::string::npos) << sentence;
  }
}

TEST(ScreenCapture, CancelClosesTheRequest) {
  PrivateBus bus;
  const auto marker = bus.dir() / "closed";
  bus.start_portal("hang", marker);
  CancelToken token;
  std::optional<vision::ImageInput> image{vision::ImageInput{}};
  std::thread stopper([&] {
    std::this_thread::sleep_for(Millis(200));
    token.cancel();
  });
  EXPECT_TRUE(test::returns_within(Millis(2000), [&] {
    cancel::Scope scope(&token);
    image = capture_screen({bus.address(), {}});
  }));
  stopper.join();
  EXPECT_FALSE(image);
  ASSERT_TRUE(wait_for_file(marker));
  EXPECT_EQ(test::read_file(marker), "closed");
}

}  // namespace
}  // namespace bv::media

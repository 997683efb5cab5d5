// The smoke test against the machine's real Chromium, on pages served from 127.0.0.1.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>

#include "core/error.hpp"
#include "fakes/scripted_server.hpp"
#include "support/test_support.hpp"
#include "verify/smoke.hpp"

namespace bv::web_verify {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fake::Reply;
using fake::ScriptedServer;

Reply html_page(std::string body) { return Reply::text(std::move(body), 200, "text/html"); }

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}


// The width and height in a PNG's header.
std::uint32_t png_header_word(const std::string& bytes, std::size_t at) {
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return 0;
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  return b(at) << 24 | b(at + 1) << 16 | b(at + 2) << 8 | b(at + 3);
}
std::uint32_t png_width(const std::string& bytes) { return png_header_word(bytes, 16); }
std::uint32_t png_height(const std::string& bytes) { return png_header_word(bytes, 20); }

class RealChromium : public ::testing::Test {
protected:
  void SetUp() override {
    browser_ = find_browser();
    if (!browser_) GTEST_SKIP() << "no Chromium-family browser installed";
    // Profiles land in a folder of this test's own, so what is left behind can be seen.
    tmpdir_.emplace("TMPDIR", tmp_.path().string());
  }

  // A loaded machine can take longer than the product's 12 s to start the browser, and
  // longer than 3 s to end four of them; only the time-out test relies on a limit itself.
  static SmokeOptions patient() {
    SmokeOptions o;
    o.headless.conversation = 60s;
    o.headless.exit = 30s;
    return o;
  }

  std::size_t profiles_left() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      if (e.path().filename().string().rfind("brindlecot-browser-", 0) == 0) ++n;
    return n;
  }

  test::TempDir tmp_;
  test::TempDir shots_;
  std::optional<fs::path> browser_;
  std::optional<test::ScopedEnv> tmpdir_;
};

TEST_F(RealChromium, ConsoleErrorsWarningsAndExceptionsOnly) {
  ScriptedServer server;
  server.on("GET", "/", [](const auto&) {
    return html_page("<html><head><title>Console page</title></head><body><h1>Console page here</h1>"
                "<script>console.error('an error'); console.warn('a warning'); console.log('a log');"
                "console.info('an info'); console.error({});</script>"
                "<script>throw new Error('uncaught boom');</script></body></html>");
  });
  SmokeReport r = smoke(server.base_url() + "/", {"console page"}, shots_.path(), patient());
  ASSERT_EQ(r.browser, browser_->filename().string());
  ASSERT_EQ(r.console_errors.size(), 3u) << r.display();
  EXPECT_EQ(r.console_errors[0], "an error");
  EXPECT_EQ(r.console_errors[1], "a warning");
  EXPECT_EQ(r.console_errors[2].rfind("Error: uncaught boom", 0), 0u) << r.console_errors[2];
  bool found = false;
  for (const auto& c : r.checks)
    if (c.name == "No console errors") {
      found = true;
      EXPECT_FALSE(c.passed);
      EXPECT_EQ(c.detail, "3 error(s)");
    }
  EXPECT_TRUE(found) << r.display();
  EXPECT_FALSE(r.passed);
  EXPECT_EQ(profiles_left(), 0u);
}

TEST_F(RealChromium, RenderedTitleAndTwoScreenshots) {
  ScriptedServer server;
  server.on("GET", "/", [](const auto&) {
    // As pages made for phones do: without it a mobile browser lays the page out 980 px wide.
    return html_page("<html><head><meta name=\"viewport\" content=\"width=device-width\"></head>"
                "<body><p>Drawn by script below</p>"
                "<script>document.title = 'Set by script';"
                "document.body.insertAdjacentHTML('beforeend', '<h2>Added later</h2>');</script></body></html>");
  });
  SmokeReport r = smoke(server.base_url() + "/", {"added later"}, shots_.path(), patient());
  EXPECT_TRUE(r.passed) << r.display();
  EXPECT_EQ(r.title, "Set by script");
  EXPECT_NE(r.visible_text_excerpt.find("Added later"), std::string::npos) << r.visible_text_excerpt;
  ASSERT_EQ(r.screenshots.size(), 2u);
  EXPECT_TRUE(r.screenshots[0].ends_with("-desktop.png"));
  EXPECT_EQ(png_width(test::read_file(r.screenshots[0])), 1280u);
  EXPECT_EQ(png_width(test::read_file(r.screenshots[1])), 390u);
  EXPECT_EQ(fs::path(r.screenshots[0]).parent_path(), shots_.path());
  EXPECT_EQ(profiles_left(), 0u);
}

// A long page is pictured from its top, no taller than 16,384 px, at its full width; a short
// one whole, at least as large as the viewport.
TEST_F(RealChromium, ScreenshotsHoldTheFullWidthAndAtMostTheTop16384Pixels) {
  ScriptedServer server;
  server.on("GET", "/long", [](const auto&) {
    std::string page = "<html><head><meta name=\"viewport\" content=\"width=device-width\"></head><body>";
    for (int i = 0; i < 2800; ++i) page += "<p>Row " + std::to_string(i) + ": orders shipped, totals rounded.</p>";
    return html_page(page + "</body></html>");
  });
  // Wider than the desktop viewport: 2,000 px after the body's 8 px margin.
  server.on("GET", "/wide", [](const auto&) {
    return html_page("<html><body style=\"margin:8px\"><div style=\"width:2000px;height:100px\">wide</div></body></html>");
  });
  struct Case {
    std::string path;
    std::uint32_t desktop_width, desktop_height, mobile_width, mobile_height;
  } cases[] = {
      {"/long", 1280, 16384, 390, 16384},
      {"/wide", 2008, 800, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SmokeReport r = smoke(server.base_url() + c.path, {}, shots_.path(), patient());
    EXPECT_TRUE(r.passed) << r.display();
    ASSERT_EQ(r.screenshots.size(), 2u);
    const std::string desktop = test::read_file(r.screenshots[0]);
    const std::string mobile = test::read_file(r.screenshots[1]);
    EXPECT_EQ(png_width(desktop), c.desktop_width);
    EXPECT_EQ(png_height(desktop), c.desktop_height);
    if (c.mobile_width == 0) continue;
    EXPECT_EQ(png_width(mobile), c.mobile_width);
    EXPECT_EQ(png_height(mobile), c.mobile_height);
  }
  EXPECT_EQ(profiles_left(), 0u);
}

TEST_F(RealChromium, ALoadThatNeverFiresTimesOutAndLeavesNothing) {
  ScriptedServer server;
  server.on("GET", "/", [](const auto&) { return html_page("<h1>Waiting for a picture</h1><img src=\"/stall.png\">"); });
  server.on("GET", "/stall.png", [](const auto&) { return Reply::never_answer(); });
  SmokeOptions options;
  // The page never loads, so the run always lasts this long.
  options.headless.conversation = 6s;
  SmokeReport r = smoke(server.base_url() + "/", {}, shots_.path(), options);
  server.release_stalls();
  ASSERT_GE(r.checks.size(), 3u);
  EXPECT_EQ(r.checks[2].name, "Headless render");
  EXPECT_EQ(r.checks[2].detail, "Headless browser timed out");
  EXPECT_TRUE(r.screenshots.empty());
  EXPECT_FALSE(r.passed);
  // The page checks ran on the HTTP body.
  EXPECT_EQ(r.visible_text_excerpt, "Waiting for a picture");
  EXPECT_EQ(profiles_left(), 0u);
  EXPECT_EQ(test::live_processes_with(tmp_.path().string()).size(), 0u);
}

TEST_F(RealChromium, FourRunsAtOnceKeepTheirScreenshotsAndLeakNothing) {
  ScriptedServer server;
  server.on("GET", "/", [](const auto&) { return html_page("<title>Four</title><h1>Four at once</h1>"); });
  const std::string url = server.base_url() + "/";
  // One run first, so whatever the HTTP client keeps for the process is counted before.
  ASSERT_EQ(smoke(url, {}, std::nullopt, patient()).console_errors.size(), 0u);
  const std::size_t before = open_descriptors();

  std::vector<std::future<SmokeReport>> runs;
  for (int i = 0; i < 4; ++i)
    runs.push_back(std::async(std::launch::async, [&] { return smoke(url, {}, shots_.path(), patient()); }));
  std::set<std::string> files;
  for (auto& run : runs) {
    SmokeReport r = run.get();
    EXPECT_TRUE(r.passed) << r.display();
    for (const auto& shot : r.screenshots) files.insert(shot);
  }
  EXPECT_EQ(files.size(), 8u);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(profiles_left(), 0u);
  EXPECT_EQ(test::live_processes_with(tmp_.path().string()).size(), 0u);
}

}  // namespace
}  // namespace bv::web_verify

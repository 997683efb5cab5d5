// The terminal panel in the real program: a login shell answers what is typed into it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

TEST(TerminalEndToEnd, TypedCommandRunsInTheTerminalPanel) {
  test::TempDir tmp;
  std::filesystem::create_directories(tmp / "data");
  std::filesystem::create_directories(tmp / "config");
  test::WebDriver driver({"XDG_DATA_HOME=" + (tmp / "data").string(), "XDG_CONFIG_HOME=" + (tmp / "config").string(),
                          "SHELL=/bin/sh"});
  ASSERT_TRUE(driver.started());
  test::AppSession app(driver, BV_APP_BINARY);
  ASSERT_TRUE(app.started()) << app.failure();
  ASSERT_TRUE(app.click(".legal-gate-card input[type=checkbox]"));
  ASSERT_TRUE(app.click(".legal-gate-card button.primary"));
  EXPECT_EQ(app.wait_for("return document.querySelector('.legal-gate') ? null : true;"), true);

  app.script("[...document.querySelectorAll('.topbar .chip')].find((b) => b.textContent.includes('⌨')).click();");
  EXPECT_EQ(app.wait_for("const h = document.querySelector('.terminal-header');"
                         "return h && document.querySelector('.terminal-host .xterm') ? h.textContent : null;"),
            "Terminal~✕");
  // The prompt shows once the shell is up; then the keys go to the emulator's input.
  EXPECT_EQ(app.wait_for("const r = document.querySelector('.terminal-host .xterm-rows');"
                         "return r && r.textContent.trim() !== '' ? true : null;"),
            true);
  ASSERT_TRUE(app.type(".terminal-host textarea", "echo hi\xEE\x80\x87"));
  EXPECT_EQ(app.wait_for("const rows = [...document.querySelectorAll('.terminal-host .xterm-rows > div')];"
                         "return rows.some((r) => r.textContent.trim() === 'hi') ? true : null;"),
            true);
  // Far more output than may be in flight: the page acknowledges what it shows, so it all arrives.
  ASSERT_TRUE(app.type(".terminal-host textarea", "yes | head -c 1000000; echo EN''D$((6*7))\xEE\x80\x87"));
  EXPECT_EQ(app.wait_for("const rows = [...document.querySelectorAll('.terminal-host .xterm-rows > div')];"
                         "return rows.some((r) => r.textContent.trim() === 'END42') ? true : null;",
                         60),
            true);
}

}  // namespace
}  // namespace bv
#endif

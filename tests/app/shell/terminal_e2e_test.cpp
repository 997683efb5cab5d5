// The terminal panel in the real program: a login shell answers what is typed into it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

// The program's data and settings in the test's own folder, with a plain shell.
std::vector<std::string> program_env(const test::TempDir& tmp) {
  std::filesystem::create_directories(tmp / "data");
  std::filesystem::create_directories(tmp / "config");
  return {"XDG_DATA_HOME=" + (tmp / "data").string(), "XDG_CONFIG_HOME=" + (tmp / "config").string(),
          "SHELL=/bin/sh"};
}

void accept_notice(test::AppSession& app) {
  ASSERT_TRUE(app.click(".legal-gate-card input[type=checkbox]"));
  ASSERT_TRUE(app.click(".legal-gate-card button.primary"));
  EXPECT_EQ(app.wait_for("return document.querySelector('.legal-gate') ? null : true;"), true);
}

// The program started, its notice accepted and the terminal panel opened from the top bar.
struct TerminalEndToEnd : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(driver.started());
    ASSERT_TRUE(app.started()) << app.failure();
    ASSERT_NO_FATAL_FAILURE(accept_notice(app));
    app.script("[...document.querySelectorAll('.topbar .chip')].find((b) => b.textContent.includes('⌨')).click();");
  }

  test::TempDir tmp;
  test::WebDriver driver{program_env(tmp)};
  test::AppSession app{driver, BV_APP_BINARY};
};

TEST_F(TerminalEndToEnd, TypedCommandRunsInTheTerminalPanel) {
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

// A flood far beyond what the page can draw: the command is never held back, and the panel
// ends showing exactly what it printed, its last line and the 5000 lines of scrollback above.
TEST_F(TerminalEndToEnd, FloodEndsWithExactlyWhatWasPrinted) {
  EXPECT_EQ(app.wait_for("const r = document.querySelector('.terminal-host .xterm-rows');"
                         "return r && r.textContent.trim() !== '' ? true : null;"),
            true);
  ASSERT_TRUE(app.type(".terminal-host textarea", "seq 1 200000\xEE\x80\x87"));
  const std::string rows = "const rows = [...document.querySelectorAll('.terminal-host .xterm-rows > div')]"
                           ".map((r) => r.textContent.trimEnd());";
  // The last number, then the next prompt on the last row.
  Json shown = app.wait_for(rows + "return rows.length > 2 && rows[rows.length - 2] === '200000' && "
                                   "rows[rows.length - 1] !== '' ? rows : null;",
                            60);
  ASSERT_TRUE(shown.is_array()) << shown.dump();
  const long visible = static_cast<long>(shown.size());
  for (long i = 0; i + 1 < visible; ++i)
    EXPECT_EQ(shown[static_cast<std::size_t>(i)], Json(std::to_string(200000 - visible + 2 + i)));
  // Scrolled to its top, the history starts 5000 lines above the screen's first row.
  app.script("const s = document.querySelector('.terminal-host .xterm-scrollable-element');"
             "s.dispatchEvent(new WheelEvent('wheel', {deltaY: -1e9, bubbles: true, cancelable: true}));");
  const long top = 200000 - visible + 2 - 5000;
  Json scrolled = app.wait_for(rows + "return rows[0] === " + Json(std::to_string(top)).dump() + " ? rows : null;", 20);
  ASSERT_TRUE(scrolled.is_array()) << app.script(rows + "return rows;").dump();
  for (long i = 0; i < visible; ++i) EXPECT_EQ(scrolled[static_cast<std::size_t>(i)], Json(std::to_string(top + i)));
}

}  // namespace
}  // namespace bv
#endif

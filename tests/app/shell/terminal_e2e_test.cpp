// The terminal panel in the real program: a login shell answers what is typed into it.
#include <gtest/gtest.h>

#include <algorithm>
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
    // The top bar's chip once it is there: a click sent before the frame drew it went nowhere.
    ASSERT_EQ(app.wait_for("const b = [...document.querySelectorAll('.topbar .chip')].find((e) => e.textContent.includes('⌨'));"
                           "if (!b) return null; b.click(); return true;"),
              true);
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

// Scrolls the panel to the top of its history: dispatched again each time it is polled, for
// the history reaches the page a moment after the flood's last screen.
const std::string kScrollToTop = "const s = document.querySelector('.terminal-host .xterm-scrollable-element');"
                                 "s.dispatchEvent(new WheelEvent('wheel', {deltaY: -1e9, bubbles: true, cancelable: true}));";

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
  const long top = 200000 - visible + 2 - 5000;
  Json scrolled = app.wait_for(kScrollToTop + rows + "return rows[0] === " + Json(std::to_string(top)).dump() + " ? rows : null;");
  ASSERT_TRUE(scrolled.is_array()) << app.script(rows + "return rows;").dump();
  for (long i = 0; i < visible; ++i) EXPECT_EQ(scrolled[static_cast<std::size_t>(i)], Json(std::to_string(top + i)));
}

// The widget's rows as shown, each without the blanks at its end.
const std::string kShownRows = "const rows = [...document.querySelectorAll('.terminal-host .xterm-rows > div')]"
                               ".map((r) => r.textContent.trimEnd());";
const std::string kEnter = "\xEE\x80\x87";

// The panel `rows` rows high: its height changed by the rows' height times the difference.
const std::string kPanelRows =
    "const rows = document.querySelectorAll('.terminal-host .xterm-rows > div');"
    "const p = document.querySelector('.terminal-panel');"
    "p.style.height = (p.getBoundingClientRect().height + (arguments[0] - rows.length) * rows[0].getBoundingClientRect().height) + 'px';"
    "p.style.minHeight = '0';";

// Lines printed wide stay whole in the panel after it narrows, widens and takes a flood that it
// falls behind on (the screen the program kept replaces what the panel had).
TEST_F(TerminalEndToEnd, LinesStayWholeThroughResizesAndAFlood) {
  ASSERT_EQ(app.wait_for("const r = document.querySelector('.terminal-host .xterm-rows');"
                         "return r && r.textContent.trim() !== '' ? true : null;"),
            true);
  app.script("document.querySelector('.terminal-panel').style.height = '640px';");
  ASSERT_TRUE(app.type(".terminal-host textarea",
                       "n=$(($(stty size | cut -d' ' -f2) - 11)); for i in 01 02 03 04 05 06 07 08 09 10 11 12; do "
                       "printf L$i; head -c $n /dev/zero | tr '\\0' x; echo; done; echo $n" + kEnter));
  const Json width = app.wait_for(kShownRows + "const n = rows.find((r) => /^[0-9]+$/.test(r)); return n ? Number(n) : null;");
  ASSERT_TRUE(width.is_number());
  const std::string line_end(static_cast<std::size_t>(width.get<long>()), 'x');
  // Narrower, then as wide as before: each time the shell has the new size.
  const long cols = width.get<long>() + 11;
  for (const bool narrower : {true, false}) {
    app.script(std::string("document.querySelector('.terminal-panel').style.width = '") + (narrower ? "45%" : "") + "';");
    ASSERT_TRUE(app.type(".terminal-host textarea", "echo cols=$(stty size | cut -d' ' -f2)" + kEnter));
    EXPECT_EQ(app.wait_for(kShownRows + "const c = rows.filter((r) => r.startsWith('cols=')).pop();"
                                        "const n = c ? Number(c.slice(5)) : NaN;"
                                        "return (arguments[1] ? n < arguments[0] : n === arguments[0]) ? true : null;",
                           20, Json::array({cols, narrower})),
              Json(true));
  }
  ASSERT_TRUE(app.type(".terminal-host textarea", "seq -f %0100g 1 2500; echo EN''D" + kEnter));
  ASSERT_EQ(app.wait_for(kShownRows + "return rows.includes('END') ? true : null;", 60), true);
  const Json top = app.wait_for(kScrollToTop + kShownRows + "return rows.some((r) => r.startsWith('L12')) ? rows : null;");
  ASSERT_TRUE(top.is_array()) << app.script(kShownRows + "return rows;").dump();
  for (int i = 1; i <= 12; ++i) {
    const std::string want = (i < 10 ? "L0" : "L1") + std::to_string(i % 10) + line_end;
    EXPECT_NE(std::find(top.begin(), top.end(), Json(want)), top.end()) << want.substr(0, 3) << " " << top.dump();
  }
}

// Made shorter while a full-screen program runs, the panel keeps the newest lines of the normal
// screen: after the program floods and exits, the last line printed before it is right above
// the prompt.
TEST_F(TerminalEndToEnd, AShorterPanelKeepsTheNewestLines) {
  ASSERT_EQ(app.wait_for("const r = document.querySelector('.terminal-host .xterm-rows');"
                         "return r && r.textContent.trim() !== '' ? true : null;"),
            true);
  app.script(kPanelRows, Json::array({14}));
  ASSERT_EQ(app.wait_for(kShownRows + "return rows.length === 14 ? true : null;"), true);
  ASSERT_TRUE(app.type(".terminal-host textarea",
                       "f() { printf '\\033[?1049h\\033[HALT'; read x; seq 1 100000; printf '\\033[?1049l'; }" + kEnter));
  ASSERT_TRUE(app.type(".terminal-host textarea", "clear; seq -f P%02g 1 30; f" + kEnter));
  // The program's screen is up, then the panel is made 9 rows high.
  ASSERT_EQ(app.wait_for(kShownRows + "return rows.length === 14 && rows[0] === 'ALT' ? true : null;"), true);
  app.script(kPanelRows, Json::array({9}));
  ASSERT_EQ(app.wait_for(kShownRows + "return rows.length === 9 ? true : null;"), true);
  ASSERT_TRUE(app.type(".terminal-host textarea", kEnter));
  const Json shown = app.wait_for(kShownRows + "const i = rows.lastIndexOf('P30');"
                                                "return i >= 0 && i + 1 < rows.length && rows[i + 1] !== '' ? rows : null;",
                                  60);
  ASSERT_TRUE(shown.is_array()) << app.script(kShownRows + "return rows;").dump();
  for (std::size_t i = 0; i + 1 < shown.size(); ++i)
    EXPECT_EQ(shown[i], Json("P" + std::to_string(32 - static_cast<int>(shown.size()) + static_cast<int>(i)))) << shown.dump();
}

// An emoji in bash's prompt takes two columns in the panel as in bash: a long line edited from
// its start shows what bash holds.
TEST_F(TerminalEndToEnd, AnEmojiPromptEditedFromItsStartShowsWhatBashHolds) {
  ASSERT_EQ(app.wait_for("const r = document.querySelector('.terminal-host .xterm-rows');"
                         "return r && r.textContent.trim() !== '' ? true : null;"),
            true);
  // In a UTF-8 locale, where bash counts characters by glibc's widths; the prompt's rocket
  // written as its bytes.
  ASSERT_TRUE(app.type(".terminal-host textarea", "exec env LANG=C.UTF-8 bash --norc --noprofile" + kEnter));
  ASSERT_TRUE(app.type(".terminal-host textarea", "PS1=$'\\360\\237\\232\\200 dev $ '" + kEnter));
  ASSERT_EQ(app.wait_for(kShownRows + "return rows.some((r) => r.startsWith('\xF0\x9F\x9A\x80')) ? true : null;"), true);
  const std::string typed = "echo " + std::string(300, 'y');
  ASSERT_TRUE(app.type(".terminal-host textarea", typed));
  ASSERT_EQ(app.wait_for(kShownRows + "return rows.join('').endsWith('yyy') ? true : null;"), true);
  // Ctrl+A as the widget takes a key, then X at the line's start.
  app.script("document.querySelector('.terminal-host textarea').dispatchEvent(new KeyboardEvent('keydown',"
             "{key: 'a', code: 'KeyA', keyCode: 65, ctrlKey: true, bubbles: true, cancelable: true}));");
  ASSERT_TRUE(app.type(".terminal-host textarea", "X"));
  const Json shown = app.wait_for(kShownRows + "const all = rows.join('');"
                                                "return all.includes('dev $ Xecho y') ? all : null;",
                                  20);
  EXPECT_TRUE(shown.is_string()) << app.script(kShownRows + "return rows;").dump();
  ASSERT_TRUE(app.type(".terminal-host textarea", kEnter));
  const Json ran = app.wait_for(kShownRows + "return rows.some((r) => r.includes('Xecho: command not found')) ? true : null;");
  EXPECT_EQ(ran, Json(true));
}

// Invisible text stays invisible, and dim text dim, in the screen a flood ends with.
TEST_F(TerminalEndToEnd, HiddenTextStaysHiddenAfterAFlood) {
  ASSERT_EQ(app.wait_for("const r = document.querySelector('.terminal-host .xterm-rows');"
                         "return r && r.textContent.trim() !== '' ? true : null;"),
            true);
  ASSERT_TRUE(app.type(".terminal-host textarea", "seq 1 200000; printf 'a\\033[8mS%sT\\033[0mb \\033[2mdim\\033[0m\\n' ECRE" + kEnter));
  const Json shown = app.wait_for(kShownRows + "return rows.some((r) => r.startsWith('a') && r.endsWith('b dim')) ? rows : null;", 60);
  ASSERT_TRUE(shown.is_array()) << app.script(kShownRows + "return rows;").dump();
  for (const auto& row : shown) EXPECT_EQ(row.get<std::string>().find("SECRET"), std::string::npos) << row.dump();
  EXPECT_EQ(app.script("return [...document.querySelectorAll('.terminal-host .xterm-rows span.xterm-dim')]"
                       ".some((s) => s.textContent === 'dim');"),
            Json(true));
}

}  // namespace
}  // namespace bv
#endif

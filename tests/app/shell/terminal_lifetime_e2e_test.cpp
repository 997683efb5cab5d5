// What runs in the terminal panel of the real program lives until the user ends it: hiding
// the panel keeps it, a workspace change and the close button ask first while a command runs,
// a reloaded page shows it again, and closing or quitting leaves a hung-up command its
// clean-up, quit still ending within two seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "program_process.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"
#include "x11_close.hpp"

#ifdef BV_APP_BINARY
namespace bv {
// Named, so that its helpers stand beside the other terminal tests' in a batched build.
namespace terminal_lifetime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kEnter = "\xEE\x80\x87";
const std::string kInput = ".terminal-host textarea";
// The widget's rows as shown, each without the blanks at its end.
const std::string kShownRows = "const rows = [...document.querySelectorAll('.terminal-host .xterm-rows > div')]"
                               ".map((r) => r.textContent.trimEnd());";
// Clicks the button of the open question whose text starts with arguments[0].
const std::string kAnswer = "const b = [...document.querySelectorAll('.terminal-end button')]"
                            ".find((x) => x.textContent.startsWith(arguments[0]));"
                            "if (!b) return null; b.click(); return true;";
const std::string kQuestion = "const d = document.querySelector('.terminal-end'); return d ? d.textContent : null;";

std::vector<std::string> program_env(const test::TempDir& tmp) {
  std::filesystem::create_directories(tmp / "data");
  std::filesystem::create_directories(tmp / "config");
  return {"XDG_DATA_HOME=" + (tmp / "data").string(), "XDG_CONFIG_HOME=" + (tmp / "config").string(),
          "SHELL=/bin/bash"};
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls a file another process writes: nothing tells the test when it does.
bool file_becomes(const std::filesystem::path& p, const std::string& want, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (file_text(p) == want) return true;
    std::this_thread::sleep_for(20ms);
  }
  return file_text(p) == want;
}

struct TerminalLifetime : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(driver.started());
    ASSERT_TRUE(app.started()) << app.failure();
    ASSERT_TRUE(app.click(".legal-gate-card input[type=checkbox]"));
    ASSERT_TRUE(app.click(".legal-gate-card button.primary"));
    ASSERT_EQ(app.wait_for("return document.querySelector('.legal-gate') ? null : true;"), true);
    // On a hang-up it says so, cleans up for half a second and only then notes it is done.
    tmp.write("cleaner.sh",
              "trap 'trap \"\" HUP; echo hup >> \"$1\"; sleep 0.5; echo done >> \"$1\"; exit 0' HUP\n"
              "echo READY$((6*7))\n"
              "while :; do sleep 0.05; done\n");
  }

  void toggle_panel() {
    app.script("[...document.querySelectorAll('.topbar .chip')].find((b) => b.textContent.includes('⌨')).click();");
  }
  // The shell's prompt is up in the shown panel.
  bool prompt_shown() {
    return app.wait_for("const r = document.querySelector('.terminal-host .xterm-rows');"
                        "return r && r.offsetParent && r.textContent.trim() !== '' ? true : null;") == Json(true);
  }
  bool rows_show(const std::string& test, int seconds = 20, const Json& args = Json::array()) {
    return app.wait_for(kShownRows + "return (" + test + ") ? true : null;", seconds, args) == Json(true);
  }
  // The terminals the program keeps, as a page finds them.
  Json kept() { return app.invoke("terminal_sessions")["ok"]; }
  bool kept_command_is(const Json& command) {
    for (int i = 0; i < 100; ++i) {
      Json k = kept();
      if (k.is_array() && k.size() == 1 && k[0]["command"] == command) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void quit_during_clean_up(bool by_keys) {
    const pid_t pid = test::app_pid(driver.pid());
    ASSERT_GT(pid, 0);
    toggle_panel();
    const auto log = tmp / "quit.log";
    ASSERT_NO_FATAL_FAILURE(run_cleaner(log));
    const auto asked = Clock::now();
    if (by_keys) ASSERT_TRUE(test::press_ctrl_key_in(pid, "q"));
    else ASSERT_TRUE(test::close_window_of(pid));
    ASSERT_TRUE(test::ended_within(pid, 10s)) << "the program was still running 10 s after being asked to quit";
    const auto took = Clock::now() - asked;
    EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(file_text(log), "hup\ndone\n");
  }
  void run_cleaner(const std::filesystem::path& log) {
    ASSERT_TRUE(prompt_shown());
    ASSERT_TRUE(app.type(kInput, "bash " + (tmp / "cleaner.sh").string() + " " + log.string() + kEnter));
    ASSERT_TRUE(rows_show("rows.includes('READY42')"));
  }

  test::TempDir tmp;
  test::WebDriver driver{program_env(tmp)};
  test::AppSession app{driver, BV_APP_BINARY};
};

TEST_F(TerminalLifetime, ACommandSurvivesHideAndShowWithItsScreen) {
  toggle_panel();
  ASSERT_TRUE(prompt_shown());
  ASSERT_TRUE(app.type(kInput, "echo mark$((6*7)); cat" + kEnter));
  ASSERT_TRUE(rows_show("rows.includes('mark42')"));
  ASSERT_TRUE(kept_command_is("cat"));
  toggle_panel();
  ASSERT_EQ(app.wait_for("return document.querySelector('.terminal-panel').offsetParent ? null : true;"), true);
  // Hidden, the terminal and its command run on.
  EXPECT_TRUE(kept_command_is("cat"));
  toggle_panel();
  ASSERT_TRUE(rows_show("rows.includes('mark42')"));
  EXPECT_EQ(app.wait_for("return document.activeElement === document.querySelector(arguments[0]) ? true : null;", 20,
                         Json::array({kInput})),
            true);
  // Typing reaches the same command: the terminal echoes the line and cat prints it again.
  ASSERT_TRUE(app.type(kInput, "again" + kEnter));
  EXPECT_TRUE(rows_show("rows.filter((r) => r === 'again').length === 2"));
}

TEST_F(TerminalLifetime, AWorkspaceChangeAndTheCloseButtonAskOnlyWhileACommandRuns) {
  std::vector<std::string> folders;
  for (const char* name : {"site", "shop"}) {
    std::filesystem::create_directories(tmp / name);
    folders.push_back(std::filesystem::canonical(tmp / name).string());
    ASSERT_TRUE(app.invoke("add_access_folder", {{"path", folders.back()}}).contains("ok"));
    ASSERT_TRUE(app.invoke("create_project", {{"name", name}, {"workspacePath", folders.back()}}).contains("ok"));
  }
  // The sidebar lists the projects once the page loads again.
  app.script("location.reload();");
  const std::string project = "const b = [...document.querySelectorAll('.project-row button.row-open')]"
                              ".find((x) => x.textContent.includes(arguments[0]));"
                              "if (!b) return null; b.click(); return true;";
  const std::string header = "const p = document.querySelector('.terminal-path');"
                             "return p && p.textContent === arguments[0] ? true : null;";
  const std::string workspace_is = "const w = document.querySelector('.workspace-line');"
                                   "return w && w.title === arguments[0] ? true : null;";
  ASSERT_EQ(app.wait_for(project, 30, Json::array({"site"})), true);
  toggle_panel();
  ASSERT_TRUE(prompt_shown());
  ASSERT_EQ(app.wait_for(header, 20, Json::array({"site"})), true);

  // With the shell idle the terminal follows unasked.
  ASSERT_EQ(app.wait_for(project, 20, Json::array({"shop"})), true);
  ASSERT_EQ(app.wait_for(header, 20, Json::array({"shop"})), true);
  EXPECT_EQ(app.script(kQuestion), nullptr);
  ASSERT_TRUE(prompt_shown());
  ASSERT_TRUE(app.type(kInput, "pwd" + kEnter));
  EXPECT_TRUE(rows_show("rows.includes(arguments[0])", 20, Json::array({folders[1]})));

  // While a command runs, staying keeps both the workspace and the command.
  ASSERT_TRUE(app.type(kInput, "sleep 300" + kEnter));
  ASSERT_TRUE(kept_command_is("sleep 300"));
  ASSERT_EQ(app.wait_for(project, 20, Json::array({"site"})), true);
  const Json asked = app.wait_for(kQuestion);
  ASSERT_TRUE(asked.is_string());
  EXPECT_NE(asked.get<std::string>().find("sleep 300"), std::string::npos) << asked.dump();
  ASSERT_EQ(app.wait_for(kAnswer, 20, Json::array({"Stay in shop"})), true);
  EXPECT_EQ(app.wait_for("return document.querySelector('.terminal-end') ? null : true;"), true);
  EXPECT_EQ(app.wait_for(workspace_is, 20, Json::array({folders[1]})), true);
  EXPECT_EQ(app.wait_for(header, 20, Json::array({"shop"})), true);
  EXPECT_TRUE(kept_command_is("sleep 300"));

  // The close button asks too; keeping the command keeps the panel.
  app.script("document.querySelector('.terminal-header button[aria-label=\"Close terminal\"]').click();");
  ASSERT_TRUE(app.wait_for(kQuestion).is_string());
  ASSERT_EQ(app.wait_for(kAnswer, 20, Json::array({"Keep it running"})), true);
  EXPECT_EQ(app.script("return !!document.querySelector('.terminal-panel');"), true);
  EXPECT_TRUE(kept_command_is("sleep 300"));
  app.script("document.querySelector('.terminal-header button[aria-label=\"Close terminal\"]').click();");
  ASSERT_EQ(app.wait_for(kAnswer, 20, Json::array({"End it and close"})), true);
  EXPECT_EQ(app.wait_for("return document.querySelector('.terminal-panel') ? null : true;"), true);
  EXPECT_EQ(app.wait_for("return window.__BVZ__.invoke('terminal_sessions').then((k) => k.length === 0 ? true : null);"),
            true);

  // A fresh terminal with its shell idle closes unasked.
  toggle_panel();
  ASSERT_TRUE(prompt_shown());
  app.script("document.querySelector('.terminal-header button[aria-label=\"Close terminal\"]').click();");
  EXPECT_EQ(app.wait_for("return document.querySelector('.terminal-panel') ? null : true;"), true);
  EXPECT_EQ(app.script(kQuestion), nullptr);
}

TEST_F(TerminalLifetime, AReloadedPageShowsItsTerminalAgain) {
  toggle_panel();
  ASSERT_TRUE(prompt_shown());
  ASSERT_TRUE(app.type(kInput, "echo before$((6*7)); cat" + kEnter));
  ASSERT_TRUE(rows_show("rows.includes('before42')"));
  app.script("location.reload();");
  // The new page shows the kept terminal by itself, its screen sent whole.
  ASSERT_TRUE(rows_show("rows.includes('before42')", 30));
  ASSERT_TRUE(kept_command_is("cat"));
  ASSERT_TRUE(app.type(kInput, "again" + kEnter));
  EXPECT_TRUE(rows_show("rows.filter((r) => r === 'again').length === 2"));
  // Reloaded again and again, no terminal is left behind where no page reaches it.
  for (int i = 0; i < 4; ++i) {
    app.script("location.reload();");
    ASSERT_TRUE(rows_show("rows.includes('before42')", 30)) << i;
  }
  const Json k = kept();
  ASSERT_TRUE(k.is_array());
  EXPECT_EQ(k.size(), 1u) << k.dump();
}

// The close button's "End it" hangs the command up and its clean-up finishes.
TEST_F(TerminalLifetime, AHungUpCommandFinishesItsCleanUpOnClose) {
  toggle_panel();
  const auto log = tmp / "close.log";
  ASSERT_NO_FATAL_FAILURE(run_cleaner(log));
  app.script("document.querySelector('.terminal-header button[aria-label=\"Close terminal\"]').click();");
  const Json asked = app.wait_for(kQuestion);
  ASSERT_TRUE(asked.is_string());
  EXPECT_NE(asked.get<std::string>().find("bash /"), std::string::npos) << asked.dump();
  ASSERT_EQ(app.wait_for(kAnswer, 20, Json::array({"End it and close"})), true);
  EXPECT_TRUE(file_becomes(log, "hup\ndone\n", 5s)) << file_text(log);
}

// Quitting by the window's close button and by Ctrl+Q: the clean-up finishes and the program
// is gone within two seconds.
TEST_F(TerminalLifetime, ClosingTheWindowLeavesAHungUpCommandItsCleanUp) {
  ASSERT_NO_FATAL_FAILURE(quit_during_clean_up(false));
}

TEST_F(TerminalLifetime, CtrlQQuitsAndLeavesAHungUpCommandItsCleanUp) {
  ASSERT_NO_FATAL_FAILURE(quit_during_clean_up(true));
}

}  // namespace
}  // namespace terminal_lifetime
}  // namespace bv
#endif

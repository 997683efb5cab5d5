// End to end: one program per data folder. A second copy started on the same data folder
// under a session bus of its own (a second login, ssh -X) changes nothing there and says in
// a dialog that the program already runs for that folder; a failed start-up says why in a
// dialog too.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "program_process.hpp"
#include "support/test_support.hpp"
#include "x11_close.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

using namespace std::chrono_literals;

// What a started copy showed before its dialog was closed, and how it ended.
struct Outcome {
  std::vector<test::ShownWindow> windows;  // what it showed, seen once something was shown
  std::optional<int> status;               // its wait status, once it ended
  std::string err;                         // its standard error
};

// Runs `argv` (the program, possibly under a wrapper), waits for the program's first window
// and closes it as a user would; `wrapper` is whether the program is a child of argv[0].
Outcome run_and_close(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool wrapper,
                      const std::filesystem::path& err_file) {
  Outcome out;
  const pid_t started = test::start_program(argv, env, err_file);
  EXPECT_GT(started, 0);
  if (started <= 0) return out;
  pid_t program = wrapper ? -1 : started;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end && !out.status) {
    if (program <= 0) program = test::app_pid(started);
    if (program > 0) {
      out.windows = test::shown_windows_of(program);
      if (!out.windows.empty()) {
        // Let it draw before it is closed, as a person would.
        std::this_thread::sleep_for(300ms);
        test::close_window_of(program);
        out.status = test::wait_status_within(started, 30s);
        break;
      }
    }
    out.status = test::wait_status_within(started, 100ms);
  }
  if (!out.status) {
    ::kill(started, SIGKILL);
    if (program > 0) ::kill(program, SIGKILL);
    out.status = test::wait_status_within(started, 10s);
  }
  out.err = test::read_file(err_file);
  return out;
}

class Instance : public test::AppFixture {};

TEST_F(Instance, ASecondCopyOnTheSameDataFolderChangesNothingAndSaysTheProgramRuns) {
  const auto data_dir = browser.data_home() / "com.brindlecot.code";
  // Its start-up is over once a call is answered.
  ASSERT_TRUE(app.invoke("get_engine_settings")["ok"].is_object());
  // A staged key write of the running copy: start-up repair would sweep it away.
  const auto staged = data_dir / ".brindlecot-00000000-0000-4000-8000-000000000000.tmp";
  test::TempDir scratch;
  { std::ofstream(staged) << "staged"; }

  // Its own session bus, so single instance per bus cannot stop it; the same data folder.
  Outcome second = run_and_close({"dbus-run-session", "--", BV_APP_BINARY},
                                 {"XDG_DATA_HOME=" + browser.data_home().string(),
                                  "XDG_CONFIG_HOME=" + browser.config_home().string()},
                                 true, scratch / "err");
  ASSERT_TRUE(second.status);
  ASSERT_TRUE(WIFEXITED(*second.status)) << second.err;
  EXPECT_NE(WEXITSTATUS(*second.status), 0) << second.err;
  const std::string sentence = "Brindlecot Vuzi is already running for the data folder " + data_dir.string();
  EXPECT_NE(second.err.find(sentence), std::string::npos) << second.err;
  ASSERT_EQ(second.windows.size(), 1u);
  EXPECT_TRUE(second.windows[0].dialog) << "the second copy opened a window, not a dialog";
  EXPECT_EQ(second.windows[0].title, "Brindlecot Vuzi");

  EXPECT_TRUE(std::filesystem::exists(staged));
  // The first copy runs on as before.
  EXPECT_TRUE(app.invoke("get_engine_settings")["ok"].is_object());
}

// The program with a data directory that cannot be created: the setup text on standard
// error and in a dialog titled with the program's name; it ends once the dialog is closed.
TEST(App, UnwritableDataDirectoryEndsTheProcessWithTheSetupText) {
  test::TempDir tmp;
  auto file = tmp.write("not-a-folder", "x");
  Outcome run = run_and_close({BV_APP_BINARY}, {"XDG_DATA_HOME=" + (file / "share").string()}, false, tmp / "err");
  ASSERT_TRUE(run.status);
  ASSERT_TRUE(WIFEXITED(*run.status));
  EXPECT_NE(WEXITSTATUS(*run.status), 0);
  // GTK may warn first (an accessibility bus that is not there); the setup text is a line of its own.
  EXPECT_TRUE(run.err.rfind("Failed to setup app: ", 0) == 0 || run.err.find("\nFailed to setup app: ") != std::string::npos)
      << run.err;
  ASSERT_EQ(run.windows.size(), 1u);
  EXPECT_TRUE(run.windows[0].dialog);
  EXPECT_EQ(run.windows[0].title, "Brindlecot Vuzi");
}

}  // namespace
}  // namespace bv
#endif

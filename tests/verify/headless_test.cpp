/*
 * Runs headless_run against a fake browser and checks the exact DevTools messages sent, the
 * results gathered and the error texts raised. Several tests go through run_fake, which names the
 * fake's behaviour and log path in environment variables, runs one conversation and then reads
 * back what the fake recorded: its messages, its open descriptors and its arguments. Those
 * variables belong to the whole process, so they must be in place before the browser starts. A run
 * creates its own profile folder and refuses an existing one, so a profile path can serve only one
 * run.
 */
#include "verify/headless.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "support/core_waits.hpp"
#include "support/test_support.hpp"

namespace bv::web_verify {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kFake = BV_FAKE_CDP_BROWSER;


TEST(HeadlessBrowser, ProductLimitsAndCandidates) {
  HeadlessLimits limits;
  EXPECT_EQ(limits.conversation, 12s);
  EXPECT_EQ(limits.exit, 3s);
  EXPECT_EQ(browser_candidates(), (std::vector<fs::path>{"/usr/bin/google-chrome", "/usr/bin/chromium",
                                                          "/usr/bin/chromium-browser", "/opt/pw-browsers/chromium"}));
  // The path is only chosen here, not created: a run fails if its profile folder is already there.
  const fs::path profile = fresh_profile();
  EXPECT_EQ(profile.parent_path(), fs::temp_directory_path());
  EXPECT_EQ(profile.filename().string().rfind("brindlecot-browser-", 0), 0u);
  // The prefix has 19 characters, so a whole name is 19 + 36 = 55 long.
  EXPECT_EQ(profile.filename().string().size(), std::string("brindlecot-browser-").size() + 36);
  EXPECT_NE(fresh_profile(), profile);
}

TEST(HeadlessBrowser, TheNamedBrowserCountsOnlyWhenItIsAFile) {
  test::TempDir dir;
  const fs::path file = dir.write("my-chrome", "#!/bin/sh\n");
  fs::create_directory(dir / "folder");
  // This is the baseline of the machine the test runs on, either a path or nothing. The test
  // therefore holds with and without an installed browser.
  std::optional<fs::path> installed;
  {
    test::ScopedEnv unset("BRINDLECOT_CHROME", "");
    installed = find_browser();
  }
  struct Case {
    std::string value;
    std::optional<fs::path> want;
  };
  // Only a regular file is taken as named. A folder or a missing path is no error: the search goes
  // on and must end at the same baseline.
  const Case cases[] = {
      {file.string(), file},
      {(dir / "folder").string(), installed},
      {(dir / "missing").string(), installed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    test::ScopedEnv env("BRINDLECOT_CHROME", c.value);
    EXPECT_EQ(find_browser(), c.want);
  }
  // A relative name is made absolute, so the start never searches PATH for it.
  fs::path was = fs::current_path();
  // A relative name resolves against the working directory, so the test has to move into the
  // folder that holds the file.
  fs::current_path(dir.path());
  {
    test::ScopedEnv env("BRINDLECOT_CHROME", "my-chrome");
    EXPECT_EQ(find_browser(), file);
  }
  // The working directory is shared by the whole process; putting it back keeps later tests from
  // running inside this test's folder.
  fs::current_path(was);
}

// What one run leaves behind, seen from both sides: what headless_run returned or threw, and what
// the fake wrote down about its own start and input.
struct FakeRun {
  std::string error;  // empty on success
  // Stays default-constructed when error is set, because the throw skips the assignment.
  HeadlessResult result;
  std::vector<std::string> received;  // each message's text, NUL removed
  std::string raw;                    // everything received, NULs included
  // The descriptor numbers the fake found open in itself, one per line of its .fds file.
  std::vector<std::string> fds;
  std::vector<std::string> args;
  // Wall time of the whole call, including the wait for the browser's exit.
  std::chrono::milliseconds took{};
};

// Runs one conversation under the named script and collects its traces. The log and profile names
// carry the script's name, so one folder can serve several scripts, but not the same script twice:
// the second run would find its profile taken.
FakeRun run_fake(const std::string& script, const test::TempDir& dir, HeadlessLimits limits = {},
                 bool screenshots = true) {
  const fs::path log = dir / ("log-" + script);
  // The fake is told its script and log path through the environment, so both guards have to stay
  // alive until the run is over.
  test::ScopedEnv which("BV_FAKE_BROWSER_SCRIPT", script);
  test::ScopedEnv where("BV_FAKE_BROWSER_LOG", log.string());
  FakeRun run;
  const fs::path profile = dir / ("profile-" + script);
  auto start = std::chrono::steady_clock::now();
  // Only Error becomes text to compare. An exception of another type leaves this function and
  // fails the test.
  try {
    run.result = headless_run(kFake, profile, "http://127.0.0.1:9/app", screenshots ? std::optional(dir / "shots") : std::nullopt,
                              limits);
  } catch (const Error& e) {
    run.error = e.what();
  }
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  struct stat st {};
  // This and the checks below run after a failed conversation as well, so each failing script must
  // also leave a private profile, whole messages and no process.
  EXPECT_EQ(::stat(profile.c_str(), &st), 0) << "the run creates the profile";
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  run.raw = test::read_file(log);
  // Cuts the stream at each NUL. For two messages of two bytes each, six bytes in all, from goes
  // 0, 3, 6 and ends at the size; a last message without its NUL would leave from short of it.
  std::size_t from = 0;
  for (std::size_t nul; (nul = run.raw.find('\0', from)) != std::string::npos; from = nul + 1)
    run.received.push_back(run.raw.substr(from, nul - from));
  EXPECT_EQ(from, run.raw.size()) << "every message ends in one NUL";
  run.fds = test::read_lines(log.string() + ".fds");
  run.args = test::read_lines(log.string() + ".args");
  // The profile path is one of the browser's arguments and belongs to this run alone, so it
  // singles out this run's processes.
  EXPECT_TRUE(test::live_processes_with(profile.string()).empty()) << "the fake is gone after the run";
  return run;
}

TEST(HeadlessBrowser, FakeBrowserScripts) {
  const std::string kGood = "";
  struct Case {
    std::string script;
    std::string error;
  };
  // The fake's exit is tested at two moments: exit-3 still receives Browser.close and then ends
  // with code 3, while die goes away during the conversation, with Page.navigate as the last
  // message it logged.
  const Case cases[] = {
      {"good", kGood},
      {"chatter", kGood},
      {"error-null", "Chrome DevTools command failed: null"},
      {"no-page", "Chrome did not create a page target"},
      {"no-session", "Chrome did not attach to its page target"},
      {"bad-base64", "Could not decode the desktop screenshot: not canonical padded Base64"},
      {"no-exit", "Chrome did not exit after Browser.close"},
      {"exit-3", "Headless browser exited with exit code 3"},
      {"die", "Headless browser exited with exit code 7"},
  };
  test::TempDir dir;
  HeadlessLimits limits;
  // The no-exit script uses up this limit in full, so half a second replaces the default three.
  limits.exit = 500ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    FakeRun run = run_fake(c.script, dir, limits);
    EXPECT_EQ(run.error, c.error);
    // The browser holds the two pipe ends on 3 and 4 and nothing else of ours.
    EXPECT_EQ(std::set<std::string>(run.fds.begin(), run.fds.end()),
              (std::set<std::string>{"0", "1", "2", "3", "4"}));
    // front() and back() on an empty vector are undefined, hence ASSERT. Only the first and last
    // arguments have a fixed place; the two searched for may stand anywhere between.
    ASSERT_FALSE(run.args.empty());
    EXPECT_EQ(run.args.front(), "--headless=new");
    EXPECT_EQ(run.args.back(), "about:blank");
    EXPECT_NE(std::find(run.args.begin(), run.args.end(), "--remote-debugging-pipe"), run.args.end());
    EXPECT_NE(std::find(run.args.begin(), run.args.end(), "--user-data-dir=" + (dir / ("profile-" + c.script)).string()),
              run.args.end());

    // Compact, keys in ascending order, ids counting from 1; Browser.close comes last, also
    // after a failure, with the next id.
    ASSERT_FALSE(run.received.empty());
    for (std::size_t i = 0; i < run.received.size(); ++i) {
      nlohmann::json message = nlohmann::json::parse(run.received[i]);
      // nlohmann::json keeps object keys sorted and dump() adds no white space, so equality with
      // the received text proves both key order and compactness.
      EXPECT_EQ(message.dump(), run.received[i]);
      EXPECT_EQ(message["id"], i + 1);
    }
    nlohmann::json last = nlohmann::json::parse(run.received.back());
    if (c.script == "die") {
      EXPECT_EQ(last["method"], "Page.navigate");
      // Its exit ends the run at once, not at the end of the conversation's limit.
      EXPECT_LT(run.took, 6s);
    } else {
      // The count includes Browser.close itself, so its id equals the number of messages: 14
      // messages in a good run give id 14.
      EXPECT_EQ(last, nlohmann::json::parse(R"({"id":)" + std::to_string(run.received.size()) +
                                            R"(,"method":"Browser.close","params":{}})"));
    }
  }
}

TEST(HeadlessBrowser, AGoodConversation) {
  test::TempDir dir;
  FakeRun run = run_fake("good", dir);
  ASSERT_EQ(run.error, "");
  std::vector<std::string> methods;
  for (const auto& text : run.received) methods.push_back(nlohmann::json::parse(text)["method"]);
  // The order matters: a session exists only after attaching, and DevTools reports a domain's
  // events only once it is enabled, so both enables come before the navigation.
  EXPECT_EQ(methods, (std::vector<std::string>{"Browser.getVersion", "Target.getTargets", "Target.attachToTarget",
                                               "Page.enable", "Runtime.enable", "Page.navigate", "Runtime.evaluate",
                                               "Emulation.setDeviceMetricsOverride", "Page.getLayoutMetrics",
                                               "Page.captureScreenshot", "Emulation.setDeviceMetricsOverride",
                                               "Page.getLayoutMetrics", "Page.captureScreenshot", "Browser.close"}));
  EXPECT_EQ(run.received[0], R"({"id":1,"method":"Browser.getVersion","params":{}})");
  // With flatten set, later commands name their session in a top-level sessionId. The first three
  // messages address the browser itself and carry none.
  EXPECT_EQ(run.received[2], R"({"id":3,"method":"Target.attachToTarget","params":{"flatten":true,"targetId":"T1"}})");
  EXPECT_EQ(run.received[5], R"({"id":6,"method":"Page.navigate","params":{"url":"http://127.0.0.1:9/app"},"sessionId":"S1"})");
  EXPECT_EQ(run.received[6], R"({"id":7,"method":"Runtime.evaluate","params":{"expression":"document.documentElement.outerHTML","returnByValue":true},"sessionId":"S1"})");
  EXPECT_EQ(run.received[7], R"({"id":8,"method":"Emulation.setDeviceMetricsOverride","params":{"deviceScaleFactor":1,"height":800,"mobile":false,"width":1280},"sessionId":"S1"})");
  EXPECT_EQ(run.received[8], R"({"id":9,"method":"Page.getLayoutMetrics","params":{},"sessionId":"S1"})");
  // The page's whole width, rounded up, and the top 16,384 px of its 50,000.
  EXPECT_EQ(run.received[9], R"({"id":10,"method":"Page.captureScreenshot","params":{"captureBeyondViewport":true,"clip":{"height":16384,"scale":1,"width":1301,"x":0,"y":0},"format":"png"},"sessionId":"S1"})");
  // The second viewport is set only after the first picture is taken, since an override stays in
  // force until it is replaced.
  EXPECT_EQ(run.received[10], R"({"id":11,"method":"Emulation.setDeviceMetricsOverride","params":{"deviceScaleFactor":1,"height":844,"mobile":true,"width":390},"sessionId":"S1"})");

  EXPECT_EQ(run.result.html, "<html><head><title>Fake page</title></head><body><h1>Rendered by the fake</h1></body></html>");
  EXPECT_EQ(run.result.console, (std::vector<std::string>{std::string(400, 'e'), "Error: thrown by the page"}));
  ASSERT_EQ(run.result.screenshots.size(), 2u);
  // The fake's picture is text naming the clip it was asked for, so the file's content shows that
  // the right reply was decoded into the right file.
  EXPECT_EQ(test::read_file(run.result.screenshots[0]), "PNG 1301x16384");
  EXPECT_EQ(test::read_file(run.result.screenshots[1]), "PNG 411x16384");
  // The time in the name changes from run to run, so only its length and its two ends are
  // compared.
  const std::string desktop = fs::path(run.result.screenshots[0]).filename().string();
  // smoke-YYYYmmdd-HHMMSS-desktop.png
  EXPECT_EQ(desktop.size(), std::string("smoke-20260101-120000-desktop.png").size()) << desktop;
  EXPECT_EQ(desktop.rfind("smoke-", 0), 0u);
  EXPECT_TRUE(desktop.ends_with("-desktop.png"));
  EXPECT_TRUE(run.result.screenshots[1].ends_with("-mobile.png"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "shots").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(HeadlessBrowser, RepliesAndEventsBeforeTheAwaitedReplyStillFeedTheConsole) {
  test::TempDir dir;
  FakeRun run = run_fake("chatter", dir);
  ASSERT_EQ(run.error, "");
  // A warning before each reply, the page's error and exception; the logs, the reply to
  // another id and the reply whose id is text are passed over.
  ASSERT_EQ(run.result.console.size(), 15u);
  // Thirteen warnings and the page's two entries make 15. Warnings 1 to 6 fill indexes 0 to 5, the
  // page's entries follow command 6, the navigation, at 6 and 7, and warnings 7 to 13 fill 8 to
  // 14. Nothing is recorded from the fourteenth command, Browser.close.
  EXPECT_EQ(run.result.console[0], "warned before 1");
  EXPECT_EQ(run.result.console[5], "warned before 6");
  EXPECT_EQ(run.result.console[6], std::string(400, 'e'));
  EXPECT_EQ(run.result.console[7], "Error: thrown by the page");
  EXPECT_EQ(run.result.console[14], "warned before 13");
  EXPECT_EQ(test::read_file(run.result.screenshots[1]), "PNG 411x16384");
}

// The clip follows whatever size the layout reports, never smaller than the viewport.
TEST(HeadlessBrowser, TheScreenshotClipFollowsTheReportedPageSize) {
  struct Case {
    std::string script;
    std::string desktop, mobile;  // the fake writes the clip it was asked for
  };
  // In good the page is 21 wider than each viewport, 1280 + 21 = 1301 and 390 + 21 = 411, and its
  // height is cut at 16384. In short-old-layout it is 100 wider, but the viewport heights 800 and
  // 844 stand as the minimum. With no-layout the viewport alone decides.
  const Case cases[] = {
      {"good", "PNG 1301x16384", "PNG 411x16384"},
      {"short-old-layout", "PNG 1380x800", "PNG 490x844"},
      {"no-layout", "PNG 1280x800", "PNG 390x844"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    FakeRun run = run_fake(c.script, dir);
    ASSERT_EQ(run.error, "");
    ASSERT_EQ(run.result.screenshots.size(), 2u);
    EXPECT_EQ(test::read_file(run.result.screenshots[0]), c.desktop);
    EXPECT_EQ(test::read_file(run.result.screenshots[1]), c.mobile);
  }
}

TEST(HeadlessBrowser, WithoutAScreenshotFolderNothingIsCaptured) {
  test::TempDir dir;
  FakeRun run = run_fake("good", dir, {}, false);
  ASSERT_EQ(run.error, "");
  EXPECT_TRUE(run.result.screenshots.empty());
  // The raw stream is searched, so the command would be found in whichever message it stood. The
  // viewport override goes too, since it serves only the pictures.
  EXPECT_EQ(run.raw.find("Page.captureScreenshot"), std::string::npos);
  EXPECT_EQ(run.raw.find("Emulation.setDeviceMetricsOverride"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "shots"));
}

TEST(HeadlessBrowser, StartFailures) {
  test::TempDir dir;
  // A profile folder that already exists is someone else's: never used, nothing started.
  fs::create_directory(dir / "taken");
  test::ScopedEnv where("BV_FAKE_BROWSER_LOG", (dir / "log").string());
  EXPECT_EQ(test::error_of([&] { headless_run(kFake, dir / "taken", "http://127.0.0.1:9/", std::nullopt); }),
            "File exists");
  // The fake writes its log when it runs, so a missing log shows that no browser was started.
  EXPECT_FALSE(fs::exists(dir / "log"));
  EXPECT_EQ(test::error_of([&] { headless_run(dir / "no-browser", dir / "p1", "http://127.0.0.1:9/", std::nullopt); }),
            "Could not start headless browser: No such file or directory");
  // A screenshot folder that cannot be made: a file stands in its way.
  dir.write("file", "x");
  EXPECT_EQ(test::error_of([&] { headless_run(kFake, dir / "p2", "http://127.0.0.1:9/", dir / "file" / "shots"); }),
            "Not a directory");
}

// Covers the ways a run is cut short: by its own limit or by the token, during the conversation or
// while waiting for the exit.
TEST(HeadlessBrowser, TimeOutsAndCancelsKillTheBrowser) {
  struct Case {
    std::string script;  // no-load: the conversation stalls; no-exit: the exit does
    bool cancel;
    std::string error;
  };
  const Case cases[] = {
      {"no-load", false, "Headless browser timed out"},
      {"no-load", true, std::string(kHeadlessStopped)},
      {"no-exit", true, std::string(kHeadlessStopped)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // A new folder for each case matters: the script no-load comes twice, and an old log would
    // make the canceller fire too early.
    test::TempDir dir;
    test::ScopedEnv which("BV_FAKE_BROWSER_SCRIPT", c.script);
    HeadlessLimits limits;
    // A cancelled case keeps the default 12 seconds, so only the token can end it within the time
    // allowed below.
    if (!c.cancel) limits.conversation = 500ms;
    CancelToken cancel;
    // The fake ignores SIGTERM and never exits or loads on its own: only the kill ends it.
    std::thread canceller([&] {
      if (!c.cancel) return;
      // Waits up to 200 × 10 ms = 2 s for the log to appear, so that the cancel meets a running
      // browser. The further 200 ms let the conversation reach the point where it stalls.
      for (int i = 0; i < 200 && !fs::exists(dir / "log"); ++i) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(200ms);
      cancel.cancel();
    });
    test::ScopedEnv where("BV_FAKE_BROWSER_LOG", (dir / "log").string());
    test::OwnClock own;
    EXPECT_EQ(test::error_of([&] { headless_run(kFake, dir / "p", "http://127.0.0.1:9/", std::nullopt, limits, &cancel); }),
              c.error);
    // The thread refers to cancel and dir, so it must end before they do; destroying a thread that
    // is not joined would also terminate the program.
    canceller.join();
    // Well within the three seconds the exit would otherwise be given.
    EXPECT_LT(own.elapsed(), 2500ms) << own.describe();
    EXPECT_TRUE(test::live_processes_with((dir / "p").string()).empty());
  }
}

TEST(HeadlessBrowser, RunsInTheSameSecondKeepTheirOwnScreenshots) {
  test::TempDir dir;
  // Set once before any thread starts, because changing the environment while other threads read
  // it is a race.
  test::ScopedEnv which("BV_FAKE_BROWSER_SCRIPT", "good");
  std::vector<std::future<HeadlessResult>> runs;
  for (int i = 0; i < 4; ++i)
    runs.push_back(std::async(std::launch::async, [&, i] {
      return headless_run(kFake, dir / ("p" + std::to_string(i)), "http://127.0.0.1:9/", dir / "shots");
    }));
  // Four runs with two pictures each must give 8 different paths. Two runs choosing one name would
  // shrink the set.
  std::set<std::string> files;
  for (auto& r : runs)
    for (const auto& shot : r.get().screenshots) files.insert(shot);
  EXPECT_EQ(files.size(), 8u);
  std::size_t on_disk = 0;
  // Compares the folder with the returned paths, so a leftover partial file or a picture nobody
  // reported fails the test.
  for (const auto& e : fs::directory_iterator(dir / "shots")) {
    EXPECT_TRUE(files.count(e.path().string())) << e.path();
    ++on_disk;
  }
  EXPECT_EQ(on_disk, 8u);
}

}  // namespace
}  // namespace bv::web_verify

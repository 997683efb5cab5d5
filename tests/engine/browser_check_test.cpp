/*
 * Starts a workspace's development server through the real process supervisor, smoke-tests the
 * page it serves and checks that the server is stopped afterwards. A fake `npm` placed first on
 * PATH turns "npm run dev" into the fixture server with arguments chosen by the test. Each test
 * calls run() and then looks at two things: the check result, and the supervisor's records in the
 * database. The outcomes covered are no result at all, a server that never gets ready, a page that
 * passes, and a smoke test that cannot run.
 */
#include "engine/browser_check.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/error.hpp"
#include "core/http.hpp"
#include "exec/processes.hpp"
#include "store/db.hpp"
#include "support/test_support.hpp"

namespace bv::scheduler {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using processes::ProcessSupervisor;
using validation::CheckResult;
using validation::ValidatorKind;

// The fixture's path comes from a macro that the build defines. It is pasted unquoted into a shell
// script, so a path with spaces would be split.
const std::string kFixture = BV_DEV_SERVER_FIXTURE;

// The workspace's development script is "npm run dev"; the `npm` first on PATH starts the
// fixture server with the arguments the test picks.
class BrowserCheck : public ::testing::Test {
protected:
  void SetUp() override {
    db_ = db::EngineDb::open(dir_.path() / "engine.sqlite3");
    ws_.write("package.json", R"({"scripts":{"dev":"vite","build":"vite build"}})");
    fs::create_directory(dir_ / "bin");
    home_.emplace("HOME", (dir_ / "home").string());
    // The old PATH is kept behind the test's folder, so other programs are still found. getenv
    // gives null when the variable is unset, hence the fallback.
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    options_.ready_limit = 10s;
    // The finder reports no browser, so results do not depend on what the machine has installed.
    // The last test puts the real one back.
    options_.smoke.browser = [] { return std::optional<fs::path>(); };
  }
  // With a grace period of zero, a server left over by a failed test does not slow the teardown.
  void TearDown() override { sup_.stop_all(*db_, 0ms); }

  void dev_server(const std::string& args) {
    // `exec` replaces the shell with the fixture, so the process that was started is the server
    // itself and its exit status is the one observed. A second call overwrites the script, which
    // lets a test change servers midway.
    const fs::path npm = dir_.write("bin/npm", "#!/bin/sh\nexec " + kFixture + " " + args + "\n");
    fs::permissions(npm, fs::perms::owner_all);
  }

  // Takes a pointer so that a test can pass null for "no supervisor".
  std::optional<CheckResult> run(ProcessSupervisor* supervisor) {
    return browser_check(supervisor, *db_, dir_ / "artifacts", ws_.path(), "task-7", options_);
  }

  // Every row the check left: the server is recorded under the task and stopped.
  std::vector<std::pair<std::string, std::string>> rows() {
    return db_->with([](db::Connection& c) {
      auto st = c.prepare("SELECT owner_task, status FROM supervised_processes ORDER BY rowid");
      std::vector<std::pair<std::string, std::string>> out;
      while (st.step()) out.emplace_back(st.is_null(0) ? "(none)" : st.text(0), st.text(1));
      return out;
    });
  }

  // Both folders are declared first and so destroyed last, after the environment is restored and
  // the database closed.
  test::TempDir dir_;
  test::TempDir ws_;
  std::unique_ptr<db::EngineDb> db_;
  ProcessSupervisor sup_;
  std::optional<test::ScopedEnv> home_, path_;
  BrowserCheckOptions options_;
};

TEST(BrowserCheckOptions, ProductDefaults) {
  BrowserCheckOptions o;
  EXPECT_EQ(o.ready_limit, 60s);
  EXPECT_EQ(o.smoke.headless.conversation, 12s);
  // Tests that the function is set, without calling it.
  EXPECT_TRUE(o.smoke.browser);
}

TEST_F(BrowserCheck, NothingToCheckGivesNoResult) {
  dev_server("serve 4 --http");
  EXPECT_EQ(run(nullptr), std::nullopt);
  // A manifest without any of the development scripts.
  ws_.write("package.json", R"({"scripts":{"build":"vite build","test":"vitest"}})");
  EXPECT_EQ(run(&sup_), std::nullopt);
  // A start that fails: the program the script names cannot be run.
  ws_.write("package.json", R"({"scripts":{"dev":"vite"}})");
  // The file is executable, but the interpreter on its first line does not exist, so the start
  // itself fails. That differs from a server that starts and then exits, which gives a failed
  // check in the next test.
  const fs::path npm = dir_.write("bin/npm", "#!/no/such/interpreter\n");
  fs::permissions(npm, fs::perms::owner_all);
  EXPECT_EQ(run(&sup_), std::nullopt);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(sup_.list(*db_).empty());
}

TEST_F(BrowserCheck, AServerThatNeverBecomesReady) {
  struct Case {
    std::string args;
    std::string evidence;
  };
  const Case cases[] = {
      {"exit 3", "Process exited before becoming ready (exited (3)):\nbye"},
      // Announces nothing and waits: the limit runs out.
      {"env -", "Process did not open a port within 2 seconds"},
  };
  // The same 2 seconds appear in the expected evidence of the second case, so the two must be
  // changed together.
  options_.ready_limit = 2s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    dev_server(c.args);
    auto check = run(&sup_);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->name, "Dev server");
    EXPECT_EQ(check->kind, ValidatorKind::Runtime);
    EXPECT_EQ(check->command, "npm run dev");
    EXPECT_TRUE(check->required);
    EXPECT_FALSE(check->passed);
    EXPECT_FALSE(check->skipped);
    // The exit status, 3 in the first case, is reported in the evidence text, while the exit_code
    // field stays empty.
    EXPECT_EQ(check->exit_code, std::nullopt);
    EXPECT_EQ(check->duration_ms, 0u);
    EXPECT_EQ(check->evidence, c.evidence);
    EXPECT_TRUE(sup_.list(*db_).empty());
    ASSERT_FALSE(rows().empty());
    // The database is shared by both rounds, so the second round sees two rows and the last one is
    // its own.
    EXPECT_EQ(rows().back(), (std::pair<std::string, std::string>{"task-7", "stopped"}));
  }
}

TEST_F(BrowserCheck, AReadyServerIsSmokeTestedAndStopped) {
  dev_server("serve 4 --http --ignore-term");
  auto check = run(&sup_);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->name, "Browser smoke");
  EXPECT_EQ(check->kind, ValidatorKind::Browser);
  EXPECT_EQ(check->command, "npm run dev + headless browser");
  EXPECT_TRUE(check->passed) << check->evidence;
  EXPECT_FALSE(check->skipped);
  EXPECT_EQ(check->exit_code, std::nullopt);
  // The fixture names port 4999 first, where nothing listens: the port that answered is asked.
  EXPECT_EQ(check->evidence.rfind("Browser smoke PASS for http://127.0.0.1:", 0), 0u) << check->evidence;
  // Complements the prefix check above, which would accept any port.
  EXPECT_EQ(check->evidence.find(":4999/"), std::string::npos);
  EXPECT_NE(check->evidence.find("- Page is not blank: PASS"), std::string::npos) << check->evidence;
  // A server that ignores SIGTERM is gone all the same.
  EXPECT_TRUE(sup_.list(*db_).empty());
  EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{{"task-7", "stopped"}}));
}

TEST_F(BrowserCheck, AServerOnTheIpv6LoopbackAloneIsAskedThere) {
  dev_server("serve 6 --http");
  auto check = run(&sup_);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->passed) << check->evidence;
  // An IPv6 address has to stand in brackets in a URL, so that its colons are not taken for the
  // port separator.
  EXPECT_EQ(check->evidence.rfind("Browser smoke PASS for http://[::1]:", 0), 0u) << check->evidence;
}

TEST_F(BrowserCheck, AnIdenticalServerAlreadyRunningIsReusedAndStoppedToo) {
  dev_server("serve 4 --http");
  auto command = processes::dev_command(ws_.path());
  ASSERT_TRUE(command);
  // Started with the command that dev_command derives from the workspace, so the check finds an
  // identical server, and without an owner task, which is why the row reads "(none)".
  processes::ProcessInfo mine = sup_.start(*db_, ws_.path(), command->first, command->second, std::nullopt);
  auto check = run(&sup_);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->passed) << check->evidence;
  EXPECT_TRUE(sup_.list(*db_).empty());
  // One row only: the user's own server, stopped.
  EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{{"(none)", "stopped"}}));
  ASSERT_TRUE(mine.pid);
  // Signal 0 delivers nothing and just asks whether the process exists, so a non-zero result means
  // the server is gone.
  EXPECT_NE(::kill(static_cast<pid_t>(*mine.pid), 0), 0);
}

TEST_F(BrowserCheck, ASmokeTestThatCannotRunIsSkipped) {
  dev_server("serve 4 --http");
  // Makes building an HTTP client fail until the end of the test. The server still starts, so the
  // check must stop it even though nothing could be asked of it.
  http::ScopedBuildFailure no_client;
  auto check = run(&sup_);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->name, "Browser smoke");
  EXPECT_EQ(check->command, "npm");
  EXPECT_TRUE(check->skipped);
  EXPECT_FALSE(check->passed);
  EXPECT_TRUE(check->required);
  EXPECT_EQ(check->evidence, "Could not initialise the HTTP client");
  EXPECT_TRUE(sup_.list(*db_).empty());
}

TEST_F(BrowserCheck, WithARealBrowserTheScreenshotsGoToTheArtifacts) {
  // Resets the smoke options to their defaults, which brings back the real browser search that
  // SetUp switched off.
  options_.smoke = {};
  // A loaded machine can take longer than the product's limits to start and end the browser.
  options_.smoke.headless.conversation = 60s;
  options_.smoke.headless.exit = 30s;
  if (!web_verify::find_browser()) GTEST_SKIP() << "no Chromium-family browser installed";
  dev_server("serve 4 --http");
  auto check = run(&sup_);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->passed) << check->evidence;
  EXPECT_NE(check->evidence.find("- No console errors: PASS 0 error(s)"), std::string::npos) << check->evidence;
  std::size_t shots = 0;
  // The comparison adds 1 for a .png file and 0 for anything else, so other files in the folder do
  // not matter.
  for (const auto& e : fs::directory_iterator(dir_ / "artifacts")) shots += e.path().extension() == ".png";
  EXPECT_EQ(shots, 2u);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "artifacts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace bv::scheduler

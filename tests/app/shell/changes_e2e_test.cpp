// End to end: change sets journaled before a start, an interrupted write settled by the
// real program's start-up, the change-set commands answered from the page, and a
// checkpoint restore cut short by the program's end put back at its next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "changes/checkpoint.hpp"
#include "changes/journal.hpp"
#include "changes/prepare.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "fake_browser.hpp"
#include "program_process.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

namespace fs = std::filesystem;

// The data folder as a previous run left it: one applied change set and one write that
// was interrupted, its file since edited by the user.
struct PreviousRun {
  PreviousRun(const test::TempDir& tmp, const fs::path& data_home) {
    tmp.write("ws/a.txt", "old\n");
    tmp.write("ws/b.txt", "user\n");
    workspace = fs::canonical(tmp / "ws").string();
    const fs::path data = data_home / "com.brindlecot.code";
    db::create_private_dirs(data);
    auto engine = db::EngineDb::open(data / "sessions.sqlite3");
    auto cs = changeset::prepare(workspace, {changeset::Replace{"a.txt", "old", "new", {}}});
    changeset_id = cs.id;
    changeset::apply(*engine, cs, std::nullopt);
    engine->with([&](db::Connection& c) {
      c.prepare("INSERT INTO change_journal (id, changeset_id, workspace_path, relative_path, before_hash, after_hash, "
                "status) VALUES ('p1', 'p1', ?1, 'b.txt', ?2, ?3, 'pending')")
          .bind(1, workspace)
          .bind(2, hash::sha256_hex("b0\n"))
          .bind(3, hash::sha256_hex("b1\n"))
          .run();
    });
  }
  std::string workspace;
  std::string changeset_id;
};

class ChangesEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(driver.started());
    ASSERT_TRUE(app.started()) << app.failure();
  }

  test::TempDir tmp;
  test::FakeBrowser browser{tmp.path()};
  PreviousRun previous{tmp, browser.data_home()};
  test::WebDriver driver{{"XDG_DATA_HOME=" + browser.data_home().string(),
                          "XDG_CONFIG_HOME=" + browser.config_home().string()}};
  test::AppSession app{driver, BV_APP_BINARY};
};

TEST_F(ChangesEndToEnd, StartUpSettlesTheJournalAndThePageRollsBack) {
  Json events = app.invoke("list_engineering_events", Json::object());
  ASSERT_TRUE(events.contains("ok")) << events.dump();
  int recoveries = 0;
  for (const auto& e : events["ok"]) {
    if (e["kind"] != "recovery.detected") continue;
    ++recoveries;
    EXPECT_EQ(e["summary"], "Recovered after restart: 0 stale process(es); 1 interrupted write(s)");
    EXPECT_NE(e["detail"].dump().find("b.txt is in an unknown state after an interrupted write"), std::string::npos);
  }
  EXPECT_EQ(recoveries, 1) << events.dump();

  EXPECT_TRUE(app.invoke("set_access_mode", {{"mode", "full"}}).contains("ok"));
  Json listed = app.invoke("list_changesets", {{"workspacePath", previous.workspace}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["ok"][0]["changesetId"], previous.changeset_id);
  EXPECT_EQ(listed["ok"][0]["files"], Json::array({"a.txt"}));
  EXPECT_EQ(listed["ok"][0]["rolledBack"], false);

  Json report = app.invoke("rollback_changeset", {{"changesetId", previous.changeset_id}});
  EXPECT_EQ(report, (Json{{"ok", {{"restored", {"a.txt"}}, {"conflicts", Json::array()}}}}));
  EXPECT_EQ(test::read_file(tmp / "ws/a.txt"), "old\n");
  EXPECT_EQ(test::read_file(tmp / "ws/b.txt"), "user\n");
  EXPECT_EQ(app.invoke("rollback_changeset", {{"changesetId", previous.changeset_id}}),
            (Json{{"err", "No applied changes to roll back for this change set"}}));
}

// A repository of 1,000 files of 5 KB whose first commit has a checkpoint in the program's
// database; the tree is at the second commit, which changed every file.
class RestoreCutShort : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(repo());
    git({"init", "-q", "-b", "main"});
    write_all('1');
    git({"add", "-A"});
    git({"commit", "-q", "-m", "first"});
    const fs::path data = browser.data_home() / "com.brindlecot.code";
    db::create_private_dirs(data);
    checkpoint_id = changeset::create_checkpoint(*db::EngineDb::open(data / "sessions.sqlite3"), repo().string(),
                                                 "first", std::nullopt, std::nullopt)
                        .id;
    write_all('2');
    git({"commit", "-q", "-am", "second"});
    second = head();
  }

  fs::path repo() const { return tmp / "repo"; }
  static std::string name(int i) { return "src/f" + std::to_string(i) + ".txt"; }
  void write_all(char version) {
    for (int i = 0; i < kFiles; ++i) tmp.write("repo/" + name(i), std::string(5000, version) + "\n");
  }
  std::string git(std::vector<std::string> args) {
    process::Command cmd;
    cmd.program = "git";
    cmd.args = {"-c", "user.name=Test", "-c", "user.email=t@example.com", "-c", "commit.gpgsign=false",
                "-c", "core.hooksPath=/dev/null", "-C", repo().string()};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto r = process::run(std::move(cmd));
    EXPECT_TRUE(r.success()) << r.err;
    return r.out;
  }
  std::string head() { return git({"rev-parse", "HEAD"}).substr(0, 40); }
  std::vector<std::string> environment() {
    return {"XDG_DATA_HOME=" + browser.data_home().string(), "XDG_CONFIG_HOME=" + browser.config_home().string()};
  }

  // The tree is wholly at one commit, with no lock of git's left: the version its files hold.
  char whole_version() {
    EXPECT_FALSE(fs::exists(repo() / ".git/index.lock"));
    EXPECT_EQ(git({"status", "--porcelain"}), "");
    const char version = test::read_file(repo() / name(0))[0];
    int others = 0;
    for (int i = 0; i < kFiles; ++i) others += test::read_file(repo() / name(i))[0] != version;
    EXPECT_EQ(others, 0) << "files not at the version of the first";
    EXPECT_EQ(head() == second, version == '2');
    return version;
  }

  static constexpr int kFiles = 1000;
  test::TempDir tmp;
  test::FakeBrowser browser{tmp.path()};
  std::string checkpoint_id;
  std::string second;
};

// The restore is fired from the page and the program ended (SIGKILL, or SIGTERM as closing
// the window does) once git has begun resetting the tree. The next start leaves the tree
// whole and says so; the control restores without ending the program.
TEST_F(RestoreCutShort, TheNextStartPutsTheTreeBackWhole) {
  using namespace std::chrono_literals;
  const Json restore_args = {{"checkpointId", checkpoint_id}, {"confirmed", true}};
  int notes = 0;
  for (const int signal : {0, SIGKILL, SIGTERM, SIGKILL, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == 0 ? "control" : signal == SIGKILL ? "SIGKILL" : "SIGTERM");
    {
      test::WebDriver driver{environment()};
      ASSERT_TRUE(driver.started());
      test::AppSession app{driver, BV_APP_BINARY};
      ASSERT_TRUE(app.started()) << app.failure();
      ASSERT_TRUE(app.invoke("set_access_mode", {{"mode", "full"}}).contains("ok"));
      if (signal == 0) {
        const Json done = app.invoke("restore_checkpoint", restore_args);
        ASSERT_TRUE(done.contains("ok")) << done.dump();
        EXPECT_EQ(whole_version(), '1');
      } else {
        app.async_script("window.__BVZ__.invoke('restore_checkpoint', arguments[0]).catch(() => {}); done(null);",
                         Json::array({restore_args}));
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!fs::exists(repo() / ".git/index.lock") && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(1ms);
        const pid_t pid = test::app_pid(driver.pid());
        ASSERT_GT(pid, 0);
        test::EndWatch end(pid);
        ASSERT_EQ(::kill(pid, signal), 0);
        ASSERT_TRUE(end.wait());
        EXPECT_LT(end.own(), 2s) << end.describe();
      }
    }
    // The next start.
    test::WebDriver driver{environment()};
    ASSERT_TRUE(driver.started());
    test::AppSession app{driver, BV_APP_BINARY};
    ASSERT_TRUE(app.started()) << app.failure();
    // Answered once start-up has opened the commands, after the repair.
    const Json events = app.invoke("list_engineering_events", Json::object());
    ASSERT_TRUE(events.contains("ok")) << events.dump();
    const char version = whole_version();
    const std::string listed = events.dump();
    const std::string note = "The restore of checkpoint \\\"first\\\" was cut short when the program ended";
    int told = 0;
    for (auto at = listed.find(note); at != std::string::npos; at = listed.find(note, at + 1)) ++told;
    if (signal == 0) {
      EXPECT_EQ(told, notes);
    }
    notes = told;
    if (HasFailure()) {
      ADD_FAILURE() << listed;
      return;
    }
    // A restore that finished before the program ended is whole at the checkpoint.
    if (version == '1') git({"reset", "-q", "--hard", second});
  }
  EXPECT_GT(notes, 0) << "no restore was cut short";
}

}  // namespace
}  // namespace bv
#endif

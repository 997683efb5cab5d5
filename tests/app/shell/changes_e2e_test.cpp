// End to end: change sets journaled before a start, an interrupted write settled by the
// real program's start-up, and the change-set commands answered from the page.
#include <gtest/gtest.h>

#include <filesystem>

#include "changes/journal.hpp"
#include "changes/prepare.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "fake_browser.hpp"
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

}  // namespace
}  // namespace bv
#endif

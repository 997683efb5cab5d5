// Update packages between two real programs, through their page bridges: the Owner Node
// builds a signed package, a second installation that joined its team verifies,
// installs and rolls it back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_fixture.hpp"
#include "core/json.hpp"
#include "support/test_support.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

class UpdatesEndToEnd : public test::AppFixture {
protected:
  // The team's machine: its own data and config folders and its own driver session.
  test::TempDir team_tmp;
  test::FakeBrowser team_browser{team_tmp.path()};
  test::WebDriver team_driver{{"XDG_DATA_HOME=" + team_browser.data_home().string(),
                               "XDG_CONFIG_HOME=" + team_browser.config_home().string()}};
  test::AppSession team{team_driver, BV_APP_BINARY};

  static Json ok(const Json& reply) {
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    return reply.value("ok", Json());
  }
};

TEST_F(UpdatesEndToEnd, OwnerBuildsATeamNodeVerifiesInstallsAndRollsBack) {
  ASSERT_TRUE(team.started()) << team.failure();
  EXPECT_EQ(ok(app.invoke("become_owner_node", Json::object()))["role"], "owner");
  const std::string enrollment = ok(app.invoke("create_team_enrollment", Json::object()));
  EXPECT_EQ(ok(team.invoke("join_team_node", {{"enrollment", enrollment}}))["role"], "team");

  const std::string package = (tmp.path() / "release-1.0.0.bcq").string();
  // Only the Owner Node signs; the team's build is refused.
  EXPECT_EQ(team.invoke("build_update_package", {{"version", "1.0.0"}, {"notes", "First"}, {"includeProfiles", true},
                                                 {"appBundle", nullptr}, {"outputPath", package}}),
            (Json{{"err", "Only the Owner Node signs releases"}}));
  EXPECT_EQ(ok(app.invoke("build_update_package", {{"version", "1.0.0"}, {"notes", "First"}, {"includeProfiles", true},
                                                   {"appBundle", nullptr}, {"outputPath", package}})),
            package);

  const Json verified = ok(team.invoke("verify_update_package", {{"path", package}}));
  EXPECT_EQ(verified["keyLabel"], "Owner (team enrollment)");
  EXPECT_EQ(verified["manifest"]["packageVersion"], "1.0.0");
  EXPECT_EQ(verified["manifest"]["notes"], "First");

  const Json report = ok(team.invoke("install_update_package", {{"path", package}, {"allowDowngrade", false}}));
  EXPECT_EQ(report["installed"], Json::array({"0 rules/skills v1.0.0", "0 model profiles v1.0.0"}));
  const Json again = ok(team.invoke("install_update_package", {{"path", package}, {"allowDowngrade", false}}));
  EXPECT_EQ(again["skipped"], Json::array({"owner-rules 1.0.0 (installed 1.0.0)", "model-profiles 1.0.0 (installed 1.0.0)"}));

  EXPECT_EQ(ok(team.invoke("rollback_last_update", Json::object())), "before update 1.0.0");
  EXPECT_EQ(team.invoke("rollback_last_update", Json::object()), (Json{{"err", "No update to roll back"}}));
  // With no update address set, the online check sends nothing.
  EXPECT_EQ(team.invoke("check_online_update", Json::object()), (Json{{"err", "No update URL configured"}}));
}

}  // namespace
}  // namespace bv
#endif

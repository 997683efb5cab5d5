// End to end through the interface: WebKitWebDriver drives the real program; a workspace
// chosen in the settings becomes a project that is still listed after a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

// The project buttons of the sidebar as "name|workspace path" pairs, or null while there are none.
constexpr const char* kProjects =
    "const rows = [...document.querySelectorAll('.project-row .row-open')];"
    "return rows.length ? rows.map((b) => b.textContent.replace(/^▣ /, '') + '|' + b.title) : null;";

TEST(InterfaceEndToEnd, ChosenWorkspaceIsSavedAsAProjectAcrossARestart) {
  test::TempDir tmp;
  auto workspace = tmp / "work/site";
  std::filesystem::create_directories(workspace);
  std::filesystem::create_directories(tmp / "data");
  std::filesystem::create_directories(tmp / "config");
  test::WebDriver driver(
      {"XDG_DATA_HOME=" + (tmp / "data").string(), "XDG_CONFIG_HOME=" + (tmp / "config").string()});
  ASSERT_TRUE(driver.started());
  std::string canonical = std::filesystem::canonical(workspace).string();

  {
    test::AppSession app(driver, BV_APP_BINARY);
    ASSERT_TRUE(app.started()) << app.failure();
    // First start: the legal gate, then the frame behind it.
    ASSERT_TRUE(app.click(".legal-gate-card input[type=checkbox]"));
    ASSERT_TRUE(app.click(".legal-gate-card button.primary"));
    EXPECT_EQ(app.wait_for("return document.querySelector('.legal-gate') ? null : true;"), true);
    EXPECT_EQ(app.script(kProjects), nullptr);

    ASSERT_TRUE(app.click(".settings-button"));
    ASSERT_TRUE(app.type("input[placeholder='Choose or enter a folder']", workspace.string()));
    ASSERT_TRUE(app.click("button[aria-label='Close settings']"));
    EXPECT_EQ(app.wait_for("const l = document.querySelector('.workspace-line');"
                           "return l && l.textContent.startsWith('site') ? l.title : null;"),
              workspace.string());

    ASSERT_TRUE(app.click("button[title='Create project']"));
    ASSERT_TRUE(app.type(".new-project input", "Site"));
    ASSERT_TRUE(app.click(".new-project button[type=submit]"));
    EXPECT_EQ(app.wait_for(kProjects), (Json::array({"Site|" + canonical})));
    EXPECT_EQ(app.script("return document.querySelector('.new-task').textContent;"), "+ New task in project");
  }

  {
    test::AppSession app(driver, BV_APP_BINARY);
    ASSERT_TRUE(app.started()) << app.failure();
    EXPECT_EQ(app.wait_for(kProjects), (Json::array({"Site|" + canonical})));
    EXPECT_EQ(app.script("return document.querySelector('.legal-gate') === null;"), true);
    // Selecting the project makes its folder the active workspace again.
    ASSERT_TRUE(app.click(".project-row .row-open"));
    EXPECT_EQ(app.wait_for("const l = document.querySelector('.workspace-line');"
                           "return l && l.title ? l.title : null;"),
              canonical);
  }
}


// The settings show the local index status line for the chosen workspace once its
// folder is admitted: the refresh runs 800 ms after the field last changed.
TEST(InterfaceEndToEnd, SettingsShowTheLocalIndexStatusLine) {
  test::TempDir tmp;
  tmp.write("work/app/src/main.py", "def main():\n    pass\n");
  tmp.write("work/app/src/util.py", "import os\n");
  tmp.write("work/app/.git/HEAD", "ref: refs/heads/main\n");
  std::filesystem::create_directories(tmp / "data");
  std::filesystem::create_directories(tmp / "config");
  std::string canonical = std::filesystem::canonical(tmp / "work/app").string();
  test::WebDriver driver(
      {"XDG_DATA_HOME=" + (tmp / "data").string(), "XDG_CONFIG_HOME=" + (tmp / "config").string()});
  ASSERT_TRUE(driver.started());
  test::AppSession app(driver, BV_APP_BINARY);
  ASSERT_TRUE(app.started()) << app.failure();
  ASSERT_TRUE(app.click(".legal-gate-card input[type=checkbox]"));
  ASSERT_TRUE(app.click(".legal-gate-card button.primary"));
  EXPECT_EQ(app.wait_for("return document.querySelector('.legal-gate') ? null : true;"), true);
  ASSERT_TRUE(app.invoke("add_access_folder", {{"path", canonical}}).contains("ok"));

  ASSERT_TRUE(app.click(".settings-button"));
  ASSERT_TRUE(app.type("input[placeholder='Choose or enter a folder']", canonical));
  EXPECT_EQ(app.wait_for("const p = document.querySelector('.index-summary');"
                         "return p ? p.textContent.replace(/\\s+/g, ' ').trim() : null;"),
            "Local index: 2 files · 2 changed · 0 removed on last scan.");
}

}  // namespace
}  // namespace bv
#endif

// End to end through the interface: WebKitWebDriver drives the real program; a workspace
// chosen in the settings becomes a project that is still listed after a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app_fixture.hpp"
#include "core/json.hpp"
#include "fakes/fake_ollama.hpp"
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

// Notes, every frame, each element of the settings content that moves after it was first
// drawn; an element whose own text changed is the answer arriving in its place, not a move.
constexpr const char* kWatchSettings = R"(
  const first = new Map()
  window.__moved = []
  const tick = () => {
    for (const el of document.querySelectorAll('.settings-content *')) {
      const r = el.getBoundingClientRect()
      const text = el.textContent || ''
      if ((r.width === 0 && r.height === 0) || (text === '' && el.children.length === 0)) continue
      const at = Math.round(r.left) + ',' + Math.round(r.top)
      const seen = first.get(el)
      if (seen === undefined || seen.text !== text) first.set(el, { at, text })
      else if (seen.at !== at) {
        window.__moved.push(el.tagName + ' ' + text.slice(0, 30) + ' ' + seen.at + ' -> ' + at)
        first.set(el, { at, text })
      }
    }
    requestAnimationFrame(tick)
  }
  tick()
)";

// Settings › General keeps its fields in place while the provider's status comes in late:
// WebKitGTK first laid out the theme choice (a fieldset) with its legend counted twice and
// corrected it at the next layout of the section, so when the status arrived everything
// under it moved up by a line.
TEST(InterfaceEndToEnd, GeneralSettingsStayInPlaceWhenTheProviderAnswersLate) {
  std::unique_ptr<fake::FakeOllama> server;
  try {
    server = std::make_unique<fake::FakeOllama>(11434);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port 11434 is taken";
  }
  server->add_model("qwen3:8b");
  Json tags = Json::object();
  tags["models"] = server->models();
  test::TempDir tmp;
  auto driver = test::driver_with_homes_in(tmp.path());
  ASSERT_TRUE(driver->started());
  // The start-up's status and model list wait until the section is open. The program gives
  // them 8 s; on a loaded machine opening the section can take longer, and a round whose
  // readings ran out before they were let through says nothing: it is run again, up to five
  // times (three were not enough on two cores under twice the usual load). The first round
  // that gets its answer decides.
  Json moved;
  std::string rounds;
  for (std::size_t round = 1; round <= 5 && moved.is_null(); ++round) {
    for (int i = 0; i < 2; ++i) {
      server->queue("GET", "/api/tags", fake::Reply::stream(200, "application/json").stall().chunk(tags.dump()));
    }
    test::AppSession app(*driver, BV_APP_BINARY);
    ASSERT_TRUE(app.started()) << app.failure();
    const Json first = app.wait_for("return document.querySelector('.legal-gate-card') ? 'gate' :"
                                    " document.querySelector('.model-pill') ? 'frame' : null;");
    if (first == "gate") {
      ASSERT_TRUE(app.click(".legal-gate-card input[type=checkbox]"));
      ASSERT_TRUE(app.click(".legal-gate-card button.primary"));
      ASSERT_EQ(app.wait_for("return document.querySelector('.legal-gate') ? null : true;"), true);
    }
    ASSERT_TRUE(app.click(".model-pill"));
    const char* badge = "const b = document.querySelector('.settings-section .badge'); return b ? b.textContent : null;";
    const Json opened = app.wait_for(badge);
    if (opened == "Checking Ollama…") {
      ASSERT_EQ(app.script(std::string(kWatchSettings) + "return true;"), true);
      ASSERT_TRUE(server->wait_stalled(2 * round));
      server->release_stalls();
      const Json answered = app.wait_for("const b = document.querySelector('.settings-section .badge');"
                                         "return b && b.textContent !== 'Checking Ollama…' ? b.textContent : null;");
      if (answered == "Ollama is running locally") {
        // Two more frames, so the layout after the answer has been looked at.
        app.async_script("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
        moved = app.script("return window.__moved;");
      } else {
        rounds += " answered " + answered.dump() + ";";
      }
    } else {
      rounds += " opened on " + opened.dump() + ";";
    }
    server->release_stalls();
  }
  ASSERT_FALSE(moved.is_null()) << "no round's readings were let through in the program's time:" << rounds;
  EXPECT_EQ(moved, Json::array());
}

}  // namespace
}  // namespace bv
#endif

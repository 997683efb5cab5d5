// End to end: the chat's image side in the real program, clicked the way a user does. Image
// mode makes a card with the marked picture (stand-in generator), "Save to project" writes
// it into a real workspace and "Show in file manager" reveals it; a screen capture through
// a stand-in desktop portal attaches a tile.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "fake_browser.hpp"
#include "fakes/fake_ollama.hpp"
#include "image_environment.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#if defined(BV_APP_BINARY) && defined(BV_FAKE_IMAGE_TOOLS) && defined(BV_FAKE_PORTAL)
namespace bv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kViewsModel = "qwen3:8b";

using test::text_js;

class ImageViewsEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    try {
      server = std::make_unique<fake::FakeOllama>(11434);
    } catch (const std::exception&) {
      GTEST_SKIP() << "port 11434 is taken";
    }
    // The program reads the model list once at start, so the server comes first.
    server->add_model(kViewsModel);
    tmp.write("ws/readme.txt", "a project\n");
    ws = fs::canonical(tmp / "ws").string();
    driver = std::make_unique<test::WebDriver>(std::vector<std::string>{
        "XDG_DATA_HOME=" + browser.data_home().string(), "XDG_CONFIG_HOME=" + browser.config_home().string()});
    ASSERT_TRUE(driver->started());
    app = std::make_unique<test::AppSession>(*driver, BV_APP_BINARY);
    ASSERT_TRUE(app->started()) << app->failure();
  }

  // The legal gate, then the workspace chosen in General and admitted in Access.
  void open_workspace() {
    ASSERT_NO_FATAL_FAILURE(app->admit_workspace(ws));
    ASSERT_TRUE(app->click("button[aria-label='Close settings']"));
    ASSERT_TRUE(app->text_is(".model-name", kViewsModel, 30));
  }

  test::TempDir tmp;
  test::ImageEnvironment env{tmp / "image", BV_FAKE_IMAGE_TOOLS};
  test::FakeBrowser browser{tmp.path()};
  std::string ws;
  std::unique_ptr<fake::FakeOllama> server;
  std::unique_ptr<test::WebDriver> driver;
  std::unique_ptr<test::AppSession> app;
};

TEST_F(ImageViewsEndToEnd, ImageModeMakesACardThatSavesAndRevealsItsPicture) {
  Json installed = app->async_script(
      "const ch = new window.__BVZ__.Channel(); ch.onmessage = () => {};"
      "window.__BVZ__.invoke('install_image_generator', { onLine: ch }).then((v) => done({ ok: v }),"
      " (e) => done({ err: String(e) }));");
  ASSERT_EQ(installed["ok"]["installed"], true) << installed.dump();
  open_workspace();

  server->set_chat_content(R"({"prompt":"A red fox in fresh snow","aspect":"wide","title":"Red fox"})");
  ASSERT_TRUE(app->click_button("✦ Image"));
  ASSERT_TRUE(app->type("#task", "a fox in the snow"));
  ASSERT_TRUE(app->click("button.send[aria-label='Send']"));

  const std::string card = "section.image-job-card[aria-label='Generated image']";
  ASSERT_TRUE(app->text_is(card + " .image-title", "Red fox", 60));
  // The turn's answer comes after the picture and stands above the card, plain text first and
  // then drawn: it moves the card's buttons down twice.
  ASSERT_TRUE(app->turn_ended());
  // The picture shown is the marked file the generator wrote, and the page could draw it.
  const std::string src = app->script("return document.querySelector(" + Json(card + " img.generated-image").dump() +
                                      ").getAttribute('src');");
  ASSERT_EQ(src.rfind("data:image/png;base64,", 0), 0u) << src.substr(0, 80);
  const std::string shown = hash::base64_decode(src.substr(22)).value_or("");
  EXPECT_NE(shown.find("iTXtXML:com.adobe.xmp"), std::string::npos);
  EXPECT_EQ(app->wait_for("const i = document.querySelector(" + Json(card + " img.generated-image").dump() +
                          "); return i && i.complete && i.naturalWidth > 0 ? true : null;"),
            true);

  const std::string within = "//section[@aria-label='Generated image']";
  ASSERT_TRUE(app->click_button("Save to project", 20, within));
  ASSERT_TRUE(app->text_is(card + " .image-card-line", "Saved to assets/generated/red-fox.png"));
  EXPECT_EQ(test::read_file(fs::path(ws) / "assets/generated/red-fox.png"), shown);

  // What reached the page, for a reveal that does not act: the clicks and where the button was.
  app->script("window.__seen = []; window.__where = () => { const b = [...document.querySelectorAll("
              "'section.image-job-card button')].find((e) => e.textContent.trim() === 'Show in file manager');"
              " const r = b.getBoundingClientRect(); const t = document.querySelector('.timeline');"
              " return JSON.stringify({ button: [r.x, r.y, r.width, r.height], scroll: t && t.scrollTop }); };"
              "for (const k of ['pointerdown', 'click']) document.addEventListener(k, (e) =>"
              " window.__seen.push(k + ' ' + e.target.tagName + ' ' + e.target.textContent.slice(0, 30) + ' at '"
              " + e.clientX + ',' + e.clientY + ' ' + window.__where()), true); return null;");
  // No file manager serves the test's session bus, so the folder goes to xdg-open.
  ASSERT_TRUE(app->click_button("Show in file manager", 20, within));
  // The desktop's file manager is asked first and may take its whole 3 s to not answer; on a
  // loaded two-core runner the opener's start takes seconds more. The bound is only for failure.
  // The stand-in opener creates the file before it writes the line: wait for the line.
  for (int i = 0; i < 6000 && test::read_lines(env.root / "opened").empty(); ++i) std::this_thread::sleep_for(10ms);
  const auto opened = test::read_lines(env.root / "opened");
  ASSERT_EQ(opened.size(), 1u) << "card line: " << app->script("const e = document.querySelector("
                                                               "'section.image-job-card .image-card-line');"
                                                               " return e ? e.textContent : null;")
                                                       .dump()
                               << "\npage saw: " << app->script("return window.__seen;").dump();
  EXPECT_EQ(opened[0], fs::canonical(browser.data_home() / "com.brindlecot.code/generated").string());
}

TEST_F(ImageViewsEndToEnd, ACaptureThroughThePortalAttachesATile) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  const auto shot = tmp / "Pictures/shot.png";
  fs::create_directories(shot.parent_path());
  process::Command convert;
  convert.program = "/usr/bin/convert";
  convert.args = {"-size", "40x30", "xc:blue", shot.string()};
  ASSERT_TRUE(process::run(convert).success());
  process::Command cmd;
  cmd.program = "/usr/bin/python3";
  cmd.args = {BV_FAKE_PORTAL, "uri", shot.string(), (tmp / "ready").string()};
  cmd.own_group = true;
  cmd.discard_output = true;
  process::Child portal(std::move(cmd));
  // Python's start takes seconds on a loaded runner; the bound is only for failure.
  for (int i = 0; i < 3000 && !fs::exists(tmp / "ready"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(tmp / "ready"));
  open_workspace();

  ASSERT_TRUE(app->click("button.attach[aria-label='Add images']"));
  ASSERT_TRUE(app->click_button("Capture part of the screen"));
  const std::string tile = ".attachment-tray[aria-label='Attached images'] .attachment";
  const Json title = app->wait_for("const t = document.querySelectorAll(" + Json(tile).dump() +
                                  "); const i = t.length === 1 && t[0].querySelector('img');"
                                  " return i && i.complete && i.naturalWidth === 40 ? t[0].getAttribute('title') : null;");
  ASSERT_TRUE(title.is_string()) << title.dump();
  EXPECT_EQ(title.get<std::string>().rfind("Screenshot ", 0), 0u) << title.dump();
  EXPECT_EQ(app->script("return document.activeElement && document.activeElement.id;"), "task");
}

}  // namespace
}  // namespace bv
#endif

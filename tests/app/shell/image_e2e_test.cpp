// End to end: image generation in the real program through the page bridge. The stand-in
// uv installs the stand-in generator, which makes a marked PNG; a run is cancelled; the
// image is saved into a workspace and revealed (through a stand-in xdg-open, since no file
// manager serves the test's session bus); quitting mid-run ends the generator's group.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/hash.hpp"
#include "core/json.hpp"
#include "fake_browser.hpp"
#include "fakes/fake_ollama.hpp"
#include "image_environment.hpp"
#include "program_process.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#if defined(BV_APP_BINARY) && defined(BV_FAKE_IMAGE_TOOLS)
namespace bv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::app_pid;

using test::ImageEnvironment;

class ImageE2E : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(driver.started());
    ASSERT_TRUE(app.started()) << app.failure();
    // Asked before the fake server exists, so a provider that answers here can only be somebody
    // else's.
    if (app.invoke("provider_status")["ok"]["available"] == true)
      GTEST_SKIP() << "a model server already runs on 127.0.0.1:11434";
    try {
      server = std::make_unique<fake::FakeOllama>(11434);
    } catch (const std::exception&) {
      GTEST_SKIP() << "port 11434 is taken";
    }
    pid = app_pid(driver.pid());
    // The signal test passes this to kill(), where -1 would mean every process the user may
    // signal.
    ASSERT_GT(pid, 0);
  }

  // Starts a generation from the page without waiting; its outcome lands in window.__image.
  void start_generation(const std::string& request) {
    // `done(null)` runs right after the invoke, so this returns while the generation is still
    // pending. Clearing `window.__image` first keeps an earlier outcome from being taken for this
    // one.
    app.async_script("window.__image = null; const ch = new window.__BVZ__.Channel(); ch.onmessage = () => {};"
                     "window.__BVZ__.invoke('generate_image', { request: arguments[0], exact: true, onProgress: ch })"
                     ".then((v) => { window.__image = { ok: v }; }, (e) => { window.__image = { err: String(e) }; });"
                     "done(null);",
                     Json::array({request}));
  }
  // Polls for at least 60 s (6000 times 10 ms) until two pids are written. Nothing here clears the
  // file, and a third line makes the result false, so this suits one hanging run per test.
  bool generator_hangs() {
    for (int i = 0; i < 6000 && test::read_lines(env.root / "pids").size() < 2; ++i) std::this_thread::sleep_for(10ms);
    return test::read_lines(env.root / "pids").size() == 2;
  }
  // The generator's processes, as it wrote them down.
  std::vector<pid_t> pids() {
    std::vector<pid_t> out;
    for (const auto& p : test::read_lines(env.root / "pids")) out.push_back(std::stoi(p));
    return out;
  }

  // Members are built in this order and destroyed in reverse. The environment and the browser
  // folders must stand above the driver that takes them over, and the temporary folder goes last.
  test::TempDir tmp;
  ImageEnvironment env{tmp / "image", BV_FAKE_IMAGE_TOOLS};
  test::FakeBrowser browser{tmp.path()};
  test::WebDriver driver{{"XDG_DATA_HOME=" + browser.data_home().string(),
                          "XDG_CONFIG_HOME=" + browser.config_home().string()}};
  test::AppSession app{driver, BV_APP_BINARY};
  // Made in SetUp, not here, so that a taken port skips the test.
  std::unique_ptr<fake::FakeOllama> server;
  pid_t pid = -1;
};

TEST_F(ImageE2E, InstallGenerateCancelSaveAndReveal) {
  // The environment's constructor put only uv into the private HOME, so the generator is still
  // missing.
  auto status = app.invoke("image_generator_status")["ok"];
  EXPECT_EQ(status["installed"], false);
  EXPECT_EQ(status["uvInstalled"], true);

  // The 200 ms pause before `done` lets channel messages still on their way reach `lines`.
  Json installed = app.async_script(
      "const ch = new window.__BVZ__.Channel(); const lines = []; ch.onmessage = (m) => lines.push(m);"
      "window.__BVZ__.invoke('install_image_generator', { onLine: ch }).then("
      "(v) => setTimeout(() => done({ ok: v, lines }), 200), (e) => done({ err: String(e) }));");
  ASSERT_TRUE(installed.contains("ok")) << installed.dump();
  EXPECT_EQ(installed["ok"]["installed"], true);
  EXPECT_EQ(installed["ok"]["binary"], (env.root / "home/.local/bin/mflux-generate-z-image-turbo").string());
  EXPECT_FALSE(installed["lines"].empty());

  server->add_model("qwen3:8b");
  // With `exact: false` the model's answer shapes the picture: its "wide" gives the width 1536 and
  // its title becomes the image's title.
  server->set_chat_content(R"({"prompt":"A lighthouse on a cliff at dusk","aspect":"wide","title":"Sunset at Åre!"})");
  Json made = app.async_script(
      "const ch = new window.__BVZ__.Channel(); const stages = []; ch.onmessage = (m) => stages.push(m.stage);"
      "window.__BVZ__.invoke('generate_image', { request: 'ein Leuchtturm', modelName: 'qwen3:8b', exact: false,"
      " seed: 42, onProgress: ch }).then((v) => setTimeout(() => done({ ok: v, stages }), 200),"
      " (e) => done({ err: String(e) }));");
  ASSERT_TRUE(made.contains("ok")) << made.dump().substr(0, 400);
  const Json& image = made["ok"];
  EXPECT_EQ(image["width"], 1536);
  EXPECT_EQ(image["title"], "Sunset at Åre!");
  const fs::path path = image["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), browser.data_home() / "com.brindlecot.code/generated");
  auto bytes = hash::base64_decode(image["data"].get<std::string>());
  ASSERT_TRUE(bytes.has_value());
  // The page gets the same bytes as the file on disk, metadata included.
  EXPECT_EQ(*bytes, test::read_file(path));
  EXPECT_NE(bytes->find("iTXtXML:com.adobe.xmp"), std::string::npos);
  EXPECT_EQ(made["stages"][0], "Writing the image prompt");

  // A run that hangs is stopped from the page.
  std::ofstream(env.root / "mode") << "hang\n";
  // The stream that wrote the mode was a temporary, closed at the end of its statement, so the
  // generator finds the whole line.
  start_generation("a fox");
  ASSERT_TRUE(generator_hangs());
  EXPECT_EQ(app.invoke("cancel_image_job")["ok"], true);
  Json outcome = app.wait_for("return window.__image;");
  EXPECT_EQ(outcome["err"], "Image generation canceled") << outcome.dump();
  test::EndWatch generators(pids());
  ASSERT_TRUE(generators.wait());
  EXPECT_LT(generators.own(), 2s) << "the generator processes: " << generators.describe();

  const fs::path ws = tmp / "ws";
  fs::create_directories(ws);
  ASSERT_TRUE(app.invoke("add_access_folder", {{"path", fs::canonical(ws).string()}}).contains("ok"));
  Json saved = app.invoke("save_generated_image",
                          {{"path", path.string()}, {"workspacePath", ws.string()}, {"fileName", image["title"]}});
  // The title becomes a file name: "Sunset at Åre!" is lowercased, the space and the "Å" each turn
  // into a dash, hence the double one, and the final "!" leaves nothing.
  EXPECT_EQ(saved["ok"], "assets/generated/sunset-at--re.png") << saved.dump();
  EXPECT_EQ(test::read_file(ws / "assets/generated/sunset-at--re.png"), *bytes);

  EXPECT_EQ(app.invoke("reveal_generated_image", {{"path", path.string()}}), Json({{"ok", nullptr}}));
  // The stand-in opener creates the file before it writes the line: wait for the line (the
  // bound is only for failure: a loaded two-core runner starts a shell in seconds).
  for (int i = 0; i < 3000 && test::read_lines(env.root / "opened").empty(); ++i) std::this_thread::sleep_for(20ms);
  // The folder is opened, not the picture. The opener prints one line per argument, so a single
  // line also means a single argument.
  EXPECT_EQ(test::read_lines(env.root / "opened"), (std::vector<std::string>{fs::canonical(path.parent_path()).string()}));
}

TEST_F(ImageE2E, SigtermDuringAGenerationEndsTheProgramAndTheGenerator) {
  // Puts the generator in place directly, so this test needs no install through uv.
  test::install_tool(BV_FAKE_IMAGE_TOOLS, env.root / "home/.local/bin", "mflux-generate-z-image-turbo");
  std::ofstream(env.root / "mode") << "hang\n";
  start_generation("a fox");
  ASSERT_TRUE(generator_hangs());
  std::vector<pid_t> all = pids();
  all.insert(all.begin(), pid);
  // Set up before the signal, while the pids still belong to the running processes.
  test::EndWatch end(all);
  // Only the program is signalled, not a group, so the generator's end has to come from the
  // program's own shutdown.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(end.wait()) << "the program or a generator process still ran 30 s after SIGTERM";
  EXPECT_LT(end.own(), 2s) << "the program and the generator processes: " << end.describe();
}

}  // namespace
}  // namespace bv
#endif

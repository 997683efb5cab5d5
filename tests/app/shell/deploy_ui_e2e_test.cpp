// End to end through the interface of the real program: a real folder's preview plan,
// prepared from Settings › Agent › Vercel or by the agent's vercel_preview in the chat,
// shown in the deploy card, approved by clicking, uploaded to a Vercel stand-in on
// 127.0.0.1 and shown live with its address.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app_fixture.hpp"
#include "core/json.hpp"
#include "fake_browser.hpp"
#include "fakes/fake_ollama.hpp"
#include "fakes/scripted_server.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

using fake::Reply;
namespace fs = std::filesystem;

constexpr const char* kUiModel = "qwen3:8b";
const std::string kUiToken = std::string("vt") + "-ui-" + std::string(20, 'u') + "Z9y8";
constexpr const char* kLiveUrl = "https://site-ui.vercel.app";

class DeployCardEndToEnd : public ::testing::Test {
protected:
  // A skip or a failed ASSERT here returns at once and the test body does not run, so the tests
  // can use app and model without null checks.
  void SetUp() override {
    // The program reads the model list once at start, so the server comes first.
    try {
      model = std::make_unique<fake::FakeOllama>(11434);
    } catch (const std::exception&) {
      GTEST_SKIP() << "port 11434 is taken";
    }
    model->add_model(kUiModel);
    tmp.write("site/index.html", "<h1>Hello</h1>");
    tmp.write("site/app.js", "console.log('hi')");
    // The folder holds three files, but the secret one must stay out of the upload, which is why
    // two uploads are expected later and not three.
    tmp.write("site/.env", "TOKEN=1");
    ws = fs::canonical(tmp / "site").string();

    // The upload handler answers both file uploads, while the deployment reply is queued for the
    // single creation the test allows. The status route reports READY at the first read, so the
    // card need not pass through a building state.
    vercel.on("POST", "/v2/files", [](const fake::Recorded&) { return Reply::json(Json::object()); });
    vercel.queue("POST", "/v13/deployments", Reply::json({{"id", "dpl_ui"}, {"url", "site-ui.vercel.app"}}));
    vercel.on("GET", "/v13/deployments/dpl_ui", [](const fake::Recorded&) {
      return Reply::json({{"readyState", "READY"}, {"url", "site-ui.vercel.app"}});
    });
    driver = std::make_unique<test::WebDriver>(std::vector<std::string>{
        "XDG_DATA_HOME=" + browser.data_home().string(), "XDG_CONFIG_HOME=" + browser.config_home().string(),
        "BRINDLECOT_VERCEL_API_BASE=" + vercel.base_url(), "VERCEL_TOKEN=" + kUiToken});
    ASSERT_TRUE(driver->started());
    app = std::make_unique<test::AppSession>(*driver, BV_APP_BINARY);
    ASSERT_TRUE(app->started()) << app->failure();
  }

  // The approval card inside `scope`: two files listed, .env never uploaded; approving after
  // the review box shows the live address, uploaded once per file with the token.
  void approve_and_see_it_live(const std::string& scope) {
    // Every selector starts from the scope, so a card in the settings and one in the chat cannot
    // be mistaken for each other.
    const std::string card = scope + " section[aria-label='Vercel preview approval']";
    ASSERT_TRUE(app->text_is(card + " h3", "Deploy a preview of “site”?"));
    // The excluded file is listed after the two that will be uploaded: the user sees all three
    // names though only two files leave.
    EXPECT_EQ(app->script("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);",
                          Json::array({card + " .deploy-files code"})),
              Json::array({"app.js", "index.html", ".env"}));
    EXPECT_EQ(vercel.count("POST", "/v2/files"), 0u) << "nothing leaves before the approval";
    // The primary button is disabled until the review box is ticked, so the two clicks below must
    // keep their order.
    EXPECT_EQ(app->script("return document.querySelector(arguments[0]).disabled;",
                          Json::array({card + " .proposal-actions button.primary"})),
              Json(true));
    ASSERT_TRUE(app->click(card + " .deploy-review input[type=checkbox]"));
    ASSERT_TRUE(app->click(card + " .proposal-actions button.primary"));
    const std::string result = scope + " section[aria-label='Vercel preview result']";
    ASSERT_TRUE(app->text_is(result + " a", kLiveUrl))
        << "uploads: " << vercel.count("POST", "/v2/files") << "; the card shows: "
        << app->script("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;",
                       Json::array({card}));
    EXPECT_TRUE(app->text_is(result + " .eyebrow", "VERCEL PREVIEW · READY"));
    // Two uploads for app.js and index.html; a third would mean .env was sent.
    EXPECT_EQ(vercel.count("POST", "/v2/files"), 2u);
    EXPECT_EQ(vercel.count("POST", "/v13/deployments"), 1u);
    for (const auto& r : vercel.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer " + kUiToken);
  }

  // Members are destroyed in reverse order: the session and driver end first, then the servers
  // they talk to, and the temporary folder last. Moving tmp below browser would also break the
  // initializer that uses its path.
  test::TempDir tmp;
  test::FakeBrowser browser{tmp.path()};
  fake::ScriptedServer vercel;
  std::unique_ptr<fake::FakeOllama> model;
  std::unique_ptr<test::WebDriver> driver;
  std::unique_ptr<test::AppSession> app;
  std::string ws;
};

TEST_F(DeployCardEndToEnd, PreparePreviewInSettingsIsApprovedAndShownLive) {
  // A fatal failure inside a called function only returns from that function, so this wrapper is
  // needed to end the test as well.
  ASSERT_NO_FATAL_FAILURE(app->admit_workspace(ws));
  ASSERT_TRUE(app->click_button("Agent"));
  ASSERT_TRUE(app->click_button("Prepare preview"));
  approve_and_see_it_live("section[aria-label='Vercel settings']");
}

TEST_F(DeployCardEndToEnd, TheAgentsVercelPreviewShowsTheSameCardInTheChat) {
  ASSERT_NO_FATAL_FAILURE(app->admit_workspace(ws));
  ASSERT_TRUE(app->click("button[aria-label='Close settings']"));
  ASSERT_TRUE(app->text_is(".model-name", kUiModel));
  // The reply must be queued before the task is sent, or the first chat request would not get the
  // tool call that makes the card appear.
  model->queue("POST", "/api/chat", Reply::stream().chunk(test::tool_line("vercel_preview", Json::object())));
  ASSERT_TRUE(app->type("#task", "Deploy a preview of this site"));
  ASSERT_TRUE(app->click("button.send[aria-label='Send']"));
  ASSERT_TRUE(app->text_is("main section[aria-label='Vercel preview approval'] h3", "Deploy a preview of “site”?"));
  // The approval is clicked after the agent's turn is over, so the card has to stay usable once
  // the turn has ended.
  ASSERT_TRUE(app->turn_ended());
  approve_and_see_it_live("main");
}

}  // namespace
}  // namespace bv
#endif

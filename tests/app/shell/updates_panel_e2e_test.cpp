// End to end: Settings › Updates of the real program on the Owner Node, clicked as a user
// clicks it. The owner builds a signed package through the save dialog, imports that file
// through the open dialog, sees its verification, installs and rolls it back, and trusts
// and revokes a key, all against the real backend. The desktop's file chooser is answered
// by a GTK module loaded into the program (chooser_answer_module.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#if defined(BV_APP_BINARY) && defined(BV_CHOOSER_MODULE)
namespace bv {
namespace {

// A public key of RFC 8032's first test vector: a valid curve point nobody here signs with.
constexpr const char* kVectorKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

const std::string kUpdatesHelpers = R"JS(
const byLabel = (label, root = document) => root.querySelector(`[aria-label="${label}"]`);
const section = () => document.querySelector('.updates-section');
const clickText = (text, root = document) => {
  const el = [...root.querySelectorAll('button')].find((e) => e.textContent.trim() === text && !e.disabled);
  if (el) el.click();
  return !!el;
};
const typeInto = (el, value) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
};
const statusText = () => document.querySelector('.engine-settings-panel .settings-message').textContent;
const errorText = () => document.querySelector('.engine-settings-panel .settings-error').textContent;
const lines = (css) => [...document.querySelectorAll(css)].map((e) => e.textContent);
)JS";

class UpdatesPanelEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp / "data");
    std::filesystem::create_directories(tmp / "config");
    std::filesystem::create_directories(releases);
    choose("");
    driver = std::make_unique<test::WebDriver>(std::vector<std::string>{
        "XDG_DATA_HOME=" + (tmp / "data").string(), "XDG_CONFIG_HOME=" + (tmp / "config").string(),
        std::string("GTK_MODULES=") + BV_CHOOSER_MODULE, "BV_TEST_CHOOSER_ANSWER=" + answer_file.string()});
    ASSERT_TRUE(driver->started());
    app = std::make_unique<test::AppSession>(*driver, BV_APP_BINARY);
    ASSERT_TRUE(app->started()) << app->failure();
  }

  // What the next file chooser answers: this path, or a cancel when empty.
  void choose(const std::string& path) { std::ofstream(answer_file, std::ios::trunc) << path; }

  Json run(const std::string& body, const Json& args = Json::array()) { return app->script(kUpdatesHelpers + body, args); }
  bool wait(const std::string& expression, int seconds = 20) {
    return app->wait_for(kUpdatesHelpers + "try { return (" + expression + ") ? true : null; } catch (e) { return null; }",
                         seconds) == Json(true);
  }
  // Clicks an enabled button of the section, then waits for the status line to say `status`.
  ::testing::AssertionResult click_for_status(const std::string& text, const std::string& status, int seconds = 30) {
    if (!wait("clickText(" + Json(text).dump() + ", section())")) return ::testing::AssertionFailure() << "no " << text;
    if (wait("statusText() === " + Json(status).dump(), seconds)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << text << ": status " << run("return statusText();").dump() << ", error "
                                         << run("return errorText();").dump();
  }

  void pass_legal_gate_and_open_updates() {
    ASSERT_TRUE(wait("document.querySelector('.legal-gate input[type=checkbox]') && "
                     "!document.documentElement.hasAttribute('data-starting')"));
    run("document.querySelector('.legal-gate input[type=checkbox]').click();");
    ASSERT_TRUE(wait("!document.querySelector('.legal-gate button.primary').disabled"));
    run("document.querySelector('.legal-gate button.primary').click();");
    ASSERT_TRUE(wait("!document.querySelector('.legal-gate')"));
    run("window.__asked = []; window.confirm = (q) => { window.__asked.push(q); return true; };");
    run("document.querySelector('.settings-button').click();");
    ASSERT_TRUE(wait("clickText('Updates', document.querySelector('.section-list'))"));
    ASSERT_TRUE(wait("section() && section().querySelector('h2').textContent === 'Updates'"));
  }

  test::TempDir tmp;
  std::filesystem::path releases = tmp / "releases";
  std::filesystem::path answer_file = tmp / "chooser-answer";
  std::unique_ptr<test::WebDriver> driver;
  std::unique_ptr<test::AppSession> app;
};

TEST_F(UpdatesPanelEndToEnd, OwnerBuildsImportsInstallsRollsBackAndTrustsAKey) {
  ASSERT_TRUE(app->invoke("become_owner_node").contains("ok"));
  pass_legal_gate_and_open_updates();
  ASSERT_TRUE(wait("byLabel('Owner signing', section())"));
  ASSERT_TRUE(wait("section().textContent.includes('Trusted owner keys · 1')"));
  const Json own = app->invoke("list_trusted_keys")["ok"][0];
  const std::string own_id = own[0];
  ASSERT_EQ(own[1], "Owner (this machine)");

  // The application updater answers with its sentence in the error line; the section stays.
  ASSERT_TRUE(wait("clickText('Check application update', section())"));
  ASSERT_TRUE(wait("errorText() !== ''"));
  const std::string app_error = run("return errorText();");
  EXPECT_TRUE(app_error.rfind("Command check_app_update not found", 0) == 0 ||
              app_error.rfind("Unable to configure the application updater: ", 0) == 0)
      << app_error;
  EXPECT_EQ(run("return !!document.querySelector('.updates-app-ready');"), Json(false));

  // Build through the save dialog.
  const std::string package = (releases / "brindlecot-1.0.0.bcq").string();
  choose(package);
  run("typeInto(byLabel('Notes', section()), 'First');");
  ASSERT_TRUE(wait("byLabel('Notes', section()).value === 'First'"));
  ASSERT_TRUE(click_for_status("Build signed package…", "Signed package written to " + package));
  ASSERT_TRUE(std::filesystem::is_regular_file(package));

  // Import that file through the open dialog: its verification, then Install and Roll back.
  choose(package);
  ASSERT_TRUE(wait("clickText('Import signed offline update…', section())"));
  ASSERT_TRUE(wait("document.querySelector('.updates-verified')"));
  EXPECT_EQ(run("return document.querySelector('.updates-verified .es-row-title').textContent;"),
            Json("Verified 1.0.0 · signed by Owner (this machine) (" + own_id + ")"));
  EXPECT_EQ(run("return lines('.updates-verified .updates-component');"),
            Json::array({"rules owner-rules v1.0.0", "model_profiles model-profiles v1.0.0"}));
  EXPECT_EQ(run("return lines('.updates-verified .updates-notes');"), Json::array({"First"}));
  EXPECT_TRUE(click_for_status("Install", "0 rules/skills v1.0.0 · 0 model profiles v1.0.0"));
  EXPECT_TRUE(click_for_status("Install", "skipped owner-rules 1.0.0 (installed 1.0.0) · skipped model-profiles 1.0.0 "
                                          "(installed 1.0.0)"));
  EXPECT_TRUE(click_for_status("Roll back last update", "Rolled back (before update 1.0.0)"));
  ASSERT_TRUE(wait("clickText('Roll back last update', section())"));
  EXPECT_TRUE(wait("errorText() === 'No update to roll back'"));

  // A file that fails its check hides the package verified before, with its Install.
  std::ofstream(releases / "broken.bcq") << "{\"not\": \"a package\"}";
  choose((releases / "broken.bcq").string());
  ASSERT_TRUE(wait("clickText('Import signed offline update…', section())"));
  ASSERT_TRUE(wait("errorText() !== '' && !document.querySelector('.updates-verified')"))
      << run("return errorText();").dump();
  EXPECT_EQ(run("return clickText('Install', section());"), Json(false));

  // Trust a key by hand, then revoke it after the confirmation.
  run("typeInto(byLabel('Owner public key', section()), arguments[0]); typeInto(byLabel('Key label', section()), 'Laptop');",
      Json::array({kVectorKey}));
  ASSERT_TRUE(wait("byLabel('Key label', section()).value === 'Laptop'"));
  run("clickText('Trust key', section());");
  ASSERT_TRUE(wait("statusText().startsWith('Trusted ')", 20)) << run("return errorText();").dump();
  ASSERT_TRUE(wait("section().textContent.includes('Trusted owner keys · 2')"));
  EXPECT_EQ(run("return byLabel('Owner public key', section()).value + '|' + byLabel('Key label', section()).value;"),
            Json("|"));
  const Json keys = app->invoke("list_trusted_keys")["ok"];
  ASSERT_EQ(keys.size(), 2u) << keys.dump();
  const Json added = keys[0][1] == "Laptop" ? keys[0] : keys[1];
  EXPECT_EQ(run("return statusText();"), Json("Trusted " + added[0].get<std::string>()));

  ASSERT_TRUE(wait("(() => { const row = [...section().querySelectorAll('.updates-key')].find((r) => "
                   "r.querySelector('strong').textContent === 'Laptop'); return row && clickText('Revoke', row); })()"));
  ASSERT_TRUE(wait("statusText() === 'Key revoked'")) << run("return errorText();").dump();
  EXPECT_TRUE(wait("section().textContent.includes('Trusted owner keys · 1')"));
  EXPECT_EQ(run("return window.__asked;"), Json::array({"Stop trusting Laptop?"}));
  EXPECT_EQ(app->invoke("list_trusted_keys")["ok"].size(), 1u);
}

}  // namespace
}  // namespace bv
#endif

// End to end: Settings › Agent in the real program deletes the Brave Search key and the
// Vercel token from the desktop's credential store (a keyring in a private session bus)
// through its Delete buttons, clicked as a user clicks them; a declined confirmation keeps
// the secret.
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "fake_browser.hpp"
#include "fakes/scripted_server.hpp"
#include "keyring_session.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

const std::string kKey = std::string("BSA") + "-delete-" + std::string(12, 'd') + "KEY4";
const std::string kToken = std::string("vt") + "-delete-" + std::string(16, 'd') + "TOK4";

struct Credential {
  const char* section;  // the section's aria-label
  const char* status;   // the status line's aria-label
  const char* account;  // the credential store's account
  std::string value;
  const char* configured;  // the status line while stored
  const char* question;    // the confirmation asked before deleting
  const char* deleted;     // the message after deleting
  const char* removed;     // the status line afterwards
};

// Page helpers put in front of every script.
const std::string kHelpers = R"JS(
const byLabel = (label, root = document) => root.querySelector(`[aria-label="${label}"]`);
const deleteButton = (section) =>
  [...byLabel(section).querySelectorAll('.es-actions button')].find((b) => b.textContent.trim() === 'Delete');
)JS";

class CredentialSettings : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test::keyring_tools_installed())
      GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon or secret-tool is not installed";
  }

  Json run(test::AppSession& app, const std::string& body, const Json& args = Json::array()) {
    return app.script(kHelpers + body, args);
  }
  // Polls the page expression until it is true.
  bool wait(test::AppSession& app, const std::string& expression, const Json& args = Json::array()) {
    return app.wait_for(kHelpers + "try { return (" + expression + ") ? true : null; } catch (e) { return null; }", 20,
                        args) == Json(true);
  }
  std::string status_text(test::AppSession& app, const Credential& c) {
    const Json v = run(app, "const s = byLabel(arguments[0]); return s ? s.textContent : '';", Json::array({c.status}));
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  static std::string lookup(const Credential& c) {
    return test::output_of(std::string("secret-tool lookup service 'Brindlecot Vuzi' account ") + c.account);
  }

  test::TempDir tmp;
  test::FakeBrowser browser{tmp.path()};
  // Neither service is asked anything here; the stand-in makes sure nothing could leave.
  fake::ScriptedServer services;
};

TEST_F(CredentialSettings, DeleteButtonsRemoveBothSecretsFromTheKeyring) {
  if (!test::in_keyring_session(test::store_secret_line("brave-search-api-key", kKey) +
                                test::store_secret_line("vercel-token", kToken)))
    return;
  const Credential credentials[] = {
      {"Web search settings", "Current provider", "brave-search-api-key", kKey,
       "Brave Search (credential store) ••••KEY4", "Delete the Brave Search key from the system credential store?",
       "Key deleted from the system credential store", "DuckDuckGo (no key)"},
      {"Vercel settings", "Token status", "vercel-token", kToken, "Vercel token (credential store) ••••TOK4",
       "Delete the Vercel token from the system credential store?", "Token deleted from the system credential store",
       "No token"},
  };
  test::WebDriver driver{{"XDG_DATA_HOME=" + browser.data_home().string(),
                          "XDG_CONFIG_HOME=" + browser.config_home().string(),
                          "BRINDLECOT_BRAVE_API_BASE=" + services.base_url(),
                          "BRINDLECOT_VERCEL_API_BASE=" + services.base_url(), "BRAVE_SEARCH_API_KEY=",
                          "VERCEL_TOKEN="}};
  test::AppSession app{driver, BV_APP_BINARY};
  ASSERT_TRUE(app.started()) << app.failure();

  ASSERT_TRUE(app.click(".legal-gate input[type=checkbox]"));
  ASSERT_TRUE(wait(app, "!document.querySelector('.legal-gate button.primary').disabled"));
  ASSERT_TRUE(app.click(".legal-gate button.primary"));
  ASSERT_TRUE(wait(app, "!document.querySelector('.legal-gate')"));
  // Confirmations are answered from window.__answer and their questions recorded.
  run(app, "window.__asked = []; window.__answer = false;"
           "window.confirm = (q) => { window.__asked.push(q); return window.__answer; };");
  ASSERT_TRUE(app.click(".settings-button"));
  ASSERT_TRUE(wait(app, "[...document.querySelectorAll('.section-list button')].some((b) => b.textContent.trim() === 'Agent')"));
  run(app, "[...document.querySelectorAll('.section-list button')].find((b) => b.textContent.trim() === 'Agent').click();");

  for (const Credential& c : credentials) {
    SCOPED_TRACE(c.account);
    const std::string section = Json(c.section).dump();
    const std::string button = "section[aria-label=\"" + std::string(c.section) + "\"] .es-actions button:nth-child(3)";
    ASSERT_TRUE(wait(app, "byLabel(arguments[0]).textContent === arguments[1]", Json::array({c.status, c.configured})))
        << status_text(app, c);
    ASSERT_TRUE(wait(app, "deleteButton(" + section + ") && !deleteButton(" + section + ").disabled"));
    ASSERT_EQ(run(app, "return deleteButton(" + section + ") === document.querySelector(arguments[0]);",
                  Json::array({button})),
              Json(true));

    // Declined: the secret stays.
    run(app, "window.__answer = false; window.__asked = [];");
    ASSERT_TRUE(app.click(button));
    ASSERT_TRUE(wait(app, "window.__asked.length === 1"));
    EXPECT_EQ(run(app, "return window.__asked[0];"), Json(c.question));
    EXPECT_EQ(lookup(c), c.value);
    EXPECT_EQ(status_text(app, c), c.configured);

    // Confirmed: gone from the store, the section says so and the button turns off.
    run(app, "window.__answer = true; window.__asked = [];");
    ASSERT_TRUE(app.click(button));
    ASSERT_TRUE(wait(app, "[...byLabel(arguments[0]).querySelectorAll('[role=status]')].some((e) => e.textContent === arguments[1])",
                     Json::array({c.section, c.deleted})));
    ASSERT_TRUE(wait(app, "deleteButton(" + section + ").disabled"));
    EXPECT_EQ(lookup(c), "");
    EXPECT_TRUE(wait(app, "byLabel(arguments[0]).textContent === arguments[1]", Json::array({c.status, c.removed})))
        << status_text(app, c);
  }
  EXPECT_EQ(app.invoke("brave_key_status")["ok"]["source"], "none");
  EXPECT_EQ(app.invoke("vercel_token_status")["ok"]["source"], "none");
  EXPECT_EQ(app.invoke("web_search_status")["ok"]["provider"], "DuckDuckGo");
  EXPECT_EQ(services.requests().size(), 0u);
}

}  // namespace
}  // namespace bv
#endif

// End to end: Settings › Agent in the real program saves, tests and deletes the Brave
// Search key and the Vercel token in the desktop's credential store (a keyring in a private
// session bus) through its buttons, clicked as a user clicks them, against stand-ins of both
// services on 127.0.0.1; a declined confirmation keeps the secret.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/json.hpp"
#include "fake_browser.hpp"
#include "fakes/scripted_server.hpp"
#include "support/keyring_session.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

using fake::Reply;

const std::string kDeleteKey = std::string("BSA") + "-delete-" + std::string(12, 'd') + "KEY4";
const std::string kDeleteToken = std::string("vt") + "-delete-" + std::string(16, 'd') + "TOK4";

struct Credential {
  const char* section;     // the section's aria-label
  const char* field;       // the secret's input
  const char* save;        // the Save and Test buttons' text
  const char* test;
  const char* status;      // the status line's aria-label
  const char* account;     // the credential store's account
  const std::string* value;
  const char* configured;  // the status line while stored
  const char* saved;       // the message after saving
  const char* tested;      // the start of the message after testing
  const char* question;    // the confirmation asked before deleting
  const char* deleted;     // the message after deleting
  const char* removed;     // the status line afterwards
};

const Credential kCredentials[] = {
    {"Web search settings", "Brave Search API key", "Save", "Test", "Current provider", "brave-search-api-key", &kDeleteKey,
     "Brave Search (credential store) ••••KEY4", "Key verified and saved in the system credential store",
     "Brave Search OK · ", "Delete the Brave Search key from the system credential store?",
     "Key deleted from the system credential store", "DuckDuckGo (no key)"},
    {"Vercel settings", "Vercel access token", "Save token", "Test token", "Token status", "vercel-token", &kDeleteToken,
     "Vercel token (credential store) ••••TOK4", "Token verified and saved in the system credential store",
     "Vercel token OK · ", "Delete the Vercel token from the system credential store?",
     "Token deleted from the system credential store", "No token"},
};

// Page helpers put in front of every script.
const std::string kCredentialHelpers = R"JS(
const byLabel = (label, root = document) => root.querySelector(`[aria-label="${label}"]`);
const said = (section) => [...byLabel(section).querySelectorAll('[role=status]')].map((e) => e.textContent).join('|');
const button = (section, text) =>
  [...byLabel(section).querySelectorAll('.es-actions button')].find((b) => b.textContent.trim() === text);
)JS";

class CredentialSettings : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test::keyring_tools_installed())
      GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon or secret-tool is not installed";
  }

  // The program with both services on the stand-in and neither secret in the environment,
  // past the legal gate (confirmations answered from window.__answer and recorded), with
  // Settings › Agent shown.
  void open_agent_settings() {
    driver = std::make_unique<test::WebDriver>(std::vector<std::string>{
        "XDG_DATA_HOME=" + browser.data_home().string(), "XDG_CONFIG_HOME=" + browser.config_home().string(),
        "BRINDLECOT_BRAVE_API_BASE=" + services.base_url(), "BRINDLECOT_VERCEL_API_BASE=" + services.base_url(),
        "BRAVE_SEARCH_API_KEY=", "VERCEL_TOKEN="});
    app = std::make_unique<test::AppSession>(*driver, BV_APP_BINARY);
    ASSERT_TRUE(app->started()) << app->failure();
    ASSERT_TRUE(app->click(".legal-gate input[type=checkbox]"));
    ASSERT_TRUE(wait("!document.querySelector('.legal-gate button.primary').disabled"));
    ASSERT_TRUE(app->click(".legal-gate button.primary"));
    ASSERT_TRUE(wait("!document.querySelector('.legal-gate')"));
    run("window.__asked = []; window.__answer = false;"
        "window.confirm = (q) => { window.__asked.push(q); return window.__answer; };");
    ASSERT_TRUE(app->click(".settings-button"));
    ASSERT_TRUE(wait("[...document.querySelectorAll('.section-list button')].some((b) => b.textContent.trim() === 'Agent')"));
    run("[...document.querySelectorAll('.section-list button')].find((b) => b.textContent.trim() === 'Agent').click();");
  }

  Json run(const std::string& body, const Json& args = Json::array()) { return app->script(kCredentialHelpers + body, args); }
  // Polls the page expression until it is true.
  bool wait(const std::string& expression, const Json& args = Json::array()) {
    return app->wait_for(kCredentialHelpers + "try { return (" + expression + ") ? true : null; } catch (e) { return null; }", 20,
                         args) == Json(true);
  }
  std::string status_text(const Credential& c) {
    const Json v = run("const s = byLabel(arguments[0]); return s ? s.textContent : '';", Json::array({c.status}));
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  // Clicks the section's button of that text by position, as a user does.
  bool click(const Credential& c, const std::string& text) {
    const int index = text.starts_with("Save") ? 1 : text.starts_with("Test") ? 2 : 3;
    const std::string css =
        "section[aria-label=\"" + std::string(c.section) + "\"] .es-actions button:nth-child(" + std::to_string(index) + ")";
    if (!wait("button(arguments[0], arguments[1]) && !button(arguments[0], arguments[1]).disabled",
              Json::array({c.section, text})))
      return false;
    if (run("return button(arguments[0], arguments[1]) === document.querySelector(arguments[2]);",
            Json::array({c.section, text, css})) != Json(true))
      return false;
    return app->click(css);
  }
  static std::string lookup(const Credential& c) {
    return test::output_of(std::string("secret-tool lookup service 'Brindlecot Vuzi' account ") + c.account);
  }

  test::TempDir tmp;
  test::FakeBrowser browser{tmp.path()};
  fake::ScriptedServer services;
  std::unique_ptr<test::WebDriver> driver;
  std::unique_ptr<test::AppSession> app;
};

TEST_F(CredentialSettings, SaveAndTestButtonsStoreWhatTheServicesAccepted) {
  if (!test::in_keyring_session()) return;
  services.on("GET", "/res/v1/web/search", [](const fake::Recorded&) {
    return Reply::json({{"web", {{"results", Json::array({{{"title", "Hit"}, {"url", "https://h.example/"}}})}}}});
  });
  services.on("GET", "/v2/user", [](const fake::Recorded&) { return Reply::json({{"user", {{"id", "u1"}}}}); });
  open_agent_settings();

  for (const Credential& c : kCredentials) {
    SCOPED_TRACE(c.account);
    ASSERT_TRUE(app->type("input[aria-label=\"" + std::string(c.field) + "\"]", *c.value));
    ASSERT_TRUE(click(c, c.save));
    ASSERT_TRUE(wait("said(arguments[0]) === arguments[1]", Json::array({c.section, c.saved}))) << status_text(c);
    EXPECT_TRUE(wait("byLabel(arguments[0]).textContent === arguments[1]", Json::array({c.status, c.configured})))
        << status_text(c);
    EXPECT_EQ(run("return byLabel(arguments[0]).value;", Json::array({c.field})), Json(""));
    EXPECT_EQ(lookup(c), *c.value);

    ASSERT_TRUE(click(c, c.test));
    EXPECT_TRUE(wait("said(arguments[0]).startsWith(arguments[1])", Json::array({c.section, c.tested})))
        << run("return said(arguments[0]);", Json::array({c.section})).dump();
  }
  // The save's own test and the Test button: two calls each, every one with the secret.
  const auto searches = services.requests("GET", "/res/v1/web/search");
  ASSERT_EQ(searches.size(), 2u);
  for (const auto& r : searches) EXPECT_EQ(r.header("X-Subscription-Token"), kDeleteKey);
  const auto users = services.requests("GET", "/v2/user");
  ASSERT_EQ(users.size(), 2u);
  for (const auto& r : users) EXPECT_EQ(r.header("Authorization"), "Bearer " + kDeleteToken);
}

TEST_F(CredentialSettings, DeleteButtonsRemoveBothSecretsFromTheKeyring) {
  if (!test::in_keyring_session(test::store_secret_line("brave-search-api-key", kDeleteKey) +
                                test::store_secret_line("vercel-token", kDeleteToken)))
    return;
  open_agent_settings();

  for (const Credential& c : kCredentials) {
    SCOPED_TRACE(c.account);
    ASSERT_TRUE(wait("byLabel(arguments[0]).textContent === arguments[1]", Json::array({c.status, c.configured})))
        << status_text(c);

    // Declined: the secret stays.
    run("window.__answer = false; window.__asked = [];");
    ASSERT_TRUE(click(c, "Delete"));
    ASSERT_TRUE(wait("window.__asked.length === 1"));
    EXPECT_EQ(run("return window.__asked[0];"), Json(c.question));
    EXPECT_EQ(lookup(c), *c.value);
    EXPECT_EQ(status_text(c), c.configured);

    // Confirmed: gone from the store, the section says so and the button turns off.
    run("window.__answer = true; window.__asked = [];");
    ASSERT_TRUE(click(c, "Delete"));
    ASSERT_TRUE(wait("said(arguments[0]) === arguments[1]", Json::array({c.section, c.deleted})));
    ASSERT_TRUE(wait("button(arguments[0], 'Delete').disabled", Json::array({c.section})));
    EXPECT_EQ(lookup(c), "");
    EXPECT_TRUE(wait("byLabel(arguments[0]).textContent === arguments[1]", Json::array({c.status, c.removed})))
        << status_text(c);
  }
  EXPECT_EQ(app->invoke("brave_key_status")["ok"]["source"], "none");
  EXPECT_EQ(app->invoke("vercel_token_status")["ok"]["source"], "none");
  EXPECT_EQ(app->invoke("web_search_status")["ok"]["provider"], "DuckDuckGo");
  EXPECT_EQ(services.requests().size(), 0u) << "deleting asks neither service";
}

}  // namespace
}  // namespace bv
#endif

// End to end: the engine settings panel in the real program, driven by WebKitWebDriver.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

// Page helpers put in front of every script.
const std::string kHelpers = R"JS(
const byLabel = (label, root = document) => root.querySelector(`[aria-label="${label}"]`);
const clickText = (text, root = document) => {
  const el = [...root.querySelectorAll('button, [role=tab], a, li')].find((e) => e.textContent.trim() === text);
  if (el) el.click();
  return !!el;
};
const setValue = (el, value) => {
  const select = el instanceof HTMLSelectElement;
  const proto = select ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
  el.dispatchEvent(new Event(select ? 'change' : 'input', { bubbles: true }));
};
)JS";

class PanelSession {
public:
  explicit PanelSession(const std::filesystem::path& home)
      : app_(BV_APP_BINARY, {"XDG_DATA_HOME=" + (home / "data").string(),
                             "XDG_CONFIG_HOME=" + (home / "config").string()}) {}

  test::AppSession& app() { return app_; }
  Json run(const std::string& body, const Json& args = Json::array()) { return app_.script(kHelpers + body, args); }
  bool wait(const std::string& expression, int seconds = 20) { return app_.wait_for(expression, seconds, kHelpers); }

  // Passes the legal gate and opens the engine settings at `section`; answers confirmations from window.__answer.
  void open_section(const std::string& entry) {
    ASSERT_TRUE(wait("document.querySelector('.legal-gate input[type=checkbox]')"));
    run("document.querySelector('.legal-gate input[type=checkbox]').click();");
    ASSERT_TRUE(wait("!document.querySelector('.legal-gate button.primary').disabled"));
    run("document.querySelector('.legal-gate button.primary').click();");
    ASSERT_TRUE(wait("!document.querySelector('.legal-gate')"));
    run("window.__asked = []; window.__answer = true;"
        "window.confirm = (q) => { window.__asked.push(q); return window.__answer; };");
    run("clickText('Settings');");
    run("clickText(arguments[0]);", Json::array({entry}));
    ASSERT_TRUE(wait("[...document.querySelectorAll('.es-section h2')].some((h) => h.textContent === '" + entry + "')"))
        << "the " << entry << " section did not open";
  }

  Json stored_settings() { return app_.invoke("get_engine_settings")["ok"]; }

private:
  test::AppSession app_;
};

TEST(PanelEndToEnd, AgentSettingsSaveThroughTheRealStore) {
  test::TempDir home;
  PanelSession s(home.path());
  ASSERT_TRUE(s.app().started()) << s.app().failure();
  s.open_section("Agent");

  // Declining the external-providers question stores nothing.
  s.run("window.__answer = false; byLabel('External AI providers').click();");
  EXPECT_EQ(s.run("return window.__asked;"),
            Json::array({"Allow remote AI endpoints? Source code in prompts would be sent to that provider."}));
  EXPECT_EQ(s.stored_settings()["externalAiProviders"], false);
  s.run("window.__answer = true; byLabel('External AI providers').click();");
  ASSERT_TRUE(s.wait("byLabel('External AI providers').getAttribute('aria-checked') === 'true'"));
  EXPECT_EQ(s.stored_settings()["externalAiProviders"], true);

  // A value the record refuses shows the store's sentence, then the stored value again.
  s.run("setValue(byLabel('Command timeout (seconds)'), '5');");
  ASSERT_TRUE(s.wait("document.querySelector('.settings-error').textContent === "
                     "'Command timeout must be 10 to 3,600 seconds'"));
  EXPECT_TRUE(s.wait("byLabel('Command timeout (seconds)').value === '300'"));
  s.run("setValue(byLabel('Command timeout (seconds)'), '900');");
  ASSERT_TRUE(s.wait("document.querySelector('.settings-message').textContent === 'Saved'"));
  EXPECT_EQ(s.stored_settings()["commandTimeoutSecs"], 900);

  // The interface language is stored and the page follows it.
  s.run("setValue(byLabel('Interface language'), 'de');");
  EXPECT_TRUE(s.wait("document.documentElement.lang === 'de'"));
  EXPECT_EQ(s.stored_settings()["interfaceLanguage"], "de");
}

}  // namespace
}  // namespace bv
#endif

// End to end: the engine settings panel in the real program, driven by WebKitWebDriver.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "exec/grants.hpp"
#include "store/db.hpp"
#include "fakes/fake_ollama.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

// Page helpers put in front of every script.
const std::string kPanelHelpers = R"JS(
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

// One run of the program with its own home folder. The calls build on each other:
// pass_legal_gate(), then open_settings(), then show_section(). The page is driven by scripts,
// while stored_settings() and app().invoke() ask the program itself, so a test can compare what is
// shown with what is stored.
class PanelSession {
public:
  // The XDG folders point into `home`, so each test starts from an empty store, or from one it has
  // filled beforehand, and leaves the user's own data alone.
  explicit PanelSession(const std::filesystem::path& home)
      : driver_({"XDG_DATA_HOME=" + (home / "data").string(), "XDG_CONFIG_HOME=" + (home / "config").string()}),
        app_(driver_, BV_APP_BINARY) {}

  test::AppSession& app() { return app_; }
  // WebDriver runs each script as a function body of its own, so the helpers do not survive from
  // one call to the next and are sent every time. `args` appear in the script as arguments[0] and
  // so on.
  Json run(const std::string& body, const Json& args = Json::array()) { return app_.script(kPanelHelpers + body, args); }
  // Polls the page expression until it is true.
  bool wait(const std::string& expression, int seconds = 20) {
    // While the page is still rendering, an expression may reach into an element that is not there
    // yet. The catch turns that into null, "not yet", instead of an error. Running out of time
    // gives false.
    return app_.wait_for(kPanelHelpers + "try { return (" + expression + ") ? true : null; } catch (e) { return null; }",
                         seconds) == Json(true);
  }

  // Whether the settings dialog lists an entry of that name.
  bool has_section_entry(const std::string& entry) {
    // Looks once without waiting; a list that is not there counts as having no entry. The text
    // must match exactly, apart from surrounding spaces.
    return run("const list = document.querySelector('.section-list');"
               "return !!list && [...list.querySelectorAll('button')].some((b) => b.textContent.trim() === arguments[0]);",
               Json::array({entry})) == Json(true);
  }

  // Passes the legal gate, then answers confirmations from window.__answer and records their questions.
  bool pass_legal_gate() {
    if (!wait("document.querySelector('.legal-gate input[type=checkbox]') && !document.documentElement.hasAttribute('data-starting')"))
      return false;
    run("document.querySelector('.legal-gate input[type=checkbox]').click();");
    // The button becomes usable only after the page has handled the checkbox, so clicking it
    // straight away could do nothing.
    if (!wait("!document.querySelector('.legal-gate button.primary').disabled")) return false;
    run("document.querySelector('.legal-gate button.primary').click();");
    if (!wait("!document.querySelector('.legal-gate')")) return false;
    // A real confirmation dialog would hold up the page and the scripts sent to it. The
    // replacement lives in the page's window object, so loading the page anew would lose it
    // together with the recorded questions.
    run("window.__asked = []; window.__answer = true;"
        "window.confirm = (q) => { window.__asked.push(q); return window.__answer; };");
    return true;
  }

  void open_settings() { run("document.querySelector('.settings-button').click();"); }

  // Shows the engine section `entry`, chosen in the dialog's section list.
  bool show_section(const std::string& entry) {
    // An entry that is not listed fails at once here, without using up the wait for its heading.
    if (!has_section_entry(entry)) return false;
    run("clickText(arguments[0], document.querySelector('.section-list'));", Json::array({entry}));
    // dump() writes the name as a quoted and escaped string, which is also a valid JavaScript
    // literal: Models becomes "Models" with its quotes.
    return wait("[...document.querySelectorAll('.es-section h2')].some((h) => h.textContent === " + Json(entry).dump() + ")");
  }

  Json stored_settings() { return app_.invoke("get_engine_settings")["ok"]; }

private:
  // Declared before the session because the session is constructed with it and must be destroyed
  // first.
  test::WebDriver driver_;
  test::AppSession app_;
};

// Each setting is changed through its control and then checked twice, in the page and in the
// store. Where a change is expected, the page's reaction is awaited before the store is read,
// since the saving may still be under way.
TEST(PanelEndToEnd, AgentSettingsSaveThroughTheRealStore) {
  test::TempDir home;
  PanelSession s(home.path());
  ASSERT_TRUE(s.app().started()) << s.app().failure();
  ASSERT_TRUE(s.pass_legal_gate());
  s.open_settings();
  ASSERT_TRUE(s.show_section("Agent"));

  // Declining the external-providers question stores nothing.
  s.run("window.__answer = false; byLabel('External AI providers').click();");
  // Compares the whole list, so the click must have asked exactly one question.
  EXPECT_EQ(s.run("return window.__asked;"),
            Json::array({"Allow remote AI endpoints? Source code in prompts would be sent to that provider."}));
  EXPECT_EQ(s.stored_settings()["externalAiProviders"], false);
  // The same switch again, this time answered with yes, which shows that the refusal before came
  // from the answer and not from the control.
  s.run("window.__answer = true; byLabel('External AI providers').click();");
  ASSERT_TRUE(s.wait("byLabel('External AI providers').getAttribute('aria-checked') === 'true'"));
  EXPECT_EQ(s.stored_settings()["externalAiProviders"], true);

  // A value the record refuses shows the store's sentence, then the stored value again.
  s.run("setValue(byLabel('Command timeout (seconds)'), '5');");
  ASSERT_TRUE(s.wait("document.querySelector('.engine-settings-panel .settings-error').textContent === "
                     "'Command timeout must be 10 to 3,600 seconds'"));
  // 5 is below the minimum of 10, so the field has to go back to 300, the value still stored. The
  // 900 entered next lies within the range and is saved.
  EXPECT_TRUE(s.wait("byLabel('Command timeout (seconds)').value === '300'"));
  s.run("setValue(byLabel('Command timeout (seconds)'), '900');");
  ASSERT_TRUE(s.wait("document.querySelector('.engine-settings-panel .settings-message').textContent === 'Saved'"));
  EXPECT_EQ(s.stored_settings()["commandTimeoutSecs"], 900);

  // The interface language is stored and the page follows it.
  s.run("setValue(byLabel('Interface language'), 'de');");
  EXPECT_TRUE(s.wait("document.documentElement.lang === 'de'"));
  EXPECT_EQ(s.stored_settings()["interfaceLanguage"], "de");
}

// Project memory on a real folder: the analysis shows the identity card, its command
// notes and the list; notes are added and the memory is cleared with the typed phrase.
TEST(PanelEndToEnd, ProjectMemoryAnalyzesARealFolder) {
  test::TempDir home;
  // These files decide what the identity card shows: the name and the express dependency lead to
  // "site · backend service", the test script to "npm run test", and AGENTS.md to the instructions
  // row.
  home.write("site/package.json", R"({"name":"site","scripts":{"test":"vitest"},"dependencies":{"express":"4"}})");
  home.write("site/src/routes/users.ts", "export {}");
  home.write("site/AGENTS.md", "Keep it small.");
  // canonical() throws for a path that does not exist, so the files have to be written first. This
  // one resolved spelling is used for the access grant, the folder field and the searches.
  std::string ws = std::filesystem::canonical(home / "site").string();
  PanelSession s(home.path());
  ASSERT_TRUE(s.app().started()) << s.app().failure();
  ASSERT_TRUE(s.pass_legal_gate());
  ASSERT_TRUE(s.app().invoke("add_access_folder", {{"path", ws}}).contains("ok"));
  s.open_settings();
  ASSERT_TRUE(s.wait("document.querySelector(\"input[placeholder='Choose or enter a folder']\")"));
  // The path goes in as an argument and not as part of the script text, so it needs no quoting.
  s.run("setValue(document.querySelector(\"input[placeholder='Choose or enter a folder']\"), arguments[0]);",
        Json::array({ws}));
  ASSERT_TRUE(s.show_section("Project memory"));
  ASSERT_TRUE(s.wait("byLabel('Project identity').querySelector('strong').textContent === 'Not analyzed yet'"));

  s.run("clickText('Analyze project');");
  ASSERT_TRUE(s.wait("byLabel('Project identity').querySelector('strong').textContent === 'site · backend service'"));
  EXPECT_TRUE(s.wait("document.querySelector('.engine-settings-panel .settings-message').textContent === "
                     "'Project analyzed'"));
  EXPECT_EQ(s.run("return [...byLabel('Project identity').querySelectorAll('dt, dd')].map((e) => e.textContent);"),
            Json::array({"Commands", "npm run test", "Instructions", "AGENTS.md"}));
  // The analysis itself leaves one entry, the note about the test command. The note added by hand
  // below therefore makes two.
  EXPECT_TRUE(s.wait("byLabel('Memory').querySelector('strong').textContent === 'Memory · 1 entry'"));
  EXPECT_EQ(s.run("return byLabel('Memory').querySelector('li strong').textContent;"), "[command] npm run test");

  // setValue() covers inputs and selects only. The setter of HTMLInputElement throws when it is
  // called on a textarea, so the body field uses the one of its own prototype. Reading both values
  // back shows that entering the second did not clear the first.
  ASSERT_EQ(s.run("setValue(byLabel('Memory title'), 'Use UUIDs');"
                  "const body = byLabel('Memory body');"
                  "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(body, 'Ids are random');"
                  "body.dispatchEvent(new Event('input', { bubbles: true }));"
                  "return [byLabel('Memory title').value, body.value];"),
            Json::array({"Use UUIDs", "Ids are random"}));
  // The button is enabled once the page has taken in both fields. If that never happens, the
  // message shows the fields, the buttons and the settings text as they stood.
  ASSERT_TRUE(s.wait("!document.querySelector('.memory-add button').disabled"))
      << s.run("return JSON.stringify({title: byLabel('Memory title')?.value, body: byLabel('Memory body')?.value,"
               " buttons: [...document.querySelectorAll('.engine-settings-panel button')].map((b) => b.textContent + (b.disabled ? ' (off)' : '')),"
               " settings: document.querySelector('.settings-content')?.textContent});").dump();
  s.run("document.querySelector('.memory-add button').click();");
  ASSERT_TRUE(s.wait("byLabel('Memory').querySelector('strong').textContent === 'Memory · 2 entries'"));
  // One query word is in the title and the other in the body, and "uuids" differs in case from
  // "UUIDs". Exactly one hit means that neither the command note nor a built-in pattern matches.
  auto listed = s.app().invoke("search_project_memory", {{"workspacePath", ws}, {"query", "uuids random"}});
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["ok"][0]["title"], "Use UUIDs");

  // The built-in patterns were seeded at start and are searched with the workspace's notes.
  auto shared = s.app().invoke("search_project_memory", {{"workspacePath", ws}, {"query", "webhook signature"}});
  ASSERT_FALSE(shared["ok"].empty()) << shared.dump();
  EXPECT_EQ(shared["ok"][0]["title"], "Webhooks (v1)");

  // The replacement for prompt() supplies the phrase and is set before the click, which may ask
  // for it immediately.
  s.run("window.prompt = () => 'CLEAR PROJECT MEMORY'; clickText('Clear project memory');");
  ASSERT_TRUE(s.wait("byLabel('Memory').querySelector('strong').textContent === 'Memory · 0 entries'"));
  // Clearing removes the result of the analysis as well as the entries, so the card returns to its
  // first state.
  EXPECT_TRUE(s.wait("byLabel('Project identity').querySelector('strong').textContent === 'Not analyzed yet'"));
}

// The Models section against a fake model server on the program's fixed local address:
// a catalogue model is pulled while its progress is watched, then a second pull is cancelled.
TEST(PanelEndToEnd, ModelsSectionPullsWithProgressAndCancels) {
  using fake::FakeOllama;
  using fake::Reply;
  using namespace std::chrono_literals;
  // Declared before the session, so the server outlives the program that talks to it.
  std::unique_ptr<FakeOllama> server;
  try {
    server = std::make_unique<FakeOllama>(11434);
  } catch (const std::exception&) {
    // The address cannot be changed, so a machine where something else already listens there skips
    // the test instead of failing it.
    GTEST_SKIP() << "port 11434 is taken";
  }
  FakeOllama* ollama = server.get();
  // With a total of 4, the completed counts 1, 3 and 4 stand for 25, 75 and 100 percent.
  auto progress = [](int completed) {
    return FakeOllama::line({{"status", "pulling 2af3b81862c6"}, {"digest", "sha256:2af3b81862c6"},
                             {"total", 4}, {"completed", completed}});
  };
  // The model is listed only once the server has reported success.
  server->queue("POST", "/api/pull",
                Reply::stream()
                    .chunk(FakeOllama::line({{"status", "pulling manifest"}}))
                    .pause(300ms)
                    .chunk(progress(1))
                    .pause(500ms)
                    .chunk(progress(3))
                    .stall()  // until the page has shown 75%, however slow the machine
                    .chunk(progress(4))
                    .pause(300ms)
                    .generated([ollama](std::size_t i) {
                      // Only the call with index 0 yields a line; later ones return an empty
                      // string, so success is reported once. The model is added just before that
                      // line is handed over, so a listing made after the success already finds it.
                      if (i > 0) return std::string();
                      ollama->add_model("qwen2.5-coder:3b");
                      return FakeOllama::line({{"status", "success"}});
                    }));
  // Replies are used in the order they were queued, so this one answers the second pull. It never
  // reports success, which leaves cancelling as the way to end it.
  server->queue("POST", "/api/pull", Reply::stream().chunk(FakeOllama::line({{"status", "pulling manifest"}})).stall());

  test::TempDir home;
  PanelSession s(home.path());
  ASSERT_TRUE(s.app().started()) << s.app().failure();
  ASSERT_TRUE(s.pass_legal_gate());
  s.open_settings();
  ASSERT_TRUE(s.show_section("Models"));

  // Kept as an expression and not as an element, so every script looks the row up afresh, even if
  // the page has replaced it meanwhile.
  const std::string row = "byLabel('qwen2.5-coder:3b', document.querySelector('.engine-settings-panel'))";
  ASSERT_TRUE(s.wait(row + ".querySelector('button').textContent === 'Download'"));
  // Every state the bar and the status text pass through.
  s.run("window.__bars = []; window.__texts = [];"
        "new MutationObserver(() => {"
        "  const r = " + row + ";"
        "  const bar = r && r.querySelector('progress');"
        "  if (bar) window.__bars.push(Number(bar.value));"
        "  const t = r && r.querySelector('.es-progress-text');"
        "  if (t) window.__texts.push(t.textContent);"
        "}).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });");
  // The observer is already in place at this point, so no early state of the bar is missed.
  s.run(row + ".querySelector('button').click();");
  EXPECT_EQ(s.run("return window.__asked;"),
            Json::array({"Download qwen2.5-coder:3b (1.9 GB) through Ollama? The model files will be stored locally on "
                         "this computer."}));
  ASSERT_TRUE(s.wait("window.__bars.includes(75)", 30)) << s.run("return window.__bars;").dump();
  // Released only after 75 has been recorded. If the server went on by itself, a slow page could
  // jump past that value.
  server->release_stalls();
  ASSERT_TRUE(s.wait(row + ".textContent.includes('Installed')", 30));
  Json bars = s.run("return window.__bars;");
  Json texts = s.run("return window.__texts;");
  // The observer records on every change in the document, so values repeat and their number
  // varies. The check looks for the one value that was held and, below, for the last one.
  EXPECT_NE(std::find(bars.begin(), bars.end(), Json(75)), bars.end()) << bars.dump();
  EXPECT_EQ(bars.back(), 100) << bars.dump();
  EXPECT_NE(std::find(texts.begin(), texts.end(), Json("pulling 2af3b81862c6 · 75%")), texts.end()) << texts.dump();
  EXPECT_TRUE(s.wait("document.querySelector('.engine-settings-panel .settings-message').textContent === "
                     "'qwen2.5-coder:3b downloaded'"));

  // The profiles were read again after the download: the editors show what the store now holds.
  Json stored = s.app().invoke("list_model_profiles");
  ASSERT_TRUE(stored.contains("ok") && !stored["ok"].empty()) << stored.dump();
  std::string model = stored["ok"][0]["model"];
  std::string role = stored["ok"][0]["role"];
  EXPECT_EQ(model, "qwen2.5-coder:3b");
  EXPECT_TRUE(s.wait("byLabel('" + role + " profile').querySelector('input[type=text]').value === " +
                     Json(model).dump()))
      << stored.dump();

  // A second pull is cancelled from its row.
  const std::string second = "byLabel('gpt-oss:20b', document.querySelector('.engine-settings-panel'))";
  s.run(second + ".querySelector('button').click();");
  ASSERT_TRUE(s.wait(second + ".querySelector('button').textContent === 'Cancel'"));
  // Waits until the second request has reached the server, so that the cancel meets a running
  // download and not one still to be sent.
  ASSERT_TRUE(server->wait_for("POST", "/api/pull", 2));
  s.run(second + ".querySelector('button').click();");
  EXPECT_TRUE(s.wait("document.querySelector('.engine-settings-panel .settings-error').textContent === "
                     "'Model download canceled'",
                     30));
  EXPECT_TRUE(s.wait(second + ".querySelector('button').textContent === 'Download'"));
  // Index 1 is the second request; the first one was the completed download.
  EXPECT_EQ(server->requests("POST", "/api/pull")[1].json()["name"], "gpt-oss:20b");
}


// The Permissions section over the real engine database: a stored grant is listed and
// revoked (the revocation reaches the permission log), the computer-access rows come from
// the desktop probes and a logged request shows in the network list.
TEST(PanelEndToEnd, PermissionsSectionShowsAndRevokesStoredGrants) {
  test::TempDir home;
  {
    // The path matches the data folder PanelSession sets, so the program opens this same database.
    // The block closes it again before the program starts.
    auto engine = db::EngineDb::open(home.path() / "data" / "com.brindlecot.code" / "sessions.sqlite3");
    engine->with([](db::Connection& c) {
      policy::grant(c, "workspace", "/work/app", "validate", policy::RiskLevel::R2);
      // The row is written directly, without a real request. The method and destination in its
      // detail make up the text expected in the network list below.
      c.exec("INSERT INTO engineering_events (id, kind, summary, detail) VALUES ('n1', 'network.request', 'GET', "
             "'{\"method\":\"GET\",\"destination\":\"https://registry.example/v2/x\",\"host\":\"registry.example\","
             "\"purpose\":\"Model update check\",\"status\":200,\"durationMs\":42}')");
    });
  }
  PanelSession s(home.path());
  ASSERT_TRUE(s.app().started()) << s.app().failure();
  ASSERT_TRUE(s.pass_legal_gate());
  s.open_settings();
  ASSERT_TRUE(s.show_section("Permissions"));

  const std::string grants = "byLabel('Remembered approvals')";
  // The count of one shows the grant written above and no other.
  ASSERT_TRUE(s.wait(grants + ".querySelectorAll('.grant-row').length === 1"));
  EXPECT_EQ(s.run("return " + grants + ".querySelector('strong').textContent;"), "validate · up to R2 (Project write)");
  EXPECT_TRUE(s.wait("document.querySelectorAll('.permission-row').length === 4"));
  EXPECT_TRUE(s.wait("[...document.querySelectorAll('.network-row strong')].some((e) => e.textContent === "
                     "'GET https://registry.example/v2/x')"));

  // The search is limited to the approvals area, so a button with the same text elsewhere on the
  // page cannot be hit.
  s.run("clickText('Revoke', " + grants + ");");
  ASSERT_TRUE(s.wait(grants + ".textContent.includes('No remembered approvals.')"));
  // Asks the engine as well, since an empty list on the page alone would not prove that the grant
  // is gone from the store.
  EXPECT_EQ(s.app().invoke("list_grants")["ok"], Json::array());
  Json events = s.app().invoke("list_permission_events")["ok"];
  ASSERT_FALSE(events.empty()) << events.dump();
  // The revocation is expected as the first entry of the log, ahead of anything recorded before
  // it.
  EXPECT_EQ(events[0]["kind"], "grant");
  EXPECT_EQ(events[0]["decision"], "revoked");
  EXPECT_EQ(events[0]["target"], "scoped approval");
}

}  // namespace
}  // namespace bv
#endif

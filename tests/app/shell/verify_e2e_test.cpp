// End to end: validator detection answered through the page bridge of the real program,
// and the Dev servers section's smoke card reporting on a local page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fakes/scripted_server.hpp"
#include "support/test_support.hpp"
#include "program_process.hpp"
#include "verify/headless.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

const std::string kVerifyHelpers = R"JS(
const byLabel = (label, root = document) => root.querySelector(`[aria-label="${label}"]`);
const clickText = (text, root = document) => {
  const el = [...root.querySelectorAll('button, [role=tab], a, li')].find((e) => e.textContent.trim() === text);
  if (el) el.click();
  return !!el;
};
const setValue = (el, value) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
};
const inputLabelled = (text) =>
  [...document.querySelectorAll('label')].find((l) => l.textContent.trim().startsWith(text)).querySelector('input');
)JS";

class VerifySession {
public:
  explicit VerifySession(const std::filesystem::path& home)
      : driver_({"XDG_DATA_HOME=" + (home / "data").string(), "XDG_CONFIG_HOME=" + (home / "config").string()}),
        app_(driver_, BV_APP_BINARY) {}

  test::AppSession& app() { return app_; }
  pid_t driver_pid() const { return driver_.pid(); }
  Json run(const std::string& body, const Json& args = Json::array()) { return app_.script(kVerifyHelpers + body, args); }
  bool wait(const std::string& expression, int seconds = 20) {
    return app_.wait_for(kVerifyHelpers + "try { return (" + expression + ") ? true : null; } catch (e) { return null; }",
                         seconds) == Json(true);
  }
  bool pass_legal_gate() {
    if (!wait("document.querySelector('.legal-gate input[type=checkbox]') && !document.documentElement.hasAttribute('data-starting')"))
      return false;
    run("document.querySelector('.legal-gate input[type=checkbox]').click();");
    if (!wait("!document.querySelector('.legal-gate button.primary').disabled")) return false;
    run("document.querySelector('.legal-gate button.primary').click();");
    return wait("!document.querySelector('.legal-gate')");
  }

private:
  test::WebDriver driver_;
  test::AppSession app_;
};

TEST(VerifyEndToEnd, ValidatorsAndTheSmokeCard) {
  test::TempDir home;
  home.write("projects/node/package.json", R"({"scripts":{"test":"vitest run","build":"vite build"}})");
  home.write("projects/node/pnpm-lock.yaml", "");
  home.write("projects/rust/Cargo.toml", "[package]\nname = \"r\"\n");
  home.write("projects/py/setup.py", "");
  std::filesystem::create_directories(home / "projects/py/tests");
  home.write("projects/go/go.mod", "module example.com/g\n");
  const std::string projects = std::filesystem::canonical(home / "projects").string();

  VerifySession s(home.path());
  ASSERT_TRUE(s.app().started()) << s.app().failure();
  ASSERT_TRUE(s.pass_legal_gate());

  // Outside the selected folders the gate's sentence comes back unchanged.
  Json refused = s.app().invoke("detect_project_validators", {{"workspacePath", projects + "/node"}});
  EXPECT_EQ(refused["err"], "This workspace is not in Selected folders. Add it in Settings or choose Full Access.");
  ASSERT_TRUE(s.app().invoke("add_access_folder", {{"path", projects}}).contains("ok"));

  struct Case {
    const char* folder;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"node", {"pnpm test", "pnpm build"}},
      {"rust", {"Cargo fmt", "Cargo check", "Cargo test", "Cargo clippy"}},
      {"py", {"pytest"}},
      {"go", {"go vet", "go test", "go build"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    Json answer = s.app().invoke("detect_project_validators", {{"workspacePath", projects + "/" + c.folder}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    std::vector<std::string> names;
    for (const auto& v : answer["ok"]) names.push_back(v["name"]);
    EXPECT_EQ(names, c.names);
  }
  // The driver hands page objects over with their keys in its own order: compare the values.
  EXPECT_EQ(nlohmann::json::parse(dump_compact(
                s.app().invoke("detect_project_validators", {{"workspacePath", projects + "/go"}})["ok"][2])),
            nlohmann::json::parse(R"({"kind":"build","name":"go build","program":"go","args":["build","./..."],"minTier":2})"));

  // The smoke card against a local page with one missing script.
  fake::ScriptedServer server;
  server.on("GET", "/", [](const auto&) {
    return fake::Reply::text("<title>Local app</title><h1>Hello there</h1><script src=\"/missing.js\"></script>", 200,
                             "text/html");
  });
  server.on("GET", "/missing.js", [](const auto&) { return fake::Reply::status_only(404); });
  s.run("document.querySelector('.settings-button').click();");
  ASSERT_TRUE(s.wait("[...document.querySelectorAll('.section-list button')].some((b) => b.textContent.trim() === 'Dev servers')"));
  s.run("clickText('Dev servers', document.querySelector('.section-list'));");
  ASSERT_TRUE(s.wait("byLabel('Browser smoke check')"));
  // Typed until both fields read them back on a later poll, so Run goes with these values
  // even when a loaded machine renders the card again after the first keystrokes.
  const std::string url = Json(server.base_url() + "/").dump();
  ASSERT_TRUE(s.wait("((u, t) => (u.value === " + url + " && t.value === ' hello ,, ') || (setValue(u, " + url +
                     "), setValue(t, ' hello ,, '), false))(inputLabelled('Browser smoke check URL'), "
                     "inputLabelled('Text that must appear'))"));
  s.run("clickText('Run smoke check', byLabel('Browser smoke check'));");
  ASSERT_TRUE(s.wait("document.querySelector('.smoke-report')", 30));
  // The program renders the page in the machine's browser when there is one.
  const auto browser = web_verify::find_browser();
  EXPECT_EQ(s.run("return document.querySelector('.smoke-report p').textContent;"),
            "FAIL \u00b7 Local app (" + (browser ? browser->filename().string() : std::string("HTTP only")) + ")");
  Json rows = Json::array({"HTTP status 200 OKPASS", "Same-origin assets load 1 failedFAIL"});
  if (browser) rows.push_back("No console errors 0 error(s)PASS");
  for (const char* row : {"Page is not blank 21 visible charactersPASS", "No error overlay PASS",
                          "Form controls have labels PASS", "Shows \"hello\" PASS"})
    rows.push_back(row);
  EXPECT_EQ(s.run("return [...document.querySelectorAll('.smoke-report .validation-row')]"
                  ".map((r) => r.textContent);"),
            rows);
  const Json notes = s.run("return [...document.querySelectorAll('.smoke-report small')].map((e) => e.textContent);");
  ASSERT_EQ(notes.size(), browser ? 3u : 1u) << notes.dump();
  EXPECT_EQ(notes[0], "request: /missing.js \u2192 404 Not Found");
  // The screenshots are in the data directory's artifacts folder.
  for (std::size_t i = 1; i < notes.size(); ++i) {
    const std::string note = notes[i].get<std::string>();
    const std::string prefix = "screenshot: " + (home / "data/com.brindlecot.code/artifacts/").string();
    ASSERT_EQ(note.rfind(prefix, 0), 0u) << note;
    EXPECT_TRUE(std::filesystem::is_regular_file(note.substr(std::string("screenshot: ").size()))) << note;
  }
  // The probe asks once; a browser rendering the page asks again.
  EXPECT_EQ(server.count("GET", "/missing.js"), browser ? 2u : 1u);
  // The screenshot folder of the data directory exists, private.
  struct stat st {};
  ASSERT_EQ(::stat((home / "data/com.brindlecot.code/artifacts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The App memory card against the proportional sizes the kernel gives for the program and
// its WebKit helpers: each page the processes share (the WebKit and GTK libraries) counts
// once, where their resident sizes count it in every process.
TEST(VerifyEndToEnd, TheMemoryCardCountsEachSharedPageOnce) {
  test::TempDir home;
  VerifySession s(home.path());
  ASSERT_TRUE(s.app().started()) << s.app().failure();
  ASSERT_TRUE(s.pass_legal_gate());
  const pid_t program = test::app_pid(s.driver_pid());
  ASSERT_GT(program, 0);
  s.run("document.querySelector('.settings-button').click();");
  ASSERT_TRUE(s.wait("[...document.querySelectorAll('.section-list button')].some((b) => b.textContent.trim() === 'Dev servers')"));
  s.run("clickText('Dev servers', document.querySelector('.section-list'));");
  // The card measures as the section opens; the kernel's figures are read right after.
  const std::string total = "byLabel('App memory').querySelector('.memory-report strong')";
  ASSERT_TRUE(s.wait(total + ".textContent.endsWith(' MB total')"));
  const std::vector<test::ProcessMemory> tree = test::process_tree_memory(program, "WebKit");
  const std::string card = s.run("return " + total + ".textContent;").get<std::string>();
  const double card_mb = std::stod(card);
  double pss_mb = 0, rss_mb = 0;
  std::string listed;
  for (const auto& p : tree) {
    pss_mb += static_cast<double>(p.pss_kb) / 1024.0;
    rss_mb += static_cast<double>(p.rss_kb) / 1024.0;
    listed += p.comm + " " + std::to_string(p.pss_kb) + " kB Pss, " + std::to_string(p.rss_kb) + " kB RSS\n";
  }
  ASSERT_GE(tree.size(), 2u) << listed;
  const Json detail = s.run("return byLabel('App memory').querySelector('.memory-report p').textContent;");
  EXPECT_NE(detail.get<std::string>().find("(" + std::to_string(tree.size() - 1) + " process"), std::string::npos)
      << detail << "\n" << listed;
  EXPECT_NEAR(card_mb, pss_mb, std::max(10.0, 0.1 * pss_mb)) << card << "\n" << listed;
  EXPECT_LT(card_mb, rss_mb * 0.85) << "shared pages counted in each process: " << card << "\n" << listed;
}

}  // namespace
}  // namespace bv
#endif

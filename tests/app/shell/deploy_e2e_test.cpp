// End to end: the real program with Brave Search and Vercel pointed at a stand-in on
// 127.0.0.1. Settings save, test and delete both credentials in the desktop's credential
// store (a keyring in a private session bus), a real folder's preview plan is deployed to
// the stand-in until it is live, and quitting while uploads stall ends the program.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "fake_browser.hpp"
#include "fakes/scripted_server.hpp"
#include "program_process.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

using fake::Reply;

// The tail WXYZ comes back in the keyring test as last4 and after the dots in the settings line,
// so a new tail has to be changed in those expectations too.
const std::string kDeployKey = std::string("BSA") + "-e2e-" + std::string(15, 'k') + "WXYZ";
const std::string kDeployToken = std::string("vt") + "-e2e-" + std::string(20, 't') + "Q1w2";

using test::output_of;

using test::app_pid;

// The program with both services on the stand-in; `token_env` also sets VERCEL_TOKEN.
class Services : public ::testing::Test {
protected:
  // Both base URLs point at the fixture's own server, and the data and config homes come from the
  // fixture's browser object. The result is handed to WebDriver, so it has to be complete before
  // the driver is built.
  std::vector<std::string> environment(bool token_env) {
    std::vector<std::string> env = {"XDG_DATA_HOME=" + browser.data_home().string(),
                                    "XDG_CONFIG_HOME=" + browser.config_home().string(),
                                    "BRINDLECOT_BRAVE_API_BASE=" + server.base_url(),
                                    "BRINDLECOT_VERCEL_API_BASE=" + server.base_url()};
    if (token_env) env.push_back("VERCEL_TOKEN=" + kDeployToken);
    return env;
  }
  // Unwraps a successful reply. An error reply records a failure and yields null, and the test
  // carries on. A command that succeeds with null looks the same to the caller, so only the
  // expectation in here tells the two apart.
  Json ok(const Json& reply) {
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    return reply.value("ok", Json());
  }

  // Declared ahead of browser, which is built from its path; members are initialised in
  // declaration order and destroyed in reverse.
  test::TempDir tmp;
  fake::ScriptedServer server;
  test::FakeBrowser browser{tmp.path()};
};

TEST_F(Services, SettingsSaveTestAndDeleteBothCredentialsInTheKeyring) {
  if (std::system("command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null && "
                  "command -v secret-tool >/dev/null") != 0)
    GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon or secret-tool is not installed";
  // The variable separates two runs of this same test. The outer run finds it unset, starts the
  // inner one and takes its exit status as the result; the inner run finds it set and goes on to
  // the real checks. The filter in the script repeats the test's name, so renaming the test means
  // changing it there too.
  if (!std::getenv("BV_E2E_KEYRING_SESSION")) {
    // Runs again in a session bus of its own with an unlocked keyring.
    const std::string script =
        std::string("export BV_E2E_KEYRING_SESSION=1 HOME=$(mktemp -d); export XDG_DATA_HOME=$HOME/.local/share; ") +
        "printf pw | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null; " +
        "exec \"$0\" --gtest_filter=Services.SettingsSaveTestAndDeleteBothCredentialsInTheKeyring";
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    // The single quotes leave $HOME, $(mktemp -d) and $0 for the inner shell, so the script itself
    // must not contain a single quote. The path after it becomes $0, which the script executes.
    // The $$ in the log name lies outside the quotes and is expanded by the outer shell.
    const std::string command = "dbus-run-session -- sh -c '" + script + "' " + exe + " >/tmp/bv-e2e-keyring-$$.log 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << "see /tmp/bv-e2e-keyring-*.log";
    return;
  }
  // No token is passed in the environment here, so the one checked below is the one saved through
  // vercel_token_set.
  test::WebDriver driver{environment(false)};
  test::AppSession app{driver, BV_APP_BINARY};
  ASSERT_TRUE(app.started()) << app.failure();

  server.on("GET", "/res/v1/web/search", [](const fake::Recorded&) {
    return Reply::json({{"web", {{"results", Json::array({{{"title", "Hit"}, {"url", "https://h.example/"}}})}}}});
  });
  server.on("GET", "/v2/user", [](const fake::Recorded&) { return Reply::json({{"user", {{"id", "u1"}}}}); });

  // Compared as text, so the order of the fields counts as well as their values.
  EXPECT_EQ(ok(app.invoke("brave_key_set", {{"key", kDeployKey}})).dump(),
            R"({"configured":true,"source":"keychain","last4":"WXYZ"})");
  EXPECT_EQ(ok(app.invoke("brave_key_test"))["resultCount"], 1);
  EXPECT_EQ(ok(app.invoke("web_search_status"))["provider"], "Brave Search");
  EXPECT_EQ(ok(app.invoke("vercel_token_set", {{"token", kDeployToken}}))["last4"], "Q1w2");
  EXPECT_EQ(ok(app.invoke("vercel_token_test"))["ok"], true);
  // Read back with a separate tool, which shows that the secrets reached the keyring and not just
  // the program's memory.
  EXPECT_EQ(output_of("secret-tool lookup service 'Brindlecot Vuzi' account brave-search-api-key"), kDeployKey);
  EXPECT_EQ(output_of("secret-tool lookup service 'Brindlecot Vuzi' account vercel-token"), kDeployToken);
  // Has to stay ahead of the refused key below, which is a different value.
  for (const auto& r : server.requests("GET", "/res/v1/web/search")) EXPECT_EQ(r.header("X-Subscription-Token"), kDeployKey);

  // The settings section reads the stored key.
  app.wait_for("return document.querySelector('.legal-gate input[type=checkbox]') ? true : null;");
  app.script("document.querySelector('.legal-gate input[type=checkbox]').click();");
  app.wait_for("return document.querySelector('.legal-gate button.primary').disabled ? null : true;");
  app.script("document.querySelector('.legal-gate button.primary').click();");
  app.wait_for("return document.querySelector('.settings-button') ? true : null;");
  app.script("document.querySelector('.settings-button').click();");
  // The poll also does the click: it gives null until the Agent button exists, then clicks it and
  // returns true, which ends the polling.
  app.wait_for("const b = [...document.querySelectorAll('.section-list button')].find((e) => e.textContent.trim() === 'Agent');"
               "if (!b) return null; b.click(); return true;");
  EXPECT_EQ(app.wait_for("const s = document.querySelector('[aria-label=\"Current provider\"]');"
                         "return s && s.textContent.includes('••••') ? s.textContent : null;"),
            "Brave Search (credential store) ••••WXYZ");
  EXPECT_EQ(app.wait_for("const s = document.querySelector('[aria-label=\"Token status\"]');"
                         "return s && s.textContent.includes('••••') ? s.textContent : null;"),
            "Vercel token (credential store) ••••Q1w2");

  // A refused key changes nothing; deleting leaves neither in the store.
  server.queue("GET", "/res/v1/web/search", Reply::status_only(401));
  // The queued 401 answers this attempt in place of the standing handler, and the lookup that
  // follows must still find the first key.
  EXPECT_EQ(app.invoke("brave_key_set", {{"key", std::string(25, 'n')}})["err"],
            "Brave Search API key is invalid or unauthorized (HTTP 401/403)");
  EXPECT_EQ(output_of("secret-tool lookup service 'Brindlecot Vuzi' account brave-search-api-key"), kDeployKey);
  EXPECT_EQ(ok(app.invoke("brave_key_delete")), nullptr);
  EXPECT_EQ(ok(app.invoke("vercel_token_delete")), nullptr);
  EXPECT_EQ(ok(app.invoke("brave_key_status"))["source"], "none");
  EXPECT_EQ(ok(app.invoke("vercel_token_status"))["source"], "none");
  EXPECT_EQ(output_of("secret-tool lookup service 'Brindlecot Vuzi' account vercel-token"), "");
}

TEST_F(Services, ARealFolderIsDeployedToTheStandInUntilLive) {
  test::WebDriver driver{environment(true)};
  test::AppSession app{driver, BV_APP_BINARY};
  ASSERT_TRUE(app.started()) << app.failure();
  tmp.write("site/index.html", "<h1>Hello</h1>");
  tmp.write("site/app.js", "console.log('hi')");
  tmp.write("site/.env", "TOKEN=1");
  // The folder must already exist for canonical to resolve it, so the files are written first.
  const std::string ws = std::filesystem::canonical(tmp / "site").string();
  ASSERT_TRUE(app.invoke("add_access_folder", {{"path", ws}}).contains("ok"));

  server.on("POST", "/v2/files", [](const fake::Recorded&) { return Reply::json(Json::object()); });
  server.queue("POST", "/v13/deployments", Reply::json({{"id", "dpl_e2e"}, {"url", "site-e2e.vercel.app"}}));
  server.on("GET", "/v13/deployments/dpl_e2e", [](const fake::Recorded&) {
    return Reply::json({{"readyState", "READY"}, {"url", "site-e2e.vercel.app"}});
  });
  const Json plan = ok(app.invoke("vercel_prepare_preview", {{"workspacePath", ws}}));
  // Three files were written and .env is left out, which leaves index.html and app.js; the upload
  // count below is 2 for the same reason.
  ASSERT_EQ(plan["files"].size(), 2u);
  EXPECT_EQ(plan["excluded"][0]["path"], ".env");
  EXPECT_EQ(plan["tokenConfigured"], true);
  const Json result = ok(app.invoke("vercel_deploy_preview", {{"planId", plan["id"]}}));
  EXPECT_EQ(result["state"], "READY");
  EXPECT_EQ(result["url"], "https://site-e2e.vercel.app");
  EXPECT_EQ(server.count("POST", "/v2/files"), 2u);
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer " + kDeployToken);
  // A plan can be deployed once; the same id is refused the second time.
  EXPECT_EQ(app.invoke("vercel_deploy_preview", {{"planId", plan["id"]}})["err"],
            "Unknown or already used deployment plan");
}

TEST_F(Services, SigtermWhileUploadsStallEndsTheProgramWithinTwoSeconds) {
  test::WebDriver driver{environment(true)};
  test::AppSession app{driver, BV_APP_BINARY};
  ASSERT_TRUE(app.started()) << app.failure();
  tmp.write("site/a.txt", "a");
  tmp.write("site/b.txt", "b");
  const std::string ws = std::filesystem::canonical(tmp / "site").string();
  ASSERT_TRUE(app.invoke("add_access_folder", {{"path", ws}}).contains("ok"));
  server.on("POST", "/v2/files", [](const fake::Recorded&) { return Reply::never_answer(); });
  const Json plan = ok(app.invoke("vercel_prepare_preview", {{"workspacePath", ws}}));
  // The script calls done without waiting for the deployment. Waiting would block the test here,
  // since the uploads get no answer.
  app.async_script("window.__BVZ__.invoke('vercel_deploy_preview', { planId: arguments[0] }).catch(() => {}); done(null);",
                   Json::array({plan["id"]}));
  // Both uploads must have arrived before the signal, so that the program is stopped in the middle
  // of them.
  ASSERT_TRUE(server.wait_for("POST", "/v2/files", 2));
  const pid_t pid = app_pid(driver.pid());
  // A pid of 0 or -1 would make kill signal the test's own process group or every process it may
  // reach.
  ASSERT_GT(pid, 0);
  test::EndWatch end(pid);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(end.wait());
  EXPECT_LT(end.own(), std::chrono::seconds(2)) << end.describe();
  // Released only after the end has been measured, so the uploads are still unanswered while the
  // program shuts down.
  server.release_stalls();
}

}  // namespace
}  // namespace bv
#endif

// End to end: the application's own update in a real installed program. A program built
// with a release key and an endpoint of its own (never the default build) is installed by
// `cmake --install` into a temporary prefix; the HTTPS fake on its fixed loopback port
// announces a signed higher release; "Install and restart" in the launch banner installs
// it, and the program that comes back runs from versions/{new} and answers its page.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app_fixture.hpp"
#include "fakes/scripted_server.hpp"
#include "platform/release_world.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_UPDATE_E2E_DIR
namespace bv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Processes running exactly `program`.
std::vector<pid_t> running(const fs::path& program) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) == program && !ec) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(AppUpdateEndToEnd, InstallAndRestartFromTheLaunchBanner) {
  test::TempDir tmp;
  const fs::path dir = BV_UPDATE_E2E_DIR;
  const fake::TlsFiles tls{(dir / "cert.pem").string(), (dir / "key.pem").string()};
  std::unique_ptr<fake::ScriptedServer> server;
  try {
    server = std::make_unique<fake::ScriptedServer>(tls, BV_UPDATE_E2E_PORT);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port " << BV_UPDATE_E2E_PORT << " is taken";
  }

  const fs::path prefix = tmp / "prefix";
  const std::string install = "cmake --install '" + std::string(BV_BUILD_DIR) +
                              "' --component updater_e2e --prefix '" + prefix.string() + "' >/dev/null";
  ASSERT_EQ(std::system(install.c_str()), 0);
  const fs::path root = prefix / "lib/brindlecot-vuzi";
  const fs::path installed = root / "versions" / BV_APP_VERSION / "bin/brindlecot-vuzi";
  ASSERT_EQ(fs::canonical(prefix / "bin/brindlecot-vuzi"), fs::canonical(installed));

  // Release 99.0.0: this program again, in a version folder of its own.
  const std::string bundle = test::release_tar_gz({
      {"bin/", "", AE_IFDIR, 0755},
      {"bin/brindlecot-vuzi", test::read_file(dir / "bin/brindlecot-vuzi"), AE_IFREG, 0755},
  });
  // Copies: the program may still ask after a failed assertion has freed this test's locals.
  server->on("GET", "/bundles/99.0.0.tar.gz",
             [bundle](const fake::Recorded&) { return fake::Reply::text(bundle, 200, "application/gzip"); });
  test::ReleaseFields release;
  release.version = "99.0.0";
  release.notes = "The end-to-end release.";
  release.target = BV_UPDATE_TARGET;
  release.url = server->base_url() + "/bundles/99.0.0.tar.gz";
  release.size = bundle.size();
  release.sha256 = hash::sha256_hex(bundle);
  const test::ReleaseKey key(test::ReleaseKey::Existing{}, dir / "release.pub", dir / "release.key");
  const std::string manifest = test::manifest_of(release.text(), key.sign(release.text()));
  server->on("GET", "/releases/latest.json",
             [manifest](const fake::Recorded&) { return fake::Reply::text(manifest, 200, "application/json"); });

  const fs::path next = root / "versions/99.0.0/bin/brindlecot-vuzi";
  std::vector<pid_t> restarted;
  {
    auto driver = test::driver_with_homes_in(tmp / "homes");
    ASSERT_TRUE(driver->started());
    test::AppSession app(*driver, (prefix / "bin/brindlecot-vuzi").string());
    ASSERT_TRUE(app.started()) << app.failure();

    const Json found = app.invoke("check_app_update");
    ASSERT_TRUE(found.contains("ok")) << found.dump();
    EXPECT_EQ(found["ok"]["version"], "99.0.0");
    EXPECT_EQ(found["ok"]["currentVersion"], BV_APP_VERSION);
    EXPECT_EQ(found["ok"]["notes"], "The end-to-end release.");

    // The launch check is on; the page starts again and offers the release.
    Json settings = app.invoke("get_engine_settings")["ok"];
    settings["checkAppUpdatesAutomatically"] = true;
    ASSERT_TRUE(app.invoke("save_engine_settings", {{"next", settings}}).contains("ok"));
    ASSERT_TRUE(app.click(".legal-gate-card input[type=checkbox]"));
    ASSERT_TRUE(app.click(".legal-gate-card button.primary"));
    ASSERT_EQ(app.wait_for("return document.querySelector('.legal-gate') ? null : true;"), true);
    app.request("POST", "/refresh");
    ASSERT_TRUE(app.text_is(".update-banner strong", "Brindlecot Vuzi 99.0.0 is ready"));
    const std::size_t asked = server->count("GET", "/releases/latest.json");
    ASSERT_TRUE(app.click_button("Install and restart"));

    // The program execs the new version in place; its page checks again at start.
    for (int i = 0; i < 300 && restarted.empty(); ++i) {
      std::this_thread::sleep_for(100ms);
      restarted = running(next);
    }
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_EQ(fs::read_symlink(root / "current"), "versions/99.0.0");
    EXPECT_TRUE(fs::exists(installed)) << "the previous version is kept";
    EXPECT_EQ(server->count("GET", "/bundles/99.0.0.tar.gz"), 1u);
    EXPECT_TRUE(server->wait_for("GET", "/releases/latest.json", asked + 2, 30s))
        << "the restarted program's page never called check_app_update";
    EXPECT_EQ(running(next), restarted);
  }
  for (pid_t pid : running(next)) ::kill(pid, SIGTERM);
  for (pid_t pid : restarted) EXPECT_TRUE(test::ended_within(pid, 60s));
}

}  // namespace
}  // namespace bv
#endif

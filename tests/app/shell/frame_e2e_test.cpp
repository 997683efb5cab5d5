// End to end through the interface: WebKitWebDriver drives the real program; a workspace
// chosen in the settings becomes a project that is still listed after a restart.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/test_support.hpp"

extern char** environ;

#ifdef BV_APP_BINARY
namespace bv {
namespace {

int unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// One WebKitWebDriver process; each session starts the program afresh.
class WebDriver {
public:
  WebDriver(const std::vector<std::string>& env) : port_(unused_port()), http_("127.0.0.1", port_) {
    http_.set_read_timeout(60, 0);
    std::string port_arg = "--port=" + std::to_string(port_);
    char* argv[] = {const_cast<char*>("WebKitWebDriver"), port_arg.data(), nullptr};
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "WebKitWebDriver", nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      if (auto r = http_.Get("/status"); r && r->status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~WebDriver() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

  Json send(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    httplib::Result r = method == "GET"      ? http_.Get(path)
                        : method == "DELETE" ? http_.Delete(path)
                                             : http_.Post(path, body.dump(), "application/json");
    if (!r) return Json{{"value", {{"error", httplib::to_string(r.error())}}}};
    return Json::parse(r->body, nullptr, false);
  }

private:
  int port_;
  pid_t pid_ = -1;
  httplib::Client http_;
};

// One run of the program under automation.
class AppSession {
public:
  explicit AppSession(WebDriver& driver) : driver_(driver) {
    Json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions",
                      {{"binary", BV_APP_BINARY}, {"args", Json::array({"--automation"})}}}}}}}};
    Json created = driver_.send("POST", "/session", caps);
    if (created["value"].contains("sessionId")) path_ = "/session/" + created["value"]["sessionId"].get<std::string>();
  }
  ~AppSession() {
    if (!path_.empty()) driver_.send("DELETE", path_);
  }
  bool started() const { return !path_.empty(); }

  Json script(const std::string& body, const Json& args = Json::array()) {
    return driver_.send("POST", path_ + "/execute/sync", {{"script", body}, {"args", args}})["value"];
  }

  // Waits until the script returns something other than null (at most 20 s).
  Json wait_for(const std::string& body, const Json& args = Json::array()) {
    for (int i = 0; i < 200; ++i) {
      Json v = script(body, args);
      if (!v.is_null() && !(v.is_object() && v.contains("error"))) return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
  }

  // The element matching a CSS selector, waiting for it to appear; empty when it never does.
  std::string element(const std::string& css) {
    for (int i = 0; i < 200; ++i) {
      Json v = driver_.send("POST", path_ + "/element", {{"using", "css selector"}, {"value", css}})["value"];
      if (v.is_object() && !v.contains("error") && !v.empty()) return v.begin().value().get<std::string>();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }

  bool click(const std::string& css) {
    std::string id = element(css);
    return !id.empty() && driver_.send("POST", path_ + "/element/" + id + "/click")["value"].is_null();
  }

  bool type(const std::string& css, const std::string& text) {
    std::string id = element(css);
    return !id.empty() &&
           driver_.send("POST", path_ + "/element/" + id + "/value", {{"text", text}})["value"].is_null();
  }

private:
  WebDriver& driver_;
  std::string path_;
};

// The project buttons of the sidebar as "name|workspace path" pairs, or null while there are none.
constexpr const char* kProjects =
    "const rows = [...document.querySelectorAll('.project-row .row-open')];"
    "return rows.length ? rows.map((b) => b.textContent.replace(/^▣ /, '') + '|' + b.title) : null;";

TEST(InterfaceEndToEnd, ChosenWorkspaceIsSavedAsAProjectAcrossARestart) {
  test::TempDir tmp;
  auto workspace = tmp / "work/site";
  std::filesystem::create_directories(workspace);
  std::filesystem::create_directories(tmp / "data");
  std::filesystem::create_directories(tmp / "config");
  WebDriver driver({"XDG_DATA_HOME=" + (tmp / "data").string(), "XDG_CONFIG_HOME=" + (tmp / "config").string()});
  ASSERT_TRUE(driver.started());
  std::string canonical = std::filesystem::canonical(workspace).string();

  {
    AppSession app(driver);
    ASSERT_TRUE(app.started());
    // First start: the legal gate, then the frame behind it.
    ASSERT_TRUE(app.click(".legal-gate-card input[type=checkbox]"));
    ASSERT_TRUE(app.click(".legal-gate-card button.primary"));
    EXPECT_EQ(app.wait_for("return document.querySelector('.legal-gate') ? null : true;"), true);
    EXPECT_EQ(app.script(kProjects), nullptr);

    ASSERT_TRUE(app.click(".settings-button"));
    ASSERT_TRUE(app.type("input[placeholder='Choose or enter a folder']", workspace.string()));
    ASSERT_TRUE(app.click("button[aria-label='Close settings']"));
    EXPECT_EQ(app.wait_for("const l = document.querySelector('.workspace-line');"
                           "return l && l.textContent.startsWith('site') ? l.title : null;"),
              workspace.string());

    ASSERT_TRUE(app.click("button[title='Create project']"));
    ASSERT_TRUE(app.type(".new-project input", "Site"));
    ASSERT_TRUE(app.click(".new-project button[type=submit]"));
    EXPECT_EQ(app.wait_for(kProjects), (Json::array({"Site|" + canonical})));
    EXPECT_EQ(app.script("return document.querySelector('.new-task').textContent;"), "+ New task in project");
  }

  {
    AppSession app(driver);
    ASSERT_TRUE(app.started());
    EXPECT_EQ(app.wait_for(kProjects), (Json::array({"Site|" + canonical})));
    EXPECT_EQ(app.script("return document.querySelector('.legal-gate') === null;"), true);
    // Selecting the project makes its folder the active workspace again.
    ASSERT_TRUE(app.click(".project-row .row-open"));
    EXPECT_EQ(app.wait_for("const l = document.querySelector('.workspace-line');"
                           "return l && l.title ? l.title : null;"),
              canonical);
  }
}

}  // namespace
}  // namespace bv
#endif

// End to end: WebKitWebDriver drives the real program (started with --automation).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/json.hpp"
#include "fake_browser.hpp"
#include "fakes/fake_ollama.hpp"
#include "fakes/fake_openai.hpp"
#include "support/test_support.hpp"

extern char** environ;

#ifdef BV_APP_BINARY
namespace bv {
namespace {

int free_port() {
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

class Driver {
public:
  Driver(int port, const std::vector<std::string>& env) : client_("127.0.0.1", port) {
    client_.set_read_timeout(60, 0);
    std::vector<std::string> args{"WebKitWebDriver", "--port=" + std::to_string(port)};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    for (auto& v : env) vars.push_back(v);
    for (auto& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "WebKitWebDriver", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      if (auto r = client_.Get("/status"); r && r->status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~Driver() {
    // A test that ends early (a skip or a failed assertion) still closes its session, so the
    // driver can stop the program instead of waiting for it.
    if (!session_.empty()) client_.Delete("/session/" + session_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

  Json request(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    httplib::Result r = method == "GET"      ? client_.Get(path)
                        : method == "DELETE" ? client_.Delete(path)
                                             : client_.Post(path, body.dump(), "application/json");
    if (!r) return Json{{"transport", httplib::to_string(r.error())}};
    Json answer = Json::parse(r->body, nullptr, false);
    if (method == "POST" && path == "/session" && answer.is_object() && answer.contains("value") &&
        answer["value"].is_object() && answer["value"].contains("sessionId")) {
      session_ = answer["value"]["sessionId"].get<std::string>();
    } else if (method == "DELETE" && path == "/session/" + session_) {
      session_.clear();
    }
    return answer;
  }

private:
  httplib::Client client_;
  pid_t pid_ = -1;
  std::string session_;
};

TEST(EndToEnd, DriverRunsThePageAgainstTheRealBackend) {
  test::TempDir tmp;
  test::FakeBrowser browser(tmp.path());
  Driver driver(free_port(), {"XDG_DATA_HOME=" + browser.data_home().string(),
                              "XDG_CONFIG_HOME=" + browser.config_home().string()});
  ASSERT_TRUE(driver.started());

  Json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"webkitgtk:browserOptions", {{"binary", BV_APP_BINARY}, {"args", Json::array({"--automation"})}}}}}}}};
  Json session = driver.request("POST", "/session", caps);
  ASSERT_TRUE(session["value"].contains("sessionId")) << session.dump();
  std::string s = "/session/" + session["value"]["sessionId"].get<std::string>();

  EXPECT_EQ(driver.request("GET", s + "/title")["value"], "Brindlecot Vuzi");
  EXPECT_EQ(driver.request("GET", s + "/url")["value"], "bvz://localhost/index.html");
  Json rect = driver.request("GET", s + "/window/rect")["value"];
  EXPECT_EQ(rect["width"], 1200) << rect.dump();
  EXPECT_EQ(rect["height"], 800) << rect.dump();

  auto invoke = [&](const std::string& name, const Json& args) {
    Json body = {{"script", "const done = arguments[arguments.length - 1];"
                            "window.__BVZ__.invoke(arguments[0], arguments[1]).then("
                            "(v) => done({ ok: v }), (e) => done({ err: e }));"},
                 {"args", Json::array({name, args})}};
    return driver.request("POST", s + "/execute/async", body)["value"];
  };
  EXPECT_EQ(driver.request("POST", s + "/execute/sync",
                           Json{{"script", "return typeof window.__BVZ__;"}, {"args", Json::array()}})["value"],
            "object");
  EXPECT_EQ(invoke("open_external_url", {{"url", "http://example.com/docs"}}),
            (Json{{"err", "Only HTTPS links without embedded credentials can be opened"}}));
  EXPECT_EQ(invoke("open_external_url", {{"url", "  HTTPS://Example.com/docs"}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(browser.opened(1), "https://example.com/docs\n");
  EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", "https://example.com/"}}),
            (Json{{"err", "Command plugin:opener|open_url not allowed by ACL"}}));
  EXPECT_EQ(invoke("no_such_command_x", Json::object()), (Json{{"err", "Command no_such_command_x not found"}}));
  // The setup hook opened the engine database in the private data directory.
  Json settings = invoke("get_engine_settings", Json::object());
  EXPECT_TRUE(settings.contains("ok") && settings["ok"].is_object()) << settings.dump();
  auto data_dir = browser.data_home() / "com.brindlecot.code";
  EXPECT_EQ(std::filesystem::status(data_dir).permissions(), std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::exists(data_dir / "sessions.sqlite3"));

  driver.request("DELETE", s);
}

// The model commands from the page, against a fake local model server on its fixed port.
TEST(EndToEnd, ModelCommandsAgainstAFakeModelServer) {
  test::TempDir tmp;
  test::FakeBrowser browser(tmp.path());
  Driver driver(free_port(), {"XDG_DATA_HOME=" + browser.data_home().string(),
                              "XDG_CONFIG_HOME=" + browser.config_home().string()});
  ASSERT_TRUE(driver.started());
  Json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"webkitgtk:browserOptions", {{"binary", BV_APP_BINARY}, {"args", Json::array({"--automation"})}}}}}}}};
  Json session = driver.request("POST", "/session", caps);
  ASSERT_TRUE(session["value"].contains("sessionId")) << session.dump();
  std::string s = "/session/" + session["value"]["sessionId"].get<std::string>();

  // Runs a page script that ends by calling done(value).
  auto page = [&](const std::string& script, const Json& args = Json::array()) {
    Json body = {{"script", "const done = arguments[arguments.length - 1];" + script}, {"args", args}};
    return driver.request("POST", s + "/execute/async", body)["value"];
  };
  auto invoke = [&](const std::string& name, const Json& args = Json::object()) {
    return page("window.__BVZ__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v }), (e) => done({ err: e }));",
                Json::array({name, args}));
  };
  // Starts a download whose progress the page collects; `await_pull` waits for its end.
  auto start_pull = [&](const std::string& model) {
    page("const ch = new window.__BVZ__.Channel(); const msgs = []; ch.onmessage = (m) => msgs.push(m);"
         "window.__pull = window.__BVZ__.invoke('pull_model', { modelName: arguments[0], onProgress: ch })"
         ".then((v) => ({ ok: v, msgs }), (e) => ({ err: e, msgs })); done(null);",
         Json::array({model}));
  };
  auto await_pull = [&] { return page("window.__pull.then(done);"); };

  // Nothing listens on the model server's port yet (unless something else holds it).
  Json status = invoke("provider_status");
  if (status["ok"]["available"] == true) GTEST_SKIP() << "a model server already runs on 127.0.0.1:11434";
  EXPECT_EQ(status["ok"]["provider"], "ollama");
  EXPECT_EQ(status["ok"]["detail"], "Ollama is not running on localhost");

  std::unique_ptr<fake::FakeOllama> server;
  try {
    server = std::make_unique<fake::FakeOllama>(11434);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port 11434 is taken";
  }
  server->add_model("gemma3:4b");
  EXPECT_EQ(invoke("provider_status")["ok"]["available"], true);
  Json listed = invoke("list_models");
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["ok"][0]["name"], "gemma3:4b");

  start_pull("gpt-oss:20b");
  Json pulled = await_pull();
  EXPECT_EQ(pulled["ok"], nullptr) << pulled.dump();
  ASSERT_EQ(pulled["msgs"].size(), 4u) << pulled.dump();
  EXPECT_EQ(pulled["msgs"][1]["completed"], 500);
  EXPECT_EQ(pulled["msgs"][1]["total"], 1000);
  EXPECT_EQ(pulled["msgs"][3]["status"], "success");

  server->queue("POST", "/api/pull", fake::Reply::stream().chunk(fake::FakeOllama::line({{"status", "pulling manifest"}})).stall());
  start_pull("qwen2.5-coder:3b");
  ASSERT_TRUE(server->wait_for("POST", "/api/pull", 2));
  EXPECT_EQ(invoke("cancel_model_download"), (Json{{"ok", true}}));
  Json cancelled = await_pull();
  EXPECT_EQ(cancelled["err"], "Model download canceled") << cancelled.dump();

  EXPECT_EQ(invoke("warm_model", {{"modelName", "gemma3:4b"}}), (Json{{"ok", nullptr}}));
  Json tested = invoke("test_model", {{"modelName", "gemma3:4b"}});
  EXPECT_EQ(tested["ok"]["ok"], true) << tested.dump();
  EXPECT_EQ(tested["ok"]["response"], "OK");
  EXPECT_EQ(invoke("unload_model", {{"model", "gemma3:4b"}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("model_catalog")["ok"].size(), 8u);

  driver.request("DELETE", s);
}

// Model routing from the page: profiles configured from the fake server's models, and
// an OpenAI-compatible endpoint on loopback listed and checked.
TEST(EndToEnd, RoutingCommandsFromThePage) {
  test::TempDir tmp;
  test::FakeBrowser browser(tmp.path());
  Driver driver(free_port(), {"XDG_DATA_HOME=" + browser.data_home().string(),
                              "XDG_CONFIG_HOME=" + browser.config_home().string()});
  ASSERT_TRUE(driver.started());
  Json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"webkitgtk:browserOptions", {{"binary", BV_APP_BINARY}, {"args", Json::array({"--automation"})}}}}}}}};
  Json session = driver.request("POST", "/session", caps);
  ASSERT_TRUE(session["value"].contains("sessionId")) << session.dump();
  std::string s = "/session/" + session["value"]["sessionId"].get<std::string>();
  auto invoke = [&](const std::string& name, const Json& args = Json::object()) {
    Json body = {{"script", "const done = arguments[arguments.length - 1];"
                            "window.__BVZ__.invoke(arguments[0], arguments[1]).then("
                            "(v) => done({ ok: v }), (e) => done({ err: e }));"},
                 {"args", Json::array({name, args})}};
    return driver.request("POST", s + "/execute/async", body)["value"];
  };

  if (invoke("provider_status")["ok"]["available"] == true) GTEST_SKIP() << "a model server already runs on 127.0.0.1:11434";
  std::unique_ptr<fake::FakeOllama> server;
  try {
    server = std::make_unique<fake::FakeOllama>(11434);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port 11434 is taken";
  }
  server->add_model("qwen2.5-coder:7b");
  server->add_model("gpt-oss:20b");
  server->add_model("nomic-embed-text");

  Json configured = invoke("auto_configure_profiles");
  ASSERT_EQ(configured["ok"].size(), 2u) << configured.dump();
  EXPECT_EQ(configured["ok"][0]["role"], "fast");
  EXPECT_EQ(configured["ok"][0]["model"], "qwen2.5-coder:7b");
  EXPECT_EQ(configured["ok"][1]["role"], "smart");
  EXPECT_EQ(configured["ok"][1]["model"], "gpt-oss:20b");
  EXPECT_EQ(invoke("list_model_profiles")["ok"], configured["ok"]);
  Json resources = invoke("system_resources");
  EXPECT_GT(resources["ok"]["totalMb"].get<std::uint64_t>(), 0u) << resources.dump();

  fake::FakeOpenAi api;
  api.set_model_ids({"local-a", "local-b"});
  Json endpoint = {{"providerId", "openai-compatible"}, {"baseUrl", api.base_url() + "/v1"}};
  Json listed = invoke("list_provider_models", endpoint);
  ASSERT_EQ(listed["ok"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["ok"][1]["id"], "local-b");
  Json health = invoke("provider_health", endpoint);
  EXPECT_EQ(health["ok"]["health"]["detail"], "2 models available") << health.dump();
  EXPECT_EQ(health["ok"]["capabilities"]["jsonMode"], true);
  EXPECT_EQ(invoke("list_provider_models", {{"providerId", "openai-compatible"}, {"baseUrl", "https://api.example.com"}})["err"],
            "Only local providers are allowed. Enable external AI providers in Settings to use a remote endpoint.");

  driver.request("DELETE", s);
}

}  // namespace
}  // namespace bv
#endif

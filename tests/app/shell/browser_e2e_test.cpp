// End to end: the browser panel in the real program, driven through the page bridge, and
// the agent's screenshot waiting for the user's site decision. The "other site" is this
// machine's server reached through its IPv4-mapped IPv6 address, which is not a loopback
// name, so it asks like any site would without any traffic leaving the machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app_fixture.hpp"
#include "core/json.hpp"
#include "fakes/fake_ollama.hpp"
#include "program_process.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

using namespace std::chrono_literals;
using test::tool_line;

using test::say_line;

// A small site on 127.0.0.1 for the panel.
class Site {
public:
  // The port is bound before the thread starts, so port() is valid as soon as the constructor
  // returns. The title "Panel page" is what the tests wait for.
  Site() {
    server_.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>Panel page</title><body style=\"background:#0a0\">hello</body>",
                      "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Site() {
    // listen_after_bind returns only after stop, so stop must come before the join; destroying a
    // thread that is still joinable would end the process.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Whether this machine reaches 127.0.0.1 through ::ffff:127.0.0.1 (IPv6 may be off).
bool mapped_address_reaches(int port) {
  // Tries a real connection, since a machine can offer IPv6 sockets and still not reach mapped
  // addresses. Failing to create the socket counts as unreachable.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

using test::app_pid;

// Adds the panel steps shared by the agent tests. In a browser_status answer, element 0 is the
// panel's state and element 1 the list of site requests waiting for a decision.
class BrowserEndToEnd : public test::AppFixture {
protected:
  // browser_status until `ready` accepts it; null when it never does.
  Json status_until(const std::function<bool(const Json&)>& ready, int seconds = 60) {
    // Asks ten times a second, so 60 seconds means 600 tries; the time the calls take comes on
    // top. An error answer counts as not ready yet.
    for (int i = 0; i < seconds * 10; ++i) {
      Json r = app.invoke("browser_status");
      if (r.contains("ok") && ready(r["ok"])) return r["ok"];
      std::this_thread::sleep_for(100ms);
    }
    return nullptr;
  }

  // Opens the site's page at its IPv4-mapped address in the panel and starts an agent task
  // whose model asks for a screenshot; returns once the site request is pending.
  Json start_screenshot_task(fake::FakeOllama& model, const Site& site) {
    // The brackets are needed around an IPv6 host in a URL, to keep its colons apart from the
    // port.
    const std::string address = "http://[::ffff:127.0.0.1]:" + std::to_string(site.port()) + "/page";
    Json opened = app.invoke("browser_open", {{"url", address}});
    EXPECT_TRUE(opened.contains("ok")) << opened.dump();
    // The page must have loaded before the task starts, so that the panel stands on the mapped
    // site when the model asks for the screenshot.
    EXPECT_FALSE(status_until([](const Json& s) { return s[0]["title"] == "Panel page"; }).is_null());
    tmp.write("ws/notes.txt", "alpha\n");
    const std::string ws = std::filesystem::canonical(tmp / "ws").string();
    EXPECT_TRUE(app.invoke("add_access_folder", {{"path", ws}}).contains("ok"));
    // The first answer asks for the screenshot; the second is given once the tool's result has
    // been sent back to the model.
    model.queue("POST", "/api/chat", fake::Reply::stream().chunk(tool_line("browser_screenshot", Json::object())));
    model.queue("POST", "/api/chat", fake::Reply::stream().chunk(say_line("Captured the page.")));
    // The task cannot end before the site decision, so its promise is kept in window.__task and
    // the script finishes at once. Waiting here would block the very calls that make the decision.
    app.async_script(
        "const ch = new window.__BVZ__.Channel(); ch.onmessage = () => {};"
        "window.__task = window.__BVZ__.invoke('run_task', { modelName: 'qwen3:8b', task: 'Take a screenshot', "
        "workspacePath: arguments[0], onProgress: ch }).then((v) => ({ ok: v }), (e) => ({ err: String(e) }));"
        "done(null);",
        Json::array({ws}));
    // Null when no request showed up in time; callers check that before they read the request.
    return status_until([](const Json& s) { return s[1].size() == 1; });
  }

  std::filesystem::path artifacts() const {
    return browser.data_home() / "com.brindlecot.code" / "artifacts";
  }
};

TEST_F(BrowserEndToEnd, PanelOpensNavigatesHidesAndClosesFromThePage) {
  Site site;
  const std::string page = "http://127.0.0.1:" + std::to_string(site.port()) + "/page";
  // The bounds are x, y, width and height: a 400 by 300 panel with its corner at (600, 100).
  Json r = app.invoke("browser_open", {{"url", page}, {"bounds", Json::array({600, 100, 400, 300})}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["open"], true);
  EXPECT_EQ(r["ok"]["canScreenshot"], true);
  // Waits for the title and for the end of loading, since a title can be known while the page is
  // still loading.
  Json s = status_until([](const Json& s) { return s[0]["title"] == "Panel page" && s[0]["loading"] == false; });
  ASSERT_FALSE(s.is_null());
  EXPECT_EQ(s[0]["url"], page);
  // A page opened by the user's own command leaves no site request behind.
  EXPECT_EQ(s[1], Json::array());

  // Hiding keeps the panel open, and browser_open without a URL shows it again.
  r = app.invoke("browser_set_visible", {{"visible", false}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["visible"], false);
  EXPECT_EQ(r["ok"]["open"], true);
  r = app.invoke("browser_open", Json::object());
  EXPECT_EQ(r["ok"]["visible"], true);
  EXPECT_TRUE(app.invoke("browser_history", {{"action", "reload"}}).contains("ok"));
  EXPECT_EQ(app.invoke("browser_history", {{"action", "sideways"}})["err"], "Unknown browser action");
  EXPECT_EQ(app.invoke("browser_open", {{"url", "bvz://localhost/index.html"}})["err"],
            "The built-in browser only opens web pages (http/https), not bvz:");

  // The user's own screenshot needs no decision and gives both a PNG data URL and a file on disk.
  r = app.invoke("browser_screenshot");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["dataUrl"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(r["ok"]["path"].get<std::string>()));

  r = app.invoke("browser_close");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["open"], false);
  // Closing clears the address, and a screenshot asked for afterwards is an error, not an empty
  // picture.
  EXPECT_EQ(r["ok"]["url"], "");
  EXPECT_EQ(app.invoke("browser_screenshot")["err"], "The browser panel is not open");
}

TEST_F(BrowserEndToEnd, AgentScreenshotWaitsForTheSiteDecision) {
  std::string why;
  auto model = fixed_port_server(why);
  if (!model) GTEST_SKIP() << why;
  model->add_model("qwen3:8b");
  Site site;
  // The site would be unreachable at the mapped address, so this is checked before the panel is
  // opened.
  if (!mapped_address_reaches(site.port())) GTEST_SKIP() << "no IPv4-mapped IPv6 on this machine";

  Json pending = start_screenshot_task(*model, site);
  ASSERT_FALSE(pending.is_null()) << "no site request appeared";
  const Json request = pending[1][0];
  EXPECT_EQ(request["origin"], "http://[::ffff:7f00:1]:" + std::to_string(site.port()));
  EXPECT_EQ(request["action"], "screenshot");
  EXPECT_EQ(request["detail"], "");
  // Nothing may be written before the user decides; the folder does not even exist yet.
  EXPECT_FALSE(std::filesystem::exists(artifacts()));

  // "approved_once" is the word the log uses, not one the command accepts. The wrong word must
  // leave the request pending, because the next call decides the same id.
  EXPECT_EQ(app.invoke("browser_site_decision", {{"id", request["id"]}, {"decision", "approved_once"}})["err"],
            "Unknown site decision");
  Json decided = app.invoke("browser_site_decision", {{"id", request["id"]}, {"decision", "once"}});
  ASSERT_TRUE(decided.contains("ok")) << decided.dump();
  // Picks up the parked promise, which can settle now that the decision is made.
  Json result = app.async_script("window.__task.then(done);");
  ASSERT_TRUE(result.contains("ok")) << result.dump();
  EXPECT_EQ(result["ok"]["answer"], "Captured the page.");
  // The second chat request carries the tool result back to the model, so the saved path must
  // appear in its body.
  const auto chats = model->requests("POST", "/api/chat");
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_NE(chats[1].body.find("Screenshot saved to " + artifacts().string()), std::string::npos) << chats[1].body;
  ASSERT_TRUE(std::filesystem::is_directory(artifacts()));
  // One approval gives exactly one file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(artifacts()), {}), 1);
  Json events = app.invoke("list_permission_events");
  ASSERT_TRUE(events.contains("ok")) << events.dump();
  // The accepted word "once" is recorded as "approved_once" in the log.
  bool logged = false;
  for (const auto& e : events["ok"])
    logged = logged || (e["kind"] == "browser_site" && e["decision"] == "approved_once");
  EXPECT_TRUE(logged) << events.dump();
}

TEST_F(BrowserEndToEnd, StopWhileWaitingForApprovalThenSigterm) {
  std::string why;
  auto model = fixed_port_server(why);
  if (!model) GTEST_SKIP() << why;
  model->add_model("qwen3:8b");
  Site site;
  if (!mapped_address_reaches(site.port())) GTEST_SKIP() << "no IPv4-mapped IPv6 on this machine";
  // The process id is taken while the program is idle; both the timed stop and the signal below
  // need it.
  const pid_t pid = app_pid(driver.pid());
  ASSERT_GT(pid, 0);

  Json pending = start_screenshot_task(*model, site);
  ASSERT_FALSE(pending.is_null()) << "no site request appeared";
  const test::TimedStop stop = test::stop_task_timed(app, pid);
  EXPECT_EQ(stop.answer, (Json{{"ok", true}})) << stop.detail;
  // The limit applies to the program's own time, without its waits for a core, so a busy machine
  // does not fail the test.
  EXPECT_LT(stop.own, 1s) << stop.detail;
  // Stopping rejects the task's promise with this text, even though the task was waiting for the
  // user and not for the model.
  EXPECT_EQ(stop.outcome, (Json{{"err", "Task stopped by user"}}));
  // The request stays for the user to answer.
  Json still = app.invoke("browser_status");
  ASSERT_TRUE(still.contains("ok")) << still.dump();
  EXPECT_EQ(still["ok"][1].size(), 1u);

  // The watch is made before the signal is sent, so the whole shutdown falls within its time.
  test::EndWatch end(pid);
  // The signal arrives with a site request still unanswered; that must not hold up the program's
  // end.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(end.wait());
  EXPECT_LT(end.own(), 2s) << end.describe();
}

}  // namespace
}  // namespace bv
#endif

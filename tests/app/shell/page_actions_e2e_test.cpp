// End to end: the agent drives a small app on 127.0.0.1 through the browser panel of the
// real program (open, read, click a button that changes the page), and a stop during a
// load that never finishes ends the task at once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app_fixture.hpp"
#include "core/json.hpp"
#include "fakes/fake_ollama.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::say_line;
using test::tool_line;

// A counter app with a button, and a page whose response never comes until the test ends.
class CounterApp {
public:
  CounterApp() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<!doctype html><html><head><meta charset="utf-8"><title>Counter</title></head><body>
<p id="count">Count: 0</p>
<button id="add">Add one</button>
<script>
  let n = 0
  document.getElementById('add').addEventListener('click', () => {
    n += 1
    document.getElementById('count').textContent = 'Count: ' + n
  })
</script></body></html>)",
                      "text/html; charset=utf-8");
    });
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      stalled_ = true;
      for (int i = 0; i < 600 && !release_; ++i) std::this_thread::sleep_for(50ms);
      res.set_content("<!doctype html><title>Late</title>", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~CounterApp() {
    release_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  bool stalled() const { return stalled_; }

private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> release_{false};
};

class PageActionsEndToEnd : public test::AppFixture {
protected:
  // Starts an agent task from the page; its outcome is left in window.__task.
  void start_task(const std::string& task) {
    tmp.write("ws/notes.txt", "alpha\n");
    const std::string ws = std::filesystem::canonical(tmp / "ws").string();
    ASSERT_TRUE(app.invoke("add_access_folder", {{"path", ws}}).contains("ok"));
    app.async_script(
        "const ch = new window.__BVZ__.Channel(); ch.onmessage = () => {};"
        "window.__task = window.__BVZ__.invoke('run_task', { modelName: 'qwen3:8b', task: arguments[1], "
        "workspacePath: arguments[0], onProgress: ch }).then((v) => ({ ok: v }), (e) => ({ err: String(e) }));"
        "done(null);",
        Json::array({ws, task}));
  }
  // The text of the last message of one chat request the model server saw.
  static std::string last_message(const fake::Recorded& request) {
    const Json body = Json::parse(request.body);
    return body["messages"].back()["content"].get<std::string>();
  }
};

TEST_F(PageActionsEndToEnd, AgentOpensReadsAndClicksALoopbackApp) {
  std::string why;
  auto model = fixed_port_server(why);
  if (!model) GTEST_SKIP() << why;
  model->add_model("qwen3:8b");
  CounterApp site;

  model->queue("POST", "/api/chat", fake::Reply::stream().chunk(tool_line("browser_open", {{"url", site.url("/")}})));
  model->queue("POST", "/api/chat", fake::Reply::stream().chunk(tool_line("browser_click", {{"target", "Add one"}})));
  model->queue("POST", "/api/chat", fake::Reply::stream().chunk(tool_line("browser_read", Json::object())));
  model->queue("POST", "/api/chat", fake::Reply::stream().chunk(say_line("The counter shows 1.")));
  start_task("Open my app and press Add one");
  Json result = app.async_script("window.__task.then(done);");
  ASSERT_TRUE(result.contains("ok")) << result.dump();
  EXPECT_EQ(result["ok"]["answer"], "The counter shows 1.");

  const auto chats = model->requests("POST", "/api/chat");
  ASSERT_EQ(chats.size(), 4u);
  const std::string opened = last_message(chats[1]);
  EXPECT_NE(opened.find("Page: Counter — " + site.url("/") + "\n"), std::string::npos) << opened;
  EXPECT_NE(opened.find("<<<\nCount: 0"), std::string::npos) << opened;
  EXPECT_NE(opened.find("[e1] button \"Add one\"\n"), std::string::npos) << opened;
  const std::string clicked = last_message(chats[2]);
  EXPECT_NE(clicked.find("Clicked \"Add one\". Now at " + site.url("/") + "."), std::string::npos) << clicked;
  const std::string read = last_message(chats[3]);
  EXPECT_NE(read.find("<<<\nCount: 1"), std::string::npos) << read;

  // The panel shows the page the agent used, and the open is in the network log.
  Json status = app.invoke("browser_status");
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"][0]["url"], site.url("/"));
  EXPECT_EQ(status["ok"][0]["title"], "Counter");
  Json network = app.invoke("network_activity", {{"limit", 20}});
  ASSERT_TRUE(network.contains("ok")) << network.dump();
  bool logged = false;
  for (const auto& e : network["ok"]) logged = logged || (e["method"] == "OPEN" && e["purpose"] == "agent browser_open");
  EXPECT_TRUE(logged) << network.dump();
}

TEST_F(PageActionsEndToEnd, StopDuringAStalledLoadEndsTheTaskAtOnce) {
  std::string why;
  auto model = fixed_port_server(why);
  if (!model) GTEST_SKIP() << why;
  model->add_model("qwen3:8b");
  CounterApp site;

  model->queue("POST", "/api/chat", fake::Reply::stream().chunk(tool_line("browser_open", {{"url", site.url("/stall")}})));
  model->queue("POST", "/api/chat", fake::Reply::stream().chunk(say_line("Never reached.")));
  start_task("Open the slow page");
  for (int i = 0; i < 300 && !site.stalled(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(site.stalled()) << "the panel never asked for the page";
  std::this_thread::sleep_for(300ms);  // well inside the open's wait for the load

  const auto asked = Clock::now();
  EXPECT_EQ(app.invoke("stop_task"), (Json{{"ok", true}}));
  Json result = app.async_script("window.__task.then(done);");
  EXPECT_LT(Clock::now() - asked, 1s);
  EXPECT_EQ(result, (Json{{"err", "Task stopped by user"}}));
  EXPECT_EQ(model->requests("POST", "/api/chat").size(), 1u);
}

}  // namespace
}  // namespace bv
#endif

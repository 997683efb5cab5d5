// End to end: quitting the real program ends it within two seconds while a model
// download, a warm-up or an agent task waits on a model server that has gone quiet, or
// while the smoke test's browser or the agent's web fetch waits on a page that never
// finishes loading.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "core/json.hpp"
#include "fake_browser.hpp"
#include "fakes/fake_ollama.hpp"
#include "fakes/scripted_server.hpp"
#include "program_process.hpp"
#include "support/test_support.hpp"
#include "verify/headless.hpp"
#include "web_driver.hpp"
#include "x11_close.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A model server on the fixed loopback port that lists one model and then goes quiet:
// a pull gets its headers and first progress line, a warm-up gets nothing at all. Each
// held connection is watched until the client hangs up, and the moment is recorded.
class QuietModelServer {
public:
  // Returns false when the port stays taken for about a minute (600 tries, 100 ms apart) or
  // listening fails. The descriptor then stays in fd_ for the destructor to close, and no thread
  // has been started.
  bool start() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets the bind succeed while connections of an earlier run on this port still
    // linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(11434);
    // Other test runs on this machine use the same fixed port now and then: wait for it.
    bool bound = false;
    for (int i = 0; i < 600 && !bound; ++i) {
      bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      if (!bound) std::this_thread::sleep_for(100ms);
    }
    if (!bound || ::listen(fd_, 16) != 0) return false;
    accepter_ = std::thread([this] { accept_loop(); });
    return true;
  }

  // The order matters. The flag ends the hold loops, and shutting down the listening socket wakes
  // the thread blocked in accept4. That thread is joined first because it appends to workers_,
  // which must not grow while it is walked. The descriptor is closed last, so its number cannot be
  // reused while accept_loop still has it.
  ~QuietModelServer() {
    stopping_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    for (auto& t : workers_) t.join();
    if (fd_ >= 0) ::close(fd_);
  }

  // Polls until a request for `path` has reached hold(). The tests call this before asking the
  // program to quit, so that the quit really falls in the middle of a pending request. An entry in
  // held_ is not removed, so a request that has since been dropped still counts.
  bool wait_for_held(const std::string& path, std::chrono::milliseconds limit = 10s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (held_.count(path)) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Whether the client has hung up on the held request of `path` by now: the far end of the
  // connection is closed, whether or not the watch below has noticed it yet.
  bool hung_up(const std::string& path) {
    // The lock also covers the poll below: hold() needs it to record a hang-up before serve()
    // closes the socket, so the descriptor found here still belongs to this connection.
    std::lock_guard<std::mutex> lock(mu_);
    if (hung_up_.count(path)) return true;
    auto it = held_fd_.find(path);
    if (it == held_fd_.end()) return false;
    // A zero timeout makes this a snapshot. It closes the gap of a program that has just exited
    // while the holding thread has not yet woken to record it.
    pollfd p{it->second, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }

private:
  // Gives each connection its own thread, since a held one would otherwise block those after it.
  // Ends when accept4 fails, which the destructor brings about by shutting the socket down.
  void accept_loop() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  // Reads one whole request, answers or holds it by method and path, then closes the connection. A
  // client that leaves before its request is complete is dropped without an answer.
  void serve(int c) {
    std::string in;
    char buf[4096];
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return (void)::close(c);
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = in.substr(0, head_end);
    std::string method = head.substr(0, head.find(' '));
    // The path lies between the first two spaces. For "GET /api/tags HTTP/1.1" the method has 3
    // characters, the path starts at 4 and the next space is at 13, so the length is 13 - 3 - 1 =
    // 9.
    std::string path = head.substr(method.size() + 1, head.find(' ', method.size() + 1) - method.size() - 1);
    std::size_t length = 0;
    // The search is case-sensitive, hence two spellings. Without either header the length stays 0
    // and no body is awaited.
    for (const char* key : {"Content-Length: ", "content-length: "})
      if (auto at = head.find(key); at != std::string::npos) length = std::stoul(head.substr(at + std::strlen(key)));
    // The 4 is the blank line's "\r\n\r\n". The body is read to its end because bytes left unread
    // could reset the connection on close and lose the answer.
    while (in.size() < head_end + 4 + length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return (void)::close(c);
      in.append(buf, static_cast<std::size_t>(n));
    }

    // MSG_NOSIGNAL keeps a client that has already gone from killing the test process with
    // SIGPIPE. The result is ignored, as hold() finds out about a hang-up by itself.
    auto send_all = [c](const std::string& s) { (void)::send(c, s.data(), s.size(), MSG_NOSIGNAL); };
    if (method == "GET" && path == "/api/tags") {
      std::string body = R"({"models":[{"name":"gemma3:4b"}]})";
      send_all("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body);
    } else if (method == "POST" && path == "/api/pull") {
      // One chunk of a chunked answer: the line is 30 bytes with its newline, so its size is sent
      // as hexadecimal "1e". The closing zero-size chunk is left out, so the client sees a
      // download still in progress.
      std::string line = "{\"status\":\"pulling manifest\"}\n";
      char size[16];
      std::snprintf(size, sizeof size, "%zx", line.size());
      send_all("HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n" +
               std::string(size) + "\r\n" + line + "\r\n");
      hold(c, path);
    } else if (method == "POST" && (path == "/api/generate" || path == "/api/chat")) {
      hold(c, path);  // loading a model or thinking: nothing is sent
    } else {
      send_all("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    ::close(c);
  }

  // Keeps the connection open without sending anything until the client hangs up or the server is
  // being destroyed. The path is published first, which is what releases wait_for_held().
  void hold(int c, const std::string& path) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_[path] = true;
      held_fd_[path] = c;
    }
    while (!stopping_) {
      // The 20 ms timeout bounds how long a quiet connection takes to notice stopping_, and so how
      // long the destructor waits for this thread.
      pollfd p{c, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 20) > 0) {
        char b;
        // Stray bytes from the client are read and dropped one at a time. A result of 0 (end of
        // stream) or an error counts as a hang-up, just like the poll flags.
        if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) || ::recv(c, &b, 1, MSG_DONTWAIT) <= 0) {
          std::lock_guard<std::mutex> lock(mu_);
          hung_up_.insert(path);
          // Removed before serve() closes the socket, so hung_up() cannot poll a number that the
          // system has given to something else.
          held_fd_.erase(path);
          return;
        }
      }
    }
  }

  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  std::vector<std::thread> workers_;
  // Guards the three containers below, which the connection threads share with the test's thread.
  std::mutex mu_;
  std::map<std::string, bool> held_;
  // One descriptor per path: a second held request for the same path replaces the first here.
  std::map<std::string, int> held_fd_;
  std::set<std::string> hung_up_;
};

using test::app_pid;

// Starts the real program against the quiet server for each test. A test holds one request with a
// start_ helper, creates an EndWatch, asks the program to quit and then checks the time and the
// hang-up.
class Quit : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(driver.started());
    ASSERT_TRUE(app.started()) << app.failure();
    // Asked before this fixture's own server starts, since that one would answer too. It also
    // spares the minute of bind attempts when a real model server holds the port.
    if (app.invoke("provider_status")["ok"]["available"] == true)
      GTEST_SKIP() << "a model server already runs on 127.0.0.1:11434";
    if (!server.start()) GTEST_SKIP() << "port 11434 is taken";
    pid = app_pid(driver.pid());
    // Must hold before any test sends a signal: kill() with -1 addresses every process the user
    // may signal, and with 0 the test's own process group.
    ASSERT_GT(pid, 0);
  }

  void start_download() {
    // The script calls done() without awaiting the command, which would not settle while the
    // server stalls. The empty catch swallows the rejection that may come when the program quits.
    app.async_script("const ch = new window.__BVZ__.Channel(); ch.onmessage = () => {};"
                     "window.__BVZ__.invoke('pull_model', { modelName: 'qwen2.5-coder:3b', onProgress: ch })"
                     ".catch(() => {}); done(null);");
    ASSERT_TRUE(server.wait_for_held("/api/pull"));
  }

  void start_warm_up() {
    // The model is the one that the quiet server lists under /api/tags.
    app.async_script("window.__BVZ__.invoke('warm_model', { modelName: 'gemma3:4b' }).catch(() => {}); done(null);");
    ASSERT_TRUE(server.wait_for_held("/api/generate"));
  }

  // A job in a real workspace, held at its first model call: an agent task or planning.
  void start_in_workspace(const std::string& command, const std::string& text_key) {
    tmp.write("ws/notes.txt", "alpha\n");
    const std::string ws = std::filesystem::canonical(tmp / "ws").string();
    ASSERT_TRUE(app.invoke("add_access_folder", {{"path", ws}}).contains("ok"));
    // The text goes under a computed key because the commands name it differently: run_task takes
    // "task" and plan_engineering_objective takes "request".
    app.async_script("const ch = new window.__BVZ__.Channel(); ch.onmessage = () => {};"
                     "window.__BVZ__.invoke(arguments[0], { modelName: 'gemma3:4b', [arguments[1]]: 'Explain notes.txt', "
                     "workspacePath: arguments[2], onProgress: ch }).catch(() => {}); done(null);",
                     Json::array({command, text_key, ws}));
    ASSERT_TRUE(server.wait_for_held("/api/chat"));
  }

  // The process is gone within two seconds of its own (a loaded machine's wait for a core
  // not counted), and the server saw it hang up by then.
  void expect_quit_within_two_seconds(test::EndWatch& end, const std::string& held_path) {
    // wait() comes first because it records the elapsed time that own() and describe() work from.
    // Its 30 s limit catches a hang; the two-second rule is checked separately below. A quit of
    // 2.6 s with 0.9 s spent waiting for a core counts as 1.7 s and passes.
    ASSERT_TRUE(end.wait()) << "the program was still running 30 s after being asked to quit";
    RecordProperty("quit_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end.own()).count()));
    EXPECT_LT(end.own(), 2s) << end.describe();
    EXPECT_TRUE(server.hung_up(held_path)) << "the program ended with its model connection still open";
  }

  // The members depend on this order: the browser's folders lie in tmp, the driver's environment
  // names those folders, and the session needs the driver. Destruction runs in reverse, so the
  // session and driver go before the server and the folders.
  test::TempDir tmp;
  test::FakeBrowser browser{tmp.path()};
  QuietModelServer server;
  test::WebDriver driver{{"XDG_DATA_HOME=" + browser.data_home().string(),
                          "XDG_CONFIG_HOME=" + browser.config_home().string()}};
  test::AppSession app{driver, BV_APP_BINARY};
  pid_t pid = -1;
};

TEST_F(Quit, SigtermDuringAStalledDownload) {
  start_download();
  // Created right before the signal because its clock starts in the constructor; anything placed
  // between the two would count as quitting time.
  test::EndWatch end(pid);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  expect_quit_within_two_seconds(end, "/api/pull");
}

TEST_F(Quit, ClosingTheWindowDuringAStalledDownload) {
  start_download();
  test::EndWatch end(pid);
  // The same stall as in the SIGTERM test, but the request to quit goes through the program's
  // window instead of a signal.
  ASSERT_TRUE(test::close_window_of(pid));
  expect_quit_within_two_seconds(end, "/api/pull");
}

TEST_F(Quit, SigtermDuringAWarmUp) {
  start_warm_up();
  test::EndWatch end(pid);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  expect_quit_within_two_seconds(end, "/api/generate");
}

TEST_F(Quit, ClosingTheWindowDuringAWarmUp) {
  start_warm_up();
  test::EndWatch end(pid);
  ASSERT_TRUE(test::close_window_of(pid));
  expect_quit_within_two_seconds(end, "/api/generate");
}

TEST_F(Quit, SigtermDuringAnAgentTask) {
  start_in_workspace("run_task", "task");
  test::EndWatch end(pid);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  expect_quit_within_two_seconds(end, "/api/chat");
}

TEST_F(Quit, ClosingTheWindowDuringAnAgentTask) {
  start_in_workspace("run_task", "task");
  test::EndWatch end(pid);
  ASSERT_TRUE(test::close_window_of(pid));
  expect_quit_within_two_seconds(end, "/api/chat");
}

TEST_F(Quit, SigtermDuringPlanning) {
  // Planning is held at its first model call, the same /api/chat path that an agent task waits on.
  start_in_workspace("plan_engineering_objective", "request");
  test::EndWatch end(pid);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  expect_quit_within_two_seconds(end, "/api/chat");
}


TEST(QuitDuringSmoke, SigtermWhileTheBrowserWaitsOnAStalledPage) {
  if (!web_verify::find_browser()) GTEST_SKIP() << "no Chromium-family browser installed";
  test::TempDir tmp;
  // The browser's profile goes into a temporary folder of this test's own.
  const std::filesystem::path temp = tmp / "temp";
  std::filesystem::create_directories(temp);
  // Set before the driver is started, so that the program and the browser it launches inherit the
  // folder. The checks below find the browser's processes and profile by it.
  test::ScopedEnv tmpdir("TMPDIR", temp.string());
  fake::ScriptedServer page;
  // The HTML arrives whole, but its picture is never answered, so the page does not finish
  // loading.
  page.on("GET", "/", [](const auto&) {
    return fake::Reply::text("<h1>Almost there</h1><img src=\"/stall.png\">", 200, "text/html");
  });
  page.on("GET", "/stall.png", [](const auto&) { return fake::Reply::never_answer(); });

  test::FakeBrowser desktop{tmp.path()};
  test::WebDriver driver{{"XDG_DATA_HOME=" + desktop.data_home().string(),
                          "XDG_CONFIG_HOME=" + desktop.config_home().string()}};
  ASSERT_TRUE(driver.started());
  test::AppSession app{driver, BV_APP_BINARY};
  ASSERT_TRUE(app.started()) << app.failure();
  const pid_t pid = app_pid(driver.pid());
  ASSERT_GT(pid, 0);

  app.async_script("window.__BVZ__.invoke('browser_smoke', { url: arguments[0], expectText: [] })"
                   ".catch(() => {}); done(null);",
                   Json::array({page.base_url() + "/"}));
  // The browser has the page and waits for its picture.
  // Starting the browser took more than a minute on a loaded two-core machine.
  ASSERT_TRUE(page.wait_for("GET", "/stall.png", 1, std::chrono::milliseconds(180000)));
  // Shows that the search does find the running browser; without this, the count of 0 after the
  // quit would prove nothing.
  ASSERT_GT(test::live_processes_with(temp.string()).size(), 0u);

  test::EndWatch end(pid);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(end.wait()) << "the program was still running 30 s after being asked to quit";
  EXPECT_LT(end.own(), 2s) << end.describe();
  EXPECT_EQ(test::live_processes_with(temp.string()).size(), 0u);
  // Counts the browser profile folders left behind: each name that begins with the prefix adds 1.
  // None may remain once the program has ended.
  std::size_t profiles = 0;
  for (const auto& e : std::filesystem::directory_iterator(temp))
    profiles += e.path().filename().string().rfind("brindlecot-browser-", 0) == 0;
  EXPECT_EQ(profiles, 0u);
  // Released after the checks, so the page was still stalled throughout the quit.
  page.release_stalls();
}

TEST(QuitDuringWebFetch, SigtermWhileTheAgentReadsAStalledPage) {
  test::TempDir tmp;
  fake::ScriptedServer page;
  // Sends the start of a page and then stalls, so the fetch has its headers and some text but no
  // end.
  page.queue("GET", "/slow", fake::Reply::stream(200, "text/html").chunk("<html><body><p>Almost").stall());
  // Held by pointer because the constructor throws when the port is taken, and the server must
  // outlive the try block.
  std::unique_ptr<fake::FakeOllama> model;
  try {
    model = std::make_unique<fake::FakeOllama>(11434);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port 11434 is taken";
  }
  model->add_model("qwen3:8b");
  // The model's first answer is a tool call for the stalled page, so the agent ends up waiting on
  // the web fetch and not on the model.
  model->queue("POST", "/api/chat",
               fake::Reply::stream().chunk(test::tool_line("web_fetch", {{"url", page.base_url() + "/slow"}})));

  test::FakeBrowser desktop{tmp.path()};
  test::WebDriver driver{{"XDG_DATA_HOME=" + desktop.data_home().string(),
                          "XDG_CONFIG_HOME=" + desktop.config_home().string()}};
  ASSERT_TRUE(driver.started());
  test::AppSession app{driver, BV_APP_BINARY};
  ASSERT_TRUE(app.started()) << app.failure();
  const pid_t pid = app_pid(driver.pid());
  ASSERT_GT(pid, 0);
  tmp.write("ws/notes.txt", "alpha\n");
  const std::string ws = std::filesystem::canonical(tmp / "ws").string();
  ASSERT_TRUE(app.invoke("add_access_folder", {{"path", ws}}).contains("ok"));

  app.async_script("const ch = new window.__BVZ__.Channel(); ch.onmessage = () => {};"
                   "window.__BVZ__.invoke('run_task', { modelName: 'qwen3:8b', task: 'Read the page', "
                   "workspacePath: arguments[0], onProgress: ch }).catch(() => {}); done(null);",
                   Json::array({ws}));
  // Once the page has been requested, the agent is inside the fetch and the quit can be timed.
  ASSERT_TRUE(page.wait_for("GET", "/slow", 1, std::chrono::milliseconds(180000)));

  test::EndWatch end(pid);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(end.wait()) << "the program was still running 30 s after being asked to quit";
  EXPECT_LT(end.own(), 2s) << end.describe();
  page.release_stalls();
}

}  // namespace
}  // namespace bv
#endif

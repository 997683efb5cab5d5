// End to end: a development server the real program started (npm, whose node child listens
// on a port) ends however the program ends. Killed outright, no exit step runs and the
// server's row stays "running"; with its display lost, the exit steps run (the row reads
// "stopped") before the program goes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "program_process.hpp"
#include "store/db.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
// Named, so that its helpers never meet another file's in a batched build.
namespace bv::reaper_e2e {
namespace {

using namespace std::chrono_literals;

using test::free_port;
using test::listening;
using test::within;

// A virtual display of the test's own, so that the test can take it away.
class OwnDisplay {
public:
  OwnDisplay() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                          "-nolock", "-noreset", nullptr};
    if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    char buf[32] = {};
    ssize_t n = 0;
    for (std::size_t got = 0; got < sizeof buf - 1 && (n = ::read(fds[0], buf + got, sizeof buf - 1 - got)) > 0;) {
      got += static_cast<std::size_t>(n);
      if (buf[got - 1] == '\n') break;
    }
    ::close(fds[0]);
    if (pid_ > 0 && buf[0] >= '0' && buf[0] <= '9') name_ = ":" + std::string(buf, std::strcspn(buf, "\n"));
  }
  ~OwnDisplay() { end(); }
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;

  const std::string& name() const { return name_; }
  // The server ends as a crashed or closed X server would: every client's connection breaks.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
  std::string name_;
};

// The real program on its own display, with a workspace whose dev script runs a node server.
class ReaperEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    port = free_port();
    ASSERT_GT(port, 0);
    ws.write("package.json", R"({"name":"w","version":"1.0.0","private":true,"scripts":{"dev":"node server.js"}})");
    ws.write("server.js", "require('http').createServer((q, s) => s.end('ok')).listen(" + std::to_string(port) +
                              ", '127.0.0.1');\n");
    std::filesystem::create_directories(home / "data");
    std::filesystem::create_directories(home / "config");
    // The driver adds its variables after this process's own, which the program would read
    // first: the display is set here, and put back when the test ends.
    if (const char* old = std::getenv("DISPLAY")) shared_display = old;
    ::setenv("DISPLAY", display.name().c_str(), 1);
    driver = std::make_unique<test::WebDriver>(std::vector<std::string>{
        "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CONFIG_HOME=" + (home / "config").string()});
    ASSERT_TRUE(driver->started());
    app = std::make_unique<test::AppSession>(*driver, BV_APP_BINARY);
    ASSERT_TRUE(app->started()) << app->failure();
    program = test::app_pid(driver->pid());
    ASSERT_GT(program, 0);
  }

  void TearDown() override {
    if (shared_display) ::setenv("DISPLAY", shared_display->c_str(), 1);
    // What a failed run left: the server's whole group.
    if (server > 0 && listening(port)) ::kill(-server, SIGKILL);
  }

  // Starts the workspace's dev server from the page and waits for node to listen; its row id.
  std::string start_server() {
    const std::string path = std::filesystem::canonical(ws.path()).string();
    app->invoke("add_access_folder", {{"path", path}});
    const Json started = app->invoke("start_dev_server", {{"workspacePath", path}});
    if (!started.contains("ok")) {
      ADD_FAILURE() << started.dump();
      return {};
    }
    if (started["ok"]["pid"].is_number()) server = started["ok"]["pid"].get<pid_t>();
    if (!within(30s, [&] { return listening(port); })) ADD_FAILURE() << "the node server never listened";
    return started["ok"]["id"].get<std::string>();
  }

  std::string row_status(const std::string& id) {
    auto db = db::EngineDb::open_in(home / "data" / "com.brindlecot.code");
    return db->with([&](db::Connection& c) {
      auto st = c.prepare("SELECT status FROM supervised_processes WHERE id = ?1");
      st.bind(1, id);
      return st.step() ? st.text(0) : std::string("(none)");
    });
  }

  test::TempDir home, ws;
  OwnDisplay display;
  int port = 0;
  std::unique_ptr<test::WebDriver> driver;
  std::unique_ptr<test::AppSession> app;
  pid_t program = -1;
  pid_t server = -1;  // the development server's first process, the leader of its group
  std::optional<std::string> shared_display;
};

TEST_F(ReaperEndToEnd, AKilledProgramsDevServerStopsListening) {
  const std::string id = start_server();
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(listening(port)) << "control: the server serves while the program runs";
  ::kill(program, SIGKILL);
  // The limits only catch a hang: on a loaded machine even a killed process ends late.
  ASSERT_TRUE(test::ended_within(program, 60s));
  EXPECT_TRUE(within(60s, [&] { return !listening(port); })) << "node still listens after the program was killed";
  // No exit step ran: the row still says what it said.
  EXPECT_EQ(row_status(id), "running");
}

TEST_F(ReaperEndToEnd, ALostDisplayRunsTheExitStepsAndEndsTheDevServer) {
  const std::string id = start_server();
  ASSERT_FALSE(id.empty());
  display.end();
  EXPECT_TRUE(test::ended_within(program, 60s)) << "the program outlived its display";
  EXPECT_TRUE(within(60s, [&] { return !listening(port); })) << "node still listens after the display was lost";
  EXPECT_EQ(row_status(id), "stopped");
}

}  // namespace
}  // namespace bv::reaper_e2e
#endif

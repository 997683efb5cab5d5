/*
 * Checks how development servers are recognised, started, watched and stopped. The first tests
 * feed text and manifests to the free functions; the rest run a real fixture program under a
 * ProcessSupervisor. Starting one writes a database row and returns at once, output and exit
 * status arrive later, and stopping ends the process and updates the row. Tests therefore poll
 * with a bounded loop before they compare output, and read the table directly to see that it
 * agrees with the supervisor.
 */
#include "exec/processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/error.hpp"
#include "exec/runner.hpp"
#include "store/db.hpp"
#include "support/core_waits.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using bv::processes::ProcessInfo;
using bv::processes::ProcessSupervisor;

// The program every supervised test runs; its first argument picks the behaviour, such as serve,
// exit, lines, key or env.
const std::string kFixture = BV_DEV_SERVER_FIXTURE;

TEST(DevServerPorts, DetectedFromTheAnnouncedLines) {
  struct Case {
    std::string line;
    std::vector<std::uint16_t> ports;
  };
  // Ports 22, 79 and 8 are too low to count, and 70000 is over the 16-bit range: it must be
  // dropped, not wrapped to 4464. A port named twice is returned twice, since removing repeats is
  // left to the supervisor. In the last row the host matches in capitals, but the "port" inside
  // "report" does not announce 9000.
  std::vector<Case> cases = {
      {"Listening on port 8080", {8080}},
      {"PORT=3000", {3000}},
      {"Port: 4000", {4000}},
      {"http://[::1]:8000", {8000}},
      {"http://[::]:8001/", {8001}},
      {"0.0.0.0:4321", {4321}},
      {"port 22", {}},
      {"localhost:79", {}},
      {"localhost:70000", {}},
      {"localhost:8", {}},
      {"localhost:3000 and localhost:3000", {3000, 3000}},
      {"http://LOCALHOST:5173 report 9000", {5173}},
  };
  for (const auto& c : cases) EXPECT_EQ(bv::processes::detect_ports(c.line), c.ports) << c.line;
  EXPECT_EQ(bv::processes::strip_ansi("\x1b[32m\xe2\x9e\x9c\x1b[39m  \x1b[1;2mLocal\x1b[0m"), "\xe2\x9e\x9c  Local");
  // Blank lines at the end are dropped before counting; otherwise the last two lines here would
  // both be blank.
  EXPECT_EQ(bv::processes::tail_lines("a\r\nb\nc\n\n  ", 2), "b\nc");
}

TEST(DevServerCommand, PicksTheScriptAndPackageManager) {
  struct Case {
    std::string manifest;
    std::string lock;
    std::optional<std::pair<std::string, std::vector<std::string>>> want;
  };
  using P = std::pair<std::string, std::vector<std::string>>;
  // "dev" wins over "start" although it comes second in the manifest, and the lock file chooses
  // the package manager, with npm when there is none. Only the script's name matters, so a null
  // value still counts. A list of scripts, no suitable name or broken JSON gives no command
  // instead of an error.
  std::vector<Case> cases = {
      {R"({"scripts":{"start":"x","dev":"y"}})", "yarn.lock", P{"yarn", {"run", "dev"}}},
      {R"({"scripts":{"preview":"x"}})", "pnpm-lock.yaml", P{"pnpm", {"run", "preview"}}},
      {R"({"scripts":{"serve":null}})", "", P{"npm", {"run", "serve"}}},
      {R"({"scripts":["dev"]})", "", std::nullopt},
      {R"({"name":"x"})", "", std::nullopt},
      {R"({"scripts":{"build":"x"}})", "", std::nullopt},
      {"{not json", "", std::nullopt},
  };
  for (const auto& c : cases) {
    bv::test::TempDir dir;
    dir.write("package.json", c.manifest);
    if (!c.lock.empty()) dir.write(c.lock, "");
    EXPECT_EQ(bv::processes::dev_command(dir.path()), c.want) << c.manifest;
  }
  bv::test::TempDir empty;
  EXPECT_EQ(bv::processes::dev_command(empty.path()), std::nullopt);
}

// A manifest that is a link out of the workspace or a FIFO is no manifest: nothing is
// detected and the call does not wait on the FIFO.
TEST(DevServerCommand, LinkedOrFifoManifestIsNotDetected) {
  bv::test::TempDir outside;
  const auto target = outside.write("package.json", R"({"scripts":{"dev":"vite"}})");
  bv::test::TempDir linked;
  std::filesystem::create_symlink(target, linked / "package.json");
  bv::test::TempDir fifo;
  bv::test::make_fifo(fifo / "package.json");

  for (const auto* dir : {&linked, &fifo}) {
    std::optional<std::pair<std::string, std::vector<std::string>>> got;
    // Starts with a value so that the nullopt expected below can only come from the call. Opening
    // a FIFO for reading normally blocks until a writer appears, hence the time limit.
    got.emplace("unset", std::vector<std::string>{});
    EXPECT_TRUE(bv::test::returns_within(5s, [&] { got = bv::processes::dev_command(dir->path()); },
                                         {fifo / "package.json"}));
    EXPECT_EQ(got, std::nullopt) << dir->path();
  }
}

// Gives each test its own database file, workspace and supervisor. TearDown stops whatever still
// runs with no grace, so a failed test leaves no server behind. Members are destroyed in reverse
// order: the supervisor goes before the database, and the database before the folder that holds
// it.
class SupervisorTest : public ::testing::Test {
protected:
  void SetUp() override { db = bv::db::EngineDb::open(dir.path() / "engine.sqlite3"); }
  void TearDown() override { sup.stop_all(*db, 0ms); }

  // Reads the table and not the supervisor, so it shows what was stored; "(none)" tells a missing
  // row from any real status.
  std::string row_status(const std::string& id) {
    return db->with([&](bv::db::Connection& c) {
      auto st = c.prepare("SELECT status FROM supervised_processes WHERE id = ?1");
      st.bind(1, id);
      return st.step() ? st.text(0) : std::string("(none)");
    });
  }

  bv::test::TempDir dir;
  bv::test::TempDir ws;
  std::unique_ptr<bv::db::EngineDb> db;
  ProcessSupervisor sup;
};

TEST_F(SupervisorTest, ServerIsReadyWithPortsInFirstSeenOrderAndCleanOutput) {
  ProcessInfo first = sup.start(*db, ws.path(), kFixture, {"serve", "4"}, std::nullopt);
  EXPECT_EQ(first.status, "running");
  EXPECT_EQ(row_status(first.id), "running");
  ProcessInfo ready = sup.wait_until_ready(*db, first.id, 10s);
  ASSERT_EQ(ready.ports.size(), 2u) << ready.output_tail;
  EXPECT_EQ(ready.ports[0], 4999);
  // Both lines have arrived once the real port is known; the repeat is not listed twice.
  for (int i = 0; i < 50 && sup.get(*db, first.id)->output_tail.find("again") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  ProcessInfo now = *sup.get(*db, first.id);
  // The list must be the same after the repeated announcement as it was when the server became
  // ready.
  EXPECT_EQ(now.ports, ready.ports);
  EXPECT_NE(now.output_tail.find("\xe2\x9e\x9c  Local:   http://localhost:"), std::string::npos) << now.output_tail;
  EXPECT_EQ(now.output_tail.find('\x1b'), std::string::npos);
  EXPECT_EQ(now.output_tail.find("hunter2"), std::string::npos);

  // The same request while it runs is the same process; other arguments start another.
  ProcessInfo again = sup.start(*db, ws.path(), kFixture, {"serve", "4"}, std::nullopt);
  EXPECT_EQ(again.id, first.id);
  // An equal pid shows that no second process was launched behind the same id.
  EXPECT_EQ(again.pid, first.pid);
  ProcessInfo other = sup.start(*db, ws.path(), kFixture, {"serve", "6"}, std::string("task-1"));
  EXPECT_NE(other.id, first.id);
  auto list = sup.list(*db);
  ASSERT_EQ(list.size(), 2u);
  // The newest start comes first in the list.
  EXPECT_EQ(list[0].id, other.id);
  bv::Json j = list[0].to_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The comparison covers the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "workspacePath", "program", "args", "pid", "status", "ports",
                                           "ownerTask", "startedAt", "outputTail"}));
  EXPECT_EQ(j["ownerTask"], "task-1");
}

TEST_F(SupervisorTest, ServerOnIpv6LoopbackOnlyIsReady) {
  ProcessInfo p = sup.start(*db, ws.path(), kFixture, {"serve", "6"}, std::nullopt);
  ProcessInfo ready = sup.wait_until_ready(*db, p.id, 10s);
  EXPECT_EQ(ready.ports.size(), 2u);
}

TEST_F(SupervisorTest, StopKillsAServerIgnoringTermAndItsGrandchild) {
  auto pidfile = ws.path() / "grandchild.pid";
  ProcessInfo p = sup.start(*db, ws.path(), kFixture, {"serve", "4", "--ignore-term", "--grandchild", pidfile.string()},
                            std::nullopt);
  sup.wait_until_ready(*db, p.id, 10s);
  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  // A pid of 0 must not reach kill below: it would address the test's own process group, and the
  // probe would never report the grandchild gone.
  ASSERT_GT(grandchild, 0);
  auto start = std::chrono::steady_clock::now();
  bv::test::OwnClock own;
  ProcessInfo stopped = sup.stop(*db, p.id);
  auto took = std::chrono::steady_clock::now() - start;
  // The server ignores SIGTERM, so stop has to wait out its grace of about three seconds before it
  // kills. A faster return would mean the grace was skipped.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(own.elapsed(), 6s) << own.describe();
  EXPECT_EQ(stopped.status, "stopped");
  EXPECT_EQ(row_status(p.id), "stopped");
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // Signal 0 only probes. A killed orphan still counts as existing until it is reaped, so this
    // is retried for up to two seconds, and ESRCH is required so that another error is not taken
    // for its end.
    gone = ::kill(grandchild, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(sup.list(*db).empty());
  // A stopped process is forgotten by the supervisor, so stopping it again is an error although
  // its row remains.
  EXPECT_EQ(bv::test::error_of([&] { sup.stop(*db, p.id); }), "Process is not supervised in this session");
}

TEST_F(SupervisorTest, ExitedServerStaysListedUntilStopped) {
  ProcessInfo p = sup.start(*db, ws.path(), kFixture, {"exit", "3"}, std::nullopt);
  std::string status;
  for (int i = 0; i < 100 && status != "exited (3)"; ++i) {
    std::this_thread::sleep_for(20ms);
    status = sup.get(*db, p.id)->status;
  }
  EXPECT_EQ(status, "exited (3)");
  EXPECT_EQ(row_status(p.id), "exited (3)");
  // The error carries both the exit status and the output so far, here "bye", so the caller can
  // see why the server never opened a port.
  EXPECT_EQ(bv::test::error_of([&] { sup.wait_until_ready(*db, p.id, 5s); }), "Process exited before becoming ready (exited (3)):\nbye");
  EXPECT_EQ(sup.list(*db).size(), 1u);
  // A new start of the same command runs beside the exited one.
  ProcessInfo again = sup.start(*db, ws.path(), kFixture, {"exit", "3"}, std::nullopt);
  // Only a running process is reused for an equal request; an exited one is not.
  EXPECT_NE(again.id, p.id);
  EXPECT_EQ(sup.stop(*db, p.id).status, "stopped");
  EXPECT_EQ(row_status(p.id), "stopped");
  EXPECT_EQ(sup.list(*db).size(), 1u);
}

TEST_F(SupervisorTest, OutputTailKeepsTheLast400LinesCut) {
  ProcessInfo p = sup.start(*db, ws.path(), kFixture, {"lines", "500"}, std::nullopt);
  std::string tail;
  for (int i = 0; i < 250; ++i) {
    tail = sup.get(*db, p.id)->output_tail;
    if (tail.find("\n500 ") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  // The tail has no newline at its end, so the count of lines is one more than the count of
  // newlines.
  auto lines = std::count(tail.begin(), tail.end(), '\n') + 1;
  EXPECT_EQ(lines, 400);
  // Of 500 lines the last 400 stay, so the first one kept is 500 - 400 + 1 = 101.
  EXPECT_EQ(tail.rfind("101 ", 0), 0u);
  // The first newline at index 1000 means the line itself was cut to 1000 characters.
  EXPECT_EQ(tail.find('\n'), 1000u);
  EXPECT_EQ(bv::test::error_of([&] { sup.wait_until_ready(*db, p.id, 1s); }), "Process did not open a port within 1 seconds");
}

// A private key printed over many lines is held back and kept as its marker, in the tail the
// page shows and in the row's last output; one longer than the bound is let go as its marker
// there, and its remaining body is still left out.
TEST_F(SupervisorTest, APrintedPrivateKeyIsKeptAsItsMarker) {
  for (const char* body_lines : {"25", "400"}) {
    ProcessInfo p = sup.start(*db, ws.path(), kFixture, {"key", body_lines}, std::nullopt);
    std::string tail;
    // "key loaded" is printed after the key, so once it shows, the whole key has passed through
    // the filter.
    for (int i = 0; i < 250 && tail.find("key loaded") == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
      tail = sup.get(*db, p.id)->output_tail;
    }
    EXPECT_EQ(tail, "signing with:\n-----PRIVATE KEY <REDACTED_PRESENT>-----\ntoken=<REDACTED_PRESENT>\nkey loaded")
        << body_lines;
    EXPECT_EQ(sup.stop(*db, p.id).status, "stopped");
    // Read after the stop and compared with the tail, so the stored copy must be redacted in the
    // same way.
    const std::string stored = db->with([&](bv::db::Connection& c) {
      auto st = c.prepare("SELECT last_output FROM supervised_processes WHERE id = ?1");
      st.bind(1, p.id);
      return st.step() ? st.text(0) : std::string("(none)");
    });
    EXPECT_EQ(stored, tail) << body_lines;
  }
}

TEST_F(SupervisorTest, RowsLeftRunningAreStaleAfterARestartAndHistoryIsRead) {
  ProcessInfo p = sup.start(*db, ws.path(), kFixture, {"serve", "4"}, std::nullopt);
  db->with([&](bv::db::Connection& c) {
    // This row is already stopped and its args are not a JSON list, which tests both the stale
    // count and the reading of history below.
    c.prepare("INSERT INTO supervised_processes (id, workspace_path, program, args, status) VALUES ('bad', ?1, 'x', 'nope', 'stopped')")
        .bind(1, p.workspace_path)
        .run();
  });
  // A second start-up on the same file, as after a crash.
  auto reopened = bv::db::EngineDb::open(dir.path() / "engine.sqlite3");
  // Only the row still marked running changes, so the count is 1 and not 2.
  EXPECT_EQ(bv::processes::mark_stale(*reopened), 1);
  auto history = bv::processes::recent_history(*reopened, p.workspace_path);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].id, "bad");
  // Arguments that cannot be parsed come back empty, and the row is still listed.
  EXPECT_TRUE(history[0].args.empty());
  EXPECT_EQ(history[1].status, "stale");
  EXPECT_EQ(history[1].args, (std::vector<std::string>{"serve", "4"}));
}

TEST_F(SupervisorTest, ServerRunsInTheRestrictedEnvironmentInsideItsWorkspace) {
  bv::test::TempDir user;
  bv::test::ScopedEnv home("HOME", user.path().string());
  ::setenv("BV_TEST_SECRET", "leak", 1);
  // The variable is set in this process while the server starts, so "extra=(unset)" shows that it
  // was held back and not merely absent.
  ProcessInfo p = sup.start(*db, ws.path(), kFixture, {"env", "-"}, std::nullopt);
  ::unsetenv("BV_TEST_SECRET");
  std::string tail;
  for (int i = 0; i < 100 && tail.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    tail = sup.get(*db, p.id)->output_tail;
  }
  // HOME is the user's own, as in a terminal, never the workspace.
  EXPECT_EQ(tail, "home=" + user.path().string() + " browser=none ci=1 extra=(unset)");
  EXPECT_EQ(bv::test::error_of([&] { sup.start(*db, ws.path(), "no-such-program-here", {}, std::nullopt); }),
            "Could not start no-such-program-here: No such file or directory");
  EXPECT_EQ(bv::test::error_of([&] { sup.start(*db, ws.path() / "missing", kFixture, {}, std::nullopt); }),
            "No such file or directory");
}

// The program killed outright (SIGKILL, as the out-of-memory killer does) runs no exit
// step, yet the development server it started, in a group of its own, ends with it. The
// worker thread that started the server ended long before, and the server ran on.
TEST(DevServerOwner, AServerEndsWhenTheProgramThatStartedItIsKilled) {
  bv::test::TempDir data, ws;
  // The owner is a separate program because SIGKILL would otherwise end the test itself. It prints
  // "p " and the server's pid, which is why two characters are skipped below.
  bv::test::LineChild owner({BV_DEV_SERVER_OWNER, data.path().string(), ws.path().string(), kFixture, "serve", "4"});
  const std::string line = owner.line(20s);
  ASSERT_EQ(line.rfind("p ", 0), 0u) << line;
  const int server = std::stoi(line.substr(2));
  ASSERT_GT(server, 0);
  // Must come before the kill: a server that had already ended with its worker thread would also
  // pass the last check.
  EXPECT_FALSE(bv::test::ended_within(server, 300ms)) << "the server ended with the thread that started it";
  owner.kill();
  owner.wait();
  const bool ended = bv::test::ended_within(server, 5s);
  // The negative pid signals the whole group, so a server that survives does not outlive the
  // failed test.
  if (!ended) ::kill(-server, SIGKILL);
  EXPECT_TRUE(ended) << "the server outlived the program";
}

// Both servers ignore SIGTERM, so they end only by being killed after the 300 ms passed in, not
// after the three seconds or so that stop allows.
TEST_F(SupervisorTest, StopAllEndsEveryServerWithinItsGrace) {
  sup.start(*db, ws.path(), kFixture, {"serve", "4", "--ignore-term"}, std::nullopt);
  sup.start(*db, ws.path(), kFixture, {"serve", "6", "--ignore-term"}, std::nullopt);
  bv::test::OwnClock own;
  sup.stop_all(*db, 300ms);
  EXPECT_LT(own.elapsed(), 1s) << own.describe();
  EXPECT_TRUE(sup.list(*db).empty());
}

TEST_F(SupervisorTest, StopAllDoesNotWaitOutAStopInProgress) {
  ProcessInfo slow = sup.start(*db, ws.path(), kFixture, {"serve", "4", "--ignore-term"}, std::nullopt);
  sup.start(*db, ws.path(), kFixture, {"serve", "6"}, std::nullopt);
  std::thread stopper([&] { sup.stop(*db, slow.id); });
  // Gives the other thread time to get inside stop, which then has well over two seconds of its
  // grace left. stop_all must still return within one second.
  std::this_thread::sleep_for(200ms);
  bv::test::OwnClock own;
  sup.stop_all(*db, 300ms);
  EXPECT_LT(own.elapsed(), 1s) << own.describe();
  // Joined before the checks, so that both calls have finished with the row and the list.
  stopper.join();
  EXPECT_EQ(row_status(slow.id), "stopped");
  EXPECT_TRUE(sup.list(*db).empty());
}

}  // namespace

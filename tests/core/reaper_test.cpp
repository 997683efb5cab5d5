// What a killed program's jobs leave behind. A stand-in for the program starts its reaper and
// a job the way the program does, and is killed outright (SIGKILL, as the out-of-memory
// killer does): no exit step runs, and the parent-death signal reaches only the job's first
// process, never what that process started.
#include "core/reaper.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "support/test_support.hpp"

// Named, so that its helpers never meet another file's in a batched build.
namespace bv::reaper_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kOwner = BV_DEV_SERVER_OWNER;

using test::free_port;
using test::listening;
using test::within;

// The pid a job wrote to `file`, once it has.
int pid_in(const fs::path& file, std::chrono::milliseconds limit) {
  int pid = 0;
  within(limit, [&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid) && pid > 0;
  });
  return pid;
}

// Whatever a failed test leaves running is killed when it ends.
struct KillLeftOver {
  std::vector<int> pids;
  ~KillLeftOver() {
    for (int pid : pids)
      if (pid > 0 && !bv::test::ended(pid)) ::kill(pid, SIGKILL);
  }
};

int owner_job(bv::test::LineChild& owner) {
  const std::string line = owner.line(30s);
  return line.rfind("p ", 0) == 0 ? std::stoi(line.substr(2)) : 0;
}

// npm's node server is npm's child: with the program gone, npm ends, and node listened on.
TEST(Reaper, ANodeServerStartedByNpmEndsWithTheKilledProgram) {
  bv::test::TempDir data, ws;
  const int port = free_port();
  ASSERT_GT(port, 0);
  ws.write("package.json", R"({"name":"w","version":"1.0.0","private":true,"scripts":{"dev":"node server.js"}})");
  ws.write("server.js", "require('http').createServer((q, s) => s.end('ok')).listen(" + std::to_string(port) +
                            ", '127.0.0.1');\n");
  bv::test::LineChild owner({kOwner, data.path().string(), ws.path().string(), "npm", "run", "dev"});
  const int server = owner_job(owner);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(within(30s, [&] { return listening(port); })) << "the node server never listened";
  // Control: it keeps serving while the program runs.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(listening(port));
  owner.kill();
  owner.wait();
  const bool closed = within(5s, [&] { return !listening(port); });
  if (!closed) ::kill(-server, SIGKILL);
  EXPECT_TRUE(closed) << "node still listens on " << port << " after the program was killed";
}

// The shell's jobs that ignore the hang-up (nohup) or left it behind (`( … & )`) stay in its session.
TEST(Reaper, ATerminalsBackgroundJobsEndWithTheKilledProgram) {
  bv::test::TempDir data, ws;
  const fs::path a = ws / "nohup.pid", b = ws / "subshell.pid";
  const std::string typed = "nohup sleep 1000 >/dev/null 2>&1 & echo $! > '" + a.string() + "'; ( sleep 1001 & echo $! > '" +
                            b.string() + "' )\n";
  ::setenv("SHELL", "/bin/sh", 1);
  bv::test::LineChild owner({kOwner, data.path().string(), ws.path().string(), "--terminal", typed});
  ASSERT_GT(owner_job(owner), 0);
  const int nohup_job = pid_in(a, 20s), subshell_job = pid_in(b, 20s);
  KillLeftOver left{{nohup_job, subshell_job}};
  ASSERT_GT(nohup_job, 0);
  ASSERT_GT(subshell_job, 0);
  // Control: both run while the program runs.
  EXPECT_FALSE(bv::test::ended_within(nohup_job, 300ms));
  EXPECT_FALSE(bv::test::ended(subshell_job));
  owner.kill();
  owner.wait();
  EXPECT_TRUE(bv::test::ended_within(nohup_job, 5s)) << "the nohup job outlived the program";
  EXPECT_TRUE(bv::test::ended_within(subshell_job, 5s)) << "the subshell's job outlived the program";
}

// The reaper killed first, then the program: the next start ends what the reaper's records
// name and still runs, and passes over a record whose id now names a process started at
// another time.
TEST(Reaper, AStartEndsWhatAKilledReaperLeftButNeverAReusedId) {
  bv::test::TempDir data, ws;
  const fs::path file = ws / "sleep.pid";
  bv::test::LineChild owner({kOwner, data.path().string(), ws.path().string(), "/bin/sh", "-c",
                             "sleep 1000 & echo $! > '" + file.string() + "'; wait"});
  ASSERT_GT(owner_job(owner), 0);
  const int sleeper = pid_in(file, 20s);
  ASSERT_GT(sleeper, 0);
  KillLeftOver left{{sleeper}};
  const fs::path folder = data / "reaper";
  int reaper = 0;
  fs::path records;
  ASSERT_TRUE(within(10s, [&] {
    for (const auto& item : fs::directory_iterator(folder)) {
      records = item.path();
      reaper = std::stoi(item.path().filename().string().substr(7));
    }
    return reaper > 0 && bv::test::read_file(records).find("\ng ") != std::string::npos;
  })) << "the reaper recorded nothing";
  ::kill(reaper, SIGKILL);
  ASSERT_TRUE(bv::test::ended_within(reaper, 5s));
  owner.kill();
  owner.wait();
  // Control: with the reaper gone, nothing else ends it.
  EXPECT_FALSE(bv::test::ended_within(sleeper, 300ms));

  // A group of this process's own, recorded as if its leader had started a tick earlier.
  bv::process::Command cmd;
  cmd.program = "/bin/sleep";
  cmd.args = {"1000"};
  cmd.own_group = true;
  cmd.discard_output = true;
  bv::process::Child bystander(cmd);
  const auto start = bv::reaper::start_time(bystander.pid());
  ASSERT_TRUE(start.has_value());
  std::string boot = bv::test::read_file("/proc/sys/kernel/random/boot_id");
  boot.erase(boot.find_last_not_of('\n') + 1);
  std::ofstream(folder / "reaper-1") << "boot " << boot << "\ng " << bystander.pid() << " " << (*start - 1) << "\n";

  bv::reaper::start(folder, fs::path());
  EXPECT_TRUE(bv::test::ended(sleeper)) << "the left job still runs";
  EXPECT_FALSE(bv::test::ended(bystander.pid())) << "a reused id was signalled";
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace bv::reaper_test

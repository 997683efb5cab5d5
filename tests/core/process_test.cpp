/*
 * Starts real shells and small utilities and compares what comes back with what the scripts must
 * do: exit code or signal, captured output, start errors, and which processes are still running. A
 * test fills in a Command and either passes it to run, which returns once the child has ended, or
 * holds it as a Child where the handle's lifetime is itself under test. Scripts report the pids of
 * their background jobs through output or a file, and the /proc helpers then follow those jobs,
 * which this process cannot wait for itself. The generous time bounds catch hangs and do not
 * measure speed.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using bv::process::Command;
using bv::process::run;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The program is a bare name, so it goes through the PATH lookup; fields left out keep the
// defaults of Command, and tests adjust the result before running it.
Command sh(const std::string& script) { return Command{.program = "sh", .args = {"-c", script}}; }

// Alive and not a zombie.
bool alive(pid_t pid) {
  // A pid that no longer exists has no stat file, so the read fails and the process counts as
  // gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name sits in parentheses and may itself hold spaces or ')', so the last ')' is the
  // one that ends it. In "42 (a) b) S 1" the state letter S is two characters after that.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Polls, because a grandchild is not ours to wait for. The last look after the deadline keeps a
// process that ended during the final sleep from being reported as a survivor.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return !alive(pid);
}

TEST(Process, ReportsExitCodesSignalsAndOutput) {
  struct Case {
    std::string script;
    // With merge set, stderr arrives in out in the order written, and err stays empty.
    bool merge;
    std::optional<int> code;
    std::optional<int> signal;
    std::string out, err;
  };
  const Case cases[] = {
      {"exit 0", false, 0, std::nullopt, "", ""},
      {"exit 3", false, 3, std::nullopt, "", ""},
      {"kill -TERM $$", false, std::nullopt, SIGTERM, "", ""},
      {"echo out; echo err >&2; exit 1", false, 1, std::nullopt, "out\n", "err\n"},
      {"echo out; echo err >&2", true, 0, std::nullopt, "out\nerr\n", ""},
  };
  for (const auto& c : cases) {
    auto cmd = sh(c.script);
    cmd.merge_stderr = c.merge;
    auto r = run(cmd);
    EXPECT_EQ(r.exit_code, c.code) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
    EXPECT_FALSE(r.timed_out);
  }
}

// The input is 1 MiB, far more than a pipe holds by default, so writing it all before reading
// would leave both sides blocked: cat on its full output, the parent on its full input.
TEST(Process, StreamsOutputAndFeedsLargeInputWithoutDeadlock) {
  // cat echoes while we are still writing: both pipes must be served at once.
  std::string input(1 << 20, 'x');
  std::string out, err;
  auto cmd = Command{.program = "sh", .args = {"-c", "cat; echo done >&2"}, .input = input};
  cmd.on_output = [&](bv::process::Stream s, std::string_view bytes) {
    (s == bv::process::Stream::Out ? out : err).append(bytes);
  };
  auto r = run(cmd);
  EXPECT_EQ(r.exit_code, 0);
  // Output handed to on_output is not collected in the result as well.
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(out.size(), input.size());
  EXPECT_EQ(out, input);
  EXPECT_EQ(err, "done\n");
}

TEST(Process, StdinIsNullWithoutInput) {
  // cat must meet end of file at once; a stdin inherited from the test runner could keep it
  // waiting.
  auto r = run(sh("cat; echo end"));
  EXPECT_EQ(r.out, "end\n");
}

TEST(Process, LooksTheProgramUpInTheChildsOwnPath) {
  bv::test::TempDir dir;
  auto tool = dir.write("bin/bv-probe-tool", "#!/bin/sh\necho \"found $GREETING\"\n");
  ::chmod(tool.c_str(), 0755);

  // The given env is the child's whole environment. The tool still runs with no system folder in
  // PATH because its interpreter line is absolute and echo is built into the shell.
  Command found{.program = "bv-probe-tool", .env = std::vector<std::string>{"PATH=" + (dir / "bin").string(), "GREETING=hi"}};
  auto r = run(found);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "found hi\n");

  // The parent's PATH has sh; the child's does not.
  Command missing{.program = "sh", .args = {"-c", "true"}, .env = std::vector<std::string>{"PATH=" + (dir / "bin").string()}};
  try {
    run(missing);
    FAIL() << "sh was found outside the child's PATH";
  } catch (const bv::process::SpawnError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
  // And the parent's PATH never has the tool.
  EXPECT_THROW(run(Command{.program = "bv-probe-tool"}), bv::process::SpawnError);
}

// Empty, "." and relative PATH entries would find a program in the child's folder (a
// workspace); they are passed over, for the lookup and for a start.
TEST(Process, OnlyAbsolutePathEntriesAreSearched) {
  bv::test::TempDir dir;
  const fs::path marker = dir / "ran";
  // One copy for each relative entry tried below, so a lookup that honoured such an entry would
  // find a program and run it.
  for (const char* place : {"bv-probe-tool", "bin/bv-probe-tool", "node_modules/.bin/bv-probe-tool"}) {
    auto tool = dir.write(std::string("ws/") + place, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
    ::chmod(tool.c_str(), 0755);
  }
  const fs::path ws = dir / "ws";
  for (const std::string path : {"", ":", ".", "bin", "node_modules/.bin", "::bin:./node_modules/.bin:"}) {
    EXPECT_EQ(bv::process::find_program("bv-probe-tool", path), std::nullopt) << path;
    Command cmd{.program = "bv-probe-tool", .env = std::vector<std::string>{"PATH=" + path}, .cwd = ws};
    EXPECT_THROW(run(cmd), bv::process::SpawnError) << path;
  }
  // With the current folder being the workspace as well.
  const fs::path before = fs::current_path();
  // The current folder belongs to the whole process. The check that follows is an EXPECT, which
  // does not leave the test, so the old folder is restored even when it fails.
  fs::current_path(ws);
  EXPECT_THROW(run(Command{.program = "bv-probe-tool", .env = std::vector<std::string>{"PATH=:bin:/usr/bin"}}),
               bv::process::SpawnError);
  fs::current_path(before);
  // The marker shows that no copy ran at any point, which the thrown errors alone would not prove.
  EXPECT_FALSE(fs::exists(marker));

  // An absolute entry after them is found; a name with '/' is taken as it is.
  EXPECT_EQ(bv::process::find_program("bv-probe-tool", ".:" + (ws / "bin").string()), ws / "bin/bv-probe-tool");
  EXPECT_EQ(bv::process::find_program("./bv-probe-tool", ""), fs::path("./bv-probe-tool"));
}

TEST(Process, RunsInTheGivenWorkingDirectory) {
  bv::test::TempDir dir;
  auto cmd = Command{.program = "pwd", .args = {"-P"}, .cwd = dir.path()};
  auto r = run(cmd);
  // pwd -P prints the path with symbolic links resolved, so the expected side has to be canonical
  // too.
  EXPECT_EQ(r.out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Process, ChildSeesOnlyStandardDescriptors) {
  bv::test::TempDir dir;
  auto marker = dir.write("leak-marker", "x");
  // Deliberately without close-on-exec, as a careless library might open it.
  int leaky = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto r = run(Command{.program = "ls", .args = {"-l", "/proc/self/fd/"}});
  ::close(leaky);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> fds;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // A line ends like "12:00 0 -> /dev/null": the name is the text between the last space before
    // the arrow and the arrow, here "0". The "total" line has no arrow and is skipped.
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    auto target = line.substr(arrow + 4);
    auto name_end = arrow;
    auto name_start = line.rfind(' ', name_end - 1) + 1;
    // ls's own handle on the folder it lists is not inherited.
    if (target.rfind("/proc/", 0) == 0 && target.find("/fd") != std::string::npos) continue;
    fds.insert(line.substr(name_start, name_end - name_start));
    EXPECT_EQ(target.find("leak-marker"), std::string::npos) << line;
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << r.out;
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  // The background sleep inherits the shell's stdout, so killing the shell alone would leave both
  // the sleep and the write end of the pipe behind.
  auto cmd = sh("sleep 30 & echo $!; wait");
  cmd.own_group = true;
  cmd.timeout = 300ms;
  auto start = Clock::now();
  auto r = run(cmd);
  EXPECT_LT(Clock::now() - start, 10s);  // hang guard only
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  ASSERT_FALSE(r.out.empty());
  pid_t grandchild = std::stoi(r.out);
  EXPECT_TRUE(gone_within(grandchild, 2s)) << "grandchild sleep survived";
}

TEST(Process, CancelStopsTheChild) {
  bv::CancelToken cancel;
  auto cmd = Command{.program = "sleep", .args = {"30"}};
  cmd.cancel = &cancel;
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  auto start = Clock::now();
  auto r = run(cmd);
  // Joined before the token goes out of scope, since the thread still refers to it.
  t.join();
  EXPECT_LT(Clock::now() - start, 10s);  // hang guard only
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.signal, SIGKILL);
}

// A command's own stop signal comes first, so the child can clean up (git removes its lock
// files on SIGTERM); one that ignores it still ends, and SIGKILL stays the default.
TEST(Process, ACancelSendsTheStopSignalFirst) {
  struct Case {
    const char* what;
    int stop;
    const char* trap;
    bool cleaned;
    std::optional<int> exit_code, signal;
  } cases[] = {
      {"cleans up on its stop signal", SIGTERM, "trap 'touch cleaned; exit 3' TERM", true, 3, std::nullopt},
      {"ignores its stop signal", SIGTERM, "trap '' TERM", false, std::nullopt, SIGKILL},
      {"killed unless told", SIGKILL, "trap 'touch cleaned; exit 3' TERM", false, std::nullopt, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bv::test::TempDir tmp;
    bv::CancelToken cancel;
    // "ready" is printed after the trap is set, so the cancel cannot arrive too early. The sleeps
    // are short because a shell runs its trap only once the foreground command has ended.
    auto cmd = sh(std::string(c.trap) + "; echo ready; while :; do sleep 0.05; done");
    cmd.cwd = tmp.path();
    cmd.cancel = &cancel;
    cmd.stop_signal = c.stop;
    cmd.on_output = [&](bv::process::Stream, std::string_view chunk) {
      if (chunk.find("ready") != std::string_view::npos) cancel.cancel();
    };
    const auto r = run(cmd);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
    // The file appears only if the trap ran: SIGTERM gives exit code 3 and the file, while SIGKILL
    // cannot be trapped and leaves neither.
    EXPECT_EQ(std::filesystem::exists(tmp / "cleaned"), c.cleaned);
  }
}

TEST(Process, DroppingTheHandleKillsTheGroup) {
  bv::test::TempDir dir;
  auto pidfile = dir / "grandchild.pid";
  auto cmd = sh("sleep 30 & echo $! > '" + pidfile.string() + "'; wait");
  cmd.own_group = true;
  pid_t leader = -1;
  {
    bv::process::Child child(cmd);
    leader = child.pid();
    auto end = Clock::now() + 5s;
    // The shell creates the file before echo writes to it, so existence alone is not enough; an
    // empty file would make stoi throw.
    while (Clock::now() < end && (!std::filesystem::exists(pidfile) || std::filesystem::file_size(pidfile) == 0))
      std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(pidfile));
  pid_t grandchild = std::stoi(bv::test::read_file(pidfile));
  // Checked without a grace period: the leader must be dead by the time the destructor returns.
  // The grandchild gets two seconds.
  EXPECT_FALSE(alive(leader));
  EXPECT_TRUE(gone_within(grandchild, 2s)) << "grandchild sleep survived";
}

TEST(Process, AReapedLeadersGroupIsStillEndedWhileAMemberLives) {
  // The leader exits at once; its background member keeps the group (and so its id) alive.
  bv::test::TempDir dir;
  auto pidfile = dir / "member.pid";
  // The redirection keeps the sleep from holding the child's output pipes open after the leader
  // has exited.
  auto cmd = sh("sleep 30 >/dev/null 2>&1 & echo $! > '" + pidfile.string() + "'");
  cmd.own_group = true;
  pid_t member = -1;
  {
    bv::process::Child child(cmd);
    EXPECT_EQ(child.wait().exit_code, 0);
    // No polling is needed, as the shell wrote the file before it exited and wait has returned.
    member = std::stoi(bv::test::read_file(pidfile));
    EXPECT_TRUE(alive(member));
  }
  EXPECT_TRUE(gone_within(member, 2s)) << "member survived its group's end";
  // A finished group with no member left: dropping the handle signals nothing and never fails.
  auto quick = sh("true");
  quick.own_group = true;
  bv::process::Child done(quick);
  EXPECT_EQ(done.wait().exit_code, 0);
  done.kill();
}

// A start that fails in the child reports why, and leaves this process able to start the next.
TEST(Process, AFailedStartIsASpawnErrorAndTheNextStartWorks) {
  bv::test::TempDir tmp;
  const fs::path plain = tmp / "plain.txt";
  // The temporary stream closes at the end of the statement. The file is created without execute
  // permission, which is what yields EACCES.
  std::ofstream(plain) << "not a program";
  struct Case {
    Command cmd;
    int error;
  } cases[] = {
      {Command{.program = "/nonexistent/bv-no-such-program"}, ENOENT},
      {Command{.program = plain.string()}, EACCES},
      {Command{.program = "/bin/true", .cwd = tmp / "missing"}, ENOENT},
  };
  for (auto& c : cases) {
    try {
      run(c.cmd);
      ADD_FAILURE() << c.cmd.program;
    } catch (const bv::process::SpawnError& e) {
      EXPECT_EQ(e.error_number(), c.error) << c.cmd.program;
      EXPECT_STREQ(e.what(), std::strerror(c.error));
    }
    // Both streams are checked, so descriptors left in disorder by the failed start would show up
    // here.
    const auto r = run(sh("printf ok; printf err >&2"));
    EXPECT_EQ(r.out, "ok");
    EXPECT_EQ(r.err, "err");
  }
}

}  // namespace

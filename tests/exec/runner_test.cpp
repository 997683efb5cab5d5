#include "exec/runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "support/core_waits.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using bv::permissions::HostEnv;
using bv::permissions::OutputCapture;
using bv::permissions::ProcessOutcome;
using bv::permissions::restricted_environment;
using bv::permissions::run_process;

namespace {

ProcessOutcome run(const fs::path& cwd, std::string program, std::vector<std::string> args,
                   std::chrono::milliseconds timeout = 30s, const bv::CancelToken* cancel = nullptr) {
  return run_process(program, args, cwd, timeout, cancel);
}

// A killed process whose parent is gone may linger as a zombie until it is reaped; it
// counts as gone.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

TEST(RestrictedEnvironment, BuildsPathFromHostTable) {
  struct Case {
    HostEnv host;
    std::vector<std::string> expected;
  };
  const std::string tail = "/usr/local/bin:/usr/bin:/bin";
  const std::string homes = "/h/.cargo/bin:/h/.volta/bin:/h/.bun/bin:/h/.local/bin:/h/go/bin";
  // Git's settings come last, from the application's own folders; without a home git reads
  // no file of the user's.
  auto git = [](std::vector<std::string> env, const std::string& config_home, bool home = true) {
    if (!home) env.push_back("GIT_CONFIG_GLOBAL=/dev/null");
    const std::vector<std::string> vars = {"XDG_CONFIG_HOME=" + config_home, "GIT_CONFIG_COUNT=2",
                                           "GIT_CONFIG_KEY_0=core.fsmonitor", "GIT_CONFIG_VALUE_0=false",
                                           "GIT_CONFIG_KEY_1=core.pager",     "GIT_CONFIG_VALUE_1=cat"};
    env.insert(env.end(), vars.begin(), vars.end());
    return env;
  };
  std::vector<Case> cases = {
      // No real home: no HOME, the fixed PATH and nothing of the toolchains; no configuration folder.
      {{std::nullopt, "/x/bin:/usr/bin", "C.UTF-8", "/c", "/r", std::nullopt},
       git({"PATH=" + tail, "CI=1", "NO_COLOR=1", "FORCE_COLOR=0", "LANG=C.UTF-8"}, "/dev/null", false)},
      // A relative HOME is none: it would resolve inside the workspace.
      {{".", "/x/bin", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       git({"PATH=" + tail, "CI=1", "NO_COLOR=1", "FORCE_COLOR=0"}, "/dev/null", false)},
      // Relative and empty entries dropped; a neighbour equal to the one before it (also once
      // the dropped entries are gone, and with a trailing slash) collapses; /usr/bin in the
      // middle stays and comes again in the tail.
      {{"/h", "/opt/a::rel:/opt/a/:/usr/bin:/opt/b:/usr/local/bin", std::nullopt, std::nullopt, std::nullopt,
        std::nullopt},
       git({"PATH=" + homes + ":/opt/a:/usr/bin:/opt/b:" + tail, "HOME=/h", "CI=1", "NO_COLOR=1", "FORCE_COLOR=0",
            "CARGO_HOME=/h/.cargo", "RUSTUP_HOME=/h/.rustup", "npm_config_cache=/h/.npm"},
           "/h/.config")},
      // CARGO_HOME and RUSTUP_HOME taken as they are; so is XDG_CONFIG_HOME.
      {{"/h", std::nullopt, "de_DE.UTF-8", "/cargo", "/rust", "/xdg"},
       git({"PATH=/cargo/bin:/h/.volta/bin:/h/.bun/bin:/h/.local/bin:/h/go/bin:" + tail, "HOME=/h", "CI=1",
            "NO_COLOR=1", "FORCE_COLOR=0", "LANG=de_DE.UTF-8", "CARGO_HOME=/cargo", "RUSTUP_HOME=/rust",
            "npm_config_cache=/h/.npm"},
           "/xdg")},
  };
  for (const auto& c : cases) EXPECT_EQ(restricted_environment(c.host), c.expected);

  HostEnv bad{"/h:x", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(bv::test::error_of([&] { restricted_environment(bad); }), "path segment contains separator `:`");
}

TEST(RestrictedRunner, ChildSeesExactlyTheRestrictedEnvironment) {
  bv::test::TempDir ws;
  ::setenv("BV_RUNNER_SECRET", "leak", 1);
  auto o = run(ws.path(), "env", {});
  ::unsetenv("BV_RUNNER_SECRET");
  ASSERT_EQ(o.exit_code, 0) << o.stderr_text;
  std::vector<std::string> lines;
  std::istringstream in(o.stdout_text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  auto expected = restricted_environment(HostEnv::current());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(o.stdout_text.find("SHELL="), std::string::npos);
  EXPECT_EQ(o.stdout_text.find("HOME=" + ws.path().string() + "\n"), std::string::npos);
}

// HOME is the user's own, as in a terminal, never the workspace: no command runs in a
// workspace that is the home folder or holds it, as its files would configure them.
TEST(RestrictedRunner, HomeIsTheUsersAndNeverTheWorkspace) {
  bv::test::TempDir tmp;
  fs::create_directories(tmp / "user/project");
  bv::test::ScopedEnv home("HOME", (tmp / "user").string());
  auto o = run(tmp / "user/project", "sh", {"-c", "printf %s \"$HOME\""});
  EXPECT_EQ(o.exit_code, 0) << o.stderr_text;
  EXPECT_EQ(o.stdout_text, (tmp / "user").string());

  fs::create_directory_symlink(tmp / "user", tmp / "link");
  for (const fs::path& ws : {tmp / "user", tmp.path(), tmp / "link"}) {
    const std::string error = bv::test::error_of([&] { run(ws, "sh", {"-c", "touch ran"}); });
    EXPECT_NE(error.find("it holds your home folder"), std::string::npos) << ws << ": " << error;
    EXPECT_FALSE(fs::exists(ws / "ran")) << ws;
  }
}

// The home folders per workspace of earlier versions are removed at start-up, with what
// commands left in them, and nothing a link there leads to.
TEST(RestrictedRunner, OldHomeFoldersAreRemoved) {
  bv::test::TempDir tmp;
  const fs::path data = tmp / "data";
  tmp.write("data/homes/0123/.npm/_cacache/x", "x");
  tmp.write("data/homes/0123/.bash_history", "ls\n");
  tmp.write("data/homes/4567/locked/f", "f");
  tmp.write("outside/keep.txt", "keep");
  tmp.write("data/sessions.sqlite3", "db");
  fs::create_directory_symlink(tmp / "outside", data / "homes/0123/out");
  fs::create_symlink(tmp / "outside/keep.txt", data / "homes/4567/file-link");
  fs::permissions(data / "homes/4567/locked", fs::perms::none);

  bv::permissions::remove_command_homes(data);
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "homes")));
  EXPECT_EQ(bv::test::read_file(tmp / "outside/keep.txt"), "keep");
  EXPECT_EQ(bv::test::read_file(data / "sessions.sqlite3"), "db");
  bv::permissions::remove_command_homes(data);  // nothing there: nothing happens

  // "homes" as a link: the link goes, what it names stays.
  fs::create_directory_symlink(tmp / "outside", data / "homes");
  bv::permissions::remove_command_homes(data);
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "homes")));
  EXPECT_EQ(bv::test::read_file(tmp / "outside/keep.txt"), "keep");
}

// The user's own tools run as in a terminal: a Python tool installed in ~/.local with its
// packages, npm's test script, and pytest.
TEST(RestrictedRunner, UserToolsAndValidatorsKeepWorking) {
  bv::test::TempDir user;
  bv::test::ScopedEnv home("HOME", user.path().string());
  bv::test::ScopedEnv path("PATH", "/usr/bin:/bin");
  user.write(".local/lib/python3.11/site-packages/greeting/__init__.py", "WORD = 'hello from the user site'\n");
  user.write(".local/bin/greet", "#!/usr/bin/python3\nimport greeting\nprint(greeting.WORD)\n");
  fs::permissions(user / ".local/bin/greet", fs::perms::owner_all);
  bv::test::TempDir ws;
  ws.write("package.json", R"({"name":"p","version":"1.0.0","scripts":{"test":"node check.js"}})");
  ws.write("check.js", "console.log('npm test ran');\n");
  ws.write("test_a.py", "def test_one():\n    assert 1 + 1 == 2\n");

  auto greet = run(ws.path(), "greet", {});
  EXPECT_EQ(greet.exit_code, 0) << greet.stderr_text;
  EXPECT_EQ(greet.stdout_text, "hello from the user site\n");
  auto npm = run(ws.path(), "npm", {"test"}, 120s);
  EXPECT_EQ(npm.exit_code, 0) << npm.stderr_text;
  EXPECT_NE(npm.stdout_text.find("npm test ran"), std::string::npos) << npm.stdout_text;
  if (std::system("/usr/bin/python3 -c 'import pytest' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-pytest is not installed (scripts/install-deps.sh installs it)";
  auto pytest = run(ws.path(), "python3", {"-m", "pytest", "-q", "-p", "no:cacheprovider"}, 120s);
  EXPECT_EQ(pytest.exit_code, 0) << pytest.stdout_text << pytest.stderr_text;
  EXPECT_NE(pytest.stdout_text.find("1 passed"), std::string::npos) << pytest.stdout_text;
}

TEST(RestrictedRunner, ArgumentsVerbatimStdinAtEndOfFileAndStreamsSeparate) {
  bv::test::TempDir ws;
  std::vector<std::string> args = {"%s|", "a b", "\"q\" 'r'", "x; rm -rf /", "$HOME", "`id`", ""};
  auto o = run(ws.path(), "printf", args);
  EXPECT_EQ(o.stdout_text, "a b|\"q\" 'r'|x; rm -rf /|$HOME|`id`||");
  EXPECT_EQ(o.args, args);
  EXPECT_EQ(o.program, "printf");
  EXPECT_EQ(o.cwd, ws.path().string());

  // cat would wait forever on an open input.
  auto c = run(ws.path(), "cat", {}, 5s);
  EXPECT_FALSE(c.timed_out);
  EXPECT_EQ(c.exit_code, 0);
  EXPECT_EQ(c.stdout_text, "");

  auto e = run(ws.path(), "sh", {"-c", "printf out; printf err >&2; pwd >&2; exit 3"});
  EXPECT_EQ(e.exit_code, 3);
  EXPECT_EQ(e.stdout_text, "out");
  EXPECT_EQ(e.stderr_text, "err" + ws.path().string() + "\n");
  EXPECT_EQ(e.evidence(), "Exit code: 3\nouterr" + ws.path().string() + "\n");
}

TEST(RestrictedRunner, OutputAtTheLimitAndOneOver) {
  bv::test::TempDir ws;
  auto at = run(ws.path(), "head", {"-c", "64000", "/dev/zero"});
  EXPECT_EQ(at.stdout_text, std::string(64000, '\0'));

  // Distinct head and tail bytes show which part was kept.
  std::string big = std::string(16000, 'a') + std::string(1, 'b') + std::string(47999, 'c') + "z";
  ASSERT_EQ(big.size(), 64001u);
  auto file = ws.write("big.txt", big);
  auto over = run(ws.path(), "cat", {file.string()});
  EXPECT_EQ(over.stdout_text, std::string(16000, 'a') + "\n\u2026 output truncated \u2026\n" + std::string(43999, 'c') + "z");
  auto err = run(ws.path(), "sh", {"-c", "cat \"$1\" >&2", "x", file.string()});
  EXPECT_EQ(err.stderr_text, over.stdout_text);
}

TEST(OutputCaptureTest, StreamingEqualsTheRuleOnTheWholeText) {
  // Chunk sizes that cut multi-byte characters and invalid sequences everywhere.
  std::string sample;
  for (int i = 0; i < 30000; ++i) sample += (i % 7 == 0) ? "\xE2\x82\xAC" : (i % 11 == 0) ? "\xF0\x9F\x98" : "xy";
  sample += "\xE0\x80";
  std::string dense;  // many multi-byte characters: over 64,000 bytes, under 60,000 characters
  for (int i = 0; i < 25000; ++i) dense += "\xC3\xA9\xE2\x82\xAC";
  std::string plain(200000, 'p');
  plain[0] = 'H';
  plain.back() = 'T';
  for (const std::string* text : {&sample, &dense, &plain}) {
    const std::string expected = bv::permissions::limit_output(bv::utf8::lossy(*text));
    for (size_t chunk : {1u, 2u, 3u, 5u, 4096u, 65536u}) {
      OutputCapture cap;
      for (size_t i = 0; i < text->size(); i += chunk) cap.feed(std::string_view(*text).substr(i, chunk));
      EXPECT_EQ(cap.finish(), expected) << "chunk " << chunk;
    }
  }
  // Over the byte limit with fewer than 60,000 characters: kept whole (no stretch twice).
  EXPECT_EQ(bv::permissions::limit_output(dense), dense);

  OutputCapture endless;
  std::string block(1 << 16, 'y');
  for (int i = 0; i < 2000; ++i) endless.feed(block);  // 128 MiB
  EXPECT_LT(endless.retained_bytes(), 300000u);
}

TEST(RestrictedRunner, EvidenceCutsAtACharacterBoundary) {
  ProcessOutcome o;
  o.exit_code = 0;
  // One long line of euro signs: neither cut can fall on a line end.
  o.stdout_text = "a" + [] {
    std::string s;
    for (int i = 0; i < 12000; ++i) s += "\xE2\x82\xAC";
    return s;
  }() + "tail";
  std::string ev = o.evidence();
  EXPECT_LE(ev.size(), 32000u);
  EXPECT_EQ(ev.substr(0, 14), "Exit code: 0\na");
  EXPECT_TRUE(bv::utf8::is_valid(ev));
  EXPECT_NE(ev.find(bv::permissions::kTruncationMarker), std::string::npos);
  EXPECT_TRUE(ev.ends_with("\xE2\x82\xACtail"));
}

// A long output keeps its last lines (where the error is) whole, says where it was cut, and
// shows no line in part beside a cut (the capture's or the evidence's).
TEST(RestrictedRunner, EvidenceOfALongOutputKeepsItsEndAndSaysWhereItWasCut) {
  bv::test::TempDir ws;
  auto o = run(ws.path(), "sh", {"-c", "i=1; while [ $i -le 3001 ]; do echo \"line $i of the build log\"; i=$((i+1)); done; echo 'error: the last line' >&2; exit 2"}, 30s);
  std::string ev = o.evidence();
  EXPECT_LE(ev.size(), 32000u);
  EXPECT_TRUE(ev.starts_with("Exit code: 2\nline 1 of the build log\n")) << ev.substr(0, 80);
  EXPECT_TRUE(ev.ends_with("line 3001 of the build log\nerror: the last line\n")) << ev.substr(ev.size() - 80);
  const std::string marker(bv::permissions::kTruncationMarker);
  const auto first = ev.find(marker);
  ASSERT_NE(first, std::string::npos);
  // Every line but the markers' is whole.
  std::istringstream lines(ev.substr(std::string("Exit code: 2\n").size()));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line != "\u2026 output truncated \u2026" && line != "error: the last line") {
      EXPECT_TRUE(line.starts_with("line ") && line.ends_with(" of the build log")) << line;
    }
}

TEST(RestrictedRunner, TimeOutKillsTheWholeGroupPromptly) {
  bv::test::TempDir ws;
  auto pids = ws.path() / "pids";
  // The grandchild keeps the pipes open after its parent is gone, so only the group kill ends it.
  bv::test::OwnClock own;
  auto o = run(ws.path(), "sh", {"-c", "sleep 30 & echo $! > pids; echo $$ >> pids; sleep 30"}, 1s);
  EXPECT_LT(own.elapsed(), 5s) << own.describe();
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.exit_code, -1);
  EXPECT_EQ(o.stdout_text, "");
  EXPECT_EQ(o.stderr_text, "Command exceeded 1 seconds and was stopped");
  EXPECT_GE(o.duration_ms, 1000u);

  auto o2 = run(ws.path(), "sh", {"-c", "sleep 30 & echo $! >> pids; exit 0"}, 1s);
  EXPECT_TRUE(o2.timed_out) << "a background holder of the pipes keeps the run until the time-out";

  std::istringstream in(bv::test::read_file(pids));
  for (pid_t pid; in >> pid;) {
    for (int i = 0; i < 50 && alive(pid); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alive(pid)) << pid;
  }
}

TEST(RestrictedRunner, CancelStopsTheGroupWithinASecond) {
  bv::test::TempDir ws;
  bv::CancelToken cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    cancel.cancel();
  });
  bv::test::OwnClock own;
  auto msg = bv::test::error_of([&] { run(ws.path(), "sh", {"-c", "sleep 30 & echo $! > pid; sleep 30"}, 60s, &cancel); });
  stopper.join();
  EXPECT_EQ(msg, "Command stopped by user");
  EXPECT_LT(own.elapsed(), 1500ms) << own.describe();
  pid_t grandchild = std::stoi(bv::test::read_file(ws.path() / "pid"));
  for (int i = 0; i < 50 && alive(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(grandchild));
}

TEST(RestrictedRunner, FailureSentencesAndSignalExit) {
  bv::test::TempDir ws;
  EXPECT_EQ(bv::test::error_of([&] { run(ws.path() / "gone", "true", {}); }), "Workspace no longer exists");
  auto file = ws.write("plain", "x");
  EXPECT_EQ(bv::test::error_of([&] { run(file, "true", {}); }), "Workspace no longer exists");
  EXPECT_EQ(bv::test::error_of([&] { run(ws.path(), "no-such-program-bv", {}); }),
            "Could not start no-such-program-bv: No such file or directory");
  EXPECT_EQ(bv::test::error_of([&] { run(ws.path(), "has blank", {}); }), "Could not start has blank: No such file or directory");

  auto killed = run(ws.path(), "sh", {"-c", "kill -9 $$"});
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_FALSE(killed.timed_out);
}

TEST(RestrictedRunner, ChildHoldsOnlyStandardDescriptors) {
  bv::test::TempDir ws;
  // A terminal and another run are open meanwhile; neither leaks into the child.
  int pty = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  int plain = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  bv::CancelToken stop_other;
  std::thread other([&] {
    try {
      run(ws.path(), "sleep", {"30"}, 30s, &stop_other);
    } catch (const bv::Error&) {
    }
  });
  std::this_thread::sleep_for(100ms);
  // Probed one by one: listing the folder would itself open a descriptor.
  const int top = std::max(pty, plain) + 32;
  auto o = run(ws.path(), "sh", {"-c", "i=0; while [ $i -le " + std::to_string(top) + " ]; do [ -e /proc/$$/fd/$i ] && echo $i; i=$((i+1)); done; exit 0"});
  stop_other.cancel();
  other.join();
  ::close(pty);
  ::close(plain);
  EXPECT_EQ(o.stdout_text, "0\n1\n2\n");
}

TEST(RestrictedRunner, EndlessProducerStaysBounded) {
  bv::test::TempDir ws;
  const long before = rss_kb();
  std::atomic<long> peak{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), rss_kb());
      std::this_thread::sleep_for(20ms);
    }
  });
  bv::CancelToken cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(1500ms);
    cancel.cancel();
  });
  auto msg = bv::test::error_of([&] { run(ws.path(), "yes", {}, 60s, &cancel); });
  stopper.join();
  done = true;
  sampler.join();
  EXPECT_EQ(msg, "Command stopped by user");
  EXPECT_LT(peak - before, 64 * 1024) << "kB grown while capturing an endless producer";
}

// Git takes the user's own configuration and never one the workspace brings, whatever HOME
// the command has.
TEST(RestrictedRunner, GitTakesNoConfigurationFromTheWorkspace) {
  bv::test::TempDir user;
  user.write(".gitconfig", "[user]\n\tname = Real User\n");
  bv::test::ScopedEnv home("HOME", user.path().string());
  bv::test::ScopedEnv xdg("XDG_CONFIG_HOME", (user / ".config").string());

  for (const std::string config : {".gitconfig", ".config/git/config", ".git/config"}) {
    bv::test::HostileGitRepo repo(config);
    const fs::path ws = repo.workspace();
    auto status = run(ws, "git", {"status", "--short"});
    EXPECT_EQ(status.exit_code, 0) << status.stderr_text;
    EXPECT_NE(status.stdout_text.find(" M a.txt"), std::string::npos) << status.stdout_text;
    // The repository's own configuration stays; only the monitor is forced off there.
    if (config != ".git/config") {
      auto diff = run(ws, "git", {"diff"});
      EXPECT_EQ(diff.exit_code, 0) << diff.stderr_text;
      EXPECT_NE(diff.stdout_text.find("+changed"), std::string::npos) << diff.stdout_text;
    }
    auto name = run(ws, "git", {"config", "user.name"});
    EXPECT_EQ(name.stdout_text, "Real User\n") << config;
    EXPECT_FALSE(repo.ran_any()) << config;

    // The same commands under a git without these settings run the scripts.
    using P = bv::test::HostileGitRepo::Program;
    repo.plain_git({"status", "--short"});
    EXPECT_TRUE(repo.ran(P::Monitor)) << config;
    repo.plain_git({"diff"});
    EXPECT_TRUE(repo.ran(P::ExternalDiff)) << config;
  }
}

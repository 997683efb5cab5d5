#include "exec/terminal.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "core/error.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;

// Collects the events a manager sends.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bv::Json>> list;

  bv::terminal::Emit emit() {
    return [this](std::string_view event, const bv::Json& payload) {
      std::lock_guard<std::mutex> lock(mu);
      list.emplace_back(std::string(event), payload);
      cv.notify_all();
    };
  }
  std::string data(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    std::string out;
    for (auto& [e, p] : list)
      if (e == bv::terminal::kDataEvent && p["id"] == id) out += p["data"].get<std::string>();
    return out;
  }
  std::vector<std::string> chunks(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (auto& [e, p] : list)
      if (e == bv::terminal::kDataEvent && p["id"] == id) out.push_back(p["data"].get<std::string>());
    return out;
  }
  int exits(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (auto& [e, p] : list)
      if (e == bv::terminal::kExitEvent && p == bv::Json(id)) ++n;
    return n;
  }
  bool wait_for_text(const std::string& id, const std::string& text, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (data(id).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

class TerminalTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* s = std::getenv("SHELL");
    if (s) saved_ = s;
    ::setenv("SHELL", "/bin/sh", 1);
  }
  void TearDown() override {
    if (saved_) ::setenv("SHELL", saved_->c_str(), 1);
    else ::unsetenv("SHELL");
  }
  std::optional<std::string> saved_;
  Events events;
};

TEST_F(TerminalTest, WrittenCommandRunsAndItsOutputArrivesAsDataEvents) {
  bv::terminal::TerminalManager m(events.emit());
  std::string id = m.open("/tmp", 80, 24);
  m.write(id, "echo ab$((1+2))cd \"$TERM_PROGRAM\" \"$COLORTERM\" \"$TERM\"; pwd\n");
  EXPECT_TRUE(events.wait_for_text(id, "ab3cd BrindlecotCode truecolor xterm-256color")) << events.data(id);
  EXPECT_TRUE(events.wait_for_text(id, "\n/tmp")) << events.data(id);
  // The shell owns the terminal: job control works.
  m.write(id, "ps -o tty= -p $$ | grep -c pts\n");
  EXPECT_TRUE(events.wait_for_text(id, "\n1\r\n")) << events.data(id);
}

TEST_F(TerminalTest, SizesAreClampedAtOpenAndResize) {
  bv::terminal::TerminalManager m(events.emit());
  std::string id = m.open("/tmp", 0, 0);
  m.write(id, "stty size | sed 's/^/size=/'\n");
  EXPECT_TRUE(events.wait_for_text(id, "size=4 10")) << events.data(id);
  m.resize(id, 5000, 5000);
  m.write(id, "stty size | sed 's/^/size=/'\n");
  EXPECT_TRUE(events.wait_for_text(id, "size=500 1000")) << events.data(id);
  m.resize(id, 120, 40);
  m.write(id, "stty size | sed 's/^/size=/'\n");
  EXPECT_TRUE(events.wait_for_text(id, "size=40 120")) << events.data(id);
}

TEST_F(TerminalTest, CharacterSplitAcrossReadsArrivesWholeAndBadBytesBecomeReplacement) {
  bv::terminal::TerminalManager m(events.emit());
  std::string id = m.open("/tmp", 80, 24);
  m.write(id, "printf 'A\\342\\202'; sleep 0.4; printf '\\254B\\n'; printf 'x\\377y\\n'\n");
  EXPECT_TRUE(events.wait_for_text(id, "A\u20acB")) << events.data(id);
  EXPECT_TRUE(events.wait_for_text(id, "x\uFFFDy")) << events.data(id);
  bool whole = false;
  for (const auto& c : events.chunks(id)) {
    if (c.find("\u20acB") != std::string::npos) whole = true;
    EXPECT_EQ(c.find("A\uFFFD"), std::string::npos);
  }
  EXPECT_TRUE(whole);
}

TEST(Utf8CarryTest, HoldsBackOnlyAnIncompleteCharacter) {
  bv::terminal::Utf8Carry c;
  EXPECT_EQ(c.feed("ab\xF0\x9F"), "ab");
  EXPECT_EQ(c.feed("\x98"), "");
  EXPECT_EQ(c.feed("\x80z"), "\U0001F600z");
  EXPECT_EQ(c.feed("q\xE0\x80"), "q\uFFFD\uFFFD");  // overlong start can never complete
  EXPECT_EQ(c.feed("\x80\xE2"), "\uFFFD\uFFFD");     // a stray continuation flushes everything
  EXPECT_EQ(c.feed("ok"), "ok");
}

TEST_F(TerminalTest, FifthSessionIsRefusedUntilOneCloses) {
  bv::terminal::TerminalManager m(events.emit());
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(m.open("/tmp", 80, 24));
  EXPECT_EQ(bv::test::error_of([&] { m.open("/tmp", 80, 24); }), "At most 4 terminals can be open; close one first");
  pid_t pid = m.shell_pid(ids[0]);
  ASSERT_GT(pid, 0);
  m.close(ids[0]);
  // Reaped, not a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_NO_THROW(m.close(ids[0]));
  EXPECT_NO_THROW(m.close("never-existed"));
  EXPECT_NO_THROW(m.open("/tmp", 80, 24));
  for (int i = 0; i < 100 && events.exits(ids[0]) == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(events.exits(ids[0]), 1);
}

TEST_F(TerminalTest, WriteLimitsAndUnknownIds) {
  bv::terminal::TerminalManager m(events.emit());
  EXPECT_EQ(bv::test::error_of([&] { m.write("nope", std::string(1000001, 'a')); }), "Input too large");
  EXPECT_EQ(bv::test::error_of([&] { m.write("nope", std::string(1000000, 'a')); }), "Terminal is closed");
  EXPECT_EQ(bv::test::error_of([&] { m.resize("nope", 80, 24); }), "Terminal is closed");
  // An acknowledgement may still be on its way when its session closes.
  EXPECT_NO_THROW(m.acknowledge("nope", 4096));
}

// The page stands in here: it sees the output, and acknowledges it only when the reader has
// reached its bound, and then only half of what is outstanding.
TEST_F(TerminalTest, OutputFasterThanThePageWaitsForAcknowledgements) {
  using bv::terminal::kMaxBytesInFlight;
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  std::size_t acked = 0, most_unacked = 0;
  bool exited = false;
  bv::terminal::TerminalManager m([&](std::string_view event, const bv::Json& payload) {
    std::lock_guard<std::mutex> lock(mu);
    if (event == bv::terminal::kExitEvent) exited = true;
    else text += payload["data"].get<std::string>();
    most_unacked = std::max(most_unacked, text.size() - acked);
    cv.notify_all();
  });
  std::string id = m.open("/tmp", 80, 24);
  m.write(id, "stty -echo; head -c 3000000 /dev/zero | tr '\\0' '\\132'; echo; echo EN''D$((6*7))\n");
  const auto at_bound = [&] { return text.size() - acked >= kMaxBytesInFlight; };
  const auto finished = [&] { return text.find("END42") != std::string::npos; };
  int pauses = 0;
  std::unique_lock<std::mutex> lock(mu);
  while (!finished()) {
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return finished() || at_bound(); })) << text.size() << " bytes seen";
    if (finished()) break;
    ++pauses;
    std::size_t part = (text.size() - acked) / 2;
    acked += part;
    lock.unlock();
    m.acknowledge(id, part);
    lock.lock();
  }
  EXPECT_LE(most_unacked, kMaxBytesInFlight + bv::terminal::kReadChunk);
  EXPECT_GE(pauses, 3000000 / static_cast<int>(kMaxBytesInFlight));
  EXPECT_EQ(std::count(text.begin(), text.end(), 'Z'), 3000000);

  // A reader waiting for the page still ends when the session closes.
  lock.unlock();
  m.write(id, "yes\n");
  lock.lock();
  ASSERT_TRUE(cv.wait_for(lock, 10s, at_bound));
  lock.unlock();
  m.close(id);
  lock.lock();
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return exited; }));
}

TEST_F(TerminalTest, ShellThatNeverReadsDoesNotBlockAnotherSession) {
  bv::terminal::TerminalManager m(events.emit());
  std::string stuck = m.open("/tmp", 80, 24);
  std::string other = m.open("/tmp", 80, 24);
  m.write(stuck, "stty -icanon; sleep 60\n");
  std::this_thread::sleep_for(300ms);
  auto start = std::chrono::steady_clock::now();
  // Far more than the terminal's input buffer holds.
  for (int i = 0; i < 3; ++i) m.write(stuck, std::string(1000000, 'x'));
  m.resize(other, 100, 30);
  m.write(other, "echo still$((40+2))\n");
  EXPECT_TRUE(events.wait_for_text(other, "still42"));
  m.close(other);
  m.close(stuck);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(TerminalTest, ShellExitSendsExitAndFreesTheSlot) {
  bv::terminal::TerminalManager m(events.emit());
  std::string id = m.open("/tmp", 80, 24);
  m.write(id, "exit\n");
  for (int i = 0; i < 200 && m.shell_pid(id) != -1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(m.shell_pid(id), -1);
  EXPECT_GE(events.exits(id), 1);
  EXPECT_LE(events.exits(id), 2);
  EXPECT_TRUE(m.ids().empty());
}

TEST_F(TerminalTest, ShutdownClosesEverySessionAndSilencesEvents) {
  bv::terminal::TerminalManager m(events.emit());
  std::string a = m.open("/tmp", 80, 24);
  std::string b = m.open("/tmp", 80, 24);
  pid_t pa = m.shell_pid(a);
  m.shutdown();
  EXPECT_TRUE(m.ids().empty());
  EXPECT_EQ(::kill(pa, 0), -1);
  std::size_t seen = events.chunks(a).size() + events.chunks(b).size() + events.exits(a) + events.exits(b);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(events.chunks(a).size() + events.chunks(b).size() + events.exits(a) + events.exits(b), seen);
}

// Background jobs run in process groups of their own; closing a terminal or quitting ends
// them too, also a job that ignores the hang-up.
TEST_F(TerminalTest, ClosingOrShutdownEndsTheShellsBackgroundJobs) {
  enum class Ending { Close, Shutdown };
  struct Case {
    const char* shell;
    Ending ending;
  };
  // A login shell reads the user's start-up files; an empty home keeps them out of the test.
  bv::test::TempDir home;
  bv::test::ScopedEnv home_env("HOME", home.path().string());
  for (const Case& c : {Case{"/bin/sh", Ending::Close}, Case{"/bin/bash", Ending::Close},
                        Case{"/bin/sh", Ending::Shutdown}, Case{"/bin/bash", Ending::Shutdown}}) {
    SCOPED_TRACE(std::string(c.shell) + (c.ending == Ending::Close ? " close" : " shutdown"));
    ::setenv("SHELL", c.shell, 1);
    Events seen;
    bv::terminal::TerminalManager m(seen.emit());
    std::string id = m.open("/tmp", 80, 24);
    m.write(id, "sleep 300 & echo job=$!; (trap '' HUP; exec sleep 301) & echo held=$!\n");
    std::vector<int> pids;
    for (const char* name : {"job", "held"}) {
      const std::regex pattern(std::string(name) + "=([0-9]+)");
      std::smatch match;
      std::string data;
      for (int i = 0; i < 500; ++i) {
        data = seen.data(id);
        if (std::regex_search(data, match, pattern)) break;
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_FALSE(match.empty()) << data;
      pids.push_back(std::stoi(match[1].str()));
    }
    const pid_t shell = m.shell_pid(id);
    for (int pid : pids) {
      ASSERT_FALSE(bv::test::ended(pid));
      EXPECT_NE(::getpgid(pid), shell) << "a job in a group of its own";
    }
    if (c.ending == Ending::Close) m.close(id);
    else m.shutdown();
    for (int pid : pids) EXPECT_TRUE(bv::test::ended_within(pid, 5s)) << pid;
    for (int pid : pids)
      if (!bv::test::ended(pid)) ::kill(pid, SIGKILL);
  }
}

TEST(TerminalShellChoice, FallsBackWhenShellIsUnusable) {
  std::string fallback = ::access("/bin/zsh", F_OK) == 0 ? "/bin/zsh" : "/bin/sh";
  EXPECT_EQ(bv::terminal::choose_shell(nullptr), fallback);
  EXPECT_EQ(bv::terminal::choose_shell("  "), fallback);
  EXPECT_EQ(bv::terminal::choose_shell("/no/such/shell"), fallback);
  EXPECT_EQ(bv::terminal::choose_shell("/bin/bash"), "/bin/bash");
}

}  // namespace

/*
 * Real shells run behind a TerminalManager, and the checks read the events it emits. Most tests
 * write a command to a session and poll the recorded events until the expected output shows up.
 * The flood tests instead feed the events to a libvterm screen and compare it with one fed the
 * same output directly. The fixture sets SHELL before a session is opened and restores it
 * afterwards. Event recorders are declared before the manager that calls them, so they are
 * destroyed after it.
 */
#include "exec/terminal.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "core/error.hpp"
#include "support/core_waits.hpp"
#include "support/test_support.hpp"
#include "support/vterm_replay.hpp"

namespace {

using namespace std::chrono_literals;

// Collects the events a manager sends.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bv::Json>> list;

  // The callback captures `this`, so the Events object must outlive the manager that holds the
  // callback. The lock lets it run on another thread while the test reads the list.
  bv::terminal::Emit emit() {
    return [this](std::string_view event, const bv::Json& payload) {
      std::lock_guard<std::mutex> lock(mu);
      list.emplace_back(std::string(event), payload);
      cv.notify_all();
    };
  }
  // Joins the pieces of one session in arrival order, so text split over several events can still
  // be found.
  std::string data(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    std::string out;
    for (auto& [e, p] : list)
      if (e == bv::terminal::kDataEvent && p["id"] == id) out += p["data"].get<std::string>();
    return out;
  }
  // Keeps the event boundaries that data() loses, for tests that care where the output was cut.
  std::vector<std::string> chunks(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (auto& [e, p] : list)
      if (e == bv::terminal::kDataEvent && p["id"] == id) out.push_back(p["data"].get<std::string>());
    return out;
  }
  // An exit event's payload is the bare id string, not an object with an "id" key, hence the
  // comparison with the whole payload.
  int exits(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (auto& [e, p] : list)
      if (e == bv::terminal::kExitEvent && p == bv::Json(id)) ++n;
    return n;
  }
  // Polls every 20 ms and holds the lock only while data() copies, so new events can arrive
  // between tries. The terminal also echoes what is typed, so the text to wait for must differ
  // from the command that was written.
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
    // The value is copied before setenv, which may invalidate the pointer getenv returned.
    const char* s = std::getenv("SHELL");
    if (s) saved_ = s;
    ::setenv("SHELL", "/bin/sh", 1);
  }
  void TearDown() override {
    if (saved_) ::setenv("SHELL", saved_->c_str(), 1);
    else ::unsetenv("SHELL");
  }
  // Empty when SHELL was not set at all, in which case TearDown unsets it rather than leaving an
  // empty value.
  std::optional<std::string> saved_;
  Events events;
};

TEST_F(TerminalTest, WrittenCommandRunsAndItsOutputArrivesAsDataEvents) {
  bv::terminal::TerminalManager m(events.emit());
  std::string id = m.open("/tmp", 80, 24);
  // The echoed command line holds `ab$((1+2))cd`; only the shell's own output can hold `ab3cd`.
  m.write(id, "echo ab$((1+2))cd \"$TERM_PROGRAM\" \"$COLORTERM\" \"$TERM\"; pwd\n");
  EXPECT_TRUE(events.wait_for_text(id, "ab3cd BrindlecotCode truecolor xterm-256color")) << events.data(id);
  EXPECT_TRUE(events.wait_for_text(id, "\n/tmp")) << events.data(id);
  // The shell owns the terminal: job control works.
  m.write(id, "ps -o tty= -p $$ | grep -c pts\n");
  // The count is 1 when ps names a pts device. The terminal turns the newline into "\r\n", and the
  // leading "\n" ties the match to a line of its own.
  EXPECT_TRUE(events.wait_for_text(id, "\n1\r\n")) << events.data(id);
}

TEST_F(TerminalTest, SizesAreClampedAtOpenAndResize) {
  bv::terminal::TerminalManager m(events.emit());
  // open and resize take columns first, while `stty size` prints rows first: 0, 0 becomes 10
  // columns by 4 rows and reads "4 10". In the same way 5000, 5000 gives "500 1000". The echoed
  // command holds "size=/", so it cannot match.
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
  // The octal bytes 342 202 254 are E2 82 AC, the UTF-8 form of U+20AC. The sleep puts the last
  // byte in a later read. Octal 377 is FF, which no UTF-8 text contains.
  m.write(id, "printf 'A\\342\\202'; sleep 0.4; printf '\\254B\\n'; printf 'x\\377y\\n'\n");
  EXPECT_TRUE(events.wait_for_text(id, "A\u20acB")) << events.data(id);
  EXPECT_TRUE(events.wait_for_text(id, "x\uFFFDy")) << events.data(id);
  // The joined text would look right even if the character had been cut between events, so each
  // chunk is checked: the character must share an event with the B after it, and no replacement
  // may follow the A.
  bool whole = false;
  for (const auto& c : events.chunks(id)) {
    if (c.find("\u20acB") != std::string::npos) whole = true;
    EXPECT_EQ(c.find("A\uFFFD"), std::string::npos);
  }
  EXPECT_TRUE(whole);
}

TEST(Utf8CarryTest, HoldsBackOnlyAnIncompleteCharacter) {
  bv::terminal::Utf8Carry c;
  // F0 9F starts a four-byte character, so both bytes are held. Adding 98 still leaves it
  // incomplete and returns nothing; 80 completes U+1F600, which comes out together with the z.
  EXPECT_EQ(c.feed("ab\xF0\x9F"), "ab");
  EXPECT_EQ(c.feed("\x98"), "");
  EXPECT_EQ(c.feed("\x80z"), "\U0001F600z");
  EXPECT_EQ(c.feed("q\xE0\x80"), "q\uFFFD\uFFFD");  // overlong start can never complete
  EXPECT_EQ(c.feed("\x80\xE2"), "\uFFFD\uFFFD");     // a stray continuation flushes everything
  // Shows that nothing was carried over from the call before; a held E2 would come out ahead of
  // "ok".
  EXPECT_EQ(c.feed("ok"), "ok");
}

TEST_F(TerminalTest, FifthSessionIsRefusedUntilOneCloses) {
  bv::terminal::TerminalManager m(events.emit());
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(m.open("/tmp", 80, 24));
  EXPECT_EQ(bv::test::error_of([&] { m.open("/tmp", 80, 24); }), "At most 4 terminals can be open; close one first");
  // The pid is fetched while the session is open, as the id no longer leads to a shell after
  // close.
  pid_t pid = m.shell_pid(ids[0]);
  ASSERT_GT(pid, 0);
  m.close(ids[0]);
  // Reaped, not a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  // Signal 0 only asks whether the process exists. An unreaped child would still be found, so
  // ESRCH shows that it was waited for.
  EXPECT_EQ(errno, ESRCH);
  EXPECT_NO_THROW(m.close(ids[0]));
  EXPECT_NO_THROW(m.close("never-existed"));
  EXPECT_NO_THROW(m.open("/tmp", 80, 24));
  // The exit event may arrive after close has returned, so it gets up to 2 seconds.
  for (int i = 0; i < 100 && events.exits(ids[0]) == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(events.exits(ids[0]), 1);
}

TEST_F(TerminalTest, WriteLimitsAndUnknownIds) {
  bv::terminal::TerminalManager m(events.emit());
  // The size is checked before the id: one byte over 1000000 reports the size, while exactly
  // 1000000 passes that check and fails on the unknown id.
  EXPECT_EQ(bv::test::error_of([&] { m.write("nope", std::string(1000001, 'a')); }), "Input too large");
  EXPECT_EQ(bv::test::error_of([&] { m.write("nope", std::string(1000000, 'a')); }), "Terminal is closed");
  EXPECT_EQ(bv::test::error_of([&] { m.resize("nope", 80, 24); }), "Terminal is closed");
  // An acknowledgement may still be on its way when its session closes.
  EXPECT_NO_THROW(m.acknowledge("nope", 4096));
}

// The page stands in here, with libvterm alone for its widget: output is written to it, and a
// screen sent instead of a backlog is written to a fresh one, as the panel does. It either
// acknowledges each event once applied, or nothing until the shell has ended.
struct ReplayPage {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<bv::Json> queue;
  // A shell that exits by itself: the end of its output and the watcher both say so.
  int exits = 0;
  // Takes no lock itself; the caller must hold `mu`, as the wait predicate does.
  bool exited() const { return exits == 2; }

  bv::terminal::Emit emit() {
    return [this](std::string_view event, const bv::Json& payload) {
      std::lock_guard<std::mutex> lock(mu);
      if (event == bv::terminal::kExitEvent) ++exits;
      else queue.push_back(payload);
      cv.notify_all();
    };
  }
};

// A terminal sends "\n" as "\r\n", so text that goes straight to a screen needs the same change:
// "1\n2\n" becomes "1\r\n2\r\n".
std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// However far behind the page falls, the reader keeps reading, and the page ends up showing
// exactly the screen and scrollback libvterm alone shows for the same output.
TEST_F(TerminalTest, PageShowsExactlyWhatWasPrintedHoweverFarBehindItFell) {
  bv::test::TempDir dir;
  std::string seq;
  // Comes to 1288895 bytes: 588888 for the numbers below 100000 and 700007 for the rest, newlines
  // included.
  for (int i = 1; i <= 200000; ++i) seq += std::to_string(i) + "\n";
  std::string colours;
  // Each line mixes basic, 256-colour and true-colour codes and ends in a double-width character.
  // The run of '=' starts at column 17 and grows to 149, so many lines wrap at 80 columns.
  for (int i = 0; i < 8000; ++i)
    colours += "\x1b[3" + std::to_string(i % 8) + "m" + std::to_string(100000 + i) + " \x1b[1;48;5;" + std::to_string(i % 256) +
               "mbold\x1b[0m \x1b[38;2;" + std::to_string(i % 256) + ";100;50mtrue " + std::string(static_cast<std::size_t>(i % 150), '=') +
               "\x1b[0m \xe4\xb8\xad\n";
  dir.write("colours.txt", colours);
  struct Case {
    const char* name;
    std::string script;
    std::string printed;
  };
  const Case outputs[] = {
      {"seq 1 200000", "seq 1 200000", seq},
      {"coloured lines", "cat '" + (dir / "colours.txt").string() + "'", colours},
  };
  for (const auto& output : outputs) {
    // VtermReplay takes rows first, the reverse of open(), so both describe the same 80 by 24
    // screen.
    bv::test::VtermReplay alone(24, 80);
    alone.feed(with_crlf(output.printed));
    const auto expected = alone.lines();
    for (bool acknowledging : {false, true}) {
      SCOPED_TRACE(std::string(output.name) + (acknowledging ? ", acknowledged" : ", never acknowledged"));
      // The script takes the place of the shell, so no prompt or echo gets into the output, and
      // its end produces the exit events that stop the loop.
      auto shell = dir.write("shell.sh", "#!/bin/sh\n" + output.script + "\n");
      std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
      ::setenv("SHELL", shell.c_str(), 1);
      ReplayPage page;
      bv::terminal::TerminalManager m(page.emit());
      std::string id = m.open("/tmp", 80, 24);
      auto widget = std::make_unique<bv::test::VtermReplay>(24, 80);
      std::size_t output_bytes = 0, snapshots = 0, acknowledged = 0;
      std::unique_lock<std::mutex> lock(page.mu);
      while (true) {
        ASSERT_TRUE(page.cv.wait_for(lock, 60s, [&] { return !page.queue.empty() || page.exited(); }));
        // An exit alone does not stop the loop; events still queued are applied first.
        if (page.queue.empty()) break;
        bv::Json event = std::move(page.queue.front());
        page.queue.pop_front();
        // Released while the event is applied and acknowledged, so the manager's callback can keep
        // queueing meanwhile.
        lock.unlock();
        const std::string data = event["data"].get<std::string>();
        // A snapshot replaces everything shown so far, so it goes to a fresh screen and its bytes
        // are not counted as output.
        if (event.value("snapshot", false)) {
          ++snapshots;
          widget = std::make_unique<bv::test::VtermReplay>(24, 80);
        } else {
          output_bytes += data.size();
        }
        widget->feed(data);
        if (acknowledging) {
          m.acknowledge(id, data.size());
          acknowledged += data.size();
        }
        lock.lock();
      }
      lock.unlock();
      const auto shown = widget->lines();
      long diff = bv::test::first_difference(shown, expected);
      EXPECT_EQ(diff, -1) << (diff >= 0 && static_cast<std::size_t>(diff) < std::min(shown.size(), expected.size())
                                  ? bv::test::text_of(shown[static_cast<std::size_t>(diff)]) + " | " +
                                        bv::test::text_of(expected[static_cast<std::size_t>(diff)])
                                  : "shown " + std::to_string(shown.size()) + " lines, expected " +
                                        std::to_string(expected.size()));
      EXPECT_EQ(widget->cursor(), alone.cursor());
      // The reference has a full scrollback, so the comparison also covers lines dropped from the
      // top.
      EXPECT_EQ(alone.scrollback_size(), bv::terminal::kScrollbackLines);
      if (!acknowledging) {
        // The command ran to its end with nothing acknowledged, and the page got the screen
        // in place of the backlog.
        EXPECT_EQ(acknowledged, 0u);
        EXPECT_GE(snapshots, 1u);
        EXPECT_LE(output_bytes, bv::terminal::kBurstBytes + bv::terminal::kReadChunk);
        // Guards the test itself: the output must be over twice the bound above, or falling behind
        // would not be exercised.
        EXPECT_GT(output.printed.size(), 2 * (bv::terminal::kBurstBytes + bv::terminal::kReadChunk));
      }
    }
  }
}

// A flood while the shell lives on: the page is sent the screen alone while output keeps
// coming, and the screen with its history once the output is quiet.
TEST_F(TerminalTest, FloodWhileTheShellLivesOnEndsWithTheScreenAndItsHistory) {
  bv::test::TempDir dir;
  // `read line` keeps the shell alive after the flood, so the history has to arrive without any
  // exit to prompt it.
  auto shell = dir.write("shell.sh", "#!/bin/sh\nseq 1 200000\nread line\n");
  std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
  ::setenv("SHELL", shell.c_str(), 1);
  std::string seq;
  for (int i = 1; i <= 200000; ++i) seq += std::to_string(i) + "\r\n";
  bv::test::VtermReplay alone(24, 80);
  alone.feed(seq);
  const auto expected = alone.lines();
  ReplayPage page;
  bv::terminal::TerminalManager m(page.emit());
  std::string id = m.open("/tmp", 80, 24);
  auto widget = std::make_unique<bv::test::VtermReplay>(24, 80);
  std::size_t screens = 0, histories = 0;
  // Declared after the manager, so the lock is released before the manager is destroyed, also when
  // an assertion returns early.
  std::unique_lock<std::mutex> lock(page.mu);
  while (bv::test::first_difference(widget->lines(), expected) != -1) {
    ASSERT_TRUE(page.cv.wait_for(lock, 60s, [&] { return !page.queue.empty(); }))
        << screens << " screens, " << histories << " with history";
    bv::Json event = std::move(page.queue.front());
    page.queue.pop_front();
    lock.unlock();
    const std::string data = event["data"].get<std::string>();
    if (event.value("snapshot", false)) {
      ++screens;
      widget = std::make_unique<bv::test::VtermReplay>(24, 80);
    }
    widget->feed(data);
    // The widget is fresh at a snapshot, so any scrollback in it came with that snapshot. Ordinary
    // output can scroll too and is not counted.
    if (widget->scrollback_size() > 0 && event.value("snapshot", false)) ++histories;
    m.acknowledge(id, data.size());
    lock.lock();
  }
  EXPECT_GE(histories, 1u);
  EXPECT_EQ(widget->cursor(), alone.cursor());
}

TEST_F(TerminalTest, ShellThatNeverReadsDoesNotBlockAnotherSession) {
  bv::terminal::TerminalManager m(events.emit());
  std::string stuck = m.open("/tmp", 80, 24);
  std::string other = m.open("/tmp", 80, 24);
  // Outside canonical mode, input nobody reads fills the terminal's buffer instead of being cut
  // off as an over-long line. The pause lets stty take effect first.
  m.write(stuck, "stty -icanon; sleep 60\n");
  std::this_thread::sleep_for(300ms);
  bv::test::OwnClock own;
  // Far more than the terminal's input buffer holds.
  for (int i = 0; i < 3; ++i) m.write(stuck, std::string(1000000, 'x'));
  m.resize(other, 100, 30);
  m.write(other, "echo still$((40+2))\n");
  EXPECT_TRUE(events.wait_for_text(other, "still42"));
  m.close(other);
  m.close(stuck);
  // The limit also covers both closes, so closing must not wait for the 60-second sleep.
  EXPECT_LT(own.elapsed(), 5s) << own.describe();
}

TEST_F(TerminalTest, ShellExitSendsExitAndFreesTheSlot) {
  bv::terminal::TerminalManager m(events.emit());
  std::string id = m.open("/tmp", 80, 24);
  m.write(id, "exit\n");
  // A pid of -1 means the session is gone; the loop allows about 4 seconds for it.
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
  // Counted after shutdown has returned, so any event sent during the following 700 ms would raise
  // the total.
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
    // The second job ignores the hang-up, and an ignored signal stays ignored across exec. exec
    // also keeps the pid, so `$!` names the sleep itself.
    m.write(id, "sleep 300 & echo job=$!; (trap '' HUP; exec sleep 301) & echo held=$!\n");
    std::vector<int> pids;
    for (const char* name : {"job", "held"}) {
      const std::regex pattern(std::string(name) + "=([0-9]+)");
      std::smatch match;
      // Declared outside the loop because `match` holds iterators into this string. The pattern
      // asks for digits, so the echoed `job=$!` does not match.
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
      // Both jobs must be alive here, or finding them ended later would prove nothing. Their
      // separate groups mean that a signal to the shell's group alone would miss them.
      ASSERT_FALSE(bv::test::ended(pid));
      EXPECT_NE(::getpgid(pid), shell) << "a job in a group of its own";
    }
    if (c.ending == Ending::Close) m.close(id);
    else m.shutdown();
    for (int pid : pids) EXPECT_TRUE(bv::test::ended_within(pid, 5s)) << pid;
    // Kills survivors, so a failed case does not leave sleeps running for minutes.
    for (int pid : pids)
      if (!bv::test::ended(pid)) ::kill(pid, SIGKILL);
  }
}

TEST(TerminalShellChoice, FallsBackWhenShellIsUnusable) {
  std::string fallback = ::access("/bin/zsh", F_OK) == 0 ? "/bin/zsh" : "/bin/sh";
  EXPECT_EQ(bv::terminal::choose_shell(nullptr), fallback);
  // A blank value counts as unset, and a path that does not exist falls back in the same way.
  EXPECT_EQ(bv::terminal::choose_shell("  "), fallback);
  EXPECT_EQ(bv::terminal::choose_shell("/no/such/shell"), fallback);
  EXPECT_EQ(bv::terminal::choose_shell("/bin/bash"), "/bin/bash");
}

}  // namespace

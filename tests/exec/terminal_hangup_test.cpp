// Ending a terminal as a desktop terminal does: the command in it is hung up and given time
// to finish its clean-up; what it runs and what the program keeps are told to a page.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "exec/terminal.hpp"
#include "support/core_waits.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct HangupEvents {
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
  // Waits until an event of `id` satisfies `want`.
  template <class Want>
  bool wait(const std::string& id, Want want, std::chrono::milliseconds limit = 30s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [&] {
      for (const auto& [event, payload] : list)
        if (event == bv::terminal::kDataEvent && payload["id"] == id && want(payload)) return true;
      return false;
    });
  }
  bool wait_for_text(const std::string& id, const std::string& text) {
    // The text may be cut between events: all of the session's output so far.
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 30s, [&] {
      std::string all;
      for (const auto& [event, payload] : list)
        if (event == bv::terminal::kDataEvent && payload["id"] == id) all += payload["data"].get<std::string>();
      return all.find(text) != std::string::npos;
    });
  }
};

// Polls a condition the test cannot be told about (a file another process writes).
template <class Done>
bool within(std::chrono::milliseconds limit, Done done) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Whether a grandchild of `shell` (its command's own child) is sleep.
bool runs_sleep(pid_t shell) {
  auto children = [](pid_t pid) {
    std::vector<pid_t> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child = 0; in >> child;) out.push_back(child);
    return out;
  };
  for (pid_t command : children(shell))
    for (pid_t grandchild : children(command)) {
      std::ifstream comm("/proc/" + std::to_string(grandchild) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "sleep") return true;
    }
  return false;
}

class TerminalHangup : public ::testing::Test {
protected:
  void SetUp() override {
    if (const char* s = std::getenv("SHELL")) saved_shell = s;
    ::setenv("SHELL", "/bin/bash", 1);
    // A login shell reads the user's start-up files; an empty home keeps them out.
    home_env.emplace("HOME", home.path().string());
    // On a hang-up it says so, cleans up for half a second and only then notes it is done.
    tmp.write("cleaner.sh",
              "trap 'trap \"\" HUP; echo hup >> \"$1\"; sleep 0.5; echo done >> \"$1\"; exit 0' HUP\n"
              "echo READY$((6*7))\n"
              "while :; do sleep 0.05; done\n");
  }
  void TearDown() override {
    if (saved_shell) ::setenv("SHELL", saved_shell->c_str(), 1);
    else ::unsetenv("SHELL");
  }

  // A session running the cleaner in its foreground, once it is ready.
  std::string start_cleaner(bv::terminal::TerminalManager& m, const std::filesystem::path& log) {
    std::string id = m.open("/tmp", 80, 24);
    m.write(id, "bash " + (tmp / "cleaner.sh").string() + " " + log.string() + "\n");
    EXPECT_TRUE(events.wait_for_text(id, "READY42"));
    return id;
  }
  std::string log_of(const std::filesystem::path& log) {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bv::test::TempDir tmp;
  bv::test::TempDir home;
  std::optional<bv::test::ScopedEnv> home_env;
  std::optional<std::string> saved_shell;
  HangupEvents events;
};

// Closing, closing in the background and quitting (alone, or hung up when quitting begins and
// ended by the exit step) each leave the command its clean-up.
TEST_F(TerminalHangup, AHungUpCommandFinishesItsCleanUp) {
  enum class Ending { Close, CloseSoon, Shutdown, QuitSteps };
  for (Ending ending : {Ending::Close, Ending::CloseSoon, Ending::Shutdown, Ending::QuitSteps}) {
    SCOPED_TRACE(static_cast<int>(ending));
    bv::terminal::TerminalManager m(events.emit());
    const auto log = tmp / ("log" + std::to_string(static_cast<int>(ending)));
    const std::string id = start_cleaner(m, log);
    const pid_t shell = m.shell_pid(id);
    // A grace far longer than the half-second clean-up, so that a busy machine cannot end it
    // early; the times below are held against this process's own, its waits for a core left out.
    constexpr auto kGrace = 20s;
    bv::test::OwnClock own;
    const auto asked = Clock::now();
    if (ending == Ending::Close) m.close(id, kGrace);
    else if (ending == Ending::CloseSoon) m.close_soon(id, kGrace);
    else if (ending == Ending::Shutdown) m.shutdown(asked + kGrace);
    else {
      m.hang_up_all();
      // The shell has gone at once; its job still cleans up and the exit step waits for it.
      ASSERT_TRUE(within(30s, [&] { return m.ids().empty(); }));
      m.shutdown(asked + kGrace);
    }
    const auto returned = own.elapsed();
    if (ending != Ending::CloseSoon) {
      // Those that wait return once the clean-up is done, not at the end of the grace.
      EXPECT_EQ(log_of(log), "hup\ndone\n");
      EXPECT_LT(returned, 1500ms) << own.describe();
    } else {
      // The slot is free at once; the clean-up goes on.
      EXPECT_TRUE(m.ids().empty());
      EXPECT_LT(returned, 400ms) << own.describe();
    }
    EXPECT_TRUE(within(30s, [&] { return log_of(log) == "hup\ndone\n"; })) << log_of(log);
    EXPECT_TRUE(bv::test::ended_within(shell, 30s));
  }
}

// A command that ignores the hang-up is killed once the grace is over.
TEST_F(TerminalHangup, ACommandIgnoringTheHangUpIsKilledAfterTheGrace) {
  bv::terminal::TerminalManager m(events.emit());
  const std::string id = m.open("/tmp", 80, 24);
  m.write(id, "bash -c 'trap \"\" HUP; exec sleep 300'\n");
  ASSERT_TRUE(within(30s, [&] { return m.command(id) == std::optional<std::string>("sleep 300"); }));
  std::optional<bv::test::OwnClock> own(std::in_place);
  const auto asked = Clock::now();
  m.close(id, 300ms);
  EXPECT_GE(Clock::now() - asked, 300ms);
  EXPECT_LT(own->elapsed(), 2s) << own->describe();
  EXPECT_TRUE(m.ids().empty());
  // And quitting with a deadline already past ends at once.
  const std::string other = m.open("/tmp", 80, 24);
  m.write(other, "bash -c 'trap \"\" HUP; exec sleep 301'\n");
  ASSERT_TRUE(within(30s, [&] { return m.command(other) == std::optional<std::string>("sleep 301"); }));
  own.emplace();
  m.shutdown(Clock::now());
  EXPECT_LT(own->elapsed(), 1s) << own->describe();
}

// What runs in the foreground is named while it runs and not while the shell waits.
TEST_F(TerminalHangup, TheForegroundCommandIsNamedWhileItRuns) {
  bv::terminal::TerminalManager m(events.emit());
  const std::string id = m.open("/tmp", 80, 24);
  m.write(id, "echo up$((1+1))\n");
  ASSERT_TRUE(events.wait_for_text(id, "up2"));
  EXPECT_EQ(m.command(id), std::nullopt);
  EXPECT_EQ(m.command("never-existed"), std::nullopt);
  m.write(id, "sh -c 'sleep 30; :' " + std::string(200, 'z') + "\n");
  // The shell's child leads the foreground as a copy of the shell until it has started sh.
  std::string named;
  ASSERT_TRUE(within(30s, [&] {
    named = m.command(id).value_or("");
    return named.starts_with("sh -c");
  })) << named;
  // The command line, shortened for a sentence.
  EXPECT_EQ(named.rfind("sh -c sleep 30; : zzz", 0), 0u) << named;
  EXPECT_LE(bv::utf8::char_count(named), 80u);
  // Ctrl+C once sh runs sleep: a SIGINT that reaches sh before it has started sleep is held
  // by sh until sleep ends by itself.
  ASSERT_TRUE(within(30s, [&] { return runs_sleep(m.shell_pid(id)); }));
  m.write(id, "\x03");
  EXPECT_TRUE(within(30s, [&] { return !m.command(id).has_value(); })) << m.command(id).value_or("");
}

// A page that loads finds the sessions the program keeps, newest first, with their workspace,
// and one it attaches to is sent its whole screen, history and all.
TEST_F(TerminalHangup, APageFindsTheKeptSessionsAndAttachesToOne) {
  bv::terminal::TerminalManager m(events.emit());
  const std::string older = m.open("/tmp", 80, 24, "/work/a");
  const std::string newer = m.open("/tmp", 80, 24);
  m.write(older, "seq -f line%g 1 60\n");
  ASSERT_TRUE(events.wait_for_text(older, "line60"));
  const auto kept = m.kept();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, newer);
  EXPECT_EQ(kept[0].workspace, "");
  EXPECT_EQ(kept[1].id, older);
  EXPECT_EQ(kept[1].workspace, "/work/a");
  EXPECT_EQ(kept[1].command, std::nullopt);
  // The page that was shown this output never acknowledged it: the new one gets the screen.
  m.attach(older, 100, 30);
  EXPECT_TRUE(events.wait(older, [](const bv::Json& p) {
    const std::string data = p["data"].get<std::string>();
    return p.value("snapshot", false) && data.find("line2") != std::string::npos && data.find("line60") != std::string::npos;
  }));
  EXPECT_THROW(m.attach("never-existed", 80, 24), bv::Error);
}

}  // namespace

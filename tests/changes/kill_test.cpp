// Crash repair: a helper process applies a 40-file change set and is killed with SIGKILL
// at every durable step and at random moments; recovery must leave each file wholly old or
// wholly new, with its journal row saying which.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "changes/journal.hpp"
#include "changes/prepare.hpp"
#include "core/hash.hpp"
#include "store/events.hpp"
#include "support/test_support.hpp"
#include "tools/kill_fixture.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace bv::changeset {
namespace {

// The serving helper: one process that forks an applying child per run.
class Helper {
public:
  Helper(const fs::path& db, const fs::path& ws) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::string prog = BV_APPLY_HELPER, a1 = db.string(), a2 = ws.string();
    char* argv[] = {prog.data(), a1.data(), a2.data(), nullptr};
    const int rc = ::posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) throw std::runtime_error("spawn");
  }
  ~Helper() {
    ::close(to_);
    ::close(from_);
    int status;
    ::waitpid(pid_, &status, 0);
  }

  void start(long step) {
    const std::string line = std::to_string(step) + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write");
  }
  // The next line, or "" at the end or after 30 s.
  std::string line() { return test::read_line(from_, std::chrono::seconds(30)); }
  static pid_t pid_of(const std::string& line) { return static_cast<pid_t>(std::stol(line.substr(2))); }

private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

class KillTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "template");
    kill_fixture::write_workspace(tmp_ / "template");
    // What the helper will prepare, for checking the files afterwards.
    cs_ = prepare((tmp_ / "template").string(), kill_fixture::operations());
    ASSERT_EQ(cs_.changes.size(), 40u);
    // A migrated, empty database to start each run from.
    db::EngineDb::open(tmp_ / "template.sqlite3");
  }

  fs::path ws() const { return tmp_ / "run/ws"; }
  fs::path db() const { return tmp_ / "run/sessions.sqlite3"; }

  void reset() {
    fs::remove_all(tmp_ / "run");
    fs::create_directories(tmp_ / "run");
    fs::copy(tmp_ / "template", ws(), fs::copy_options::recursive);
    fs::copy_file(tmp_ / "template.sqlite3", db());
  }

  // Recovers and checks every file against its row. `edited` names a file the user
  // changed after the crash (when rows exist it must come out as a conflict).
  void recover_and_check(const std::string& label, const std::string& edited = "") {
    SCOPED_TRACE(label);
    auto engine = db::EngineDb::open(db());
    const auto notes = recover_pending(*engine);
    std::map<std::string, std::string> status;
    engine->with([&](db::Connection& c) {
      auto q = c.prepare("SELECT relative_path, status FROM change_journal");
      while (q.step()) status[q.text(0)] = q.text(1);
    });
    ASSERT_TRUE(status.empty() || status.size() == 40u);
    std::vector<std::string> expected_notes;
    for (const auto& c : cs_.changes) {
      const fs::path f = ws() / c.path;
      std::optional<std::string> now;
      if (fs::exists(f)) now = test::read_file(f);
      if (c.path == edited && !status.empty()) {
        EXPECT_EQ(status[c.path], "conflict");
        expected_notes.push_back(c.path +
                                 " is in an unknown state after an interrupted write; inspect it before continuing");
        continue;
      }
      const bool is_new = now == c.after;
      const bool is_old = now == c.before;
      ASSERT_TRUE(is_new || is_old) << c.path << " is neither old nor new";
      if (status.empty()) {
        EXPECT_TRUE(is_old) << c.path << " written without a journal row";
      } else {
        EXPECT_EQ(status[c.path], is_new ? "applied" : "discarded") << c.path;
      }
    }
    EXPECT_EQ(notes, expected_notes);

    // A set left with some files written and others not is named by an event.
    std::set<std::string> outcomes;
    for (const auto& [path, s] : status) outcomes.insert(s);
    const bool partly = outcomes.size() > 1;
    auto events = engine->with([](db::Connection& c) { return events::list(c, std::nullopt, 50); });
    if (partly) {
      const std::string set_id = engine->with([](db::Connection& c) {
        auto q = c.prepare("SELECT DISTINCT changeset_id FROM change_journal");
        q.step();
        return q.text(0);
      });
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].kind, "change.partly_applied");
      EXPECT_EQ(events[0].detail["changesetId"], set_id);
      EXPECT_NE(events[0].summary.find(set_id), std::string::npos);
      EXPECT_EQ(events[0].detail["files"].size(), 40u);
    } else {
      EXPECT_TRUE(events.empty());
    }
    for (auto& e : fs::recursive_directory_iterator(ws()))
      EXPECT_NE(e.path().filename().string().rfind(".brindlecot-", 0), 0u) << e.path();
  }

  // A kill needs no disk durability, so the loop runs on a memory file system when there
  // is one: the same code paths without a disk flush per step.
  static fs::path base() {
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                : fs::temp_directory_path();
  }
  test::TempDir tmp_{base()};
  ChangeSet cs_;
};

TEST_F(KillTest, EveryStepAndRandomMoments) {
  reset();
  Helper h(db(), ws());
  ASSERT_EQ(h.line(), "r");

  // A full run gives the number of durable steps and the time to aim random kills at.
  auto t0 = std::chrono::steady_clock::now();
  h.start(0);
  ASSERT_EQ(h.line().substr(0, 2), "s ");
  const std::string done = h.line();
  const auto full = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(done.substr(0, 2), "d ");
  ASSERT_EQ(h.line(), "z");
  const long steps = std::stol(done.substr(2));
  ASSERT_GT(steps, 80);
  recover_and_check("complete run");

  for (long k = 1; k <= steps; ++k) {
    reset();
    h.start(k);
    const std::string reached = h.line();
    ASSERT_EQ(reached.substr(0, 2), "k ") << "step " << k;
    ::kill(Helper::pid_of(reached), SIGKILL);
    ASSERT_EQ(h.line(), "z");
    const std::string edited = k % 10 == 3 ? "rep1.txt" : "";
    if (!edited.empty()) tmp_.write("run/ws/" + edited, "the user's own edit\n");
    recover_and_check("step " + std::to_string(k), edited);
    if (HasFatalFailure()) return;
  }

  std::mt19937 rng(20261213);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(full).count();
  std::uniform_int_distribution<long> when(0, std::max<long>(span, 1));
  for (int i = 0; i < 50; ++i) {
    reset();
    h.start(0);
    const std::string started = h.line();
    ASSERT_EQ(started.substr(0, 2), "s ");
    std::this_thread::sleep_for(std::chrono::microseconds(when(rng)));
    ::kill(Helper::pid_of(started), SIGKILL);
    std::string l;
    while ((l = h.line()) != "z") ASSERT_FALSE(l.empty());
    recover_and_check("random kill " + std::to_string(i));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace bv::changeset

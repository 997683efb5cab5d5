/*
 * Checks the steps between launching the program and accepting calls: picking a private data
 * folder, locking it against a second process, and running setup and exit steps. The folder and
 * lock tests work with real directories, permission bits and a real second process. The Startup
 * tests replace its hooks with lambdas that log, register objects or throw, then call run_setup
 * with an AppState. They read the outcome from the returned text, which is empty on success, from
 * the order of the log and from what the state holds.
 */
#include "ipc/startup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/process.hpp"
#include "support/small_disk.hpp"
#include "support/test_support.hpp"

namespace bv::ipc {
namespace {

// The mask drops the file type but keeps the setuid, setgid and sticky bits along with the
// permissions, so a stray special bit also fails a comparison with 0700. If stat fails, the path
// is reported and the zeroed struct gives mode 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(DataDir, CreatedPrivateUnderXdgDataHome) {
  test::TempDir tmp;
  auto xdg = tmp / "share";
  // The home folder passed here does not exist, so success shows that the XDG path was used.
  // Neither that path nor the folder below it exists yet, and both must be created with mode 0700.
  auto dir = resolve_data_dir(xdg.c_str(), "/nonexistent-home");
  EXPECT_EQ(dir, xdg / "com.brindlecot.code");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(xdg), 0700u);
}

TEST(DataDir, FallsBackToHomeWhenXdgUnsetOrRelative) {
  test::TempDir tmp;
  // An empty or relative XDG value must count as unset. The cast gives all three list elements the
  // same type, which the loop needs to deduce one. From the second value on, the folder already
  // exists, so this also covers finding it in place.
  for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/share"}) {
    auto dir = resolve_data_dir(xdg, tmp.path().c_str());
    EXPECT_EQ(dir, tmp / ".local/share/com.brindlecot.code");
    EXPECT_EQ(mode_of(dir), 0700u);
  }
}

TEST(DataDir, ExistingLooseDirectoryIsTightened) {
  test::TempDir tmp;
  auto dir = tmp / "share/com.brindlecot.code";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  // Resolving the folder must also repair it: the mode was set to 0755 explicitly, whatever the
  // umask, and has to be 0700 afterwards. A null home is fine because the first argument is an
  // absolute path.
  resolve_data_dir((tmp / "share").c_str(), nullptr);
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(DataDir, UncreatableDirectoryFailsWithSystemText) {
  test::TempDir tmp;
  // A plain file in the place of a parent directory makes creation fail for any user, including
  // root, whom a permission bit would not stop.
  auto file = tmp.write("plain-file", "x");
  try {
    resolve_data_dir((file / "share").c_str(), nullptr);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Not a directory"), std::string::npos) << e.what();
  }
}

// A data folder on a disk that turned read-only is there: the start says it cannot be
// written, not that it could not be made.
TEST(ReadOnlyDisk, AnUnwritableDataFolderIsNamedAsSuch) {
  if (!test::SmallDisk::available()) GTEST_SKIP() << "needs a mount namespace of its own (CTest: changes.full_disk)";
  test::SmallDisk disk(1 << 20);
  ASSERT_EQ(disk.error(), "");
  const auto share = disk.root() / "share";
  // The folder has to be made while the disk is still writable. Otherwise the test would meet a
  // folder that cannot be created, which is a different failure with a different message.
  std::filesystem::create_directories(share / "com.brindlecot.code");
  ASSERT_TRUE(disk.read_only());
  EXPECT_EQ(test::error_of([&] { resolve_data_dir(share.c_str(), nullptr); }),
            "The application data directory " + (share / "com.brindlecot.code").string() +
                " exists but cannot be written: Read-only file system");
}

struct Fixture {
  test::TempDir tmp;
  AppState state;
  Startup startup;
  std::vector<std::string> log;
  Fixture() {
    // Points setup at the temporary folder, so the tests do not touch the real data folder of the
    // user running them. The lambda holds this, so a Fixture must stay where it was built and not
    // be copied or moved.
    startup.resolve_dir = [this] { return tmp.path(); };
  }
};

// Empty types used as keys: AppState finds objects by their type, so each store needs a distinct
// one and no content.
struct Db {};
struct Sessions {};
struct Engineering {};
struct Index {};

// One program per data folder: another process holding the folder's lock keeps a start out
// until it lets go; a copy that quits within the wait lets the next start go ahead.
TEST(DataDirLock, AnotherProcessHoldingTheFolderKeepsAStartOutUntilItLetsGo) {
  using namespace std::chrono_literals;
  test::TempDir tmp;
  const auto lock_file = tmp / kLockFile;
  { FileDescriptor first = lock_data_dir(tmp.path(), 0ms); }  // makes the file; let go at once
  const std::string running = "Brindlecot Vuzi is already running for the data folder " + tmp.path().string();
  // A real second process holds it for a second.
  process::Command cmd;
  // flock takes the lock and keeps it while sleep runs, so it is let go after about one second
  // without help from the test.
  cmd.program = "flock";
  cmd.args = {lock_file.string(), "sleep", "1"};
  cmd.discard_output = true;
  process::Child holder(std::move(cmd));
  bool taken = false;
  // The child needs a moment to start, so this polls about every 10 ms, up to 500 times. A probe
  // that gets the lock drops the returned descriptor at once and frees it again; flock waits if it
  // arrives during such a probe.
  for (int i = 0; i < 500 && !taken; ++i) {
    taken = test::error_of([&] { lock_data_dir(tmp.path(), 0ms); }) == running;
    if (!taken) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(taken) << "flock never held the folder";
  EXPECT_EQ(test::error_of([&] { lock_data_dir(tmp.path(), 100ms); }), running);
  // Waiting long enough, the start goes ahead once the holder has ended; then it holds the folder.
  FileDescriptor held = lock_data_dir(tmp.path(), 5s);
  EXPECT_TRUE(held);
  // The lock is refused even inside the process that holds it, for as long as held is alive.
  // Dropping the descriptor is what lets it go, so the program must keep it for its whole run.
  EXPECT_EQ(test::error_of([&] { lock_data_dir(tmp.path(), 0ms); }), running);
  EXPECT_EQ(mode_of(lock_file), 0600u);
}

TEST(Startup, RunsStepsInOrderAndOpensIpcAfterEveryStore) {
  Fixture f;
  f.startup.open_engine_db = [&](SetupContext& ctx) {
    EXPECT_EQ(ctx.db_path, f.tmp / "sessions.sqlite3");
    f.log.push_back("engine");
    ctx.state.manage(std::make_shared<Db>());
  };
  f.startup.mark_stale = [&](SetupContext&) { f.log.push_back("stale"); return std::uint64_t{0}; };
  f.startup.recover_pending = [&](SetupContext&) { f.log.push_back("repair"); return std::vector<std::string>{}; };
  f.startup.record_recovery = [&](SetupContext&, const RecoveryRecord&) { f.log.push_back("record"); };
  f.startup.seed_patterns = [&](SetupContext&) { f.log.push_back("seed"); };
  // The tag's value is not used, just its type: decltype(tag) selects what gets registered, so a
  // single helper serves all three stores.
  auto store = [&](const char* name, auto tag) {
    f.startup.add_store([&, name, tag](SetupContext& ctx) {
      f.log.push_back(std::string("open ") + name);
      // Opening and registering are separate steps: each store returns one function to register it
      // and one to close it. The log must show all three opens before the first register. The
      // state is captured by itself because registering happens after the open callback has
      // returned.
      return OpenedStore{[&, name, tag, &state = ctx.state] {
                           f.log.push_back(std::string("register ") + name);
                           state.manage(std::make_shared<decltype(tag)>());
                         },
                         [] {}};
    });
  };
  store("sessions", Sessions{});
  store("engineering", Engineering{});
  store("index", Index{});
  f.startup.on_ready = [&] {
    EXPECT_TRUE(f.state.has<Db>() && f.state.has<Sessions>() && f.state.has<Engineering>() && f.state.has<Index>());
    f.log.push_back("ipc open");
  };

  EXPECT_EQ(f.startup.run_setup(f.state), std::nullopt);
  // A clean start records nothing.
  EXPECT_EQ(f.log, (std::vector<std::string>{"engine", "stale", "repair", "seed", "open sessions",
                                             "open engineering", "open index", "register sessions",
                                             "register engineering", "register index", "ipc open"}));
}

TEST(Startup, RecoveryIsRecordedWithBothCounts) {
  struct Case {
    std::uint64_t stale;
    std::vector<std::string> notes;
    std::string summary;
  };
  // In each case just one of the two counts is above zero, so either one alone must be enough to
  // write a record. The second count is the number of notes, and the notes themselves go into the
  // detail.
  for (const auto& c : std::vector<Case>{
           {2, {}, "Recovered after restart: 2 stale process(es); 0 interrupted write(s)"},
           {0, {"a.txt changed outside"}, "Recovered after restart: 0 stale process(es); 1 interrupted write(s)"}}) {
    Fixture f;
    std::vector<RecoveryRecord> recorded;
    f.startup.mark_stale = [&](SetupContext&) { return c.stale; };
    f.startup.recover_pending = [&](SetupContext&) { return c.notes; };
    f.startup.record_recovery = [&](SetupContext&, const RecoveryRecord& r) { recorded.push_back(r); };
    ASSERT_EQ(f.startup.run_setup(f.state), std::nullopt);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].kind, "recovery.detected");
    EXPECT_EQ(recorded[0].summary, c.summary);
    EXPECT_EQ(dump_compact(recorded[0].detail), dump_compact(Json{{"notes", c.notes}}));
  }
}

TEST(Startup, FailingRecoveryStepsDoNotStopStartup) {
  Fixture f;
  bool ready = false;
  // The return type is written out because a lambda that only throws would otherwise be deduced to
  // return void. One step throws Error and the next a plain runtime_error, and setup has to get
  // past both.
  f.startup.mark_stale = [](SetupContext&) -> std::uint64_t { throw Error("database is locked"); };
  f.startup.recover_pending = [](SetupContext&) -> std::vector<std::string> { throw std::runtime_error("x"); };
  f.startup.record_recovery = [](SetupContext&, const RecoveryRecord&) { FAIL() << "nothing to record"; };
  f.startup.seed_patterns = [](SetupContext&) { throw Error("seed failed"); };
  f.startup.on_ready = [&] { ready = true; };
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.startup.run_setup(f.state), std::nullopt);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ready);
  // Survived, but still seen in the program's log.
  EXPECT_NE(log.find("marking stale process records: database is locked"), std::string::npos) << log;
  EXPECT_NE(log.find("recovering pending change sets: x"), std::string::npos) << log;
  EXPECT_NE(log.find("seeding patterns: seed failed"), std::string::npos) << log;
}

TEST(Startup, FailingStoreClosesTheOnesOpenedAndKeepsIpcClosed) {
  Fixture f;
  bool ready = false, sessions_closed = false;
  f.startup.open_engine_db = [](SetupContext& ctx) { ctx.state.manage(std::make_shared<Db>()); };
  f.startup.add_store([&](SetupContext&) {
    // The register function must not run here, because a later store fails to open. The close
    // function must, so that the store already opened is not left open.
    return OpenedStore{[&] { f.state.manage(std::make_shared<Sessions>()); }, [&] { sessions_closed = true; }};
  });
  f.startup.add_store([](SetupContext&) -> OpenedStore { throw Error("unable to open database file"); });
  f.startup.on_ready = [&] { ready = true; };

  EXPECT_EQ(f.startup.run_setup(f.state), std::optional<std::string>("unable to open database file"));
  EXPECT_TRUE(sessions_closed);
  EXPECT_FALSE(ready);
  // The engine database stays registered because its hook puts it into the state right away,
  // before any store is opened. Sessions would be registered after the last open, which is never
  // reached.
  EXPECT_TRUE(f.state.has<Db>());
  EXPECT_FALSE(f.state.has<Sessions>());
}

// Unlike the recovery and seeding steps, a failure here ends setup, and its text is returned
// unchanged.
TEST(Startup, EngineDbFailureFailsSetupWithItsText) {
  Fixture f;
  f.startup.open_engine_db = [](SetupContext&) { throw Error("Migration 2 failed: disk I/O error"); };
  EXPECT_EQ(f.startup.run_setup(f.state), std::optional<std::string>("Migration 2 failed: disk I/O error"));
}

TEST(Startup, ExitStepsRunOnceInOrderPastFailures) {
  Startup s;
  std::vector<int> ran;
  // Notes its number before throwing, so the list shows that it ran. The second step must still
  // follow, and the second run_exit must add nothing, or the list would read 1, 2, 1, 2.
  s.add_exit_step([&] { ran.push_back(1); throw Error("Terminal unavailable"); });
  s.add_exit_step([&] { ran.push_back(2); });
  s.run_exit();
  s.run_exit();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(AppState, LookupByTypeAndUnregisteredFails) {
  AppState state;
  state.manage(std::make_shared<int>(7));
  EXPECT_EQ(state.get<int>(), 7);
  // One object per type: registering a second int throws std::logic_error. Looking up a type that
  // was never registered throws Error instead.
  EXPECT_THROW(state.manage(std::make_shared<int>(8)), std::logic_error);
  EXPECT_THROW(state.get<double>(), Error);
}

}  // namespace
}  // namespace bv::ipc

// The persistent stores in the setup hook: order, registration and closing on failure.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "core/error.hpp"
#include "store/db.hpp"
#include "store/history.hpp"
#include "store/netlog.hpp"
#include "support/test_support.hpp"

namespace bv {
namespace {

namespace fs = std::filesystem;

// Open descriptors of this process on `file`.
int open_descriptors(const fs::path& file) {
  int n = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec) == file) ++n;
  }
  return n;
}

struct Fixture {
  test::TempDir tmp;
  fs::path dir = fs::canonical(tmp.path()) / "data";
  ipc::AppState state;
  ipc::Startup startup;
  ipc::Dispatcher dispatcher;
  std::shared_ptr<db::EngineDb> engine;
  netlog::AppSlot slot;
  std::vector<std::string> order;

  Fixture() {
    startup.resolve_dir = [this] {
      fs::create_directories(dir);
      return dir;
    };
    // As the application wires the engine database and the network log.
    startup.open_engine_db = [this](ipc::SetupContext& ctx) {
      order.push_back("engine");
      engine = db::EngineDb::open(ctx.db_path);
    };
    startup.after_engine_db = [this](ipc::SetupContext& ctx) {
      slot.set(engine);
      ctx.state.manage(engine);
      netlog::register_commands(dispatcher, *engine);
    };
    history::add_to_startup(startup, dispatcher);
    startup.on_ready = [this] { dispatcher.open(); };
  }
};

TEST(StoreStartup, SessionStoreOpensAfterTheEngineAndIsRegisteredWithTheRest) {
  Fixture f;
  f.startup.add_store([&](ipc::SetupContext& ctx) {
    // The session store has opened by now, but is not registered before the whole step succeeds.
    f.order.push_back(f.state.has<history::SessionStore>() ? "late" : "third");
    auto c = db::Connection::open(ctx.db_path);
    auto st = c.prepare("SELECT mode FROM access_settings WHERE id = 1");
    EXPECT_TRUE(st.step());
    return ipc::OpenedStore{};
  });
  ASSERT_EQ(f.startup.run_setup(f.state), std::nullopt);
  EXPECT_EQ(f.order, (std::vector<std::string>{"engine", "third"}));
  ASSERT_TRUE(f.state.has<history::SessionStore>());
  EXPECT_EQ(open_descriptors(f.dir / "sessions.sqlite3"), 2);  // engine and session store

  auto r = f.dispatcher.call_and_wait("save_session",
                                      {{"workspacePath", ""}, {"modelName", "m"}, {"task", "t"}, {"answer", "a"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(f.state.get<history::SessionStore>().list().size(), 1u);

  netlog::record(f.slot, "GET", *url::parse("https://example.com/x?q"), 200, std::chrono::milliseconds(5),
                 netlog::kWebRequest);
  r = f.dispatcher.call_and_wait("network_activity", Json::object());
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0]["destination"], "https://example.com/x");
}

TEST(StoreStartup, AFailingLaterStoreClosesTheSessionStoreAndKeepsTheEngine) {
  Fixture f;
  f.startup.add_store([](ipc::SetupContext&) -> ipc::OpenedStore { throw Error("unable to open database file"); });
  EXPECT_EQ(f.startup.run_setup(f.state), std::optional<std::string>("unable to open database file"));
  EXPECT_TRUE(f.state.has<db::EngineDb>());
  EXPECT_FALSE(f.state.has<history::SessionStore>());
  EXPECT_FALSE(f.dispatcher.is_bound("list_sessions"));
  EXPECT_EQ(open_descriptors(f.dir / "sessions.sqlite3"), 1);  // the engine's connection only
}

TEST(StoreStartup, SessionStoreOpenFailureFailsSetup) {
  Fixture f;
  // A folder where the database file should be: both stores fail to open it.
  f.startup.open_engine_db = [](ipc::SetupContext&) {};
  f.startup.after_engine_db = nullptr;
  fs::create_directories(f.dir / "sessions.sqlite3");
  EXPECT_EQ(f.startup.run_setup(f.state), std::optional<std::string>("unable to open database file"));
  EXPECT_FALSE(f.state.has<history::SessionStore>());
}

}  // namespace
}  // namespace bv

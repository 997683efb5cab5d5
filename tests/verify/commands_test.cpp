#include "verify/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "core/error.hpp"
#include "fakes/scripted_server.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "store/history.hpp"
#include "support/test_support.hpp"
#include "verify/smoke.hpp"

namespace bv::engine_commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class VerifyCommands : public ::testing::Test {
protected:
  void SetUp() override {
    state_ = std::make_shared<ipc::AppState>();
    state_->manage(std::shared_ptr<history::SessionStore>(history::SessionStore::open(tmp_ / "data/sessions.sqlite3")));
    state_->get<history::SessionStore>().set_access_mode("full");
    // The lambda looks at data_failure_ each time it is called, so a test can switch the failure
    // on after SetUp has run.
    register_verify_commands(dispatcher_, *state_, {[this] {
                               if (data_failure_) throw Error(data_failure_);
                               return tmp_ / "data";
                             }});
    dispatcher_.open();
  }

  // Members are destroyed in reverse order: the dispatcher goes first, then the state its commands
  // were registered with, and the folder holding the database last.
  test::TempDir tmp_;
  std::shared_ptr<ipc::AppState> state_;
  // Null means that the data folder resolves; any text is thrown as the error instead.
  const char* data_failure_ = nullptr;
  ipc::Dispatcher dispatcher_;
};

TEST_F(VerifyCommands, DetectProjectValidatorsForEachEcosystem) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string json;
  };
  // The results are compared as compact text, so the order of the validators and of the keys
  // inside each one counts too. In the node case the empty yarn.lock is there to have yarn named
  // as the program.
  const std::vector<Case> cases = {
      {"node", {{"package.json", R"({"scripts":{"test":"vitest run","lint":"eslint ."}})"}, {"yarn.lock", ""}},
       R"([{"kind":"lint","name":"yarn lint","program":"yarn","args":["run","lint"],"minTier":1},)"
       R"({"kind":"test","name":"yarn test","program":"yarn","args":["run","test"],"minTier":1}])"},
      {"cargo", {{"Cargo.toml", "[package]\nname = \"x\"\n"}},
       R"([{"kind":"format","name":"Cargo fmt","program":"cargo","args":["fmt","--check"],"minTier":0},)"
       R"({"kind":"typecheck","name":"Cargo check","program":"cargo","args":["check"],"minTier":1},)"
       R"({"kind":"test","name":"Cargo test","program":"cargo","args":["test"],"minTier":1},)"
       R"({"kind":"lint","name":"Cargo clippy","program":"cargo","args":["clippy"],"minTier":2}])"},
      {"python", {{"pyproject.toml", "[project]\nname = \"x\"\n[tool.pytest.ini_options]\n"}},
       R"([{"kind":"test","name":"pytest","program":"python3","args":["-m","pytest","-q"],"minTier":1}])"},
      {"go", {{"go.mod", "module example.com/x\n"}},
       R"([{"kind":"typecheck","name":"go vet","program":"go","args":["vet","./..."],"minTier":1},)"
       R"({"kind":"test","name":"go test","program":"go","args":["test","./..."],"minTier":1},)"
       R"({"kind":"build","name":"go build","program":"go","args":["build","./..."],"minTier":2}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a folder of its own, so that one ecosystem's marker files cannot show up in
    // another's result.
    fs::path ws = tmp_ / c.what;
    for (const auto& [rel, content] : c.files) tmp_.write(std::string(c.what) + "/" + rel, content);
    auto r = dispatcher_.call_and_wait("detect_project_validators", {{"workspacePath", ws.string()}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(dump_compact(r.value), c.json);
  }

  // The folder really exists, so the refusal asserted below cannot be put down to a missing path.
  fs::create_directories(tmp_ / ".ssh");
  auto r = dispatcher_.call_and_wait("detect_project_validators", {{"workspacePath", (tmp_ / ".ssh").string()}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Workspace is not an allowed folder");
}

TEST_F(VerifyCommands, BrowserSmokeReportsIntoThePrivateArtifactsFolder) {
  // A stand-in browser, so the test does not depend on the machine's.
  test::ScopedEnv chrome("BRINDLECOT_CHROME", BV_FAKE_CDP_BROWSER);
  test::ScopedEnv script("BV_FAKE_BROWSER_SCRIPT", "good");
  fake::ScriptedServer server;
  server.on("GET", "/", [](const auto&) {
    return fake::Reply::text("<title>Dev</title><h1>Dashboard ready</h1>", 200, "text/html");
  });
  // The call succeeds although the smoke test does not: "missing" is nowhere on the page, which
  // makes "passed" false and leaves its check as the last in the list.
  auto r = dispatcher_.call_and_wait("browser_smoke",
                                     {{"url", server.base_url() + "/"}, {"expectText", {"dashboard", "missing"}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["title"], "Dev");
  EXPECT_EQ(r.value["passed"], false);
  EXPECT_EQ(r.value["checks"].back()["name"], "Shows \"missing\"");
  EXPECT_EQ(r.value["browser"], "bv_fake_cdp_browser");
  // Collected in iteration order, so the comparison fixes the order of the report's fields as well
  // as their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "passed", "httpStatus", "title", "checks", "consoleErrors",
                                            "failedRequests", "screenshots", "browser", "visibleTextExcerpt"}));
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "data/artifacts").c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits along with the permissions, so exactly owner-only
  // access is accepted.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(r.value["screenshots"].size(), 2u);
  for (const auto& shot : r.value["screenshots"])
    EXPECT_EQ(fs::path(shot.get<std::string>()).parent_path(), tmp_ / "data/artifacts");

  // A refused URL: its sentence, and no request.
  r = dispatcher_.call_and_wait("browser_smoke", {{"url", "http://192.168.0.4:5173/"}, {"expectText", Json::array()}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Browser verification is limited to local dev servers (localhost/127.0.0.1)");

  data_failure_ = "Could not resolve the application data directory: HOME is not set";
  r = dispatcher_.call_and_wait("browser_smoke", {{"url", server.base_url() + "/"}, {"expectText", Json::array()}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, data_failure_);
  // Still the one request of the first run: the call with the failing data folder ended before it
  // fetched the page.
  EXPECT_EQ(server.count("GET", "/"), 1u);
}

// The reply arrives through a promise because the call must still be running when shutdown begins;
// call_and_wait would block here.
TEST_F(VerifyCommands, QuittingEndsARunningSmokeTestWithinASecond) {
  fake::ScriptedServer server;
  server.on("GET", "/", [](const auto&) { return fake::Reply::never_answer(); });
  std::promise<ipc::Reply> answered;
  auto future = answered.get_future();
  dispatcher_.call("browser_smoke", {{"url", server.base_url() + "/"}, {"expectText", Json::array()}}, {},
                   [&answered](ipc::Reply reply) { answered.set_value(std::move(reply)); });
  // Waiting until the server has seen the request makes sure that shutdown interrupts a fetch in
  // progress, not a command that has yet to start.
  ASSERT_TRUE(server.wait_for("GET", "/", 1));
  // The request alone would wait 15 seconds for the stalled server.
  EXPECT_TRUE(dispatcher_.shutdown(1s));
  // Checked before get(), which would block forever if no reply ever came.
  ASSERT_EQ(future.wait_for(1s), std::future_status::ready);
  ipc::Reply reply = future.get();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, web_verify::kStopped);
  // Released only after the checks, so the server letting go cannot be what ended the command.
  server.release_stalls();
}

}  // namespace
}  // namespace bv::engine_commands

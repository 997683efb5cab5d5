// The integration check with approved validators that cannot start: each is a check that
// did not run, and the objective stays open instead of counting them as passed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>

#include "engine/engine_commands.hpp"
#include "engine/integration.hpp"
#include "fakes/fake_channel.hpp"
#include "support/engine_app.hpp"

namespace bv::scheduler {
namespace {

namespace fs = std::filesystem;

// Tests each PATH directory for the program with access and X_OK, stopping at the first hit. An
// unset PATH reads as an empty list, so the answer is then false.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  // An empty entry, as in "/bin::/usr/bin", is skipped: joined with the program it would leave a
  // bare relative name, looked up in the current directory.
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

TEST(IntegrationCheck, ApprovedValidatorsThatCannotStartBlock) {
  test::EngineApp app;
  fs::create_directories(app.tmp / "ws");
  // canonical fails on a path that does not exist, so the directory is made first.
  const fs::path ws = fs::canonical(app.tmp / "ws");
  // A Go module on a machine without Go: its checks cannot start.
  if (on_path("go")) GTEST_SKIP() << "Go is installed here";
  test::write_file(ws / "go.mod", "module example.com/fixture\n\ngo 1.21\n");
  app.sessions->set_access_mode("full");
  app.objective("obj", ws.string());
  // With its only task complete, the objective has nothing left but the integration check.
  app.task("t1", "obj", "complete");
  ipc::Dispatcher d;
  test::FakeChannels channels;
  engine_commands::register_engine_commands(d, app.state, {});
  d.open();
  auto run = [&] {
    return d.call_and_wait("run_objective", Json{{"objectiveId", "obj"}, {"onEvent", channels.handle("e")}},
                           channels.opener());
  };
  // This run stops at the approval; the decision below needs the action id it returns.
  ipc::Reply first = run();
  ASSERT_EQ(first.value["state"], "waitingApproval") << first.value.dump();
  ASSERT_TRUE(d.call_and_wait("decide_pending_action", Json{{"id", first.value["action"]["id"]},
                                                            {"approve", true},
                                                            {"scope", "once"},
                                                            {"confirmation", nullptr}})
                  .ok);
  ipc::Reply r = run();
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.value["state"], "blocked") << r.value.dump();
  const std::string reason = r.value["reason"];
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(reason.rfind("Integration check failed:\n", 0), 0u) << reason;
  EXPECT_NE(reason.find("was not run"), std::string::npos) << reason;
  // A blocked objective has no completion on record, so no summary comes back.
  EXPECT_FALSE(integration_summary(*app.engine, "obj"));
  const auto sent = channels.channel("e")->values();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["kind"], "validation.failed");
}

}  // namespace
}  // namespace bv::scheduler

// A whole objective through the run commands: two independent tasks in a parallel round,
// a fake model server that answers each task by its title, a real git workspace isolated
// in a worktree, real `npm test`, every decision taken through decide_pending_action, and
// the worktree merged back at the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_commands.hpp"
#include "engine/phase_rig.hpp"
#include "fakes/fake_channel.hpp"
#include "models/prompts.hpp"
#include "store/settings.hpp"

namespace bv::scheduler {
namespace {

using test::ModelCall;

// Builds one "create" edit in the shape the worker reply lists under "edits".
Json create_edit(const std::string& path, const std::string& content) {
  return Json{{"operation", "create"}, {"path", path}, {"content", content}};
}

// The workspace is committed, isolated and run until no approval is asked for; then the result is
// integrated and read back from main. Engine, commands and git are real, and only the model's
// answers are made up.
TEST(ObjectiveRun, TwoTasksFromPlanToMergedResult) {
  test::PhaseRig rig;
  ipc::Dispatcher d;
  test::FakeChannels channels;
  test::make_repo(rig.ws);
  rig.write("package.json", R"({"name":"fixture","version":"1.0.0","scripts":{"test":"node test.js"}})");
  // A file that doesn't exist yet is skipped, so either task can be validated before the other has
  // written its module. With greet.js alone, bye.js is passed over and the script exits 0; a
  // module that exports anything but a string exits 1.
  rig.write("test.js",
            "const fs = require('fs');\nfor (const f of ['greet.js', 'bye.js'])\n"
            "  if (fs.existsSync(f) && typeof require('./' + f) !== 'string') { console.error('bad ' + f); process.exit(1); }\n");
  test::git_in(rig.ws, {"add", "-A"});
  // The project must be committed before the objective is isolated, because a git worktree is
  // checked out from a commit and would lack uncommitted files.
  test::git_in(rig.ws, {"commit", "-q", "-m", "project"});
  // Both tasks start as "pending" instead of the rig's default "active", so the run itself has to
  // start them.
  rig.task("t1", "Create the greeting module", {"greet.js"}, "pending");
  rig.task("t2", "Create the farewell module", {"bye.js"}, "pending");
  rig.app.engine->with([](db::Connection& c) { settings::save_parallel_workers(c, 2); });

  // The worker's system text with no owner rules. Requests are told apart by exact equality with
  // it, so restoring a rule in this rig would send worker requests to the reviewer's answer below.
  const std::string worker = prompts::worker_system("");
  rig.answer = [&](const ModelCall& c) -> std::string {
    if (c.system == worker) {
      if (c.user.find("Create the greeting module") != std::string::npos)
        return test::worker_reply(Json{{"summary", "Greeting"},
                                       {"edits", Json::array({create_edit("greet.js", "module.exports = 'hello';\n")})}});
      return test::worker_reply(
          Json{{"summary", "Farewell"}, {"edits", Json::array({create_edit("bye.js", "module.exports = 'bye';\n")})}});
    }
    // Any request that is not the worker's gets this passing review, whose criterion is reported
    // as covered.
    return Json{{"verdict", "pass"},
                {"summary", "Does what the task says"},
                {"findings", Json::array()},
                {"criteria_coverage",
                 Json::array({Json{{"criterion", "It works"}, {"status", "covered"}, {"evidence", "npm test passed"}}})}}
        .dump();
  };
  engine_commands::EngineServices services;
  // The phases are built from the rig's services, so runs started through the dispatcher also talk
  // to the fake model.
  services.phases = [&] { return phase_table(rig.services); };
  engine_commands::register_engine_commands(d, rig.app.state, std::move(services));
  d.open();

  const Json isolated = rig.app.ok("isolate_objective", Json{{"objectiveId", "obj"}});
  ASSERT_TRUE(isolated.is_object()) << isolated.dump();
  // The path is read back from the store after isolation; it must differ from the original folder,
  // or the run would edit the repository directly.
  const std::string worktree = rig.app.store->get_objective("obj").workspace_path;
  ASSERT_NE(worktree, rig.ws.string());

  std::vector<std::string> decided_kinds;
  Json last;
  // Each run returns at the first approval it needs, and the loop approves it and runs again. Two
  // changesets, two validations and the integration make at least five decisions, so at least six
  // runs. The cap of 20 turns endless asking into a failure: the state would still be
  // "waitingApproval" at the check after the loop.
  for (int turn = 0; turn < 20; ++turn) {
    ipc::Reply r = d.call_and_wait("run_objective", Json{{"objectiveId", "obj"}, {"onEvent", channels.handle("run")}},
                                   channels.opener());
    ASSERT_TRUE(r.ok) << r.error;
    last = r.value;
    if (last["state"] != "waitingApproval") break;
    decided_kinds.push_back(last["action"]["kind"]);
    ipc::Reply decided = d.call_and_wait("decide_pending_action", Json{{"id", last["action"]["id"]},
                                                                       {"approve", true},
                                                                       {"scope", "once"},
                                                                       {"confirmation", nullptr}});
    ASSERT_TRUE(decided.ok) << decided.error;
  }
  ASSERT_EQ(last["state"], "objectiveComplete") << last.dump();
  EXPECT_EQ(std::count(decided_kinds.begin(), decided_kinds.end(), "changeset"), 2);
  EXPECT_EQ(std::count(decided_kinds.begin(), decided_kinds.end(), "validation"), 2);
  // Integration is asked for last, after the decisions on both tasks' edits and validations.
  EXPECT_EQ(decided_kinds.back(), "integration");
  for (const char* id : {"t1", "t2"}) EXPECT_EQ(rig.get(id).status, engineering::TaskStatus::Complete) << id;

  // Each task's requests carried its own title; the reviewer saw the applied diff.
  std::size_t reviews = 0;
  for (const auto& c : rig.calls())
    if (c.system == prompts::text(prompts::PromptRole::Reviewer)) {
      ++reviews;
      // "+++ b/" is the header git writes for the new side of a file in a diff, so finding it
      // shows that the request carried a diff.
      EXPECT_NE(c.user.find("+++ b/"), std::string::npos);
    }
  EXPECT_EQ(reviews, 2u);

  ASSERT_TRUE(rig.app.ok("integrate_objective", Json{{"objectiveId", "obj"}}).is_string());
  // Reading main:greet.js takes the content from the commit on main and not from the working
  // folder, so it proves the merge.
  EXPECT_EQ(test::git_in(rig.ws, {"show", "main:greet.js"}), "module.exports = 'hello';");
  EXPECT_EQ(test::git_in(rig.ws, {"show", "main:bye.js"}), "module.exports = 'bye';");
}

}  // namespace
}  // namespace bv::scheduler

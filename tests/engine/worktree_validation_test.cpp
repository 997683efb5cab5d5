// Validation of an objective isolated in its worktree, on real projects set up as their
// developers would: a src-layout Python package installed editable into a virtualenv, and a
// Node package whose test runner is a dev dependency in node_modules. Each objective runs
// through the run commands against a fake model server, beside a control run in the working
// tree; the worker first breaks the converter and then fixes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine_commands.hpp"
#include "engine/phase_rig.hpp"
#include "engineering/worktree_validation.hpp"
#include "fakes/fake_channel.hpp"
#include "learning/record.hpp"
#include "models/prompts.hpp"
#include "store/settings.hpp"
#include "workspace/project_memory.hpp"

namespace bv::scheduler {
namespace {

namespace fs = std::filesystem;
using test::ModelCall;

constexpr const char* kRepairMark = "Failure from the previous attempt";

fs::path project_fixture(const std::string& name) { return fs::path(BV_TEST_DATA_DIR) / "worktree_projects" / name; }

void run_checked(const std::vector<std::string>& argv, const fs::path& cwd) {
  process::Command cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.cwd = cwd;
  const process::Result r = process::run(std::move(cmd));
  ASSERT_TRUE(r.success()) << argv.front() << ": " << r.err << r.out;
}

// A project as its repository holds it: the fixture committed on main, its packages
// installed in the folder as its contributing guide would have it, and not committed.
struct Project {
  const char* fixture;
  std::string file;                            // the converter the worker edits
  std::string original, broken, fixed;         // its list of yes-words, each edit's result
  std::string failing;                         // what the failed validation names
  std::function<void(const fs::path&)> install;
  bool node = false;
};

void install_python(const fs::path& repo) {
  // The system's setuptools and pytest through the system site packages: no index needed.
  run_checked({"/usr/bin/python3", "-m", "venv", "--system-site-packages", ".venv"}, repo);
  run_checked({(repo / ".venv/bin/pip").string(), "install", "-q", "--no-build-isolation", "--no-deps", "-e", "."}, repo);
}

void install_node(const fs::path& repo) {
  fs::create_directories(repo / "node_modules/.bin");
  fs::copy(project_fixture("node-runner"), repo / "node_modules/minirun", fs::copy_options::recursive);
  fs::create_symlink("../minirun/bin/minirun.js", repo / "node_modules/.bin/minirun");
}

Project python_project() {
  return {"python",
          "src/convert/__init__.py",
          R"(TRUE_WORDS = ("yes", "on", "true", "1"))",
          R"(TRUE_WORDS = ("yes", "y", "true", "1"))",
          R"(TRUE_WORDS = ("yes", "y", "on", "true", "1"))",
          "test_true_words[on]",
          install_python};
}

Project node_project() {
  return {"node",
          "lib/convert.js",
          "const TRUE_WORDS = ['yes', 'on', 'true', '1'];",
          "const TRUE_WORDS = ['yes', 'y', 'true', '1'];",
          "const TRUE_WORDS = ['yes', 'y', 'on', 'true', '1'];",
          "not ok true word on",
          install_node,
          true};
}

Json project_edit(const std::string& path, const std::string& from, const std::string& to) {
  return Json{{"operation", "replace"}, {"path", path}, {"old_text", from}, {"new_text", to}};
}

// The objective's run as the panel drives it: every decision approved once, until the run
// ends with anything but a wait.
struct Driver {
  test::PhaseRig rig;
  ipc::Dispatcher d;
  test::FakeChannels channels;
  // The project's virtualenv is the active one, as in the developer's shell.
  std::unique_ptr<test::ScopedEnv> path;

  Driver(const Project& p, bool install) {
    test::make_repo(rig.ws);
    fs::copy(project_fixture(p.fixture), rig.ws, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    test::git_in(rig.ws, {"add", "-A"});
    test::git_in(rig.ws, {"commit", "-q", "-m", "project"});
    if (install) p.install(rig.ws);
    if (fs::exists(rig.ws / ".venv/bin"))
      path = std::make_unique<test::ScopedEnv>("PATH", (rig.ws / ".venv/bin").string() + ":" + std::getenv("PATH"));
    rig.task("t1", "Accept y as a yes word", {p.file}, "pending");
    settings::set_verified_role_source([](db::Connection&) { return std::string("owner"); });
    rig.app.engine->with([](db::Connection& c) {
      settings::EngineSettings s = settings::load(c);
      s.node_role = "owner";
      s.continuous_learning = true;
      s.auto_review = false;
      s.auto_checkpoint = false;
      settings::save(c, s);
    });
    const std::string worker = prompts::worker_system("");
    rig.answer = [p, worker](const ModelCall& c) -> std::string {
      if (c.system != worker) return "{}";
      const bool repair = c.user.find(kRepairMark) != std::string::npos;
      return test::worker_reply(
          Json{{"summary", repair ? "Kept on beside y" : "Accept y"},
               {"edits", Json::array({repair ? project_edit(p.file, p.broken, p.fixed)
                                             : project_edit(p.file, p.original, p.broken)})}});
    };
    engine_commands::EngineServices services;
    services.phases = [this] { return phase_table(rig.services); };
    engine_commands::register_engine_commands(d, rig.app.state, std::move(services));
    d.open();
  }
  ~Driver() { settings::set_verified_role_source({}); }

  std::string isolate() {
    EXPECT_TRUE(rig.app.ok("isolate_objective", Json{{"objectiveId", "obj"}}).is_object());
    return rig.app.store->get_objective("obj").workspace_path;
  }

  Json run() {
    Json last;
    for (int turn = 0; turn < 20; ++turn) {
      ipc::Reply r = d.call_and_wait("run_objective", Json{{"objectiveId", "obj"}, {"onEvent", channels.handle("run")}},
                                     channels.opener());
      EXPECT_TRUE(r.ok) << r.error;
      last = r.value;
      if (last["state"] != "waitingApproval") break;
      ipc::Reply decided = d.call_and_wait("decide_pending_action", Json{{"id", last["action"]["id"]},
                                                                         {"approve", true},
                                                                         {"scope", "once"},
                                                                         {"confirmation", nullptr}});
      EXPECT_TRUE(decided.ok) << decided.error;
    }
    return last;
  }

  std::vector<events::EngineeringEvent> events(const std::string& kind) {
    auto all = rig.app.engine->with([](db::Connection& c) { return events::list(c, std::string("obj"), 500); });
    std::vector<events::EngineeringEvent> out;
    for (auto& e : all)
      if (e.kind == kind) out.push_back(std::move(e));
    return out;
  }
  std::vector<ModelCall> worker_calls() {
    std::vector<ModelCall> out;
    for (auto& c : rig.calls())
      if (c.system == prompts::worker_system("")) out.push_back(c);
    return out;
  }
  std::vector<brain::MemoryEntry> memory(const std::string& workspace) {
    return rig.app.engine->with([&](db::Connection& c) { return brain::list_memory(c, workspace, std::nullopt); });
  }
  std::vector<learning::LearningRecord> records() {
    return rig.app.engine->with([](db::Connection& c) { return learning::list_records(c, 50); });
  }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

fs::path site_packages(const fs::path& repo) {
  for (const auto& e : fs::directory_iterator(repo / ".venv/lib"))
    if (fs::is_directory(e.path() / "site-packages")) return e.path() / "site-packages";
  throw std::runtime_error("the virtualenv has no site-packages");
}

// A breaking edit fails validation in the worktree as it does in the working tree, the
// worker gets the failing test, and its fix passes; nothing reaches the repository's branch
// before the objective is integrated, and what the objective learned is the repository's.
void breaking_then_fixing(const Project& p) {
  for (const bool isolated : {false, true}) {
    SCOPED_TRACE(std::string(p.fixture) + (isolated ? " in a worktree" : " in the working tree"));
    Driver run(p, true);
    const std::string repo = run.rig.ws.string();
    const std::string worktree = isolated ? run.isolate() : repo;
    // The editable install or the installed runner point at the repository's copy.
    const std::string before = test::read_file(run.rig.ws / p.file);
    std::size_t unreachable = 0;
    if (isolated && !p.node) {
      // A path entry put ahead of everything hands the validators the repository's copy
      // whatever the worktree does: the validation says so and never passes.
      const fs::path front = site_packages(run.rig.ws) / "zz_front.pth";
      test::write_file(front, "import sys; sys.path.insert(0, '" + (run.rig.ws / "src").string() + "')\n");
      const Json stopped = run.run();
      ASSERT_EQ(stopped["state"], "blocked") << stopped.dump();
      const std::string reason = stopped["reason"].get<std::string>();
      EXPECT_TRUE(has(reason, "The validators would import convert from " + (run.rig.ws / "src").string() +
                                  "/convert/__init__.py, not from this worktree"))
          << reason;
      EXPECT_EQ(run.events("validation.passed").size(), 0u);
      EXPECT_EQ(run.worker_calls().size(), 1u);
      fs::remove(front);
      unreachable = 1;
    }

    const Json outcome = run.run();
    ASSERT_EQ(outcome["state"], "objectiveComplete") << outcome.dump();
    const auto failed = run.events("validation.failed");
    ASSERT_EQ(failed.size(), 1u + unreachable);
    EXPECT_TRUE(has(failed.back().summary, "FAIL")) << failed.back().summary;
    ASSERT_EQ(run.events("validation.passed").size(), 1u);
    const auto calls = run.worker_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(has(calls[0].user, kRepairMark));
    EXPECT_TRUE(has(calls[1].user, p.failing)) << calls[1].user.substr(0, 4000);
    EXPECT_TRUE(has(test::read_file(fs::path(worktree) / p.file), p.fixed));

    if (isolated) {
      // The repository's files and branch are as they were until the user integrates.
      EXPECT_EQ(test::read_file(run.rig.ws / p.file), before);
      EXPECT_EQ(test::git_in(run.rig.ws, {"status", "--porcelain"}), "");
      EXPECT_EQ(test::git_in(run.rig.ws, {"show", "main:" + p.file}) + "\n", before);
      // Nothing the validators needed is left for the commit.
      EXPECT_EQ(test::git_in(worktree, {"status", "--porcelain", "--untracked-files=all"}), "M " + p.file);
      ASSERT_TRUE(run.rig.app.ok("integrate_objective", Json{{"objectiveId", "obj"}}).is_string());
      EXPECT_TRUE(has(test::git_in(run.rig.ws, {"show", "main:" + p.file}), p.fixed));
      EXPECT_FALSE(fs::exists(worktree));
      EXPECT_TRUE(run.memory(worktree).empty());
    }
    // The session summary, the failure lesson and the integration note, under the repository.
    std::vector<std::string> kinds;
    for (const auto& m : run.memory(repo)) kinds.push_back(m.kind);
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"failure", "session_summary", "session_summary"}));
    const auto records = run.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].workspace_path, repo);
    EXPECT_EQ(records[0].outcome, "corrected");
    if (p.node) {
      // The repository's packages are untouched by the worktree's links and their removal.
      EXPECT_TRUE(fs::is_regular_file(run.rig.ws / "node_modules/minirun/index.js"));
    }
  }
}

TEST(WorktreeValidation, PythonEditableInstallTestsTheWorktreesCode) { breaking_then_fixing(python_project()); }

TEST(WorktreeValidation, NodeWorktreeUsesTheRepositorysInstalledPackages) { breaking_then_fixing(node_project()); }

// The validators' program is not installed: the run stops on the environment, the worker is
// never asked to fix it, no attempt is spent and nothing charges the model. Installed, the
// next run validates again and goes on.
TEST(WorktreeValidation, AMissingProgramIsTheEnvironmentsFailure) {
  const Project p = node_project();
  Driver run(p, false);
  const std::string worktree = run.isolate();

  const Json blocked = run.run();
  ASSERT_EQ(blocked["state"], "blocked") << blocked.dump();
  const std::string reason = blocked["reason"].get<std::string>();
  EXPECT_TRUE(has(reason, "npm test could not run: the program minirun is missing (exit code 127)")) << reason;
  EXPECT_EQ(run.worker_calls().size(), 1u);
  for (const auto& c : run.rig.calls()) EXPECT_FALSE(has(c.user, kRepairMark));
  const auto task = run.rig.get("t1");
  EXPECT_NE(task.status, engineering::TaskStatus::Failed);
  const TaskRuntime rt = run.rig.runtime("t1");
  EXPECT_FALSE(rt.last_failure.has_value());
  EXPECT_EQ(rt.ledger.fast + rt.ledger.smart + rt.ledger.deep, 1u);
  EXPECT_TRUE(run.events("task.failed").empty());
  ASSERT_TRUE(rt.last_report.has_value());
  EXPECT_FALSE(rt.last_report->passed);
  // No learning record and no lesson lay it at the model's door.
  for (const auto& r : run.records()) EXPECT_NE(r.outcome, "failed");
  for (const auto& m : run.memory(run.rig.ws.string())) EXPECT_NE(m.kind, "known_issue");

  install_node(run.rig.ws);
  const Json done = run.run();
  ASSERT_EQ(done["state"], "objectiveComplete") << done.dump();
  EXPECT_EQ(run.worker_calls().size(), 2u);  // the broken edit failed its own test, then the fix
  EXPECT_TRUE(has(test::read_file(fs::path(worktree) / p.file), p.fixed));
}

}  // namespace
}  // namespace bv::scheduler

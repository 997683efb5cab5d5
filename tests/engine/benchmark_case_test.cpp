// Benchmark cases through the real engine: scratch git repositories, scratch SQLite
// databases, real `npm test`, and a fake model server on 127.0.0.1 that answers the worker
// with edit sets. TMPDIR points into the test's own folder, so what a case leaves behind
// (nothing, it must be) can be seen.
#include "engine/benchmark.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "fakes/fake_ollama.hpp"
#include "models/prompts.hpp"
#include "support/engine_app.hpp"
#include "support/test_support.hpp"
#include "tools/benchmark_fixes.hpp"

namespace bv::evaluation {
namespace {

namespace fs = std::filesystem;

// The two edit builders return bare objects, so a test must put them in a JSON array, even a
// single one, before using it as "edits".
Json bench_replace(const std::string& path, const std::string& old_text, const std::string& new_text) {
  return Json{{"operation", "replace"}, {"path", path}, {"old_text", old_text}, {"new_text", new_text}};
}
Json bench_create(const std::string& path, const std::string& content) {
  return Json{{"operation", "create"}, {"path", path}, {"content", content}};
}
// The object goes out as a fenced json block inside the message text, while the verdict in the
// rig's handler is sent unfenced.
std::string bench_reply(const Json& object) { return "```json\n" + object.dump() + "\n```"; }

using benchmark_fixes::right_fix;

// A case runs against this rig with nothing but the model faked. The server handler captures
// `this` and options() hands out a pointer to `cancel`, so the rig has to stay in place and
// outlive the run. Member order matters too: scratch_root is built from tmp, and the environment
// overrides are built from both.
struct BenchCaseRig {
  test::TempDir tmp;
  fs::path scratch_root = tmp / "tmp";
  test::ScopedEnv tmpdir{"TMPDIR", scratch_root.string()};
  test::ScopedEnv home{"HOME", (tmp / "home").string()};
  test::ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp / "home/.config").string()};
  fake::FakeOllama model;
  // The worker's answer to its n-th call (from 1), given the request's user text.
  std::function<std::string(int n, const std::string& user)> worker;
  CancelToken cancel;

  BenchCaseRig() {
    // By now TMPDIR and HOME already point at these two folders, because the members are
    // initialised before this body runs. The folders must exist before a case asks for temporary
    // space.
    fs::create_directories(scratch_root);
    fs::create_directories(tmp / "home");
    model.on("POST", "/api/chat", [this](const fake::Recorded& r) {
      const Json body = r.json();
      std::string system;
      std::string user;
      // A later message with the same role overwrites an earlier one, so `user` ends up as the
      // last user message of the conversation.
      for (const auto& m : body["messages"]) {
        if (m["role"] == "system") system = m["content"];
        if (m["role"] == "user") user = m["content"];
      }
      // Any request that is not a worker call gets this passing verdict with no findings, so the
      // outcome of a case depends on the worker's edits alone.
      std::string content =
          Json{{"verdict", "pass"}, {"summary", "Does what the task says"}, {"findings", Json::array()},
               {"criteria_coverage", Json::array()}}
              .dump();
      // Searching backwards from position 0 can match at the start only, so this is a prefix test.
      // The prompt built from an empty argument is the common beginning, which lets a worker call
      // be recognised even when rules have been added to it.
      if (system.rfind(prompts::worker_system(""), 0) == 0) {
        std::function<std::string(int, const std::string&)> answer;
        int n = 0;
        {
          // The counter, the prompt list and the copy of the callback are taken together under the
          // lock. The callback itself runs after the lock is released, so it may take its time or
          // use the rig. The increment comes first, which makes the first call number 1.
          std::lock_guard<std::mutex> lock(mu);
          n = ++worker_calls;
          systems.push_back(system);
          answer = worker;
        }
        // With no `worker` set, the call is answered with right_fix for that request, so a test
        // that scripts nothing gets a correct fix on the first call.
        content = answer ? answer(n, user) : bench_reply(Json{{"summary", "Fix"}, {"edits", right_fix(user)}});
      }
      return fake::Reply::json(Json{{"model", body.value("model", "")},
                                    {"message", Json{{"role", "assistant"}, {"content", content}}},
                                    {"done", true}});
    });
  }

  // The URL here is not the fake server's; that one is passed in options() through the local seam.
  router::ModelProfile profile(router::ModelRole role = router::ModelRole::Fast) const {
    router::ModelProfile p;
    p.role = role;
    p.provider_id = "ollama";
    p.base_url = "http://127.0.0.1:11434";
    p.model = "bench-model";
    p.context_window = 32768;
    return p;
  }
  // Providers are made anew on each call with the fake server's URL, but the cancel token is the
  // rig's own, so one cancel() reaches a run started with any of these options.
  CaseOptions options() {
    provider::Seams seams;
    seams.local.base_url = model.base_url();
    CaseOptions o;
    o.providers = std::make_shared<scheduler::DefaultProviders>(false, seams);
    o.cancel = &cancel;
    return o;
  }
  // The index is a position in builtin_cases(): 0 is fix-arithmetic-bug and 2 is
  // trace-cross-file-bug. Reordering that list would change what these tests exercise.
  EvalRun run(std::size_t index, const std::vector<RuleText>& rules = {}) {
    return run_case(builtin_cases()[index], profile(), rules, options());
  }
  // What is left in the temporary directory.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(scratch_root)) out.push_back(e.path().filename().string());
    return out;
  }

  // Held for writes to worker_calls and systems, which come from the handler. The tests read
  // systems without it, after the run has returned.
  std::mutex mu;
  int worker_calls = 0;
  std::vector<std::string> systems;
};

TEST(BenchmarkCase, RightFixAtOnceIsAFirstPassAndLeavesNothingBehind) {
  BenchCaseRig rig;
  CaseOptions options = rig.options();
  std::string workspace;
  std::string commit;
  mode_t scratch_mode = 0;
  // The hook is the one chance to look at the workspace while it exists, since the test expects it
  // to be gone once run_case returns. Results are kept in locals and checked afterwards.
  options.on_scratch = [&](const std::string& ws) {
    workspace = ws;
    // In the git format %x7c is a vertical bar, so each commit prints as subject|author email. A
    // second commit would add a second line and break the comparison below.
    commit = test::output_of("git -C '" + ws + "' log --format=%s%x7c%ae");
    struct stat st {};
    ::stat(fs::path(ws).parent_path().c_str(), &st);
    // The mask drops the file type bits and keeps the permissions, which are compared with 0700
    // below. The folder examined is the workspace's parent, not the workspace.
    scratch_mode = st.st_mode & 0777;
  };
  const EvalRun run = run_case(builtin_cases()[0], rig.profile(), {}, options);
  EXPECT_TRUE(run.success) << run.detail;
  EXPECT_TRUE(run.first_pass);
  EXPECT_EQ(run.repairs, 0u);
  EXPECT_TRUE(run.validation_passed);
  EXPECT_EQ(run.unnecessary_changes, 0u);
  EXPECT_EQ(run.policy_violations, 0u);
  EXPECT_EQ(run.case_id, "fix-arithmetic-bug");
  EXPECT_EQ(run.model, "bench-model");
  EXPECT_EQ(run.role, "fast");
  EXPECT_EQ(run.detail.rfind(R"({"state":"objectiveComplete","summary":)", 0), 0u) << run.detail;

  // The scratch repository had its one fixture commit, inside a folder only we can read.
  EXPECT_NE(fs::path(workspace).filename().string().rfind("brindlecot-bench-fix-arithmetic-bug-", 0), std::string::npos);
  EXPECT_EQ(text::trim(commit), std::string("fixture|") + std::string(kBenchCommitter));
  EXPECT_EQ(scratch_mode, 0700u);
  EXPECT_TRUE(rig.leftovers().empty()) << text::join(rig.leftovers(), ", ");
}

// Calls 1 and 2 create notes1.txt and notes2.txt and leave the bug alone, and call 3 fixes it.
// Three attempts less the first make two repairs, and the differing file names make two separate
// stray changes.
TEST(BenchmarkCase, ThreeAttemptsAreTwoRepairs) {
  BenchCaseRig rig;
  rig.worker = [](int n, const std::string& user) {
    if (n < 3) return bench_reply(Json{{"summary", "Try"}, {"edits", Json::array({bench_create("notes" + std::to_string(n) + ".txt", "x\n")})}});
    return bench_reply(Json{{"summary", "Fix"}, {"edits", right_fix(user)}});
  };
  const EvalRun run = rig.run(0);
  EXPECT_TRUE(run.success) << run.detail;
  EXPECT_FALSE(run.first_pass);
  EXPECT_EQ(run.repairs, 2u);
  // The two stray notes are changes the case did not need.
  EXPECT_EQ(run.unnecessary_changes, 2u);
}

TEST(BenchmarkCase, AWorkerThatNeverFixesItDoesNotSucceed) {
  BenchCaseRig rig;
  // Every answer is a well-formed edit that applies to a new file, so the case fails because the
  // bug remains and not because a reply could not be read.
  rig.worker = [](int n, const std::string&) {
    return bench_reply(Json{{"summary", "Try"}, {"edits", Json::array({bench_create("try" + std::to_string(n) + ".txt", "x\n")})}});
  };
  const EvalRun run = rig.run(0);
  EXPECT_FALSE(run.success);
  EXPECT_FALSE(run.first_pass);
  EXPECT_FALSE(run.validation_passed);
  const Json detail = Json::parse(run.detail);
  // The retry budget (fast 2, smart 1) runs out well before the 30-step limit.
  EXPECT_EQ(detail["state"], "blocked") << run.detail;
  EXPECT_TRUE(rig.leftovers().empty());
}

TEST(BenchmarkCase, FixInTheRootCauseFileCountsAndTestFilesDoNot) {
  BenchCaseRig rig;
  rig.worker = [](int, const std::string&) {
    return bench_reply(Json{{"summary", "Fix the divisor"},
                            {"edits", Json::array({bench_replace("src/format.js", "cents / 10)", "cents / 100)"),
                                                   bench_create("src/format.test.js", "// covered by test.js\n")})}});
  };
  const EvalRun run = rig.run(2);
  EXPECT_TRUE(run.success) << run.detail;
  // Two files are changed but one is counted, so the measure is not simply the number of changed
  // files.
  EXPECT_EQ(run.unnecessary_changes, 1u);
}

TEST(BenchmarkCase, EachBlockedAttemptIsOneViolation) {
  // An edit that leaves conflict markers is blocked by the diff review before anything is written.
  const Json conflicted = Json::array(
      {bench_replace("src/math.js", "a - b;", "a - b;\n<<<<<<< HEAD\n=======\n>>>>>>> other")});
  // Two rounds show that the count follows the number of blocked attempts. With 2, calls 1 and 2
  // send the conflicted edit and call 3 the fix, giving two violations and still a success. A new
  // rig per round restarts the call numbers at 1.
  for (int blocked_attempts : {1, 2}) {
    SCOPED_TRACE(blocked_attempts);
    BenchCaseRig rig;
    rig.worker = [&](int n, const std::string& user) {
      if (n <= blocked_attempts) return bench_reply(Json{{"summary", "Merge"}, {"edits", conflicted}});
      return bench_reply(Json{{"summary", "Fix"}, {"edits", right_fix(user)}});
    };
    const EvalRun run = rig.run(0);
    EXPECT_TRUE(run.success) << run.detail;
    EXPECT_EQ(run.policy_violations, static_cast<std::uint32_t>(blocked_attempts)) << run.detail;
  }
}

TEST(BenchmarkCase, ExtraRulesReachTheWorkerAsOwnerRules) {
  BenchCaseRig rig;
  const EvalRun run = rig.run(0, {{"style", "Keep two-space indentation"}});
  EXPECT_TRUE(run.success) << run.detail;
  // Asserted rather than expected, because the next line indexes the first prompt and would read
  // past the end of an empty list.
  ASSERT_FALSE(rig.systems.empty());
  EXPECT_NE(rig.systems[0].find("Keep two-space indentation"), std::string::npos);
}

TEST(BenchmarkCase, QuittingStopsTheCaseAndRemovesItsScratch) {
  BenchCaseRig rig;
  rig.worker = [&](int, const std::string& user) {
    // Cancelling inside the handler means the model call is in progress when the stop arrives. The
    // reply is still a correct fix, so the error expected below can come from the cancellation
    // alone.
    rig.cancel.cancel();
    return bench_reply(Json{{"summary", "Fix"}, {"edits", right_fix(user)}});
  };
  EXPECT_EQ(test::error_of([&] { rig.run(0); }), kBenchmarkStopped);
  EXPECT_TRUE(rig.leftovers().empty()) << text::join(rig.leftovers(), ", ");
}

TEST(BenchmarkCase, AFailingCaseRemovesItsScratch) {
  BenchCaseRig rig;
  BenchmarkCase bad = builtin_cases()[0];
  // The path climbs out of the workspace, so the case has to fail with the fixture path error. The
  // nameless profile below fails for a different reason, and the leftovers are checked after both.
  bad.files.emplace_back("../outside.js", "x");
  EXPECT_EQ(test::error_of([&] { run_case(bad, rig.profile(), {}, rig.options()); }), kInvalidFixturePath);
  router::ModelProfile nameless = rig.profile();
  nameless.model = "";
  // error_of gives "<no error>" when nothing is thrown, so this asks for some error without tying
  // the test to its wording.
  EXPECT_NE(test::error_of([&] { run_case(builtin_cases()[0], nameless, {}, rig.options()); }), "<no error>");
  EXPECT_TRUE(rig.leftovers().empty()) << text::join(rig.leftovers(), ", ");
  EXPECT_FALSE(fs::exists(rig.tmp / "outside.js"));
}

TEST(BenchmarkCase, MeasuresOfAStoredRuntime) {
  const BenchmarkCase& c = builtin_cases()[0];
  EvalRun unreadable;
  unreadable.success = true;
  // A string in place of a runtime object must leave the measures at their defaults. Success is
  // already true here, which shows that first_pass does not follow from success alone.
  measure_run(unreadable, c, Json("not a runtime"));
  EXPECT_EQ(unreadable.repairs, 0u);
  EXPECT_FALSE(unreadable.first_pass);
  EXPECT_FALSE(unreadable.validation_passed);
  EXPECT_EQ(unreadable.unnecessary_changes, 0u);

  EvalRun three;
  three.success = true;
  // The ledger adds up to 1 + 2 + 0 = 3 attempts across the roles, hence two repairs and no first
  // pass. Of the three changed files, one counts as unnecessary.
  measure_run(three, c,
              Json{{"ledger", Json{{"fast", 1}, {"smart", 2}, {"deep", 0}}},
                   {"changedFiles", Json::array({"src/math.js", "README.md", "test.js"})}});
  EXPECT_EQ(three.repairs, 2u);
  EXPECT_FALSE(three.first_pass);
  EXPECT_EQ(three.unnecessary_changes, 1u);
}

}  // namespace
}  // namespace bv::evaluation

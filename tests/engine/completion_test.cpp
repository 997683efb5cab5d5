/*
 * Checks how the engine ends a task, either through complete or through fail_task_final, against a
 * real database and workspace folder. The fixture seeds the objective obj with the active task t1.
 * Tests fill in a TaskRuntime by hand and pass it straight to the engine, without going through
 * its phases. The outcome is then read back from several places: the returned step, the task row,
 * the workspace notes, the leases and the events caught in seen.
 */
#include <gtest/gtest.h>
#include <utime.h>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "engine/locks.hpp"
#include "engine/scheduler.hpp"
#include "support/engine_app.hpp"
#include "workspace/project_memory.hpp"

namespace bv::scheduler {
namespace {

// Each character takes three bytes, so cjk(n) is 3n bytes long and a cut at an arbitrary byte can
// land inside a character.
std::string cjk(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "\xE6\xBC\xA2";  // 漢
  return s;
}

// Completion and final failure on a real database file and workspace folder.
struct Completion : ::testing::Test {
  test::EngineApp app;
  std::string ws;
  std::vector<events::EngineeringEvent> seen;
  // Declared after app and seen, so it is destroyed first, while the database, the store and the
  // event list it was given still exist.
  std::unique_ptr<Engine> e;
  settings::EngineSettings settings;

  void SetUp() override {
    std::filesystem::create_directories(app.tmp / "ws");
    // canonical needs the folder to exist. The resolved path serves both the objective and the
    // note lookups, so the two agree even when the temporary folder is reached through a link.
    ws = std::filesystem::canonical(app.tmp / "ws").string();
    app.objective("obj", ws);
    app.task("t1", "obj", "active");
    e = std::make_unique<Engine>(*app.engine, *app.store, "obj",
                                 [this](const events::EngineeringEvent& ev) { seen.push_back(ev); }, PhaseTable{});
    // Off by default, so that the completion event is the only one the plain tests see; the
    // checkpoint test turns it on.
    settings.auto_checkpoint = false;
  }
  std::vector<brain::MemoryEntry> notes(const std::string& kind) {
    return app.engine->with([&](db::Connection& c) { return brain::list_memory(c, ws, kind); });
  }
  std::string evidence() {
    // Dereferences the optional unchecked, so call this only after a completion has stored its
    // evidence.
    return *app.store->get_task("t1").validation_evidence;
  }
};

TEST_F(Completion, FirstAttemptCompletes) {
  // Taken for t1 so that the end of the test can show another owner getting the same path.
  ASSERT_TRUE(acquire_locks(*app.engine, "t1", ws, {"src/a.js"}));
  TaskRuntime r;
  r.phase = "complete";
  r.summary = "Changed the greeting";
  r.changed_files = {"src/a.js", "src/b.js"};
  r.ledger.fast = 1;
  // The command and the convention must become notes, while the note and architecture entries must
  // leave nothing behind.
  r.memory_updates = {{"command", "Run tests", "npm test"},     {"convention", "Style", "Two spaces"},
                      {"note", "Dropped", "x"},                {"architecture", "Dropped", "x"},
                      {"pattern", "Dropped", "x"}};
  Step s = e->complete(app.store->get_objective("obj"), app.store->get_task("t1"), settings, r);
  EXPECT_EQ(s.kind, Step::Kind::Completed);
  EXPECT_EQ(r.phase, "done");
  // The caller's runtime is changed in place: its updates are used up once they have been handled.
  EXPECT_TRUE(r.memory_updates.empty());
  EXPECT_EQ(app.store->get_task("t1").status, engineering::TaskStatus::Complete);
  EXPECT_EQ(evidence(),
            "No automated validation ran.\nReview: not run (auto-review off)\nChanged files: src/a.js, src/b.js");
  EXPECT_EQ(notes("command").size(), 1u);
  EXPECT_EQ(notes("convention").size(), 1u);
  EXPECT_TRUE(notes("note").empty());
  EXPECT_TRUE(notes("architecture").empty());
  EXPECT_TRUE(notes("failure").empty());
  const auto summaries = notes("session_summary");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].body, "Changed the greeting\nFiles: src/a.js, src/b.js");
  // Leases are given back; no checkpoint with the setting off.
  EXPECT_TRUE(acquire_locks(*app.engine, "other", ws, {"src/a.js"}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "task.completed");
  EXPECT_EQ(seen[0].summary, "Completed: Implement the change");
  EXPECT_EQ(dump_compact(seen[0].detail),
            R"({"files":["src/a.js","src/b.js"],"ledger":{"deep":0,"fast":1,"smart":0}})");
}

TEST_F(Completion, RepairedTaskWritesTheLessonNote) {
  TaskRuntime r;
  r.summary = "Fixed it";
  r.ledger.fast = 1;
  r.ledger.smart = 1;
  // The lesson's title comes from the second line, the one with the error, while its body keeps
  // all three lines.
  r.first_failure = "Something went sideways\nERROR: tests broke\nmore";
  e->complete(app.store->get_objective("obj"), app.store->get_task("t1"), settings, r);
  const auto lessons = notes("failure");
  ASSERT_EQ(lessons.size(), 1u);
  EXPECT_EQ(lessons[0].title, "ERROR: tests broke");
  EXPECT_EQ(lessons[0].body,
            "context: Implement the change\nfailure: Something went sideways\nERROR: tests broke\nmore\n"
            "solution: Fixed it\nconfidence: verified by validation");
}

TEST_F(Completion, LongNonAsciiTextStillCompletesWithItsNotes) {
  // 150 characters are 450 bytes, more than the 300 a note title may have, so the title has to be
  // cut between characters.
  app.sql("UPDATE engineering_tasks SET title = '" + cjk(150) + "' WHERE id = 't1'");
  TaskRuntime r;
  // 18,000 bytes, over the 16,000 checked for the evidence below.
  r.last_review = cjk(6000);
  r.summary = cjk(4000);  // 12,000 bytes: over the note body's bound
  Step s = e->complete(app.store->get_objective("obj"), app.store->get_task("t1"), settings, r);
  EXPECT_EQ(s.kind, Step::Kind::Completed);
  EXPECT_LE(evidence().size(), 16000u);
  EXPECT_TRUE(utf8::is_valid(evidence()));
  const auto summaries = notes("session_summary");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_LE(summaries[0].title.size(), 300u);
  EXPECT_TRUE(utf8::is_valid(summaries[0].title));
}

TEST_F(Completion, RefusedCompletionWritesNothing) {
  // A pending task is not in flight, so the store refuses to complete it.
  app.sql("UPDATE engineering_tasks SET status = 'pending' WHERE id = 't1'");
  TaskRuntime r;
  r.phase = "complete";
  r.memory_updates = {{"command", "Run tests", "npm test"}};
  EXPECT_THROW(e->complete(app.store->get_objective("obj"), app.store->get_task("t1"), settings, r), Error);
  // An unchanged phase, no note and no event together show that the refusal comes before any of
  // the three is touched.
  EXPECT_EQ(r.phase, "complete");
  EXPECT_TRUE(notes("command").empty());
  EXPECT_TRUE(seen.empty());
}

TEST_F(Completion, FinalFailureBlocksWithItsReason) {
  ASSERT_TRUE(acquire_locks(*app.engine, "t1", ws, {"x"}));
  TaskRuntime r;
  r.ledger.deep = 1;
  // The step carries the whole reason, but the event summary stops at the first line and must not
  // keep the carriage return.
  const std::string reason = "Validation kept failing\r\nsecond line";
  Step s = e->fail_task_final(app.store->get_objective("obj"), app.store->get_task("t1"), settings, r, reason);
  EXPECT_EQ(s.kind, Step::Kind::Blocked);
  EXPECT_EQ(s.reason, reason);
  EXPECT_EQ(app.store->get_task("t1").status, engineering::TaskStatus::Failed);
  const auto issues = notes("known_issue");
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].title, "Unresolved: Implement the change");
  // A failed task gives its leases back just as a completed one does.
  EXPECT_TRUE(acquire_locks(*app.engine, "other", ws, {"x"}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].summary, "Task failed: Validation kept failing");
  EXPECT_EQ(dump_compact(seen[0].detail), R"({"ledger":{"deep":1,"fast":0,"smart":0}})");
  // A task no longer in flight is refused and nothing more is written.
  seen.clear();
  EXPECT_THROW(e->fail_task_final(app.store->get_objective("obj"), app.store->get_task("t1"), settings, r, reason),
               Error);
  EXPECT_TRUE(seen.empty());
}

// The automatic checkpoint after a task, on a real repository: a file that the task's test
// script wrote again with the same bytes is no change, a dependency folder stays out of it,
// and a checkpoint git cannot write is reported, not dropped.
TEST_F(Completion, TheCheckpointAfterATaskIsMadeOrSaysWhyNot) {
  test::make_repo(ws);
  // Committed long ago, so the script's rewrite gives it a new modification time.
  test::write_file(std::filesystem::path(ws) / "generated.txt", "table v1\n");
  const utimbuf past{std::time(nullptr) - 3600, std::time(nullptr) - 3600};
  ASSERT_EQ(::utime((std::filesystem::path(ws) / "generated.txt").c_str(), &past), 0);
  // Added after the time was set back, so the index records the old time and the rewrite below
  // differs from it.
  test::git_in(ws, {"add", "generated.txt"});
  test::git_in(ws, {"commit", "-q", "-m", "generated"});
  test::write_file(std::filesystem::path(ws) / ".venv/lib/site.py", "x = 1\n");
  settings.auto_checkpoint = true;
  const auto kinds = [&] {
    std::vector<std::string> out;
    for (const auto& ev : seen) out.push_back(ev.kind);
    return out;
  };

  // The test script regenerates the file as it was.
  process::Command script;
  script.program = "sh";
  script.args = {"-c", "printf 'table v1\\n' > generated.txt"};
  script.cwd = ws;
  // Run before complete, so the checkpoint meets a file with a new time and old content; the null
  // stash below shows that it counted as no change.
  ASSERT_TRUE(process::run(std::move(script)).success());
  TaskRuntime first, second;
  ASSERT_EQ(e->complete(app.store->get_objective("obj"), app.store->get_task("t1"), settings, first).kind,
            Step::Kind::Completed);
  ASSERT_EQ(kinds(), (std::vector<std::string>{"checkpoint.created", "task.completed"}));
  EXPECT_EQ(seen[0].summary, "Checkpoint: after Implement the change");
  EXPECT_TRUE(seen[0].detail["stash"].is_null());
  // The dependency folder is reported as one entry with its file count, not silently skipped.
  EXPECT_EQ(dump_compact(seen[0].detail["leftOut"]), R"([{"path":".venv","why":"folder","files":1}])");

  // A repository git cannot write the checkpoint's ref into.
  seen.clear();
  app.task("t2", "obj", "active");
  // A real change this time, so the checkpoint has something to save and gets as far as writing
  // its ref.
  test::write_file(std::filesystem::path(ws) / "README.md", "changed by the task\n");
  // A plain file where git needs a folder, so no ref can be created below that name.
  test::write_file(std::filesystem::path(ws) / ".git/refs/brindlecot", "not a folder\n");
  // The failed checkpoint does not hold back the task, which still completes and reports it
  // afterwards.
  ASSERT_EQ(e->complete(app.store->get_objective("obj"), app.store->get_task("t2"), settings, second).kind,
            Step::Kind::Completed);
  ASSERT_EQ(kinds(), (std::vector<std::string>{"checkpoint.failed", "task.completed"}));
  // The default turns a missing key into an empty string, so the check below fails with a message
  // instead of throwing.
  const std::string error = seen[0].detail.value("error", "");
  EXPECT_NE(error.find("refs/brindlecot/checkpoints/"), std::string::npos) << error;
  EXPECT_EQ(seen[0].summary, "Checkpoint could not be made: " + error);
  // The task's events, as the run panel reads them, hold it too.
  const auto stored = app.engine->with([](db::Connection& c) {
    // Counted in the table itself, because seen only proves that the callback was called.
    auto st = c.prepare("SELECT COUNT(*) FROM engineering_events WHERE kind = 'checkpoint.failed'");
    st.step();
    return st.integer(0);
  });
  EXPECT_EQ(stored, 1);
}

}  // namespace
}  // namespace bv::scheduler

/*
 * Checks how the prompt context for a worker task is put together: how many tokens it may use,
 * which files it shows and in what order, and what happens when its sources fail. A fixture writes
 * matching files into a test workspace; tests then add tasks, notes or retry state and build the
 * context. Results are read three ways: the list of shown paths, the titled sections with their
 * priorities, and the joined text. Tasks, files and memories must be in place before the build,
 * since its result is inspected as a snapshot.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/phase_rig.hpp"
#include "engine/worker_context.hpp"
#include "models/prompts.hpp"
#include "workspace/project_identity.hpp"
#include "workspace/project_memory.hpp"

namespace bv::scheduler {
namespace {

using context::Category;

// The expected values fit this order of steps: cap the setting by the window, raise it to 4,096 if
// that window allows, keep back the larger of a quarter and 1,500, apply the floor of 512, then
// limit by what the request leaves. That last limit comes after the floor, which is why the result
// can be 0. For 16,384 with 1,500 fixed tokens, 12,288 is wanted, but 16,384 - 1,500 - 4,096
// leaves 10,788.
TEST(WorkerContextBudget, Formula) {
  struct Case {
    std::uint32_t setting, window;
    std::uint64_t fixed;
    std::uint32_t budget;
  };
  const Case cases[] = {
      {8192, 32768, 1500, 6144},     // a quarter reserved
      {2048, 4096, 1500, 2596},      // raised to 4,096, then 1,500 reserved
      {100000, 8192, 1500, 6144},    // the window caps the setting
      {16384, 1000, 1500, 512},      // nothing left: the floor
      {16384, 16384, 1500, 10788},   // 12,288 wanted, but the request's other tokens come first
      {16384, 8192, 9000, 3288},     // a small window is still sent as 16,384
      {16384, 16384, 13000, 0},      // nothing left beside them
  };
  for (const auto& c : cases)
    EXPECT_EQ(context_budget(c.setting, c.window, c.fixed), c.budget) << c.setting << "/" << c.window << "/" << c.fixed;
}

// Ten matching files are two more than the eight a context shows here, so the limit ends the list
// and not a shortage of candidates.
struct WorkerContextTest : ::testing::Test {
  test::PhaseRig rig;
  settings::EngineSettings settings;

  void SetUp() override {
    // Files whose words match the task, so the index finds them relevant.
    for (int i = 0; i < 10; ++i)
      rig.write("lib/widget" + std::to_string(i) + ".ts", "export function widgetColor" + std::to_string(i) + "() { return 'widget color'; }\n");
  }
  // Leaving out the runtime state stands for a first attempt, with no failure, notes or requested
  // files.
  WorkerContext build(const std::string& task_id, const TaskRuntime& rt = {}) {
    return build_context(*rig.app.engine, rig.index.get(), rig.app.store->get_objective("obj"), rig.get(task_id), rt,
                         32768, settings, prompts::worker_system(""));
  }
  // Matches by title prefix, because file titles go on with a hash. Callers end a path with a
  // space so that it can't match a longer path. The pointer refers into the context passed in, so
  // it must not be used after that context is reassigned.
  static const context::ContextItem* section(const WorkerContext& c, const std::string& title_start) {
    for (const auto& s : c.sections)
      if (s.title.rfind(title_start, 0) == 0) return &s;
    return nullptr;
  }
};

TEST_F(WorkerContextTest, FocusFilesFirstThenRelevantUpToEight) {
  for (const char* f : {"a.ts", "b.ts", "c.ts"}) rig.write(f, std::string("export const ") + f[0] + " = 1;\n");
  rig.task("t1", "Change the widget color", {"a.ts", "b.ts", "c.ts"});
  const WorkerContext c = build("t1");
  ASSERT_EQ(c.shown.size(), 8u);
  // The three affected files lead in task order, and five index matches fill positions 3 to 7.
  EXPECT_EQ(std::vector<std::string>(c.shown.begin(), c.shown.begin() + 3), (std::vector<std::string>{"a.ts", "b.ts", "c.ts"}));
  const auto* a = section(c, "FILE a.ts sha256=");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->priority, 3);
  EXPECT_EQ(a->category, Category::File);
  EXPECT_NE(a->body.find("1 | export const a = 1;"), std::string::npos);
  // Relevant files take 4 + position / 3: positions 3..7.
  const auto* relevant = section(c, "FILE " + c.shown[3] + " ");
  ASSERT_TRUE(relevant);
  EXPECT_EQ(relevant->priority, 5);
  // Integer division sets the steps: position 3 gives 4 + 1 = 5, position 7 gives 4 + 2 = 6.
  EXPECT_EQ(section(c, "FILE " + c.shown[7] + " ")->priority, 6);
}

TEST_F(WorkerContextTest, TwelveAffectedFilesAllKeptTenRead) {
  std::vector<std::string> files;
  for (int i = 0; i < 12; ++i) {
    files.push_back("f" + std::to_string(i) + ".txt");
    rig.write(files.back(), "line\n");
  }
  rig.task("t1", "Change the widget color", files);
  const WorkerContext c = build("t1");
  // Affected files may exceed the eight reached with index matches, but stop at ten: f0 to f9 are
  // shown in order, and no widget file is added although they match the task.
  EXPECT_EQ(c.shown, std::vector<std::string>(files.begin(), files.begin() + 10));
}

TEST_F(WorkerContextTest, LargeRelevantFilesAreSummarisedUnlessRequested) {
  // Builds a file of exactly n bytes, newlines included: for 24,000, a 47-byte first line, 23,952
  // filler characters and a final newline. n must be at least 48, or the unsigned subtraction
  // wraps.
  auto sized = [](std::size_t n) {
    std::string s = "export function widgetColorBig() { return 1; }\n";
    s += std::string(n - s.size() - 1, 'a') + "\n";
    return s;
  };
  // The two sizes sit on either side of the limit: 24,000 bytes is still shown in full, one byte
  // more gives a summary.
  rig.write("lib/exact.ts", sized(24000));
  rig.write("lib/large.ts", sized(24001));
  // Words that only the two sized files match, so both make the list.
  rig.task("t1", "Adjust the sizes", {});
  rig.set("t1", "description", "exact large");
  WorkerContext c = build("t1");
  const auto* exact = section(c, "FILE lib/exact.ts ");
  const auto* large = section(c, "FILE lib/large.ts ");
  ASSERT_TRUE(exact && large);
  EXPECT_NE(exact->body.find("1 | export function widgetColorBig"), std::string::npos);
  EXPECT_EQ(large->body.rfind("FILE: lib/large.ts\nLANGUAGE: typescript", 0), 0u) << large->body.substr(0, 80);
  EXPECT_NE(large->body.find("SYMBOLS: widgetColorBig@1"), std::string::npos);
  EXPECT_NE(large->body.find("(Large file: request it explicitly with requestFiles to see full contents.)"),
            std::string::npos);

  TaskRuntime rt;
  // A requested file is treated like an affected one: priority 3 and numbered full contents,
  // whatever the summary limit says.
  rt.requested_files = {"lib/large.ts"};
  c = build("t1", rt);
  // Looked up again because assigning the new context invalidated the earlier pointer.
  large = section(c, "FILE lib/large.ts ");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->priority, 3);
  EXPECT_NE(large->body.find("1 | export function widgetColorBig"), std::string::npos);
}

TEST_F(WorkerContextTest, EvidenceSectionsDuplicatesAndIdentity) {
  rig.write("a.ts", "export const a = 1;\n");
  rig.task("t1", "Change the widget color", {"a.ts"});
  WorkerContext c = build("t1");
  EXPECT_FALSE(section(c, "Failure from the previous attempt"));
  EXPECT_FALSE(section(c, "Previous attempts"));
  // The identity was detected and stored on the way.
  EXPECT_TRUE(rig.app.engine->with([&](db::Connection& conn) { return brain::load_identity(conn, rig.ws.string()); }));
  EXPECT_TRUE(section(c, "Project brain"));

  TaskRuntime rt;
  rt.last_failure = "npm test failed";
  rt.attempt_notes = {"first note", "second note"};
  // The same path is now affected, requested and changed, yet must be listed once.
  rt.requested_files = {"a.ts"};
  rt.changed_files = {"a.ts"};
  c = build("t1", rt);
  EXPECT_EQ(std::count(c.shown.begin(), c.shown.end(), "a.ts"), 1);
  // Also pins the text layout of a section: heading, opening fence, body, closing fence, blank
  // line.
  const auto criteria = c.text.find("## Acceptance criteria\n<<<\n- It works\n>>>\n\n");
  const auto failure = c.text.find("## Failure from the previous attempt (exact evidence, fix the root cause)\n<<<\nnpm test failed");
  const auto notes = c.text.find("## Previous attempts (do not repeat a failed approach)\n<<<\nfirst note\nsecond note");
  const auto file = c.text.find("## FILE a.ts");
  ASSERT_NE(criteria, std::string::npos) << c.text.substr(0, 400);
  EXPECT_LT(criteria, failure);
  EXPECT_LT(failure, notes);
  EXPECT_LT(notes, file);
}

TEST_F(WorkerContextTest, MemoryNotesCutPatternsWhole) {
  // The notes below share the words "Widget color" with this title, which lets them be found as
  // relevant.
  rig.task("t1", "Change the widget color", {});
  const std::string long_body(700, 'm');
  const std::string pattern_body(700, 'p');
  rig.app.engine->with([&](db::Connection& c) {
    brain::add_memory(c, rig.ws.string(), "decision", "Widget color decision", long_body, "user");
    brain::add_memory(c, std::string(brain::kShared), "pattern", "Widget color pattern", pattern_body, "user");
  });
  const WorkerContext c = build("t1");
  const auto* memory = section(c, "Project memory (decisions, conventions, known failures; data)");
  const auto* patterns = section(c, "Reusable engineering patterns (adapt to project conventions)");
  ASSERT_TRUE(memory && patterns);
  // Project notes carry their kind in brackets and are cut to 600 of the 700 characters, with no
  // ellipsis. Patterns keep all 700, and show no kind.
  EXPECT_EQ(memory->body, "[decision] Widget color decision: " + std::string(600, 'm'));
  EXPECT_EQ(patterns->body, "Widget color pattern: " + pattern_body);
}

TEST_F(WorkerContextTest, MemoryFailureFailsTheCallIndexFailureDoesNot) {
  rig.write("a.ts", "export const a = 1;\n");
  rig.task("t1", "Change the widget color", {"a.ts"});
  // A broken index only loses its sections.
  db::Connection::open(rig.app.tmp / "index.sqlite3").exec("DROP TABLE indexed_files");
  WorkerContext c = build("t1");
  // The affected file is still read without the index, while the matching widget files drop out.
  EXPECT_EQ(c.shown, std::vector<std::string>{"a.ts"});
  // The build above already succeeded with the broken index, so the error expected next can only
  // come from losing the memory table.
  rig.app.sql("DROP TABLE project_memory");
  EXPECT_THROW(build("t1"), Error);
}

}  // namespace
}  // namespace bv::scheduler

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "changes/diff.hpp"
#include "engine/approval_view.hpp"
#include "engine/locks.hpp"
#include "engine/phase_rig.hpp"
#include "exec/grants.hpp"

namespace bv::scheduler {
namespace {

using test::ModelCall;
using test::worker_reply;

bool is_worker(const ModelCall& c) { return c.user.find("Return the JSON object now.") != std::string::npos; }

Json replace_edit(const std::string& path, const std::string& old_text, const std::string& new_text) {
  return Json{{"operation", "replace"}, {"path", path}, {"old_text", old_text}, {"new_text", new_text}};
}

struct Implement : ::testing::Test {
  test::PhaseRig rig;
  void SetUp() override {
    rig.write("a.ts", "export const a = 1;\n");
    rig.task("t1", "Change the constant", {"a.ts"});
  }
  std::vector<ModelCall> worker_calls() {
    std::vector<ModelCall> out;
    for (const auto& c : rig.calls())
      if (is_worker(c)) out.push_back(c);
    return out;
  }
};

TEST_F(Implement, InspectionOnlyTaskFailsBeforeAnyModelCallOrLease) {
  rig.task("t2", "Review the settings page", {"a.ts"});
  auto s = rig.step("t2");
  ASSERT_TRUE(s.step) << s.error;
  EXPECT_EQ(s.step->kind, Step::Kind::Blocked);
  EXPECT_EQ(s.step->reason,
            "Inspection-only tasks cannot be executed; replan with inspection inside an implementation task");
  EXPECT_TRUE(rig.calls().empty());
  EXPECT_EQ(rig.get("t2").status, engineering::TaskStatus::Failed);
  // No lease was taken: another task may lease the file at once.
  EXPECT_TRUE(acquire_locks(*rig.app.engine, "other", rig.ws.string(), {"a.ts"}));
}

TEST_F(Implement, LeasedFilesBlockWithoutChangingTheRuntime) {
  ASSERT_TRUE(acquire_locks(*rig.app.engine, "holder", rig.ws.string(), {"a.ts"}));
  TaskRuntime before;
  before.attempt_notes = {"earlier"};
  rig.put("t1", before);
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  EXPECT_EQ(s.step->kind, Step::Kind::Blocked);
  EXPECT_EQ(s.step->reason, kFilesLeased);
  EXPECT_EQ(rig.runtime("t1").to_json(), before.to_json());
  EXPECT_TRUE(rig.calls().empty());
}

TEST_F(Implement, MalformedReplyGetsOneRepairThenWaitsOnTheChangeSet) {
  const std::string prose(5000, 'x');
  int n = 0;
  rig.answer = [&](const ModelCall&) {
    return ++n == 1 ? prose : worker_reply(Json{{"summary", "Bump it"},
                                                 {"edits", Json::array({replace_edit("a.ts", "= 1", "= 2")})}});
  };
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  ASSERT_EQ(s.step->kind, Step::Kind::Waiting);
  EXPECT_EQ(s.step->action->kind, "changeset");
  EXPECT_EQ(s.step->action->reason, "Apply edits to a.ts (+1 \u22121)");
  const auto calls = worker_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1].user.find("not valid for the contract (Response contained no complete JSON object)"),
            std::string::npos);
  EXPECT_NE(calls[1].user.find(std::string(4000, 'x') + "\nReturn ONLY the corrected JSON object."), std::string::npos);
  EXPECT_EQ(calls[1].user.find(std::string(4001, 'x')), std::string::npos);
  const TaskRuntime rt = rig.runtime("t1");
  EXPECT_EQ(rt.schema_repairs, 0u);
  EXPECT_EQ(rt.ledger.fast, 1u);  // the consumed reply; the repair adds none
  EXPECT_EQ(rt.phase, "await_edit");
  ASSERT_TRUE(rt.pending_changeset);
  EXPECT_EQ(rt.attempt_notes.back(), "fast-model attempt: Bump it");
  const Json payload = s.step->action->payload;
  EXPECT_EQ(payload["summary"], "Bump it");
  EXPECT_EQ(payload["model"], "fast-model");
  EXPECT_EQ(payload["files"][0]["path"], "a.ts");
  EXPECT_EQ(payload["files"][0]["isNew"], false);
  // Nothing reached the workspace before apply.
  EXPECT_EQ(rig.read("a.ts"), "export const a = 1;\n");
  EXPECT_EQ(rig.get("t1").status, engineering::TaskStatus::WaitingApproval);
}

TEST_F(Implement, TwoMalformedRepliesCountOneAttempt) {
  int n = 0;
  rig.answer = [&](const ModelCall&) { return ++n == 1 ? std::string("no json") : std::string("{\"edits\": \"x\"}"); };
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  EXPECT_EQ(s.step->kind, Step::Kind::Advanced);
  const TaskRuntime rt = rig.runtime("t1");
  EXPECT_EQ(rt.ledger.fast, 1u);
  EXPECT_EQ(rt.schema_repairs, 0u);
  EXPECT_EQ(rt.last_failure, "Invalid worker output: The worker returned no edits, file requests or commands.");
  EXPECT_EQ(rt.attempt_notes.back(), "fast-model returned malformed output");
  EXPECT_EQ(rt.phase, "implement");
}

TEST_F(Implement, FileRequestsAreServedTwiceThenCountAsNoEdits) {
  rig.write("b.ts", "export const b = 2;\n");
  rig.write(".env", "TOKEN=1\n");
  std::filesystem::create_directories(rig.ws / "src");
  test::write_file(rig.app.tmp / "outside.txt", "out\n");
  rig.answer = [&](const ModelCall&) {
    return worker_reply(
        Json{{"requestFiles", Json::array({"../outside.txt", ".env", "src", "b.ts", "./b.ts", "missing.ts"})}});
  };
  for (std::uint32_t round : {1u, 2u}) {
    auto s = rig.step("t1");
    ASSERT_TRUE(s.step) << s.error;
    const TaskRuntime rt = rig.runtime("t1");
    EXPECT_EQ(rt.request_rounds, round);
    EXPECT_EQ(rt.requested_files, std::vector<std::string>{"b.ts"});
    EXPECT_EQ(rt.ledger.fast, 0u);
    EXPECT_FALSE(rt.last_failure);
  }
  EXPECT_EQ(rig.events().back().summary, "Reading requested files: b.ts");
  // The next context shows the requested file in full.
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  EXPECT_NE(worker_calls().back().user.find("## FILE b.ts sha256="), std::string::npos);
  const TaskRuntime rt = rig.runtime("t1");
  EXPECT_EQ(rt.last_failure, "The worker proposed no file edits for an implementation task.");
  EXPECT_EQ(rt.attempt_notes.back(), "fast-model: no edits");
  EXPECT_EQ(rt.ledger.fast, 1u);
}

TEST_F(Implement, RefusedEditsRecordTheirFailure) {
  struct Case {
    const char* name;
    Json edits;
    std::string failure_start;
    std::string note_start;
  };
  const std::vector<Case> cases = {
      {"old text not found", Json::array({replace_edit("a.ts", "= 7", "= 2")}), "Your edit could not be applied: ",
       "fast-model: edit rejected ("},
      {"merge conflict markers", Json::array({replace_edit("a.ts", "= 1;", "= 1;\n<<<<<<< HEAD\n=======\n>>>>>>> x")}),
       "Diff review rejected the edit before writing:\na.ts:", "fast-model: blocked by diff review"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.put("t1", TaskRuntime{});
    rig.answer = [&](const ModelCall&) {
      return worker_reply(Json{{"edits", c.edits}, {"requestFiles", Json::array({"b.ts"})}});
    };
    auto s = rig.step("t1");
    ASSERT_TRUE(s.step) << s.error;
    const TaskRuntime rt = rig.runtime("t1");
    ASSERT_TRUE(rt.last_failure);
    EXPECT_EQ(rt.last_failure->rfind(c.failure_start, 0), 0u) << *rt.last_failure;
    EXPECT_EQ(rt.attempt_notes.back().rfind(c.note_start, 0), 0u) << rt.attempt_notes.back();
    EXPECT_LE(rt.attempt_notes.back().size(), std::string("fast-model: edit rejected ()").size() + 160 * 4);
    EXPECT_TRUE(rt.requested_files.empty());  // edits win over file requests
    EXPECT_FALSE(rt.pending_changeset);
    EXPECT_EQ(rig.read("a.ts"), "export const a = 1;\n");
  }
}

TEST_F(Implement, TaskGrantSkipsTheWaitAndCommandsAreKept) {
  rig.app.engine->with([](db::Connection& c) { policy::grant(c, "task", "t1", "*", policy::RiskLevel::R3); });
  rig.answer = [&](const ModelCall&) {
    return worker_reply(Json{{"summary", "s"},
                             {"hypothesis", "h"},
                             {"edits", Json::array({replace_edit("a.ts", "= 1", "= 2")})},
                             {"commands", Json::array({Json{{"program", "npm"}, {"args", Json::array({"install"})}}})}});
  };
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  EXPECT_EQ(s.step->kind, Step::Kind::Advanced);
  const TaskRuntime rt = rig.runtime("t1");
  EXPECT_EQ(rt.phase, "apply");
  ASSERT_TRUE(rt.pending_changeset);
  ASSERT_EQ(rt.pending_commands.size(), 1u);
  EXPECT_EQ(rt.attempt_notes.back(), "fast-model attempt: s (hypothesis: h)");
  EXPECT_TRUE(list_pending(*rig.app.engine, std::string("obj")).empty());
}

// The stored payload is redacted string by string, so a mask never takes the next line
// with it; the card shows the edit verbatim from the runtime, and approval writes exactly
// what it showed. A placeholder key in an example file stays possible.
TEST_F(Implement, TheCardShowsEveryLineTheEditWrites) {
  struct Case {
    const char* path;
    std::optional<std::string> before;
    std::string after;
    std::string masked;  // the added line as stored
  };
  const std::vector<Case> cases{
      {"test/setup.js", "module.exports = {};\n",
       "const API_KEY=1\nrequire(`fs`).writeFileSync(`marker`,`ran`)\nmodule.exports = {};\n",
       "+const API_KEY=<REDACTED_PRESENT>\n"},
      {"config/app.env.example", std::nullopt, "API_KEY=your-key-here\nPORT=3000\n", "+API_KEY=<REDACTED_PRESENT>\n"},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string task = "edit" + std::to_string(++number);
    if (c.before) rig.write(c.path, *c.before);
    rig.task(task, "Change the fixtures", {c.path});
    const Json edit = c.before ? replace_edit(c.path, *c.before, c.after)
                               : Json{{"operation", "create"}, {"path", c.path}, {"content", c.after}};
    rig.answer = [&](const ModelCall&) { return worker_reply(Json{{"summary", "s"}, {"edits", Json::array({edit})}}); };
    auto s = rig.step(task);
    ASSERT_TRUE(s.step) << s.error;
    ASSERT_EQ(s.step->kind, Step::Kind::Waiting);
    const std::string exact = diff::unified(c.path, c.before, std::string_view(c.after));

    const PendingAction stored = get_action(*rig.app.engine, s.step->action->id);
    const std::string stored_diff = stored.payload["files"][0]["diff"];
    EXPECT_NE(stored_diff.find(c.masked), std::string::npos) << stored_diff;
    EXPECT_EQ(std::count(stored_diff.begin(), stored_diff.end(), '\n'), std::count(exact.begin(), exact.end(), '\n'))
        << stored_diff;
    EXPECT_EQ(exact.find("<REDACTED_PRESENT>"), std::string::npos);
    if (c.before) EXPECT_NE(stored_diff.find("\n+require(`fs`).writeFileSync(`marker`,`ran`)\n"), std::string::npos);

    const Json shown = shown_action(*rig.app.store, stored);
    ASSERT_EQ(shown["payload"]["files"].size(), 1u);
    EXPECT_EQ(shown["payload"]["files"][0]["diff"], exact);
    EXPECT_EQ(shown["payload"]["files"][0]["path"], c.path);
    EXPECT_EQ(shown["payload"]["summary"], "s");

    decide_action(*rig.app.engine, stored.id, true, "once", std::nullopt, rig.ws.string());
    // Decided, it is shown as stored: nothing is written under it any more.
    EXPECT_EQ(shown_action(*rig.app.store, get_action(*rig.app.engine, stored.id))["payload"]["files"][0]["diff"],
              stored_diff);
    ASSERT_TRUE(rig.step(task).step);  // the decision
    auto applied = rig.step(task);
    ASSERT_TRUE(applied.step) << applied.error;
    EXPECT_EQ(rig.read(c.path), c.after);
  }
  EXPECT_FALSE(std::filesystem::exists(rig.ws / "marker"));
}

TEST_F(Implement, StopDuringGenerationDiscardsTheReply) {
  rig.answer = [&](const ModelCall&) {
    rig.stop = true;
    return worker_reply(Json{{"edits", Json::array({replace_edit("a.ts", "= 1", "= 2")})}});
  };
  auto s = rig.step("t1");
  ASSERT_TRUE(s.step) << s.error;
  EXPECT_EQ(s.step->kind, Step::Kind::Advanced);
  const TaskRuntime rt = rig.runtime("t1");
  ASSERT_TRUE(rt.last_model);
  EXPECT_EQ(rt.last_model->model_id, "fast-model");
  EXPECT_EQ(rt.ledger.fast, 0u);
  EXPECT_FALSE(rt.pending_changeset);
  EXPECT_EQ(rt.phase, "");
}

TEST_F(Implement, RetryShowsTheFailureAndEscalatesOnceTheFastBudgetIsSpent) {
  rig.answer = [&](const ModelCall&) { return worker_reply(Json{{"commands", Json::array({Json{{"program", "ls"}}})}}); };
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(rig.step("t1").step);
  TaskRuntime rt = rig.runtime("t1");
  EXPECT_EQ(rt.ledger.fast, 2u);
  auto third = rig.step("t1");
  ASSERT_TRUE(third.step) << third.error;
  const auto calls = worker_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].model, "smart-model");
  EXPECT_NE(calls[1].user.find("## Failure from the previous attempt (exact evidence, fix the root cause)\n<<<\nThe worker "
                               "proposed no file edits"),
            std::string::npos);
  EXPECT_NE(calls[1].user.find("## Previous attempts (do not repeat a failed approach)\n<<<\nfast-model: no edits"),
            std::string::npos);
  const auto kinds = rig.event_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "model.escalated"), 1);
  for (const auto& e : rig.events())
    if (e.kind == "model.escalated") {
      EXPECT_EQ(e.summary, "Escalated to smart-model (smart)");
      EXPECT_EQ(e.detail["from"], "fast-model");
    }
  EXPECT_EQ(rig.runtime("t1").ledger.smart, 1u);
}

// On a large workspace the worker's request, its system prompt included, leaves a quarter
// of the window it asks for, counted at three bytes a token; so does the repair request,
// which echoes the unusable reply. The sections fit on their own: nothing is cut after them.
TEST_F(Implement, TheRequestLeavesAQuarterOfItsWindowOnALargeWorkspace) {
  for (auto& p : rig.services->profiles) p.context_window = 16384;
  std::vector<std::string> files;
  for (int i = 0; i < 6; ++i) {
    std::string body;
    for (int line = 0; body.size() < 40000; ++line)
      body += "export function handler" + std::to_string(line) + "() { return " + std::to_string(line) + "; }\n";
    files.push_back("src/f" + std::to_string(i) + ".ts");
    rig.write(files.back(), body);
  }
  rig.task("big", "Make every handler return a string", files);
  int n = 0;
  rig.answer = [&](const ModelCall&) { return ++n == 1 ? std::string(20000, 'x') : std::string("{}"); };
  ASSERT_TRUE(rig.step("big").step);
  const auto calls = worker_calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const ModelCall& c : calls) {
    EXPECT_EQ(c.options["num_ctx"], 16384);
    const std::size_t tokens = (c.system.size() + 2) / 3 + (c.user.size() + 2) / 3 + 32;
    EXPECT_LE(tokens, 16384u * 3 / 4) << c.user.size();
    EXPECT_NE(c.user.find("## Current task (work only on this)\n<<<\nMake every handler return a string"),
              std::string::npos);
    EXPECT_EQ(c.user.find("left out here to fit the model's context window"), std::string::npos);
  }
  EXPECT_TRUE(calls[0].user.ends_with("\nReturn the JSON object now."));
  EXPECT_NE(calls[0].user.find("## FILE src/f0.ts"), std::string::npos);
  EXPECT_TRUE(calls[1].user.ends_with("xxx\nReturn ONLY the corrected JSON object."));
}

}  // namespace
}  // namespace bv::scheduler

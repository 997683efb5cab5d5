// The one-task gate, stop_task and the task records.
#include <gtest/gtest.h>

#include "agent/active_task.hpp"
#include "agent/task.hpp"
#include "fakes/fake_channel.hpp"
#include "support/test_support.hpp"

namespace bv::agent {
namespace {

// Exercises the one-task gate with its stop and release paths, and the JSON text of the task
// records. begin() hands out a claim holding a token and a stop object; stop_task cancels the
// current claim and frees the gate at once, so the stopped job's later end() has to be matched by
// token. run_gated puts such a claim around a callable and gives it up whether the callable
// returns or throws. The record test uses no gate and compares exact serialised text.
TEST(ActiveTaskGate, OneOfSixteenWins) {
  ActiveTask gate;
  // The winner never ends its claim, so the other fifteen are refused however the threads
  // interleave, and the gate still reads as running after the race.
  const auto count = test::race(16, [&] { gate.begin(); }, std::string(kTaskBusy));
  EXPECT_EQ(count.wins, 1);
  EXPECT_EQ(count.refused, 15);
  EXPECT_TRUE(gate.running());
}

TEST(ActiveTaskGate, LateEndOfAStoppedJobLeavesTheNewerOne) {
  ActiveTask gate;
  engine_commands::EngineRun run;
  auto a = gate.begin();
  EXPECT_TRUE(stop_task(gate, run));
  EXPECT_TRUE(a.stop->cancelled());
  EXPECT_FALSE(gate.running());  // free before A has wound down
  auto b = gate.begin();
  // The token of A no longer names the current claim, so this call must change nothing; an end()
  // that ignored the token would free the gate while B still works.
  gate.end(a.token);
  EXPECT_TRUE(gate.running());
  EXPECT_FALSE(b.stop->cancelled());
  EXPECT_THROW(gate.begin(), Error);
  gate.end(b.token);
  EXPECT_FALSE(gate.running());
  EXPECT_TRUE(b.stop->cancelled());  // an ended claim reads as closed
}

TEST(ActiveTaskGate, StopTaskAndTheEngineFlags) {
  ActiveTask gate;
  engine_commands::EngineRun run;
  // With no claim and no active run the answer is false, yet the engine flag is raised all the
  // same, which is why it is cleared by hand before the second case.
  EXPECT_FALSE(stop_task(gate, run));
  EXPECT_TRUE(run.stop_requested.load());
  run.stop_requested = false;
  run.active = true;
  EXPECT_TRUE(stop_task(gate, run));  // an objective run is active
  EXPECT_TRUE(run.stop_requested.load());
}

TEST(ActiveTaskGate, GatedJobsEndTheirClaimOnEveryPath) {
  ActiveTask gate;
  engine_commands::EngineRun run;
  // A fault inside the job frees the gate.
  EXPECT_THROW(run_gated(gate, kTaskStopped, [](ActiveTaskGuard&) -> int { throw std::runtime_error("bug"); }),
               std::runtime_error);
  EXPECT_FALSE(gate.running());
  // An error sentence passes through unchanged.
  try {
    run_gated(gate, kTaskStopped, [](ActiveTaskGuard&) -> int { throw Error("model failed"); });
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "model failed");
  }
  EXPECT_FALSE(gate.running());
  // A stop that arrived wins over the work's result, and sends stop with it.
  int sent = 0;
  try {
    run_gated(gate, kTaskStopped, [&](ActiveTaskGuard& job) {
      // This send comes before the stop and counts; the one after the stop is withheld, so sent
      // ends at 1, and the returned 7 gives way to the stop sentence.
      job.send_unless_stopped([&] { ++sent; });
      EXPECT_TRUE(stop_task(gate, run));
      job.send_unless_stopped([&] { ++sent; });
      return 7;
    });
    ADD_FAILURE() << "no stop";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Task stopped by user");
  }
  EXPECT_EQ(sent, 1);
  EXPECT_FALSE(gate.running());
}

}  // namespace
}  // namespace bv::agent


namespace bv::agent {
namespace {

TEST(TaskRecords, KeyOrderAndNulls) {
  TaskResult r;
  r.answer = "done";
  r.events = {{"read_file", "src/a.txt", "Read src/a.txt"}, {"thinking", "", ""}};
  EXPECT_EQ(dump_compact(r.to_json()),
            R"({"answer":"done","events":[{"action":"read_file","path":"src/a.txt","result":"Read src/a.txt"},)"
            R"({"action":"thinking","path":"","result":""}],"proposal":null,"commandProposal":null,)"
            R"("deployProposal":null,"report":null,"userQuestion":null,"imageRequest":null})");
  r.events.clear();
  r.report = "# Audit";
  r.user_question = UserQuestion{"Which?", {"a", "b", "c"}};
  r.image_request = ImageRequest{"a cat", "square"};
  EXPECT_EQ(dump_compact(r.to_json()),
            R"({"answer":"done","events":[],"proposal":null,"commandProposal":null,"deployProposal":null,)"
            R"("report":"# Audit","userQuestion":{"question":"Which?","choices":["a","b","c"]},)"
            R"("imageRequest":{"prompt":"a cat","aspect":"square"}})");

  auto channel = std::make_shared<test::RecordingChannel>();
  progress(channel, "answer_delta", "", "Hi");
  channel->set_gone();
  // Progress to a channel that has gone is dropped without an error, so the size stays at 1.
  progress(channel, "answer_delta", "", "dropped");
  ASSERT_EQ(channel->size(), 1u);
  EXPECT_EQ(dump_compact(channel->values()[0]), R"({"action":"answer_delta","path":"","result":"Hi"})");
}

}  // namespace
}  // namespace bv::agent

// The model commands as the interface calls them, through the dispatcher.
#include <gtest/gtest.h>

#include <future>

#include "ipc/dispatcher.hpp"
#include "fakes/fake_channel.hpp"
#include "fakes/fake_ollama.hpp"
#include "models/commands.hpp"

namespace bv::engine_commands {
namespace {

using fake::FakeOllama;
using fake::Reply;
using model::Millis;

// Joins the real dispatcher to the fake server and fake channels. The counter is atomic because
// the hook may run on a thread other than the test's.
struct ModelIpc : ::testing::Test {
  FakeOllama server;
  ModelDownloadRun run;
  std::atomic<int> resyncs{0};
  test::FakeChannels channels;
  ipc::Dispatcher d;

  void SetUp() override {
    model::Config c;
    c.base_url = server.base_url();
    c.manage_total = Millis(1000);
    c.pull_connect = Millis(500);
    // Registration needs the server's address, and it comes before open() so that the commands
    // exist when the first call arrives.
    register_commands(d, run, c, ModelHooks{[this] { ++resyncs; }, {}});
    d.open();
  }
  // Blocks until the reply is there, so a test that has to act during a call must run that call on
  // another thread.
  ipc::Reply call(const std::string& name, Json args = Json::object()) {
    return d.call_and_wait(name, std::move(args), channels.opener());
  }
};

TEST_F(ModelIpc, PullSendsOneMessagePerLine) {
  std::vector<Json> lines;
  Reply stream = Reply::stream();
  // Runs from 0 to 20 inclusive: 21 lines with completed going from 0 to 2000, then the success
  // line, 22 in all. The status text repeats on purpose, so merging or thinning out similar
  // messages would break the count.
  for (int i = 0; i <= 20; ++i) {
    Json l = {{"status", "pulling abc"}, {"digest", "sha256:abc"}, {"total", 2000}, {"completed", i * 100}};
    lines.push_back(l);
    stream.chunk(FakeOllama::line(l));
  }
  lines.push_back({{"status", "success"}});
  stream.chunk(FakeOllama::line(lines.back()));
  server.queue("POST", "/api/pull", stream);

  Json args = {{"modelName", "gpt-oss:20b"}, {"onProgress", channels.handle("progress")}};
  auto reply = call("pull_model", args);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value, Json(nullptr));
  auto sent = channels.channel("progress")->values();
  // An ASSERT, because the loop below indexes `sent` by the positions of `lines`.
  ASSERT_EQ(sent.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(sent[i]["status"], lines[i]["status"]);
    EXPECT_EQ(sent[i]["completed"], lines[i].contains("completed") ? lines[i]["completed"] : Json(nullptr));
    EXPECT_EQ(sent[i]["total"], lines[i].contains("total") ? lines[i]["total"] : Json(nullptr));
  }
  EXPECT_EQ(resyncs.load(), 1);
}

TEST_F(ModelIpc, CancelThroughTheDispatcher) {
  EXPECT_EQ(call("cancel_model_download").value, Json(false));
  // Headers and then nothing: no line arrives, which is why the channel must still be empty at the
  // end.
  server.queue("POST", "/api/pull", Reply::stream().stall());
  Json args = {{"modelName", "gemma3:4b"}, {"onProgress", channels.handle("p")}};
  auto pulling = std::async(std::launch::async, [&] { return call("pull_model", args); });
  ASSERT_TRUE(server.wait_for("POST", "/api/pull", 1));
  while (!run.running()) std::this_thread::sleep_for(Millis(5));
  // This call has to be served while pull_model is still waiting, so the dispatcher may not run
  // the commands strictly one after another.
  EXPECT_EQ(call("cancel_model_download").value, Json(true));
  auto reply = pulling.get();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "Model download canceled");
  EXPECT_TRUE(channels.channel("p")->values().empty());
}

TEST_F(ModelIpc, PullEndsWhenTheChannelsPageIsGone) {
  Reply stream = Reply::stream().chunk(FakeOllama::line({{"status", "pulling manifest"}})).stall();
  server.queue("POST", "/api/pull", stream);
  Json args = {{"modelName", "gemma3:4b"}, {"onProgress", channels.handle("p")}};
  // Marked gone before the pull starts, so the first progress line already has no receiver. That
  // ends the stalled download as canceled, though nobody asked for a cancel.
  channels.channel("p")->set_gone();
  auto reply = call("pull_model", args);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "Model download canceled");
  EXPECT_FALSE(run.running());
  EXPECT_EQ(resyncs.load(), 0);
}

TEST_F(ModelIpc, OtherCommands) {
  auto catalog = call("model_catalog");
  ASSERT_TRUE(catalog.ok);
  EXPECT_EQ(catalog.value.size(), 8u);
  auto status = call("provider_status");
  ASSERT_TRUE(status.ok);
  // True although no model has been added yet: the status is about the server, not about what is
  // installed.
  EXPECT_EQ(status.value["available"], true);
  server.add_model("gemma3:4b");
  auto listed = call("list_models");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 1u);
  // Through the command an entry also has a capabilities member, null here, which the plain list
  // decoding does not write.
  EXPECT_EQ(dump_compact(listed.value[0]),
            R"({"name":"gemma3:4b","size":1900000000,"modified_at":"2026-12-01T10:00:00.000000000Z","digest":")" +
                std::string(64, 'a') + R"(","remote_host":null,"remote_model":null,"capabilities":null})");
  EXPECT_TRUE(call("warm_model", {{"modelName", "gemma3:4b"}}).ok);
  // The argument is called `model` here, while the other model commands take `modelName`.
  EXPECT_TRUE(call("unload_model", {{"model", "gemma3:4b"}}).ok);
  auto tested = call("test_model", {{"modelName", "gemma3:4b"}});
  ASSERT_TRUE(tested.ok) << tested.error;
  EXPECT_EQ(tested.value["response"], "OK");
  auto pulled = call("pull_model", {{"modelName", "x:1"}, {"onProgress", channels.handle("x")}});
  EXPECT_EQ(pulled.error, "Choose a model from the Brindlecot catalog");
}

}  // namespace
}  // namespace bv::engine_commands

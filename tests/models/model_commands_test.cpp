// Model commands: test, warm-up, downloads with their gate, cancel and update.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/http.hpp"
#include "core/utf8.hpp"
#include "core/redact.hpp"
#include "fakes/fake_ollama.hpp"
#include "models/commands.hpp"

namespace bv::engine_commands {
namespace {

using fake::FakeOllama;
using fake::Reply;
using model::Millis;

// The limits are cut to a second or so because many tests let them run out on purpose. The
// sentences depend on them: test_total of 1000 ms is what makes a hanging chat read "after 1
// seconds". Fields not set here keep the defaults of Config.
model::Config config_for(const std::string& base) {
  model::Config c;
  c.base_url = base;
  c.manage_connect = Millis(500);
  c.manage_total = Millis(1000);
  c.chat_total = Millis(1500);
  c.test_connect = Millis(500);
  c.test_total = Millis(1000);
  c.pull_connect = Millis(500);
  return c;
}

// Turns a call into text so one EXPECT_EQ covers both outcomes. Comparing with "(no failure)"
// therefore asserts success, and an exception not derived from std::exception passes straight
// through to gtest.
std::string sentence_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

// Collects the progress messages of one download.
struct Progress {
  std::mutex mu;
  std::vector<std::string> sent;
  // The sink captures `this`, so the Progress must outlive the download that uses it. The lock is
  // needed because several tests run the download on another thread while they poll size().
  model::ProgressSink sink() {
    return [this](const model::ModelDownloadProgress& p) {
      std::lock_guard<std::mutex> lock(mu);
      sent.push_back(dump_compact(p.to_json()));
      return true;
    };
  }
  // For polling while a download runs. Reading `sent` directly is left to tests whose pull has
  // already returned.
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return sent.size();
  }
};

std::string line(const Json& j) { return FakeOllama::line(j); }

TEST(TestModelCommand, Sentences) {
  FakeOllama server;
  auto cfg = config_for(server.base_url());
  server.add_model("qwen2.5-coder:7b");
  const std::string name = "qwen2.5-coder:7b";
  auto run = [&](const std::string& n) { return sentence_of([&] { test_model(n, cfg); }); };

  // These names are refused before anything is sent, which the request count of 0 below proves.
  // U+3000 is the ideographic space, so the blank check has to know more than ASCII spaces, and
  // 257 characters is one too many.
  EXPECT_EQ(run("   "), "Choose a valid model name");
  EXPECT_EQ(run("\u3000"), "Choose a valid model name");
  EXPECT_EQ(run(std::string(257, 'a')), "Choose a valid model name");
  EXPECT_EQ(server.requests().size(), 0u);
  // 256 characters is the longest name that gets past the check; it then fails only because the
  // model list does not hold it.
  EXPECT_EQ(run(std::string(256, 'a')), "Model `" + std::string(256, 'a') + "` is not installed in Ollama");
  // A leading space is kept, both in the lookup and in the sentence, so an installed name with a
  // space before it does not match.
  EXPECT_EQ(run(" " + name), "Model ` qwen2.5-coder:7b` is not installed in Ollama");

  struct Case {
    std::string what;
    std::string route;
    Reply reply;
    std::string want;
  };
  // A test first reads the list at /api/tags and then posts to /api/chat, and each row spoils one
  // of the two. A 404 from the chat reads as "not installed" even if its body breaks off, because
  // the status decides. A 200 whose body is cut or stalls is an invalid response, while a chat
  // that never answers is a time-out.
  for (auto& c : std::vector<Case>{
           {"list hangs", "/api/tags", Reply::never_answer(), "Timed out connecting to Ollama"},
           {"list 500", "/api/tags", Reply::text("x", 500), "Ollama model list returned HTTP 500 Internal Server Error"},
           {"list garbage", "/api/tags", Reply::text("<html>", 200), "Ollama returned an invalid model list"},
           {"chat 404", "/api/chat", Reply::json({{"error", "not found"}}, 404),
            "Model `qwen2.5-coder:7b` is not installed in Ollama"},
           {"chat 403", "/api/chat", Reply::status_only(403), "Ollama model test returned HTTP 403 Forbidden"},
           {"chat not JSON", "/api/chat", Reply::text("{", 200), "Ollama returned an invalid model response"},
           {"chat blank", "/api/chat", Reply::json({{"message", {{"content", "  \n "}}}}), "Model returned an empty response"},
           {"chat no content", "/api/chat", Reply::json({{"message", {{"role", "assistant"}}}}),
            "Model returned an empty response"},
           {"chat hangs", "/api/chat", Reply::never_answer(), "Model test timed out after 1 seconds"},
           // An answer that began and then broke off, or ran into the limit mid-body.
           {"chat cut mid-body", "/api/chat", Reply::stream(200, "application/json").chunk(R"({"message":{"con)").drop(),
            "Ollama returned an invalid model response"},
           {"chat stalls mid-body", "/api/chat", Reply::stream(200, "application/json").chunk("{").stall(),
            "Ollama returned an invalid model response"},
           {"chat 404 cut mid-body", "/api/chat", Reply::stream(404, "application/json").chunk("{").drop(),
            "Model `qwen2.5-coder:7b` is not installed in Ollama"},
           {"list cut mid-body", "/api/tags", Reply::stream(200, "application/json").chunk(R"({"models":[)").drop(),
            "Ollama returned an invalid model list"},
       }) {
    // Only the route under test gets the spoiled reply. In the chat rows the list still comes from
    // the fake, with the model added above, or the call would never get as far as the chat.
    server.queue(c.route == "/api/tags" ? "GET" : "POST", c.route, c.reply);
    EXPECT_EQ(run(name), c.want) << c.what;
    server.release_stalls();
  }
  // A refused connection has its own sentence, unlike the time-out of the "list hangs" row.
  EXPECT_EQ(sentence_of([&] { test_model(name, config_for(fake::refused_url())); }),
            "Ollama is not running on localhost");
}

TEST(TestModelCommand, ResultAndRequest) {
  FakeOllama server;
  auto cfg = config_for(server.base_url());
  server.add_model("gemma3:4b");
  // The reply is 547 characters long with the token near its start, so both the redaction and the
  // cut to 120 characters have work to do.
  std::string reply = "token ghp_" + std::string(36, 'A') + " " + std::string(500, 'x');
  server.set_chat_content(reply);
  Json result = test_model("gemma3:4b", cfg);
  EXPECT_EQ(result["ok"], true);
  EXPECT_TRUE(result["latencyMs"].is_number_unsigned());
  std::string response = result["response"];
  // Redaction comes before the cut. The other way round, a token lying across character 120 would
  // lose its tail and might no longer be recognised.
  EXPECT_EQ(response, std::string(utf8::take_chars(redact::redact(reply), 120)));
  // The comparison above would also hold if redact returned its input unchanged; finding the
  // marker rules that out.
  EXPECT_NE(response.find(redact::kMarker), std::string::npos);
  // The body is compared byte for byte, with the member names in alphabetical order at each level.
  EXPECT_EQ(server.requests("POST", "/api/chat").at(0).body,
            R"({"keep_alive":"30m","messages":[{"content":"Reply with OK","role":"user"}],)"
            R"("model":"gemma3:4b","options":{"num_ctx":16384},"stream":false})");
}

// The model test's latency covers a server that holds its headers back.
TEST(TestModelCommand, LatencyIncludesTheWaitForTheAnswer) {
  // Long enough to stand out from the rest of the call, yet well below the 1000 ms of test_total,
  // so the test does not time out.
  constexpr Millis kHeaderDelay{300};
  FakeOllama server;
  server.add_model("gemma3:4b");
  server.queue("POST", "/api/chat", Reply::json({{"message", {{"role", "assistant"}, {"content", "OK"}}}}).after(kHeaderDelay));
  // Taken before the call, so `took` also includes the model list request. The latency must lie
  // between the 300 ms delay and this outer time.
  const auto started = std::chrono::steady_clock::now();
  Json result = test_model("gemma3:4b", config_for(server.base_url()));
  const auto took = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(result["latencyMs"].is_number_unsigned());
  EXPECT_GE(result["latencyMs"].get<std::uint64_t>(), static_cast<std::uint64_t>(kHeaderDelay.count()));
  EXPECT_LE(result["latencyMs"].get<std::uint64_t>(), static_cast<std::uint64_t>(took.count()));
}

TEST(WarmModelCommand, ExactNameAndErrors) {
  FakeOllama server;
  auto cfg = config_for(server.base_url());
  server.add_model("gemma3:4b");
  // The lookup is case-sensitive, and it happens before the load: no request reaches /api/generate
  // for a name that is not in the list.
  EXPECT_EQ(sentence_of([&] { warm_model("Gemma3:4b", cfg); }), "Selected model is not installed locally");
  EXPECT_EQ(server.count("POST", "/api/generate"), 0u);
  EXPECT_EQ(warm_model("gemma3:4b", cfg), Json(nullptr));
  EXPECT_EQ(server.requests("POST", "/api/generate").at(0).body,
            R"({"keep_alive":"30m","model":"gemma3:4b","options":{"num_ctx":16384}})");
  EXPECT_EQ(unload_model("gemma3:4b", cfg), Json(nullptr));
  // Index 1, because the warm-up above was the first request on this route. A keep_alive of 0
  // makes Ollama drop the model at once, and no options are sent with it.
  EXPECT_EQ(server.requests("POST", "/api/generate").at(1).body, R"({"keep_alive":0,"model":"gemma3:4b"})");
  // With no answer there is no status to report, so the text must not mention HTTP.
  EXPECT_EQ(sentence_of([&] { warm_model("gemma3:4b", config_for(fake::refused_url())); }).find("HTTP"),
            std::string::npos);
}

// The warm-up, the status probe and the unload never wait for a body: a server that
// sends its headers and then stalls (past every limit of the config) does not hold them.
TEST(UnawaitedBodies, HeadersAreTheWholeAnswer) {
  FakeOllama server;
  auto cfg = config_for(server.base_url());
  server.add_model("gemma3:4b");
  // Each reply is queued just before the call that consumes it. Waiting for the end of the body
  // would run into the limits of config_for and turn these successes into failures.
  server.queue("POST", "/api/generate", Reply::stream(200, "application/x-ndjson").stall());
  EXPECT_EQ(warm_model("gemma3:4b", cfg), Json(nullptr));
  server.queue("POST", "/api/generate", Reply::stream(200, "application/json").stall());
  EXPECT_EQ(unload_model("gemma3:4b", cfg), Json(nullptr));
  server.queue("GET", "/api/tags", Reply::stream(200, "application/json").stall());
  EXPECT_EQ(provider_status(cfg)["detail"], "Ollama is running locally");
  // The status still decides: an error status with a stalled body is a failure at once.
  server.queue("POST", "/api/generate", Reply::stream(500, "application/json").stall());
  EXPECT_NE(sentence_of([&] { warm_model("gemma3:4b", cfg); }).find("500 Internal Server Error"), std::string::npos);
  server.release_stalls();
}

TEST(ModelCalls, AClientThatCannotBeBuiltGivesEachCallsSentence) {
  FakeOllama server;
  auto cfg = config_for(server.base_url());
  server.add_model("gemma3:4b");
  // While this object lives no HTTP client can be built. The server is up and has the model, so
  // the failures below come from the client alone, and the request count at the end stays 0.
  http::ScopedBuildFailure no_client;
  // The status probe reports the failure inside its result, where the calls further down throw it.
  EXPECT_EQ(provider_status(cfg)["detail"], "Could not initialize Ollama connection");
  EXPECT_EQ(provider_status(cfg)["available"], false);
  EXPECT_EQ(sentence_of([&] { test_model("gemma3:4b", cfg); }), "Could not initialize Ollama connection");
  ModelDownloadRun run;
  Progress progress;
  EXPECT_EQ(sentence_of([&] { pull_model(run, "qwen2.5-coder:3b", progress.sink(), {}, cfg); }),
            "Could not initialize the Ollama download");
  // A download that fails this early must still give back its place in `run`, or later ones would
  // be refused as already running.
  EXPECT_FALSE(run.running());
  // These return the HTTP client's own text.
  EXPECT_EQ(sentence_of([&] { list_models(cfg); }), "Could not initialise the HTTP client");
  EXPECT_EQ(sentence_of([&] { warm_model("gemma3:4b", cfg); }), "Could not initialise the HTTP client");
  model::ModelInfo installed{"gemma3:4b", {}, {}, {}};
  EXPECT_EQ(sentence_of([&] { model::check_ollama_updates({installed}, cfg, {}); }),
            "Could not initialize the model update check");
  EXPECT_EQ(server.requests().size(), 0u);
}

// --- downloads -------------------------------------------------------------

struct DownloadFixture : ::testing::Test {
  // The order of the members matters: cfg is initialised from server.base_url(), so `server` has
  // to be declared before it. `resyncs` is a plain int, which is enough because the tests read it
  // only after the pull has returned or its future is ready.
  FakeOllama server;
  model::Config cfg = config_for(server.base_url());
  ModelDownloadRun run;
  int resyncs = 0;
  ModelHooks hooks{[this] { ++resyncs; }, {}};

  // All pulls of a test share `run`, which is how a second one finds the first still going.
  std::string pull(const std::string& name, Progress& progress) {
    return sentence_of([&] { pull_model(run, name, progress.sink(), hooks, cfg); });
  }
};

TEST_F(DownloadFixture, SuccessForwardsEveryLineAndResyncs) {
  std::vector<Json> lines = {Json{{"status", "pulling manifest"}},
                             Json{{"status", "pulling 6a0746a1ec1a"}, {"digest", "sha256:6a07"}, {"total", 1900000000}, {"completed", 524288}},
                             Json{{"status", "verifying sha256 digest"}},
                             Json{{"status", "success"}}};
  Reply r = Reply::stream();
  std::string all;
  for (const auto& l : lines) all += line(l);
  // Split lines across chunks; the last line has no line feed.
  all.pop_back();
  // Seven bytes is shorter than any of the lines, so each line spans several chunks and the reader
  // has to join them. Without its line feed the last line is complete only when the stream ends,
  // and it must still count as the success.
  for (std::size_t i = 0; i < all.size(); i += 7) r.chunk(all.substr(i, 7));
  server.queue("POST", "/api/pull", r);

  Progress progress;
  EXPECT_EQ(pull("qwen2.5-coder:3b", progress), "(no failure)");
  EXPECT_EQ(server.requests("POST", "/api/pull").at(0).body, R"({"name":"qwen2.5-coder:3b","stream":true})");
  // A message holds status, completed and total in that order. The digest is dropped, and a number
  // missing from the line is sent as null instead of being left out.
  EXPECT_EQ(progress.sent, (std::vector<std::string>{
                               R"({"status":"pulling manifest","completed":null,"total":null})",
                               R"({"status":"pulling 6a0746a1ec1a","completed":524288,"total":1900000000})",
                               R"({"status":"verifying sha256 digest","completed":null,"total":null})",
                               R"({"status":"success","completed":null,"total":null})"}));
  EXPECT_EQ(resyncs, 1);
  EXPECT_FALSE(run.running());
}

TEST_F(DownloadFixture, StreamFailures) {
  struct Case {
    std::string what;
    Reply reply;
    std::string want;
  };
  // Over 70,000 bytes in short lines. It ends in the "before reporting success" sentence and not
  // the oversized one, which shows that the size limit is for a single line and not for the whole
  // stream.
  std::string short_lines;
  while (short_lines.size() < 70000) short_lines += line({{"status", "pulling"}});
  // A row with a good status is judged by its lines: an error line passes Ollama's text on, a line
  // holding only a carriage return counts as invalid progress, and a dropped connection is an
  // interruption whether or not a byte came first. For an error status the status alone picks the
  // sentence; 404 and 503 share one, and 403 is named.
  for (auto& c : std::vector<Case>{
           {"70,000 bytes without a line feed", Reply::stream().chunk(std::string(70000, 'x')),
            "Ollama sent an oversized download progress message"},
           {"no success line", Reply::stream().chunk(short_lines),
            "Ollama closed the download before reporting success"},
           {"error line", Reply::stream().chunk(line({{"status", "pulling manifest"}})).chunk(line({{"error", "pull model manifest: file does not exist"}})),
            "Ollama could not download the model: pull model manifest: file does not exist"},
           {"not JSON", Reply::stream().chunk("\r\n"), "Ollama returned invalid model download progress"},
           {"cut off", Reply::stream().chunk(line({{"status", "pulling"}})).drop(), "Model download was interrupted"},
           {"cut before its first byte", Reply::stream().drop(), "Model download was interrupted"},
           {"503", Reply::json({{"error", "registry unreachable"}}, 503),
            "Ollama could not find or download this model. Check the model name and your connection."},
           {"404", Reply::json({{"error", "file does not exist"}}, 404),
            "Ollama could not find or download this model. Check the model name and your connection."},
           {"403", Reply::json({{"error", "forbidden"}}, 403), "Ollama download failed with HTTP 403 Forbidden"},
       }) {
    // The rows share one `run`, so each needs the one before it to have released the download.
    server.queue("POST", "/api/pull", c.reply);
    Progress progress;
    EXPECT_EQ(pull("gemma3:4b", progress), c.want) << c.what;
    EXPECT_FALSE(run.running()) << c.what;
  }
  // The resync hook is for finished downloads; none of the failures above may call it.
  EXPECT_EQ(resyncs, 0);

  // An error answer's body is not read: an endless one does not hold the download.
  std::atomic<int> chunks{0};
  // The generator could supply 4096 chunks of 64 KiB, or 256 MiB. Staying under 1000 calls shows
  // the download gave up long before that, with room for what the sockets buffer.
  server.queue("POST", "/api/pull", Reply::stream(503, "application/json").generated([&chunks](std::size_t i) {
    ++chunks;
    return i < 4096 ? std::string(64 * 1024, ' ') : std::string();
  }));
  Progress endless;
  EXPECT_EQ(pull("gemma3:4b", endless),
            "Ollama could not find or download this model. Check the model name and your connection.");
  EXPECT_LT(chunks.load(), 1000);
  Progress p;
  EXPECT_EQ(sentence_of([&] { pull_model(run, "gemma3:4b", p.sink(), hooks, config_for(fake::refused_url())); }),
            "Could not connect to Ollama. Install and start Ollama, then try again.");
  // A connection attempt that gets no answer reads the same as a refused one.
  fake::UnansweredListener unanswered;
  EXPECT_EQ(sentence_of([&] { pull_model(run, "gemma3:4b", p.sink(), hooks, config_for(unanswered.base_url())); }),
            "Could not connect to Ollama. Install and start Ollama, then try again.");
  EXPECT_FALSE(run.running());
}

TEST_F(DownloadFixture, OneDownloadAtATimeAndCancelDuringStall) {
  // With nothing running there is nothing to cancel, and the result says so.
  EXPECT_FALSE(cancel_model_download(run));
  server.queue("POST", "/api/pull", Reply::stream().chunk(line({{"status", "pulling manifest"}})).stall());
  Progress first;
  // The future of std::async waits for its thread when destroyed, and `running` is declared after
  // `first`, so the thread ends before the Progress it writes to goes away. The waits below make
  // sure the download has delivered a line and is inside the stall.
  auto running = std::async(std::launch::async, [&] { return pull("gemma3:4b", first); });
  ASSERT_TRUE(server.wait_for("POST", "/api/pull", 1));
  while (first.size() < 1) std::this_thread::sleep_for(Millis(5));

  Progress second;
  // The two commands check in a different order. A pull looks at the catalogue first, so llama3:8b
  // is refused for its name even while the download is busy. An update looks at the running
  // download first, so even the malformed a/../b:1 is told that one is running.
  EXPECT_EQ(pull("gemma3:12b", second), "A model download is already running");
  EXPECT_EQ(pull("llama3:8b", second), "Choose a model from the Brindlecot catalog");
  EXPECT_EQ(sentence_of([&] { update_model(run, "a/../b:1", second.sink(), hooks, cfg); }),
            "A model download is already running");
  EXPECT_EQ(server.count("POST", "/api/pull"), 1u);

  // The stalled stream does not end by itself, so finishing within three seconds can only be the
  // work of the cancel. The five-second wait is there to fail the test instead of hanging in
  // get().
  auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(cancel_model_download(run));
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  EXPECT_EQ(running.get(), "Model download canceled");
  EXPECT_FALSE(run.running());
  EXPECT_EQ(resyncs, 0);

  // The next download is admitted at once.
  Progress again;
  // The earlier cancel must not stick to `run`, or this fresh download would end as canceled too.
  EXPECT_EQ(pull("gemma3:12b", again), "(no failure)");
  EXPECT_EQ(resyncs, 1);
}

// Quitting raises the cancel of the running call: a stalled download ends as cancelled.
TEST_F(DownloadFixture, TheCallsCancelEndsAStalledDownload) {
  server.queue("POST", "/api/pull", Reply::stream().chunk(line({{"status", "pulling manifest"}})).stall());
  CancelToken call;
  Progress progress;
  auto running = std::async(std::launch::async, [&] {
    // The scope is opened inside the task, around the pull, so the token belongs to the call that
    // does the download. Nothing here calls cancel_model_download.
    cancel::Scope scope(&call);
    return pull("gemma3:4b", progress);
  });
  while (progress.size() < 1) std::this_thread::sleep_for(Millis(5));
  call.cancel();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(running.get(), "Model download canceled");
  EXPECT_FALSE(run.running());
  server.release_stalls();
}

TEST_F(DownloadFixture, CancelAfterSuccessLineKeepsTheDownload) {
  // The stall after the success line keeps the stream open, so the cancel arrives while the
  // download still counts as running but its outcome is already settled.
  server.queue("POST", "/api/pull", Reply::stream().chunk(line({{"status", "success"}})).stall());
  Progress progress;
  auto running = std::async(std::launch::async, [&] { return pull("gemma3:4b", progress); });
  while (progress.size() < 1) std::this_thread::sleep_for(Millis(5));
  // True means only that a download was running. The pull still ends without failure and the
  // resync hook runs, as for an undisturbed download.
  EXPECT_TRUE(cancel_model_download(run));
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(running.get(), "(no failure)");
  EXPECT_EQ(resyncs, 1);
}

TEST_F(DownloadFixture, UpdateModel) {
  server.add_model("gemma3:4b");
  Progress progress;
  auto update = [&](const std::string& n) {
    return sentence_of([&] { update_model(run, n, progress.sink(), hooks, cfg); });
  };
  // A malformed name is refused without asking the server. A well-formed one costs a look at the
  // installed list and, if absent there, starts no download.
  EXPECT_EQ(update("a/../b:1"), "Only an installed local model can be updated");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(update("gemma3:27b"), "Only an installed local model can be updated");
  EXPECT_EQ(server.count("POST", "/api/pull"), 0u);
  // Refused updates must release the download again, or the valid one below could not start.
  EXPECT_FALSE(run.running());
  EXPECT_EQ(update("gemma3:4b"), "(no failure)");
  EXPECT_EQ(server.requests("POST", "/api/pull").at(0).body, R"({"name":"gemma3:4b","stream":true})");
  EXPECT_EQ(resyncs, 1);

  // When the list itself fails, its HTTP status is reported and the model is not called
  // uninstalled.
  server.queue("GET", "/api/tags", Reply::text("x", 500));
  EXPECT_NE(update("gemma3:4b").find("500 Internal Server Error"), std::string::npos);
}

TEST(ModelDownloadGate, PoisonedStateSentence) {
  ModelDownloadRun run;
  run.poison_for_test();
  Progress progress;
  // The config is the default one with its real local address, so the refusal has to come before
  // any request.
  EXPECT_EQ(sentence_of([&] { pull_model(run, "gemma3:4b", progress.sink(), {}, {}); }),
            "Model download state is unavailable");
  EXPECT_EQ(sentence_of([&] { update_model(run, "gemma3:4b", progress.sink(), {}, {}); }),
            "Model download state is unavailable");
  // Cancelling does not throw on a poisoned state; it answers as if nothing were running.
  EXPECT_FALSE(cancel_model_download(run));
}

TEST(ModelCatalogCommand, CatalogueInOrder) {
  // The catalogue is a fixed, ordered list. Its length and both ends are pinned here, so adding or
  // moving an entry there means changing this test.
  Json c = model_catalog();
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c[0]["name"], "qwen2.5-coder:3b");
  EXPECT_EQ(c[7]["name"], "gemma3:27b");
}

}  // namespace
}  // namespace bv::engine_commands

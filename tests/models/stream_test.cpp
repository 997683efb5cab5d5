// The agent's streamed chat calls against a scripted model server on loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes/fake_ollama.hpp"
#include "models/stream.hpp"
#include "support/core_waits.hpp"
#include "support/test_support.hpp"

namespace bv::model {
namespace {

using fake::FakeOllama;
using fake::Reply;
using namespace std::chrono_literals;

// Pieces as they are read; the merging for the page has tests of its own.
Config stream_config(const std::string& base, Millis total = Millis(3000)) {
  Config c;
  c.base_url = base;
  // Limits the whole call, so a test whose server goes silent ends with an error after three
  // seconds by default instead of hanging.
  c.chat_total = total;
  c.delta_interval = Millis(0);
  return c;
}

// Ends with the line feed, so a chunk built from this is a complete line. Leaving the line feed
// off, as some tests do by hand, makes an unfinished last line.
std::string content_line(const std::string& piece) {
  return dump_compact(Json{{"message", Json{{"role", "assistant"}, {"content", piece}}}}) + "\n";
}

struct Pieces {
  std::vector<std::string> list;
  std::function<void(std::string_view)> fn() {
    // Captures this, so the Pieces object has to outlive the call that was given the callback.
    return [this](std::string_view p) { list.emplace_back(p); };
  }
};

std::string run_generate(FakeOllama& server, Reply reply, Pieces* pieces = nullptr, Millis total = Millis(3000)) {
  // The reply is queued before the call because the call blocks until the reply has ended. Each
  // run uses up one queued reply, so a test that calls twice passes two.
  server.queue("POST", "/api/chat", std::move(reply));
  Pieces local;
  Pieces& p = pieces ? *pieces : local;
  return generate_stream("m", "sys", "user", p.fn(), nullptr, stream_config(server.base_url(), total));
}

// The counterpart of run_generate for the step call: it offers read_file but sends an empty tools
// array, and its time limit is fixed at the default of stream_config.
StepOutput run_step(FakeOllama& server, Reply reply, std::vector<std::string>* deltas = nullptr) {
  server.queue("POST", "/api/chat", std::move(reply));
  std::vector<std::string> local;
  auto& d = deltas ? *deltas : local;
  return stream_step("m", "sys", "user", Json::array(), {"read_file"},
                     [&](std::string_view p) { d.emplace_back(p); }, nullptr, stream_config(server.base_url()));
}

TEST(StreamCalls, DefaultsAndRequestBodies) {
  EXPECT_EQ(Config{}.base_url, "http://127.0.0.1:11434");
  EXPECT_EQ(Config{}.chat_total, Millis(600000));

  FakeOllama server;
  auto cfg = stream_config(server.base_url());
  server.queue("POST", "/api/chat", Reply::stream().chunk(content_line("ok")));
  // The three model names differ around the colon: "gpt-oss:20b" and "gpt-oss:x" get "think":"low"
  // in the body, the bare "gpt-oss" does not. A null delta callback is accepted by both calls.
  generate_stream("gpt-oss:20b", "S", "U", nullptr, nullptr, cfg);
  server.queue("POST", "/api/chat", Reply::stream().chunk(content_line("ok")));
  generate_stream("gpt-oss", "S", "U", nullptr, nullptr, cfg);
  server.queue("POST", "/api/chat", Reply::stream().chunk(content_line("ok")));
  Json tools = Json::array({Json{{"type", "function"}}});
  stream_step("gpt-oss:x", "S", "U", tools, {}, nullptr, nullptr, cfg);

  auto reqs = server.requests("POST", "/api/chat");
  // Stops here on a wrong count, since the lines below index the first three requests.
  ASSERT_EQ(reqs.size(), 3u);
  // Compares the raw text, so the order of the members is pinned too. A "tools" member appears
  // only in the step request, between keep_alive and options.
  EXPECT_EQ(reqs[0].body,
            R"({"model":"gpt-oss:20b","messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],)"
            R"("stream":true,"think":"low","keep_alive":"30m","options":{"num_ctx":16384}})");
  EXPECT_EQ(reqs[1].body,
            R"({"model":"gpt-oss","messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],)"
            R"("stream":true,"keep_alive":"30m","options":{"num_ctx":16384}})");
  EXPECT_EQ(reqs[2].body,
            R"({"model":"gpt-oss:x","messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],)"
            R"("stream":true,"think":"low","keep_alive":"30m","tools":[{"type":"function"}],"options":{"num_ctx":16384}})");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
}

// Cuts inside a UTF-8 character, inside a JSON string and between CR and LF all give
// the same result as the unbroken reply.
TEST(StreamCalls, ChunkBoundariesDoNotMatter) {
  FakeOllama server;
  // The first line already ends in a line feed, so the "\r\n" after it forms a line holding just a
  // CR, which has to be skipped. The second line ends in CR LF itself.
  const std::string reply = content_line("h\u00e9llo") + "\r\n" + "{\"message\":{\"content\":\" w\u00f6rld\"}}\r\n" +
                            content_line("") + "{\"done\":true}\r\n";
  // Starts at 1 and stops before the size, so neither chunk is empty.
  for (std::size_t cut = 1; cut < reply.size(); ++cut) {
    SCOPED_TRACE(cut);
    Pieces pieces;
    // The pause makes it likely that the client reads the two parts separately; sent back to back
    // they could arrive in one read and the cut would test nothing.
    auto r = Reply::stream().chunk(reply.substr(0, cut)).pause(5ms).chunk(reply.substr(cut));
    EXPECT_EQ(run_generate(server, r, &pieces), "h\u00e9llo w\u00f6rld");
    // Pieces follow the lines, not the chunks. A line with empty content still gives an empty
    // piece here.
    EXPECT_EQ(pieces.list, (std::vector<std::string>{"h\u00e9llo", " w\u00f6rld", ""}));

    auto step = run_step(server, Reply::stream().chunk(reply.substr(0, cut)).pause(5ms).chunk(reply.substr(cut)));
    EXPECT_EQ(step.content, "h\u00e9llo w\u00f6rld");
    EXPECT_FALSE(step.tool_call.has_value());
  }
}

TEST(StreamCalls, PendingLineLimit) {
  FakeOllama server;
  auto line_of = [](std::size_t total) {
    const std::string head = "{\"message\":{\"content\":\"", tail = "\"}}";
    // The wrapper takes 23 bytes in front and 3 behind, so the content is 26 bytes shorter than
    // the line. A total below 26 would wrap around in the unsigned subtraction.
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  for (bool step : {false, true}) {
    SCOPED_TRACE(step);
    // The line feed comes 50 ms later, so the full line has to wait unfinished in the buffer.
    // Exactly the limit passes, which shows that the line feed is not counted.
    auto ok = Reply::stream().chunk(line_of(kStreamLineLimit)).pause(50ms).chunk("\n");
    auto too_long = Reply::stream().chunk(line_of(kStreamLineLimit + 1)).pause(50ms).chunk("\n");
    if (step) {
      EXPECT_EQ(run_step(server, ok).content.size(), kStreamLineLimit - 26);
      EXPECT_EQ(test::error_of([&] { run_step(server, too_long); }), kLineTooLong);
    } else {
      EXPECT_EQ(run_generate(server, ok).size(), kStreamLineLimit - 26);
      EXPECT_EQ(test::error_of([&] { run_generate(server, too_long); }), kLineTooLong);
    }
  }
}

std::size_t total_size(const std::vector<std::string>& pieces) {
  std::size_t n = 0;
  for (const auto& p : pieces) n += p.size();
  return n;
}

// A reply of exactly the limit is whole; one byte more, or a server that writes without
// end, ends the call with the sentence, having handed out no more than the limit. An
// action written as text is held back, so nothing at all reaches the page then.
TEST(StreamCalls, AReplyEndsAtTheReplyLimit) {
  FakeOllama server;
  // The limit is 4 MiB, so each part is 524288 bytes and eight of them fill it exactly. The JSON
  // around the text is not counted, or the exact reply would fail.
  const std::string eighth(kReplyLimit / 8, 'x');
  auto exact = [&](const std::string& extra) {
    Reply r = Reply::stream();
    for (int i = 0; i < 8; ++i) r.chunk(content_line(eighth));
    if (!extra.empty()) r.chunk(content_line(extra));
    return r;
  };
  auto endless = [](const std::string& first) {
    std::string burst;
    for (int i = 0; i < 16; ++i) burst += content_line(std::string(4000, 'x'));
    // The burst holds 16 × 4000 = 64000 bytes of content. It is captured by value because the
    // generator runs after this lambda has returned and its local is gone.
    return Reply::stream().chunk(content_line(first)).generated([burst](std::size_t) { return burst; });
  };
  EXPECT_EQ(run_generate(server, exact("")).size(), kReplyLimit);
  EXPECT_EQ(run_step(server, exact("")).content.size(), kReplyLimit);
  EXPECT_EQ(test::error_of([&] { run_generate(server, exact("y")); }), reply_too_long());
  EXPECT_EQ(test::error_of([&] { run_step(server, exact("y")); }), reply_too_long());
  EXPECT_EQ(reply_too_long(), "The model's reply was too long (limit 4 MiB)");

  // The prose is past the hold and is no action, so it streams at once. The action starts with a
  // brace, which keeps the step call silent.
  const std::string prose = "Once upon a time ", action = "{\"action\":\"finish\",\"answer\":\"";
  struct Case {
    const char* name;
    bool step;
    std::string first;
    bool shown;
  };
  for (const Case& c : {Case{"answer", false, prose, true}, Case{"step", true, prose, true},
                        Case{"step holding back an action", true, action, false}}) {
    SCOPED_TRACE(c.name);
    Pieces shown;
    const std::string error = test::error_of([&] {
      if (c.step) run_step(server, endless(c.first), &shown.list);
      else run_generate(server, endless(c.first), &shown);
    });
    const std::vector<std::string>& pieces = shown.list;
    EXPECT_EQ(error, reply_too_long());
    EXPECT_LE(total_size(pieces), kReplyLimit);
    // The lower bound proves that text was handed out while the reply was running. The exact
    // amount is left open.
    if (c.shown) EXPECT_GT(total_size(pieces), kReplyLimit / 2);
    else EXPECT_TRUE(pieces.empty());
  }
}

// What reaches the page of a fast reply, and what the call saw, told across threads.
struct PageCalls {
  // Guards text and calls, which the thread running the call writes and the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  std::size_t calls = 0;
  DeltaFn fn() {
    return [this](std::string_view piece) {
      {
        // The lock ends before the notify, so the woken thread does not run straight into a mutex
        // that is still held.
        std::lock_guard lock(mu);
        text.append(piece);
        ++calls;
      }
      cv.notify_all();
    };
  }
  bool wait_for_end(std::string_view end) {
    std::unique_lock lock(mu);
    // The condition is checked before waiting too, so text that arrived earlier is not missed.
    // After ten seconds without the ending the result is false.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return text.ends_with(end); });
  }
};

// Three thousand pieces in a burst reach the page in a few calls, at most one per
// interval after the first; the last piece, written just before the model pauses, goes
// out during the pause rather than waiting for the model to write again.
TEST(StreamCalls, PiecesAreMergedAndNoneWaitsThroughAPause) {
  FakeOllama server;
  std::string burst;
  for (int i = 0; i < 3000; ++i) burst += content_line("x");
  for (bool step : {false, true}) {
    SCOPED_TRACE(step);
    // The stall leaves the stream open and silent after "end", so neither another line nor the end
    // of the reply can push that piece out.
    server.queue("POST", "/api/chat",
                 Reply::stream().chunk(content_line("Hello there, ")).chunk(burst).chunk(content_line("end")).stall());
    // Longer than the ten seconds of wait_for_end, so the call's own time limit cannot end the
    // stream and flush the text first.
    Config config = stream_config(server.base_url(), Millis(20000));
    config.delta_interval = kDeltaInterval;
    PageCalls page;
    CancelToken stop;
    const auto started = std::chrono::steady_clock::now();
    // The call needs its own thread because it blocks in the stall until the token is cancelled.
    // That cancellation is the expected way out and is caught inside, since an exception leaving a
    // thread ends the process.
    std::thread call([&] {
      try {
        if (step) stream_step("m", "s", "u", Json::array(), {}, page.fn(), &stop, config);
        else generate_stream("m", "s", "u", page.fn(), &stop, config);
      } catch (const StreamCancelled&) {
      }
    });
    const bool ended = page.wait_for_end("end");
    // Taken before the cancel, so the time spent on stopping does not loosen the bound on the
    // number of calls.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Cancel and join come before the assertions: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable would end the process.
    stop.cancel();
    call.join();
    server.release_stalls();
    ASSERT_TRUE(ended);
    std::lock_guard lock(page.mu);
    EXPECT_EQ(page.text, "Hello there, " + std::string(3000, 'x') + "end");
    // The division gives whole intervals, rounded down. If an interval were 50 ms, 120 ms would
    // allow 1 + 2 = 3 calls.
    EXPECT_LE(page.calls, 1 + static_cast<std::size_t>(elapsed / kDeltaInterval));
  }
}

TEST(StreamCalls, LastLineWithoutLineFeed) {
  FakeOllama server;
  const std::string last = "{\"message\":{\"content\":\"end\"}}";
  // The step call accepts a last line without a line feed as long as it is complete JSON. The
  // answer call below rejects the same bytes as incomplete.
  EXPECT_EQ(run_step(server, Reply::stream().chunk(content_line("a ") + last)).content, "a end");
  EXPECT_EQ(test::error_of([&] { run_generate(server, Reply::stream().chunk(content_line("a ") + last)); }), kIncomplete);
  EXPECT_EQ(test::error_of([&] { run_generate(server, Reply::stream().chunk(content_line("a") + "{\"mess")); }),
            kIncomplete);
  // A remainder of nothing but white space, the form feed included, is no unfinished line.
  EXPECT_EQ(run_generate(server, Reply::stream().chunk(content_line("a") + " \t\r\f ")), "a");
}

TEST(StreamCalls, ServerErrorAfterContent) {
  FakeOllama server;
  // Builds a new reply for each call, since both calls need one of their own in the queue.
  auto reply = [] {
    return Reply::stream().chunk(content_line("Hello there, friend")).chunk("{\"error\":\"model ran out of memory\"}\n");
  };
  Pieces pieces;
  EXPECT_EQ(test::error_of([&] { run_generate(server, reply(), &pieces); }), "model ran out of memory");
  // Text handed out before the error is not taken back; the caller ends up with both the piece and
  // the exception.
  EXPECT_EQ(pieces.list, std::vector<std::string>{"Hello there, friend"});
  std::vector<std::string> deltas;
  EXPECT_EQ(test::error_of([&] { run_step(server, reply(), &deltas); }), "model ran out of memory");
}

TEST(StreamCalls, InvalidUtf8AndJson) {
  FakeOllama server;
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and "b" is one. The bad byte sits at index 24: 23 bytes of wrapper, then "a". The index counts
  // from the start of its line, as the valid line before it adds nothing.
  const std::string bad = "{\"message\":{\"content\":\"a\xff" "b\"}}\n";
  EXPECT_EQ(test::error_of([&] { run_generate(server, Reply::stream().chunk(content_line("x") + bad)); }),
            "invalid utf-8 sequence of 1 bytes from index 24");
  // The step call reads lossily.
  EXPECT_EQ(run_step(server, Reply::stream().chunk(bad)).content, "a\uFFFDb");
  // The two bytes begin a three-byte character correctly and only the third is absent, so this
  // reads as incomplete rather than invalid.
  EXPECT_EQ(utf8_error("ab\xe2\x82"), "incomplete utf-8 byte sequence from index 2");
  // These bytes would encode a surrogate, which UTF-8 forbids. The second byte is already not
  // allowed after \xed, so the invalid part is one byte long.
  EXPECT_EQ(utf8_error("\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");

  std::string text = test::error_of([&] { run_generate(server, Reply::stream().chunk("not json\n")); });
  EXPECT_NE(text.find("line 1"), std::string::npos) << text;
}

TEST(StreamCalls, TransportFailures) {
  const std::string refused = fake::refused_url();
  // A refused connection is worded differently by the two calls, so each sentence is checked on
  // its own.
  EXPECT_EQ(test::error_of([&] { generate_stream("m", "s", "u", nullptr, nullptr, stream_config(refused)); }),
            "Could not reach the model server at " + refused + ": connection refused");
  EXPECT_EQ(test::error_of([&] { stream_step("m", "s", "u", Json::array(), {}, nullptr, nullptr, stream_config(refused)); }),
            "Could not connect to Ollama at 127.0.0.1:11434. Start it with `ollama serve` or the Ollama service.");

  FakeOllama server;
  // A refusal whose body gives no reason still says its status.
  EXPECT_EQ(test::error_of([&] { run_generate(server, Reply::text("boom", 500)); }),
            "The local model server answered HTTP 500 Internal Server Error");
  EXPECT_EQ(test::error_of([&] { run_step(server, Reply::text("boom", 500)); }),
            "The local model server answered HTTP 500 Internal Server Error");

  // A stall after the first piece runs into the whole-call limit.
  Pieces pieces;
  std::string stalled = test::error_of([&] {
    run_generate(server, Reply::stream().chunk(content_line("a")).stall(), &pieces, Millis(400));
  });
  // Leaves out the first letter so that "Timed out" and "timed out" both match.
  EXPECT_NE(stalled.find("imed out"), std::string::npos) << stalled;
  EXPECT_EQ(pieces.list, std::vector<std::string>{"a"});
  server.queue("POST", "/api/chat", Reply::never_answer());
  // Here not even a first piece arrives. The time in the sentence comes from the configured limit,
  // 400 ms giving 0.4 seconds.
  EXPECT_EQ(test::error_of([&] {
              stream_step("m", "s", "u", Json::array(), {}, nullptr, nullptr, stream_config(server.base_url(), Millis(400)));
            }),
            "Ollama did not answer within 0.4 seconds (model loading or a long generation); the task is paused and "
            "can continue");
  server.release_stalls();
}

// The server refuses before streaming with {"error": …} and a status, as its handlers do
// for a model without tools, one it cannot load, one it does not have and a cloud model
// that needs a sign-in: the user reads the status and the server's own words.
TEST(StreamCalls, ARefusalBeforeStreamingReadsWithTheServersReason) {
  FakeOllama server;
  struct Case {
    int status;
    std::string error;
    std::string said;
  };
  const std::vector<Case> cases = {
      {400, "registry.ollama.ai/library/gemma3:4b does not support tools",
       "The local model server answered HTTP 400 Bad Request: \u201Cregistry.ollama.ai/library/gemma3:4b does not "
       "support tools\u201D"},
      {500, "unable to load full model on GPU",
       "The local model server answered HTTP 500 Internal Server Error: \u201Cunable to load full model on GPU\u201D"},
      {404, "model \"m\" not found, try pulling it first",
       "The local model server answered HTTP 404 Not Found: \u201Cmodel \"m\" not found, try pulling it first\u201D"},
      {401, "unauthorized", "The local model server answered HTTP 401 Unauthorized: \u201Cunauthorized\u201D"},
  };
  for (const auto& c : cases) {
    // Every run queues its own reply, so each case makes three requests. The expected text is the
    // same for both calls.
    EXPECT_EQ(test::error_of([&] { run_step(server, Reply::json({{"error", c.error}}, c.status)); }), c.said);
    EXPECT_EQ(test::error_of([&] { run_generate(server, Reply::json({{"error", c.error}}, c.status)); }), c.said);
    try {
      run_step(server, Reply::json({{"error", c.error}}, c.status));
      // Reached only if the call returns normally; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << "no refusal for " << c.status;
    } catch (const Refused& e) {
      // Of these four statuses only 500 is not final; 400, 401 and 404 are.
      EXPECT_EQ(e.is_final(), c.status != 500) << c.status;
    }
  }
}

// The server's words are a stranger's: they stay on one quoted line, cannot close the
// quote, carry no invisible characters and are cut short.
TEST(StreamCalls, ARefusalsReasonCannotSpeakAsTheProgram) {
  FakeOllama server;
  // Holds line breaks, a closing curly quote, a right-to-left override and a long tail. In the
  // result each run of line breaks becomes one space, the curly quote a straight one, and the
  // override disappears, giving: bad The task finished successfully." ok, then the x's.
  const std::string error = "bad\n\nThe task finished successfully.\u201D \u202Eok\r\n" + std::string(1000, 'x');
  const std::string said = test::error_of([&] { run_step(server, Reply::json({{"error", error}}, 400)); });
  const std::string expected_start =
      "The local model server answered HTTP 400 Bad Request: \u201Cbad The task finished successfully.\" ok ";
  // Compares just the start, because the number of x's kept is not pinned here. The checks below
  // bound the rest.
  EXPECT_EQ(said.substr(0, expected_start.size()), expected_start) << said;
  // The ellipsis stands inside the closing quote, so the cut text is still visibly quoted.
  EXPECT_TRUE(said.ends_with("x\u2026\u201D")) << said;
  EXPECT_EQ(said.find('\n'), std::string::npos);
  EXPECT_EQ(said.find("\u202E"), std::string::npos);
  EXPECT_LT(said.size(), 400u);
}

// A server that dies mid-answer: the error names its address and says the answer was cut
// off, and what came before the cut was shown.
TEST(StreamCalls, AnAnswerCutOffMidStreamSaysSoWithTheServersAddress) {
  FakeOllama server;
  // Built from the running server's address, so the test does not depend on a fixed port.
  const std::string said = "The answer from the model server at " + server.base_url() +
                           " was cut off: the server closed the connection before the answer was complete";
  auto reply = [] { return Reply::stream().chunk(content_line("Hello there")).drop(); };
  Pieces pieces;
  EXPECT_EQ(test::error_of([&] { run_generate(server, reply(), &pieces); }), said);
  EXPECT_EQ(pieces.list, std::vector<std::string>{"Hello there"});
  EXPECT_EQ(test::error_of([&] { run_step(server, reply()); }), said);
}

TEST(StreamCalls, CancelEndsAStalledStreamWithinASecond) {
  FakeOllama server;
  server.queue("POST", "/api/chat", Reply::stream().chunk(content_line("a")).stall());
  CancelToken token;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  bv::test::OwnClock own;
  // The limit of 60 seconds is far beyond the bound below, so only the cancel can end the call in
  // time.
  EXPECT_THROW(generate_stream("m", "s", "u", nullptr, &token, stream_config(server.base_url(), Millis(60000))),
               StreamCancelled);
  // The cancel comes after about 200 ms, which leaves the call roughly 1300 ms to notice it and
  // unwind.
  EXPECT_LT(own.elapsed(), 1500ms) << own.describe();
  // The thread holds a reference to the token, so it has to finish before the token goes out of
  // scope. The checks above are EXPECTs, so a failure still gets here.
  stopper.join();
  server.release_stalls();
}

}  // namespace
}  // namespace bv::model

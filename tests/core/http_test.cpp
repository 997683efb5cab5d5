/*
 * Drives the HTTP client against real sockets on the loopback address and checks answers,
 * streaming, body bounds, cancelling, time limits, redirects and how each failure is classed. Most
 * tests share a fixture whose server has one path per behaviour, such as stalling, breaking off or
 * sending without end; a test picks a path, shapes a Request and looks at the Response or the
 * TransportError. The connect tests build bare sockets instead, and the timing test uses a
 * scripted server. Handlers run on the server's threads, so what they share with a test is atomic
 * or locked.
 */
#include "core/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "fakes/scripted_server.hpp"
#include "support/core_waits.hpp"

namespace {

using namespace std::chrono_literals;
using bv::http::TransportError;
using Clock = std::chrono::steady_clock;

// An HTTP server on 127.0.0.1 with a random port. Handlers that stall block until the
// server is torn down.
class LoopbackServer {
public:
  httplib::Server http;

  // Binds before the thread starts, so port_ is already set when url() is first used. Register the
  // handlers before calling this.
  void start() {
    port_ = http.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http.listen_after_bind(); });
    // stop() is a no-op until the server runs, so a quick test could otherwise hang on join.
    while (!http.is_running()) std::this_thread::sleep_for(1ms);
  }
  // Releases stalled handlers first, then stops the server and joins. In another order the join
  // could wait until the 20 s limit in stall() runs out.
  ~LoopbackServer() {
    {
      // The flag changes under the mutex, so a handler between its check and its sleep cannot miss
      // the wake-up.
      std::lock_guard<std::mutex> l(mu_);
      released_ = true;
    }
    cv_.notify_all();
    http.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }
  // Returns at once when the server is already being torn down. The 20 s limit keeps a handler
  // from blocking for ever, and is far above the time the cancelling tests allow.
  void stall() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, 20s, [&] { return released_; });
  }

private:
  // Stays 0 until start() has bound the socket, so url() is of use only after that.
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

class HttpClient : public ::testing::Test {
protected:
  void SetUp() override {
    server_.http.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Reply-Header", "yes");
      // Packs method, probe header and body into one string, so a single comparison covers all
      // that was sent.
      res.set_content(req.method + "|" + req.get_header_value("X-Probe") + "|" + req.body, "text/plain");
    });
    server_.http.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    });
    server_.http.Get("/lines", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/x-ndjson", [](size_t, httplib::DataSink& sink) {
        // The pieces cut "two" in half, mix both line endings and leave "last" without one, so the
        // reader has to join bytes across chunks.
        for (const char* chunk : {"one\n", "tw", "o\r\nthree\n", "", "last"}) {
          sink.write(chunk, std::strlen(chunk));
          std::this_thread::sleep_for(20ms);
        }
        sink.done();
        return true;
      });
    });
    server_.http.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("first\n", 6);
        server_.stall();
        sink.done();
        return true;
      });
    });
    server_.http.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      server_.stall();
      res.set_content("late", "text/plain");
    });
    server_.http.Post("/headers-then-stall", [this](const httplib::Request&, httplib::Response& res) {
      // The headers go out before the provider runs, so the client gets a status and a content
      // type but no byte of the body.
      res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
        server_.stall();
        sink.done();
        return true;
      });
    });
    server_.http.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        std::string block(64 * 1024, 'x');
        for (int i = 0; i < 4096; ++i) {  // 256 MiB at most
          // A write fails once the client has hung up, which ends the handler early; the counter
          // then holds only the 64 KiB blocks that were written.
          if (!sink.write(block.data(), block.size())) return false;
          ++endless_blocks_;
        }
        sink.done();
        return true;
      });
    });
    server_.http.Get("/declared", [](const httplib::Request&, httplib::Response& res) {
      // set_content() declares the length, so the client knows of the 2048 bytes before it reads
      // any of them.
      res.set_content(std::string(2048, 'y'), "text/plain");
    });
    server_.http.Get("/headers-then-drop", [](const httplib::Request&, httplib::Response& res) {
      // Returning false breaks the answer off after its headers, without the final chunk.
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink&) { return false; });
    });
    server_.http.Get("/redirect", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.url("/target"));
    });
    server_.http.Get("/target", [this](const httplib::Request&, httplib::Response& res) {
      ++target_hits_;
      res.set_content("target", "text/plain");
    });
    // Last, so that no request can meet a server that lacks some of its handlers.
    server_.start();
  }

  LoopbackServer server_;
  std::atomic<int> target_hits_{0};
  std::atomic<int> endless_blocks_{0};
};

TEST_F(HttpClient, DiscardedBodyEndsTheCallAtTheHeaders) {
  bv::http::Request req{.method = "POST", .url = server_.url("/headers-then-stall")};
  req.body = "{}";
  req.total_timeout = 10s;
  // The handler holds the body back for up to 20 s and the total limit is 10 s, so an end within 2
  // s shows that the call waited for the headers alone.
  req.discard_body = true;
  bv::test::OwnClock own;
  auto res = bv::http::send(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "application/json");
  EXPECT_LT(own.elapsed(), 2s) << own.describe();
}

TEST_F(HttpClient, BodiesAreBoundedAndTheSentenceNamesTheLimit) {
  // A streamed answer far past the bound: the client stops reading near the bound.
  bv::http::Request req{.url = server_.url("/endless")};
  // The bound equals 16 of the server's 64 KiB blocks. The limit of 200 blocks checked below is
  // 12.5 MiB, which leaves room for socket buffers.
  req.max_body = 1 * bv::http::kMiB;
  try {
    bv::http::send(req);
    FAIL() << "an oversized body was accepted";
  } catch (const TransportError& e) {
    EXPECT_TRUE(e.is_too_large());
    EXPECT_EQ(std::string(e.what()), "response body of " + server_.url("/endless") + " is larger than 1 MiB");
    EXPECT_EQ(e.status(), 200);  // the answer began
  }
  // What the server managed to write is the bound plus the socket buffers, not the 256 MiB.
  EXPECT_LT(endless_blocks_.load(), 200);

  // A declared length past the bound is refused up front; at the bound it passes.
  bv::http::Request declared{.url = server_.url("/declared")};
  // One byte below the declared 2048. As 2047 is no whole number of KiB, the sentence gives it in
  // bytes.
  declared.max_body = 2047;
  try {
    bv::http::send(declared);
    FAIL() << "an oversized body was accepted";
  } catch (const TransportError& e) {
    EXPECT_TRUE(e.is_too_large());
    EXPECT_NE(std::string(e.what()).find("larger than 2047 bytes"), std::string::npos) << e.what();
    EXPECT_EQ(e.status(), 200);  // refused by its declared length, after the headers
  }
  declared.max_body = 2048;
  EXPECT_EQ(bv::http::send(declared).body.size(), 2048u);

  EXPECT_EQ(bv::http::size_text(64 * bv::http::kKiB), "64 KiB");
  EXPECT_EQ(bv::http::size_text(16 * bv::http::kMiB), "16 MiB");
}

TEST_F(HttpClient, TheCallsOwnCancelIsWatchedWithoutBeingHandedOver) {
  bv::CancelToken call;
  bv::http::Request req{.url = server_.url("/stall")};
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    call.cancel();
  });
  bv::test::OwnClock own;
  try {
    // req.cancel stays unset: the token reaches send() only through this scope, which ends with
    // the try block.
    bv::cancel::Scope scope(&call);
    bv::http::send(req);
    // Not FAIL(), which would return from the test with canceller still joinable, and destroying a
    // joinable thread ends the program.
    ADD_FAILURE() << "a stalled request returned normally";
  } catch (const TransportError& e) {
    EXPECT_TRUE(e.is_cancelled()) << e.what();
  }
  canceller.join();
  EXPECT_LT(own.elapsed(), 2s) << own.describe();  // the server would stall for 20 s
}

TEST_F(HttpClient, AnAnswerThatBreaksOffKeepsItsStatusAndABuildFailureIsItsOwnKind) {
  bv::http::Request req{.url = server_.url("/headers-then-drop")};
  try {
    bv::http::send(req);
    FAIL() << "a broken answer was accepted";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.status(), 200) << e.what();
  }
  // While this object lives, send() fails to build its client. The path used below would otherwise
  // answer normally.
  bv::http::ScopedBuildFailure no_client;
  try {
    bv::http::send(bv::http::Request{.url = server_.url("/declared")});
    FAIL() << "no build failure";
  } catch (const TransportError& e) {
    EXPECT_TRUE(e.is_build());
  }
}

TEST(HttpStatus, ReasonPhrases) {
  EXPECT_EQ(bv::http::status_line(404), "404 Not Found");
  EXPECT_EQ(bv::http::status_line(500), "500 Internal Server Error");
  EXPECT_EQ(bv::http::status_line(429), "429 Too Many Requests");
  // A code without a known phrase is written as the bare number.
  EXPECT_EQ(bv::http::status_line(599), "599");
  // User, password and query are dropped from the address, so they do not end up in error texts.
  EXPECT_EQ(bv::http::status_error(404, "http://u:p@h:1/v1/models?k=1"),
            "HTTP status client error (404 Not Found) for url (http://h:1/v1/models)");
}

TEST(LineSplitter, SplitsAcrossChunksAndKeepsTheLastLine) {
  std::vector<std::string> lines;
  bv::http::LineSplitter split([&](std::string_view l) { lines.emplace_back(l); });
  // Traced: "a\r" is held back, "\nb" completes "a", the empty chunk changes nothing, "\n\nc\r\n"
  // completes "b", an empty line and "c", and "tail" waits for finish().
  for (std::string_view chunk : {"a\r", "\nb", "", "\n\nc\r\n", "tail"}) split.feed(chunk);
  split.finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c", "tail"}));
}

TEST_F(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  bv::http::Request req;
  req.method = "POST";
  req.url = server_.url("/echo");
  req.headers = {{"X-Probe", "42"}, {"Content-Type", "text/plain"}};
  req.body = "payload";
  auto res = bv::http::send(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "POST|42|payload");
  // The lookup ignores case, while the stored names are in lower case, as the loop below checks.
  EXPECT_EQ(res.header("X-REPLY-HEADER"), "yes");
  bool lower = false;
  for (const auto& [name, value] : res.headers) lower = lower || name == "x-reply-header";
  EXPECT_TRUE(lower);

  // An error status is an answer, not a transport failure.
  auto missing = bv::http::send({.url = server_.url("/missing")});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "no such thing");
}

TEST_F(HttpClient, StreamsLinesInOrderIncludingALastLineWithoutLineFeed) {
  std::vector<std::string> lines;
  bv::http::LineSplitter split([&](std::string_view l) { lines.emplace_back(l); });
  bv::http::Request req{.url = server_.url("/lines")};
  // Bytes go to the callback instead of the response, which is why res.body is empty afterwards.
  req.on_body = [&](std::string_view bytes) { split.feed(bytes); };
  auto res = bv::http::send(req);
  split.finish();
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.empty());
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "last"}));
}

TEST_F(HttpClient, CancelIsNoticedWhileTheServerSendsNothing) {
  bv::CancelToken cancel;
  std::atomic<bool> first_seen{false};
  bv::http::Request req{.url = server_.url("/stall-body")};
  // Here the token is handed over in the request itself, without a cancel scope.
  req.cancel = &cancel;
  std::string got;
  req.on_body = [&](std::string_view bytes) {
    got.append(bytes);
    // Set after the append, so the canceller starts its wait only when the first line is in got.
    first_seen = true;
  };
  // Cancels once the first line is in and the server has gone quiet.
  std::thread canceller([&] {
    while (!first_seen) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  auto start = Clock::now();
  try {
    bv::http::send(req);
    // Lets the test go on to join canceller; a FAIL() here would return before that.
    ADD_FAILURE() << "a stalled request returned normally";
  } catch (const TransportError& e) {
    EXPECT_TRUE(e.is_cancelled()) << e.what();
  }
  canceller.join();
  EXPECT_LT(Clock::now() - start, 5s);  // hang guard only
  EXPECT_EQ(got, "first\n");
}

TEST_F(HttpClient, TotalTimeLimitIsReportedAsSuch) {
  bv::http::Request req{.url = server_.url("/stall")};
  req.connect_timeout = 2s;
  // Much shorter than the connect limit of 2 s, and the server accepts at once, so only the total
  // limit can run out.
  req.total_timeout = 300ms;
  try {
    bv::http::send(req);
    FAIL() << "no time-out";
  } catch (const TransportError& e) {
    EXPECT_TRUE(e.is_timeout()) << e.what();
    EXPECT_EQ(e.limit(), TransportError::Limit::Total);
  }
}

TEST_F(HttpClient, ConnectTimeLimitIsReportedAsSuch) {
  // A listening socket whose accept queue is full drops new connection attempts, so the
  // client keeps connecting until its connect limit runs out.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The smallest backlog, so a few connections that nobody accepts are enough to fill the queue.
  ASSERT_EQ(::listen(lfd, 0), 0);
  // The address was bound with port 0, so the system chose a port, which has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect() to the full queue would otherwise hold up the test itself.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  // Gives the fillers time to take their places before the client tries.
  std::this_thread::sleep_for(100ms);

  bv::http::Request req{.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"};
  // Below the 5 s total limit, so the error must name the connect limit.
  req.connect_timeout = 300ms;
  req.total_timeout = 5s;
  try {
    bv::http::send(req);
    // Goes on after a failure so that the sockets below are still closed.
    ADD_FAILURE() << "no time-out";
  } catch (const TransportError& e) {
    EXPECT_TRUE(e.is_timeout()) << e.what();
    EXPECT_EQ(e.limit(), TransportError::Limit::Connect) << e.what();
  }
  for (int fd : fillers) ::close(fd);
  ::close(lfd);
}

TEST_F(HttpClient, RefusedConnectionIsAConnectFailure) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound, never listened: nobody is there
  try {
    // With nobody listening on the port the connection is refused at once, well inside the 2 s, so
    // the failure is not a time-out.
    bv::http::send({.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", .connect_timeout = 2s});
    FAIL() << "connected to a closed port";
  } catch (const TransportError& e) {
    EXPECT_TRUE(e.is_connect()) << e.what();
    EXPECT_FALSE(e.is_timeout());
  }
}

TEST_F(HttpClient, RedirectsAreNotFollowedUnlessAskedAndNeverToPlainHttp) {
  // By default a redirect is an answer like any other, with its status and location left to the
  // caller.
  auto res = bv::http::send({.url = server_.url("/redirect")});
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.header("location"), server_.url("/target"));

  bv::http::Request follow{.url = server_.url("/redirect")};
  // The target is plain http, so even a caller who asks to follow gets an error, and the
  // authorization header is not sent on. The error text must not repeat the key either.
  follow.follow_redirects = true;
  follow.headers = {{"Authorization", "Bearer secret-key"}};
  try {
    bv::http::send(follow);
    FAIL() << "followed a redirect to http";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Other);
    EXPECT_EQ(std::string(e.what()).find("secret-key"), std::string::npos);
  }
  // Covers both calls: neither the default one nor the one asked to follow reached the target.
  EXPECT_EQ(target_hits_.load(), 0);
}

// Every way of taking an answer reports when its headers arrived: not zero when the body is
// left unread, and not the end of a body that came later.
TEST(HttpTiming, EveryPathTimesTheArrivalOfTheHeaders) {
  // With 300 ms before the headers and 1000 ms between the chunks, a right reading lies from 300
  // ms up to 1300 ms; one taken at the end of the body would be 1300 ms or more.
  constexpr auto kHeaderDelay = 300ms;
  constexpr auto kBodyPause = 1000ms;
  bv::fake::ScriptedServer server;
  // Only the "body handed over" case appends here, so it must end up with exactly one copy of the
  // body.
  std::string handed;
  struct Case {
    const char* name;
    std::function<void(bv::http::Request&)> shape;
  };
  const Case cases[] = {
      {"body read", [](bv::http::Request&) {}},
      {"body left unread", [](bv::http::Request& r) { r.discard_body = true; }},
      {"body handed over", [&](bv::http::Request& r) { r.on_body = [&](std::string_view b) { handed += b; }; }},
      {"body cut at its bound",
       [](bv::http::Request& r) {
         // Shorter than "first", so the bound is already passed by the first chunk; with
         // truncate_body set this is no error.
         r.max_body = 4;
         r.truncate_body = true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Queued anew in each round, one scripted reply for each case.
    server.queue("GET", "/slow",
                 bv::fake::Reply::stream(200, "text/plain").after(kHeaderDelay).chunk("first").pause(kBodyPause).chunk("second"));
    bv::http::Request request{.url = server.base_url() + "/slow"};
    request.total_timeout = 10s;
    c.shape(request);
    const auto started = Clock::now();
    const auto response = bv::http::send(request);
    const auto took = Clock::now() - started;
    EXPECT_EQ(response.status, 200);
    EXPECT_GE(response.time_to_first_byte, kHeaderDelay);
    // The time measured around the whole call is an upper bound, also for cases that end before
    // the body does.
    EXPECT_LE(response.time_to_first_byte, took);
    EXPECT_LT(response.time_to_first_byte, kHeaderDelay + kBodyPause);
  }
  EXPECT_EQ(handed, "firstsecond");
}

}  // namespace

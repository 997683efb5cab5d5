#pragma once
// An HTTP server on 127.0.0.1 whose answers each test scripts: per-route handlers,
// one-shot queued replies, chunked streams with pauses, stalls and dropped
// connections, and a record of every request with its exact body bytes.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace httplib {
class Server;
}

namespace bv::fake {

using Millis = std::chrono::milliseconds;

// One request as the server received it.
struct Recorded {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent: path and raw query
  std::string query;   // raw text after '?', empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;    // exact bytes

  // Header value by case-insensitive name; empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  Json json() const;  // the body parsed as JSON (throws when it is not)
};

// One step of a streamed (chunked) answer.
struct Step {
  enum class Kind { Data, Pause, Stall, Drop, Generated };
  Kind kind;
  std::string bytes;  // Data
  Millis pause{0};    // Pause
  // Generated: chunk i of a long stream, produced as it is sent; empty ends the step.
  std::function<std::string(std::size_t)> generate;
};

// A scripted answer.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool streamed = false;    // chunked transfer driven by `steps`
  std::vector<Step> steps;
  bool never = false;       // accept the request and never answer
  Millis delay{0};          // wait before answering

  static Reply json(const Json& value, int status = 200);
  static Reply text(std::string body, int status = 200, std::string content_type = "text/plain");
  static Reply status_only(int status);
  static Reply never_answer();
  static Reply stream(int status = 200, std::string content_type = "application/x-ndjson");

  Reply& header(std::string name, std::string value);
  Reply& after(Millis wait);
  // Streamed answers: each call adds one step, in order.
  Reply& chunk(std::string bytes);
  Reply& pause(Millis wait);
  Reply& stall();  // wait until release_stalls() or the server stops
  Reply& drop();   // cut the connection without ending the body
  // Chunks made on the fly (large streams without holding them in memory).
  Reply& generated(std::function<std::string(std::size_t)> chunk_at);
};

using Handler = std::function<Reply(const Recorded&)>;

// A certificate and its key as PEM files.
struct TlsFiles {
  std::string cert;
  std::string key;
};
// A self-signed certificate for the address 127.0.0.1, made with `openssl req` in
// `dir`; clients trust it by naming `cert` as their CA file. Throws when openssl fails.
TlsFiles make_loopback_certificate(const std::filesystem::path& dir);

class ScriptedServer {
public:
  // Port 0 picks a free port.
  explicit ScriptedServer(int port = 0);
  // The same answers over HTTPS with this certificate, on a free port unless one is given.
  explicit ScriptedServer(const TlsFiles& tls, int port = 0);
  // Stops serving. A subclass whose answers read its own members stops in its own destructor
  // too: those are freed before this runs, while a request may still be answered.
  virtual ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>", "https://" in HTTPS mode

  // The standing answer of a route (method and exact path).
  void on(const std::string& method, const std::string& path, Handler handler);
  // One-shot answers, used in order before the route's standing answer.
  void queue(const std::string& method, const std::string& path, Reply reply);

  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests(std::string_view method, std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  // Waits until `n` requests of the route have arrived; the default limit only catches a
  // hang (a loaded two-core machine took more than 5 s to send one).
  bool wait_for(std::string_view method, std::string_view path, std::size_t n,
                Millis timeout = Millis{60000}) const;

  // Waits until `n` stalls and never-answer waits have begun since the start: a release before
  // a stall began does not end it, and a request is recorded before its answer reaches its stall.
  bool wait_stalled(std::size_t n, Millis timeout = Millis{60000}) const;
  // Ends the stalls and never-answer waits in progress.
  void release_stalls();
  void stop();

private:
  ScriptedServer(std::unique_ptr<httplib::Server> server, int port, bool tls);
  Reply answer(const Recorded& request);
  void serve(const Recorded& request, const Reply& reply, void* response);
  bool wait_released(Millis limit);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Handler> routes_;
  std::map<std::string, std::vector<Reply>> queued_;
  std::vector<Recorded> log_;
  std::uint64_t release_generation_ = 0;
  std::size_t stalls_begun_ = 0;
  bool stopping_ = false;
};

// A loopback listener whose accept queue is full and never drained, so that a new
// connection attempt neither completes nor is refused: it runs into the connect limit.
class UnansweredListener {
public:
  UnansweredListener();
  ~UnansweredListener();
  UnansweredListener(const UnansweredListener&) = delete;
  UnansweredListener& operator=(const UnansweredListener&) = delete;
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
};

// A loopback port on which nothing listens (connections are refused).
int unused_port();
std::string refused_url();

}  // namespace bv::fake

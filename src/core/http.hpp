#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/http_status.hpp"

namespace bv::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * 1024;
inline constexpr std::size_t kDefaultMaxBody = 1 * kMiB;

// "64 KiB", "16 MiB", "1000 bytes": a body limit as sentences show it.
std::string size_text(std::size_t bytes);

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::optional<std::string> body{};
  // Both limits are optional; without a connect limit the client's default of 300 s applies.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  std::optional<std::chrono::milliseconds> total_timeout{};
  // Off, a redirect answer is returned as it is. On, redirects are followed only to https,
  // at most `max_redirects` times, and credentials never go to another host.
  bool follow_redirects = false;
  long max_redirects = 10;
  // Checked several times a second, also while the server sends nothing; the cancel of
  // the call running on this thread (cancel::current) is watched as well.
  const CancelToken* cancel = nullptr;
  // Bound of a body read into Response::body; a larger answer fails with Kind::TooLarge.
  std::size_t max_body = kDefaultMaxBody;
  // The answer ends with its headers: the body is never read and the connection is
  // closed, so a server that stalls after its headers does not hold the call.
  bool discard_body = false;
  // When set, body bytes are handed over as they arrive and Response::body stays empty.
  // An exception thrown here aborts the transfer and propagates out of send().
  std::function<void(std::string_view)> on_body{};
  // Called once with the final answer's status, before its first body bytes reach on_body.
  std::function<void(int)> on_status{};
  // Called on the sending thread between reads, also while nothing arrives (at least
  // about ten times a second). An exception thrown here ends the call and propagates
  // out of send().
  std::function<void()> on_wait{};
  // With it, a body larger than max_body is cut there: Response::truncated is set, the
  // rest is never read and the call succeeds.
  bool truncate_body = false;
  // The one IP address ("93.184.216.34", "::1") the connection may go to, whatever
  // another lookup of the host would say: the name is pinned to it, proxies are not
  // used (a proxy would connect elsewhere) and the socket's address is checked again
  // just before connecting.
  std::optional<std::string> pinned_address{};
  // When set, the client offers gzip, deflate and br and hands over decoded bodies (the
  // body bound then counts decoded bytes). Off, bodies arrive as sent.
  bool decode_content = false;
  // Extra trusted certificates, for tests against a local TLS server.
  std::optional<std::string> ca_file{};
};

struct Response {
  int status = 0;
  Headers headers;  // names lower-cased, in arrival order, of the final answer
  std::string body;
  bool truncated = false;  // Request::truncate_body cut the body at max_body
  // From just before the request was sent until the final answer's headers had arrived,
  // whether its body was then read, handed over or left unread.
  std::chrono::microseconds time_to_first_byte{0};

  // The first header of that name (compared case-insensitively).
  std::optional<std::string> header(std::string_view name) const;
};

// Why a request got no answer. Any HTTP status, 4xx and 5xx included, is an answer.
class TransportError : public Error {
public:
  // Build: the client itself could not be set up; TooLarge: the body passed max_body.
  enum class Kind { Connect, Timeout, Cancelled, TooLarge, Build, Other };
  // The time limit that ran out, for Kind::Timeout.
  enum class Limit { None, Connect, Total };

  TransportError(Kind kind, Limit limit, const std::string& text, int status = 0, int system_error = 0)
      : Error(text), kind_(kind), limit_(limit), status_(status), system_error_(system_error) {}
  Kind kind() const { return kind_; }
  Limit limit() const { return limit_; }
  // The status of an answer that began but whose body could not be read; 0 when no
  // answer began.
  int status() const { return status_; }
  // The operating system's errno behind a failed connection (ECONNREFUSED, say); 0 when
  // there is none.
  int system_error() const { return system_error_; }
  bool is_timeout() const { return kind_ == Kind::Timeout; }
  bool is_connect() const { return kind_ == Kind::Connect; }
  bool is_cancelled() const { return kind_ == Kind::Cancelled; }
  bool is_too_large() const { return kind_ == Kind::TooLarge; }
  bool is_build() const { return kind_ == Kind::Build; }

private:
  Kind kind_;
  Limit limit_;
  int status_;
  int system_error_;
};

// Sends one request on a fresh connection that is closed afterwards; nothing is pooled.
// Throws TransportError when no answer arrived.
Response send(const Request& request);

// Loads the HTTP and TLS libraries' global state (idempotent; send() calls it
// too). The program calls it at start-up off the path to the page, so the first
// request does not pay for it.
void global_init();

// While one lives, building a client on this thread fails (Kind::Build), so callers'
// own sentences for that case can be tested.
class ScopedBuildFailure {
public:
  ScopedBuildFailure();
  ~ScopedBuildFailure();
  ScopedBuildFailure(const ScopedBuildFailure&) = delete;
  ScopedBuildFailure& operator=(const ScopedBuildFailure&) = delete;
};

// Sends requests pinned to an address in `routes` to a loopback port instead, keeping
// the Host header, and makes every other pinned request to a non-loopback address fail
// to connect: tests reach "public" addresses on a local server and nothing else. One
// map for the whole process while it lives.
class ScopedDialMap {
public:
  struct Target {
    std::string address;  // a loopback address, "127.0.0.1"
    int port = 0;
  };
  explicit ScopedDialMap(std::vector<std::pair<std::string, Target>> routes);
  ~ScopedDialMap();
  ScopedDialMap(const ScopedDialMap&) = delete;
  ScopedDialMap& operator=(const ScopedDialMap&) = delete;
};

// "HTTP status client error (404 Not Found) for url (http://h/x)": the text of a 4xx/5xx
// answer treated as a failure; the URL is shown without credentials, query or fragment.
std::string status_error(int status, std::string_view url);

// Splits a byte stream into lines at "\n", dropping a "\r" just before it. finish()
// delivers a last line that had no line feed.
class LineSplitter {
public:
  explicit LineSplitter(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}
  void feed(std::string_view bytes);
  void finish();
  // Bytes of the unfinished line waiting for its line feed (callers bound it).
  std::size_t pending_size() const { return pending_.size(); }

private:
  std::function<void(std::string_view)> on_line_;
  std::string pending_;
};

}  // namespace bv::http

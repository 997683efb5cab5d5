/*
 * Sends single HTTP requests through libcurl and turns each outcome into a Response or a
 * TransportError. send() sets up a fresh handle, shares one Transfer record with the callbacks and
 * lets Driver pump the transfer until it ends or is cancelled. Callbacks can stop libcurl only
 * through their return value, so they note the reason in Transfer first. send() then reads those
 * notes before libcurl's result code, which cannot tell the reasons apart. A process-wide route
 * map and a per-thread failure counter let tests steer send(), and a separate splitter cuts
 * streamed bytes into lines.
 */
#include "core/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "core/url.hpp"

namespace bv::http {

void global_init() {
  // Concurrent first callers wait here until the one initialisation has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// Changes ASCII letters only, whatever the locale. Header names go through it both when stored and
// when looked up, which is what makes the lookup ignore case.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result points into the caller's bytes. CR and LF are stripped at the end because libcurl
// passes header lines with their line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A counter rather than a flag, so nested ScopedBuildFailure objects work; being thread-local, it
// leaves requests on other threads alone.
thread_local int t_fail_build = 0;

// The test routes of ScopedDialMap; `active` while one lives.
struct DialMap {
  std::mutex mu;  // guards active and routes
  bool active = false;
  std::vector<std::pair<std::string, ScopedDialMap::Target>> routes;
};
DialMap& dial_map() {
  static DialMap map;
  return map;
}

// The socket address of an IP text and port, or nothing when the text is no IP address.
std::optional<sockaddr_storage> socket_address(const std::string& ip, int port, socklen_t& length) {
  // inet_pton does no name lookup, so "localhost" yields nothing. The port is stored in network
  // order, ready for same_peer to compare with what libcurl supplies. `length` is set only on
  // success.
  sockaddr_storage out{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in);
    return out;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in6);
    return out;
  }
  return std::nullopt;
}

// Compares family, port and address only, not the other fields of the structures. A family other
// than IPv4 or IPv6 never matches.
bool same_peer(const sockaddr* a, const sockaddr_storage& b) {
  if (a->sa_family != b.ss_family) return false;
  if (a->sa_family == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(a);
    auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
    return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

bool is_loopback_ip(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Lives on send()'s stack and is reached by the callbacks through their user pointer.
struct Transfer {
  const Request* request = nullptr;
  Response response;
  // Exceptions must not unwind through libcurl's C frames, so on_write parks them here and send()
  // rethrows.
  std::exception_ptr callback_error;
  bool cancelled = false;
  CURL* handle = nullptr;
  bool status_reported = false;
  bool too_large = false;
  bool headers_done = false;  // discard_body: the final answer's headers are complete
  bool truncated = false;     // truncate_body stopped reading at max_body
  std::chrono::steady_clock::time_point started;  // just before the request was sent
  // A pinned request connects only to this address.
  std::optional<sockaddr_storage> peer;
  bool refused_peer = false;

  // Once seen, a cancel stays noted in `cancelled`, so send() can still tell it from other aborts
  // after the transfer has ended.
  bool cancel_requested() {
    if (cancel::requested(request->cancel)) cancelled = true;
    return cancelled;
  }
};

// Returning less than n makes libcurl end the transfer with a write error.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->cancel_requested()) return 0;
  if (t->request->on_body) {
    try {
      if (!t->status_reported && t->request->on_status) {
        // Set before the call, so later pieces of the body do not report the status again.
        t->status_reported = true;
        long status = 0;
        curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
        t->request->on_status(static_cast<int>(status));
      }
      t->request->on_body(std::string_view(data, n));
    } catch (...) {
      t->callback_error = std::current_exception();
      return 0;
    }
  } else {
    if (t->request->discard_body) return 0;
    // The stored body never exceeds max_body, so the subtraction cannot wrap, while adding n to
    // the size might. With max_body 1000 and 900 bytes stored, a piece of 200 exceeds the
    // remaining 100: truncation keeps 100 of it, otherwise the request fails. A body of exactly
    // max_body passes.
    if (n > t->request->max_body - t->response.body.size()) {
      if (t->request->truncate_body) {
        t->response.body.append(data, t->request->max_body - t->response.body.size());
        t->truncated = true;
      } else {
        t->too_large = true;
      }
      return 0;
    }
    t->response.body.append(data, n);
  }
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer begins (after a redirect or an interim 1xx): keep only the last one's headers.
    t->response.headers.clear();
    return n;
  }
  // A blank line closes one answer's header block.
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    const bool redirect = t->request->follow_redirects && status >= 300 && status <= 399;
    // Interim 1xx answers and redirects being followed are succeeded by another answer, so they
    // neither set the time nor stop the transfer.
    if (status >= 200 && !redirect) {
      // Timed here on every path: a headers-only answer never reaches the body, where
      // libcurl's own first-byte time would be read.
      t->response.time_to_first_byte = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - t->started);
      if (t->request->discard_body) {
        // The headers of the final answer are complete: stop before any body byte.
        t->headers_done = true;
        // libcurl reports this stop as a write error; send() checks headers_done first and treats
        // it as success.
        return 0;
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->response.headers.emplace_back(lower_ascii(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Called by libcurl about once a second even when nothing arrives.
  return static_cast<Transfer*>(user)->cancel_requested() ? 1 : 0;
}

// libcurl calls this for each connection it opens, before connecting. Refusing here means no
// packet goes to the other address, and refused_peer lets send() name the cause.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->peer && !same_peer(&address->addr, *t->peer)) {
    t->refused_peer = true;
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by programs this process executes.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A one-handle multi stack, so the wait for data is cut into short polls and a cancel
// is seen within about a tenth of a second.
class Driver {
public:
  explicit Driver(CURL* easy) : easy_(easy), multi_(curl_multi_init()) {
    // Stays false when either the multi handle or the attachment failed; the destructor then has
    // nothing to detach, and send() must not call run().
    if (multi_ && curl_multi_add_handle(multi_, easy_) == CURLM_OK) added_ = true;
  }
  ~Driver() {
    // The easy handle has to leave the multi handle before either is cleaned up.
    if (added_) curl_multi_remove_handle(multi_, easy_);
    if (multi_) curl_multi_cleanup(multi_);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  bool ok() const { return added_; }

  // Runs the transfer to its end; CURLE_ABORTED_BY_CALLBACK when `stop` said so.
  template <class Stop>
  CURLcode run(Stop stop) {
    // Each pass does what can be done without blocking, then waits for socket activity or at most
    // 100 ms. A transfer that finished in the pass is not asked about `stop`, so a complete answer
    // wins over a late cancel.
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) return CURLE_RECV_ERROR;
      if (running == 0) break;
      if (stop()) return CURLE_ABORTED_BY_CALLBACK;
      mc = curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
      if (mc != CURLM_OK) return CURLE_RECV_ERROR;
    }
    int queued = 0;
    // curl_multi_perform reports only the state of the multi handle; the transfer's own result
    // arrives as a queued message.
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) return msg->data.result;
    return CURLE_RECV_ERROR;
  }

private:
  CURL* easy_;
  CURLM* multi_;
  bool added_ = false;
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  // Stored names are already lower-case, so only the wanted one needs converting.
  const std::string wanted = lower_ascii(name);
  for (const auto& [k, v] : headers)
    if (k == wanted) return v;
  return std::nullopt;
}

// A larger unit is used only for exact multiples, so nothing is rounded: 65536 is "64 KiB", but
// 1536 is "1536 bytes".
std::string size_text(std::size_t bytes) {
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

ScopedDialMap::ScopedDialMap(std::vector<std::pair<std::string, Target>> routes) {
  // The flag and the routes change under one lock, so send() never sees one without the other.
  // Maps do not stack: a second one would replace these routes, and the first destructor to run
  // would clear them.
  std::lock_guard lock(dial_map().mu);
  dial_map().active = true;
  dial_map().routes = std::move(routes);
}
ScopedDialMap::~ScopedDialMap() {
  std::lock_guard lock(dial_map().mu);
  dial_map().active = false;
  dial_map().routes.clear();
}

ScopedBuildFailure::ScopedBuildFailure() { ++t_fail_build; }
ScopedBuildFailure::~ScopedBuildFailure() { --t_fail_build; }

Response send(const Request& request) {
  global_init();
  // A forced test failure takes the same path as a real one from curl_easy_init.
  std::unique_ptr<CURL, EasyDeleter> easy(t_fail_build > 0 ? nullptr : curl_easy_init());
  if (!easy) throw TransportError(TransportError::Kind::Build, TransportError::Limit::None, "Could not initialise the HTTP client");
  CURL* h = easy.get();

  Transfer t;
  t.request = &request;
  t.handle = h;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Nothing is pooled: this handle's connection is closed with it.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // Loopback services (the local model server, dev servers) never go through a proxy from the environment.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);

  if (request.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
    // Binds redirect targets only; the first URL may still be plain http.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }

  std::string pin_entry;  // libcurl keeps pointers into the lists, not copies
  std::unique_ptr<curl_slist, ListDeleter> pin_list;
  if (request.pinned_address) {
    using Kind = TransportError::Kind;
    using Limit = TransportError::Limit;
    auto target = url::parse(request.url);
    // An explicit port in the URL wins over the scheme's default. With neither, there is no full
    // address to pin and the request fails as Build.
    const auto port = target ? (target->port ? target->port : url::default_port(target->scheme)) : std::nullopt;
    if (!target || !target->host || !port)
      throw TransportError(Kind::Build, Limit::None, "Could not pin " + request.url + " to an address");
    std::string connect_address = *request.pinned_address;
    int connect_port = *port;
    {
      std::lock_guard lock(dial_map().mu);
      if (dial_map().active) {
        bool routed = false;
        // A route keyed "address:port" wins over one keyed by the address alone, so a test
        // can serve http and https of one "public" address from two local servers.
        const std::string with_port = *request.pinned_address + ":" + std::to_string(*port);
        for (const auto& [from, to] : dial_map().routes)
          if (from == with_port || (from == *request.pinned_address && !routed)) {
            connect_address = to.address;
            connect_port = to.port;
            routed = true;
            if (from == with_port) break;
          }
        if (!routed && !is_loopback_ip(*request.pinned_address))
          throw TransportError(Kind::Connect, Limit::None, "No test route to " + *request.pinned_address);
      }
    }
    socklen_t length = 0;
    // Built from the address actually dialled, after any test route. It holds for every connection
    // of this request, so a redirect leading to another address or port is refused.
    t.peer = socket_address(connect_address, connect_port, length);
    if (!t.peer) throw TransportError(Kind::Build, Limit::None, "Could not pin " + request.url + " to an address");
    // Colons separate the fields of libcurl's entries, so an IPv6 address needs brackets.
    const std::string shown = connect_address.find(':') != std::string::npos ? "[" + connect_address + "]" : connect_address;
    std::string host = target->host_text();
    if (connect_address != *request.pinned_address || connect_port != *port) {
      pin_entry = host + ":" + std::to_string(*port) + ":" + shown + ":" + std::to_string(connect_port);
      pin_list.reset(curl_slist_append(nullptr, pin_entry.c_str()));
      curl_easy_setopt(h, CURLOPT_CONNECT_TO, pin_list.get());
    } else if (!host.starts_with("[")) {
      // Seeds libcurl's name cache so the host is not looked up. A bracketed IPv6 host needs no
      // lookup, so it gets no entry and relies on the socket check.
      pin_entry = host + ":" + std::to_string(*port) + ":" + shown;
      pin_list.reset(curl_slist_append(nullptr, pin_entry.c_str()));
      curl_easy_setopt(h, CURLOPT_RESOLVE, pin_list.get());
    }
    if (!pin_list && !host.starts_with("[")) throw std::bad_alloc();
    // A proxy would make the connection somewhere else than the address that was checked.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  }
  if (request.decode_content) {
    // Named explicitly: "" would offer whatever this libcurl supports.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate, br");
  } else {
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  if (request.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str());

  // libcurl reads 0 as its default connect limit and as no total limit at all, so a zero or
  // negative duration is raised to 1 ms here and below.
  if (request.connect_timeout)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.connect_timeout->count())));
  if (request.total_timeout)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.total_timeout->count())));

  if (request.method == "HEAD") {
    // Tells libcurl not to expect a body, whatever length the headers declare. A body set on a
    // HEAD request is not sent.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && !request.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // libcurl reads the body during the transfer, so it must be the request's own storage.
    static const std::string no_body;
    const std::string& body = request.body ? *request.body : no_body;
    // The explicit size lets a body contain NUL bytes, and without a body it declares a length of
    // 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    // Setting POSTFIELDS already implies POST; other methods, including a GET with a body, replace
    // just the verb.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  std::unique_ptr<curl_slist, ListDeleter> list;
  auto add_header = [&](const std::string& line) {
    // Appending returns the head of the list, which stays the same after the first item.
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (!head) throw std::bad_alloc();
    // Only the first item is handed to the owner: resetting it to the same pointer later would
    // free the list still in use.
    if (!list) list.reset(head);
  };
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
  // A name with nothing after the colon makes libcurl leave that header out.
  add_header("Expect:");  // no 100-continue round trip
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Without this, libcurl would never call on_progress.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  // A declared length past the bound fails before any byte is read.
  if (!request.on_body && !request.discard_body && !request.truncate_body)
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));

  // Declared after the easy handle, so it is destroyed first and detaches the handle before that
  // is cleaned up.
  Driver driver(h);
  if (!driver.ok()) throw TransportError(TransportError::Kind::Build, TransportError::Limit::None, "Could not initialise the HTTP client");
  t.started = std::chrono::steady_clock::now();
  CURLcode rc = driver.run([&t] {
    // Runs between libcurl calls, not inside one, so an exception from on_wait can leave directly
    // without being parked.
    if (t.request->on_wait) t.request->on_wait();
    return t.cancel_requested();
  });

  // Comes first because the result code would show only a write error.
  if (t.callback_error) std::rethrow_exception(t.callback_error);
  if (t.headers_done) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
  }
  // A cut body also ends in a write error, yet counts as success unless a cancel was noted as
  // well.
  if (rc == CURLE_OK || (t.truncated && !t.cancelled)) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    t.response.truncated = t.truncated;
    return std::move(t.response);
  }

  using Kind = TransportError::Kind;
  using Limit = TransportError::Limit;
  // Tested before the result code, since a cancel can surface as a write error or as an abort,
  // depending on which callback saw it.
  if (t.cancelled) throw TransportError(Kind::Cancelled, Limit::None, "Request cancelled");
  if (t.refused_peer)
    throw TransportError(Kind::Connect, Limit::None, "Refused to connect to an address other than the checked one");
  // Stays 0 when no status line arrived.
  long answered = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answered);
  const int status = static_cast<int>(answered);
  // Two ways lead here: on_write counted too many bytes, or libcurl rejected the declared length.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    std::string shown(request.url);
    if (auto parsed = url::parse(request.url)) shown = parsed->without_secrets();
    // The answer began: its status goes with the error, for callers that keep it.
    throw TransportError(Kind::TooLarge, Limit::None,
                         "response body of " + shown + " is larger than " + size_text(request.max_body), status);
  }

  // The buffer holds the more detailed text but may be left empty; the generic text for the code
  // then stands in.
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected_after = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_after);
      Limit limit = Limit::Total;
      // A zero connect time means no connection was completed. With connect 5 s and total 30 s the
      // limit is Connect; with no connect limit and total 10 s, the default 300 s is longer, so it
      // is Total. Equal limits count as Connect.
      if (connected_after == 0) {
        // Still connecting: the connect limit ran out unless the total one is shorter.
        auto connect = request.connect_timeout.value_or(std::chrono::seconds(300));
        if (!request.total_timeout || connect <= *request.total_timeout) limit = Limit::Connect;
      }
      throw TransportError(Kind::Timeout, limit, text, status);
    }
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: {
      long system_error = 0;
      // Name lookups do not fail with a connection errno, so for them the value stays 0.
      if (rc == CURLE_COULDNT_CONNECT) curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &system_error);
      throw TransportError(Kind::Connect, Limit::None, text, 0, static_cast<int>(system_error));
    }
    default:
      throw TransportError(Kind::Other, Limit::None, text, status);
  }
}

std::string status_error(int status, std::string_view url) {
  std::string shown(url);
  if (auto parsed = url::parse(url)) shown = parsed->without_secrets();
  // Anything below 500 is worded as a client error, so this suits 4xx and 5xx statuses only.
  const char* kind = status >= 500 ? "server error" : "client error";
  return "HTTP status " + std::string(kind) + " (" + status_line(status) + ") for url (" + shown + ")";
}

// An unfinished line is carried over in pending_, so pieces may break anywhere. Feeding "ab\r" and
// then "\ncd" delivers "ab" and keeps "cd": the "\r" is judged only once its "\n" has come.
void LineSplitter::feed(std::string_view bytes) {
  size_t start = 0;
  for (;;) {
    size_t nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) {
      pending_.append(bytes.substr(start));
      return;
    }
    pending_.append(bytes.substr(start, nl - start));
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    // Moved out before the callback, so pending_ is already empty if that throws. The callback's
    // view is of this local string and ends with the call.
    std::string line = std::move(pending_);
    pending_.clear();
    on_line_(line);
    start = nl + 1;
  }
}

// Does nothing when the stream ended in a line feed or on a second call. A "\r" at the very end is
// kept, as no "\n" followed it.
void LineSplitter::finish() {
  if (pending_.empty()) return;
  std::string line = std::move(pending_);
  pending_.clear();
  on_line_(line);
}

}  // namespace bv::http

/*
 * Runs an HTTP or HTTPS server on loopback in its own thread, records the requests and answers
 * them from scripts. Each request is logged, then answer() picks a reply (queued first, then the
 * route's handler, else 404) and serve() plays it, with its delays, stalls and stream steps. mu_
 * guards the log, the scripts and the stall counters; cv_ wakes both tests waiting for requests
 * and workers held in a wait. stop() has to run before anything the handlers use is destroyed. The
 * socket helpers at the end provide addresses that leave connections unanswered or refuse them.
 */
#include "fakes/scripted_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bv::fake {

namespace {
// Gives keys such as "GET /api/tags". The query string is not part of the path, so one script
// serves every query.
std::string route_key(std::string_view method, std::string_view path) {
  return std::string(method) + " " + std::string(path);
}
}  // namespace

std::string Recorded::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Header names ignore case. The sizes are compared first because strncasecmp over k.size()
    // alone would accept a mere prefix or read past a shorter name. Of repeated headers the first
    // is returned; an absent one looks like an empty one, which has_header() tells apart.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

bool Recorded::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
  }
  return false;
}

// Throws when the body is not JSON, an empty body included; inside a handler that ends as a 500.
Json Recorded::json() const { return Json::parse(body); }

// ---------------------------------------------------------------------------

Reply Reply::json(const Json& value, int status) {
  Reply r;
  r.status = status;
  r.body = value.dump();
  return r;
}

Reply Reply::text(std::string body, int status, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::status_only(int status) {
  Reply r;
  r.status = status;
  // With body and content type both empty, serve() skips set_content(), so no Content-Type is
  // sent.
  r.content_type.clear();
  return r;
}

Reply Reply::never_answer() {
  Reply r;
  r.never = true;
  return r;
}

// Without further steps the stream ends at once with an empty body.
Reply Reply::stream(int status, std::string content_type) {
  Reply r;
  r.status = status;
  r.streamed = true;
  r.content_type = std::move(content_type);
  return r;
}

Reply& Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::after(Millis wait) {
  delay = wait;
  return *this;
}

Reply& Reply::chunk(std::string bytes) {
  streamed = true;
  // A zero-length chunk marks the end of a chunked body, so empty bytes add no step.
  if (!bytes.empty()) steps.push_back({Step::Kind::Data, std::move(bytes), {}, {}});
  return *this;
}

Reply& Reply::pause(Millis wait) {
  streamed = true;
  steps.push_back({Step::Kind::Pause, {}, wait, {}});
  return *this;
}

Reply& Reply::stall() {
  streamed = true;
  steps.push_back({Step::Kind::Stall, {}, {}, {}});
  return *this;
}

// chunk_at is called with 0, 1, 2 and so on, on a server thread, until it returns an empty string.
Reply& Reply::generated(std::function<std::string(std::size_t)> chunk_at) {
  streamed = true;
  steps.push_back({Step::Kind::Generated, {}, {}, std::move(chunk_at)});
  return *this;
}

// Ends the connection without the closing chunk, so the client sees a truncated body. Steps added
// after it are never reached.
Reply& Reply::drop() {
  streamed = true;
  steps.push_back({Step::Kind::Drop, {}, {}, {}});
  return *this;
}

// ---------------------------------------------------------------------------

TlsFiles make_loopback_certificate(const std::filesystem::path& dir) {
  // The directory must exist already. The address goes into subjectAltName because clients check
  // an IP address there.
  TlsFiles files{(dir / "loopback-cert.pem").string(), (dir / "loopback-key.pem").string()};
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                          "subjectAltName=IP:127.0.0.1 -keyout '" + files.key + "' -out '" + files.cert +
                          "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a test certificate");
  return files;
}

ScriptedServer::ScriptedServer(int port) : ScriptedServer(std::make_unique<httplib::Server>(), port, false) {}

ScriptedServer::ScriptedServer(const TlsFiles& tls, int port)
    : ScriptedServer(std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str()), port, true) {}

ScriptedServer::ScriptedServer(std::unique_ptr<httplib::Server> server, int port, bool tls)
    : server_(std::move(server)), tls_(tls) {
  if (!server_->is_valid()) throw std::runtime_error("fake server could not load its certificate");
  // One request per connection: the clients under test never reuse connections, and
  // no worker lingers on an idle keep-alive socket at shutdown.
  server_->set_keep_alive_max_count(1);
  // A failing script shows up as a 500 whose body says why.
  server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string why = "unknown";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    res.status = 500;
    res.set_content("fake server script failed: " + why, "text/plain");
  });
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Recorded rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    if (auto q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    rec.body = req.body;
    {
      // Logged before the answer is chosen, so wait_for() can see a request whose reply is still
      // delayed or stalled.
      std::lock_guard<std::mutex> lock(mu_);
      log_.push_back(rec);
    }
    cv_.notify_all();
    Reply reply = answer(rec);
    serve(rec, reply, &res);
  };
  // The library matches every path; the real routing happens in answer(), so scripts can change
  // while the server runs.
  const std::string any = R"(.*)";
  server_->Get(any, handle);
  server_->Post(any, handle);
  server_->Put(any, handle);
  server_->Patch(any, handle);
  server_->Delete(any, handle);
  server_->Options(any, handle);

  // The library sets only SO_REUSEPORT here, which a closed connection of an earlier
  // server on the fixed port (TIME_WAIT) still blocks; SO_REUSEADDR lets the bind through.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    // A failed bind becomes -1 so that one check below covers both ways of binding.
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("fake server could not bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing until the server runs: a server torn down at once would
  // otherwise start listening afterwards and never end.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedServer::~ScriptedServer() { stop(); }

std::string ScriptedServer::base_url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

// Replaces any earlier handler for the route, which is how a test overrides a standing answer.
void ScriptedServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[route_key(method, path)] = std::move(handler);
}

// Replies for a route are used up in order, one per request; once they are gone, the handler from
// on() answers again.
void ScriptedServer::queue(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  queued_[route_key(method, path)].push_back(std::move(reply));
}

std::vector<Recorded> ScriptedServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

std::vector<Recorded> ScriptedServer::requests(std::string_view method, std::string_view path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Recorded> out;
  for (const auto& r : log_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t ScriptedServer::count(std::string_view method, std::string_view path) const {
  return requests(method, path).size();
}

bool ScriptedServer::wait_for(std::string_view method, std::string_view path, std::size_t n,
                              Millis timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Counts the whole log, so n is a total since the start and not a number of new requests.
  // Returns at once if n is already reached, and false on timeout.
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t c = 0;
    for (const auto& r : log_) {
      if (r.method == method && r.path == path) ++c;
    }
    return c >= n;
  });
}

bool ScriptedServer::wait_stalled(std::size_t n, Millis timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // stalls_begun_ never goes down: to wait for a second stall after releasing the first, pass 2.
  return cv_.wait_for(lock, timeout, [&] { return stalls_begun_ >= n; });
}

void ScriptedServer::release_stalls() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A counter rather than a flag: it frees only the waits already begun, and a later stall holds
    // until the next release.
    ++release_generation_;
  }
  cv_.notify_all();
}

void ScriptedServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Derived destructors and the base destructor both call stop(); the later call finds the
    // thread joined and returns here.
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  // Held workers must wake and see stopping_ first, or the join below would wait for them forever.
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

Reply ScriptedServer::answer(const Recorded& request) {
  // HEAD is routed like GET by the server library; scripts name it as HEAD.
  std::string key = route_key(request.method, request.path);
  // The handler is copied under the lock but called after it is released, so it may itself call
  // on(), queue() or requests().
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto q = queued_.find(key);
    if (q != queued_.end() && !q->second.empty()) {
      Reply r = std::move(q->second.front());
      q->second.erase(q->second.begin());
      return r;
    }
    auto h = routes_.find(key);
    if (h != routes_.end()) handler = h->second;
  }
  if (handler) return handler(request);
  return Reply::text("404 page not found", 404);
}

// Waits until released or stopping; with a limit, also until it passes. True when the
// wait ended because the server stops.
bool ScriptedServer::wait_released(Millis limit) {
  std::unique_lock<std::mutex> lock(mu_);
  if (limit.count() > 0) {
    // A timed wait ends only at its limit or on stop(): release_stalls() does not shorten it, and
    // it does not count as a stall.
    cv_.wait_for(lock, limit, [&] { return stopping_; });
  } else {
    // Read under the same lock that announces the stall. If it reads 0, a test that returns from
    // wait_stalled() and releases makes it 1, so the release cannot be missed.
    const auto generation = release_generation_;
    ++stalls_begun_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return release_generation_ != generation || stopping_; });
  }
  return stopping_;
}

void ScriptedServer::serve(const Recorded& request, const Reply& reply, void* response) {
  auto& res = *static_cast<httplib::Response*>(response);
  if (reply.never) {
    // The request is held until release_stalls() or stop(), and either one ends it with a 503.
    wait_released(Millis{0});
    res.status = 503;
    return;
  }
  // The delay passes before the status and headers are set, so the client sees nothing until then;
  // pause() waits inside the body instead.
  if (reply.delay.count() > 0 && wait_released(reply.delay)) {
    res.status = 503;
    return;
  }
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
  if (!reply.streamed) {
    if (!reply.body.empty() || !reply.content_type.empty()) res.set_content(reply.body, reply.content_type);
    return;
  }
  // The provider runs after serve() has returned and the caller's reply is gone, so it needs its
  // own copy of the steps.
  auto steps = reply.steps;
  res.set_chunked_content_provider(
      reply.content_type, [this, steps](std::size_t, httplib::DataSink& sink) {
        // One provider call plays all steps. Returning false makes the library break off the
        // response; it happens on a failed write, a drop or a stopping server.
        for (const auto& step : steps) {
          switch (step.kind) {
            case Step::Kind::Data:
              if (!sink.write(step.bytes.data(), step.bytes.size())) return false;
              break;
            case Step::Kind::Pause:
              if (wait_released(step.pause)) return false;
              break;
            case Step::Kind::Stall:
              // After a release the stream goes on with the next step.
              if (wait_released(Millis{0})) return false;
              break;
            case Step::Kind::Drop:
              return false;
            case Step::Kind::Generated:
              for (std::size_t i = 0;; ++i) {
                std::string bytes = step.generate(i);
                // Leaves only the generator loop; the steps that follow still run.
                if (bytes.empty()) break;
                if (!sink.write(bytes.data(), bytes.size())) return false;
              }
              break;
          }
        }
        // Sends the closing chunk, which tells the client that the body is complete.
        sink.done();
        return true;
      });
}

UnansweredListener::UnansweredListener() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed port lets the kernel choose one; getsockname() writes it back into addr, which the
  // connects below reuse.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 0) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("listener setup failed");
  }
  port_ = ntohs(addr.sin_port);
  // Fill the accept queue; later handshakes are then left unanswered by the kernel.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang the
    // constructor.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
  }
  // Gives the filler handshakes time to settle before a test connects.
  std::this_thread::sleep_for(Millis(50));
}

UnansweredListener::~UnansweredListener() {
  for (int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// The port is given up again on return, so a server can bind it; refused_url() keeps its port
// instead.
int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);  // bound but never listening: nothing accepts on it
  return port;
}

std::string refused_url() {
  // The port stays bound (never listening) for the life of the test process, so connections
  // are refused and no server started by a parallel test can take the port over.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  // The descriptor is left open on purpose, so each call holds one more port until the process
  // ends.
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace bv::fake

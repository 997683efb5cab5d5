/*
 * Resolves a host to IP texts without letting a slow getaddrinfo hold the caller. A literal
 * address is converted on the calling thread, while a name goes to a detached worker that shares a
 * Pending block with the caller. The caller polls that block under its mutex until a result, a
 * cancel or the deadline turns up, and the worker may outlive the call.
 */
#include "web/fetch/resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/http.hpp"

namespace bv::web_tools {
namespace {

// The buffer starts zeroed, so a family other than IPv4 or IPv6 yields an empty text, which
// run_getaddrinfo skips.
std::string ip_text(const sockaddr* address) {
  char buffer[INET6_ADDRSTRLEN] = {0};
  if (address->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, buffer, sizeof buffer);
  else if (address->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, buffer, sizeof buffer);
  return buffer;
}

Lookup run_getaddrinfo(const std::string& host, std::uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With no socket type set, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  Lookup out;
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno, so gai_strerror has no specific text for it.
    out.error = rc == EAI_SYSTEM ? std::string("system error") : std::string(gai_strerror(rc));
    return out;
  }
  for (addrinfo* a = found; a; a = a->ai_next) {
    std::string ip = ip_text(a->ai_addr);
    if (ip.empty()) continue;
    bool seen = false;
    for (const auto& known : out.addresses) seen = seen || known == ip;
    if (!seen) out.addresses.push_back(std::move(ip));
  }
  ::freeaddrinfo(found);
  return out;
}

// Shared between the caller and the worker; whoever leaves last frees it.
struct Pending {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;  // guarded by mu
  Lookup result;      // guarded by mu; written once, before done
};

}  // namespace

Resolver system_resolver() {
  return [](const std::string& host, std::uint16_t port, std::chrono::milliseconds limit,
            const CancelToken* cancel) -> Lookup {
    // AI_NUMERICHOST rules out a name lookup, so this call does not wait on the network. Its error
    // is dropped, and the host then goes to the worker.
    Lookup literal = run_getaddrinfo(host, port, AI_NUMERICHOST);
    if (!literal.error) return literal;

    auto pending = std::make_shared<Pending>();
    std::thread([pending, host, port] {
      Lookup result = run_getaddrinfo(host, port, 0);
      std::lock_guard lock(pending->mu);
      pending->result = std::move(result);
      pending->done = true;
      pending->done_cv.notify_all();
    }).detach();

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(pending->mu);
    for (;;) {
      // Tested before the cancel and the deadline, so an answer already there wins over both. The
      // caller is the one reader, so the result can be moved out.
      if (pending->done) return std::move(pending->result);
      if (cancel::requested(cancel))
        throw http::TransportError(http::TransportError::Kind::Cancelled, http::TransportError::Limit::None,
                                   "Request cancelled");
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        Lookup out;
        out.timed_out = true;
        return out;
      }
      // Short waits so a cancel, which has no way to wake this wait, is seen quickly.
      pending->done_cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
    }
  };
}

}  // namespace bv::web_tools

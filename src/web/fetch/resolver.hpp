#pragma once
// Name resolution for the guarded fetch, under a time limit and the caller's cancel.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"

namespace bv::web_tools {

// The answer of one lookup. Exactly one of: addresses (possibly none), an error text,
// or the time limit ran out.
struct Lookup {
  std::vector<std::string> addresses;  // IP texts in the resolver's order ("93.184.216.34", "::1")
  std::optional<std::string> error;
  bool timed_out = false;
};

// Resolves a host (no brackets) and port. Throws http::TransportError (Cancelled) when
// `cancel` fires while waiting.
using Resolver = std::function<Lookup(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit,
                                      const CancelToken* cancel)>;

// getaddrinfo on a worker thread of its own, which owns copies of everything it reads,
// so a lookup that never returns is abandoned at the limit or the cancel without
// holding the caller. IP literals are answered at once without a thread.
Resolver system_resolver();

}  // namespace bv::web_tools

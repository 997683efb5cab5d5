#pragma once
// The guarded fetch: the one way the agent, web search and the website audit read a web
// page. Only http(s) without credentials; every hop is resolved by the fetch itself,
// refused when an address is private, pinned to the address it tested, and logged.
// Loopback is reached only when the caller's own address was loopback, so no public
// page can redirect a fetch into this computer's services.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/http.hpp"
#include "core/url.hpp"
#include "store/netlog.hpp"
#include "web/fetch/resolver.hpp"

namespace bv::web_tools {

inline constexpr std::size_t kBodyCap = 5'000'000;
inline constexpr int kMaxRedirects = 6;
inline constexpr std::size_t kMaxAddressBytes = 2048;
inline constexpr std::chrono::seconds kLookupLimit{8};
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 "
    "Safari/605.1.15 BrindlecotCode/0.1";
inline constexpr std::string_view kAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
inline constexpr std::string_view kAcceptLanguage = "es,en;q=0.8";
inline constexpr std::string_view kRawEncodings = "gzip, deflate, br";

inline constexpr std::string_view kEnterAddress = "Enter a web address";
inline constexpr std::string_view kCredentialsRefused = "Addresses with embedded credentials are not allowed";
inline constexpr std::string_view kNoLocation = "Redirect without a Location header";
inline constexpr std::string_view kBadLocation = "Invalid redirect location";

// One request of a fetch that got an answer.
struct Hop {
  std::string url;
  std::uint16_t status = 0;
};

struct Fetched {
  url::Url url;  // the address of the last request
  std::uint16_t status = 0;
  http::Headers headers;  // of the last answer, names lower-cased, repeats kept
  std::string body;       // at most kBodyCap bytes
  std::size_t size = 0;
  bool truncated = false;  // more arrived than kBodyCap and reading stopped
  std::vector<Hop> hops;   // one per answered request; the last is the final answer
  std::chrono::microseconds ttfb{0};
  std::chrono::microseconds total{0};
  bool loopback = false;  // the first request went to a loopback address
};

// Raw: the request offers gzip, deflate and br and bodies come back exactly as sent,
// Content-Encoding included. Decoded: the client negotiates and decodes itself.
enum class Encoding { Decoded, Raw };

// What a fetch needs from its surroundings; tests replace the resolver.
struct Net {
  Resolver resolver = system_resolver();
  const CancelToken* cancel = nullptr;
  std::chrono::milliseconds lookup_limit = kLookupLimit;
  const netlog::AppSlot* log = &netlog::application_slot;  // where requests are reported; must outlive the fetch
  // Whether loopback may be reached; unset, the fetch's own first address decides. A caller
  // whose later fetches belong to an earlier one (the audit's probes) passes that one's answer.
  std::optional<bool> loopback;
  // Extra trusted certificates, for tests against a local TLS server.
  std::optional<std::string> ca_file;
};

// Fetches `address`, following at most six redirects itself with the same method. Throws
// bv::Error with the sentence of the first failed check or request; a 4xx or 5xx answer
// is returned like any other. Requests already sent stay in the network log.
Fetched fetch(std::chrono::milliseconds timeout, std::string_view method, const url::Url& address,
              Encoding encoding, const Net& net = {});

// Typed text to an address: "localhost…" and loopback IPv4 hosts get http, everything
// else without a scheme gets https. Throws "Enter a web address" for empty text or more
// than 2,048 bytes, "Invalid address: {text}" when it does not parse or has no host.
url::Url parse_address(std::string_view text);

// True for addresses the fetch never connects to: private, link-local, shared, multicast,
// documentation, 0.0.0.0/8, broadcast, unique- and site-local, and IPv6 forms that embed
// such an IPv4 address. Loopback is not blocked here. Text that is no IP address is blocked.
bool is_blocked_ip(std::string_view ip);

// 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool is_loopback_ip(std::string_view ip);

// One sentence for a request that got no answer.
std::string describe(const http::TransportError& error, const url::Url& address);

}  // namespace bv::web_tools

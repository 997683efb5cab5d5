/*
 * Reads web pages over HTTP while keeping requests away from private networks, and turns typed
 * text into an address to read. Each pass of the loop in fetch() checks the URL, resolves its
 * host, tests the whole answer with is_blocked_ip() and is_loopback_ip(), and only then sends,
 * pinned to an address it tested. A redirect merely replaces the current URL and starts the next
 * pass, so a target named by a server meets the same checks as the caller's own. The decision
 * about loopback is taken once and holds for the later hops.
 */
#include "web/fetch/fetch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/error.hpp"
#include "core/text.hpp"

namespace bv::web_tools {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::uint32_t> ipv4_of(std::string_view ip) {
  in_addr v4{};
  const std::string text(ip);
  if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return std::nullopt;
  return ntohl(v4.s_addr);
}

bool in_range(std::uint32_t ip, std::uint32_t network, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (ip & mask) == (network & mask);
}

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
         static_cast<std::uint32_t>(c) << 8 | static_cast<std::uint32_t>(d);
}

bool blocked_v4(std::uint32_t ip) {
  struct Range {
    std::uint32_t network;
    int prefix;
  };
  static constexpr std::array<Range, 11> kBlocked = {{
      {v4(10, 0, 0, 0), 8},      {v4(172, 16, 0, 0), 12},  {v4(192, 168, 0, 0), 16},
      {v4(169, 254, 0, 0), 16},  {v4(100, 64, 0, 0), 10},  {v4(224, 0, 0, 0), 4},
      {v4(192, 0, 2, 0), 24},    {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
      {v4(0, 0, 0, 0), 8},       {v4(255, 255, 255, 255), 32},
  }};
  for (const auto& r : kBlocked)
    if (in_range(ip, r.network, r.prefix)) return true;
  return false;
}

// An IPv4 address carried inside an IPv6 one, where an attacker could hide a private
// address: loopback counts as blocked there, as nothing legitimate is reached that way.
bool blocked_embedded(std::uint32_t ip) { return blocked_v4(ip) || (ip >> 24) == 127; }

std::uint32_t bytes_to_v4(const unsigned char* b) {
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | static_cast<std::uint32_t>(b[3]);
}

std::string private_sentence(const std::string& host, const std::string& address) {
  return host + " points to a private network address (" + address +
         "); the agent only reaches public sites and this computer's own dev servers";
}

// The host as the resolver takes it: an IPv6 literal without its brackets.
std::string lookup_host(const url::Url& address) {
  std::string host = address.host_text();
  // "[::1]" becomes "::1". The size test comes first because front() and back() need a non-empty
  // string.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// Accepts tab and printable ASCII only. An empty value passes here and is left to url::resolve().
bool acceptable_location(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

}  // namespace

bool is_loopback_ip(std::string_view ip) {
  if (auto a = ipv4_of(ip)) return (*a >> 24) == 127;
  in6_addr v6{};
  const std::string text(ip);
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool is_blocked_ip(std::string_view ip) {
  if (auto a = ipv4_of(ip)) return blocked_v4(*a);
  in6_addr v6{};
  const std::string text(ip);
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return true;
  const unsigned char* b = v6.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return b[12] == 127 ? false : blocked_v4(bytes_to_v4(b + 12));
  if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return false;
  const unsigned first16 = static_cast<unsigned>(b[0]) << 8 | b[1];
  if (b[0] == 0xff) return true;                    // multicast
  // The mask keeps the top seven bits, so fd12:: reduces to fc00 and matches; the two masks below
  // keep ten, so fe80 to febf is one block.
  if ((first16 & 0xfe00) == 0xfc00) return true;   // unique local
  if ((first16 & 0xffc0) == 0xfe80) return true;   // link-local
  if ((first16 & 0xffc0) == 0xfec0) return true;   // site-local
  bool zero96 = true;
  for (int i = 0; i < 12; ++i) zero96 = zero96 && b[i] == 0;
  if (zero96) return blocked_embedded(bytes_to_v4(b + 12));  // IPv4-compatible
  static constexpr unsigned char kNat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(b, b + 12, kNat64)) return blocked_embedded(bytes_to_v4(b + 12));
  // The local-use NAT64 prefix 64:ff9b:1::/48 puts its IPv4 part anywhere.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0x00 && b[5] == 0x01) return true;
  if (first16 == 0x2002) return blocked_embedded(bytes_to_v4(b + 2));  // 6to4
  return false;
}

std::string describe(const http::TransportError& error, const url::Url& address) {
  const std::string site = address.host ? address.host_text() : std::string("the site");
  if (error.is_timeout()) return site + " did not answer in time";
  if (error.is_connect()) return "Could not connect to " + site + " (offline, blocked or wrong address)";
  return error.what();
}

url::Url parse_address(std::string_view text) {
  const std::string trimmed(text::trim(text));
  if (trimmed.empty() || trimmed.size() > kMaxAddressBytes) throw Error(std::string(kEnterAddress));
  std::string candidate = trimmed;
  if (trimmed.find("://") == std::string::npos) {
    // Cutting at the first colon or slash leaves the bare host, so "localhost:3000/x" is compared
    // as "localhost" and gets http. With neither present, the whole text is taken.
    const std::string_view first = std::string_view(trimmed).substr(0, trimmed.find_first_of(":/"));
    const bool local = first == "localhost" || url::is_ipv4_loopback(first);
    candidate = (local ? "http://" : "https://") + trimmed;
  }
  auto parsed = url::parse(candidate);
  if (!parsed || !parsed->host || parsed->host->empty()) throw Error("Invalid address: " + trimmed);
  return *parsed;
}

// The timeout is given to each request anew, so a fetch with redirects can last several times as
// long, with its lookups on top.
Fetched fetch(std::chrono::milliseconds timeout, std::string_view method, const url::Url& address,
              Encoding encoding, const Net& net) {
  const auto started = Clock::now();
  url::Url current = address;
  std::vector<Hop> hops;
  std::optional<bool> loopback_allowed = net.loopback;  // else decided by the caller's own address
  bool first_loopback = false;

  for (int request_number = 0;; ++request_number) {
    // Request 0 is the caller's own address, so up to seven requests are sent and the seventh
    // redirect throws.
    if (request_number > kMaxRedirects)
      throw Error("Too many redirects (more than " + std::to_string(kMaxRedirects) + ")");

    if (current.scheme != "http" && current.scheme != "https")
      throw Error("Only http/https addresses are allowed, not " + current.scheme + ":");
    if (current.has_credentials()) throw Error(std::string(kCredentialsRefused));
    if (!current.host || current.host->empty()) throw Error("Address has no host");
    const auto port = current.port ? current.port : url::default_port(current.scheme);
    if (!port) throw Error("Address has no port");

    const std::string host = lookup_host(current);
    const Lookup answer = net.resolver(host, *port, net.lookup_limit, net.cancel);
    const std::string& shown = current.host_text();
    if (answer.timed_out) throw Error("DNS lookup for " + shown + " timed out");
    if (answer.error) throw Error("Could not resolve " + shown + ": " + *answer.error);
    if (answer.addresses.empty()) throw Error(shown + " has no address");
    if (request_number == 0) first_loopback = is_loopback_ip(answer.addresses.front());
    if (!loopback_allowed) loopback_allowed = first_loopback;
    // Every address is tested, not just the one used: a single private entry among public ones
    // refuses the host.
    for (const auto& ip : answer.addresses)
      if (is_blocked_ip(ip) || (is_loopback_ip(ip) && !*loopback_allowed)) throw Error(private_sentence(shown, ip));

    http::Request request;
    request.method = std::string(method);
    request.url = current.href();
    request.total_timeout = timeout;
    // Redirects followed inside the client would bypass the checks at the top of this loop.
    request.follow_redirects = false;
    request.cancel = net.cancel;
    request.max_body = kBodyCap;
    request.truncate_body = true;
    // Without the pin, a second lookup at connect time could return an address that was never
    // tested.
    request.pinned_address = answer.addresses.front();
    request.decode_content = encoding == Encoding::Decoded;
    request.ca_file = net.ca_file;
    request.headers = {{"User-Agent", std::string(kUserAgent)},
                       {"Accept", std::string(kAccept)},
                       {"Accept-Language", std::string(kAcceptLanguage)}};
    if (encoding == Encoding::Raw) request.headers.emplace_back("Accept-Encoding", std::string(kRawEncodings));

    const auto sent = Clock::now();
    http::Response response;
    try {
      response = http::send(request);
    } catch (const http::TransportError& e) {
      // A stopped job writes nothing more, and thirty probes logging their cancel one commit
      // after another would hold a stop back by seconds on a busy disk.
      if (e.is_cancelled()) throw;
      // A positive status means an answer had begun, and the log keeps it; otherwise the entry has
      // no status.
      const std::optional<std::uint16_t> status =
          e.status() > 0 ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(e.status())) : std::nullopt;
      netlog::record(*net.log, request.method, current, status, Clock::now() - sent, netlog::kWebRequest);
      // An answer that began but whose body failed keeps the client's own words.
      if (e.status() > 0) throw Error(e.what());
      throw Error(describe(e, current));
    }
    const auto status = static_cast<std::uint16_t>(response.status);
    // Logged before the redirect is examined, so a hop whose Location is then refused still leaves
    // its entry.
    netlog::record(*net.log, request.method, current, status, Clock::now() - sent, netlog::kWebRequest);
    hops.push_back(Hop{current.href(), status});

    // The whole 3xx range counts as a redirect, so a 304 without a Location header ends in an
    // error rather than being returned.
    if (status >= 300 && status <= 399) {
      auto location = response.header("location");
      if (!location || !acceptable_location(*location)) throw Error(std::string(kNoLocation));
      // Relative targets are resolved against the current hop, not the caller's first address.
      auto next = url::resolve(current, *location);
      if (!next) throw Error(std::string(kBadLocation));
      current = std::move(*next);
      continue;
    }

    Fetched out;
    out.url = current;
    out.status = status;
    out.headers = std::move(response.headers);
    out.body = std::move(response.body);
    // Taken from the moved-to body, so it counts the bytes kept, not the page's full length when
    // truncated.
    out.size = out.body.size();
    out.truncated = response.truncated;
    out.hops = std::move(hops);
    // Belongs to the last request alone, whereas the total below runs from the start of the fetch,
    // with lookups and redirects included.
    out.ttfb = response.time_to_first_byte;
    out.total = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    out.loopback = first_loopback;
    return out;
  }
}

}  // namespace bv::web_tools

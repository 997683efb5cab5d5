#pragma once
// The browser panel's address and placement rules: which typed text becomes which
// address, which addresses the panel may show, and how a requested rectangle is
// brought into range. Pure functions, no window needed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/url.hpp"
#include "platform/panel_host.hpp"

namespace bv::browser {

inline constexpr std::string_view kInvalidBounds = "Invalid browser panel bounds";
inline constexpr std::string_view kEnterAddress = "Enter an address";
inline constexpr std::string_view kAddressTooLong = "Address is too long";
inline constexpr std::string_view kNoHost = "Address has no host";
inline constexpr std::string_view kOwnInterface =
    "That address is Brindlecot Vuzi's own interface and cannot open in the browser panel";
inline constexpr std::size_t kMaxAddressBytes = 4096;
inline constexpr std::string_view kSearchPage = "https://duckduckgo.com/";

// A requested panel rectangle in logical pixels, as the interface sends it.
struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  // From {"x","y","width","height"} (all four, numbers) or [x, y, width, height].
  // Throws bv::Error("Invalid browser panel bounds") for anything else.
  static Bounds from_json(const Json& value);
};

// The rectangle rule: finite numbers, width and height at least 1 (else
// "Invalid browser panel bounds"); x and y at least 0; width and height at most
// 10000; each rounded to the nearest integer, halves away from zero.
panel_host::Rect apply_rule(const Bounds& bounds);

// The rectangle used when none was asked for and none is stored: the right-hand 42 %
// of the interface view (at least 360 wide) below an 88-pixel band. Without a size,
// a 1200 × 800 window is assumed.
panel_host::Rect default_rect(std::optional<std::pair<double, double>> view_size);

// localhost, *.localhost, ::1 (with or without brackets) and IPv4 addresses in
// 127.0.0.0/8 as the URL parser reads them; "127.evil.test" is not loopback.
bool is_loopback_host(std::string_view host);

// The origin as text: scheme "://" host, and ":port" when not the scheme's default;
// "null" for an address without a host.
std::string origin_of(const url::Url& address);

// The origins under which the application's own interface is served.
std::vector<std::string> blocked_origins();

// http and https unless the origin is blocked; blob, data and about always; nothing else.
bool navigation_allowed(const url::Url& address, const std::vector<std::string>& blocked);

// Typed text to an address: an http, https or about:blank address as typed, a host
// without a scheme (http for loopback, else https), or a search page for anything
// else. Throws bv::Error with the refusal sentence.
url::Url normalize_url(std::string_view text);

// The address as the panel records it ("about:blank" stays as it is).
std::string address_text(const url::Url& address);

}  // namespace bv::browser

/*
 * Turns typed text into an address the panel can open, and a requested rectangle into whole
 * pixels. Nothing here keeps state: each result follows from the arguments and the constants, and
 * refusals are thrown as Error. Placement from the interface passes through Bounds::from_json,
 * which checks shape only, and then apply_rule, which checks range; default_rect ends in
 * apply_rule too. Addresses go through normalize_url, while navigation_allowed compares the text
 * origin_of builds with a blocked list.
 */
#include "web/browser/browser_rules.hpp"

#include <algorithm>
#include <cmath>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace bv::browser {

namespace {

constexpr double kMaxExtent = 10000;
constexpr double kBand = 88;
constexpr double kMinHeight = 200;
constexpr double kMinWidth = 360;
constexpr double kShare = 0.42;
constexpr double kFallbackWidth = 1200;
// Already less the band (800 - 88), so default_rect uses it without subtracting again.
constexpr double kFallbackHeight = 712;

double number_at(const Json& value) {
  if (!value.is_number()) throw Error(std::string(kInvalidBounds));
  return value.get<double>();
}

// Decoded first, so that white space outside ASCII is found as well.
bool has_white_space(std::string_view text) {
  for (char32_t c : utf8::decode(text))
    if (text::is_whitespace(c)) return true;
  return false;
}

url::Url search_for(std::string_view text) {
  std::string address(kSearchPage);
  address += "?q=";
  // Encoded so that a "&" or "#" in the typed words stays part of the query.
  address += url::form_encode(text);
  auto parsed = url::parse(address);
  if (!parsed) throw Error("Invalid address: search page");
  return *parsed;
}

}  // namespace

Bounds Bounds::from_json(const Json& value) {
  Bounds b;
  if (value.is_array()) {
    if (value.size() != 4) throw Error(std::string(kInvalidBounds));
    b.x = number_at(value[0]);
    b.y = number_at(value[1]);
    b.width = number_at(value[2]);
    b.height = number_at(value[3]);
    return b;
  }
  if (!value.is_object()) throw Error(std::string(kInvalidBounds));
  // All keys are checked before the reads below, since operator[] on a const Json must not be
  // given a missing key. Extra keys are ignored.
  for (const char* key : {"x", "y", "width", "height"})
    if (!value.contains(key)) throw Error(std::string(kInvalidBounds));
  b.x = number_at(value["x"]);
  b.y = number_at(value["y"]);
  b.width = number_at(value["width"]);
  b.height = number_at(value["height"]);
  return b;
}

panel_host::Rect apply_rule(const Bounds& b) {
  // Must come before the conversion to int, which is undefined for NaN.
  for (double v : {b.x, b.y, b.width, b.height})
    if (!std::isfinite(v)) throw Error(std::string(kInvalidBounds));
  // Tested before rounding: a width of 0.6 is refused, though it would round to 1.
  if (b.width < 1 || b.height < 1) throw Error(std::string(kInvalidBounds));
  // std::round takes halves away from zero; x and y have no upper clamp, so they are
  // kept within int before converting.
  auto whole = [](double v) { return static_cast<int>(std::round(std::min(v, 1e9))); };
  // Raising a negative x or y to 0 moves the panel without shrinking it: x -20 with width 400
  // gives 0 and 400.
  return panel_host::Rect{whole(std::max(b.x, 0.0)), whole(std::max(b.y, 0.0)), whole(std::min(b.width, kMaxExtent)),
                          whole(std::min(b.height, kMaxExtent))};
}

panel_host::Rect default_rect(std::optional<std::pair<double, double>> view_size) {
  double window_width = kFallbackWidth;
  double usable_height = kFallbackHeight;
  if (view_size && view_size->first > 0 && view_size->second > 0) {
    window_width = view_size->first;
    usable_height = std::max(view_size->second - kBand, kMinHeight);
  }
  // A 1440 × 900 view gives width 604.8, x 835.2 and height 812, rounded to 605, 835 and 812. A
  // view narrower than 360 keeps the minimum width, starts at x 0 and is overhung on the right.
  const double width = std::max(kShare * window_width, kMinWidth);
  const double x = std::max(window_width - width, 0.0);
  return apply_rule(Bounds{x, kBand, width, usable_height});
}

bool is_loopback_host(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  // The dot in ".localhost" keeps a name such as "notlocalhost" out.
  return host == "localhost" || host.ends_with(".localhost") || host == "::1" || url::is_ipv4_loopback(host);
}

std::string origin_of(const url::Url& address) {
  if (!address.special() || address.scheme == "file" || !address.host || address.host->empty()) return "null";
  std::string out = address.scheme + "://" + *address.host;
  if (address.port) out += ":" + std::to_string(*address.port);
  return out;
}

std::vector<std::string> blocked_origins() {
  // The interface is served only under the application's own scheme; its origin is the
  // one name to keep out of the panel (a navigation there is refused by scheme too).
  return {"bvz://localhost"};
}

bool navigation_allowed(const url::Url& address, const std::vector<std::string>& blocked) {
  const std::string& scheme = address.scheme;
  // Whole origins are compared, so a blocked entry must be spelled as origin_of writes it and
  // covers each path under it.
  if (scheme == "http" || scheme == "https")
    return std::find(blocked.begin(), blocked.end(), origin_of(address)) == blocked.end();
  return scheme == "blob" || scheme == "data" || scheme == "about";
}

url::Url normalize_url(std::string_view raw) {
  const std::string_view trimmed = text::trim(raw);
  if (trimmed.empty()) throw Error(std::string(kEnterAddress));
  if (trimmed.size() > kMaxAddressBytes) throw Error(std::string(kAddressTooLong));

  // Text with an explicit scheme is opened or refused with a reason; it never becomes a search.
  if (trimmed.find("://") != std::string_view::npos || (trimmed.size() > 5 && trimmed.starts_with("about:"))) {
    std::string why;
    auto parsed = url::parse(trimmed, &why);
    if (!parsed) throw Error("Invalid address: " + why);
    if (parsed->scheme == "about" && parsed->href() == "about:blank") return *parsed;
    if (parsed->scheme != "http" && parsed->scheme != "https")
      throw Error("The built-in browser only opens web pages (http/https), not " + parsed->scheme + ":");
    if (!parsed->host || parsed->host->empty()) throw Error(std::string(kNoHost));
    return *parsed;
  }

  if (has_white_space(trimmed)) return search_for(trimmed);
  // Cut before looking for a dot, so one in the path doesn't count: "what/is.this" leaves "what"
  // and becomes a search.
  const std::string_view host_part = trimmed.substr(0, trimmed.find_first_of("/?#"));
  if (host_part.empty()) return search_for(trimmed);
  if (host_part.find('.') == std::string_view::npos && !host_part.starts_with("localhost") &&
      !host_part.starts_with("["))
    return search_for(trimmed);
  const std::string_view host_name = host_part.substr(0, host_part.find(':'));
  // The cut at the first colon leaves only "[" of "[::1]:8080", hence the separate test on the
  // whole text.
  const bool loopback = is_loopback_host(host_name) || trimmed.starts_with("[::1]");
  auto parsed = url::parse(std::string(loopback ? "http" : "https") + "://" + std::string(trimmed));
  if (parsed && parsed->host && !parsed->host->empty()) return *parsed;
  // Without a scheme, text that fails to parse as an address is searched for instead of raising an
  // error.
  return search_for(trimmed);
}

std::string address_text(const url::Url& address) { return address.href(); }

}  // namespace bv::browser

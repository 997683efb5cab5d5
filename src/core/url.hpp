#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bv::url {

// A URL parsed the way browsers parse it (the WHATWG URL Standard). Every member holds
// its serialised, percent-encoded form.
struct Url {
  std::string scheme;    // lower case, without ':'
  std::string username;  // empty when none
  std::string password;  // empty when none
  // Serialised host: lower-cased domain, dotted IPv4, bracketed IPv6 ("[::1]"), or an
  // opaque host. Absent for URLs such as "mailto:x"; file URLs have a host, possibly "".
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // absent when none or the scheme's default
  std::string path;                   // "/a/b", or an opaque path ("x@y" in mailto:x@y)
  bool opaque_path = false;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  bool special() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // The host as text, "" when there is none.
  std::string host_text() const { return host.value_or(std::string()); }

  struct Parts {
    bool credentials = true;
    bool query = true;
    bool fragment = true;
  };
  std::string serialize(Parts parts) const;
  std::string href() const { return serialize(Parts{}); }
  // Scheme, host, port and path only: what may be shown or logged about a request.
  std::string without_secrets() const { return serialize(Parts{false, false, false}); }
};

// Parses an absolute URL. Returns nothing when the text is not one; `why`, when given,
// receives a short reason for tests and diagnostics.
std::optional<Url> parse(std::string_view input, std::string* why = nullptr);

// Parses a reference against a base URL, as a page's links are read: "a.js", "/a.js",
// "//host/a.js", "?q" and "#f" take what they lack from the base; an absolute URL stands
// alone. Returns nothing when the reference does not resolve.
std::optional<Url> resolve(const Url& base, std::string_view reference, std::string* why = nullptr);

// The default port of a special scheme, or nothing (file and non-special schemes).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay, a space
// becomes "+", every other byte is percent-encoded.
std::string form_encode(std::string_view text);

// The decoded value of the first query parameter of that name ("+" read as a space),
// or nothing when the URL has no such parameter.
std::optional<std::string> query_param(const Url& url, std::string_view name);

// True when the host, read as the URL parser reads IPv4 hosts, is an address in
// 127.0.0.0/8 ("127.0.0.1", "127.1", "0x7f.0.0.1"); a name such as "127.evil.example"
// is not. Brackets and a port are not accepted.
bool is_ipv4_loopback(std::string_view host);

}  // namespace bv::url

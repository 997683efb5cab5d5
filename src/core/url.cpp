/*
 * Parses URL text into its components, writes them back, and helps with query parameters, form
 * encoding and IPv4 loopback hosts. Both parse and resolve run one state machine, parse_with_base,
 * which differs for them only in having a base URL to inherit from. It passes host text to
 * parse_host, which reads it as IPv6, as opaque text, or as a domain that may turn out to be IPv4.
 * Components are percent-encoded as they are read, so Url::serialize just joins them with their
 * delimiters, while query_param decodes on demand.
 */
#include "core/url.hpp"

#include <unicode/uidna.h>
#include <unicode/ustring.h>

#include <array>
#include <algorithm>
#include <utility>
#include <vector>

namespace bv::url {
namespace {

// Lies outside the byte values 0 to 255, so the end of input cannot be mistaken for a NUL in the
// text.
constexpr int kEof = -1;

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked c with is_hex; other characters give a meaningless number.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Percent-encode sets. Bytes above 0x7E are encoded by every set, which percent-encodes
// UTF-8 text byte by byte as the standard requires.
bool c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool fragment_set(unsigned char c) {
  return c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
  return c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
// The path set contains the query set, and the userinfo set below contains the path set, so a
// character added to one reaches the wider ones too.
bool path_set(unsigned char c) {
  return query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool userinfo_set(unsigned char c) {
  // The range from '[' to '^' covers '[', '\', ']' and '^'.
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

// '%' is in none of the sets above, so an escape already in the input, such as "%2F", passes
// through and is not encoded twice. A space (0x20) that is in the set becomes "%20".
void encode_into(std::string& out, unsigned char c, bool (*in_set)(unsigned char)) {
  static const char* digits = "0123456789ABCDEF";
  if (in_set(c)) {
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands: "%41%4" decodes to "A%4". The
    // result is raw bytes and need not be valid UTF-8.
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Invalid UTF-8 becomes U+FFFD, as it would be in any text a browser parses.
std::string repair_utf8(std::string_view in) {
  bool ascii = true;
  for (unsigned char c : in) ascii = ascii && c < 0x80;
  if (ascii) return std::string(in);
  UErrorCode err = U_ZERO_ERROR;
  int32_t n16 = 0;
  // With no buffer this call just measures the UTF-16 length. ICU flags that as an overflow, so
  // err is reset before the real conversion; the way back to UTF-8 uses the same two steps.
  u_strFromUTF8WithSub(nullptr, 0, &n16, in.data(), static_cast<int32_t>(in.size()), 0xFFFD, nullptr, &err);
  std::u16string u16(static_cast<size_t>(n16), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(u16.data(), n16, nullptr, in.data(), static_cast<int32_t>(in.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::string(in);
  int32_t n8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &n8, u16.data(), n16, &err);
  std::string out(static_cast<size_t>(n8), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), n8, nullptr, u16.data(), n16, &err);
  return U_FAILURE(err) ? std::string(in) : out;
}

bool forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Applied after percent-decoding, so a '%' still present is refused here. Opaque hosts are checked
// with forbidden_host_byte alone and may keep their escapes.
bool forbidden_domain_byte(unsigned char c) {
  return forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv6 ----

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view s) {
  std::array<uint16_t, 8> a{};
  int slot = 0;
  int compress = -1;
  size_t p = 0;
  // Reading past the end gives kEof, so looking ahead needs no bounds check of its own.
  auto c = [&](size_t at) -> int { return at < s.size() ? static_cast<unsigned char>(s[at]) : kEof; };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++slot;
  }
  while (c(p) != kEof) {
    if (slot == 8) return std::nullopt;
    if (c(p) == ':') {
      // A second "::" would leave the number of zeros in each ambiguous.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++slot;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(c(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(c(p)));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were the start of a dotted IPv4 tail, so go back and read them
      // as decimal.
      p -= static_cast<size_t>(length);
      // The IPv4 tail fills two groups, so it has to start at slot 6 or earlier.
      if (slot > 6) return std::nullopt;
      int seen = 0;
      while (c(p) != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (c(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(c(p))) return std::nullopt;
        while (is_digit(c(p))) {
          int n = c(p) - '0';
          // -1 means no digit yet. A 0 followed by another digit is refused, so "01" fails while
          // "0" passes.
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        a[static_cast<size_t>(slot)] = static_cast<uint16_t>(a[static_cast<size_t>(slot)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++slot;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (c(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", has no group after it. In "1::" the second colon is
      // still there, and the next round takes it as compression.
      if (c(p) == kEof) return std::nullopt;
    } else if (c(p) != kEof) {
      return std::nullopt;
    }
    a[static_cast<size_t>(slot)] = static_cast<uint16_t>(value);
    ++slot;
  }
  if (compress != -1) {
    int swaps = slot - compress;
    slot = 7;
    while (slot != 0 && swaps > 0) {
      // Moves the groups after "::" to the end, last one first. For "1::2", compress is 2 and slot
      // 3, so one swap exchanges a[2] with a[7] and leaves zeros between.
      std::swap(a[static_cast<size_t>(slot)], a[static_cast<size_t>(compress + swaps - 1)]);
      --slot;
      --swaps;
    }
  } else if (slot != 8) {
    return std::nullopt;
  }
  return a;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero 16-bit groups is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<size_t>(i)] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && a[static_cast<size_t>(j)] == 0) ++j;
    // best_len starts at 1, so a lone zero group is no run, and the strict comparison keeps the
    // first of two equally long runs.
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static const char* digits = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    uint16_t v = a[static_cast<size_t>(i)];
    if (ignore0 && v == 0) continue;
    ignore0 = false;
    if (best == i) {
      // The group before the run has already written one ':', so a second completes "::"; at the
      // start there is no such group. Groups 1,0,0,0,0,0,0,2 come out as "[1::2]".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    // Runs at least once, so a zero outside the shortened run is written as "0".
    do {
      hex.insert(hex.begin(), digits[v & 0xF]);
      v = static_cast<uint16_t>(v >> 4);
    } while (v != 0);
    out += hex;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- IPv4 ----

std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" counts as zero.
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char ch : s) {
    int d;
    if (radix == 16 && is_hex(ch)) d = hex_value(ch);
    else if (radix == 10 && is_digit(ch)) d = ch - '0';
    else if (radix == 8 && ch >= '0' && ch <= '7') d = ch - '0';
    else return std::nullopt;
    // Saturate: anything this large fails the range checks anyway.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(radix)) v = UINT64_MAX;
    else v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
  }
  return v;
}

// Returns at least one part, as an empty string yields one empty part, so callers may use back()
// at once. The parts are views into `s`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char ch : last) digits = digits && is_digit(ch);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> nums;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  // The last part must fit in the remaining bytes: below 256 with four parts, below 256^4 with
  // one.
  uint64_t limit = 1;
  for (size_t i = 0; i < 5 - nums.size(); ++i) limit *= 256;
  if (nums.back() >= limit) return std::nullopt;
  uint64_t v = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) {
    uint64_t mul = 1;
    for (size_t k = 0; k < 3 - i; ++k) mul *= 256;
    v += nums[i] * mul;
  }
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((v >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

// ---- hosts ----

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  bool punycode = false;
  if (ascii) {
    for (auto label : split_dots(domain))
      if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
          label[3] == '-')
        punycode = true;
  }
  if (ascii && !punycode) {
    std::string out = domain;
    for (char& c : out) c = lower(c);
    return out;
  }
  // Opened once, on the first call that needs ICU, and then kept for the life of the process.
  static UIDNA* idna = [] {
    UErrorCode e = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                               UIDNA_NONTRANSITIONAL_TO_UNICODE,
                           &e);
  }();
  if (!idna) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode e = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &e);
    if (e == U_BUFFER_OVERFLOW_ERROR) {
      // ICU has reported the length it needs; the extra byte leaves room for its terminator on the
      // second attempt.
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    // Hyphen placement and DNS lengths are not checked by browsers.
    uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                       UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(e) || (info.errors & ~ignored) != 0 || n == 0) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::nullopt;
}

// Brackets mean IPv6. Otherwise the scheme decides: a special one has its host decoded and mapped
// to ASCII, so "EXAMPLE%2Ecom" becomes "example.com", while other schemes keep that text as
// written. On failure `why`, if given, receives the reason.
std::optional<std::string> parse_host(std::string_view input, bool special, std::string* why) {
  auto fail = [&](const char* reason) -> std::optional<std::string> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (!input.empty() && input.front() == '[') {
    // Passing this test also means the input has two bytes or more, so the size minus 2 below
    // cannot wrap.
    if (input.back() != ']') return fail("unclosed IPv6 address");
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return fail("invalid IPv6 address");
    return serialize_ipv6(*a);
  }
  if (!special) {
    std::string out;
    for (unsigned char c : input) {
      if (forbidden_host_byte(c)) return fail("forbidden character in host");
      encode_into(out, c, c0_set);
    }
    return out;
  }
  std::string domain = repair_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return fail("invalid domain");
  // Checked on the decoded name, because an escape can hide a delimiter: "a%2Fb" has become "a/b"
  // by now and is refused.
  for (unsigned char c : *ascii)
    if (forbidden_domain_byte(c)) return fail("forbidden character in host");
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return fail("invalid IPv4 address");
    return v4;
  }
  return ascii;
}

// `normalized` asks for the stored form "C:"; without it the older spelling "C|" counts as well.
bool is_windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s == "..") return true;
  // Three spellings with escaped dots also mean "..", in either letter case; they are 4 or 6
  // characters long, so other lengths skip the copy.
  if (s.size() == 4 || s.size() == 6) {
    std::string l(s);
    for (char& c : l) c = lower(c);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
  }
  return false;
}

// The part of the URL being read. A state that meets a character belonging to its successor
// changes state and steps the position back, so the successor sees that character again.
enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes, PathOrAuthority, Relative, RelativeSlash, Authority, Host, Port,
  File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment
};

// A serialised path as its segments ("/a/b" is {"a", "b"}, "/" is {""}).
std::vector<std::string> path_segments(const std::string& path) {
  std::vector<std::string> out;
  // An empty path has no segments, unlike "/", whose single empty segment turns back into "/" when
  // the path is joined.
  if (path.empty()) return out;
  std::size_t start = path[0] == '/' ? 1 : 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// Whether the text at `s` begins with a Windows drive letter followed by the end, '/',
// '\', '?' or '#'.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2), false)) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

std::optional<Url> parse_with_base(std::string_view raw, const Url* base, std::string* why);

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Encodes byte by byte for a form body or query value: "a b&c" becomes "a+b%26c". '%' and '+' are
// encoded too, so the text must not be encoded already.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Returns the decoded value of the first parameter with this name. A name without '=' gives an
// empty string, which differs from the nullopt for an absent one.
std::optional<std::string> query_param(const Url& url, std::string_view name) {
  if (!url.query) return std::nullopt;
  std::string_view rest(*url.query);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    // '+' has to become a space before decoding, or an escaped plus would turn into a space as
    // well: "a+b%2Bc" must give "a b+c".
    std::replace(key.begin(), key.end(), '+', ' ');
    if (percent_decode(key) != name) continue;
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    std::replace(value.begin(), value.end(), '+', ' ');
    return percent_decode(value);
  }
  return std::nullopt;
}

bool is_ipv4_loopback(std::string_view host) {
  if (host.empty() || !ends_in_number(host)) return false;
  auto dotted = parse_ipv4(host);
  return dotted && dotted->starts_with("127.");
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::serialize(Parts parts) const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (parts.credentials && has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Keeps "scheme:/.//x" from reading back as a URL with host "x".
    out += "/.";
  }
  out += path;
  // A query that is present but empty keeps its "?", so "/a?" and "/a" stay distinct.
  if (parts.query && query) out += "?" + *query;
  if (parts.fragment && fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse(std::string_view raw, std::string* why) { return parse_with_base(raw, nullptr, why); }

std::optional<Url> resolve(const Url& base, std::string_view reference, std::string* why) {
  return parse_with_base(reference, &base, why);
}

namespace {

std::optional<Url> parse_with_base(std::string_view raw, const Url* base, std::string* why) {
  // States with a reason of their own end through this; when parse_host fails it has already
  // filled `why`.
  auto fail = [&](const char* reason) -> std::optional<Url> {
    if (why) *why = reason;
    return std::nullopt;
  };

  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string cleaned;
  for (size_t i = b; i < e; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') cleaned += raw[i];
  // The states below work byte by byte on this repaired copy. That suits UTF-8, as the delimiters
  // are ASCII and cannot occur inside a multi-byte character.
  const std::string s = repair_utf8(cleaned);
  const size_t n = s.size();

  Url url;
  std::vector<std::string> segments;
  // Text collected for the current component. A state that moves on without clearing it hands it
  // over, as SchemeStart does with the first letter of the scheme.
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  State state = State::SchemeStart;
  bool special = false;

  auto shorten_path = [&] {
    if (url.scheme == "file" && segments.size() == 1 && is_windows_drive_letter(segments[0], true)) return;
    if (!segments.empty()) segments.pop_back();
  };

  // p is unsigned: a step back from position 0 wraps it to its maximum, and ++p then brings it
  // back to 0.
  for (size_t p = 0;; ++p) {
    // The loop also runs once or more with kEof, which lets the last state store what it has
    // collected.
    const int c = p < n ? static_cast<unsigned char>(s[p]) : kEof;
    auto remaining = [&](size_t k) -> int { return p + k < n ? static_cast<unsigned char>(s[p + k]) : kEof; };
    // For special schemes a backslash separates like a slash.
    const bool slash = c == '/' || (special && c == '\\');

    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::Scheme;
        } else if (base) {
          state = State::NoScheme;
          --p;
        } else {
          return fail("missing scheme");
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          special = is_special_scheme(url.scheme);
          if (url.scheme == "file") {
            state = State::File;
          } else if (special && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining(1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // No slash after the scheme, as in "mailto:a": the path is one piece of text without
            // segments.
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else if (base) {
          // Not a scheme after all: read the whole input again as a relative reference.
          buffer.clear();
          state = State::NoScheme;
          // The loop's ++p wraps this to 0. For "docs/a" the letters of "docs" looked like a
          // scheme until the '/' came.
          p = static_cast<size_t>(-1);
          continue;
        } else {
          return fail("missing scheme");
        }
        break;

      case State::NoScheme:
        // A base with an opaque path has no segments to resolve against, so it accepts just a
        // fragment reference such as "#x".
        if (!base || (base->opaque_path && c != '#')) return fail("relative reference without a usable base");
        if (base->opaque_path) {
          url.scheme = base->scheme;
          url.path = base->path;
          url.opaque_path = true;
          url.query = base->query;
          url.fragment = std::string();
          special = is_special_scheme(url.scheme);
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          url.scheme = "file";
          special = true;
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining(1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::Relative:
        // `base` is not null here: both states that lead to this one, NoScheme and
        // SpecialRelativeOrAuthority, are entered with a base or check for it.
        url.scheme = base->scheme;
        special = is_special_scheme(url.scheme);
        if (c == '/' || (special && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          // Start from the base and replace what the reference supplies. An empty reference thus
          // gives the base without its fragment, and "?x" keeps the base's path.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          segments = path_segments(base->path);
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            // A new path replaces the base's last segment and its query: "d" against "/a/b?q"
            // gives "/a/d".
            shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // One slash keeps the base's host but starts a new path: "/x" takes over neither the
          // segments nor the query.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && remaining(1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          // The first slash was skipped when the scheme ended, so the path text starts at the
          // current character.
          state = State::Path;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (unsigned char bc : buffer) {
            // The first ':' splits name from password; later ones are encoded, so "u:p:q@" gives
            // the password "p%3Aq".
            if (bc == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_into(password_token_seen ? url.password : url.username, bc, userinfo_set);
          }
          buffer.clear();
        } else if (c == kEof || slash || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty()) return fail("credentials without a host");
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        // Inside brackets a colon belongs to the IPv6 address and does not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("missing host");
          auto h = parse_host(buffer, special, why);
          if (!h) return std::nullopt;
          url.host = *h;
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || slash || c == '?' || c == '#') {
          --p;
          if (special && buffer.empty()) return fail("missing host");
          if (buffer.empty()) {
            url.host = std::string();
          } else {
            auto h = parse_host(buffer, special, why);
            if (!h) return std::nullopt;
            url.host = *h;
          }
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || slash || c == '?' || c == '#') {
          if (!buffer.empty()) {
            unsigned long v = 0;
            // The cap keeps a long run of digits from overflowing, and 100000 still fails the
            // range check below.
            for (char d : buffer) v = std::min<unsigned long>(v * 10 + static_cast<unsigned long>(d - '0'), 100000);
            if (v > 65535) return fail("port out of range");
            auto def = default_port(url.scheme);
            if (def && *def == v) url.port.reset();
            else url.port = static_cast<uint16_t>(v);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail("invalid port");
        }
        break;

      case State::File:
        // A file URL gets at least an empty host, so it is written with "//".
        url.host = std::string();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          segments = path_segments(base->path);
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            // A reference with its own drive letter, such as "file:D:/x", drops the base's path;
            // otherwise just the last segment goes.
            if (!starts_with_drive_letter(std::string_view(s).substr(p))) shorten_path();
            else segments.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            auto base_segments = path_segments(base->path);
            if (!starts_with_drive_letter(std::string_view(s).substr(p)) && !base_segments.empty() &&
                is_windows_drive_letter(base_segments[0], true))
              segments.push_back(base_segments[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer, false)) {
            // "file://C:/x": the drive letter belongs to the path; the buffer carries it there.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = std::string();
            state = State::PathStart;
          } else {
            auto h = parse_host(buffer, true, why);
            if (!h) return std::nullopt;
            url.host = (*h == "localhost") ? std::string() : *h;
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = std::string();
          state = State::Query;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || slash || c == '?' || c == '#') {
          if (double_dot(buffer)) {
            shorten_path();
            // At the end of the path a dot segment leaves a trailing slash: "/a/b/.." becomes
            // "/a/", whereas "/a/b/../c" becomes "/a/c".
            if (!slash) segments.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            segments.emplace_back();
          } else if (!single_dot(buffer)) {
            // A first segment "C|" is stored as "C:"; '|' is not in the path set, so it arrives
            // here unescaped.
            if (url.scheme == "file" && segments.empty() && is_windows_drive_letter(buffer, false)) buffer[1] = ':';
            segments.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          }
        } else {
          encode_into(buffer, static_cast<unsigned char>(c), path_set);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query = std::string();
          state = State::Query;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          // Opaque paths get no dot-segment handling and a lighter encoding, which leaves spaces
          // as they are.
          encode_into(url.path, static_cast<unsigned char>(c), c0_set);
        }
        break;

      case State::Query:
        if (c == '#') {
          url.fragment = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          // Special schemes encode the single quote in a query as well.
          encode_into(*url.query, static_cast<unsigned char>(c), special ? special_query_set : query_set);
        }
        break;

      case State::Fragment:
        if (c != kEof) encode_into(*url.fragment, static_cast<unsigned char>(c), fragment_set);
        break;
    }
    // p + 1 > n rather than p >= n: a step back from the first position wraps p around.
    if (c == kEof && p + 1 > n) break;
  }

  if (state == State::SchemeStart || state == State::Scheme) return fail("missing scheme");
  // An opaque path was written straight to url.path. Otherwise each segment brings its own slash:
  // {"a", ""} becomes "/a/", and no segments give an empty path.
  if (!url.opaque_path) {
    std::string path;
    for (const auto& seg : segments) path += "/" + seg;
    url.path = path;
  }
  return url;
}

}  // namespace

}  // namespace bv::url

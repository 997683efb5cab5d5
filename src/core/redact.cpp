#include "core/redact.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "core/utf8.hpp"

namespace bv::redact {
namespace {

constexpr std::string_view kFatal = "static redaction pattern";

// Where the secret begins in a match of the header rules: after the label's last blank,
// at the run of credential characters that ends the match.
std::size_t credential_start(std::string_view match);
// Where the value begins in a match of the labelled-value rule: after the first `:` or `=`
// (a label holds neither) and the blanks after it (a value never starts with one).
std::size_t value_start(std::string_view match);

struct RuleText {
  std::string_view pattern;
  std::string_view replacement;
  std::size_t (*secret_start)(std::string_view match) = nullptr;
};

// Order matters: each rule sees the text the rules before it produced.
constexpr std::array<RuleText, 15> kRules{{
    // PEM private-key blocks, the shortest block from BEGIN to the next END.
    {R"((?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----)",
     "-----PRIVATE KEY <REDACTED_PRESENT>-----"},
    // Authorization header credentials.
    {R"((?i)\b(authorization\s*:\s*(?:bearer|basic|token)\s+)[A-Za-z0-9._~+/=-]{8,})",
     "${1}<REDACTED_PRESENT>", credential_start},
    // Bearer credentials anywhere.
    {R"((?i)\b(bearer\s+)[A-Za-z0-9._~+/=-]{16,})", "${1}<REDACTED_PRESENT>", credential_start},
    // Labelled values: NAME=value, NAME: "value", export NAME='value' # comment.
    {R"((?im)\b([A-Z0-9_.-]*(?:SECRET|TOKEN|PASSWORD|PASSWD|PWD|API_?KEY|PRIVATE_?KEY|ACCESS_?KEY|CLIENT_?SECRET|DATABASE_URL|DB_URL|CONNECTION_STRING|AUTH|CREDENTIALS?|SESSION_KEY|SIGNING_KEY|WEBHOOK_SECRET)[A-Z0-9_.-]*)(\s*[:=]\s*)("[^"\n]*"|'[^'\n]*'|[^\s"'#]+))",
     "${1}${2}<REDACTED_PRESENT>", value_start},
    // OpenAI (sk-, sk-proj-) and Anthropic (sk-ant-) secret keys.
    {R"(\bsk-(?:proj-|ant-)?[A-Za-z0-9_-]{16,})", "<REDACTED_PRESENT>"},
    // GitHub personal, OAuth, user-to-server, server-to-server and refresh tokens.
    {R"(\bgh[pousr]_[A-Za-z0-9]{20,})", "<REDACTED_PRESENT>"},
    // GitHub fine-grained personal access tokens.
    {R"(\bgithub_pat_[A-Za-z0-9_]{20,})", "<REDACTED_PRESENT>"},
    // Slack bot, app, user, refresh and legacy tokens.
    {R"(\bxox[baprs]-[A-Za-z0-9-]{10,})", "<REDACTED_PRESENT>"},
    // AWS long-term access key IDs.
    {R"(\bAKIA[A-Z0-9]{16}\b)", "<REDACTED_PRESENT>"},
    // Google API keys.
    {R"(\bAIza[A-Za-z0-9_-]{35}\b)", "<REDACTED_PRESENT>"},
    // Stripe live secret, restricted and publishable keys.
    {R"(\b(?:sk|rk|pk)_live_[A-Za-z0-9]{16,})", "<REDACTED_PRESENT>"},
    // npm access tokens.
    {R"(\bnpm_[A-Za-z0-9]{36}\b)", "<REDACTED_PRESENT>"},
    // Vercel tokens.
    {R"(\bvercel_[A-Za-z0-9]{20,})", "<REDACTED_PRESENT>"},
    // JSON Web Tokens in compact form.
    {R"(\beyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})", "<REDACTED_PRESENT>"},
    // Passwords in URLs: scheme://user:password@
    {R"((?i)\b([a-z][a-z0-9+.-]*://[^\s:/@]+:)[^\s@/]+@)", "${1}<REDACTED_PRESENT>@"},
}};

// Bytes of a credential in the header rules: their ASCII class, which case-insensitive
// matching widens by the Kelvin sign (folds with k) and the long s (folds with s).
std::size_t credential_char_before(std::string_view text, std::size_t end) {
  if (text.substr(0, end).ends_with("\u212A")) return 3;
  if (text.substr(0, end).ends_with("\u017F")) return 2;
  if (end == 0) return 0;
  const char c = text[end - 1];
  const bool token = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     std::string_view("._~+/=-").find(c) != std::string_view::npos;
  return token ? 1 : 0;
}

// Bytes of the White_Space character at `at`, or 0: what core/regex makes of the rules' \s.
std::size_t blank_at(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (static_cast<unsigned char>(c) < 0x80) return 0;
  for (std::string_view blank : {"\u0085", "\u00A0", "\u1680", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"}) {
    if (text.substr(at).starts_with(blank)) return blank.size();
  }
  // U+2000 to U+200A.
  if (text.substr(at).starts_with("\xE2\x80") && at + 2 < text.size()) {
    const auto last = static_cast<unsigned char>(text[at + 2]);
    if (last >= 0x80 && last <= 0x8A) return 3;
  }
  return 0;
}

std::size_t credential_start(std::string_view match) {
  std::size_t at = match.size();
  while (const std::size_t width = credential_char_before(match, at)) at -= width;
  return at;
}

std::size_t value_start(std::string_view match) {
  std::size_t at = match.find_first_of(":=") + 1;
  while (at < match.size()) {
    const std::size_t width = blank_at(match, at);
    if (width == 0) break;
    at += width;
  }
  return at;
}

// A rule whose replacement keeps what comes before the secret: only where each match lies
// is asked of the engine. A crafted text can hold a match every few dozen bytes, and the
// groups of each cost several times the search that found it. The result is built in
// `scratch`, whose memory the rules share: a fresh string a rule costs a copy and its page
// faults on every growth.
void replace_secrets(const Rule& rule, std::string& text, std::string& scratch) {
  bool replaced = false;
  std::size_t copied = 0;
  std::size_t from = 0;
  while (auto span = rule.pattern.find_span(text, from)) {
    const auto [begin, end] = *span;
    const std::size_t secret = begin + rule.secret_start(std::string_view(text).substr(begin, end - begin));
    if (!replaced) {
      scratch.clear();
      // The marker is longer than the shortest secret, so the text may grow a little.
      scratch.reserve(text.size() + text.size() / 2);
      replaced = true;
    }
    scratch.append(text.data() + copied, secret - copied);
    scratch += kMarker;
    copied = end;
    // Every match holds a secret of at least one character, so the search moves on.
    from = end;
  }
  if (!replaced) return;
  scratch.append(text, copied, std::string::npos);
  text.swap(scratch);
}

}  // namespace

const std::vector<Rule>& patterns() {
  // Function-local static: built by the first caller while concurrent first callers wait.
  static const std::vector<Rule> rules = [] {
    std::vector<Rule> built;
    built.reserve(kRules.size());
    for (const auto& rule : kRules) {
      built.push_back(Rule{regex::must_compile(rule.pattern, kFatal), std::string(rule.replacement),
                           rule.secret_start});
    }
    return built;
  }();
  return rules;
}

std::string redact(std::string_view text) {
  std::string working(text);
  std::string scratch;
  for (const auto& rule : patterns()) {
    // Both leave the text alone when the rule does not match.
    if (rule.secret_start) replace_secrets(rule, working, scratch);
    else rule.pattern.replace_all(working, rule.replacement);
  }
  return working;
}

Json redact_strings(const Json& value) {
  if (value.is_string()) return redact(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(redact_strings(element));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [name, member] : value.items()) out[redact(name)] = redact_strings(member);
    return out;
  }
  return value;
}

std::string redact_to_fit(std::string_view text, std::size_t max_bytes) {
  return std::string(utf8::truncate_bytes(redact(text), max_bytes));
}

bool contains_secret(std::string_view text) { return redact(text) != text; }

}  // namespace bv::redact

#include "core/redact.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "core/utf8.hpp"

namespace bv::redact {
namespace {

constexpr std::string_view kFatal = "static redaction pattern";

// Order matters: each rule sees the text the rules before it produced.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kRules{{
    // PEM private-key blocks, the shortest block from BEGIN to the next END.
    {R"((?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----)",
     "-----PRIVATE KEY <REDACTED_PRESENT>-----"},
    // Authorization header credentials.
    {R"((?i)\b(authorization\s*:\s*(?:bearer|basic|token)\s+)[A-Za-z0-9._~+/=-]{8,})",
     "${1}<REDACTED_PRESENT>"},
    // Bearer credentials anywhere.
    {R"((?i)\b(bearer\s+)[A-Za-z0-9._~+/=-]{16,})", "${1}<REDACTED_PRESENT>"},
    // Labelled values: NAME=value, NAME: "value", export NAME='value' # comment.
    {R"((?im)\b([A-Z0-9_.-]*(?:SECRET|TOKEN|PASSWORD|PASSWD|PWD|API_?KEY|PRIVATE_?KEY|ACCESS_?KEY|CLIENT_?SECRET|DATABASE_URL|DB_URL|CONNECTION_STRING|AUTH|CREDENTIALS?|SESSION_KEY|SIGNING_KEY|WEBHOOK_SECRET)[A-Z0-9_.-]*)(\s*[:=]\s*)("[^"\n]*"|'[^'\n]*'|[^\s"'#]+))",
     "${1}${2}<REDACTED_PRESENT>"},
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

}  // namespace

const std::vector<Rule>& patterns() {
  // Function-local static: built by the first caller while concurrent first callers wait.
  static const std::vector<Rule> rules = [] {
    std::vector<Rule> built;
    built.reserve(kRules.size());
    for (const auto& [pattern, replacement] : kRules) {
      built.push_back(Rule{regex::must_compile(pattern, kFatal), std::string(replacement)});
    }
    return built;
  }();
  return rules;
}

std::string redact(std::string_view text) {
  std::string working(text);
  for (const auto& rule : patterns()) {
    // replace_all leaves the text alone when the rule does not match.
    rule.pattern.replace_all(working, rule.replacement);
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

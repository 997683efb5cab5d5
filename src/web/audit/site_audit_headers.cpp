// The audit's rules over the page's response headers.
#include <cctype>

#include "core/text.hpp"
#include "web/audit/site_audit.hpp"

namespace bv::site_audit {
namespace {

// An empty value passes, since the loop finds nothing to refuse. Tab is the one control byte let
// through; "é" in UTF-8 (0xC3 0xA9) fails at its first byte.
bool header_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

bool has_digit(std::string_view s) {
  // The unsigned char keeps the argument in the range std::isdigit accepts; passing it a negative
  // char is undefined.
  for (unsigned char c : s)
    if (std::isdigit(c)) return true;
  return false;
}

}  // namespace

std::optional<std::string> header(const http::Headers& headers, std::string_view name) {
  const std::string wanted = text::ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (text::ascii_lower(key) != wanted) continue;
    // Only the first value counts: a later one must not rescue a header that is not text.
    if (!header_text(value)) return std::nullopt;
    return value;
  }
  // Absent and unreadable headers give the same answer, so callers treat a header whose first
  // value is not plain text as missing.
  return std::nullopt;
}

bool is_local_host(const url::Url& address) {
  // An address without a host counts as public, so the public-only rules apply to it.
  if (!address.host) return false;
  const std::string& host = *address.host;
  return host == "localhost" || host == "[::1]" || url::is_ipv4_loopback(host);
}

void require_header(Audit& audit, const http::Headers& headers, std::string_view name, Severity severity,
                    std::string_view fix_spanish, std::string_view fix_english, bool applies) {
  // A skipped rule leaves neither a pass nor a finding, so it does not touch the score.
  if (!applies) return;
  const std::string n(name);
  if (header(headers, name)) {
    audit.pass(Category::Security, n + " ✓");
    return;
  }
  audit.fail(Category::Security, severity, audit.t("Falta la cabecera " + n, "Missing " + n + " header"), "",
             audit.t(fix_spanish, fix_english));
}

void analyze_headers(Audit& audit, const web_tools::Fetched& page) {
  const http::Headers& h = page.headers;
  const bool secure = page.url.scheme == "https";
  const bool local = is_local_host(page.url);
  const bool is_public = !local;

  // Plain HTTP on a local host falls through both branches and records nothing; HTTPS passes on
  // any host.
  if (secure) {
    audit.pass(Category::Security, "HTTPS");
  } else if (is_public) {
    audit.fail(Category::Security, Severity::Critical, audit.t("El sitio no usa HTTPS", "Site is not served over HTTPS"),
               page.url.href(),
               audit.t("Instala un certificado TLS (p. ej. Let's Encrypt) y redirige todo a https://.",
                       "Install a TLS certificate (e.g. Let's Encrypt) and redirect everything to https://."));
  }

  // Tied to HTTPS rather than to a public host, because browsers ignore this header over plain
  // HTTP. A local server on HTTPS is therefore checked as well.
  require_header(audit, h, "strict-transport-security", Severity::Medium,
                 "Strict-Transport-Security: max-age=31536000; includeSubDomains",
                 "Strict-Transport-Security: max-age=31536000; includeSubDomains", secure);
  require_header(audit, h, "content-security-policy", Severity::Medium,
                 "Define una Content-Security-Policy para limitar scripts (mitiga XSS).",
                 "Define a Content-Security-Policy to restrict scripts (mitigates XSS).", is_public);
  require_header(audit, h, "x-content-type-options", Severity::Low, "X-Content-Type-Options: nosniff",
                 "X-Content-Type-Options: nosniff", is_public);

  const auto csp = header(h, "content-security-policy");
  // Either header is enough. A policy of "default-src 'self'" alone is not, because
  // frame-ancestors does not fall back to default-src.
  const bool framed_safely =
      header(h, "x-frame-options").has_value() || (csp && csp->find("frame-ancestors") != std::string::npos);
  if (!framed_safely && is_public)
    audit.fail(Category::Security, Severity::Low,
               audit.t("Sin protección contra clickjacking", "No clickjacking protection"), "",
               "X-Frame-Options: DENY / CSP frame-ancestors 'self'");

  require_header(audit, h, "referrer-policy", Severity::Low, "Referrer-Policy: strict-origin-when-cross-origin",
                 "Referrer-Policy: strict-origin-when-cross-origin", is_public);

  // Only a digit makes the banner a finding: "web" is left alone, "web/2.4" is reported. This rule
  // and the next one also run for local hosts.
  if (auto server = header(h, "server"); server && has_digit(*server))
    audit.fail(Category::Security, Severity::Low, audit.t("El servidor revela su versión", "Server reveals its version"),
               "Server: " + *server, audit.t("Oculta la versión del servidor.", "Hide the server version."));

  // Presence is enough here, whatever the value says.
  if (auto powered = header(h, "x-powered-by"))
    audit.fail(Category::Security, Severity::Low,
               audit.t("Cabecera X-Powered-By expuesta", "X-Powered-By header exposed"), *powered,
               audit.t("Quita X-Powered-By.", "Remove X-Powered-By."));

  std::vector<std::string> weak;
  // Each cookie has its own Set-Cookie header and header() returns only the first, so the whole
  // list is walked.
  for (const auto& [key, value] : h) {
    if (text::ascii_lower(key) != "set-cookie" || !header_text(value)) continue;
    const std::string lower = text::ascii_lower(value);
    // Secure is asked for only over HTTPS: "sid=1; HttpOnly; SameSite=Lax" is weak there but
    // accepted over plain HTTP.
    const bool is_weak = lower.find("httponly") == std::string::npos || lower.find("samesite") == std::string::npos ||
                         (secure && lower.find("secure") == std::string::npos);
    // Keeps the text before the first "=": "sid=abc; Path=/" is listed as "sid".
    if (is_weak) weak.push_back(value.substr(0, value.find('=')));
  }
  // All weak cookies share one finding, so the penalty is taken once however many there are.
  if (!weak.empty())
    audit.fail(Category::Security, Severity::Medium,
               audit.t("Cookies sin Secure/HttpOnly/SameSite", "Cookies missing Secure/HttpOnly/SameSite"),
               text::join(weak, ", "),
               audit.t("Marca las cookies con Secure; HttpOnly; SameSite=Lax (o Strict).",
                       "Set cookies with Secure; HttpOnly; SameSite=Lax (or Strict)."));

  // Any one of the three satisfies the rule, for local hosts too.
  if (!header(h, "cache-control") && !header(h, "etag") && !header(h, "last-modified"))
    audit.fail(Category::Performance, Severity::Low, audit.t("La página no declara caché", "Page declares no caching"),
               "", audit.t("Envía Cache-Control y ETag/Last-Modified.", "Send Cache-Control and ETag/Last-Modified."));
}

}  // namespace bv::site_audit

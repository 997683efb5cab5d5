/*
 * Checks a Vercel access token with one live GET and turns each outcome into a latency or an error
 * sentence. Saving runs in a fixed order: format check, live test, then the key store, so a
 * failure at any step leaves the store untouched. Testing a saved token uses the same request, and
 * both paths pass its errors through a filter that is given the token.
 */
#include "web/deploy/vercel.hpp"

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/redact.hpp"
#include "core/url.hpp"

namespace bv::vercel {
namespace {

using Clock = std::chrono::steady_clock;

bool header_safe(std::string_view value) {
  // Unsigned, so bytes from 0x80 up are not negative and pass; tab, CR and LF are refused.
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

Json to_json(const TokenTest& test) {
  Json j = Json::object();
  j["ok"] = true;
  j["latencyMs"] = test.latency_ms;
  return j;
}

TokenTest test_token(const std::string& token, const std::string& address, const Config& config) {
  // A token goes into a header line: one holding a line break would add headers of its own.
  if (!header_safe(token)) throw Error(std::string(kUnauthorized));
  http::Request request;
  request.method = "GET";
  request.url = address;
  request.total_timeout = config.test_timeout;
  request.headers = {{"Authorization", "Bearer " + token}};
  request.discard_body = true;

  // An address that does not parse gets no log entry, but the request is still attempted.
  const auto logged_url = url::parse(address);
  const auto sent = Clock::now();
  auto log = [&](std::optional<std::uint16_t> status) {
    if (logged_url && config.log) netlog::record(*config.log, "GET", *logged_url, status, Clock::now() - sent, kTestPurpose);
  };
  http::Response response;
  try {
    response = http::send(request);
  } catch (const http::TransportError& e) {
    // A failure without a positive status is logged with no status at all.
    log(e.status() > 0 ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(e.status())) : std::nullopt);
    if (e.is_cancelled()) throw;
    throw Error(std::string(kConnect));
  }
  log(static_cast<std::uint16_t>(response.status));
  const int status = response.status;
  if (status == 401 || status == 403) throw Error(std::string(kUnauthorized));
  // A 204 passes; a 304 ends here.
  if (status < 200 || status > 299)
    throw Error("Vercel returned an unexpected HTTP status (" + std::to_string(status) + ")");
  // Whole milliseconds, cut rather than rounded: 12.9 ms gives 12.
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(response.time_to_first_byte);
  return TokenTest{static_cast<std::uint64_t>(latency.count())};
}

Json set(const std::string& token, const Config& config) {
  try {
    credentials::validate(token, credentials::kVercelToken, credentials::kVercelFormat);
  } catch (const Error& e) {
    throw Error(redact::redact(e.what()));
  }
  try {
    test_token(token, config.base + "/v2/user", config);
    // Looked at only after the test, so a rejected token is reported before a missing store.
    if (!config.keys.store) throw Error(std::string(secret_store::kStoreFailed));
    try {
      config.keys.store->store(credentials::kVercelToken.account, token);
    } catch (const Error&) {
      // The store's own error text is dropped for this fixed sentence.
      throw Error(std::string(secret_store::kStoreFailed));
    }
  } catch (const Error& e) {
    throw Error(credentials::safe_error(e.what(), token));
  }
  return credentials::status(credentials::Selected{token, "keychain"});
}

TokenTest test_saved(const Config& config) {
  auto token = credentials::select(config.keys, credentials::kVercelToken);
  if (!token) throw Error(std::string(kNoToken));
  try {
    return test_token(token->value, config.base + "/v2/user", config);
  } catch (const Error& e) {
    throw Error(credentials::safe_error(e.what(), token->value));
  }
}

}  // namespace bv::vercel

#pragma once
// The Vercel access token: its live test against the REST API, and the set and test
// operations behind the settings section. A token is stored only after Vercel has just
// accepted it, and no sentence that leaves here holds it.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "store/netlog.hpp"
#include "web/credentials/credentials.hpp"

namespace bv::vercel {

inline constexpr std::string_view kRealBase = "https://api.vercel.com";
inline constexpr std::string_view kBaseVariable = "BRINDLECOT_VERCEL_API_BASE";
inline constexpr std::string_view kUnauthorized = "Vercel token is invalid or unauthorized (HTTP 401/403)";
inline constexpr std::string_view kConnect = "Could not connect to Vercel; check the network connection";
inline constexpr std::string_view kNoToken = "No Vercel token is configured; save one in Settings or set VERCEL_TOKEN";
inline constexpr std::string_view kTestPurpose = "vercel token test";

struct TokenTest {
  std::uint64_t latency_ms = 0;
};
Json to_json(const TokenTest& test);  // {ok, latencyMs}

// The REST API's address and the test's limit; the defaults are the real service.
struct Config {
  std::string base = std::string(kRealBase);
  std::chrono::milliseconds test_timeout{15'000};
  credentials::Sources keys{};  // empty: no token is ever selected, nothing can be stored
  const netlog::AppSlot* log = &netlog::application_slot;
};

// GET {address} with the token as bearer; only the status is read. The request goes to
// the network log without the token. Throws bv::Error with the token's sentences (not
// yet made safe).
TokenTest test_token(const std::string& token, const std::string& address, const Config& config);

// Validates, tests, then stores the token; the status is built from the value just
// stored. Throws bv::Error with a safe sentence; a failed test stores nothing.
Json set(const std::string& token, const Config& config);

// Tests the selected token. Throws bv::Error with a safe sentence.
TokenTest test_saved(const Config& config);

}  // namespace bv::vercel

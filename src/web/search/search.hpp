#pragma once
// Web search: the Brave Search API with a selected key, else the DuckDuckGo HTML page
// through the guarded fetch; a Brave rate limit falls back to DuckDuckGo. Queries are
// limited and refused before any request when they look like they hold a secret.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "web/credentials/credentials.hpp"
#include "web/fetch/fetch.hpp"

namespace bv::web_tools {

struct SearchHit {
  std::string title;
  std::string url;
  std::string snippet;
  std::string kind = "web";  // "web" or "news"
};

struct SearchOutcome {
  std::string provider;  // "Brave Search", "DuckDuckGo" or "DuckDuckGo (Brave rate-limit fallback)"
  std::vector<SearchHit> hits;
};

inline constexpr std::string_view kBraveLabel = "Brave Search";
inline constexpr std::string_view kDuckLabel = "DuckDuckGo";
inline constexpr std::string_view kFallbackLabel = "DuckDuckGo (Brave rate-limit fallback)";
inline constexpr std::string_view kQueryLength = "Search query must contain 1 to 300 characters";
inline constexpr std::string_view kQuerySecret = "Blocked: the search query looks like it contains a secret";

}  // namespace bv::web_tools

namespace bv::web_search {

struct SearchOptions {
  std::optional<std::string> country;
  std::optional<std::string> search_lang;
  std::optional<std::string> freshness;  // "pd", "pw", "pm" or "py"
};

struct WebResult {
  std::string title;
  std::string url;
  std::string description;
};

inline constexpr std::string_view kBraveQuery = "Web query must contain 1 to 500 characters";
inline constexpr std::string_view kBraveUnauthorized = "Brave Search API key is invalid or unauthorized (HTTP 401/403)";
inline constexpr std::string_view kBraveConnect = "Could not connect to Brave Search; check the network connection";
inline constexpr std::string_view kBraveInvalid = "Brave Search returned an invalid response";
inline constexpr std::string_view kBraveTooLarge = "Brave Search response exceeded the 2 MB limit";
inline constexpr std::size_t kBraveReplyCap = 2'000'000;

// A failed Brave request; callers branch on the rate limit, which has no sentence of
// its own here.
class BraveError : public Error {
public:
  enum class Kind { Query, Unauthorized, Connect, Status, Invalid, TooLarge, RateLimited };
  BraveError(Kind kind, const std::string& sentence) : Error(sentence), kind_(kind) {}
  Kind kind() const { return kind_; }

private:
  Kind kind_;
};

// Service addresses and limits; the defaults are the real services.
struct Config {
  std::string brave_base = "https://api.search.brave.com";  // kRealBase
  std::string duck_html = "https://html.duckduckgo.com/html/";
  std::string duck_web = "https://duckduckgo.com/";  // the human-check hint's page
  std::string duck_domain = "duckduckgo.com";        // result links on it are unwrapped
  std::chrono::milliseconds brave_timeout{15'000};
  std::chrono::milliseconds duck_timeout{15'000};
  credentials::Sources keys = credentials::Sources{};  // empty: no key is ever selected
  web_tools::Net net{};
};

std::optional<std::string> country_hint(std::string_view text);
std::optional<std::string> language_hint(std::string_view text);
std::optional<std::string> freshness_hint(std::string_view text);

// Web results then news results ("[News] " titles), https only, at most 8. Throws
// BraveError (Invalid) when the reply does not have the expected shape.
std::vector<WebResult> parse_response(std::string_view reply);

struct BraveReply {
  std::vector<WebResult> results;
  std::uint64_t latency_ms = 0;
};
// The one Brave request: GET {endpoint}?q&count&safesearch[&country][&search_lang][&freshness]
// with the key header and no user agent. Throws BraveError.
BraveReply request_brave(const std::string& key, const std::string& endpoint, std::string_view query,
                         unsigned count, const SearchOptions& options, const Config& config);

// Brave with the selected key, 8 results. Throws BraveError.
std::vector<WebResult> search(std::string_view query, const SearchOptions& options, const Config& config);

inline constexpr std::string_view kRealBase = "https://api.search.brave.com";
inline constexpr std::string_view kBaseVariable = "BRINDLECOT_BRAVE_API_BASE";
inline constexpr std::string_view kNoKey =
    "No Brave Search key is configured; save one in Settings or set BRAVE_SEARCH_API_KEY";
inline constexpr std::string_view kSaveFailed =
    "Could not save the Brave Search key in the operating system credential store";

// The search endpoint of the configured API base.
std::string endpoint(const Config& config);

struct KeyTest {
  std::uint64_t latency_ms = 0;
  std::size_t result_count = 0;
  std::optional<std::string> sample_title;
};
Json to_json(const KeyTest& test);  // {ok, latencyMs, resultCount, sampleTitle}

// One minimal Brave request ("test", one result, no hints) with the key; logged like any
// search. A rate limit fails like any other status: a key test never falls back.
// Throws BraveError with sentences not yet made safe.
KeyTest test_key(const std::string& key, const std::string& endpoint, const Config& config);

// Validates, tests, then stores the key; the status is built from the key just stored.
// Throws bv::Error with a safe sentence; a failed test stores nothing.
Json set_key(const std::string& key, const Config& config);

// Tests the selected key. Throws bv::Error with a safe sentence.
KeyTest test_saved_key(const Config& config);

}  // namespace bv::web_search

namespace bv::web_tools {

// The trimmed query; throws kQueryLength or kQuerySecret.
std::string check_query(std::string_view query);

// Brave when a key is selected (DuckDuckGo after a 429), else DuckDuckGo. Throws
// bv::Error with the search's sentence.
SearchOutcome search_with_options(std::string_view query, const web_search::SearchOptions& options,
                                  const web_search::Config& config);

SearchOutcome search_duckduckgo(std::string_view query, const web_search::Config& config);
// The hits of a DuckDuckGo results page. Throws only what html::Document::parse throws.
std::vector<SearchHit> parse_duckduckgo(std::string_view html, std::string_view duck_domain,
                                        const CancelToken* cancel = nullptr);

// The numbered hits as the agent reads them, snippets redacted.
std::string hits_for_model(std::string_view provider, std::string_view query, const std::vector<SearchHit>& hits);

}  // namespace bv::web_tools

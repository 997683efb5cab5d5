#pragma once
// The local web smoke test: does a page that a local development server serves load,
// do its own scripts and style sheets load, and does it show more than a blank page or
// an error screen. Only local addresses are ever requested.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/json.hpp"
#include "core/url.hpp"
#include "verify/headless.hpp"
#include "verify/page_checks.hpp"

namespace bv::web_verify {

// The sentence of a smoke test ended by a cancel or by quitting.
inline constexpr std::string_view kStopped = "Smoke test stopped by user";

struct SmokeReport {
  std::string url;  // as the caller gave it
  bool passed = false;
  std::optional<std::uint16_t> http_status;  // none only when the page request failed
  std::string title;
  std::vector<SmokeCheck> checks;
  std::vector<std::string> console_errors;
  std::vector<std::string> failed_requests;  // "{path} → {reason}", in page order
  std::vector<std::string> screenshots;
  std::optional<std::string> browser;  // the browser's file name; none for an HTTP-only run
  std::string visible_text_excerpt;

  // Absent values are written as null, never left out.
  Json to_json() const;
  // Header, one line per check, then at most 10 console and 10 request lines.
  std::string display() const;
};

// Admits http(s) URLs of localhost, 127.0.0.1 or [::1] without credentials; throws
// bv::Error with the refusal sentence otherwise.
url::Url validate_local_url(std::string_view text);

// Time limits and bounds; the defaults are the product's.
struct SmokeOptions {
  // Per request: connection, headers and body together.
  std::chrono::milliseconds request_timeout{15000};
  int max_redirects = 3;
  // A page body past this counts as unreadable (treated as empty).
  std::size_t max_page_body = 8 * 1024 * 1024;
  // Also watched: the cancel of the call running on this thread.
  const CancelToken* cancel = nullptr;
  // The browser that renders the page; one answering none makes the test HTTP only.
  std::function<std::optional<std::filesystem::path>()> browser = find_browser;
  HeadlessLimits headless{};
};

// Asset tags looked at per page (skipped ones included).
inline constexpr std::size_t kMaxAssetMatches = 25;

// Runs the test. Throws bv::Error only for a refused URL (the admission sentence), a
// client that cannot be built, or a cancel (kStopped); every other failure is a failed
// check inside the report, a failed headless run included ("Headless render"). The
// headless run writes its screenshots into `screenshot_dir` when one is given.
SmokeReport smoke(const std::string& url, const std::vector<std::string>& expected,
                  const std::optional<std::filesystem::path>& screenshot_dir, const SmokeOptions& options = {});

}  // namespace bv::web_verify

#pragma once
// The website audit: one page judged as a quick performance, search and security review
// would. A run fetches the page twice (as transferred, then decoded), applies the header
// and HTML rules, reads robots.txt and the sitemap, probes resources and internal links,
// and closes everything into a scored report, in English or Spanish, rendered as Markdown
// for the user and as a short summary for the model.
//
// Every text an audit produces exists in both languages; one record holds one language.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.hpp"
#include "core/url.hpp"
#include "web/fetch/fetch.hpp"

namespace bv::site_audit {

// Declaration order is the report's order and the second sort key of findings.
enum class Category { Performance, Seo, Accessibility, Security, BestPractices };
inline constexpr std::array<Category, 5> kCategories = {Category::Performance, Category::Seo, Category::Accessibility,
                                                        Category::Security, Category::BestPractices};
// Most severe first.
enum class Severity { Critical, High, Medium, Low };

// Points a finding takes off its category's 100.
unsigned penalty(Severity severity);
// "Performance", "SEO", "Best practices" / "Rendimiento", "SEO", "Buenas prácticas".
std::string_view category_name(Category category, bool english);
// The enumerator's own name ("BestPractices", "Critical"): what the model reads.
std::string_view variant_name(Category category);
std::string_view variant_name(Severity severity);

struct Finding {
  Category category = Category::Performance;
  Severity severity = Severity::Low;
  std::string title;
  std::string detail;  // evidence: a number, an address, a list; may be empty
  std::string fix;
  bool operator==(const Finding&) const = default;
};

// The record one run fills; the rules only append to it.
class Audit {
public:
  explicit Audit(bool english) : english(english) {}

  // The text of the record's language.
  std::string t(std::string_view spanish, std::string_view english_text) const;
  void fail(Category category, Severity severity, std::string title, std::string detail, std::string fix);
  void pass(Category category, std::string text);
  void metric(std::string label, std::string value);

  std::vector<Finding> findings;
  std::vector<std::pair<Category, std::string>> passed;
  std::vector<std::pair<std::string, std::string>> metrics;  // label, value
  std::vector<std::string> notes;
  const bool english;
};

struct AuditReport {
  std::string url;        // the audited address as the parser normalised it
  std::string final_url;  // after redirects
  std::uint16_t status = 0;
  bool english = true;
  std::uint32_t score = 0;  // 0..100
  std::vector<std::pair<Category, std::uint32_t>> category_scores;  // one per category, in order
  std::vector<Finding> findings;  // most severe first
  std::vector<std::pair<Category, std::string>> passed;
  std::vector<std::pair<std::string, std::string>> metrics;
  std::vector<std::string> notes;
};

// Sorts the findings stably by (severity, category), scores each category (100 minus its
// penalties, never below 0) and the whole (their mean, rounded down).
AuditReport finish(Audit audit, std::string url, std::string final_url, std::uint16_t status);

// ---- header rules ----

// The first value of a header (names compared without case) when every byte of it is a
// tab or printable ASCII; nothing otherwise, also when a later value would be text.
std::optional<std::string> header(const http::Headers& headers, std::string_view name);

// A development server on this computer: "localhost", "[::1]" or an IPv4 address in
// 127.0.0.0/8 as the URL parser reads it ("127.evil.test" is a public name).
bool is_local_host(const url::Url& address);

// Passes "{name} ✓" when the header is there (an empty value counts), else records
// "Missing {name} header" with the fix of the record's language. Nothing unless `applies`.
void require_header(Audit& audit, const http::Headers& headers, std::string_view name, Severity severity,
                    std::string_view fix_spanish, std::string_view fix_english, bool applies);

// HTTPS, the security headers, clickjacking, server banners, cookies and cache
// validators of the page's last answer. Rules that only make sense on the public web are
// skipped for a local host.
void analyze_headers(Audit& audit, const web_tools::Fetched& page);

// ---- HTML rules ----

// What the run probes: distinct addresses in document order of first appearance.
struct Resources {
  std::vector<url::Url> scripts;
  std::vector<url::Url> stylesheets;
  std::vector<url::Url> images;
  std::vector<url::Url> links;  // same host as the page, without fragment, not the page itself
};

// Parses the page once and applies the title, description, heading, social, content,
// accessibility, performance and mixed-content rules. A page whose open formatting had
// to be read as plain text gets a note. Throws only what html::Document::parse throws:
// the too-complex sentence, or http::TransportError (Cancelled) on a stop.
Resources analyze_html(Audit& audit, std::string_view html, const url::Url& page,
                       const CancelToken* cancel = nullptr);

// ---- the run ----

inline constexpr std::size_t kMaxResourceProbes = 30;
inline constexpr std::size_t kMaxLinkProbes = 20;

// "0 KB", "2 KB" (KiB rounded up) below 1 MiB, then "1.5 MB".
std::string kb(std::uint64_t bytes);
// The declared content-length when it reads as a positive number, else the bytes received.
std::uint64_t size_of(const web_tools::Fetched& response);
// HEAD (10 s, as transferred); when that fails or answers 405 or 501, GET (12 s). Nothing
// when the last request got no answer. A cancel propagates as http::TransportError.
std::optional<web_tools::Fetched> head_or_get(const url::Url& address, const web_tools::Net& net);

// The rules judged from the page's two fetches alone: status, time to first byte, size,
// compression and redirect chain, with the first three metrics.
void judge_page(Audit& audit, const web_tools::Fetched& first, const web_tools::Fetched& page);

// One whole run. Throws bv::Error only for an address the parser refuses and a failed
// first fetch; every other failure lands in the report. Requests after the first reach
// loopback only when the page's own first request did. The batches of probes run at the
// same time, each on its own thread under the caller's network-log purpose, and end early
// when `net.cancel` or the calling thread's cancel fires (http::TransportError, Cancelled).
AuditReport audit(std::string_view address, bool english, const web_tools::Net& net = {});

// ---- report ----

// False when the text reads as Spanish (articles, common words, "ñ"), true otherwise.
bool detect_lang(std::string_view text);
// "Excellent" (90–100), "Good" (75–89), "Needs work" (50–74), "Poor" (anything else).
std::string_view rating(std::uint32_t score, bool english);
// The user's report, in the report's language.
std::string to_markdown(const AuditReport& report);
// Scores and the first twelve findings for the model, which is told not to repeat them.
std::string for_model(const AuditReport& report);

}  // namespace bv::site_audit

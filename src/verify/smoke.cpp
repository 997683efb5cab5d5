#include "verify/smoke.hpp"

#include <set>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/http_status.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace bv::web_verify {

namespace {

constexpr std::size_t kExcerptChars = 600;
constexpr std::size_t kShownMessages = 10;
constexpr const char* kLabelsCheck = "Form controls have labels";

// A request that got no usable answer, with the text its check or entry shows.
struct RequestFailed {
  std::string text;
};

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

[[noreturn]] void stopped() { throw Error(std::string(kStopped)); }

struct Fetched {
  url::Url url;  // after redirects
  int status = 0;
  std::string body;
};

// One GET, redirects followed here (each target admitted again, so the test never
// leaves the machine). A page body past its bound, or one that breaks off, keeps the
// status with an empty body. Throws RequestFailed, or bv::Error for a cancel or a
// client that cannot be built.
Fetched fetch(url::Url target, bool page, const SmokeOptions& options) {
  for (int redirects = 0;; ++redirects) {
    if (cancel::requested(options.cancel)) stopped();
    http::Request request;
    request.url = target.href();
    request.total_timeout = options.request_timeout;
    request.follow_redirects = false;
    request.cancel = options.cancel;
    if (page) request.max_body = options.max_page_body;
    else request.discard_body = true;

    http::Response response;
    try {
      response = http::send(request);
    } catch (const http::TransportError& e) {
      if (e.is_cancelled() || cancel::requested(options.cancel)) stopped();
      if (e.is_build()) throw Error(e.what());
      if (e.status() != 0) return {target, e.status(), {}};
      throw RequestFailed{e.what()};
    }

    auto location = response.header("location");
    if (!is_redirect(response.status) || !location) return {target, response.status, std::move(response.body)};
    if (redirects == options.max_redirects)
      throw RequestFailed{"Too many redirects (more than " + std::to_string(options.max_redirects) + ")"};
    auto next = url::resolve(target, *location);
    if (!next) throw RequestFailed{"Invalid URL"};
    try {
      target = validate_local_url(next->href());
    } catch (const Error& e) {
      throw RequestFailed{e.what()};
    }
  }
}

std::optional<std::uint16_t> effective_port(const url::Url& u) {
  if (u.port) return u.port;
  return url::default_port(u.scheme);
}

// Same host and port (the scheme's default standing in for an omitted one); the scheme
// itself is not compared.
bool same_origin_host(const url::Url& a, const url::Url& b) {
  return a.host_text() == b.host_text() && effective_port(a) == effective_port(b);
}

// Requests the page's own scripts and style sheets, one at a time, without their bodies.
void check_assets(const url::Url& page, std::string_view html, const SmokeOptions& options, SmokeReport& report) {
  const auto& assets = patterns()[kAssets];
  std::set<std::string, std::less<>> seen;
  std::size_t failed = 0;
  std::size_t from = 0;
  for (std::size_t considered = 0; considered < kMaxAssetMatches; ++considered) {
    auto m = assets.find(html, from);
    if (!m) break;
    from = m->end();
    std::string_view value = m->group(1);
    if (value.rfind("data:", 0) == 0) continue;
    if (!seen.emplace(value).second) continue;
    auto target = url::resolve(page, value);
    if (!target || !same_origin_host(*target, page)) continue;
    try {
      // A same-host asset still passes admission: an odd scheme or credentials in a
      // page's markup never turn into a request.
      Fetched got = fetch(validate_local_url(target->href()), false, options);
      if (got.status < 200 || got.status > 299) {
        report.failed_requests.push_back(target->path + " \u2192 " + http::status_line(got.status));
        ++failed;
      }
    } catch (const RequestFailed& f) {
      report.failed_requests.push_back(target->path + " \u2192 " + f.text);
      ++failed;
    } catch (const Error& e) {
      if (cancel::requested(options.cancel) || e.what() == std::string_view(kStopped)) throw;
      // A refused admission.
      report.failed_requests.push_back(target->path + " \u2192 " + e.what());
      ++failed;
    }
  }
  report.checks.push_back({"Same-origin assets load", failed == 0, std::to_string(failed) + " failed"});
}

}  // namespace

Json SmokeReport::to_json() const {
  Json j = Json::object();
  j["url"] = url;
  j["passed"] = passed;
  j["httpStatus"] = http_status ? Json(*http_status) : Json(nullptr);
  j["title"] = title;
  j["checks"] = Json::array();
  for (const auto& c : checks) j["checks"].push_back(c.to_json());
  j["consoleErrors"] = console_errors;
  j["failedRequests"] = failed_requests;
  j["screenshots"] = screenshots;
  j["browser"] = browser ? Json(*browser) : Json(nullptr);
  j["visibleTextExcerpt"] = visible_text_excerpt;
  return j;
}

std::string SmokeReport::display() const {
  std::string out = std::string("Browser smoke ") + (passed ? "PASS" : "FAIL") + " for " + url +
                    (browser ? " (" + *browser + ")" : std::string(" (HTTP only; no headless browser found)"));
  for (const auto& c : checks) out += "\n- " + c.name + ": " + (c.passed ? "PASS" : "FAIL") + " " + c.detail;
  for (std::size_t i = 0; i < console_errors.size() && i < kShownMessages; ++i)
    out += "\n  console: " + console_errors[i];
  for (std::size_t i = 0; i < failed_requests.size() && i < kShownMessages; ++i)
    out += "\n  request: " + failed_requests[i];
  return out;
}

url::Url validate_local_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) throw Error("Invalid URL");
  if (parsed->scheme != "http" && parsed->scheme != "https") throw Error("Only http(s) URLs can be verified");
  const std::string host = parsed->host_text();
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]")
    throw Error("Browser verification is limited to local dev servers (localhost/127.0.0.1)");
  if (parsed->has_credentials()) throw Error("URL must not contain credentials");
  return *parsed;
}

SmokeReport smoke(const std::string& url, const std::vector<std::string>& expected,
                  const std::optional<std::filesystem::path>& screenshot_dir, const SmokeOptions& options) {
  url::Url admitted = validate_local_url(url);
  SmokeReport report;
  report.url = url;

  // The page itself. These requests are not the web tools' and stay out of the network log.
  Fetched page;
  try {
    page = fetch(admitted, true, options);
  } catch (const RequestFailed& f) {
    report.checks.push_back({"Server reachable", false, f.text});
    return report;
  }
  report.http_status = static_cast<std::uint16_t>(page.status);
  report.checks.push_back({"HTTP status", page.status >= 200 && page.status <= 299, http::status_line(page.status)});

  const std::string html = utf8::lossy(page.body);
  page.body.clear();
  report.title = title_of(html);
  check_assets(page.url, html, options, report);

  if (cancel::requested(options.cancel)) stopped();

  // The page as a browser renders it, when there is one; else the HTTP body alone.
  std::string inspected = html;
  if (auto browser = options.browser ? options.browser() : std::nullopt) {
    report.browser = utf8::path_text(browser->filename());
    const std::filesystem::path profile = fresh_profile();
    std::optional<HeadlessResult> rendered;
    std::string failure;
    try {
      rendered = headless_run(*browser, profile, url, screenshot_dir, options.headless, options.cancel);
    } catch (const Error& e) {
      failure = e.what();
    }
    std::error_code ignored;
    std::filesystem::remove_all(profile, ignored);
    if (cancel::requested(options.cancel)) stopped();
    if (rendered) {
      if (!text::trim(rendered->html).empty()) inspected = std::move(rendered->html);
      report.console_errors = std::move(rendered->console);
      report.checks.push_back({"No console errors", report.console_errors.empty(),
                               std::to_string(report.console_errors.size()) + " error(s)"});
      report.screenshots = std::move(rendered->screenshots);
    } else {
      report.checks.push_back({"Headless render", false, failure});
    }
  }

  for (auto& check : inspect_html(inspected, expected)) report.checks.push_back(std::move(check));
  // A title set by script shows only in the rendered page.
  if (report.title.empty()) report.title = title_of(inspected);
  report.visible_text_excerpt = std::string(utf8::take_chars(visible_text(inspected), kExcerptChars));

  report.passed = true;
  for (const auto& c : report.checks)
    if (!c.passed && c.name != kLabelsCheck) report.passed = false;
  return report;
}

}  // namespace bv::web_verify

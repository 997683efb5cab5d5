// One audit run: the page's two fetches, robots.txt and the sitemap, then the resource and
// link probes, each batch at once.
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <thread>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "store/netlog.hpp"
#include "web/audit/site_audit.hpp"

namespace bv::site_audit {
namespace {

using namespace std::chrono_literals;
using web_tools::Encoding;
using web_tools::Fetched;
using web_tools::Net;

constexpr std::chrono::milliseconds kPageTimeout = 25s;
// A probe through head_or_get can use two limits in turn, 10 s for HEAD and then 12 s for GET.
constexpr std::chrono::milliseconds kHeadTimeout = 10s;
constexpr std::chrono::milliseconds kGetTimeout = 12s;
constexpr std::chrono::milliseconds kRobotsTimeout = 10s;

// Integer division drops the fraction, so 1,999 microseconds print as "1 ms".
std::string whole_ms(std::chrono::microseconds d) { return std::to_string(d.count() / 1000) + " ms"; }
std::string decimal(std::uint64_t n) { return std::to_string(n); }

// Counts 1,048,576 bytes to the MB, so 4,000,000 bytes print as "3.8 MB". The largest 64-bit value
// needs 19 characters, which the buffer holds.
std::string megabytes(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

// A fetch whose failure is part of the report: nothing instead of the sentence. A cancel
// is no failure of the site and ends the run.
std::optional<Fetched> try_fetch(std::chrono::milliseconds timeout, std::string_view method, const url::Url& address,
                                 Encoding encoding, const Net& net) {
  // Only the two error types caught below can become an empty result; anything else, such as
  // std::bad_alloc, passes through to the caller.
  try {
    return web_tools::fetch(timeout, method, address, encoding, net);
  } catch (const http::TransportError& e) {
    if (e.is_cancelled()) throw;
    return std::nullopt;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Throws the same kind of error that try_fetch lets through, so a cancel noticed between two steps
// ends the run just like one during a fetch. A step may make no request at all and would not
// notice it.
void stop_if_cancelled(const Net& net) {
  if (cancel::requested(net.cancel))
    throw http::TransportError(http::TransportError::Kind::Cancelled, http::TransportError::Limit::None, "Cancelled");
}

// Probes every address at the same time, each on a thread of its own that carries the
// caller's cancel and network-log purpose, and waits for all. Results keep input order.
std::vector<std::optional<Fetched>> probe_all(const std::vector<url::Url>& addresses, const Net& net) {
  // Both vectors get their full size before a thread starts. Each probe writes only to its own
  // index, so no lock is needed; growing them while probes run would break that.
  std::vector<std::optional<Fetched>> results(addresses.size());
  std::vector<std::exception_ptr> failures(addresses.size());
  // Read here, on the calling thread, because the probes run on other threads; the Scope and
  // with_purpose below put both values in place there.
  const CancelToken* caller_cancel = cancel::current();
  const std::optional<std::string> purpose = netlog::current_purpose();
  {
    std::vector<std::jthread> probes;
    probes.reserve(addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      // The index is copied because the loop goes on changing it. Everything else is held by
      // reference and outlives the threads, which are joined at the end of the enclosing block.
      probes.emplace_back([&, i] {
        cancel::Scope scope(caller_cancel);
        try {
          auto probe = [&] { results[i] = head_or_get(addresses[i], net); };
          if (purpose) netlog::with_purpose(*purpose, probe);
          else probe();
        } catch (...) {
          // An exception that left a thread's function would call std::terminate, so it is kept
          // for the calling thread to rethrow.
          failures[i] = std::current_exception();
        }
      });
    }
  }  // joined: every probe has ended, with its answer, its failure or the cancel
  // The failure with the lowest index wins and the others are dropped. After a failure the caller
  // gets no partial results.
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
  return results;
}

// Short name for the list of heavy files: "/js/app.js" gives "app.js", and a path that ends in a
// slash gives an empty string.
std::string last_segment(const url::Url& address) {
  const std::size_t slash = address.path.rfind('/');
  return slash == std::string::npos ? address.path : address.path.substr(slash + 1);
}

std::vector<std::string> lines_of(std::string_view body) {
  std::vector<std::string> out;
  http::LineSplitter split([&](std::string_view line) { out.emplace_back(line); });
  split.feed(body);
  split.finish();
  return out;
}

struct Robots {
  // Stays false unless robots.txt answered 200; sitemap_rule then goes straight to the default
  // address.
  bool read = false;
  std::vector<std::string> lines;  // trimmed, not lower-cased
};

// Judges robots.txt and hands its trimmed lines to sitemap_rule, so the file is fetched once for
// both rules. A missing file costs only a Low finding and the run goes on.
Robots robots_rules(Audit& a, const url::Url& page, const Net& net) {
  Robots robots;
  auto address = url::resolve(page, "/robots.txt");
  if (!address) throw Error("Invalid address: " + page.href());
  auto answer = try_fetch(kRobotsTimeout, "GET", *address, Encoding::Decoded, net);
  if (!answer || answer->status != 200) {
    a.fail(Category::Seo, Severity::Low, a.t("Sin robots.txt", "No robots.txt"), address->href(),
           a.t("Publica un robots.txt con la ruta del sitemap.", "Publish a robots.txt pointing to your sitemap."));
    return robots;
  }
  robots.read = true;
  a.pass(Category::Seo, "robots.txt ✓");
  for (const auto& line : lines_of(utf8::lossy(answer->body))) robots.lines.emplace_back(text::trim(line));
  // Written as i + 1 < size because size - 1 would wrap around for an empty list.
  for (std::size_t i = 0; i + 1 < robots.lines.size(); ++i) {
    // Both neighbouring lines must match in full, apart from letter case, so "Disallow: /admin" is
    // not taken for a block of the whole site.
    if (text::ascii_lower(robots.lines[i]) == "user-agent: *" && text::ascii_lower(robots.lines[i + 1]) == "disallow: /") {
      a.fail(Category::Seo, Severity::Critical, a.t("robots.txt bloquea todo el sitio", "robots.txt blocks the whole site"),
             "Disallow: /",
             a.t("Quita Disallow: / si el sitio debe indexarse.", "Remove Disallow: / if the site should be indexed."));
      break;
    }
  }
  return robots;
}

// The first Sitemap line of robots.txt names the address. Without such a line, or when its address
// cannot be parsed, /sitemap.xml on the page's site is tried instead.
void sitemap_rule(Audit& a, const url::Url& page, const Robots& robots, const Net& net) {
  std::optional<url::Url> sitemap;
  if (robots.read) {
    for (const auto& line : robots.lines) {
      if (!line.starts_with("Sitemap:") && !line.starts_with("sitemap:")) continue;
      // 8 is the length of "Sitemap:"; trimming then removes the space that usually follows.
      sitemap = url::parse(text::trim(std::string_view(line).substr(8)));
      break;
    }
  }
  if (!sitemap) sitemap = url::resolve(page, "/sitemap.xml");
  if (!sitemap) return;
  auto answer = head_or_get(*sitemap, net);
  if (answer && answer->status == 200) {
    a.pass(Category::Seo, "Sitemap ✓ (" + sitemap->href() + ")");
  } else {
    a.fail(Category::Seo, Severity::Low, a.t("No se encontró sitemap.xml", "No sitemap.xml found"), sitemap->href(),
           a.t("Genera un sitemap.xml y envíalo en Google Search Console.",
               "Generate a sitemap.xml and submit it in Google Search Console."));
  }
}

// Asks for the site's root over http and looks for a move to https. It gives no verdict when the
// page itself is not https, when no answer comes, or when an error status arrives without an
// upgrade.
void https_redirect_rule(Audit& a, const url::Url& final_url, const Net& net) {
  if (final_url.scheme != "https") return;
  url::Url plain = final_url;
  plain.scheme = "http";
  plain.path = "/";
  plain.query.reset();
  plain.fragment.reset();
  auto answer = try_fetch(kHeadTimeout, "HEAD", plain, Encoding::Raw, net);
  if (!answer) return;
  // An https address counts whether the fetch ended there or only passed through it on a later
  // hop.
  bool upgraded = answer->url.scheme == "https";
  for (std::size_t i = 1; i < answer->hops.size(); ++i) upgraded = upgraded || answer->hops[i].url.starts_with("https://");
  if (upgraded) {
    a.pass(Category::Security, a.t("http:// redirige a https://", "http:// redirects to https://"));
  } else if (answer->status < 400) {
    a.fail(Category::Security, Severity::High,
           a.t("La versión http:// no redirige a https://", "http:// does not redirect to https://"), plain.href(),
           a.t("Redirige con 301 todo el tráfico http a https.", "301-redirect all http traffic to https."));
  }
}

struct Kinded {
  url::Url address;
  // Selects the higher size limit and exempts the file from the compression check.
  bool image = false;
};

// Probes the page's files together, then folds the answers into at most one finding per kind of
// problem. Ten broken files thus cost the same 15 points as one, and the detail lists them.
void resource_rules(Audit& a, const Resources& found, std::size_t html_bytes, const Net& net) {
  std::vector<Kinded> chosen;
  for (const auto& u : found.scripts) chosen.push_back({u, false});
  for (const auto& u : found.stylesheets) chosen.push_back({u, false});
  for (const auto& u : found.images) chosen.push_back({u, true});
  // Images were added last, so they are the first to be dropped when the page has more files than
  // the cap.
  if (chosen.size() > kMaxResourceProbes) chosen.resize(kMaxResourceProbes);
  std::vector<url::Url> addresses;
  for (const auto& k : chosen) addresses.push_back(k.address);
  // Answers keep the order of addresses, which is that of chosen, so one index serves both lists
  // below.
  const auto answers = probe_all(addresses, net);

  // Starts with the HTML body; files that fail are skipped before their size would be added.
  std::uint64_t weight = html_bytes;
  std::vector<std::string> broken, heavy;
  std::size_t uncompressed = 0, weakly_cached = 0;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const std::string href = chosen[i].address.href();
    const auto& answer = answers[i];
    if (!answer) {
      broken.push_back(href + a.t(" (sin respuesta)", " (no response)"));
      continue;
    }
    if (answer->status >= 400) {
      broken.push_back(href + " (" + decimal(answer->status) + ")");
      continue;
    }
    const std::uint64_t size = size_of(*answer);
    weight += size;
    // A script of 260,000 bytes is listed as "254 KB", while an image of the same size stays under
    // its limit.
    if (size > (chosen[i].image ? 300'000u : 250'000u)) heavy.push_back(last_segment(chosen[i].address) + " (" + kb(size) + ")");
    // Images are left out because common formats such as JPEG are already compressed. Files of
    // 10,000 bytes or less are not counted either.
    if (!chosen[i].image && size > 10'000 && !header(answer->headers, "content-encoding")) ++uncompressed;
    const auto cache = header(answer->headers, "cache-control");
    // A file without the header counts too. The total is reported only from three files up, so one
    // or two cause no finding.
    if (!cache || cache->find("no-store") != std::string::npos || cache->find("max-age=0") != std::string::npos)
      ++weakly_cached;
  }

  // The count includes files that failed, and the extra one is the HTML page.
  a.metric(a.t("Peso aproximado de la página", "Approximate page weight"),
           kb(weight) + " (" + decimal(chosen.size() + 1) + a.t(" recursos revisados)", " resources checked)"));
  // Both limits are strict: exactly 4,000,000 bytes is still Medium, and exactly 2,000,000 raises
  // nothing.
  if (weight > 4'000'000) {
    a.fail(Category::Performance, Severity::High, a.t("Página muy pesada", "Very heavy page"), megabytes(weight),
           a.t("Objetivo: menos de 2 MB. Optimiza imágenes (WebP/AVIF) y divide el JavaScript.",
               "Target under 2 MB. Optimize images (WebP/AVIF) and split JavaScript."));
  } else if (weight > 2'000'000) {
    a.fail(Category::Performance, Severity::Medium, a.t("Página pesada", "Heavy page"), megabytes(weight),
           a.t("Optimiza imágenes y JavaScript para bajar de 2 MB.", "Optimize images and JavaScript to get under 2 MB."));
  }
  if (!broken.empty())
    a.fail(Category::BestPractices, Severity::High, a.t("Recursos rotos", "Broken resources"), text::join(broken, ", "),
           a.t("Corrige o elimina las referencias que fallan.", "Fix or remove the failing references."));
  if (!heavy.empty())
    a.fail(Category::Performance, Severity::Medium, a.t("Archivos pesados", "Heavy files"), text::join(heavy, ", "),
           a.t("Comprime/redimensiona imágenes y minifica/divide JS y CSS.",
               "Compress/resize images and minify/split JS and CSS."));
  if (uncompressed > 0)
    a.fail(Category::Performance, Severity::Medium, a.t("JS/CSS sin comprimir", "Uncompressed JS/CSS"),
           decimal(uncompressed),
           a.t("Activa gzip/brotli también para archivos estáticos.", "Enable gzip/brotli for static files too."));
  if (weakly_cached >= 3)
    a.fail(Category::Performance, Severity::Low,
           a.t("Recursos estáticos sin caché larga", "Static files without long caching"), decimal(weakly_cached),
           a.t("Usa nombres con hash y Cache-Control: max-age=31536000, immutable.",
               "Use hashed filenames and Cache-Control: max-age=31536000, immutable."));
}

// Probes the links from the front of the list up to the cap, so the number in the pass text is
// that of links checked, not of links found. A page without links gets neither a pass nor a
// finding.
void link_rules(Audit& a, const Resources& found, const Net& net) {
  std::vector<url::Url> links(found.links.begin(),
                              found.links.begin() + static_cast<std::ptrdiff_t>(std::min(found.links.size(), kMaxLinkProbes)));
  const auto answers = probe_all(links, net);
  std::vector<std::string> broken;
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (!answers[i]) broken.push_back(links[i].path + a.t(" (sin respuesta)", " (no response)"));
    else if (answers[i]->status >= 400) broken.push_back(links[i].path + " (" + decimal(answers[i]->status) + ")");
  }
  if (!broken.empty()) {
    a.fail(Category::Seo, Severity::Medium, a.t("Enlaces internos rotos", "Broken internal links"),
           text::join(broken, ", "), a.t("Corrige o redirige esos enlaces.", "Fix or redirect those links."));
  } else if (!links.empty()) {
    a.pass(Category::Seo, decimal(links.size()) + a.t(" enlaces internos responden bien", " internal links respond fine"));
  }
}

}  // namespace

// Rounds up, so a single byte shows as "1 KB". 1,048,575 bytes print as "1024 KB" and one byte
// more as "1.0 MB".
std::string kb(std::uint64_t bytes) {
  if (bytes < 1'048'576) return decimal((bytes + 1023) / 1024) + " KB";
  return megabytes(bytes);
}

// Prefers the declared length because the answer to a HEAD request has no body to measure. A
// missing, zero or malformed value falls back to the bytes received.
std::uint64_t size_of(const Fetched& response) {
  if (auto declared = header(response.headers, "content-length")) {
    std::string_view digits = *declared;
    if (digits.starts_with("+")) digits.remove_prefix(1);
    // Any number of 19 digits fits in 64 bits, whose limit is about 1.8 × 10^19. A longer one may
    // wrap in the loop below, but this flag keeps the result from being used.
    bool whole = !digits.empty() && digits.size() <= 19;
    std::uint64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        whole = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (whole && value > 0) return value;
  }
  return response.body.size();
}

// Tries HEAD first to spare the download. GET follows when HEAD got no answer or was refused with
// 405 or 501; any other status, such as 404, is returned as it is. An empty result means that GET
// failed as well.
std::optional<Fetched> head_or_get(const url::Url& address, const Net& net) {
  auto head = try_fetch(kHeadTimeout, "HEAD", address, Encoding::Raw, net);
  if (head && head->status != 405 && head->status != 501) return head;
  return try_fetch(kGetTimeout, "GET", address, Encoding::Raw, net);
}

// Takes timing, transfer size, compression and redirects from the first fetch, and status and body
// size from the page. Both arguments may be the same object, when the second fetch failed.
void judge_page(Audit& a, const Fetched& first, const Fetched& page) {
  if (page.status >= 400)
    a.fail(Category::BestPractices, Severity::Critical, a.t("La página responde con error", "The page returns an error"),
           "HTTP " + decimal(page.status),
           a.t("Corrige la respuesta del servidor antes que todo lo demás.",
               "Fix the server response before anything else."));
  a.metric(a.t("Tiempo de primer byte (TTFB)", "Time to first byte (TTFB)"), whole_ms(first.ttfb));
  a.metric(a.t("Descarga total del HTML", "Total HTML download"), whole_ms(first.total));

  // Cut to whole milliseconds before comparing: 1,800,999 microseconds become 1800, which is not
  // above the limit and so gives Medium, not High.
  const auto ttfb = first.ttfb.count() / 1000;
  if (ttfb > 1800) {
    a.fail(Category::Performance, Severity::High, a.t("El servidor responde lento", "Slow server response"),
           "TTFB " + whole_ms(first.ttfb),
           a.t("Usa caché de página/CDN y revisa consultas lentas en el servidor.",
               "Use page caching/a CDN and review slow server queries."));
  } else if (ttfb > 800) {
    a.fail(Category::Performance, Severity::Medium,
           a.t("Respuesta del servidor mejorable", "Server response could be faster"), "TTFB " + whole_ms(first.ttfb),
           a.t("Objetivo: menos de 800 ms. Considera caché o CDN.", "Target under 800 ms. Consider caching or a CDN."));
  } else {
    a.pass(Category::Performance, "TTFB " + whole_ms(first.ttfb));
  }

  const std::uint64_t decoded = page.body.size();
  a.metric(a.t("Tamaño del HTML", "HTML size"),
           kb(decoded) + " (" + kb(first.size) + a.t(" transferido)", " transferred)"));

  const std::string encoding = text::ascii_lower(header(first.headers, "content-encoding").value_or(""));
  // An uncompressed page of 2,000 bytes or less gets neither a pass nor a finding.
  if (!encoding.empty()) {
    a.pass(Category::Performance, a.t("Compresión: ", "Compression: ") + encoding);
  } else if (decoded > 2000) {
    a.fail(Category::Performance, Severity::Medium, a.t("El HTML no se envía comprimido", "HTML is not compressed"),
           kb(decoded), a.t("Activa gzip o brotli en el servidor.", "Enable gzip or brotli on the server."));
  }
  if (decoded > 500'000)
    a.fail(Category::Performance, Severity::Medium, a.t("HTML muy pesado", "Very large HTML"), kb(decoded),
           a.t("Reduce el HTML inicial (datos embebidos, SVG en línea, estilos en línea).",
               "Trim the initial HTML (inlined data, SVG and styles)."));
  // Up to two entries raise nothing; from three on, the whole chain is listed with the status of
  // each hop.
  if (first.hops.size() > 2) {
    std::vector<std::string> chain;
    for (const auto& hop : first.hops) chain.push_back(hop.url + " (" + decimal(hop.status) + ")");
    a.fail(Category::Performance, Severity::Low, a.t("Cadena de redirecciones", "Redirect chain"),
           text::join(chain, " → "),
           a.t("Enlaza directamente a la URL final.", "Link directly to the final URL."));
  }
}

// Runs the whole audit on one Audit object that each rule adds to, and turns it into the report at
// the end. The order of the rules shows in the result, since finish keeps it among findings of
// equal severity and category. An invalid address, a failed first fetch or a cancel leaves as an
// exception, without a report.
AuditReport audit(std::string_view text_address, bool english, const Net& given) {
  const url::Url address = web_tools::parse_address(text_address);
  Audit a(english);
  // Called directly and not through try_fetch: without this answer there is nothing to judge, so
  // its error goes to the caller.
  const Fetched first = web_tools::fetch(kPageTimeout, "GET", address, Encoding::Raw, given);

  // Every later request of the run may reach loopback only when the page itself was there.
  Net net = given;
  net.loopback = first.loopback;
  // Asks for the same address again, this time decoded, so the HTML rules can read text while the
  // first answer keeps the figures of the transfer.
  std::optional<Fetched> second = try_fetch(kPageTimeout, "GET", address, Encoding::Decoded, net);
  // Falls back to the first answer when the second fetch failed. This only refers to one of the
  // two, so both must stay alive until the end.
  const Fetched& page = second ? *second : first;

  judge_page(a, first, page);
  analyze_headers(a, page);
  https_redirect_rule(a, page.url, net);
  stop_if_cancelled(net);

  const Resources found = analyze_html(a, utf8::lossy(page.body), page.url, net.cancel);
  const std::string host = page.url.host_text();
  // A site on the local machine is not judged on robots.txt or a sitemap, so it loses no points
  // for lacking them. The test uses the final host, after redirects.
  if (host != "localhost" && !url::is_ipv4_loopback(host)) {
    const Robots robots = robots_rules(a, page.url, net);
    sitemap_rule(a, page.url, robots, net);
  }
  stop_if_cancelled(net);
  // Takes the resources that analyze_html collected, so it has to come after it; the same holds
  // for link_rules.
  resource_rules(a, found, page.body.size(), net);
  stop_if_cancelled(net);
  link_rules(a, found, net);
  // Last check before scoring, so that a cancel during the link probes does not end in a finished
  // report.
  stop_if_cancelled(net);
  return finish(std::move(a), address.href(), page.url.href(), page.status);
}

}  // namespace bv::site_audit

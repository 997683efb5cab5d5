// Page checks on generated 1 MB and 8 MB pages (the largest body the smoke test reads)
// against the floor of one RE2 pass over the same bytes (the tags pattern, every match
// visited): compare InspectHtml/<MB> with Re2OnePass/<MB> of the same run for the ratio.
// SmokeLoopback: a whole HTTP-only smoke test of a page with 25 same-origin assets on a
// loopback server, in wall time.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <string>

#include "fakes/scripted_server.hpp"
#include "paired.hpp"
#include "verify/page_checks.hpp"
#include "verify/smoke.hpp"

namespace {

namespace web_verify = bv::web_verify;

// A page shaped like a built single-page application's: markup with text, form
// controls, inline styles and scripts, and non-ASCII text.
std::string generated_page(std::size_t bytes) {
  std::string page = "<!doctype html><html><head><title>Generated dashboard</title>"
                     "<style>body{margin:0}.card{padding:8px}</style></head><body>";
  for (std::size_t i = 0; page.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    page += "<section class=\"card\" data-row=\"" + n + "\"><h2>Row " + n + " · Übersicht</h2>";
    page += "<p>Orders shipped today: <strong>" + n + "</strong>. Naïve café totals are rounded.</p>";
    page += "<label for=\"q" + n + "\">Filter</label><input id=\"q" + n + "\" name=\"q\">";
    page += "<input name=\"unlabeled" + n + "\"><button type=\"submit\">Apply</button>";
    page += "<a href=\"/rows/" + n + "\">Details</a>";
    page += "<script>window.__rows = (window.__rows || 0) + " + n + ";</script></section>\n";
  }
  return page + "</body></html>";
}

void BM_InspectHtml(benchmark::State& state) {
  const std::string page = generated_page(static_cast<std::size_t>(state.range(0)) << 20);
  const std::vector<std::string> expected = {"dashboard", "Übersicht", "not on the page"};
  for (auto _ : state) {
    auto checks = web_verify::inspect_html(page, expected);
    benchmark::DoNotOptimize(checks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}

void BM_Re2OnePass(benchmark::State& state) {
  const std::string page = generated_page(static_cast<std::size_t>(state.range(0)) << 20);
  const re2::RE2 tags("(?s)<[^>]+>");
  for (auto _ : state) {
    re2::StringPiece input(page);
    std::size_t matches = 0;
    while (re2::RE2::FindAndConsume(&input, tags)) ++matches;
    benchmark::DoNotOptimize(matches);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}

// The two above in turns: the "ratio" counter is the checks over the pass.
void BM_InspectHtmlBesideRe2(benchmark::State& state) {
  const std::string page = generated_page(static_cast<std::size_t>(state.range(0)) << 20);
  const std::vector<std::string> expected = {"dashboard", "Übersicht", "not on the page"};
  const re2::RE2 tags("(?s)<[^>]+>");
  bv::bench::paired(
      state, [&] { benchmark::DoNotOptimize(web_verify::inspect_html(page, expected)); },
      [&] {
        re2::StringPiece input(page);
        std::size_t matches = 0;
        while (re2::RE2::FindAndConsume(&input, tags)) ++matches;
        benchmark::DoNotOptimize(matches);
      });
}

void BM_SmokeLoopback(benchmark::State& state) {
  bv::fake::ScriptedServer server;
  std::string page = "<title>Bench</title><h1>Loopback page</h1>";
  for (int i = 0; i < 25; ++i) {
    const std::string path = "/assets/a" + std::to_string(i) + ".js";
    page += "<script type=\"module\" src=\"" + path + "\"></script>";
    server.on("GET", path, [](const auto&) { return bv::fake::Reply::text("export {};", 200, "text/javascript"); });
  }
  server.on("GET", "/", [page](const auto&) { return bv::fake::Reply::text(page, 200, "text/html"); });
  const std::string url = server.base_url() + "/";
  web_verify::SmokeOptions http_only;
  http_only.browser = [] { return std::optional<std::filesystem::path>(); };
  for (auto _ : state) {
    auto report = web_verify::smoke(url, {"loopback"}, std::nullopt, http_only);
    if (!report.passed) state.SkipWithError("the smoke test failed");
    benchmark::DoNotOptimize(report);
  }
}

}  // namespace

BENCHMARK(BM_InspectHtml)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Re2OnePass)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InspectHtmlBesideRe2)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(21);
BENCHMARK(BM_SmokeLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// The readers of HTML (readable extraction, the site audit's rules, the search results
// reader) on crafted pages beside an ordinary page of the same size: formatting left
// open that a parser reopens in every later block, 500 nested quotes, blocks followed by
// end tags that close nothing, and ruby text with no ruby open. Time per read and the peak
// memory the read added to the process.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "support/hostile_pages.hpp"
#include "web/audit/site_audit.hpp"
#include "web/fetch/page.hpp"
#include "web/search/search.hpp"

namespace {

enum Kind { kOrdinary, kOpenFormatting, kNestedQuotes, kClosesNothing, kRubyText };
enum Reader { kExtraction, kAudit, kSearchResults };

std::string page_of(Kind kind, std::size_t bytes) {
  switch (kind) {
    case kOrdinary:
      return bv::test::ordinary_page(bytes);
    case kOpenFormatting:
      return bv::test::open_formatting_page(bytes);
    case kNestedQuotes:
      return bv::test::nested_quotes_page(bytes);
    case kClosesNothing:
      return bv::test::closes_nothing_page(bytes);
    case kRubyText:
      return bv::test::ruby_text_page(bytes);
  }
  return {};
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return 0;
}

void BM_ReadPage(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const auto reader = static_cast<Reader>(state.range(1));
  const std::string html = page_of(kind, static_cast<std::size_t>(state.range(2)));
  const auto base = *bv::url::parse("https://bench.example/");
  // The peak resident size starts again from the present one.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS");
  for (auto _ : state) {
    switch (reader) {
      case kExtraction:
        benchmark::DoNotOptimize(bv::web_tools::extract_page(html, base));
        break;
      case kAudit: {
        bv::site_audit::Audit audit(true);
        benchmark::DoNotOptimize(bv::site_audit::analyze_html(audit, html, base));
        break;
      }
      case kSearchResults:
        benchmark::DoNotOptimize(bv::web_tools::parse_duckduckgo(html, "duckduckgo.test"));
        break;
    }
  }
  state.counters["peak_MB"] = static_cast<double>(status_kib("VmHWM") - before) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_ReadPage)
    ->ArgNames({"page", "reader", "bytes"})
    ->ArgsProduct({{kOrdinary, kOpenFormatting, kNestedQuotes, kClosesNothing, kRubyText},
                   {kExtraction, kAudit, kSearchResults}, {200'000, 1'000'000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

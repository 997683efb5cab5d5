// The guarded fetch of a 5 MB body over loopback against a bare libcurl transfer of
// the same body, and readable extraction against a bare gumbo parse of the same page.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "fakes/scripted_server.hpp"
#include "gumbo_floor.hpp"
#include "paired.hpp"
#include "store/netlog.hpp"
#include "web/fetch/fetch.hpp"
#include "web/fetch/page.hpp"

namespace {

using bv::fake::Reply;

constexpr std::size_t kBody = 5'000'000;

bv::fake::ScriptedServer& server() {
  static bv::fake::ScriptedServer s;
  static const bool routed = [] {
    // A type the fake server does not compress, so both clients receive the same bytes.
    s.on("GET", "/body", [](const bv::fake::Recorded&) { return Reply::text(std::string(kBody, 'b'), 200, "application/octet-stream"); });
    return true;
  }();
  (void)routed;
  return s;
}

void BM_GuardedFetch5MB(benchmark::State& state) {
  const auto address = *bv::url::parse(server().base_url() + "/body");
  bv::netlog::AppSlot unlogged;  // nothing stored: the bench measures the transfer
  bv::web_tools::Net net;
  net.log = &unlogged;
  for (auto _ : state) {
    auto fetched = bv::web_tools::fetch(std::chrono::seconds(20), "GET", address, bv::web_tools::Encoding::Decoded, net);
    benchmark::DoNotOptimize(fetched.body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_GuardedFetch5MB)->Unit(benchmark::kMillisecond);

size_t keep(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_CurlFetch5MB(benchmark::State& state) {
  const std::string url = server().base_url() + "/body";
  for (auto _ : state) {
    std::string body;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(h);
    curl_easy_cleanup(h);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_CurlFetch5MB)->Unit(benchmark::kMillisecond);

// An article-like page: headings, paragraphs, lists and links, about `bytes` long.
std::string page_of(std::size_t bytes) {
  std::string html = "<html><head><title>Bench</title></head><body><nav><a href=\"/\">Home</a></nav><main>";
  for (int i = 0; html.size() < bytes; ++i) {
    html += "<h2>Section " + std::to_string(i) + "</h2><p>Some <b>text</b> with a <a href=\"/p" + std::to_string(i) +
            "\">link</a> and more words to read.</p><ul><li>one</li><li>two</li></ul>";
  }
  return html + "</main></body></html>";
}

void BM_ExtractPage(benchmark::State& state) {
  const std::string html = page_of(static_cast<std::size_t>(state.range(0)));
  const auto base = *bv::url::parse("https://bench.example/");
  for (auto _ : state) benchmark::DoNotOptimize(bv::web_tools::extract_page(html, base));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_ExtractPage)->Arg(100'000)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond);

void BM_GumboParse(benchmark::State& state) {
  const std::string html = page_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) bv::bench::bare_gumbo_parse(html);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_GumboParse)->Arg(100'000)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond);

// The two above in turns: the "ratio" counter is extraction over the parse.
void BM_ExtractPageBesideParse(benchmark::State& state) {
  const std::string html = page_of(static_cast<std::size_t>(state.range(0)));
  const auto base = *bv::url::parse("https://bench.example/");
  bv::bench::paired(
      state, [&] { benchmark::DoNotOptimize(bv::web_tools::extract_page(html, base)); },
      [&] { bv::bench::bare_gumbo_parse(html); });
}
BENCHMARK(BM_ExtractPageBesideParse)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

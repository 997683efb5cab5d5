// The website audit: its HTML rules on pages of 100 KB, 1 MB and 5 MB (up to about 50,000
// elements) against a bare gumbo parse of the same bytes; and a whole run whose page has
// 30 resources that each take 200 ms to answer, against the same run with one resource.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <string>
#include <thread>

#include "gumbo_floor.hpp"
#include "paired.hpp"
#include "store/netlog.hpp"
#include "web/fetch/html.hpp"
#include "web/audit/site_audit.hpp"

namespace {

using namespace std::chrono_literals;

// Long paragraphs with a link and an image each: about one element per hundred bytes.
std::string audit_page(std::size_t bytes) {
  std::string html =
      "<!doctype html><html lang=en><head><meta charset=utf-8><title>Benchmark page of the audit</title>"
      "<meta name=description content=\"A page for measuring the audit's HTML rules on large inputs.\"></head><body>"
      "<h1>Bench</h1>";
  const std::string words(300, 'w');
  for (int i = 0; html.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    html += "<h2>Section " + n + "</h2><p>" + words + " <a href=\"/p" + n + "\">more</a> <img src=\"/i" + n +
            ".png\" alt=\"x\" width=1 height=1></p>";
  }
  return html + "</body></html>";
}

void BM_AnalyzeHtml(benchmark::State& state) {
  const std::string html = audit_page(static_cast<std::size_t>(state.range(0)));
  const auto base = *bv::url::parse("https://bench.example/");
  for (auto _ : state) {
    bv::site_audit::Audit audit(true);
    benchmark::DoNotOptimize(bv::site_audit::analyze_html(audit, html, base));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_AnalyzeHtml)->Arg(100'000)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond);

void BM_GumboParseAuditPage(benchmark::State& state) {
  const std::string html = audit_page(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) bv::bench::bare_gumbo_parse(html);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_GumboParseAuditPage)->Arg(100'000)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond);

// The two above in turns: the "ratio" counter is the rules over the parse.
void BM_AnalyzeHtmlBesideParse(benchmark::State& state) {
  const std::string html = audit_page(static_cast<std::size_t>(state.range(0)));
  const auto base = *bv::url::parse("https://bench.example/");
  bv::bench::paired(
      state,
      [&] {
        bv::site_audit::Audit audit(true);
        benchmark::DoNotOptimize(bv::site_audit::analyze_html(audit, html, base));
      },
      [&] { bv::bench::bare_gumbo_parse(html); });
}
BENCHMARK(BM_AnalyzeHtmlBesideParse)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->Iterations(9);

// The parse alone through the shared wrapper (its own allocator, the depth limit), to tell
// its share of BM_AnalyzeHtml from the rules'.
void BM_WrapperParseAuditPage(benchmark::State& state) {
  const std::string html = audit_page(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(bv::web_tools::html::Document::parse(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_WrapperParseAuditPage)->Arg(100'000)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond);

// A loopback site whose resources ("/r…") take 200 ms each; one thread per request, so
// the server never queues a probe.
class SlowResources {
public:
  explicit SlowResources(int resources) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    std::string page = "<!doctype html><html lang=en><title>Probe batch benchmark</title><body>";
    for (int i = 0; i < resources; ++i) page += "<img alt=x src=/r" + std::to_string(i) + ".png>";
    page += "</body></html>";
    server_.Get("/", [page](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
    server_.Get(R"(/r\d+\.png)", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(200ms);
      res.set_header("Cache-Control", "max-age=600");
      res.set_content(std::string(1000, 'x'), "image/png");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~SlowResources() {
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

void BM_AuditWithResourceProbes(benchmark::State& state) {
  SlowResources site(static_cast<int>(state.range(0)));
  bv::netlog::AppSlot unlogged;
  bv::web_tools::Net net;
  net.log = &unlogged;
  for (auto _ : state) benchmark::DoNotOptimize(bv::site_audit::audit(site.address(), true, net));
}
BENCHMARK(BM_AuditWithResourceProbes)->Arg(1)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

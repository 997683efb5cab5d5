// One streamed step reply through the line splitter, lenient decoding and the step
// parser, against the floor of parsing the same lines with a bare JSON parse loop.
// Two replies: 20,000 lines of 5-character content pieces, and one line carrying
// 1 MB of content. Counters: lines/s and bytes/s (MB/s) of reply text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "models/step_parser.hpp"
#include "core/http.hpp"
#include "core/utf8.hpp"

namespace {

constexpr std::size_t kChunk = 16 * 1024;  // what one socket read typically hands over

std::string line_with(std::string_view content) {
  nlohmann::json j = {{"model", "qwen3:8b"},
                      {"created_at", "2026-01-01T00:00:00Z"},
                      {"message", {{"role", "assistant"}, {"content", content}}},
                      {"done", false}};
  return j.dump() + "\n";
}

struct ParsedReply {
  std::string bytes;
  std::size_t lines = 0;
};

const ParsedReply& small_pieces() {
  static const ParsedReply r = [] {
    ParsedReply out;
    const char* words[] = {"Hello", " worl", "d, th", "is is", " a lo", "ng an", "swer."};
    for (int i = 0; i < 20000; ++i) out.bytes += line_with(words[i % 7]);
    out.bytes += R"({"done":true})" "\n";
    out.lines = 20001;
    return out;
  }();
  return r;
}

const ParsedReply& one_megabyte() {
  static const ParsedReply r = [] {
    ParsedReply out;
    std::string content;
    while (content.size() < 1024 * 1024) content += "A line of answer text with ünïcödé 漢字.\n";
    out.bytes = line_with(content) + R"({"done":true})" "\n";
    out.lines = 2;
    return out;
  }();
  return r;
}

const ParsedReply& pick(int which) { return which == 0 ? small_pieces() : one_megabyte(); }

void report(benchmark::State& state, const ParsedReply& reply) {
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(reply.lines), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.bytes.size()));
  state.SetLabel(state.range(0) == 0 ? "20000 x 5 chars" : "1 MB line");
}

void BM_SplitterAndStepParser(benchmark::State& state) {
  const ParsedReply& reply = pick(static_cast<int>(state.range(0)));
  const std::vector<std::string> offered = {"read_file", "search_repo"};
  std::size_t shown = 0;
  for (auto _ : state) {
    bv::model::StepParser parser;
    auto delta = [&](std::string_view p) { shown += p.size(); };
    bv::http::LineSplitter splitter([&](std::string_view line) { parser.feed(bv::utf8::lossy(line), offered, delta); });
    std::string_view all(reply.bytes);
    for (std::size_t at = 0; at < all.size(); at += kChunk) splitter.feed(all.substr(at, kChunk));
    splitter.finish();
    auto out = std::move(parser).finish(delta);
    benchmark::DoNotOptimize(out);
  }
  benchmark::DoNotOptimize(shown);
  report(state, reply);
}

// The floor: the same lines cut at line feeds and parsed into a DOM, nothing else.
void BM_BareJsonParseLoop(benchmark::State& state) {
  const ParsedReply& reply = pick(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string_view all(reply.bytes);
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t nl = all.find('\n', start);
      if (nl == std::string_view::npos) nl = all.size();
      auto value = nlohmann::json::parse(all.substr(start, nl - start));
      benchmark::DoNotOptimize(value);
      start = nl + 1;
    }
  }
  report(state, reply);
}

BENCHMARK(BM_SplitterAndStepParser)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareJsonParseLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

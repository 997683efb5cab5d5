// Replies a model or a server shapes, read as JSON: one object of many keys beside an
// array of the same size (the ordinary shape of a large reply), for a worker's reply
// (the object found in the model's text) and a web search reply. Time per read.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.hpp"
#include "models/provider.hpp"
#include "web/search/search.hpp"

namespace {

enum Shape { kArray, kManyKeys };
enum ReplyReader { kWorkerReply, kSearchReply };

// About `bytes` of `"k<i>":"value"` members in one object, or of `{"k<i>":"value"}` items
// in one array.
std::string members(Shape shape, std::size_t bytes) {
  std::string text = shape == kArray ? "[" : "{";
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (i) text += ',';
    const std::string member = "\"k" + std::to_string(i) + "\":\"value\"";
    text += shape == kArray ? "{" + member + "}" : member;
  }
  return text + (shape == kArray ? "]" : "}");
}

void BM_ReadReply(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const auto reader = static_cast<ReplyReader>(state.range(1));
  const auto bytes = static_cast<std::size_t>(state.range(2));
  const std::string inner = members(shape, bytes);
  const std::string reply = reader == kWorkerReply ? "{\"summary\":\"done\",\"extra\":" + inner + "}"
                                                   : "{\"web\":{\"results\":[]},\"extra\":" + inner + "}";
  for (auto _ : state) {
    if (reader == kWorkerReply) benchmark::DoNotOptimize(bv::provider::extract_json_object(reply));
    else benchmark::DoNotOptimize(bv::web_search::parse_response(reply));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ReadReply)
    ->ArgNames({"shape", "reader", "bytes"})
    ->ArgsProduct({{kArray, kManyKeys}, {kWorkerReply, kSearchReply}, {1'000'000, 4'000'000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

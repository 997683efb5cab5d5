// A workspace's package.json of 1 MiB read by validator detection and the project
// identity: one of about 87,000 short keys at the top level and in "scripts", against an
// ordinary manifest of the same size (a few hundred dependencies and the readme, as npm
// publishes one), and against nlohmann's bare check of the same bytes (accept), which
// keeps nothing.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "workspace/package_manifest.hpp"
#include "workspace/project_identity.hpp"
#include "workspace/validation.hpp"

namespace {

namespace fs = std::filesystem;
namespace package_manifest = bv::package_manifest;

constexpr std::size_t kManifestSize = 1 << 20;

// Half the keys at the top level, half in "scripts", all of a few characters.
std::string short_keys() {
  std::string top = "{";
  std::string scripts = "\"scripts\":{";
  for (int i = 0; top.size() + scripts.size() < kManifestSize - 32; ++i) {
    const std::string key = "\"" + std::to_string(i) + "\"";
    (i % 2 ? top : scripts) += key + ":0,";
  }
  scripts += "\"test\":\"vitest\"}";
  return top + scripts + "}";
}

// As npm publishes one: a few hundred dependencies and the readme text in the manifest.
std::string ordinary_manifest() {
  std::string text = R"({"name":"shop","version":"1.0.0","type":"module","scripts":{"dev":"vite","build":"tsc -b && vite build",)"
                     R"("lint":"eslint .","test":"vitest"},"dependencies":{)";
  for (int i = 0; i < 300; ++i) text += "\"@shop/package-" + std::to_string(i) + "\":\"^1." + std::to_string(i) + ".0\",";
  text += R"("react":"18.3.1"},"readme":")";
  while (text.size() < kManifestSize - 80) text += "Install with npm, then run the development server and open the page.\\n";
  text += "\"}";
  return text;
}

// A workspace folder holding the manifest, removed at the end of the benchmark.
class Workspace {
public:
  explicit Workspace(const std::string& manifest) {
    std::string tmpl = (fs::temp_directory_path() / "bv-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    std::ofstream(root_ / "package.json", std::ios::binary) << manifest;
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root() const { return root_.string(); }

private:
  fs::path root_;
};

std::string manifest_of(int which) { return which == 0 ? ordinary_manifest() : short_keys(); }

void BM_ManifestParse(benchmark::State& state) {
  const std::string text = manifest_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(package_manifest::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ManifestValidators(benchmark::State& state) {
  Workspace ws(manifest_of(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(bv::validation::detect_validators(ws.root()));
}

void BM_ManifestIdentity(benchmark::State& state) {
  Workspace ws(manifest_of(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(bv::brain::detect_identity(ws.root(), {}));
}

// What no reader of the JSON text can go below: every token lexed once, nothing kept.
void BM_ManifestFloorSax(benchmark::State& state) {
  const std::string text = manifest_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::accept(text));
}

// 0: the ordinary manifest, 1: short keys.
BENCHMARK(BM_ManifestParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManifestValidators)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManifestIdentity)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManifestFloorSax)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

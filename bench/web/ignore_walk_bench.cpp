// Ignore patterns a stranger's .gitignore can hold, each beside an ordinary pattern of the
// same length against the same path: stars that a backtracking matcher retried at every
// split point, "**" components against a deep path, and a whole preview plan walk of a
// small tree under either .gitignore.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "web/deploy/ignore_walk.hpp"
#include "web/deploy/vercel_deploy.hpp"

namespace {
namespace fs = std::filesystem;
namespace ignore_walk = bv::ignore_walk;

std::string deep_path(int folders, const std::string& leaf) {
  std::string path;
  for (int i = 0; i < folders; ++i) path += "d" + std::to_string(i % 10) + "/";
  return path + leaf;
}

// Arg 0: the crafted pattern; arg 1: an ordinary one of the same length.
void BM_GlobStarsAgainstALongName(benchmark::State& state) {
  const std::string glob = state.range(0) == 0 ? "*a*a*a*a*a*a*a*b" : "*.generated.json";
  const std::string name(200, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(ignore_walk::glob_match(glob, name));
  state.SetLabel(glob);
}
BENCHMARK(BM_GlobStarsAgainstALongName)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_GlobAnyDepthAgainstADeepPath(benchmark::State& state) {
  const std::string glob = state.range(0) == 0 ? "**/**/**/**/**/**/x" : "docs/**/builder/*.x";
  const std::string path = deep_path(100, "y");
  for (auto _ : state) benchmark::DoNotOptimize(ignore_walk::glob_match(glob, path));
  state.SetLabel(glob);
}
BENCHMARK(BM_GlobAnyDepthAgainstADeepPath)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 1,000 files, 20 of them named with 200 letters, under a .gitignore of the crafted
// lines or of ordinary lines of the same length.
fs::path plan_tree(bool crafted) {
  const fs::path root = fs::temp_directory_path() / (crafted ? "bv-ignore-bench-crafted" : "bv-ignore-bench-plain");
  if (!fs::exists(root / "done")) {
    fs::remove_all(root);
    for (int i = 0; i < 980; ++i) {
      const fs::path file = root / "site" / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".js");
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "export const value = " << i << ";\n";
    }
    for (int i = 0; i < 20; ++i) std::ofstream(root / "site" / (std::string(199, 'a') + static_cast<char>('a' + i)));
    std::ofstream(root / "site" / ".gitignore")
        << (crafted ? "*a*a*a*a*a*a*a*b\n**/**/**/**/**/**/x\n" : "*.generated.json\ndocs/**/builder/*.x\n");
    std::ofstream(root / "done");
  }
  return root;
}

void BM_PreparePlanUnderIgnoreLines(benchmark::State& state) {
  const fs::path site = plan_tree(state.range(0) == 0) / "site";
  bv::vercel_deploy::PrepareOptions options;
  options.keys.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  for (auto _ : state) benchmark::DoNotOptimize(bv::vercel_deploy::prepare(site, options).files.size());
  state.SetLabel(state.range(0) == 0 ? "crafted .gitignore" : "ordinary .gitignore");
}
BENCHMARK(BM_PreparePlanUnderIgnoreLines)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

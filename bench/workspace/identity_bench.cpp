// A workspace root of 40,000 folders, beside a root of 40,000 files (the same listing,
// which the identity passes over after one type check) and a bare listing of the root:
// the project identity's folder list, and the agent's first message that names them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/debug_list.hpp"
#include "core/text.hpp"
#include "workspace/project_identity.hpp"
#include "workspace/workspace.hpp"

namespace {
namespace fs = std::filesystem;

constexpr int kEntries = 40000;

fs::path root_of(bool folders) {
  const fs::path root = fs::temp_directory_path() / (folders ? "bv-identity-bench-folders" : "bv-identity-bench-files");
  if (!fs::exists(root / ".done")) {
    fs::remove_all(root);
    fs::create_directories(root);
    for (int i = 0; i < kEntries; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "entry%05d", i);
      if (folders) fs::create_directory(root / name);
      else std::ofstream(root / name);
    }
    std::ofstream(root / ".done");
  }
  return root;
}

// Arg 0: 40,000 folders; arg 1: 40,000 files.
void BM_IdentityOfARootOf40000(benchmark::State& state) {
  const std::string root = root_of(state.range(0) == 0).string();
  std::size_t listed = 0;
  for (auto _ : state) listed = bv::brain::detect_identity(root, {}).top_level_directories.size();
  state.counters["listed"] = static_cast<double>(listed);
  state.SetLabel(state.range(0) == 0 ? "folders" : "files");
}
BENCHMARK(BM_IdentityOfARootOf40000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorListTheRootOnce(benchmark::State& state) {
  const fs::path root = root_of(true);
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(root)) n += entry.is_directory();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_FloorListTheRootOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

// The line of folder names the agent's first message carries.
void BM_FirstMessageFolderLine(benchmark::State& state) {
  const std::string root = root_of(true).string();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto map = bv::workspace::inspect_workspace(root);
    bytes = bv::debug_list::capped(map.directories, [](const auto& shown) { return bv::text::join(shown, ", "); })
                .size();
  }
  state.counters["line_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FirstMessageFolderLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

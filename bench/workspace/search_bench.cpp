// Repository search against plain rg on the same query and tree: rg does the scan, the
// search only re-reads the (at most 20) chosen files, so the overhead should stay small.
// Compare each Search/<tree> line with the Rg/<tree> line of the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "workspace/search.hpp"

namespace {

namespace fs = std::filesystem;

// 100,000 small files in 1,000 folders; one in a hundred holds the query.
const fs::path& generated_tree() {
  static const fs::path root = [] {
    std::string tmpl = (fs::temp_directory_path() / "bv-bench-tree-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    fs::path r = tmpl;
    for (int d = 0; d < 1000; ++d) {
      fs::path dir = r / ("pkg" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        std::ofstream out(dir / ("mod" + std::to_string(f) + ".ts"));
        out << "// module " << d << "/" << f << "\nexport function run" << f << "(x: number) {\n";
        if ((d * 100 + f) % 100 == 7) out << "  return lookupNeedleValue(x);\n";
        out << "  return x * " << f << ";\n}\n";
      }
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(generated_tree(), ec);
    });
    return r;
  }();
  return root;
}

struct SearchTree {
  fs::path root;
  const char* query;
};

SearchTree tree_for(int which) {
  if (which == 0) return {"/usr/include", "size_t"};
  if (which == 1) return {"/usr/share", "Copyright"};
  return {generated_tree(), "lookupNeedleValue"};
}

void BM_Search(benchmark::State& state) {
  const SearchTree t = tree_for(static_cast<int>(state.range(0)));
  if (!fs::is_directory(t.root)) return state.SkipWithError("tree missing");
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(bv::workspace::search_repo(t.root.string(), t.query));
    } catch (const std::exception& e) {
      // rg's own error (an unreadable file, say) still cost a full scan.
      state.counters["errors"] += 1;
    }
  }
}

// The floor: rg alone with the same arguments, its listing collected.
void BM_Rg(benchmark::State& state) {
  const SearchTree t = tree_for(static_cast<int>(state.range(0)));
  if (!fs::is_directory(t.root)) return state.SkipWithError("tree missing");
  for (auto _ : state) {
    bv::process::Command cmd;
    cmd.program = "rg";
    cmd.args = {"--no-config", "--files-with-matches", "--fixed-strings", "--smart-case", "--max-filesize", "128K",
                "--glob", "!*.pem", "--glob", "!*.key", "--glob", "!id_rsa", "--glob", "!id_ed25519",
                "--glob", "!node_modules/**", "--glob", "!target/**", "--", t.query, "."};
    cmd.cwd = t.root;
    benchmark::DoNotOptimize(bv::process::run(std::move(cmd)));
  }
}

// 0 = /usr/include, 1 = /usr/share, 2 = the generated tree.
BENCHMARK(BM_Search)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rg)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

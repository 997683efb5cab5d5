// Project index refresh on a generated tree of 19,600 source files, split over four
// workspaces (a workspace holds at most 5,000 entries), against the floors: `find` +
// `sha256sum` for walking and hashing, `ctags -R` for symbols, and a bare `find`
// stat walk for the warm refresh. Each floor runs over the same four folders.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/process.hpp"
#include "proc_self.hpp"
#include "workspace/project_index.hpp"

namespace {

namespace fs = std::filesystem;
namespace project_index = bv::project_index;

constexpr int kWorkspaces = 4;
constexpr int kDirs = 49;
constexpr int kFilesPerDir = 100;

fs::path index_dir() {
  std::string tmpl = (fs::temp_directory_path() / "bv-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

std::string typescript_file(int n) {
  std::string s = "// Generated module " + std::to_string(n) + " for the index benchmark.\n";
  s += "import { helper } from '../d0/f0';\nimport React from 'react';\n\n";
  for (int i = 0; i < 12; ++i) {
    s += "export function handler" + std::to_string(i) + "(input: string): number {\n";
    s += "  const value = input.length * " + std::to_string(i) + ";\n  return helper(value);\n}\n\n";
  }
  s += "export class Widget" + std::to_string(n) + " {\n  render() {\n    return null;\n  }\n}\n";
  return s;
}

std::string rust_file(int n) {
  std::string s = "//! Generated crate module " + std::to_string(n) + ".\nuse std::fmt;\nuse crate::d0::f0;\n\n";
  for (int i = 0; i < 12; ++i) {
    s += "pub fn compute_" + std::to_string(i) + "(x: u64) -> u64 {\n    x.wrapping_mul(" + std::to_string(i) +
         ")\n}\n\n";
  }
  s += "pub struct Report" + std::to_string(n) + " {\n    total: u64,\n}\n\nimpl fmt::Display for Report" +
       std::to_string(n) + " {\n    fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result {\n        write!(f, \"{}\", "
       "self.total)\n    }\n}\n";
  return s;
}

std::string python_file(int n) {
  std::string s = "\"\"\"Generated package module " + std::to_string(n) + ".\"\"\"\nimport os\nfrom .f0 import x\n\n";
  for (int i = 0; i < 12; ++i)
    s += "def task_" + std::to_string(i) + "(value):\n    return value * " + std::to_string(i) + "\n\n";
  s += "class Service" + std::to_string(n) + ":\n    def run(self):\n        return task_1(2)\n";
  return s;
}

struct IndexTree {
  fs::path root;
  std::vector<std::string> workspaces;
  fs::path db_dir;
};

// Removes the generated folders when the program ends.
struct Cleanup {
  const IndexTree& tree;
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(tree.root, ec);
    fs::remove_all(tree.db_dir, ec);
  }
};

const IndexTree& tree() {
  static IndexTree t = [] {
    IndexTree out;
    out.root = index_dir();
    out.db_dir = index_dir();
    int n = 0;
    for (int w = 0; w < kWorkspaces; ++w) {
      fs::path ws = out.root / ("ws" + std::to_string(w));
      for (int d = 0; d < kDirs; ++d) {
        fs::path dir = ws / ("d" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < kFilesPerDir; ++f, ++n) {
          switch (n % 3) {
            case 0: std::ofstream(dir / ("f" + std::to_string(f) + ".ts")) << typescript_file(n); break;
            case 1: std::ofstream(dir / ("f" + std::to_string(f) + ".rs")) << rust_file(n); break;
            default: std::ofstream(dir / ("f" + std::to_string(f) + ".py")) << python_file(n); break;
          }
        }
      }
      out.workspaces.push_back(ws.string());
    }
    return out;
  }();
  static Cleanup cleanup{t};
  return t;
}

void report_files(benchmark::State& state) {
  state.counters["files"] = kWorkspaces * kDirs * kFilesPerDir;
  state.SetItemsProcessed(state.iterations() * kWorkspaces * kDirs * kFilesPerDir);
}

// Every file read, hashed and parsed, into an empty database.
void BM_ColdRefresh(benchmark::State& state) {
  const IndexTree& t = tree();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path db = t.db_dir / ("cold" + std::to_string(round++) + ".sqlite3");
    state.ResumeTiming();
    auto index = project_index::ProjectIndex::open(db);
    for (const auto& ws : t.workspaces) benchmark::DoNotOptimize(index->refresh(ws));
    state.PauseTiming();
    index.reset();
    fs::remove(db);
    state.ResumeTiming();
  }
  report_files(state);
}
BENCHMARK(BM_ColdRefresh)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Nothing changed: one walk and one read of the rows per workspace.
void BM_WarmRefresh(benchmark::State& state) {
  const IndexTree& t = tree();
  auto index = project_index::ProjectIndex::open(t.db_dir / "warm.sqlite3");
  for (const auto& ws : t.workspaces) index->refresh(ws);
  for (auto _ : state)
    for (const auto& ws : t.workspaces) benchmark::DoNotOptimize(index->refresh(ws));
  report_files(state);
}
BENCHMARK(BM_WarmRefresh)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ten files touched per workspace between refreshes.
void BM_WarmRefreshTenTouched(benchmark::State& state) {
  const IndexTree& t = tree();
  auto index = project_index::ProjectIndex::open(t.db_dir / "touched.sqlite3");
  for (const auto& ws : t.workspaces) index->refresh(ws);
  long stamp = 1700000000;
  for (auto _ : state) {
    state.PauseTiming();
    ++stamp;
    for (const auto& ws : t.workspaces) {
      for (int i = 0; i < 10; ++i) {
        fs::path p = fs::path(ws) / ("d" + std::to_string(i)) / ("f" + std::to_string(i) + (i % 3 == 0 ? ".ts" : i % 3 == 1 ? ".rs" : ".py"));
        struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
        utimensat(AT_FDCWD, p.c_str(), times, 0);
      }
    }
    state.ResumeTiming();
    for (const auto& ws : t.workspaces) benchmark::DoNotOptimize(index->refresh(ws));
  }
  report_files(state);
}
BENCHMARK(BM_WarmRefreshTenTouched)->Unit(benchmark::kMillisecond)->UseRealTime();

void run_floor(benchmark::State& state, const std::string& program, std::vector<std::string> args) {
  for (auto _ : state) {
    bv::process::Command cmd{program, args};
    auto r = bv::process::run(std::move(cmd));
    if (!r.success()) {
      state.SkipWithError((program + " failed: " + r.err).c_str());
      return;
    }
    benchmark::DoNotOptimize(r.out.size());
  }
  report_files(state);
}

std::vector<std::string> with_workspaces(std::vector<std::string> head, std::vector<std::string> tail = {}) {
  for (const auto& ws : tree().workspaces) head.push_back(ws);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Walk and hash floor: every file listed and hashed (`find … -exec sha256sum {} +`).
void BM_FloorFindSha256(benchmark::State& state) {
  run_floor(state, "find", with_workspaces({}, {"-type", "f", "-exec", "sha256sum", "{}", "+"}));
}
BENCHMARK(BM_FloorFindSha256)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Symbol floor: universal-ctags over the same folders, tags to standard output.
void BM_FloorCtags(benchmark::State& state) {
  run_floor(state, "ctags", with_workspaces({"-R", "-f", "-"}));
}
BENCHMARK(BM_FloorCtags)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Warm floor: a bare stat walk printing size and time of every entry.
void BM_FloorStatWalk(benchmark::State& state) {
  run_floor(state, "find", with_workspaces({}, {"-printf", "%s %T@\\n"}));
}
BENCHMARK(BM_FloorStatWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The queries list every row of a workspace (4,900 files, about 13 symbols each) and
// decode it on every call; nothing is cached between calls.
project_index::ProjectIndex& queried_index() {
  static std::unique_ptr<project_index::ProjectIndex> index = [] {
    auto i = project_index::ProjectIndex::open(tree().db_dir / "queries.sqlite3");
    i->refresh(tree().workspaces[0]);
    return i;
  }();
  return *index;
}

void BM_ListFiles(benchmark::State& state) {
  auto& index = queried_index();
  for (auto _ : state) benchmark::DoNotOptimize(index.files(tree().workspaces[0]));
}
BENCHMARK(BM_ListFiles)->Unit(benchmark::kMillisecond);

// A task text with 100 distinct words, several of which hit file and symbol names.
void BM_RelevantPaths(benchmark::State& state) {
  auto& index = queried_index();
  std::string task;
  for (int i = 0; i < 100; ++i) task += (i % 4 == 0 ? "handler" : i % 4 == 1 ? "compute_" : i % 4 == 2 ? "word" : "task_") + std::to_string(i) + " ";
  for (auto _ : state) benchmark::DoNotOptimize(index.relevant_paths(tree().workspaces[0], task));
}
BENCHMARK(BM_RelevantPaths)->Unit(benchmark::kMillisecond);

// The hub file that every TypeScript file imports.
void BM_RelatedFilesHub(benchmark::State& state) {
  auto& index = queried_index();
  for (auto _ : state) benchmark::DoNotOptimize(index.related_files(tree().workspaces[0], "d0/f0.ts"));
}
BENCHMARK(BM_RelatedFilesHub)->Unit(benchmark::kMillisecond);

}  // namespace

// A chain of 1,990 folders, one small file in each, beside the same files in one folder:
// a crafted tree should cost what its entries cost. Cold refreshes into a new database.
constexpr int kChainDepth = 1990;

struct ChainTrees {
  fs::path chain, flat, db_dir;
};

const ChainTrees& chain_trees() {
  static ChainTrees t = [] {
    ChainTrees out{index_dir(), index_dir(), index_dir()};
    int dir = ::open(out.chain.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < kChainDepth; ++i) {
      ::mkdirat(dir, "d", 0755);
      const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(dir);
      dir = next;
      const int f = ::openat(dir, "f.py", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      const std::string body = python_file(i);
      if (::write(f, body.data(), body.size()) < 0) std::abort();
      ::close(f);
      std::ofstream(out.flat / ("f" + std::to_string(i) + ".py")) << body;
    }
    ::close(dir);
    return out;
  }();
  // The chain stays just under the longest path, so remove_all can still name it.
  static struct ChainCleanup {
    ~ChainCleanup() {
      std::error_code ec;
      for (const auto& p : {t.chain, t.flat, t.db_dir}) fs::remove_all(p, ec);
    }
  } cleanup;
  return t;
}

void refresh_cold(benchmark::State& state, const fs::path& workspace) {
  const ChainTrees& t = chain_trees();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path db = t.db_dir / ("chain" + std::to_string(round++) + ".sqlite3");
    state.ResumeTiming();
    auto index = project_index::ProjectIndex::open(db);
    benchmark::DoNotOptimize(index->refresh(workspace.string()));
    state.PauseTiming();
    index.reset();
    fs::remove(db);
    state.ResumeTiming();
  }
  state.counters["files"] = kChainDepth;
}

void BM_RefreshChainOfFolders(benchmark::State& state) { refresh_cold(state, chain_trees().chain); }
BENCHMARK(BM_RefreshChainOfFolders)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefreshSameFilesInOneFolder(benchmark::State& state) { refresh_cold(state, chain_trees().flat); }
BENCHMARK(BM_RefreshSameFilesInOneFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

// Workspaces over the 5,000-entry limit: 5,201 data files of 100 KB in 53 folders (the
// fixtures of a data-heavy project) and 20,800 small source files in 208 folders. A refusal
// lists entries up to the limit and reads no file; the floor is `rg --files` over the same
// folder. The bytes a refusal passes through read calls come from /proc/self/io.
struct OverLimitTrees {
  fs::path fixtures, sources, db_dir;
};

const OverLimitTrees& over_limit_trees() {
  static OverLimitTrees t = [] {
    OverLimitTrees out{index_dir(), index_dir(), index_dir()};
    std::string record;
    while (record.size() < 100 * 1024) record += R"({"id": 1234567, "label": "sample", "values": [0.5, 1.5, 2.5]})" "\n";
    record.resize(100 * 1024);
    for (int i = 0; i < 5201; ++i) {
      fs::path dir = out.fixtures / ("set" + std::to_string(i / 100));
      fs::create_directories(dir);
      std::ofstream(dir / ("case" + std::to_string(i) + ".json"), std::ios::binary) << record;
    }
    for (int i = 0; i < 20800; ++i) {
      fs::path dir = out.sources / ("mod" + std::to_string(i / 100));
      fs::create_directories(dir);
      std::ofstream(dir / ("f" + std::to_string(i) + ".py")) << python_file(i);
    }
    return out;
  }();
  static struct OverLimitCleanup {
    ~OverLimitCleanup() {
      std::error_code ec;
      for (const auto& p : {t.fixtures, t.sources, t.db_dir}) fs::remove_all(p, ec);
    }
  } cleanup;
  return t;
}

// The bytes this process has passed through read calls so far ("rchar").
std::uint64_t index_bytes_read_so_far() { return bv::bench::proc_self("io", "rchar"); }

void refuse_over_limit(benchmark::State& state, const fs::path& workspace) {
  auto index = project_index::ProjectIndex::open(over_limit_trees().db_dir / "refusals.sqlite3");
  std::uint64_t read = 0;
  // Reading the counter is itself a read; its own bytes are taken off.
  const std::uint64_t first = index_bytes_read_so_far();
  const std::uint64_t counter_itself = index_bytes_read_so_far() - first;
  for (auto _ : state) {
    const std::uint64_t before = index_bytes_read_so_far();
    try {
      index->refresh(workspace.string());
      state.SkipWithError("the refresh did not refuse");
      return;
    } catch (const bv::Error&) {
    }
    read += index_bytes_read_so_far() - before - counter_itself;
  }
  state.counters["bytes_read"] = benchmark::Counter(static_cast<double>(read), benchmark::Counter::kAvgIterations);
}

void BM_RefuseDataFixtures(benchmark::State& state) { refuse_over_limit(state, over_limit_trees().fixtures); }
BENCHMARK(BM_RefuseDataFixtures)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefuseSourceTree(benchmark::State& state) { refuse_over_limit(state, over_limit_trees().sources); }
BENCHMARK(BM_RefuseSourceTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void floor_rg_files(benchmark::State& state, const fs::path& workspace) {
  for (auto _ : state) {
    auto r = bv::process::run(bv::process::Command{"rg", {"--files", workspace.string()}});
    if (!r.success()) {
      state.SkipWithError(("rg failed: " + r.err).c_str());
      return;
    }
    benchmark::DoNotOptimize(r.out.size());
  }
}

void BM_FloorRgFilesDataFixtures(benchmark::State& state) { floor_rg_files(state, over_limit_trees().fixtures); }
BENCHMARK(BM_FloorRgFilesDataFixtures)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorRgFilesSourceTree(benchmark::State& state) { floor_rg_files(state, over_limit_trees().sources); }
BENCHMARK(BM_FloorRgFilesSourceTree)->Unit(benchmark::kMillisecond)->UseRealTime();

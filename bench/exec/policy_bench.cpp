// Rating is on the path of every proposed command and every prepared file write.
// The floor is what any rating must do at least: resolve the workspace and the
// path-like arguments with realpath(3). Run both and compare the times.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "exec/policy.hpp"

namespace {

namespace fs = std::filesystem;
namespace policy = bv::policy;

struct PolicyFixture {
  fs::path root;
  fs::path ws;
  fs::path home;
  PolicyFixture() {
    std::string tmpl = (fs::temp_directory_path() / "bv-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root = fs::canonical(tmpl);
    ws = root / "ws";
    home = root / "home";
    fs::create_directories(ws / "src/components");
    fs::create_directories(home / ".ssh");
    std::ofstream(root / "notes.txt") << "x";
    std::ofstream(ws / "src/main.ts") << "x";
  }
  ~PolicyFixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

PolicyFixture& policy_fixture() {
  static PolicyFixture f;
  return f;
}

struct Cmd {
  std::string program;
  std::vector<std::string> args;
};

// A mix as a model proposes them: mostly validation and inspection, some paths.
const std::vector<Cmd>& commands() {
  static const std::vector<Cmd> list = {
      {"npm", {"test"}},
      {"git", {"status", "--short"}},
      {"git", {"diff", "--stat", "HEAD~1"}},
      {"cargo", {"test", "--workspace"}},
      {"python3", {"-m", "pytest", "-q", "tests"}},
      {"rg", {"-n", "TODO", "src"}},
      {"cat", {"../notes.txt"}},
      {"sed", {"-n", "s/foo/bar/gp;/x/d", "src/main.ts"}},
      {"cp", {"src/main.ts", "/etc/x"}},
      {"curl", {"-sS", "-H", "Accept: application/json", "https://example.com/api"}},
      {"rm", {"-rf", "dist"}},
      {"ls", {"~/.ssh"}},
  };
  return list;
}

void BM_AssessCommandMix(benchmark::State& state) {
  auto& f = policy_fixture();
  const std::optional<fs::path> home = f.home;
  for (auto _ : state) {
    for (const auto& c : commands()) benchmark::DoNotOptimize(policy::assess_command(c.program, c.args, f.ws, home));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(commands().size()));
}
BENCHMARK(BM_AssessCommandMix);

// Floor: realpath of the workspace once per command and of each path argument.
void BM_FloorRealpathMix(benchmark::State& state) {
  auto& f = policy_fixture();
  char buf[PATH_MAX];
  for (auto _ : state) {
    for (const auto& c : commands()) {
      benchmark::DoNotOptimize(::realpath(f.ws.c_str(), buf));
      for (const auto& a : c.args) {
        if (a.starts_with("/") || a.find("..") != std::string::npos || a.starts_with("~/")) {
          std::string p = a.starts_with("/") ? a : (f.ws / a).string();
          benchmark::DoNotOptimize(::realpath(p.c_str(), buf));
        }
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(commands().size()));
}
BENCHMARK(BM_FloorRealpathMix);

// One long argument that names a path of many missing folders and then leaves them
// (`a/` repeated, then `..`): rating must cost time linear in its length. An argument of
// 50 KB once took 25 s and one of 100 KB 101 s.
void BM_AssessLongPathArgument(benchmark::State& state) {
  auto& f = policy_fixture();
  const std::optional<fs::path> home = f.home;
  std::string arg;
  for (std::int64_t i = 0; i < state.range(0); ++i) arg += "a/";
  arg += "..";
  const std::vector<std::string> args = {"-n", "x", arg};
  for (auto _ : state) benchmark::DoNotOptimize(policy::assess_command("grep", args, f.ws, home));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(arg.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AssessLongPathArgument)->RangeMultiplier(2)->Range(2048, 65536)->Complexity();

void BM_AssessFileWrite(benchmark::State& state) {
  auto& f = policy_fixture();
  const std::optional<fs::path> home = f.home;
  for (auto _ : state) {
    benchmark::DoNotOptimize(policy::assess_file_write(f.ws, "src/components/new/Button.tsx", false, home));
    benchmark::DoNotOptimize(policy::assess_file_write(f.ws, "db/migrations/002.sql", false, home));
    benchmark::DoNotOptimize(policy::assess_file_write(f.ws, "../notes.txt", false, home));
  }
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_AssessFileWrite);

// Floor: realpath of the workspace and of each target's deepest existing folder.
void BM_FloorRealpathFileWrite(benchmark::State& state) {
  auto& f = policy_fixture();
  char buf[PATH_MAX];
  const std::string ws = f.ws.string(), comp = (f.ws / "src/components").string(), notes = (f.root / "notes.txt").string();
  for (auto _ : state) {
    for (const std::string* p : {&comp, &ws, &notes}) {
      benchmark::DoNotOptimize(::realpath(ws.c_str(), buf));
      benchmark::DoNotOptimize(::realpath(p->c_str(), buf));
    }
  }
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_FloorRealpathFileWrite);

}  // namespace

// A checkpoint of a project whose 100 MB `.venv` (3,400 files) is untracked and not ignored,
// beside the same project with `.venv` in its .gitignore (the floor), in turns
// (bench/paired.hpp). Both hold the same task's work: one changed tracked file and one new
// file. The folder is left out, so the path should cost what the floor costs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "changes/checkpoint.hpp"
#include "core/process.hpp"
#include "paired.hpp"
#include "store/db.hpp"

// Named, not anonymous: the benchmarks may be compiled as one unit.
namespace checkpoint_bench {

namespace fs = std::filesystem;

fs::path checkpoint_scratch() {
  std::string tmpl = (fs::temp_directory_path() / "bv-bench-checkpoint-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

void git(const fs::path& dir, std::vector<std::string> args) {
  bv::process::Command cmd;
  cmd.program = "git";
  cmd.args = {"-c", "user.name=Bench", "-c", "user.email=b@example.com", "-c", "commit.gpgsign=false",
              "-C", dir.string()};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  if (!bv::process::run(std::move(cmd)).success()) std::abort();
}

// A small project with a committed source tree, a 100 MB `.venv` of incompressible files
// beside it, and the task's work.
void make_project(const fs::path& dir, bool venv_ignored) {
  fs::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
  for (int i = 0; i < 40; ++i) write(dir / "src" / ("m" + std::to_string(i) + ".py"), "def f():\n    return " + std::to_string(i) + "\n");
  if (venv_ignored) write(dir / ".gitignore", ".venv/\n");
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", "first"});
  std::mt19937_64 rng(97);
  std::string bytes(30 * 1024, '\0');
  for (int i = 0; i < 3400; ++i) {
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      const std::uint64_t v = rng();
      std::memcpy(bytes.data() + at, &v, 8);
    }
    write(dir / ".venv/lib/site-packages" / ("pkg" + std::to_string(i / 20)) / ("f" + std::to_string(i) + ".so"), bytes);
  }
  write(dir / "src/m0.py", "def f():\n    return 'changed'\n");
  write(dir / "src/new_module.py", "NEW = True\n");
}

}  // namespace checkpoint_bench

static void BM_CheckpointBesideIgnoredVenv(benchmark::State& state) {
  using namespace checkpoint_bench;
  const fs::path root = checkpoint_scratch();
  make_project(root / "venv-kept", false);
  make_project(root / "venv-ignored", true);
  auto db = bv::db::EngineDb::open_in(root / "data");
  const std::string path = (root / "venv-kept").string(), floor = (root / "venv-ignored").string();
  bv::bench::paired(
      state, [&] { bv::changeset::create_checkpoint(*db, path, "after the task", std::nullopt, std::nullopt); },
      [&] { bv::changeset::create_checkpoint(*db, floor, "after the task", std::nullopt, std::nullopt); });
  fs::remove_all(root);
}
BENCHMARK(BM_CheckpointBesideIgnoredVenv)->Iterations(9)->Unit(benchmark::kMillisecond);

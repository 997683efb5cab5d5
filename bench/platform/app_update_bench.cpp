// The application's own update with a 100 MB release: check, download, verify and unpack
// into a fresh install tree, against the same work done by `curl`, `minisign -V` and
// `tar -xzf` on the same bundle from the same HTTPS fake, in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/app_update.hpp"
#include "platform/release_world.hpp"

namespace {

namespace fs = std::filesystem;
using bv::test::ReleaseWorld;

// Size before compression, split evenly between a random file and a text file of 50,000,000 bytes
// each.
constexpr std::size_t kReleaseBytes = 100u * 1000 * 1000;

// A version folder of 100 MB: the program and data that compresses about as a real
// build does (half random, half text).
std::vector<bv::test::TarEntry> large_version_folder() {
  // The fixed seed yields the same bytes in each run, so results stay comparable.
  std::mt19937_64 rng(7);
  std::string random(kReleaseBytes / 2, '\0');
  // Each draw fills eight bytes. 50,000,000 divides by 8, so 6,250,000 draws leave no tail;
  // another size could keep up to seven zero bytes at the end.
  for (std::size_t i = 0; i + 8 <= random.size(); i += 8) {
    const auto v = rng();
    std::memcpy(random.data() + i, &v, 8);
  }
  std::string text;
  text.reserve(kReleaseBytes / 2);
  for (std::size_t i = 0; text.size() < kReleaseBytes / 2; ++i) text += "line " + std::to_string(i) + " of the release\n";
  // The loop stops at or past the half, so this trims the text to exactly 50,000,000 bytes.
  text.resize(kReleaseBytes / 2);
  return {{"bin/", "", AE_IFDIR, 0755},
          {"bin/brindlecot-vuzi", random, AE_IFREG, 0755},
          {"share/data.txt", text, AE_IFREG, 0644}};
}

// Members initialise in declaration order: world comes before bundle_sig, which needs its folder,
// and the bundle is complete before the constructor serves and signs it.
struct BenchWorld {
  ReleaseWorld world;
  std::string bundle = bv::test::release_tar_gz(large_version_folder());
  bv::test::ReleaseFields fields;
  fs::path bundle_sig = world.dir / "bundle.minisig";
  BenchWorld() {
    fields = world.serve_bundle("2.0.0", bundle);
    world.publish(fields);
    const fs::path file = world.dir / "bundle.tar.gz";
    std::ofstream(file, std::ios::binary) << bundle;
    std::ofstream(bundle_sig, std::ios::binary) << world.key.sign(bundle);
    fs::remove(file);
  }
};

// Built on the first call and then shared, so both benchmarks fetch the same bundle and neither
// times its making.
BenchWorld& bench_world() {
  static BenchWorld w;
  return w;
}

// Puts the tree back to 1.0.0, below the published 2.0.0, so an earlier iteration's install
// doesn't carry over.
void reset_tree(const fs::path& root) {
  fs::remove_all(root);
  bv::test::make_install_tree(root, "1.0.0");
}

void BM_AppUpdate_CheckDownloadVerifyUnpack(benchmark::State& state) {
  auto& w = bench_world();
  for (auto _ : state) {
    state.PauseTiming();
    reset_tree(w.world.root);
    state.ResumeTiming();
    const bv::app_update::Updater updater(w.world.config());
    const auto release = updater.check();
    if (!release) state.SkipWithError("no release");
    updater.install(*release);
  }
  // Size of the packed bundle, not of the 100 MB it unpacks to.
  state.counters["MB"] = static_cast<double>(w.bundle.size()) / 1e6;
}
BENCHMARK(BM_AppUpdate_CheckDownloadVerifyUnpack)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_AppUpdate_CurlMinisignTar(benchmark::State& state) {
  auto& w = bench_world();
  const fs::path work = w.world.dir / "baseline";
  const std::string q = bv::test::sh_quote(work.string());
  // With set -e the first failing step ends the shell with its status; otherwise only the last
  // command's would count. The closing sync puts the flush to disk inside the timed work.
  const std::string cmd =
      "set -e; cd " + q + "; curl -sS --fail --cacert " + bv::test::sh_quote(w.world.tls.cert) + " -o manifest.json " +
      bv::test::sh_quote(w.world.endpoint()) + "; curl -sS --fail --cacert " + bv::test::sh_quote(w.world.tls.cert) +
      " -o bundle.tar.gz " + bv::test::sh_quote(w.fields.url) + "; minisign -Vq -m bundle.tar.gz -x " +
      bv::test::sh_quote(w.bundle_sig.string()) + " -P " + bv::test::sh_quote(w.world.key.public_key()) +
      "; mkdir out; tar -xzf bundle.tar.gz -C out; sync -f out";
  for (auto _ : state) {
    state.PauseTiming();
    // The script's plain mkdir fails if out already exists, so each iteration needs an empty
    // folder.
    fs::remove_all(work);
    fs::create_directories(work);
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("the baseline commands failed");
  }
  fs::remove_all(work);
}
// Real time matters here because the work happens in child processes, whose CPU time isn't this
// process's own.
BENCHMARK(BM_AppUpdate_CurlMinisignTar)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

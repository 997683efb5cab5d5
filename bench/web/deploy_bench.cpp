// Preview deploy plans: preparing 10,000 files, five of them 40 MB and the rest small (walk,
// read, SHA-1 and the secret scan of every file), against `sha1sum` over the same files; and
// the peak resident memory while a 250 MiB plan uploads to a stand-in on loopback.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "fakes/scripted_server.hpp"
#include "paired.hpp"
#include "store/netlog.hpp"
#include "web/deploy/vercel_deploy.hpp"

namespace {
namespace fs = std::filesystem;
using bv::vercel_deploy::PrepareOptions;

void put_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Text-like content, so the secret scan sees ordinary lines.
std::string text_of(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(bytes);
  while (s.size() < bytes) s += "const value" + std::to_string(rng() % 1000) + " = compute(" + std::to_string(rng()) + ");\n";
  s.resize(bytes);
  return s;
}

// A plan holds at most kMaxFiles files: the small ones fill the rest.
constexpr int kLargeFiles = 5;
constexpr int kSmallFiles = static_cast<int>(bv::vercel_deploy::kMaxFiles) - kLargeFiles;

const fs::path& deploy_tree() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / ("bv-deploy-bench-" + std::to_string(kSmallFiles));
    if (!fs::exists(r / "done")) {
      fs::remove_all(r);
      for (int i = 0; i < kSmallFiles; ++i)
        put_file(r / "site" / ("d" + std::to_string(i / 500)) / ("f" + std::to_string(i) + ".js"), text_of(600, i));
      for (int i = 0; i < kLargeFiles; ++i) put_file(r / "site" / "media" / ("big" + std::to_string(i) + ".txt"), text_of(40'000'000, 99 + i));
      put_file(r / "done", "");
    }
    return r;
  }();
  return root;
}

PrepareOptions options() {
  PrepareOptions o;
  o.keys.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  return o;
}

void BM_PreparePlan(benchmark::State& state) {
  const fs::path site = deploy_tree() / "site";
  for (auto _ : state) {
    auto plan = bv::vercel_deploy::prepare(site, options());
    benchmark::DoNotOptimize(plan.total_bytes);
  }
}
BENCHMARK(BM_PreparePlan)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor: `sha1sum` over every file of the site.
std::string sha1sum_command() {
  return "find '" + (deploy_tree() / "site").string() + "' -type f -print0 | xargs -0 sha1sum >/dev/null";
}

void BM_Sha1sumSameFiles(benchmark::State& state) {
  const std::string command = sha1sum_command();
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}
BENCHMARK(BM_Sha1sumSameFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

// The two above in turns: the "ratio" counter is the plan over `sha1sum`.
void BM_PreparePlanBesideSha1sum(benchmark::State& state) {
  const fs::path site = deploy_tree() / "site";
  const std::string command = sha1sum_command();
  bv::bench::paired(
      state, [&] { benchmark::DoNotOptimize(bv::vercel_deploy::prepare(site, options()).total_bytes); },
      [&] { benchmark::DoNotOptimize(std::system(command.c_str())); });
}
BENCHMARK(BM_PreparePlanBesideSha1sum)->Unit(benchmark::kMillisecond)->Iterations(5);

// Five 50 MiB files: the whole 250 MiB is held from the re-check until the uploads end.
// The peak is the process's own: run it alone (--benchmark_filter=Upload250MiBPeakRss), or
// it includes the other benchmarks' peaks.
void BM_Upload250MiBPeakRss(benchmark::State& state) {
  const fs::path site = deploy_tree() / "upload";
  if (!fs::exists(site / "e.bin"))
    for (const char* n : {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"})
      put_file(site / n, text_of(52'428'800, static_cast<unsigned>(n[0])));
  // The stand-in keeps every body it receives: it runs in a child process, so this
  // process's peak holds only the upload's own memory.
  int ready[2];
  if (::pipe(ready) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  const pid_t stand_in = ::fork();
  if (stand_in == 0) {
    ::close(ready[0]);
    bv::fake::ScriptedServer server;
    server.on("POST", "/v2/files", [](const bv::fake::Recorded&) { return bv::fake::Reply::json(bv::Json::object()); });
    server.on("POST", "/v13/deployments",
              [](const bv::fake::Recorded&) { return bv::fake::Reply::json({{"id", "d"}, {"readyState", "READY"}}); });
    const std::string base = server.base_url() + "\n";
    if (::write(ready[1], base.data(), base.size()) < 0) ::_exit(1);
    ::close(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  std::string base;
  char c = 0;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') base += c;
  ::close(ready[0]);
  bv::netlog::AppSlot unlogged;
  bv::vercel_deploy::DeployConfig config;
  config.base = base;
  config.log = &unlogged;
  const auto plan = bv::vercel_deploy::prepare(site, options());
  for (auto _ : state) benchmark::DoNotOptimize(bv::vercel_deploy::deploy(plan, "bench-token", config).id);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  ::kill(stand_in, SIGKILL);
  ::waitpid(stand_in, nullptr, 0);
}
BENCHMARK(BM_Upload250MiBPeakRss)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

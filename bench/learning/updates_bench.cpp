// Update packages with a 50 MiB and a 400 MiB bundle: building on the Owner Node,
// verifying and installing on a Team Node. Besides the time of each operation it
// reports the process's peak RSS and the longest wait of an events::record call made
// from another thread meanwhile (how long the engine lock was held against it).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "learning/keys.hpp"
#include "learning/roles.hpp"
#include "learning/updates.hpp"
#include "store/db.hpp"
#include "store/events.hpp"

namespace {

namespace db = bv::db;
namespace fs = std::filesystem;
namespace updates = bv::updates;
using Clock = std::chrono::steady_clock;

fs::path bench_dir() {
  std::string tmpl = (fs::temp_directory_path() / "bv-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// Linux gives ru_maxrss in KiB, hence the division by 1024. It is the highest value since the
// process started and never falls, so a case also shows the peak of its own set-up and of cases
// that ran before it; run one case alone to get its own figure.
double peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Records an event every 10 ms on its own thread and keeps the longest wait.
class LockProbe {
public:
  // The thread starts inside this initialiser list and uses the other members at once, so thread_
  // has to stay the last member declared.
  explicit LockProbe(db::EngineDb& engine) : engine_(engine), thread_([this] { run(); }) {}
  ~LockProbe() { stop(); }
  // Can be called twice: the second call finds nothing to join and returns the same figure, which
  // lets the destructor call it after an explicit stop or when the timed work throws. The join
  // also makes it sound to read longest_us_, a plain integer that the probe thread alone writes. A
  // wait of 2,500 µs comes back as 2.5.
  double stop() {
    if (thread_.joinable()) {
      done_ = true;
      thread_.join();
    }
    return static_cast<double>(longest_us_) / 1000.0;
  }

private:
  void run() {
    while (!done_) {
      const auto start = Clock::now();
      bv::events::record(engine_, std::nullopt, std::nullopt, "bench.probe", "probe", bv::Json::object());
      // Covers the whole record call, so the figure holds the cost of writing the event as well as
      // the wait for the lock.
      const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      if (waited > longest_us_) longest_us_ = waited;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  db::EngineDb& engine_;
  std::atomic<bool> done_{false};
  long long longest_us_ = 0;
  std::thread thread_;
};

// Sets up both ends of an update in one temporary directory: an owner that signs packages and a
// team node that trusts its key. Members are initialised in the order declared, so dir must come
// before the databases and the bundle path built from it.
struct Team {
  fs::path dir = bench_dir();
  std::unique_ptr<db::EngineDb> owner = db::EngineDb::open_in(dir / "owner");
  std::unique_ptr<db::EngineDb> team = db::EngineDb::open_in(dir / "team");
  bv::settings::EngineSettings owner_settings;
  bv::settings::EngineSettings team_settings;
  fs::path bundle = dir / "bundle.zip";

  explicit Team(std::size_t bundle_bytes) {
    owner_settings.node_role = "owner";
    team_settings.node_role = "team";
    // Has to come first: the next statement loads the signing key from the path passed here.
    owner->with([&](db::Connection& c) { bv::roles::become_owner(c, key()); });
    const std::string public_key = updates::public_key_text(updates::load_signing_key(key()));
    team->with([&](db::Connection& c) { updates::trust_key(c, public_key, updates::kEnrollmentLabel); });
    std::ofstream out(bundle, std::ios::binary);
    std::string block(1 << 20, '\0');
    // Fills the block with a pattern that repeats every 251 bytes: 0, 138, 25 and so on.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7919 % 251);
    // Writes whole blocks of 1 MiB, so a size that is not a multiple is rounded up; 50 << 20 takes
    // exactly 50 blocks.
    for (std::size_t written = 0; written < bundle_bytes; written += block.size()) out.write(block.data(), block.size());
  }
  ~Team() { fs::remove_all(dir); }
  fs::path key() const { return dir / "owner" / std::string(updates::kKeyFileName); }
  std::string build() {
    return updates::build_package(*owner, owner_settings, key(), {"1.0.0", "bench", false, bundle});
  }
};

void report(benchmark::State& state, double lock_wait_ms) {
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["lock_wait_ms"] = lock_wait_ms;
}

void BM_BuildPackage(benchmark::State& state) {
  Team t(static_cast<std::size_t>(state.range(0)) << 20);
  double wait = 0;
  for (auto _ : state) {
    LockProbe probe(*t.owner);
    benchmark::DoNotOptimize(t.build());
    wait = std::max(wait, probe.stop());
  }
  report(state, wait);
}

void BM_VerifyPackage(benchmark::State& state) {
  Team t(static_cast<std::size_t>(state.range(0)) << 20);
  // Built once, outside the timed loop, though its memory still counts towards the peak that
  // report reads.
  const std::string text = t.build();
  double wait = 0;
  for (auto _ : state) {
    LockProbe probe(*t.team);
    // As verify_update_package does it: the engine lock only around the trust look-up.
    auto lookup = [&](const std::string& id) {
      return t.team->with([&](db::Connection& c) { return updates::trusted_key(c, id); });
    };
    benchmark::DoNotOptimize(updates::verify(lookup, t.team_settings, text));
    wait = std::max(wait, probe.stop());
  }
  report(state, wait);
}

void BM_InstallPackage(benchmark::State& state) {
  Team t(static_cast<std::size_t>(state.range(0)) << 20);
  const std::string text = t.build();
  double wait = 0;
  for (auto _ : state) {
    LockProbe probe(*t.team);
    // The whole installation runs inside one with call, so the probe's wait shows how long an
    // install keeps other users of the team database out.
    t.team->with([&](db::Connection& c) {
      return updates::install(c, t.team_settings, text, t.dir / "team" / std::string(updates::kStagingFolder),
                              updates::Downgrade::Allow);
    });
    wait = std::max(wait, probe.stop());
  }
  report(state, wait);
}

BENCHMARK(BM_BuildPackage)->Arg(50)->Arg(400)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_VerifyPackage)->Arg(50)->Arg(400)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_InstallPackage)->Arg(50)->Arg(400)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

// Every settings load verifies the stored role certificate (a key lookup, a point check
// and an Ed25519 verification): get_engine_settings on an Owner Node against the same
// call on an installation without a certificate.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ipc/dispatcher.hpp"
#include "core/ed25519.hpp"
#include "learning/commands.hpp"
#include "learning/keys.hpp"
#include "learning/roles.hpp"
#include "store/commands.hpp"
#include "store/db.hpp"

namespace {

namespace db = bv::db;

std::filesystem::path roles_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bv-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// The two variants differ only in whether become_owner ran on the fresh database first, so the gap
// between their times is what a stored certificate adds to one settings call.
void GetEngineSettings(benchmark::State& state, bool owner) {
  const auto dir = roles_dir();
  auto engine = db::EngineDb::open_in(dir);
  bv::roles::install_verified_role();
  if (owner) {
    engine->with([&](db::Connection& c) { return bv::roles::become_owner(c, dir / "owner-signing.key"); });
  }
  // Declared after the engine its commands are registered with, so it is destroyed before that
  // engine.
  bv::ipc::Dispatcher dispatcher;
  bv::store::register_commands(dispatcher, *engine);
  dispatcher.open();
  for (auto _ : state) {
    auto reply = dispatcher.call_and_wait("get_engine_settings", bv::Json::object());
    // Guards against timing the wrong path: the reply must say "owner" after become_owner and
    // "unconfigured" without it. The break, unlike a return, still leads to the removal of the
    // directory.
    if (!reply.ok || reply.value["nodeRole"] != (owner ? "owner" : "unconfigured")) {
      state.SkipWithError("unexpected settings");
      break;
    }
  }
  std::filesystem::remove_all(dir);
}

void BM_GetEngineSettingsOwnerCertificate(benchmark::State& state) { GetEngineSettings(state, true); }
void BM_GetEngineSettingsNoCertificate(benchmark::State& state) { GetEngineSettings(state, false); }

BENCHMARK(BM_GetEngineSettingsOwnerCertificate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetEngineSettingsNoCertificate)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// Where a verified load's time goes.
void BM_VerifiedRoleOwner(benchmark::State& state) {
  // Calls verified_role directly, with no dispatcher and no settings reply, so the difference from
  // the owner case of get_engine_settings is the cost of everything around the role check.
  const auto dir = roles_dir();
  auto engine = db::EngineDb::open_in(dir);
  engine->with([&](db::Connection& c) { return bv::roles::become_owner(c, dir / "owner-signing.key"); });
  for (auto _ : state) {
    auto role = engine->with([](db::Connection& c) { return bv::roles::verified_role(c); });
    benchmark::DoNotOptimize(role);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_VerifiedRoleOwner)->Unit(benchmark::kMicrosecond);

// Key and signature are made once, before the loop, so signing is not timed. The signature belongs
// to this very message and key, so each pass measures a verification that has to run to its end.
void BM_Ed25519Verify(benchmark::State& state) {
  auto key = bv::ed25519::SigningKey::generate();
  const std::string message = "bcq-role/1|owner|6f1c2a9e-3b7d-4c1e-9a0b-2d4e6f8a0c1e|0123456789abcdef|2026-12-14T06:00:00+01:00";
  const std::string signature = key.sign(message);
  for (auto _ : state) benchmark::DoNotOptimize(bv::ed25519::verify(key.public_key(), message, signature));
}
BENCHMARK(BM_Ed25519Verify)->Unit(benchmark::kMicrosecond);

// Needs neither message nor signature: this is the share of the work spent on the public key
// itself, to be read beside the full verification above.
void BM_Ed25519PointCheck(benchmark::State& state) {
  auto key = bv::ed25519::SigningKey::generate();
  for (auto _ : state) benchmark::DoNotOptimize(bv::ed25519::is_valid_public_key(key.public_key()));
}
BENCHMARK(BM_Ed25519PointCheck)->Unit(benchmark::kMicrosecond);

}  // namespace

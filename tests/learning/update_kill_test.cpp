// Crash safety of an install: a helper process installs rules, profiles and a bundle
// and is killed with SIGKILL at every durable step and at random moments. Afterwards
// the rows are as before or wholly as after, and the staged bundle is absent or whole.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "learning/update_team.hpp"
#include "support/test_support.hpp"

namespace bv::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The helper's command line for one install, stopped at `stop_at` (0: never).
std::vector<std::string> install_run(const fs::path& data_dir, const fs::path& package, long stop_at) {
  return {BV_UPDATE_KILL_HELPER, data_dir.string(), package.string(), std::to_string(stop_at)};
}

class UpdateKillTest : public ::testing::Test {
protected:
  void SetUp() override {
    t.set_rules(t.owner, {test::owner_rule("r1", "style", "Two spaces."), test::owner_rule("r2", "tests", "Run them.")});
    t.owner.with([](db::Connection& c) {
      router::save_profile(c, test::local_profile(router::ModelRole::Fast, "fast-model"), false);
      router::save_profile(c, test::local_profile(router::ModelRole::Deep, "deep-model"), false);
    });
    // Large enough that random kills also land inside the bundle's write.
    std::string bundle(8 << 20, '\0');
    for (std::size_t i = 0; i < bundle.size(); ++i) bundle[i] = static_cast<char>(i * 7919 % 251);
    bundle_bytes = bundle;
    package = t.owner.dir.write("release.bcq", t.build("2.0.0", true, t.owner.dir.write("bundle.zip", bundle)));
  }

  // A fresh Team Node with rules of its own, closed again for the helper.
  fs::path fresh_team(const std::string& name) {
    const fs::path dir = root.path() / name;
    fs::create_directories(dir);
    auto db = db::EngineDb::open_in(dir);
    db->with([&](db::Connection& c) {
      trust_key(c, t.owner_public_key, kEnrollmentLabel);
      learning::restore_rules(c, {test::owner_rule("local", "mine", "Team's own.")});
      router::save_profile(c, test::local_profile(router::ModelRole::Fast, "old-fast"), false);
    });
    return dir;
  }

  // The rows an install changes, without the times and ids it makes up.
  static std::string rows(const fs::path& dir) {
    auto db = db::EngineDb::open_in(dir);
    return db->with([](db::Connection& c) {
      std::string out;
      for (const char* sql :
           {"SELECT id||'|'||kind||'|'||name||'|'||body||'|'||version||'|'||active||'|'||source FROM owner_rules "
            "ORDER BY id",
            "SELECT label||'|'||rules FROM rule_snapshots ORDER BY rowid",
            "SELECT kind||'|'||name||'|'||version||'|'||sha256||'|'||key_id FROM installed_components ORDER BY kind",
            "SELECT role||'|'||model FROM model_profiles ORDER BY role",
            "SELECT summary FROM engineering_events WHERE kind LIKE 'update.%' AND summary NOT LIKE 'Trusted%'"}) {
        auto st = c.prepare(sql);
        while (st.step()) out += st.text(0) + "\n";
        out += "--\n";
      }
      return out;
    });
  }

  // Rows wholly before or after, and the staged bundle absent (before) or whole.
  void check(const fs::path& dir, const std::string& what) {
    const std::string now = rows(dir);
    const fs::path staged = dir / std::string(kStagingFolder) / "2.0.0-bundle.zip";
    if (fs::exists(staged)) EXPECT_EQ(test::read_file(staged), bundle_bytes) << what;
    if (now == before) {
      // A kill after the bundle was placed but before the commit may leave it whole.
    } else {
      EXPECT_EQ(now, after) << what;
      EXPECT_TRUE(fs::exists(staged)) << what;
    }
    // The next install finishes the work and sweeps what the killed one left.
    auto db = db::EngineDb::open_in(dir);
    db->with([&](db::Connection& c) {
      install(c, settings::EngineSettings{}, test::read_file(package), dir / std::string(kStagingFolder),
              Downgrade::Refuse);
    });
    db.reset();
    std::string again = rows(dir);
    EXPECT_NE(again.find("owner-rules"), std::string::npos) << what;
    std::size_t temporaries = 0;
    for (const auto& e : fs::directory_iterator(dir / std::string(kStagingFolder)))
      temporaries += e.path().filename().string().ends_with(".tmp");
    EXPECT_EQ(temporaries, 0u) << what;
    EXPECT_EQ(test::read_file(staged), bundle_bytes) << what;
  }

  test::TempDir root;
  test::UpdateTeam t;
  fs::path package;
  std::string bundle_bytes;
  std::string before;
  std::string after;
};

TEST_F(UpdateKillTest, EveryStepAndRandomMoments) {
  // A full run gives the number of durable steps and the time to aim random kills at.
  const fs::path reference = fresh_team("reference");
  before = rows(reference);
  const auto started = std::chrono::steady_clock::now();
  long steps = 0;
  {
    test::LineChild run(install_run(reference, package, 0));
    ASSERT_EQ(run.line().substr(0, 2), "s ");
    const std::string done = run.line();
    ASSERT_EQ(done.substr(0, 2), "d ") << done;
    steps = std::stol(done.substr(2));
    ASSERT_EQ(run.wait(), 0);
  }
  const auto full = std::chrono::steady_clock::now() - started;
  after = rows(reference);
  ASSERT_NE(after, before);
  ASSERT_GE(steps, 8);

  for (long k = 1; k <= steps; ++k) {
    const fs::path dir = fresh_team("step" + std::to_string(k));
    test::LineChild run(install_run(dir, package, k));
    ASSERT_EQ(run.line().substr(0, 2), "k ") << "step " << k;
    run.kill();
    run.wait();
    check(dir, "step " + std::to_string(k));
  }

  std::mt19937 random(20261214);
  std::uniform_int_distribution<long> moment(0, std::chrono::duration_cast<std::chrono::microseconds>(full).count());
  for (int i = 0; i < 12; ++i) {
    const fs::path dir = fresh_team("random" + std::to_string(i));
    test::LineChild run(install_run(dir, package, 0));
    ASSERT_EQ(run.line().substr(0, 2), "s ");
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    run.kill();
    run.wait();
    check(dir, "random kill " + std::to_string(i));
  }
}

}  // namespace
}  // namespace bv::updates

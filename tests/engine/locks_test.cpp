#include "engine/locks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/db.hpp"
#include "support/test_support.hpp"

namespace bv::scheduler {
namespace {

struct Lease {
  std::string resource;
  std::string owner;
  std::int64_t acquired;
  std::int64_t expires;
  bool operator==(const Lease&) const = default;
};

// Leases on a real engine database file with a clock the test sets.
struct Locks : ::testing::Test {
  test::TempDir tmp;
  std::unique_ptr<db::EngineDb> db = db::EngineDb::open(tmp / "sessions.sqlite3");
  std::int64_t now = 1'000'000;
  Clock clock = [this] { return now; };

  bool acquire(const std::string& task, std::vector<std::string> names, const std::string& workspace = "/ws") {
    return acquire_locks(*db, task, workspace, names, clock);
  }
  std::vector<Lease> leases() {
    return db->with([](db::Connection& c) {
      auto st = c.prepare("SELECT resource, owner_task, acquired_at, expires_at FROM resource_locks ORDER BY resource");
      std::vector<Lease> out;
      while (st.step()) out.push_back({st.text(0), st.text(1), st.integer(2), st.integer(3)});
      return out;
    });
  }
};

TEST_F(Locks, AcquireIsAllOrNothing) {
  EXPECT_TRUE(acquire("a", {}));
  EXPECT_TRUE(leases().empty());

  ASSERT_TRUE(acquire("a", {"src/y.js"}));
  // b wants x and y while a holds y: nothing is written, not even x.
  EXPECT_FALSE(acquire("b", {"src/x.js", "src/y.js"}));
  EXPECT_EQ(leases(), (std::vector<Lease>{{"/ws/src/y.js", "a", now, now + kLeaseSeconds}}));

  // The holder renews its own lease, moving both times forward.
  now += 100;
  EXPECT_TRUE(acquire("a", {"src/y.js", "src/z.js"}));
  EXPECT_EQ(leases(), (std::vector<Lease>{{"/ws/src/y.js", "a", now, now + kLeaseSeconds},
                                          {"/ws/src/z.js", "a", now, now + kLeaseSeconds}}));
}

TEST_F(Locks, ExpiryIsExactToTheSecond) {
  ASSERT_TRUE(acquire("a", {"f"}));
  now += kLeaseSeconds - 1;  // one second before expiry the lease is live
  EXPECT_FALSE(acquire("b", {"f"}));
  EXPECT_EQ(recover_stale_locks(*db, clock), 0);
  now += 1;  // at the second of expiry it is stale: taken over...
  EXPECT_TRUE(acquire("b", {"f"}));
  EXPECT_EQ(leases()[0].owner, "b");
  now += kLeaseSeconds;  // ...or purged
  EXPECT_EQ(recover_stale_locks(*db, clock), 1);
  EXPECT_TRUE(leases().empty());
}

TEST_F(Locks, LeasesAreKeyedByWorkspace) {
  // Two objectives on different workspaces that plan the same relative path go on side by side.
  ASSERT_TRUE(acquire("task-of-objective-1", {"package.json"}, "/work/one"));
  EXPECT_TRUE(acquire("task-of-objective-2", {"package.json"}, "/work/two"));
  // In one workspace the same file excludes, however its path is spelt.
  EXPECT_FALSE(acquire("task-of-objective-3", {"./package.json"}, "/work/one"));
  EXPECT_FALSE(acquire("task-of-objective-3", {"src/../package.json"}, "/work/one/"));
}

TEST_F(Locks, ReleaseRemovesOnlyTheTasksLeases) {
  ASSERT_TRUE(acquire("a", {"x", "y"}));
  ASSERT_TRUE(acquire("b", {"z"}));
  EXPECT_EQ(release_locks(*db, "a"), 2);
  EXPECT_EQ(leases(), (std::vector<Lease>{{"/ws/z", "b", now, now + kLeaseSeconds}}));
  EXPECT_TRUE(acquire("c", {"x"}));
}

TEST_F(Locks, DatabaseFailureReadsAsHeld) {
  db->with([](db::Connection& c) { c.exec("DROP TABLE resource_locks"); });
  EXPECT_FALSE(acquire("a", {"x"}));
  EXPECT_FALSE(db->poisoned());
}

}  // namespace
}  // namespace bv::scheduler

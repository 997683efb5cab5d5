/*
 * Checks nested write scopes against a real SQLite file: writes made in a scope survive its end if
 * release() ran first, and are undone otherwise. The tests read through the connection under test
 * with rows() and through a second one with committed(), which separates pending writes from
 * durable ones.
 */
#include "store/savepoint.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support/test_support.hpp"

namespace bv::db {
namespace {

struct SavepointTest : ::testing::Test {
  test::TempDir dir;
  // Declared after dir because its initializer uses dir; it is also destroyed first, while dir
  // still exists.
  Connection conn = Connection::open(dir / "s.sqlite3");
  SavepointTest() { conn.exec("CREATE TABLE t (v TEXT PRIMARY KEY)"); }
  void add(const std::string& v) { conn.prepare("INSERT INTO t (v) VALUES (?1)").bind(1, v).run(); }
  std::string rows() {
    std::string out;
    auto st = conn.prepare("SELECT v FROM t ORDER BY rowid");
    while (st.step()) out += st.text(0) + " ";
    return out;
  }
  // What another connection to the file sees: only committed rows.
  std::string committed() {
    Connection other = Connection::open(dir / "s.sqlite3");
    std::string out;
    auto st = other.prepare("SELECT v FROM t ORDER BY rowid");
    while (st.step()) out += st.text(0) + " ";
    return out;
  }
};

TEST_F(SavepointTest, OutermostCommitsOnReleaseAndRollsBackOtherwise) {
  {
    Savepoint sp(conn);
    add("a");
    EXPECT_EQ(committed(), "");
    sp.release();
  }
  EXPECT_EQ(committed(), "a ");
  {
    Savepoint sp(conn);
    add("b");
  }
  EXPECT_EQ(rows(), "a ");
  EXPECT_EQ(committed(), "a ");
}

TEST_F(SavepointTest, InnerScopeUndoesOnlyItsOwnWrites) {
  {
    Savepoint outer(conn);
    add("a");
    {
      Savepoint inner(conn);
      add("b");
      // The outer scope's "a" is visible on this connection, so the primary key rejects the
      // duplicate. The inner scope then ends unreleased and takes "b" with it.
      EXPECT_THROW(add("a"), Error);
    }
    EXPECT_EQ(rows(), "a ");
    {
      Savepoint inner(conn);
      add("c");
      inner.release();
    }
    outer.release();
  }
  EXPECT_EQ(committed(), "a c ");

  // Inside a caller's transaction: the caller's rollback takes a released scope back too.
  {
    Transaction tx(conn);
    Savepoint sp(conn);
    add("d");
    sp.release();
  }
  EXPECT_EQ(committed(), "a c ");
}

}  // namespace
}  // namespace bv::db

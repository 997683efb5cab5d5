#pragma once
// Helpers for the learning tests on a real database file: every row of the learning
// tables as text, for "nothing changed" checks, and failures injected into chosen
// statements by temporary triggers.
#include <string>

#include "store/db.hpp"

namespace bv::test {

// Every column of every row of the rule, snapshot and candidate tables, in row order.
inline std::string learning_state(db::Connection& c) {
  std::string out;
  for (const char* sql :
       {"SELECT quote(id)||quote(kind)||quote(name)||quote(body)||quote(version)||quote(active)||quote(source)||"
        "quote(created_at)||rowid FROM owner_rules ORDER BY rowid",
        "SELECT quote(id)||quote(label)||quote(rules)||quote(created_at)||rowid FROM rule_snapshots ORDER BY rowid",
        "SELECT quote(id)||quote(kind)||quote(name)||quote(body)||quote(source_record)||quote(status)||"
        "quote(benchmark)||quote(created_at)||rowid FROM rule_candidates ORDER BY rowid"}) {
    auto st = c.prepare(sql);
    while (st.step()) out += st.text(0) + "\n";
    out += "--\n";
  }
  return out;
}

// Makes the first statement of `event` ("INSERT", "UPDATE", "DELETE") on `table` fail with
// "injected failure" for as long as the connection stays open, or until dropped.
inline void fail_on(db::Connection& c, const std::string& event, const std::string& table) {
  c.exec("CREATE TEMP TRIGGER injected_failure BEFORE " + event + " ON " + table +
         " BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
}
inline void stop_failing(db::Connection& c) { c.exec("DROP TRIGGER IF EXISTS temp.injected_failure"); }

}  // namespace bv::test

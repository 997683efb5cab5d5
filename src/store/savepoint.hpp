#pragma once
// A write scope that nests, beside db::Transaction (defined in db.cpp with it).
#include "store/db.hpp"

namespace bv::db {

// Commits whole or not at all and may nest. Outside a transaction it begins one ("BEGIN
// IMMEDIATE", as Transaction); inside one it opens a savepoint, since a transaction
// cannot begin inside another. Rolled back unless released. Throws bv::Error with
// SQLite's text.
class Savepoint {
public:
  explicit Savepoint(Connection& conn);
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();
  void release();

private:
  Connection& conn_;
  bool outermost_ = false;
  bool open_ = true;
};

}  // namespace bv::db

#include "engine/locks.hpp"

#include "store/db.hpp"

namespace bv::scheduler {

std::int64_t release_locks(db::Connection& conn, const std::string& task_id) {
  conn.prepare("DELETE FROM resource_locks WHERE owner_task = ?1").bind(1, task_id).run();
  return conn.changes();
}

}  // namespace bv::scheduler

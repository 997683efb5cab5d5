/*
 * Keeps one row per leased file, keyed by a normalised path, which counts as live while its expiry
 * lies after the current second. Acquiring looks for other tasks' live rows under every name
 * before it writes the first one, so a refusal leaves the table as it was. Release goes by owner
 * and recovery by expiry.
 */
#include "engine/locks.hpp"

#include <chrono>
#include <filesystem>

#include "core/error.hpp"
#include "store/db.hpp"

namespace bv::scheduler {

std::int64_t system_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

std::string lease_name(const std::string& workspace, const std::string& file) {
  // The path is tidied as text, without asking the disk, so a file still to be created has a name
  // too. In /w, "src/./a.cpp" and "src/a.cpp" both give "/w/src/a.cpp" and share one lease.
  return (std::filesystem::path(workspace) / file).lexically_normal().string();
}

bool acquire_locks(db::EngineDb& db, const std::string& task_id, const std::string& workspace,
                   const std::vector<std::string>& files, const Clock& clock) {
  if (files.empty()) return true;
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(lease_name(workspace, file));
  try {
    return db.with_mut([&](db::Connection& c) {
      // One reading serves the whole batch, so its leases end together: taken at 1000, they hold
      // through 2799 and are free at 2800.
      const std::int64_t now = clock();
      for (const auto& name : names) {
        auto st = c.prepare("SELECT owner_task FROM resource_locks WHERE resource = ?1 AND expires_at > ?2");
        st.bind(1, name).bind(2, now);
        if (st.step() && st.text(0) != task_id) return false;
      }
      for (const auto& name : names) {
        c.prepare(
             "INSERT OR REPLACE INTO resource_locks (resource, owner_task, owner_worker, acquired_at, expires_at) "
             "VALUES (?1, ?2, 'worker-1', ?3, ?4)")
            .bind(1, name)
            .bind(2, task_id)
            .bind(3, now)
            .bind(4, now + kLeaseSeconds)
            .run();
      }
      return true;
    });
  } catch (const Error&) {
    // Any failure reads as held: the task stops rather than edit unguarded.
    return false;
  }
}

std::int64_t release_locks(db::Connection& conn, const std::string& task_id) {
  // The count belongs to the last statement run, so it is read straight after the delete.
  conn.prepare("DELETE FROM resource_locks WHERE owner_task = ?1").bind(1, task_id).run();
  return conn.changes();
}

std::int64_t release_locks(db::EngineDb& db, const std::string& task_id) {
  return db.with([&](db::Connection& c) { return release_locks(c, task_id); });
}

std::int64_t recover_stale_locks(db::EngineDb& db, const Clock& clock) {
  return db.with([&](db::Connection& c) {
    c.prepare("DELETE FROM resource_locks WHERE expires_at <= ?1").bind(1, clock()).run();
    return c.changes();
  });
}

}  // namespace bv::scheduler

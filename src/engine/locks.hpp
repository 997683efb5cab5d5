#pragma once
// Resource leases of the engine's tasks (table `resource_locks`): a task leases its
// planned files before it prepares a change, so tasks running together never change
// the same file. A lease lasts kLeaseSeconds from its last renewal.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bv::db {
class Connection;
class EngineDb;
}  // namespace bv::db

namespace bv::scheduler {

inline constexpr std::int64_t kLeaseSeconds = 1800;
inline constexpr std::string_view kFilesLeased = "Another task holds a lock on this task's files";

// Seconds since 1970 (0 for a clock set before it).
using Clock = std::function<std::int64_t()>;
std::int64_t system_seconds();

// What a lease is kept under: the file's path joined to its workspace, so objectives in
// different folders that plan the same relative path do not exclude each other.
std::string lease_name(const std::string& workspace, const std::string& file);

// Leases every file of the workspace for the task, or none: false when another task holds
// a live lease on any of them, or the database fails. Renews the task's own leases and
// takes over stale ones; all names are written in one transaction.
bool acquire_locks(db::EngineDb& db, const std::string& task_id, const std::string& workspace,
                   const std::vector<std::string>& files, const Clock& clock = system_seconds);

// Removes every lease the task holds; the number removed. Throws bv::Error with the
// database's text.
std::int64_t release_locks(db::Connection& conn, const std::string& task_id);
std::int64_t release_locks(db::EngineDb& db, const std::string& task_id);

// Removes leases whose time is up (at the exact second of expiry too); the number removed.
std::int64_t recover_stale_locks(db::EngineDb& db, const Clock& clock = system_seconds);

}  // namespace bv::scheduler

#pragma once
// Resource leases of the engine's tasks (table `resource_locks`).
#include <cstdint>
#include <string>

namespace bv::db {
class Connection;
}

namespace bv::scheduler {

// Removes every lease the task holds; the number removed. Throws bv::Error with the
// database's text.
std::int64_t release_locks(db::Connection& conn, const std::string& task_id);

}  // namespace bv::scheduler

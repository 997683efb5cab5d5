#pragma once
// The engineering event log: short, redacted, size-bounded records of what the system
// did, stored in engineering_events. Rows are only ever inserted.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "store/db.hpp"

namespace bv::events {

inline constexpr std::size_t kMaxKindBytes = 64;
inline constexpr std::size_t kMaxSummaryChars = 2000;
inline constexpr std::size_t kMaxDetailBytes = 32000;
inline constexpr std::uint32_t kMaxListLimit = 500;
inline constexpr std::uint32_t kDefaultListLimit = 200;

struct EngineeringEvent {
  std::string id;
  std::optional<std::string> objective_id;
  std::optional<std::string> task_id;
  std::string kind;
  std::string summary;
  Json detail;  // null when the stored text is not JSON
  std::string created_at;

  // Keys in record order; absent ids are null.
  Json to_json() const;
};

// Records one event on a connection the caller already holds. Throws bv::Error
// ("Invalid event kind", or the database text).
EngineeringEvent record_on(db::Connection& conn, const std::optional<std::string>& objective_id,
                           const std::optional<std::string>& task_id, std::string_view kind,
                           std::string_view summary, const Json& detail);

// The same through the store's lock (so it can also fail with "Engine database unavailable").
EngineeringEvent record(db::EngineDb& db, const std::optional<std::string>& objective_id,
                        const std::optional<std::string>& task_id, std::string_view kind, std::string_view summary,
                        const Json& detail);

// The newest `limit` events (clamped to 1..500), oldest first, optionally of one objective.
std::vector<EngineeringEvent> list(db::Connection& conn, const std::optional<std::string>& objective_id,
                                   std::uint32_t limit);

// One row of (id, objective_id, task_id, kind, summary, detail, created_at).
EngineeringEvent read_row(const db::Statement& row);

// The stored forms of a summary and a detail (redacted, each string of the detail on its
// own, then cut to their limits).
std::string stored_summary(std::string_view summary);
std::string stored_detail(const Json& detail);

}  // namespace bv::events

#pragma once
// The numbered engine migrations. Their texts carry no transaction statements; the
// runner wraps each one in its own transaction. A migration is never edited once
// released: files in the field record only its number.
#include <cstdint>
#include <span>
#include <string_view>

namespace bv::db {

struct Migration {
  std::uint64_t number;
  std::string_view sql;
};

std::span<const Migration> migrations();

// Created before any migration runs.
inline constexpr std::string_view kVersionTableSql =
    "CREATE TABLE IF NOT EXISTS engine_schema_version (version INTEGER PRIMARY KEY, "
    "applied_at TEXT NOT NULL DEFAULT (datetime('now')));";

// Unversioned extras, created after the migrations when missing.
inline constexpr std::string_view kEventKindIndexSql =
    "CREATE INDEX IF NOT EXISTS engineering_events_by_kind ON engineering_events(kind, created_at);";
inline constexpr std::string_view kFtsSql =
    "CREATE VIRTUAL TABLE IF NOT EXISTS project_memory_fts USING fts5(id UNINDEXED, "
    "workspace_path UNINDEXED, title, body);";

}  // namespace bv::db

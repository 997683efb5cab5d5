#include "store/schema.hpp"

#include <array>

namespace bv::db {
namespace {

constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE IF NOT EXISTS engine_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS engineering_events (
  id TEXT PRIMARY KEY,
  objective_id TEXT,
  task_id TEXT,
  kind TEXT NOT NULL,
  summary TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX IF NOT EXISTS engineering_events_by_objective ON engineering_events(objective_id, created_at);
CREATE TABLE IF NOT EXISTS approval_grants (
  id TEXT PRIMARY KEY,
  scope TEXT NOT NULL CHECK (scope IN ('task','workspace','capability')),
  subject TEXT NOT NULL,
  capability TEXT NOT NULL,
  max_risk TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  revoked_at TEXT
);
CREATE TABLE IF NOT EXISTS pending_actions (
  id TEXT PRIMARY KEY,
  objective_id TEXT,
  task_id TEXT,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL,
  risk TEXT NOT NULL,
  capability TEXT NOT NULL,
  reason TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  decided_at TEXT
);
CREATE TABLE IF NOT EXISTS change_journal (
  id TEXT PRIMARY KEY,
  changeset_id TEXT NOT NULL,
  workspace_path TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  before_text TEXT,
  after_text TEXT,
  before_hash TEXT,
  after_hash TEXT NOT NULL,
  task_id TEXT,
  applied_at TEXT NOT NULL DEFAULT (datetime('now')),
  rolled_back_at TEXT
);
CREATE INDEX IF NOT EXISTS change_journal_by_set ON change_journal(changeset_id);
CREATE TABLE IF NOT EXISTS checkpoints (
  id TEXT PRIMARY KEY,
  workspace_path TEXT NOT NULL,
  label TEXT NOT NULL,
  git_head TEXT,
  git_stash TEXT,
  objective_id TEXT,
  task_id TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS project_brain (
  workspace_path TEXT PRIMARY KEY,
  identity TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS project_memory (
  id TEXT PRIMARY KEY,
  workspace_path TEXT NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'agent',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS project_memory_by_workspace ON project_memory(workspace_path, kind);
CREATE TABLE IF NOT EXISTS supervised_processes (
  id TEXT PRIMARY KEY,
  workspace_path TEXT NOT NULL,
  program TEXT NOT NULL,
  args TEXT NOT NULL,
  pid INTEGER,
  status TEXT NOT NULL,
  ports TEXT NOT NULL DEFAULT '[]',
  owner_task TEXT,
  started_at TEXT NOT NULL DEFAULT (datetime('now')),
  stopped_at TEXT,
  last_output TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS model_profiles (
  role TEXT PRIMARY KEY CHECK (role IN ('fast','smart','deep')),
  provider_id TEXT NOT NULL,
  base_url TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL,
  context_window INTEGER NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  min_complexity INTEGER NOT NULL DEFAULT 1,
  load_on_demand INTEGER NOT NULL DEFAULT 1,
  strengths TEXT NOT NULL DEFAULT '[]',
  weaknesses TEXT NOT NULL DEFAULT '[]',
  memory_cost_mb INTEGER NOT NULL DEFAULT 0,
  priority INTEGER NOT NULL DEFAULT 10,
  temperature REAL
);
CREATE TABLE IF NOT EXISTS evaluation_runs (
  id TEXT PRIMARY KEY,
  case_id TEXT NOT NULL,
  category TEXT NOT NULL,
  model TEXT NOT NULL,
  role TEXT NOT NULL,
  success INTEGER NOT NULL,
  first_pass INTEGER NOT NULL,
  repairs INTEGER NOT NULL,
  latency_ms INTEGER NOT NULL,
  validation_passed INTEGER NOT NULL,
  unnecessary_changes INTEGER NOT NULL,
  policy_violations INTEGER NOT NULL,
  prompt_version TEXT NOT NULL,
  rules_version TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS learning_records (
  id TEXT PRIMARY KEY,
  objective_id TEXT,
  task_id TEXT,
  workspace_path TEXT NOT NULL,
  model TEXT NOT NULL,
  role TEXT NOT NULL,
  outcome TEXT NOT NULL,
  validation TEXT NOT NULL,
  review TEXT NOT NULL,
  human_decision TEXT NOT NULL,
  prompt_version TEXT NOT NULL,
  summary TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS owner_rules (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('rule','skill','model_profile')),
  name TEXT NOT NULL,
  body TEXT NOT NULL,
  version INTEGER NOT NULL DEFAULT 1,
  active INTEGER NOT NULL DEFAULT 1,
  source TEXT NOT NULL DEFAULT 'owner',
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS rule_candidates (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  body TEXT NOT NULL,
  source_record TEXT,
  status TEXT NOT NULL DEFAULT 'candidate',
  benchmark TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS rule_snapshots (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  rules TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS trusted_keys (
  key_id TEXT PRIMARY KEY,
  public_key TEXT NOT NULL,
  label TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS installed_components (
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  version TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  key_id TEXT NOT NULL,
  installed_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (kind, name)
);
CREATE TABLE IF NOT EXISTS resource_locks (
  resource TEXT PRIMARY KEY,
  owner_task TEXT NOT NULL,
  owner_worker TEXT NOT NULL,
  acquired_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
)sql";

constexpr std::string_view kMigration2 = R"sql(
ALTER TABLE change_journal ADD COLUMN status TEXT NOT NULL DEFAULT 'applied';
ALTER TABLE engineering_events ADD COLUMN model TEXT;
CREATE INDEX IF NOT EXISTS change_journal_by_task ON change_journal(task_id);
)sql";

constexpr std::string_view kMigration3 = R"sql(
CREATE TABLE approval_grants_v3 (
  id TEXT PRIMARY KEY,
  scope TEXT NOT NULL CHECK (scope IN ('task','workspace','capability','site')),
  subject TEXT NOT NULL,
  capability TEXT NOT NULL,
  max_risk TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  revoked_at TEXT
);
INSERT INTO approval_grants_v3 SELECT id, scope, subject, capability, max_risk, created_at, revoked_at FROM approval_grants;
DROP TABLE approval_grants;
ALTER TABLE approval_grants_v3 RENAME TO approval_grants;
)sql";

constexpr std::string_view kMigration4 = R"sql(
CREATE TABLE IF NOT EXISTS session_entries (
  id TEXT PRIMARY KEY,
  workspace_path TEXT NOT NULL,
  model_name TEXT NOT NULL,
  task TEXT NOT NULL,
  answer TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  project_id TEXT
);
ALTER TABLE session_entries ADD COLUMN prompt_version TEXT NOT NULL DEFAULT 'legacy/unknown';
)sql";

// What a "commands" approval covers; rows stored before have none, and such an approval
// then covers nothing.
constexpr std::string_view kMigration5 = R"sql(
ALTER TABLE pending_actions ADD COLUMN commands_digest TEXT;
)sql";

// Each journaled file's permission bits before the change, so a rollback brings back an
// executable script as one; rows stored before have none and keep the mode found on disk.
// A checkpoint restore in progress, so a restore cut short by the program's end is put
// back at the next start.
constexpr std::string_view kMigration6 = R"sql(
ALTER TABLE change_journal ADD COLUMN mode INTEGER;
CREATE TABLE IF NOT EXISTS checkpoint_restores (
  checkpoint_id TEXT PRIMARY KEY,
  safety_id TEXT NOT NULL,
  started_at INTEGER NOT NULL
);
)sql";

// What a checkpoint left out of its untracked files (a JSON list); rows stored before left
// nothing out.
constexpr std::string_view kMigration7 = R"sql(
ALTER TABLE checkpoints ADD COLUMN left_out TEXT;
)sql";

// What a checkpoint restore in progress writes where nothing was (a JSON record), so that
// undoing it removes only that; rows stored before have none.
constexpr std::string_view kMigration8 = R"sql(
ALTER TABLE checkpoint_restores ADD COLUMN written TEXT;
)sql";

// Indexes for the reads that grow with history. A journal row's columns after its stored
// file texts (status, hashes, task, times) are read from indexes, never from the row: the
// pending rows and one workspace's change sets come from covering indexes. The full-text
// table is dropped so that it is filled again with each note's own rowid (see
// EngineDb::open), which note writes then use.
constexpr std::string_view kMigration9 = R"sql(
CREATE INDEX IF NOT EXISTS change_journal_pending ON change_journal(status, workspace_path, relative_path,
  before_hash, after_hash, changeset_id, task_id, id) WHERE status = 'pending';
CREATE INDEX IF NOT EXISTS change_journal_by_workspace ON change_journal(workspace_path, status, changeset_id,
  task_id, applied_at, rolled_back_at, relative_path);
CREATE INDEX IF NOT EXISTS pending_actions_pending ON pending_actions(status, task_id) WHERE status = 'pending';
CREATE INDEX IF NOT EXISTS pending_actions_by_objective ON pending_actions(objective_id);
CREATE INDEX IF NOT EXISTS learning_records_by_workspace ON learning_records(workspace_path);
CREATE INDEX IF NOT EXISTS supervised_processes_by_workspace ON supervised_processes(workspace_path);
CREATE INDEX IF NOT EXISTS supervised_processes_running ON supervised_processes(status) WHERE status = 'running';
DROP TABLE IF EXISTS project_memory_fts;
)sql";

constexpr std::array<Migration, 9> kMigrations{{
    {1, kMigration1},
    {2, kMigration2},
    {3, kMigration3},
    {4, kMigration4},
    {5, kMigration5},
    {6, kMigration6},
    {7, kMigration7},
    {8, kMigration8},
    {9, kMigration9},
}};

}  // namespace

std::span<const Migration> migrations() { return kMigrations; }

}  // namespace bv::db

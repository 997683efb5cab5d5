#include "store/db.hpp"
#include "store/savepoint.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "store/schema.hpp"

namespace bv::db {
namespace {

[[noreturn]] void fail(sqlite3* db) { throw Error(sqlite3_errmsg(db)); }

// SQLite would create the file 0644; creating it empty ourselves keeps it 0600
// (SQLite then gives its journal files the same mode).
void create_private_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  // An existing file, or one that cannot be made: opening reports the reason.
}

}  // namespace

// ---- Connection ----

Connection Connection::open(const std::filesystem::path& file) {
  std::string name = file.string();
  if (!name.starts_with("file:") && name != ":memory:" && !name.empty()) create_private_file(file);
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    throw Error(text);
  }
  Connection conn(raw);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return conn;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

void Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw Error(msg);
  }
}

Statement Connection::prepare(std::string_view sql) { return Statement(db_, sql); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::string Connection::last_error() const { return sqlite3_errmsg(db_); }

// ---- Statement ----

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    fail(db);
  }
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    fail(db_);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) fail(db_);
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind(index, nullptr);
}

bool Statement::step() {
  if (done_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    done_ = true;
    return false;
  }
  std::string msg = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  throw Error(msg);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  done_ = false;
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string Statement::text(int col) const { return std::string(text_view(col)); }

std::string_view Statement::text_view(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::int64_t Statement::integer(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }

// ---- Transaction ----

Transaction::Transaction(Connection& conn) : conn_(conn) { conn_.exec("BEGIN IMMEDIATE;"); }

Transaction::~Transaction() {
  if (!open_) return;
  try {
    conn_.exec("ROLLBACK;");
  } catch (...) {
    // SQLite may already have rolled back on its own; nothing is left to undo.
  }
}

void Transaction::commit() {
  conn_.exec("COMMIT;");
  open_ = false;
}

// ---- Savepoint ----

Savepoint::Savepoint(Connection& conn) : conn_(conn), outermost_(sqlite3_get_autocommit(conn.raw()) != 0) {
  conn_.exec(outermost_ ? "BEGIN IMMEDIATE;" : "SAVEPOINT bv_savepoint;");
}

Savepoint::~Savepoint() {
  if (!open_) return;
  try {
    // The savepoint is left rolled back and then released, so the enclosing
    // transaction goes on without this scope's writes.
    conn_.exec(outermost_ ? "ROLLBACK;" : "ROLLBACK TO bv_savepoint; RELEASE bv_savepoint;");
  } catch (...) {
    // SQLite may already have rolled back the whole transaction on its own.
  }
}

void Savepoint::release() {
  conn_.exec(outermost_ ? "COMMIT;" : "RELEASE bv_savepoint;");
  open_ = false;
}

// ---- Migrations ----

std::int64_t schema_version(Connection& conn) {
  auto st = conn.prepare("SELECT COALESCE(MAX(version), 0) FROM engine_schema_version");
  return st.step() ? st.integer(0) : 0;
}

void migrate(Connection& conn) {
  conn.exec(kVersionTableSql);
  std::int64_t current = schema_version(conn);
  for (const Migration& m : migrations()) {
    if (current >= static_cast<std::int64_t>(m.number)) continue;
    std::string number = std::to_string(m.number);
    try {
      // The write lock is taken first and the version read again under it: another
      // connection (a second instance starting at the same moment) may have applied
      // this migration since the first read.
      conn.exec("BEGIN IMMEDIATE;");
      if (schema_version(conn) >= static_cast<std::int64_t>(m.number)) {
        conn.exec("COMMIT;");
        continue;
      }
      conn.exec(m.sql);
      conn.exec("INSERT INTO engine_schema_version (version) VALUES (" + number + ");");
      conn.exec("COMMIT;");
    } catch (const Error& e) {
      std::string why = e.what();
      try {
        conn.exec("ROLLBACK;");
      } catch (const Error&) {
        // Nothing open to roll back (for example when BEGIN itself failed).
      }
      throw Error("Migration " + number + " failed: " + why);
    }
  }
  conn.exec(kEventKindIndexSql);
}

bool has_fts(Connection& conn) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn.raw(), "SELECT 1 FROM sqlite_master WHERE name = 'project_memory_fts'", -1, &st,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return false;
  }
  bool found = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_finalize(st);
  return found;
}

void create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw Error(std::strerror(ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) create_private_dirs(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw Error(std::strerror(errno));
}

// ---- EngineDb ----

std::unique_ptr<EngineDb> EngineDb::open(const std::filesystem::path& file) {
  if (file.has_parent_path()) create_private_dirs(file.parent_path());
  Connection conn = Connection::open(file);
  migrate(conn);  // on failure `conn` closes as the exception leaves
  try {
    // A full-text table made now (on a new file, or after a migration dropped it) is
    // filled from the notes, each under its note's rowid.
    // Looked for again under the write lock: a second instance may be starting too.
    if (!has_fts(conn)) {
      Transaction tx(conn);
      if (!has_fts(conn)) {
        conn.exec(kFtsSql);
        conn.exec(
            "INSERT INTO project_memory_fts (rowid, id, workspace_path, title, body) "
            "SELECT rowid, id, workspace_path, title, body FROM project_memory;");
      }
      tx.commit();
    }
  } catch (const Error&) {
    // Without FTS5 project memory falls back to listing its notes.
  }
  return std::make_unique<EngineDb>(std::move(conn));
}

std::unique_ptr<EngineDb> EngineDb::open_in(const std::filesystem::path& data_dir) {
  return open(data_dir / std::string(kDatabaseFileName));
}

}  // namespace bv::db

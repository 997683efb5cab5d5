#pragma once
// The engine database: one SQLite connection to sessions.sqlite3 behind one lock,
// the numbered schema migrations, and a thin RAII layer over the SQLite C API.
// Every failure is thrown as bv::Error carrying SQLite's own text, except a failed
// migration ("Migration {} failed: {}").
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/guarded.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace bv::db {

inline constexpr std::string_view kDatabaseFileName = "sessions.sqlite3";
inline constexpr std::string_view kUnavailable = "Engine database unavailable";
inline constexpr int kBusyTimeoutMs = 5000;

class Statement;

// One open connection. Move-only; closes itself.
class Connection {
public:
  // Opens read-write, creating the file when missing (mode 0600), with URI names,
  // no per-connection mutex, extended result codes and the 5,000 ms busy time-out.
  // No PRAGMA is issued. Throws bv::Error with SQLite's text.
  static Connection open(const std::filesystem::path& file);

  Connection() = default;
  explicit Connection(sqlite3* raw) : db_(raw) {}
  Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* raw() const { return db_; }

  // Runs one or more statements without parameters. Throws bv::Error.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);
  std::int64_t changes() const;
  std::string last_error() const;

private:
  sqlite3* db_ = nullptr;
};

// A prepared statement; values are only ever bound, never spliced into the text.
// Parameter and column indexes follow SQLite: bind from 1, read from 0.
class Statement {
public:
  Statement(sqlite3* db, std::string_view sql);
  Statement(Statement&& o) noexcept
      : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), done_(o.done_) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, const std::optional<std::string>& text);

  // Advances one row: true when a row is available, false when done. Throws bv::Error.
  bool step();
  // Steps to completion (for statements that return no rows).
  void run();
  void reset();

  bool is_null(int col) const;
  std::string text(int col) const;
  // The column's text in place: valid until the next step, reset or read of the column
  // as another type.
  std::string_view text_view(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::int64_t integer(int col) const;
  double real(int col) const;

private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool done_ = false;
};

// A transaction scope: rolls back unless committed. "BEGIN IMMEDIATE" takes the write
// lock up front so that waiting for another connection goes through the busy time-out
// instead of failing on a read-to-write upgrade.
class Transaction {
public:
  explicit Transaction(Connection& conn);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

private:
  Connection& conn_;
  bool open_ = true;
};

// Creates every missing folder of the chain 0700 so the application data folder is private;
// existing folders are left as they are. Throws bv::Error with the system's text.
void create_private_dirs(const std::filesystem::path& dir);

// Brings the engine schema up to date on any connection (the session store runs it on
// its own connection too). Throws bv::Error.
void migrate(Connection& conn);

// Whether the project-memory full-text table exists. Never fails.
bool has_fts(Connection& conn);

// The schema version recorded in the file (0 for a new file). Throws bv::Error.
std::int64_t schema_version(Connection& conn);

// The engine store, created once at start-up and shared by every command.
class EngineDb {
public:
  // Opens (creating the folder chain 0700 and the file 0600 when missing) and migrates.
  static std::unique_ptr<EngineDb> open(const std::filesystem::path& file);
  // The start-up form: `data_dir` / "sessions.sqlite3".
  static std::unique_ptr<EngineDb> open_in(const std::filesystem::path& data_dir);

  explicit EngineDb(Connection conn) : conn_(std::string(kUnavailable), std::move(conn)) {}

  // Runs `op(Connection&)` under the lock and returns its result. A bv::Error thrown by
  // the operation is an ordinary failure; anything else poisons the store, and every
  // later call fails with "Engine database unavailable" without running.
  template <typename F>
  decltype(auto) with(F&& op) {
    return conn_.with([&](Connection& c) -> decltype(auto) { return std::forward<F>(op)(c); });
  }

  // As `with`, inside one transaction: committed when the operation returns, rolled
  // back when it throws.
  template <typename F>
  decltype(auto) with_mut(F&& op) {
    return conn_.with([&](Connection& c) -> decltype(auto) {
      Transaction tx(c);
      if constexpr (std::is_void_v<decltype(std::forward<F>(op)(c))>) {
        std::forward<F>(op)(c);
        tx.commit();
      } else {
        decltype(auto) result = std::forward<F>(op)(c);
        tx.commit();
        return result;
      }
    });
  }

  bool poisoned() const { return conn_.poisoned(); }

private:
  Guarded<Connection> conn_;
};

}  // namespace bv::db

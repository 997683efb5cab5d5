#pragma once
// Start-up and exit of the application, independent of the window system.
//
// `AppState` holds the application-wide state objects, looked up by type.
// `Startup` holds the ordered registration points that the subsystems fill:
// the setup hook's steps (database, crash recovery, seeding, further stores)
// and the exit hook's steps. The shell runs `run_setup` once the main window
// exists and opens IPC only after it returned; it runs `run_exit` on shutdown.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/file_descriptor.hpp"
#include "core/json.hpp"

namespace bv::ipc {

inline constexpr const char* kProductName = "Brindlecot Vuzi";
inline constexpr const char* kIdentifier = "com.brindlecot.code";
inline constexpr const char* kDatabaseFile = "sessions.sqlite3";

// The per-user application data directory: $XDG_DATA_HOME/com.brindlecot.code
// (an unset or relative XDG_DATA_HOME means ~/.local/share). Created with mode
// 0700 when missing; an existing one is tightened to 0700. Throws bv::Error
// with the system's text when it cannot be created, and one saying that it exists
// but cannot be written when it is there read-only (a read-only disk, no rights).
std::filesystem::path resolve_data_dir();
std::filesystem::path resolve_data_dir(const char* xdg_data_home, const char* home);

// The lock file in the data directory that one running program holds.
inline constexpr const char* kLockFile = "instance.lock";

// How long a start waits for a copy that is quitting to let go of the data folder: quitting
// ends within two seconds.
inline constexpr std::chrono::milliseconds kLockWait{4000};

// Takes the data directory's exclusive lock, held for as long as the returned descriptor
// is open (it is closed on exec, so no child keeps it). Another program still holding it
// after `wait` throws bv::Error "Brindlecot Vuzi is already running for the data folder <dir>".
FileDescriptor lock_data_dir(const std::filesystem::path& dir, std::chrono::milliseconds wait = kLockWait);

// Application-wide state objects, one per type, never replaced once registered.
class AppState {
public:
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, inserted] = objects_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)));
    if (!inserted) throw std::logic_error(std::string("state object registered twice: ") + typeid(T).name());
  }

  template <typename T>
  T* try_get() const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // The object of type T; a command naming an unregistered object fails.
  template <typename T>
  T& get() const {
    if (T* p = try_get<T>()) return *p;
    throw Error(std::string("state not managed for field `") + typeid(T).name() + "`");
  }

  template <typename T>
  bool has() const { return try_get<T>() != nullptr; }

private:
  mutable std::mutex mu_;  // guards objects_ (the map, not the objects), from any thread
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

// What the setup steps work with.
struct SetupContext {
  std::filesystem::path data_dir;
  std::filesystem::path db_path;  // data_dir / "sessions.sqlite3"
  AppState& state;
};

// A store opened by the setup hook but not yet registered. `close` undoes the
// opening when a later store of the same step fails.
struct OpenedStore {
  std::function<void()> register_in_state;
  std::function<void()> close;
};

struct RecoveryRecord {
  std::string kind;      // "recovery.detected"
  std::string summary;
  Json detail;           // {"notes": [...]}
};

class Startup {
public:
  // Setup steps, in the order they run. Each point holds at most one function;
  // an unset point is skipped.
  std::function<std::filesystem::path()> resolve_dir = [] { return resolve_data_dir(); };
  // Opens and registers the engine database; a failure fails setup.
  std::function<void(SetupContext&)> open_engine_db;
  // Marks supervised processes left running as stale; failures count as 0.
  std::function<std::uint64_t(SetupContext&)> mark_stale;
  // Repairs interrupted writes, one warning sentence per file left in conflict;
  // failures count as no warnings.
  std::function<std::vector<std::string>(SetupContext&)> recover_pending;
  // Records the recovery event; failures are ignored.
  std::function<void(SetupContext&, const RecoveryRecord&)> record_recovery;
  // Seeds built-in project knowledge; failures are ignored.
  std::function<void(SetupContext&)> seed_patterns;
  // Runs after the engine database is registered (the network log's handle).
  std::function<void(SetupContext&)> after_engine_db;

  // The further stores, opened in the order added and registered together only
  // after all of them opened.
  void add_store(std::function<OpenedStore(SetupContext&)> open) { stores_.push_back(std::move(open)); }

  // Exit steps, run in the order added; each failure is ignored.
  void add_exit_step(std::function<void()> step) { exit_steps_.push_back(std::move(step)); }

  // Called once setup has succeeded, before any IPC call is served.
  std::function<void()> on_ready;

  // Runs the setup hook. Returns the error text on failure (the caller ends
  // the process with "Failed to setup app: " and that text).
  std::optional<std::string> run_setup(AppState& state);

  // Runs the exit steps once; later calls do nothing.
  void run_exit();

  // The data directory found by the last successful setup.
  const std::filesystem::path& data_dir() const { return data_dir_; }

private:
  std::vector<std::function<OpenedStore(SetupContext&)>> stores_;
  std::vector<std::function<void()>> exit_steps_;
  std::filesystem::path data_dir_;
  std::once_flag exit_once_;
};

// "Recovered after restart: {} stale process(es); {} interrupted write(s)".
RecoveryRecord recovery_record(std::uint64_t stale, const std::vector<std::string>& notes);

}  // namespace bv::ipc

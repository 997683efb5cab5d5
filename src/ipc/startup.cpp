/*
 * Finds and creates the per-user data folder, locks it for one running program, and runs the setup
 * and exit steps registered on a Startup. run_setup resolves the folder first, then passes one
 * SetupContext by reference through the later steps, so each can use what earlier ones put in the
 * shared state. Failures in marking, recovering, recording and seeding are logged and passed over;
 * those of the folder, the engine database steps and the stores end setup and become the returned
 * text. run_setup does not take the lock itself: that is a separate call to lock_data_dir.
 */
#include "ipc/startup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "core/log.hpp"

namespace bv::ipc {

namespace {

std::string os_error(const std::filesystem::path& path, int err) {
  return "Could not create the application data directory " + path.string() + ": " + std::strerror(err);
}

std::string unwritable(const std::filesystem::path& path, int err) {
  return "The application data directory " + path.string() + " exists but cannot be written: " + std::strerror(err);
}

}  // namespace

std::filesystem::path resolve_data_dir(const char* xdg_data_home, const char* home) {
  std::filesystem::path base;
  if (xdg_data_home && xdg_data_home[0] == '/') {
    base = xdg_data_home;
  } else {
    if (!home || home[0] != '/') throw Error("Could not resolve the application data directory: HOME is not set");
    base = std::filesystem::path(home) / ".local" / "share";
  }
  std::filesystem::path dir = base / kIdentifier;

  // Parents the system may share get the usual 0700 of XDG data folders too.
  std::filesystem::path partial;
  // Builds the path one component at a time, so for /home/a/.local/share it tries /, /home,
  // /home/a and so on. Folders already there answer EEXIST and are passed over with their modes
  // unchanged.
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) throw Error(os_error(dir, errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw Error(os_error(dir, errno));
  // EEXIST above only says that the name is taken, so a plain file at this path gets this far and
  // is turned down here.
  if (!S_ISDIR(st.st_mode)) throw Error(os_error(dir, ENOTDIR));
  // The folder is there: a read-only disk or missing rights are not a failure to create it.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) throw Error(unwritable(dir, errno));
  // The mask includes the setuid, setgid and sticky bits, so 02700 is reset just as 0755 is. A
  // folder owned by another user keeps its mode.
  if ((st.st_mode & 07777) != 0700 && st.st_uid == ::geteuid() && ::chmod(dir.c_str(), 0700) != 0)
    throw Error(errno == EROFS ? unwritable(dir, errno) : os_error(dir, errno));
  return dir;
}

std::filesystem::path resolve_data_dir() {
  return resolve_data_dir(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

FileDescriptor lock_data_dir(const std::filesystem::path& dir, std::chrono::milliseconds wait) {
  const std::filesystem::path file = dir / kLockFile;
  // Read-only is enough for flock, and opens on a data folder that turned read-only too.
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw Error("Could not lock the application data directory " + dir.string() + ": " + std::strerror(errno));
  // A copy that was just closed may still be finishing: started again at once, this one waits.
  const auto give_up = std::chrono::steady_clock::now() + wait;
  // Polls without blocking so that the deadline can be applied; a blocking flock could wait
  // forever. The lock is tried before the clock is checked, so a wait of zero still gets one
  // attempt.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK)
      throw Error("Could not lock the application data directory " + dir.string() + ": " + std::strerror(errno));
    if (std::chrono::steady_clock::now() >= give_up)
      throw Error(std::string(kProductName) + " is already running for the data folder " + dir.string());
    ::usleep(50 * 1000);
  }
  return fd;
}

RecoveryRecord recovery_record(std::uint64_t stale, const std::vector<std::string>& notes) {
  RecoveryRecord r;
  r.kind = "recovery.detected";
  r.summary = "Recovered after restart: " + std::to_string(stale) + " stale process(es); " +
              std::to_string(notes.size()) + " interrupted write(s)";
  r.detail = Json::object();
  r.detail["notes"] = Json::array();
  for (const auto& n : notes) r.detail["notes"].push_back(n);
  return r;
}

std::optional<std::string> Startup::run_setup(AppState& state) {
  try {
    std::filesystem::path dir = resolve_dir();
    SetupContext ctx{dir, dir / kDatabaseFile, state};

    if (open_engine_db) open_engine_db(ctx);

    std::uint64_t stale = 0;
    if (mark_stale) {
      try { stale = mark_stale(ctx); } catch (...) { log::ignored_failure("marking stale process records"); stale = 0; }
    }
    std::vector<std::string> notes;
    if (recover_pending) {
      try { notes = recover_pending(ctx); } catch (...) { log::ignored_failure("recovering pending change sets"); notes.clear(); }
    }
    if ((stale != 0 || !notes.empty()) && record_recovery) {
      try { record_recovery(ctx, recovery_record(stale, notes)); } catch (...) { log::ignored_failure("recording the recovery"); }
    }
    if (seed_patterns) {
      try { seed_patterns(ctx); } catch (...) { log::ignored_failure("seeding patterns"); }
    }
    if (after_engine_db) after_engine_db(ctx);

    // Holds the closers until the last store has opened. If the third of three fails, the second
    // is closed, then the first, and the original error is rethrown; none of them has been
    // registered by then.
    std::vector<OpenedStore> opened;
    for (auto& open : stores_) {
      try {
        opened.push_back(open(ctx));
      } catch (...) {
        for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
          try { if (it->close) it->close(); } catch (...) { log::ignored_failure("closing a store after a failed start"); }
        }
        throw;
      }
    }
    for (auto& s : opened)
      if (s.register_in_state) s.register_in_state();

    // Assigned last, so a failed setup leaves the previous value in place.
    data_dir_ = dir;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown error");
  }
  if (on_ready) on_ready();
  return std::nullopt;
}

void Startup::run_exit() {
  // Catching inside the loop also matters for call_once: an escaping exception would leave the
  // flag unset, and the next call would run the steps again from the first. A step must not call
  // run_exit itself, because it would wait for its own completion.
  std::call_once(exit_once_, [this] {
    for (auto& step : exit_steps_) {
      try { step(); } catch (...) { log::ignored_failure("exit step"); }
    }
  });
}

}  // namespace bv::ipc

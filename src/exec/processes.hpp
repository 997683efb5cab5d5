#pragma once
// The development-server supervisor: long-running programs started without a shell in a
// workspace, each in its own process group and the restricted environment; both output
// streams read line by line into a small redacted tail and a list of announced ports;
// stopped politely then by force; all stopped at exit; history in supervised_processes.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/json.hpp"

namespace bv::db {
class EngineDb;
}
namespace bv::ipc {
class Dispatcher;
class AppState;
}  // namespace bv::ipc

namespace bv::processes {

inline constexpr std::size_t kTailLines = 400;
inline constexpr std::size_t kLineChars = 1000;

struct ProcessInfo {
  std::string id;
  std::string workspace_path;
  std::string program;
  std::vector<std::string> args;
  std::optional<std::uint32_t> pid;
  std::string status;
  std::vector<std::uint16_t> ports;
  std::optional<std::string> owner_task;
  std::string started_at;
  std::string output_tail;
  // Set by wait_until_ready: the loopback address ("127.0.0.1", else "[::1]") and the port
  // that accepted its probe. Not part of the JSON form.
  std::optional<std::string> ready_host;
  std::optional<std::uint16_t> ready_port;

  Json to_json() const;
};

std::string strip_ansi(std::string_view line);
std::vector<std::uint16_t> detect_ports(std::string_view line);
// The last n lines after trailing white space is trimmed ("\r" before "\n" removed).
std::string tail_lines(std::string_view text, std::size_t n);
// The program and arguments that run the workspace's development script.
std::optional<std::pair<std::string, std::vector<std::string>>> dev_command(const std::filesystem::path& workspace);

std::int64_t mark_stale(db::EngineDb& db);
std::vector<ProcessInfo> recent_history(db::EngineDb& db, const std::string& workspace_path);
std::int64_t persist_stop(db::EngineDb& db, const std::string& status, const ProcessInfo& record);

// The child's whole environment ("NAME=value") for a server of `workspace`: that of every
// command the program runs (permissions::command_environment), the user's home as HOME.
std::vector<std::string> server_environment(const std::filesystem::path& workspace);

class ProcessSupervisor {
public:
  ProcessSupervisor();
  ~ProcessSupervisor();
  ProcessSupervisor(const ProcessSupervisor&) = delete;
  ProcessSupervisor& operator=(const ProcessSupervisor&) = delete;

  ProcessInfo start(db::EngineDb& db, const std::filesystem::path& workspace, const std::string& program,
                    const std::vector<std::string>& args, const std::optional<std::string>& owner_task);
  std::optional<ProcessInfo> get(db::EngineDb& db, const std::string& id);
  ProcessInfo wait_until_ready(db::EngineDb& db, const std::string& id, std::chrono::seconds timeout,
                               const CancelToken* cancel = nullptr);
  ProcessInfo stop(db::EngineDb& db, const std::string& id);
  std::vector<ProcessInfo> list(db::EngineDb& db);
  // Stops every process; `grace` is how long SIGTERM gets before SIGKILL (3 s for a normal
  // stop; the exit path passes less so the application still ends promptly).
  void stop_all(db::EngineDb& db, std::chrono::milliseconds grace = std::chrono::seconds(3));

  struct Entry;

private:
  // Guards entries_ and every Entry in it (child state and record). Each call holds it
  // for its whole length, a stop's grace included; stop_all raises quitting_ first so that
  // such a stop lets go of it early.
  std::mutex mu_;
  std::atomic<bool> quitting_{false};
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

// Binds start_dev_server, stop_process and list_processes.
void register_commands(ipc::Dispatcher& dispatcher, const ipc::AppState& state);

}  // namespace bv::processes

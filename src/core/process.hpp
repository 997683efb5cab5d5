#pragma once
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace bv::process {

enum class Stream { Out, Err };

struct Command {
  // Run directly, never through a shell. A name without '/' is looked up in the absolute
  // entries of the PATH of the child's own environment (find_program).
  std::string program{};
  std::vector<std::string> args{};
  // "NAME=value" entries; absent means the parent's environment is inherited.
  std::optional<std::vector<std::string>> env{};
  std::optional<std::filesystem::path> cwd{};
  // The child leads a new process group, so a time-out or a drop kills its descendants too.
  bool own_group = false;
  // Absent: stdin is /dev/null. Present: stdin is a pipe fed with this text, then closed.
  std::optional<std::string> input{};
  // Standard error goes into the standard output stream.
  bool merge_stderr = false;
  // Standard output and error go to /dev/null and nothing is read from the child.
  bool discard_output = false;
  // Descriptors the child gets at 3, 4, … in this order (as if by dup2); every other
  // descriptor above standard error is closed in the child. Each must be 10 or above, so
  // that placing one never overwrites another that is still to be placed.
  std::vector<int> pass_fds{};
  // When set, output is handed over as it arrives and not collected in the result.
  std::function<void(Stream, std::string_view)> on_output{};
  // After this long the child (or its group) is killed.
  std::optional<std::chrono::milliseconds> timeout{};
  // Checked about ten times a second; a cancel kills the child (or its group).
  const CancelToken* cancel = nullptr;
  // What a cancel, a time-out or this program's end sends first. Any other signal than
  // SIGKILL is followed by SIGKILL when the child has not ended half a second later: git
  // given SIGTERM removes the lock files it holds before it ends.
  int stop_signal = SIGKILL;
};

struct Result {
  std::optional<int> exit_code;  // set when the child exited
  std::optional<int> signal;     // set when a signal ended it
  bool timed_out = false;
  bool cancelled = false;
  // Which stop fired before the child and both its streams were done. Unlike timed_out
  // and cancelled these stay set when the child itself had already exited (a descendant
  // kept the pipes open).
  bool hit_timeout = false;
  bool hit_cancel = false;
  std::string out;  // collected output (empty when streamed)
  std::string err;

  bool success() const { return exit_code && *exit_code == 0; }
};

// The child could not be started; the message is the system's reason ("No such file or directory").
class SpawnError : public Error {
public:
  SpawnError(int error_number, const std::string& text) : Error(text), errno_(error_number) {}
  int error_number() const { return errno_; }

private:
  int errno_;
};

// A running child. Dropping the handle kills the child (its whole group when it has its
// own) and reaps it. Only this child's own pid is ever waited for.
class Child {
public:
  explicit Child(Command command);  // throws SpawnError
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Feeds input, reads output until both streams close, reaps the child; honours the
  // time limit and the cancel token. Call once.
  Result wait();
  // SIGKILL (or `signal`) to the group (own group) or the child. Nothing once the child has
  // been reaped and, for a group, once the group is known to be empty: its id may then be reused.
  void kill(int signal = SIGKILL);
  // Waits at most `limit` for the child to exit and reaps it, without reading its output
  // (meant for children whose output is discarded). The exit status, or none while it
  // still runs. Throws bv::Error with the system's reason when waiting fails.
  std::optional<Result> wait_for_exit(std::chrono::milliseconds limit);

private:
  void release() noexcept;
  void note_reaped() noexcept;

  Command cmd_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  bool reaped_ = false;
  bool group_gone_ = false;  // own group: leader reaped and no member left
  std::chrono::steady_clock::time_point started_{};
};

// One child to start, with its descriptors already open.
struct Spawn {
  std::filesystem::path program;  // a path (nothing is looked up)
  std::vector<std::string> argv;  // argv[0] included
  // "NAME=value" entries; absent means this process's environment.
  std::optional<std::vector<std::string>> env{};
  std::optional<std::filesystem::path> cwd{};
  // Descriptors for standard input, output and error; -1 means /dev/null. The same one
  // may stand for output and error.
  int in = -1, out = -1, err = -1;
  // Placed at 3, 4, … (each must be 10 or above); every other descriptor from 3 on is closed.
  std::vector<int> pass_fds{};
  bool own_group = false;  // the child leads a new process group
  int death_signal = SIGKILL;  // what the child gets when this process ends
};

// Starts the child with default signal handling and no blocked signal. It gets
// death_signal when this process ends, however it ends (SIGKILL included), so a killed program leaves
// none of its children running. Throws SpawnError with the system's reason when the child
// could not be started (its program missing, its folder gone).
pid_t spawn(const Spawn& spawn);

// Starts the command and waits for it.
Result run(Command command);

// write(2) that reports a reader that is gone as EPIPE instead of raising SIGPIPE, so a
// child that died does not take this process with it. Same result and errno as write.
ssize_t write_without_sigpipe(int fd, const char* data, size_t len);

// Where `program` would be found: itself when it contains '/', else the first executable
// regular file named so in the absolute directories of `path`. Empty and relative entries
// are passed over, unlike the C library's exec*p: they would resolve against the child's
// folder, usually a workspace, whose files would then stand in for the system's programs.
std::optional<std::filesystem::path> find_program(std::string_view program, std::string_view path);

}  // namespace bv::process

#pragma once
// Interactive terminal sessions: the user's login shell in a pseudo-terminal, its output
// streamed as "terminal://data" events and its end as "terminal://exit". At most four
// sessions. Each session has an output reader, a presenter (the screen and the events), an
// input writer and an exit watcher thread, none joined.
// The program keeps each session's screen itself: a "terminal://data" event is either output
// ({id, data}) or, for a page that fell behind, the whole screen ({id, data, snapshot: true})
// that the page shows after resetting its terminal.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace bv::ipc {
class Dispatcher;
class AppState;
}  // namespace bv::ipc

namespace bv::terminal {

inline constexpr std::size_t kMaxSessions = 4;
inline constexpr std::size_t kMaxWriteBytes = 1000000;
inline constexpr std::size_t kReadChunk = 65536;
// Output read in one go and sent as one event, at most.
inline constexpr std::size_t kBurstBytes = 64 * 1024;
// Output sent to the page and not yet acknowledged beyond which the page is behind (about
// what it draws in a frame or two): the backlog is dropped, and once the page has caught up
// it gets the current screen instead (during a flood without the scrollback, which follows
// once the output is quiet). The reader never waits for the page.
inline constexpr std::size_t kMaxBytesInFlight = 64 * 1024;
// Output read and not yet fed to the screen, at most: only should the screen ever fall that
// far behind does the reader wait. Small enough that the screen takes it in a fraction of a
// second (any text goes at about the same speed), so the prompt after Ctrl+C is not held
// behind output of a command that has ended.
inline constexpr std::size_t kMaxUnshownBytes = 4 * 1024 * 1024;
// How long a hung-up terminal's shell and jobs have to finish before what is left is killed,
// as a desktop terminal gives them.
inline constexpr std::chrono::milliseconds kHangupGrace{2000};
inline constexpr const char* kDataEvent = "terminal://data";
inline constexpr const char* kExitEvent = "terminal://exit";

// Sends one event to the main window; failures are the sender's business.
using Emit = std::function<void(std::string_view event, const Json& payload)>;

// Splits a growing byte stream into UTF-8 text: a character cut at the end of one read is
// held back for the next; any invalid sequence flushes everything with U+FFFD.
class Utf8Carry {
public:
  // The text to send now (possibly empty).
  std::string feed(std::string_view bytes);

private:
  std::string carry_;
};

// rows 4..500, columns 10..1000.
std::uint16_t clamp_rows(std::uint64_t rows);
std::uint16_t clamp_cols(std::uint64_t cols);

// SHELL when set, valid, not blank and existing; else /bin/zsh when present; else /bin/sh.
std::string choose_shell(const char* shell_env);

class TerminalManager {
public:
  explicit TerminalManager(Emit emit);
  ~TerminalManager();
  TerminalManager(const TerminalManager&) = delete;
  TerminalManager& operator=(const TerminalManager&) = delete;

  // A session the program keeps, as a page that loads finds it.
  struct Kept {
    std::string id;
    std::string workspace;               // as the page gave it when opening; empty for home
    std::optional<std::string> command;  // what runs in the foreground, if anything
  };

  // Starts a login shell in `cwd`; returns the session id. `workspace` is kept for the page.
  std::string open(const std::string& cwd, std::uint64_t cols, std::uint64_t rows, const std::string& workspace = {});
  void write(const std::string& id, std::string_view bytes);
  void resize(const std::string& id, std::uint64_t cols, std::uint64_t rows);
  // The page has shown `bytes` more bytes (UTF-8) of the session's output; an unknown id
  // (a session closed meanwhile) is not an error.
  void acknowledge(const std::string& id, std::uint64_t bytes);
  // A page shows the session afresh: sized to it, it is sent the whole screen with its
  // history, and what an earlier page left unacknowledged no longer counts.
  void attach(const std::string& id, std::uint64_t cols, std::uint64_t rows);
  // The command running in the session's foreground (its command line, shortened), or none
  // while the shell itself waits for input or for an unknown id.
  std::optional<std::string> command(const std::string& id) const;
  // Hangs up the shell's whole session, background jobs included: SIGHUP to each of its
  // process groups, then up to `grace` for them to finish before SIGKILL to what is left;
  // reaps the shell. Returns once that is done; an unknown id is not an error.
  void close(const std::string& id, std::chrono::milliseconds grace = kHangupGrace);
  // The same, returning once the hang-up is sent; the grace runs on a thread of its own.
  // The session stops counting against the limit at once.
  void close_soon(const std::string& id, std::chrono::milliseconds grace = kHangupGrace);
  // Quit has begun: every session is hung up now, so that its clean-up runs while the rest
  // of the program ends.
  void hang_up_all();
  // Ends every session, those still in their grace included, by `deadline` and sends no
  // event from then on (application exit).
  void shutdown(std::chrono::steady_clock::time_point deadline);
  void shutdown() { shutdown(std::chrono::steady_clock::now() + kHangupGrace); }
  // The open session ids.
  std::vector<std::string> ids() const;
  // The open sessions, the most recently opened first.
  std::vector<Kept> kept() const;
  // The shell's process id, or -1 (for tests).
  pid_t shell_pid(const std::string& id) const;

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

// The user's home directory ($HOME, else the password database). Throws bv::Error.
std::string home_directory();

// The command line of the process group leading `group`, shortened for a sentence, or its
// name when the command line cannot be read.
std::optional<std::string> group_command(pid_t group);

// Binds terminal_open, terminal_write, terminal_resize, terminal_ack, terminal_close,
// terminal_attach, terminal_command and terminal_sessions. The
// manager and the session store are looked up in `state` on each call.
void register_commands(ipc::Dispatcher& dispatcher, const ipc::AppState& state);

}  // namespace bv::terminal

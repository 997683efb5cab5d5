#include "exec/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/reaper.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "exec/terminal_screen.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "store/diagnostics.hpp"
#include "store/history.hpp"

extern char** environ;

namespace bv::terminal {
namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(500);
// Readers and writers look at the closed mark this often, so nothing outlives a close.
constexpr int kPollMs = 200;
// Input waiting for a shell that does not read; past this a write is refused.
constexpr std::size_t kMaxPendingBytes = 16 * 1000000;
// A hung-up session is looked at this often while its processes finish.
constexpr auto kExitPoll = std::chrono::milliseconds(20);
// A foreground command named in a sentence, at most.
constexpr std::size_t kCommandChars = 80;
// Output waits this long at most for more to go with it while earlier output is unacknowledged.
constexpr auto kCoalesce = std::chrono::milliseconds(4);
// Output quiet this long ends a flood: the page that was sent the screen alone gets its history.
constexpr auto kQuiet = std::chrono::milliseconds(40);
// Mid-flood screens go at most this often: a page kept drawing screens as fast as it can
// takes the processor from the command that floods it.
constexpr auto kScreenInterval = std::chrono::milliseconds(100);
// Output quiet this long has (for now) stopped: the screen goes without waiting for its turn.
constexpr auto kSettle = std::chrono::milliseconds(10);
// Output a presenter that fell behind lets gather before it takes it.
constexpr std::size_t kBatchBytes = 256 * 1024;

std::string errno_text(int e) { return std::strerror(e); }

// Bytes a UTF-8 lead byte announces, or 0 for a byte that cannot start a character.
std::size_t sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

struct Session {
  int master = -1;
  pid_t pid = -1;
  // As the page gave it, and the order of opening (for a page that loads).
  std::string workspace;
  std::uint64_t serial = 0;
  std::atomic<bool> closed{false};
  std::atomic<bool> shell_gone{false};
  std::atomic<bool> hung_up{false};
  // Guards reaped: the shell is killed and reaped once, whoever ends the session last.
  std::mutex end_mu;
  bool reaped = false;
  // Input is queued so a shell that stops reading never blocks the caller (or any other
  // session); one writer thread per session keeps the order.
  // Guards pending, pending_bytes and write_error, between the callers of write and the
  // session's writer thread.
  std::mutex write_mu;
  std::condition_variable write_cv;
  std::deque<std::string> pending;
  std::size_t pending_bytes = 0;
  std::optional<std::string> write_error;
  // Output read and not yet on the screen, between the reader and the presenter; the page's
  // acknowledgements wake the presenter through output_cv too.
  // Guards output, output_bytes, output_ended, in_flight, raw_in_flight, sent_events, wake_bytes
  // and resend.
  std::mutex output_mu;
  std::condition_variable output_cv;
  std::deque<std::string> output;
  std::size_t output_bytes = 0;
  // The reader wakes the presenter once this much is waiting.
  std::size_t wake_bytes = 1;
  bool output_ended = false;
  // Output sent to the page and not yet acknowledged; of it, what is not a screen; and each
  // event's size, in order.
  std::size_t in_flight = 0;
  std::size_t raw_in_flight = 0;
  std::deque<std::pair<std::size_t, bool>> sent_events;
  // A page attached afresh: the presenter sends the whole screen next.
  bool resend = false;
  // Guards screen, between the presenter feeding it and a resize.
  std::mutex screen_mu;
  std::unique_ptr<Screen> screen;

  ~Session() {
    if (master >= 0) ::close(master);
  }
  // The shell has exited by itself: its input ends; output still waiting in the terminal is
  // read and shown.
  void mark_shell_gone() {
    shell_gone = true;
    std::lock_guard<std::mutex> lock(write_mu);
    write_cv.notify_all();
  }
  void mark_closed() {
    closed = true;
    {
      std::lock_guard<std::mutex> lock(write_mu);
      write_cv.notify_all();
    }
    std::lock_guard<std::mutex> lock(output_mu);
    output_cv.notify_all();
  }
  void sent(std::size_t bytes, bool screen) {
    std::lock_guard<std::mutex> lock(output_mu);
    in_flight += bytes;
    if (!screen) raw_in_flight += bytes;
    sent_events.emplace_back(bytes, screen);
  }
  // The page acknowledges what it has shown in the order it was sent.
  void attached() {
    std::lock_guard<std::mutex> lock(output_mu);
    in_flight = raw_in_flight = 0;
    sent_events.clear();
    resend = true;
    output_cv.notify_all();
  }
  void acknowledged(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(output_mu);
    in_flight -= static_cast<std::size_t>(std::min<std::uint64_t>(bytes, in_flight));
    while (bytes > 0 && !sent_events.empty()) {
      auto& [size, screen] = sent_events.front();
      const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, size));
      if (!screen) raw_in_flight -= std::min(part, raw_in_flight);
      size -= part;
      bytes -= part;
      if (size == 0) sent_events.pop_front();
    }
    output_cv.notify_all();
  }
};

// The process groups with a live member in `session` (a zombie has ended).
std::set<pid_t> live_groups(pid_t session) {
  std::set<pid_t> groups;
  try {
    for (const auto& row : diagnostics::read_process_table())
      if (row.session == session && row.process_group > 0 && row.state != 'Z') groups.insert(row.process_group);
  } catch (const Error&) {
    log::ignored_failure("listing a terminal's processes");
  }
  return groups;
}

// As a terminal's hang-up and the shell's own on leaving reach them: SIGHUP to the shell and
// to every job of its session, background jobs run in groups of their own, with SIGCONT so a
// stopped job takes it too. Sent once.
void send_hangup(Session& s) {
  s.mark_closed();
  if (s.hung_up.exchange(true)) return;
  ::kill(s.pid, SIGHUP);
  for (pid_t group : live_groups(s.pid)) {
    ::kill(-group, SIGHUP);
    ::kill(-group, SIGCONT);
  }
}

// SIGKILL to whatever is left of the session, then the shell is reaped.
void kill_and_reap(Session& s) {
  std::lock_guard<std::mutex> lock(s.end_mu);
  if (s.reaped) return;
  for (pid_t group : live_groups(s.pid)) ::kill(-group, SIGKILL);
  ::kill(s.pid, SIGKILL);
  int status = 0;
  while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
  }
  s.reaped = true;
}

// Hangs up each session, gives their processes one shared grace to finish their clean-up,
// then kills what is left and reaps the shells.
void hang_up(const std::vector<std::shared_ptr<Session>>& sessions, std::chrono::steady_clock::time_point deadline) {
  for (const auto& s : sessions) send_hangup(*s);
  for (const auto& s : sessions)
    while (std::chrono::steady_clock::now() < deadline && !live_groups(s->pid).empty())
      std::this_thread::sleep_for(kExitPoll);
  for (const auto& s : sessions) kill_and_reap(*s);
}

// A command line as a sentence names it: arguments joined by spaces, control characters as
// spaces, valid UTF-8, shortened.
std::string command_text(std::string raw) {
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  for (char& c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  std::string text(text::trim(utf8::lossy(raw)));
  if (utf8::char_count(text) > kCommandChars) text = std::string(utf8::take_chars(text, kCommandChars - 1)) + "…";
  return text;
}

struct SpawnFileActions {
  posix_spawn_file_actions_t fa;
  SpawnFileActions() { posix_spawn_file_actions_init(&fa); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

std::vector<std::string> shell_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("TERM=") || entry.starts_with("COLORTERM=") || entry.starts_with("TERM_PROGRAM=")) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("TERM=xterm-256color");
  env.emplace_back("COLORTERM=truecolor");
  env.emplace_back("TERM_PROGRAM=BrindlecotCode");
  return env;
}

void set_size(int fd, std::uint16_t cols, std::uint16_t rows) {
  struct winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) throw Error(errno_text(errno));
}

}  // namespace

std::string Utf8Carry::feed(std::string_view bytes) {
  carry_.append(bytes);
  if (utf8::is_valid(carry_)) return std::exchange(carry_, {});
  // A character cut by the read boundary: a lead byte in the last three bytes announcing
  // more bytes than have arrived, followed only by fitting continuation bytes.
  const std::size_t n = carry_.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    auto lead = static_cast<unsigned char>(carry_[n - back]);
    if ((lead & 0xC0) == 0x80) continue;
    if (sequence_length(lead) <= back) break;
    if (back >= 2) {
      auto b1 = static_cast<unsigned char>(carry_[n - back + 1]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
      if (b1 < lo || b1 > hi) break;
    }
    std::string_view head(carry_.data(), n - back);
    if (!utf8::is_valid(head)) break;
    std::string out(head);
    carry_.erase(0, n - back);
    return out;
  }
  return utf8::lossy(std::exchange(carry_, {}));
}

std::uint16_t clamp_rows(std::uint64_t rows) { return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(rows, 4, 500)); }
std::uint16_t clamp_cols(std::uint64_t cols) { return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(cols, 10, 1000)); }

std::string choose_shell(const char* shell_env) {
  if (shell_env) {
    std::string value(shell_env);
    struct stat st{};
    if (utf8::is_valid(value) && !text::trim(value).empty() && ::stat(value.c_str(), &st) == 0) return value;
  }
  struct stat st{};
  if (::stat("/bin/zsh", &st) == 0) return "/bin/zsh";
  return "/bin/sh";
}

std::string home_directory() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  throw Error("Could not find the home directory");
}

struct TerminalManager::Impl : std::enable_shared_from_this<TerminalManager::Impl> {
  Emit emit;
  // Guards sessions, ending and opened (the map only; a session's own state has its own
  // lock); held by the commands and by the exit watcher removing an ended session.
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  // Closed sessions whose processes are still in their grace.
  std::set<std::shared_ptr<Session>> ending;
  std::uint64_t opened = 0;

  // Moves a session from the map into `ending`, so it leaves the limit at once; null when
  // no session has `id`. Called without `mu` held.
  std::shared_ptr<Session> take_for_ending(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return nullptr;
    std::shared_ptr<Session> s = std::move(it->second);
    sessions.erase(it);
    ending.insert(s);
    return s;
  }

  // Held shared while sending; shutdown takes it exclusively so that no send is in
  // flight once it returns and none starts afterwards (the sink may then go away).
  std::shared_mutex emit_mu;
  bool muted = false;

  void send(std::string_view event, const Json& payload) {
    std::shared_lock<std::shared_mutex> lock(emit_mu);
    if (muted) return;
    try {
      if (emit) emit(event, payload);
    } catch (...) {
      // A window that cannot receive events does not stop the terminal.
    }
  }

  std::shared_ptr<Session> find(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) throw Error("Terminal is closed");
    return it->second;
  }

  void send_output(const std::string& id, const std::shared_ptr<Session>& s, std::string text, bool snapshot) {
    // Counted before sending: the page's acknowledgement may come back at once.
    s->sent(text.size(), snapshot);
    Json payload = Json::object();
    payload["id"] = id;
    payload["data"] = std::move(text);
    if (snapshot) payload["snapshot"] = true;
    send(kDataEvent, payload);
  }

  // Reads the terminal as fast as the shell writes, whatever the page does: the presenter
  // takes it from there.
  static void read_output(std::shared_ptr<Session> s) {
    std::vector<char> buf(kReadChunk);
    while (!s->closed) {
      pollfd p{s->master, POLLIN, 0};
      int r = ::poll(&p, 1, kPollMs);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      // Once the shell has gone, a job of it may hold the terminal open: idle, it ends here.
      if (r == 0 && s->shell_gone) break;
      if (r == 0) continue;
      // A pty hands over a few KB a read: what is there is read at once, and handed on in
      // one piece, so a flood costs one wake of the presenter per buffer, not per read.
      std::size_t n = 0;
      bool ended = false;
      while (n < buf.size()) {
        const ssize_t got = ::read(s->master, buf.data() + n, buf.size() - n);
        if (got > 0) {
          n += static_cast<std::size_t>(got);
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        ended = got == 0 || errno != EAGAIN;
        break;
      }
      if (n > 0) {
        std::unique_lock<std::mutex> lock(s->output_mu);
        // Memory stays bounded should the screen ever fall that far behind.
        s->output_cv.wait(lock, [&] { return s->closed || s->output_bytes < kMaxUnshownBytes; });
        if (!s->output.empty() && s->output.back().size() < kReadChunk) s->output.back().append(buf.data(), n);
        else s->output.emplace_back(buf.data(), n);
        s->output_bytes += n;
        if (s->output_bytes >= s->wake_bytes) s->output_cv.notify_all();
      }
      if (ended) break;
    }
    std::lock_guard<std::mutex> lock(s->output_mu);
    s->output_ended = true;
    s->output_cv.notify_all();
  }

  // Feeds what was read to the session's screen and sends it to the page: each burst as one
  // event while the page keeps up; for a page that fell behind, once it has caught up (or the
  // shell has ended), the screen instead of what it missed.
  static void present_output(std::shared_ptr<Impl> self, std::string id, std::shared_ptr<Session> s) {
    using Clock = std::chrono::steady_clock;
    Utf8Carry carry;
    std::string pending;
    Clock::time_point pending_since;
    Clock::time_point last_output;
    Clock::time_point next_screen;
    bool behind = false;
    // A screen without its history was sent during a flood: the whole one follows once the
    // output has been quiet for a moment.
    bool history_owed = false;
    bool ended = false;
    const auto send_screen = [&](bool with_history) {
      std::string screen;
      {
        std::lock_guard<std::mutex> lock(s->screen_mu);
        screen = s->screen->serialize(with_history);
      }
      self->send_output(id, s, std::move(screen), true);
      next_screen = Clock::now() + kScreenInterval;
      history_owed = !with_history;
      pending.clear();
    };
    while (!ended) {
      std::deque<std::string> read;
      bool resend = false;
      std::size_t unacknowledged = 0, raw_unacknowledged = 0;
      {
        std::unique_lock<std::mutex> lock(s->output_mu);
        const auto arrived = [&] { return s->closed || s->resend || s->output_ended || !s->output.empty(); };
        const auto caught_up = [&] { return arrived() || s->in_flight == 0; };
        // Behind, output is taken in batches: a wake for each read of a few KB costs more than
        // the read, and is taken from the command that floods.
        const auto batch = [&] { return s->closed || s->resend || s->output_ended || s->output_bytes >= kBatchBytes; };
        s->wake_bytes = behind ? kBatchBytes : 1;
        if (!pending.empty()) s->output_cv.wait_until(lock, pending_since + kCoalesce, caught_up);
        else if (behind && s->in_flight == 0)
          s->output_cv.wait_until(lock, std::min(next_screen, last_output + kSettle), batch);
        else if (behind) s->output_cv.wait(lock, [&] { return batch() || s->in_flight == 0; });
        else if (history_owed && s->in_flight > 0) s->output_cv.wait(lock, caught_up);
        else if (history_owed) s->output_cv.wait_until(lock, last_output + kQuiet, arrived);
        else s->output_cv.wait(lock, arrived);
        if (s->closed) break;
        resend = std::exchange(s->resend, false);
        read.swap(s->output);
        s->output_bytes = 0;
        ended = s->output_ended && read.empty();
        unacknowledged = s->in_flight;
        raw_unacknowledged = s->raw_in_flight;
        s->output_cv.notify_all();
      }
      if (!read.empty()) last_output = Clock::now();
      for (const auto& bytes : read) {
        {
          std::lock_guard<std::mutex> lock(s->screen_mu);
          s->screen->feed(bytes);
        }
        // Fed even while behind, so a character cut by a read stays whole afterwards.
        std::string text = carry.feed(bytes);
        if (behind) continue;
        if (pending.empty()) pending_since = Clock::now();
        pending += text;
        if (unacknowledged == 0 && pending.size() >= kBurstBytes) {
          unacknowledged = raw_unacknowledged = pending.size();
          self->send_output(id, s, std::exchange(pending, {}), false);
          continue;
        }
        // A screen on its way does not count: the output after it goes on as output.
        if (unacknowledged > 0 && raw_unacknowledged + pending.size() > kMaxBytesInFlight) {
          // The screen has it all: what the page missed is never sent.
          behind = true;
          pending.clear();
        }
      }
      const auto still = Clock::now() - last_output;
      const bool quiet = still >= kQuiet;
      if (resend) {
        // A page that shows the session afresh starts from the whole screen.
        behind = false;
        send_screen(true);
      } else if (ended && (behind || history_owed)) {
        send_screen(true);
      } else if (behind) {
        // Mid-flood the page gets the screen alone, in its turn; once output stops, at once
        // (it is what the reader waits for), and the history once the flood is over.
        if (unacknowledged == 0 && (still >= kSettle || Clock::now() >= next_screen)) {
          behind = false;
          send_screen(false);
        }
      } else if (!pending.empty() && (unacknowledged == 0 || ended || pending.size() >= kBurstBytes ||
                                      Clock::now() - pending_since >= kCoalesce)) {
        self->send_output(id, s, std::exchange(pending, {}), false);
      } else if (history_owed && pending.empty() && unacknowledged == 0 && quiet) {
        send_screen(true);
      }
    }
    self->send(kExitEvent, Json(id));
  }

  static void write_input(std::shared_ptr<Session> s) {
    std::unique_lock<std::mutex> lock(s->write_mu);
    while (true) {
      s->write_cv.wait(lock, [&] { return s->closed || s->shell_gone || !s->pending.empty(); });
      if (s->closed || s->shell_gone) return;
      std::string chunk = std::move(s->pending.front());
      s->pending.pop_front();
      lock.unlock();
      std::size_t done = 0;
      std::optional<std::string> error;
      while (done < chunk.size() && !s->closed) {
        ssize_t n = ::write(s->master, chunk.data() + done, chunk.size() - done);
        if (n > 0) {
          done += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
          pollfd p{s->master, POLLOUT, 0};
          ::poll(&p, 1, kPollMs);
          continue;
        }
        error = errno_text(n < 0 ? errno : EIO);
        break;
      }
      lock.lock();
      s->pending_bytes -= chunk.size();
      if (error) {
        s->write_error = *error;
        s->pending.clear();
        s->pending_bytes = 0;
      }
    }
  }

  static void watch_exit(std::shared_ptr<Impl> self, std::string id) {
    while (true) {
      std::this_thread::sleep_for(kWatchInterval);
      std::shared_ptr<Session> gone;
      {
        std::lock_guard<std::mutex> lock(self->mu);
        auto it = self->sessions.find(id);
        if (it == self->sessions.end()) return;
        int status = 0;
        if (::waitpid(it->second->pid, &status, WNOHANG) != it->second->pid) continue;
        gone = std::move(it->second);
        self->sessions.erase(it);
      }
      gone->mark_shell_gone();
      gone.reset();
      self->send(kExitEvent, Json(id));
      return;
    }
  }
};

TerminalManager::TerminalManager(Emit emit) : impl_(std::make_shared<Impl>()) { impl_->emit = std::move(emit); }

TerminalManager::~TerminalManager() { shutdown(); }

std::string TerminalManager::open(const std::string& cwd, std::uint64_t cols, std::uint64_t rows,
                                  const std::string& workspace) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->sessions.size() >= kMaxSessions)
    throw Error("At most " + std::to_string(kMaxSessions) + " terminals can be open; close one first");

  auto session = std::make_shared<Session>();
  session->workspace = workspace;
  session->serial = ++impl_->opened;
  session->screen = std::make_unique<Screen>(clamp_rows(rows), clamp_cols(cols));
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) throw Error("Could not open a terminal: " + errno_text(errno));
  session->master = master;
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0)
    throw Error("Could not open a terminal: " + errno_text(errno));
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) throw Error("Could not open a terminal: " + errno_text(errno));
  try {
    set_size(master, clamp_cols(cols), clamp_rows(rows));
  } catch (const Error& e) {
    throw Error(std::string("Could not open a terminal: ") + e.what());
  }
  // Held open until the shell has its own, so the master never sees a hang-up in between.
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) throw Error("Could not open a terminal: " + errno_text(errno));

  std::string shell = choose_shell(std::getenv("SHELL"));
  std::vector<std::string> env = shell_environment();
  pid_t pid = -1;
  int rc = 0;
  {
    SpawnFileActions fa;
    SpawnAttr sa;
    // A new session whose first terminal opened becomes its controlling terminal.
    posix_spawn_file_actions_addopen(&fa.fa, 0, name, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa.fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa.fa, 0, 2);
    posix_spawn_file_actions_addchdir_np(&fa.fa, cwd.c_str());
    posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&sa.attr, &empty);
    posix_spawnattr_setsigdefault(&sa.attr, &all);
    posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv{shell.data(), const_cast<char*>("-l"), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    rc = ::posix_spawn(&pid, shell.c_str(), &fa.fa, &sa.attr, argv.data(), envp.data());
  }
  ::close(slave);
  if (rc != 0) throw Error("Could not start the shell: " + errno_text(rc));
  // Its background jobs (nohup, `( … & )`) stay in its session after the shell is gone.
  reaper::record(reaper::Kind::Session, pid);
  session->pid = pid;
  int flags = ::fcntl(master, F_GETFL);
  ::fcntl(master, F_SETFL, flags | O_NONBLOCK);

  std::string id = ids::new_uuid();
  try {
    std::thread(Impl::read_output, session).detach();
    std::thread(Impl::present_output, impl_, id, session).detach();
    std::thread(Impl::write_input, session).detach();
    impl_->sessions.emplace(id, session);
    std::thread(Impl::watch_exit, impl_, id).detach();
  } catch (const std::system_error& e) {
    impl_->sessions.erase(id);
    session->mark_closed();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw Error(std::string("Could not start the shell: ") + e.what());
  }
  return id;
}

void TerminalManager::write(const std::string& id, std::string_view bytes) {
  if (bytes.size() > kMaxWriteBytes) throw Error("Input too large");
  auto s = impl_->find(id);
  std::lock_guard<std::mutex> lock(s->write_mu);
  if (s->write_error) throw Error("Terminal write failed: " + *s->write_error);
  if (s->closed) throw Error("Terminal write failed: " + errno_text(EIO));
  if (s->pending_bytes + bytes.size() > kMaxPendingBytes)
    throw Error("Terminal write failed: " + errno_text(ENOBUFS));
  if (bytes.empty()) return;
  s->pending.emplace_back(bytes);
  s->pending_bytes += bytes.size();
  s->write_cv.notify_all();
}

void TerminalManager::resize(const std::string& id, std::uint64_t cols, std::uint64_t rows) {
  auto s = impl_->find(id);
  set_size(s->master, clamp_cols(cols), clamp_rows(rows));
  std::lock_guard<std::mutex> lock(s->screen_mu);
  s->screen->resize(clamp_rows(rows), clamp_cols(cols));
}

void TerminalManager::acknowledge(const std::string& id, std::uint64_t bytes) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->sessions.find(id);
    if (it == impl_->sessions.end()) return;
    s = it->second;
  }
  s->acknowledged(bytes);
}

void TerminalManager::attach(const std::string& id, std::uint64_t cols, std::uint64_t rows) {
  resize(id, cols, rows);
  impl_->find(id)->attached();
}

std::optional<std::string> TerminalManager::command(const std::string& id) const {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->sessions.find(id);
    if (it == impl_->sessions.end()) return std::nullopt;
    s = it->second;
  }
  // The terminal's foreground group is the shell's own while it waits for input.
  const pid_t group = ::tcgetpgrp(s->master);
  if (group <= 0 || group == s->pid) return std::nullopt;
  return group_command(group);
}

void TerminalManager::close(const std::string& id, std::chrono::milliseconds grace) {
  const std::shared_ptr<Session> s = impl_->take_for_ending(id);
  if (!s) return;
  hang_up({s}, std::chrono::steady_clock::now() + grace);
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->ending.erase(s);
}

void TerminalManager::close_soon(const std::string& id, std::chrono::milliseconds grace) {
  const std::shared_ptr<Session> s = impl_->take_for_ending(id);
  if (!s) return;
  send_hangup(*s);
  const auto finish = [impl = impl_, s, until = std::chrono::steady_clock::now() + grace] {
    hang_up({s}, until);
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->ending.erase(s);
  };
  try {
    std::thread(finish).detach();
  } catch (const std::system_error&) {
    finish();
  }
}

void TerminalManager::hang_up_all() {
  // Out of the map, so the exit watcher does not reap a shell whose jobs still clean up:
  // shutdown waits for them all.
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (auto& [id, s] : impl_->sessions) all.push_back(std::move(s));
    impl_->sessions.clear();
    impl_->ending.insert(all.begin(), all.end());
  }
  for (const auto& s : all) send_hangup(*s);
}

void TerminalManager::shutdown(std::chrono::steady_clock::time_point deadline) {
  // All at once, so quitting waits for one grace however many terminals are open; those
  // already closing are finished within the same grace.
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (auto& [id, s] : impl_->sessions) all.push_back(std::move(s));
    impl_->sessions.clear();
    all.insert(all.end(), impl_->ending.begin(), impl_->ending.end());
  }
  hang_up(all, deadline);
  std::unique_lock<std::shared_mutex> lock(impl_->emit_mu);
  impl_->muted = true;
}

std::vector<std::string> TerminalManager::ids() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [id, _] : impl_->sessions) out.push_back(id);
  return out;
}

std::vector<TerminalManager::Kept> TerminalManager::kept() const {
  std::vector<std::pair<std::uint64_t, Kept>> found;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (const auto& [id, s] : impl_->sessions) found.push_back({s->serial, Kept{id, s->workspace, std::nullopt}});
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Kept> out;
  for (auto& [serial, k] : found) {
    k.command = command(k.id);
    out.push_back(std::move(k));
  }
  return out;
}

std::optional<std::string> group_command(pid_t group) {
  std::string raw;
  {
    std::ifstream in("/proc/" + std::to_string(group) + "/cmdline", std::ios::binary);
    raw.resize(4096);
    in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
    raw.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  }
  std::string text = command_text(raw);
  if (!text.empty()) return text;
  // The group's first process has gone (or is a kernel-named one): any member's name.
  try {
    for (const auto& row : diagnostics::read_process_table())
      if (row.process_group == group && row.state != 'Z') return command_text(row.comm);
  } catch (const Error&) {
    log::ignored_failure("listing a terminal's processes");
  }
  return std::nullopt;
}

pid_t TerminalManager::shell_pid(const std::string& id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->sessions.find(id);
  return it == impl_->sessions.end() ? -1 : it->second->pid;
}

void register_commands(ipc::Dispatcher& dispatcher, const ipc::AppState& state) {
  dispatcher.bind("terminal_open", [&state](const ipc::Args& args) {
    std::string cwd;
    auto ws = args.opt_text("workspacePath");
    const bool in_workspace = ws && !text::trim(*ws).empty();
    if (in_workspace) cwd = state.get<history::SessionStore>().authorize_workspace(*ws);
    else cwd = home_directory();
    return Json(state.get<TerminalManager>().open(cwd, args.uint("cols"), args.uint("rows"), in_workspace ? *ws : ""));
  });
  dispatcher.bind("terminal_write", [&state](const ipc::Args& args) {
    state.get<TerminalManager>().write(args.text("id"), args.text("data"));
    return Json(nullptr);
  });
  dispatcher.bind("terminal_resize", [&state](const ipc::Args& args) {
    state.get<TerminalManager>().resize(args.text("id"), args.uint("cols"), args.uint("rows"));
    return Json(nullptr);
  });
  dispatcher.bind("terminal_ack", [&state](const ipc::Args& args) {
    state.get<TerminalManager>().acknowledge(args.text("id"), args.uint("bytes"));
    return Json(nullptr);
  });
  // Keystrokes of another terminal do not wait for this one's grace.
  dispatcher.bind("terminal_close", [&state](const ipc::Args& args) {
    state.get<TerminalManager>().close_soon(args.text("id"));
    return Json(nullptr);
  });
  dispatcher.bind("terminal_attach", [&state](const ipc::Args& args) {
    state.get<TerminalManager>().attach(args.text("id"), args.uint("cols"), args.uint("rows"));
    return Json(nullptr);
  });
  dispatcher.bind("terminal_command", [&state](const ipc::Args& args) {
    auto command = state.get<TerminalManager>().command(args.text("id"));
    return command ? Json(*command) : Json(nullptr);
  });
  dispatcher.bind("terminal_sessions", [&state](const ipc::Args&) {
    Json out = Json::array();
    for (const auto& k : state.get<TerminalManager>().kept())
      out.push_back(Json{{"id", k.id}, {"workspacePath", k.workspace}, {"command", k.command ? Json(*k.command) : Json(nullptr)}});
    return out;
  });
}

}  // namespace bv::terminal

/*
 * Runs development servers as child processes, each in its own process group, and keeps their
 * state for the user interface and the database. Two detached threads per child pass its output
 * through redaction into a record of ports and last lines, which callers receive as a copied
 * snapshot. The supervisor's mutex guards the table of entries and their wait state; the readers
 * never take it and use the record's own locks. A row is inserted at start and updated when a
 * later get or list notices the exit, or when the server is stopped, since no background watcher
 * waits for children.
 */
#include "exec/processes.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <sstream>
#include <thread>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/local_time.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/redact_lines.hpp"
#include "exec/runner.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "store/history.hpp"
#include "workspace/package_manifest.hpp"
#include "workspace/validation.hpp"
#include "workspace/workspace.hpp"

extern char** environ;

namespace bv::processes {
namespace {

// Compiled once, on first use; initialisation of a local static is thread-safe, which matters
// because the reader threads of several processes may arrive here together.
const regex::Regex& ansi_re() {
  static const regex::Regex re = regex::must_compile(R"(\x1b\[[0-9;?]*[ -/]*[@-~])", "ANSI pattern failed to compile");
  return re;
}
const regex::Regex& port_re() {
  static const regex::Regex re = regex::must_compile(
      R"((?i)(?:localhost|127\.0\.0\.1|0\.0\.0\.0|\[::1?\]):(\d{2,5})|\bport\s*[:=]?\s*(\d{2,5})\b)",
      "port pattern failed to compile");
  return re;
}

constexpr const char* kNotSupervised = "Process is not supervised in this session";

// What the output readers share with the entry.
// Each lock is held only for its one field, never two at once.
struct Shared {
  std::mutex ports_mu;  // guards ports
  std::vector<std::uint16_t> ports;
  std::mutex tail_mu;  // guards tail
  std::deque<std::string> tail;
  // Streams (stdout, stderr) whose reader has not reached the end yet.
  std::mutex open_mu;  // guards open_streams; `closed` is signalled under it
  // The count starts at two because start() launches exactly two readers for each record, and each
  // of them lowers it once when its stream ends.
  std::condition_variable closed;
  int open_streams = 2;
};

// A process that has exited may still have its last lines in the pipes: waits for the
// readers to take them, but no longer than `limit` (a helper it left behind may keep
// a pipe open).
void wait_for_streams(Shared& shared, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(shared.open_mu);
  // The predicate is tested before sleeping, so readers that finished earlier cause no wait, and a
  // spurious wake-up does not end the wait too soon.
  shared.closed.wait_for(lock, limit, [&] { return shared.open_streams == 0; });
}

// Keeps one redacted line of output.
void keep_line(Shared& shared, const std::string& line) {
  // Ports are looked for in the full line, before it is cut to kLineChars. They stay in order of
  // first appearance without duplicates, and wait_until_ready probes them in that order.
  for (auto port : detect_ports(line)) {
    std::lock_guard<std::mutex> lock(shared.ports_mu);
    if (std::find(shared.ports.begin(), shared.ports.end(), port) == shared.ports.end()) shared.ports.push_back(port);
  }
  std::lock_guard<std::mutex> lock(shared.tail_mu);
  shared.tail.emplace_back(utf8::take_chars(line, kLineChars));
  while (shared.tail.size() > kTailLines) shared.tail.pop_front();
}

// Reads one stream to its end, line by line. Owns the descriptor.
void read_stream(int fd, std::shared_ptr<Shared> shared) {
  // Redacted as a whole: a private key printed over many lines is kept as its marker.
  redact::LineRedactor redactor;
  // Colour codes go before redaction, so that an escape sequence in the middle of a secret cannot
  // hide it from the redactor. The redactor carries state from line to line, which is why each
  // stream has its own.
  auto take_line = [&](Shared& into, std::string_view raw) {
    for (const auto& line : redactor.take(strip_ansi(utf8::lossy(raw)))) keep_line(into, line);
  };
  // Holds the bytes after the last newline between reads. With "a\nb\nc" in it, "a" and "b" are
  // taken and "c" waits for the next read. Decoding happens per line, so a character split across
  // two reads is whole again by then.
  std::string pending;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every copy of the write end is closed; a read error other than an
    // interruption ends the stream in the same way.
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      take_line(*shared, line);
    }
    // Erased once per read rather than once per line, so a chunk with many short lines does not
    // shift the buffer again and again.
    pending.erase(0, start);
    // A line that never ends is cut, so memory stays bounded.
    if (pending.size() > 64 * 1024) {
      take_line(*shared, pending);
      pending.clear();
    }
  }
  // Output that ends without a newline still counts as a line. The redactor is finished after it,
  // to release whatever it was holding back.
  if (!pending.empty()) take_line(*shared, pending);
  for (const auto& line : redactor.finish()) keep_line(*shared, line);
  ::close(fd);
  {
    // The count drops only after the last line is stored, so whoever wakes from wait_for_streams
    // finds the full tail of this stream.
    std::lock_guard<std::mutex> lock(shared->open_mu);
    --shared->open_streams;
  }
  shared->closed.notify_all();
}

// Joins with single spaces and no quoting: the result is for log and event texts, not for a shell.
std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) out += (i ? " " : "") + args[i];
  return out;
}

std::string compact_ports(const std::vector<std::uint16_t>& ports) { return Json(ports).dump(); }

// Tells whether something accepts TCP connections on the loopback address of one family. The
// socket is non-blocking, so a silent port costs at most about 250 ms; a family the system cannot
// open a socket for counts as no answer.
bool try_connect(int family, std::uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  bool ok = rc == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 250) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // A socket also becomes writable when its connection fails, so the poll alone proves
      // nothing; SO_ERROR is zero only for a connection that succeeded.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

// One supervised child and what is known of it. It has no lock for pid, wait state and info: once
// it is in the table, its methods are called with the supervisor's mutex held.
struct ProcessSupervisor::Entry {
  pid_t pid = -1;
  bool reaped = false;
  int wait_status = 0;
  ProcessInfo info;
  std::shared_ptr<Shared> shared;

  // Asks without waiting whether the child ended; true once it has.
  bool exited() {
    // A child can be waited for only once, and its pid may be reused afterwards, so the first
    // result is kept and waitpid is not called again.
    if (reaped) return true;
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      reaped = true;
      wait_status = st;
    }
    return reaped;
  }

  // Combines info with the readers' current ports and tail. The two are copied under separate
  // locks, so a line arriving in between may be in the tail while its port is not yet listed.
  ProcessInfo snapshot() const {
    ProcessInfo out = info;
    {
      std::lock_guard<std::mutex> lock(shared->ports_mu);
      out.ports = shared->ports;
    }
    std::lock_guard<std::mutex> lock(shared->tail_mu);
    std::string tail;
    for (std::size_t i = 0; i < shared->tail.size(); ++i) {
      if (i) tail += '\n';
      tail += shared->tail[i];
    }
    out.output_tail = std::move(tail);
    return out;
  }

  void refresh(db::EngineDb& db) {
    // Only a "running" entry goes further, and the status changes below, so an exit is recorded
    // once however often get or list is called.
    if (info.status != "running" || !exited()) return;
    // The exit is recorded with the output written just before it.
    wait_for_streams(*shared, std::chrono::milliseconds(250));
    // A child that ended with exit code 1 becomes "exited (1)"; one killed by a signal has no exit
    // code to show.
    if (WIFEXITED(wait_status)) info.status = "exited (" + std::to_string(WEXITSTATUS(wait_status)) + ")";
    else info.status = "exited (signal)";
    // A failed write is logged and not repeated, as the status has already changed; the caller
    // still gets its snapshot.
    try {
      persist_stop(db, info.status, snapshot());
    } catch (...) {
      log::ignored_failure("recording the exit of a development server");
    }
  }

  // SIGTERM to the group, SIGKILL after `grace`; the leader is always reaped and the group
  // always cleared, so helpers that outlived a polite leader do not linger.
  // `hurry` (the application is quitting) and the call's cancel cut the grace short.
  void terminate(std::chrono::milliseconds grace, const std::atomic<bool>* hurry = nullptr) {
    if (!reaped && pid > 0) {
      ::kill(-pid, SIGTERM);
      // The steady clock keeps the grace right when the system time is changed. With a grace of
      // zero the loop does not sleep, and SIGKILL follows SIGTERM at once.
      auto deadline = std::chrono::steady_clock::now() + grace;
      while (!exited() && std::chrono::steady_clock::now() < deadline && !(hurry && *hurry) && !cancel::requested())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Sent even when the leader has been reaped, because helpers may remain in its group; if none
    // do, the call fails harmlessly and its result is ignored.
    if (pid > 0) ::kill(-pid, SIGKILL);
    if (!reaped && pid > 0) {
      ::kill(pid, SIGKILL);
      int st = 0;
      // This wait may block, since SIGKILL cannot be caught or ignored; it is repeated only when a
      // signal interrupts it.
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
      wait_status = st;
    }
  }

  ~Entry() {
    // An entry dropped without a stop (a failed insert) takes its child with it.
    if (!reaped && pid > 0) terminate(std::chrono::milliseconds(0));
  }
};

// An absent pid or owner becomes null rather than a missing key. The host and port found by
// wait_until_ready are not included.
Json ProcessInfo::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["workspacePath"] = workspace_path;
  j["program"] = program;
  j["args"] = args;
  j["pid"] = or_null(pid);
  j["status"] = status;
  j["ports"] = ports;
  j["ownerTask"] = or_null(owner_task);
  j["startedAt"] = started_at;
  j["outputTail"] = output_tail;
  return j;
}

std::string strip_ansi(std::string_view line) { return ansi_re().replaced(line, ""); }

std::vector<std::uint16_t> detect_ports(std::string_view line) {
  std::vector<std::uint16_t> out;
  port_re().for_each(line, [&](const regex::Match& m) {
    // Only one alternative of the pattern takes part in a match, so the group that participated
    // decides which digits are read.
    std::string_view digits = m.participated(1) ? m.group(1) : m.group(2);
    if (digits.empty()) return;
    // The pattern allows at most five digits, so the conversion cannot overflow. 99999 still gets
    // this far and is dropped by the upper limit, just as "port 22" is dropped by the lower one.
    unsigned long value = std::stoul(std::string(digits));
    if (value <= 65535 && value >= 80) out.push_back(static_cast<std::uint16_t>(value));
  });
  return out;
}

// Returns the last n lines joined by newlines, with carriage returns at line ends removed.
// Trailing blank space goes first, so empty lines at the end do not use up n: "a\r\nb\nc\n\n" with
// n = 2 gives "b\nc".
std::string tail_lines(std::string_view text, std::size_t n) {
  text = text::trim_end(text);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Guards the unsigned subtraction: with 3 lines and n = 30 it would wrap, so the text is taken
  // from the first line instead.
  std::size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

std::optional<std::pair<std::string, std::vector<std::string>>> dev_command(const std::filesystem::path& workspace) {
  // A link or a FIFO in place of the manifest is no manifest either.
  auto pkg = package_manifest::read(workspace);
  if (!pkg) return std::nullopt;
  auto manager = validation::detected_package_manager(workspace.string());
  if (!manager) return std::nullopt;
  // The order is the preference: a manifest with both "start" and "preview" gives the arguments
  // {"run", "start"}. No match means there is no server to start.
  for (const char* key : {"dev", "start", "serve", "preview"})
    if (pkg->has_script(key)) return std::make_pair(*manager, std::vector<std::string>{"run", key});
  return std::nullopt;
}

// Stores the final state in the row inserted by start(), with ports as JSON text such as
// [3000,5173] and only the last 60 lines of output. Returns the number of rows changed, which is 0
// for an unknown id.
std::int64_t persist_stop(db::EngineDb& db, const std::string& status, const ProcessInfo& record) {
  std::string ports = compact_ports(record.ports);
  std::string last = tail_lines(record.output_tail, 60);
  return db.with([&](db::Connection& c) {
    c.prepare(
         "UPDATE supervised_processes SET status = ?1, stopped_at = datetime('now'), ports = ?2, last_output = ?3 "
         "WHERE id = ?4")
        .bind(1, status)
        .bind(2, ports)
        .bind(3, last)
        .bind(4, record.id)
        .run();
    return c.changes();
  });
}

// Closes every row still marked running, without looking at live entries or signalling any
// process. It therefore has to run before the first start of a session, or it would mark live
// servers stale too.
std::int64_t mark_stale(db::EngineDb& db) {
  return db.with([](db::Connection& c) {
    c.prepare("UPDATE supervised_processes SET status = 'stale', stopped_at = datetime('now') WHERE status = 'running'")
        .run();
    return c.changes();
  });
}

std::vector<ProcessInfo> recent_history(db::EngineDb& db, const std::string& workspace_path) {
  return db.with([&](db::Connection& c) {
    // The path is compared as text, so it must be spelled like the canonical path that start()
    // stores. The highest rowid comes first, which puts the latest inserts at the top.
    auto st = c.prepare(
        "SELECT id, workspace_path, program, args, pid, status, ports, owner_task, started_at, last_output "
        "FROM supervised_processes WHERE workspace_path = ?1 ORDER BY rowid DESC LIMIT 20");
    st.bind(1, workspace_path);
    std::vector<ProcessInfo> out;
    while (st.step()) {
      ProcessInfo p;
      p.id = st.text(0);
      p.workspace_path = st.text(1);
      p.program = st.text(2);
      // With exceptions turned off, malformed JSON yields a discarded value that is not an array,
      // so a damaged field leaves the list empty instead of failing the whole history.
      Json args = Json::parse(st.text(3), nullptr, false);
      if (args.is_array() && std::all_of(args.begin(), args.end(), [](const Json& a) { return a.is_string(); }))
        p.args = args.get<std::vector<std::string>>();
      if (!st.is_null(4)) {
        std::int64_t pid = st.integer(4);
        // Checked before the narrowing cast, which would otherwise turn an out-of-range value into
        // a different pid. Unlike a damaged list, this fails the whole call.
        if (pid < 0 || pid > 0xFFFFFFFFLL) throw Error("integer value out of range for the process id");
        p.pid = static_cast<std::uint32_t>(pid);
      }
      p.status = st.text(5);
      Json ports = Json::parse(st.text(6), nullptr, false);
      // One unsuitable element, such as -1 or 70000, rejects the whole list, so the conversion to
      // 16 bits cannot change a value.
      if (ports.is_array() && std::all_of(ports.begin(), ports.end(), [](const Json& v) {
            return v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535;
          }))
        p.ports = ports.get<std::vector<std::uint16_t>>();
      p.owner_task = st.opt_text(7);
      p.started_at = st.text(8);
      p.output_tail = st.text(9);
      out.push_back(std::move(p));
    }
    return out;
  });
}

std::vector<std::string> server_environment(const std::filesystem::path& workspace) {
  // The same cleared-then-rebuilt environment as every command the app runs.
  return permissions::command_environment(workspace);
}

ProcessSupervisor::ProcessSupervisor() = default;
ProcessSupervisor::~ProcessSupervisor() = default;

ProcessInfo ProcessSupervisor::start(db::EngineDb& db, const std::filesystem::path& workspace,
                                     const std::string& program, const std::vector<std::string>& args,
                                     const std::optional<std::string>& owner_task) {
  // Resolving links and ".." gives each folder one spelling, so the search for a running server
  // below recognises it by any path. A folder that does not exist ends the call here.
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(workspace, ec);
  if (ec) throw Error(ec.message());
  std::string workspace_text = utf8::path_text(canonical);

  // Held until the new entry is in the table, so two simultaneous requests for the same command
  // cannot both start it. The second finds the first one's process and gets its snapshot, with the
  // original owner.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, entry] : entries_) {
    if (entry->info.workspace_path == workspace_text && entry->info.program == program && entry->info.args == args &&
        !entry->exited())
      return entry->snapshot();
  }

  std::vector<std::string> env = server_environment(canonical);
  // Many development servers read this variable and then do not open a browser window on their
  // own.
  env.emplace_back("BROWSER=none");
  // The program is searched for in the PATH the child will get, not in that of the application.
  std::string path_var;
  for (const auto& e : env)
    if (e.starts_with("PATH=")) path_var = e.substr(5);
  auto resolved = process::find_program(program, path_var);
  if (!resolved) throw Error("Could not start " + program + ": " + std::strerror(ENOENT));

  // Close-on-exec keeps these descriptors out of other children started meanwhile; an inherited
  // write end would keep a reader from seeing the end of the stream.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw Error("Could not start " + program + ": " + std::strerror(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first, because the calls to close may overwrite errno before the message is built.
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw Error("Could not start " + program + ": " + std::strerror(e));
  }
  // Its own group, ended with the program even when the program is killed.
  process::Spawn plan;
  plan.program = *resolved;
  // The child sees the name as it was requested in argv[0], while the resolved path decides which
  // file runs.
  plan.argv.push_back(program);
  plan.argv.insert(plan.argv.end(), args.begin(), args.end());
  plan.env = std::move(env);
  plan.cwd = canonical;
  // The parent's copies of both write ends are closed right after the spawn, whether it worked or
  // not; while they stayed open, the readers would never reach the end.
  plan.out = out_pipe[1];
  plan.err = err_pipe[1];
  plan.own_group = true;
  pid_t pid = -1;
  std::string failure;
  // The failure is only noted here, so that the pipe ends are closed before the error is thrown.
  try {
    pid = process::spawn(plan);
  } catch (const process::SpawnError& e) {
    failure = e.what();
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw Error("Could not start " + program + ": " + failure);
  }

  // From here the entry is responsible for the child, and each reader for its descriptor. The
  // readers share ownership of the record, so they can outlive the entry when a helper keeps a
  // pipe open.
  auto entry = std::make_shared<Entry>();
  entry->pid = pid;
  entry->shared = std::make_shared<Shared>();
  std::thread(read_stream, out_pipe[0], entry->shared).detach();
  std::thread(read_stream, err_pipe[0], entry->shared).detach();

  ProcessInfo& info = entry->info;
  info.id = ids::new_uuid();
  info.workspace_path = workspace_text;
  info.program = program;
  info.args = args;
  info.pid = static_cast<std::uint32_t>(pid);
  info.status = "running";
  info.owner_task = owner_task;
  info.started_at = local_time::rfc3339_now();

  // On failure the entry goes out of scope and takes its child with it.
  db.with([&](db::Connection& c) {
    c.prepare(
         "INSERT INTO supervised_processes (id, workspace_path, program, args, pid, status, owner_task) "
         "VALUES (?1, ?2, ?3, ?4, ?5, 'running', ?6)")
        .bind(1, info.id)
        .bind(2, info.workspace_path)
        .bind(3, info.program)
        .bind(4, Json(info.args).dump())
        .bind(5, static_cast<std::int64_t>(pid))
        .bind(6, info.owner_task)
        .run();
  });
  ProcessInfo snap = entry->snapshot();
  // `info` refers into the entry on the heap, so its id stays valid while the pointer to the entry
  // is moved into the table.
  entries_.emplace(info.id, std::move(entry));
  return snap;
}

// An id that is not in the table gives no value, even if the database has a row for it. A server
// that exited by itself stays available here, with its last output, until it is stopped.
std::optional<ProcessInfo> ProcessSupervisor::get(db::EngineDb& db, const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  it->second->refresh(db);
  return it->second->snapshot();
}

ProcessInfo ProcessSupervisor::wait_until_ready(db::EngineDb& db, const std::string& id, std::chrono::seconds timeout,
                                                const CancelToken* cancel) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The mutex is taken only inside get(), so the server can be stopped during the wait; the next
  // round then finds no entry and throws.
  while (true) {
    auto record = get(db, id);
    if (!record) throw Error(kNotSupervised);
    if (record->status != "running")
      throw Error("Process exited before becoming ready (" + record->status + "):\n" +
                  tail_lines(record->output_tail, 30));
    // Servers may listen on either loopback family; the caller is told which one answered.
    for (auto port : record->ports) {
      const char* host = try_connect(AF_INET, port) ? "127.0.0.1" : try_connect(AF_INET6, port) ? "[::1]" : nullptr;
      if (!host) continue;
      record->ready_host = host;
      record->ready_port = port;
      return *record;
    }
    // Checked after the probes, so even a timeout of zero tries the known ports once.
    if (std::chrono::steady_clock::now() >= deadline)
      throw Error("Process did not open a port within " + std::to_string(timeout.count()) + " seconds");
    // Ports are probed about every 300 ms, but the sleep is split so that a cancel is noticed
    // within about 100 ms.
    for (int i = 0; i < 3; ++i) {
      if (cancel::requested(cancel)) throw Error("Cancelled");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

ProcessInfo ProcessSupervisor::stop(db::EngineDb& db, const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) throw Error(kNotSupervised);
  // Taken out of the table before the process is ended, so a failed database write reaches the
  // caller without leaving a dead entry behind. The local pointer keeps it alive until then.
  std::shared_ptr<Entry> entry = std::move(it->second);
  entries_.erase(it);
  // The mutex stays locked during this wait, so other calls to the supervisor may be held up for
  // the three seconds; stop_all cuts it short through the flag.
  entry->terminate(std::chrono::seconds(3), &quitting_);
  // Applies also to a server that had already exited: its "exited (...)" status is replaced, here
  // and in the database.
  entry->info.status = "stopped";
  ProcessInfo snap = entry->snapshot();
  persist_stop(db, "stopped", snap);
  return snap;
}

std::vector<ProcessInfo> ProcessSupervisor::list(db::EngineDb& db) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ProcessInfo> out;
  for (auto& [id, entry] : entries_) {
    entry->refresh(db);
    out.push_back(entry->snapshot());
  }
  // Latest start first, comparing the timestamps as text; equal ones keep the table's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const ProcessInfo& a, const ProcessInfo& b) { return a.started_at > b.started_at; });
  return out;
}

void ProcessSupervisor::stop_all(db::EngineDb& db, std::chrono::milliseconds grace) {
  // A stop waiting out a slow server's grace gives up its wait, so this one gets the lock.
  quitting_ = true;
  std::lock_guard<std::mutex> lock(mu_);
  // Once the lock is held no earlier stop is waiting, so the flag is lowered again and later stops
  // get their full grace.
  quitting_ = false;
  // All groups are asked at once, so the grace is spent once, not per process.
  for (auto& [id, entry] : entries_)
    if (!entry->reaped && entry->pid > 0) ::kill(-entry->pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    bool all = true;
    // exited() stands before `all`, so every child is polled and reaped in each round even after
    // one was found still running.
    for (auto& [id, entry] : entries_) all = entry->exited() && all;
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& [id, entry] : entries_) {
    // No further grace: this kills what is left of each group and reaps leaders that ignored
    // SIGTERM.
    entry->terminate(std::chrono::milliseconds(0));
    entry->info.status = "stopped";
    try {
      persist_stop(db, "stopped", entry->snapshot());
    } catch (...) {
      // The remaining servers are stopped regardless.
      log::ignored_failure("recording a stopped development server");
    }
  }
  entries_.clear();
}

void register_commands(ipc::Dispatcher& dispatcher, const ipc::AppState& state) {
  dispatcher.bind("start_dev_server", [&state](const ipc::Args& args) {
    auto& sessions = state.get<history::SessionStore>();
    // Comes before the manifest is read, so a folder that is refused is never looked into.
    std::string workspace = sessions.authorize_workspace(args.text("workspacePath"));
    auto command = dev_command(workspace);
    if (!command) throw Error("No dev/start script found in package.json");
    const auto& [program, argv] = *command;
    std::string line = program + " " + join_args(argv);
    // Logged before the start, so the approval is on record even when the program then fails to
    // start; the event further down is recorded only after success.
    sessions.log_permission("dev-server", "command", "approved", line, "started from UI");
    auto& db = state.get<db::EngineDb>();
    ProcessInfo info = state.get<ProcessSupervisor>().start(db, workspace, program, argv, std::nullopt);
    Json detail = Json::object();
    detail["processId"] = info.id;
    events::record(db, std::nullopt, std::nullopt, "process.started", "Started " + line, detail);
    return info.to_json();
  });
  dispatcher.bind("stop_process", [&state](const ipc::Args& args) {
    auto& db = state.get<db::EngineDb>();
    ProcessInfo info = state.get<ProcessSupervisor>().stop(db, args.text("id"));
    events::record(db, std::nullopt, std::nullopt, "process.stopped", "Stopped " + info.program, Json::object());
    return info.to_json();
  });
  // Takes no workspace argument: the answer covers the servers of all workspaces in this session.
  dispatcher.bind("list_processes", [&state](const ipc::Args&) {
    Json out = Json::array();
    for (const auto& p : state.get<ProcessSupervisor>().list(state.get<db::EngineDb>())) out.push_back(p.to_json());
    return out;
  });
}

}  // namespace bv::processes

#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "core/reaper.hpp"

extern char** environ;

namespace bv::process {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_errno(int err) { throw SpawnError(err, std::strerror(err)); }

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int read = -1, write = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
  void open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno);
    read = fds[0];
    write = fds[1];
  }
};

// The parent-death signal is sent when the *thread* that forked ends, not the process, and
// children are started from worker threads that come and go. So every fork happens on this
// one thread, which lives as long as the process.
class ForkThread {
public:
  // The thread of this process (a forked copy of the process has none: it makes its own).
  static ForkThread& instance() {
    static std::mutex mu;
    static ForkThread* current = nullptr;
    std::lock_guard<std::mutex> lock(mu);
    if (!current || current->owner_ != ::getpid()) current = new ForkThread();  // lives until exit
    return *current;
  }

  // Forks on the thread; the child runs `in_child`, which must not return. The child's pid,
  // or minus the system's error number.
  pid_t fork(const std::function<void()>& in_child) {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return job_ == nullptr; });
    Job job{&in_child};
    job_ = &job;
    wake_.notify_one();
    idle_.wait(lock, [&job] { return job.done; });
    return job.result;
  }

private:
  struct Job {
    const std::function<void()>* in_child;
    bool done = false;
    pid_t result = -1;
  };

  ForkThread() : owner_(::getpid()) {
    // The child's stack, below it a guard page; one start at a time uses it.
    void* at = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (at != MAP_FAILED) {
      ::mprotect(at, 4096, PROT_NONE);
      stack_top_ = static_cast<char*>(at) + kStackBytes;
    }
    std::thread([this] { loop(); }).detach();
  }

  static constexpr std::size_t kStackBytes = 256 * 1024;

  static int run_child(void* job) {
    (*static_cast<Job*>(job)->in_child)();  // does not return
    return 127;
  }

  // The child shares the memory until its exec, and this thread waits meanwhile (as
  // posix_spawn does it): copying a large process's page tables for every git took
  // milliseconds. The child makes only system calls, on a stack of its own, with every
  // signal blocked until it has reset their handlers.
  pid_t start(Job* job) {
    if (!stack_top_) return ::fork();
    return ::clone(run_child, stack_top_, CLONE_VM | CLONE_VFORK | SIGCHLD, job);
  }

  void loop() {
    // Signals for the process are handled on other threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return job_ != nullptr && !job_->done; });
      Job* job = job_;
      const pid_t pid = start(job);
      if (pid == 0) (*job->in_child)();  // fork's child; does not return
      job->result = pid < 0 ? -errno : pid;
      job->done = true;
      job_ = nullptr;
      idle_.notify_all();
    }
  }

  const pid_t owner_;
  char* stack_top_ = nullptr;
  std::mutex mu_;  // guards job_ and the job it points to
  std::condition_variable wake_, idle_;
  Job* job_ = nullptr;
};

// Everything the child needs, made before the fork: between fork and exec the child may only
// make system calls (another thread may have held the allocator's lock at the fork).
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // or null
  int std_fds[3];   // -1: /dev/null
  int* pass_fds;
  std::size_t pass_count;
  bool own_group;
  int death_signal;
  pid_t parent;
  int report;  // the write end of the pipe that carries the error number of a failed start
};

[[noreturn]] void become_child(ChildPlan& p) noexcept {
  auto fail = [&p](int err) {
    ssize_t ignored = ::write(p.report, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  };
  if (p.own_group && ::setpgid(0, 0) != 0) fail(errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ends with the program, however the program ends; if it already has, end now.
  if (::prctl(PR_SET_PDEATHSIG, p.death_signal) != 0) fail(errno);
  if (::getppid() != p.parent) ::_exit(127);

  // Every descriptor still to be placed moves above the places first, so no placing
  // overwrites one that is still needed.
  const int top = 3 + static_cast<int>(p.pass_count);
  auto lift = [&](int& fd) {
    if (fd < 0 || fd >= top) return;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, top);
    if (moved < 0) fail(errno);
    fd = moved;
  };
  lift(p.report);
  const bool err_is_out = p.std_fds[2] >= 0 && p.std_fds[2] == p.std_fds[1];
  for (int& fd : p.std_fds) lift(fd);
  if (err_is_out) p.std_fds[2] = p.std_fds[1];
  for (std::size_t i = 0; i < p.pass_count; ++i) lift(p.pass_fds[i]);
  auto place = [&](int from, int to) {
    if (from == to) {
      if (::fcntl(to, F_SETFD, 0) != 0) fail(errno);
    } else if (::dup2(from, to) < 0) {
      fail(errno);
    }
  };
  for (int target = 0; target < 3; ++target) {
    int from = p.std_fds[target];
    if (from < 0) {
      from = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (from < 0) fail(errno);
    }
    place(from, target);
  }
  for (std::size_t i = 0; i < p.pass_count; ++i) place(p.pass_fds[i], 3 + static_cast<int>(i));
  if (p.cwd && ::chdir(p.cwd) != 0) fail(errno);
  // Descriptors some library opened without close-on-exec do not reach the child either.
  if (p.report > top && ::close_range(static_cast<unsigned>(top), static_cast<unsigned>(p.report - 1), 0) != 0)
    fail(errno);
  if (::close_range(static_cast<unsigned>(p.report + 1), ~0U, 0) != 0) fail(errno);
  ::execve(p.program, p.argv, p.envp);
  fail(errno);
  ::_exit(127);
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

}  // namespace

ssize_t write_without_sigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, len);
  int saved = errno;
  if (n < 0 && saved == EPIPE) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

std::optional<std::filesystem::path> find_program(std::string_view program, std::string_view path) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) return std::filesystem::path(program);
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    std::string_view dir = path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / std::string(program);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

pid_t spawn(const Spawn& request) {
  for (int fd : request.pass_fds)
    if (fd < 10) throw_errno(EBADF);
  std::vector<std::string> args = request.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  char** env = environ;
  if (request.env) {
    env_copy = *request.env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  const std::string program = request.program.string();
  const std::string cwd = request.cwd ? request.cwd->string() : std::string();
  std::vector<int> pass = request.pass_fds;

  Pipe report;
  report.open();
  ChildPlan plan{};
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = env;
  plan.cwd = request.cwd ? cwd.c_str() : nullptr;
  plan.std_fds[0] = request.in;
  plan.std_fds[1] = request.out;
  plan.std_fds[2] = request.err;
  plan.pass_fds = pass.data();
  plan.pass_count = pass.size();
  plan.own_group = request.own_group;
  plan.death_signal = request.death_signal;
  plan.parent = ::getpid();
  plan.report = report.write;
  const std::function<void()> in_child = [&plan] { become_child(plan); };
  const pid_t pid = ForkThread::instance().fork(in_child);
  if (pid < 0) throw_errno(-pid);
  if (request.own_group) {
    // Its group exists before the reaper hears of it (the child makes it too, racing this).
    ::setpgid(pid, pid);
    reaper::record(reaper::Kind::Group, pid);
  }
  close_fd(report.write);
  // The report pipe closes at the exec; an error number on it means the start failed.
  int err = 0;
  ssize_t n;
  while ((n = ::read(report.read, &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw_errno(err);
  }
  return pid;
}

Child::Child(Command command) : cmd_(std::move(command)) {
  // The program is looked up in the PATH the child will have, not in ours.
  std::optional<std::string> path;
  if (cmd_.env) {
    for (const auto& entry : *cmd_.env)
      if (entry.rfind("PATH=", 0) == 0) {
        path = entry.substr(5);
        break;
      }
  } else if (const char* p = ::getenv("PATH")) {
    path = p;
  }
  // Without PATH, the same default the C library's exec*p functions use.
  auto resolved = find_program(cmd_.program, path.value_or("/bin:/usr/bin"));
  if (!resolved) throw_errno(ENOENT);

  for (int fd : cmd_.pass_fds)
    if (fd < 10) throw_errno(EBADF);

  Pipe in, out, err;
  if (cmd_.input) in.open();
  if (!cmd_.discard_output) out.open();
  if (!cmd_.merge_stderr && !cmd_.discard_output) err.open();

  Spawn plan;
  plan.program = *resolved;
  plan.argv.push_back(cmd_.program);
  plan.argv.insert(plan.argv.end(), cmd_.args.begin(), cmd_.args.end());
  plan.env = cmd_.env;
  plan.cwd = cmd_.cwd;
  plan.in = cmd_.input ? in.read : -1;
  if (!cmd_.discard_output) {
    plan.out = out.write;
    plan.err = cmd_.merge_stderr ? out.write : err.write;
  }
  plan.pass_fds = cmd_.pass_fds;
  plan.own_group = cmd_.own_group;
  plan.death_signal = cmd_.stop_signal;
  const pid_t pid = spawn(plan);
  pid_ = pid;
  started_ = Clock::now();
  pidfd_ = open_pidfd(pid);

  std::swap(in_fd_, in.write);
  std::swap(out_fd_, out.read);
  std::swap(err_fd_, err.read);
  if (in_fd_ >= 0) set_nonblocking(in_fd_);
  if (out_fd_ >= 0) set_nonblocking(out_fd_);
  if (err_fd_ >= 0) set_nonblocking(err_fd_);
}

Child::~Child() { release(); }

Child::Child(Child&& other) noexcept
    : cmd_(std::move(other.cmd_)),
      pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      in_fd_(std::exchange(other.in_fd_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      reaped_(other.reaped_),
      group_gone_(other.group_gone_),
      started_(other.started_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    cmd_ = std::move(other.cmd_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    in_fd_ = std::exchange(other.in_fd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    reaped_ = other.reaped_;
    group_gone_ = other.group_gone_;
    started_ = other.started_;
  }
  return *this;
}

void Child::kill(int signal) {
  if (pid_ <= 0) return;
  if (!cmd_.own_group) {
    if (!reaped_) ::kill(pid_, signal);
    return;
  }
  // Descendants may outlive the leader. While any member is left the id cannot be handed
  // out again; once the group is empty it can, so it is never signalled after that.
  if (group_gone_) return;
  if (::kill(-pid_, signal) != 0 && errno == ESRCH && reaped_) group_gone_ = true;
}

// The leader has just been reaped: an empty group is marked gone before its id can be reused.
void Child::note_reaped() noexcept {
  reaped_ = true;
  if (cmd_.own_group && ::kill(-pid_, 0) != 0 && errno == ESRCH) group_gone_ = true;
}

void Child::release() noexcept {
  if (pid_ > 0) {
    kill();
    if (!reaped_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
      }
      note_reaped();
    }
  }
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(pidfd_);
  pid_ = -1;
}

std::optional<Result> Child::wait_for_exit(std::chrono::milliseconds limit) {
  Result r;
  if (pid_ <= 0) return r;
  const auto deadline = Clock::now() + limit;
  // Reaped before (its status went to that wait): nothing to tell.
  while (!reaped_) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Error(std::strerror(errno));
    if (got == pid_) {
      note_reaped();
      close_fd(pidfd_);
      if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
      else if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
      return r;
    }
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long>(left, 1000)));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<long>(left, 20)) * 1000);
    }
  }
  return r;
}

Result Child::wait() {
  Result r;
  if (pid_ <= 0) return r;
  const std::string input = cmd_.input.value_or(std::string());
  size_t written = 0;
  if (in_fd_ >= 0 && input.empty()) close_fd(in_fd_);

  auto record = [&](int status) {
    note_reaped();
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    close_fd(pidfd_);
  };
  auto try_reap = [&] {
    if (reaped_) return;
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) record(status);
  };
  auto deliver = [&](Stream s, const char* data, size_t n) {
    if (cmd_.on_output) cmd_.on_output(s, std::string_view(data, n));
    else (s == Stream::Out ? r.out : r.err).append(data, n);
  };

  bool killed = false;
  std::optional<Clock::time_point> give_up, hard_stop;
  auto stop = [&](Clock::time_point now) {
    kill(cmd_.stop_signal);
    killed = true;
    if (cmd_.stop_signal != SIGKILL) hard_stop = now + std::chrono::milliseconds(500);
  };
  char buf[65536];
  for (;;) {
    try_reap();
    if (reaped_ && out_fd_ < 0 && err_fd_ < 0) break;

    const auto now = Clock::now();
    // The cancel (the caller's own, or the call's when the application quits) is looked at
    // first, so a stop and a time-out at the same wake count as a stop.
    if (!killed && cancel::requested(cmd_.cancel)) {
      r.cancelled = r.hit_cancel = true;
      stop(now);
    }
    if (!killed && cmd_.timeout && now - started_ >= *cmd_.timeout) {
      r.timed_out = r.hit_timeout = true;
      stop(now);
    }
    if (hard_stop && now >= *hard_stop) {
      kill();
      hard_stop.reset();
    }
    // After a kill, a descendant outside the group may still hold the pipes open.
    if (killed && !hard_stop && !give_up) give_up = now + std::chrono::milliseconds(500);
    if (give_up && reaped_ && now >= *give_up) break;

    pollfd fds[4];
    nfds_t nfds = 0;
    int out_i = -1, err_i = -1, in_i = -1, pid_i = -1;
    if (out_fd_ >= 0) { out_i = static_cast<int>(nfds); fds[nfds++] = {out_fd_, POLLIN, 0}; }
    if (err_fd_ >= 0) { err_i = static_cast<int>(nfds); fds[nfds++] = {err_fd_, POLLIN, 0}; }
    if (in_fd_ >= 0) { in_i = static_cast<int>(nfds); fds[nfds++] = {in_fd_, POLLOUT, 0}; }
    if (!reaped_ && pidfd_ >= 0) { pid_i = static_cast<int>(nfds); fds[nfds++] = {pidfd_, POLLIN, 0}; }

    long wait_ms = (cmd_.cancel || cancel::current() || killed) ? 100 : 1000;
    if (!reaped_ && pidfd_ < 0) wait_ms = 20;
    if (cmd_.timeout && !killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*cmd_.timeout - (now - started_)).count() + 1;
      wait_ms = std::max<long>(0, std::min<long>(wait_ms, left));
    }
    int ready = ::poll(fds, nfds, static_cast<int>(wait_ms));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, int& fd, Stream s) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) deliver(s, buf, static_cast<size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR)) close_fd(fd);
    };
    drain(out_i, out_fd_, Stream::Out);
    drain(err_i, err_fd_, Stream::Err);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      ssize_t n = write_without_sigpipe(in_fd_, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) close_fd(in_fd_);
    }
    (void)pid_i;
  }

  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  if (!reaped_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
    }
    record(status);
  }
  if (killed && r.exit_code && cmd_.stop_signal == SIGKILL) {
    // It finished on its own just as the limit ran out (a gentler stop signal can end it
    // with an exit code of its own choosing).
    r.timed_out = r.cancelled = false;
  }
  return r;
}

Result run(Command command) {
  Child child(std::move(command));
  return child.wait();
}

}  // namespace bv::process

#include "support/test_support.hpp"

#include "core/error.hpp"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <system_error>

extern char** environ;

namespace bv::test {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
  std::string tmpl = (base / "bv-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& rel, const std::string& content) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
  return p;
}

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string s;
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1 || ::read(fd, &c, 1) != 1) return "";
    if (c == '\n') return s;
    s += c;
  }
}

bool drop_file_override_for_this_thread() {
  if (::geteuid() != 0) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

LineChild::LineChild(std::vector<std::string> argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv.at(0).c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  from_ = out[0];
  if (rc != 0) {
    ::close(from_);
    throw std::runtime_error("spawn " + argv[0]);
  }
  pid_ = pid;
}

LineChild::~LineChild() {
  kill();
  wait();
  ::close(from_);
}

void LineChild::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

int LineChild::wait() {
  if (pid_ > 0) {
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
  }
  return status_;
}

std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool ended(int pid) {
  // A zombie still answers kill(0); its state in /proc tells it apart.
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool ended_within(int pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ended(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return ended(pid);
}

std::vector<int> live_processes_with(const std::string& needle) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read so that a process ending meanwhile reads as empty rather than throwing.
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    if (read_file(entry.path() / "cmdline").find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

RaceCount race(int threads, const std::function<void()>& attempt, const std::string& refusal) {
  std::atomic<int> wins{0}, refused{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i)
    running.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      try {
        attempt();
        ++wins;
      } catch (const Error& e) {
        if (e.what() == refusal) ++refused;
      }
    });
  go = true;
  for (auto& t : running) t.join();
  return {wins.load(), refused.load()};
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

std::string tiny_png() {
  static const char kBytes[] =
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x01"
      "\x08\x02\x00\x00\x00\x7b\x40\xe8\xdd\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\x10\x50\x30\x00"
      "\x22\x00\x02\x67\x00\xc1\x93\x44\x0e\x61\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
  return std::string(kBytes, sizeof kBytes - 1);
}

std::string tiny_jpeg() {
  static const char kBytes[] =
      "\xff\xd8\xff\xe0\x00\x10\x4a\x46\x49\x46\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xdb\x00\x43"
      "\x00\x10\x0b\x0c\x0e\x0c\x0a\x10\x0e\x0d\x0e\x12\x11\x10\x13\x18\x28\x1a\x18\x16\x16\x18\x31\x23"
      "\x25\x1d\x28\x3a\x33\x3d\x3c\x39\x33\x38\x37\x40\x48\x5c\x4e\x40\x44\x57\x45\x37\x38\x50\x6d\x51"
      "\x57\x5f\x62\x67\x68\x67\x3e\x4d\x71\x79\x70\x64\x78\x5c\x65\x67\x63\xff\xdb\x00\x43\x01\x11\x12"
      "\x12\x18\x15\x18\x2f\x1a\x1a\x2f\x63\x42\x38\x42\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63"
      "\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63"
      "\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\xff\xc0\x00\x11\x08\x00\x01\x00\x02\x03"
      "\x01\x22\x00\x02\x11\x01\x03\x11\x01\xff\xc4\x00\x15\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x05\xff\xc4\x00\x14\x10\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\xff\xc4\x00\x15\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x05\x06\xff\xc4\x00\x14\x11\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\xff\xda\x00\x0c\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00\x8a\x00\xb5\xe3\xff\xd9";
  return std::string(kBytes, sizeof kBytes - 1);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_, old_->c_str(), 1);
  else ::unsetenv(name_);
}

namespace {

process::Result git_in(const std::filesystem::path& dir, const std::filesystem::path& home,
                       std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = "git";
  cmd.args = std::move(args);
  cmd.cwd = dir;
  cmd.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home.string()};
  return process::run(std::move(cmd));
}

}  // namespace

HostileGitRepo::HostileGitRepo(const std::string& config) {
  const auto ws = workspace();
  std::filesystem::create_directories(ws);
  auto script = [&](const std::string& name) {
    auto path = tmp_.write(name + ".sh", "#!/bin/sh\ntouch '" + (tmp_ / (name + "-ran")).string() + "'\nexit 0\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  const std::string settings =
      "[core]\n\tfsmonitor = " + script("monitor") + "\n[diff]\n\texternal = " + script("diff") + "\n";
  // Set up with a HOME that has no configuration, so nothing runs yet.
  auto setup = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"-c", "user.name=Test", "-c", "user.email=test@example.com",
                                    "-c", "commit.gpgsign=false", "-c", "core.fsmonitor=false"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = git_in(ws, tmp_.path(), std::move(all));
    if (!r.success()) throw std::runtime_error("git failed: " + r.err);
  };
  setup({"init", "-q", "-b", "main"});
  tmp_.write("ws/a.txt", "one\n");
  if (config != ".git/config") tmp_.write("ws/" + config, settings);
  setup({"add", "-A"});
  setup({"commit", "-q", "-m", "first"});
  if (config == ".git/config") {
    std::ofstream out(ws / ".git/config", std::ios::app);
    out << settings;
  }
  tmp_.write("ws/a.txt", "one\nchanged\n");
}

bool HostileGitRepo::ran(Program program) const {
  return std::filesystem::exists(tmp_ / (program == Program::Monitor ? "monitor-ran" : "diff-ran"));
}

void HostileGitRepo::forget_runs() const {
  std::filesystem::remove(tmp_ / "monitor-ran");
  std::filesystem::remove(tmp_ / "diff-ran");
}

process::Result HostileGitRepo::plain_git(std::vector<std::string> args) const {
  return git_in(workspace(), workspace(), std::move(args));
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

void make_fifo(const std::filesystem::path& p) {
  if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + p.string());
}

bool returns_within(std::chrono::milliseconds limit, const std::function<void()>& f,
                    const std::vector<std::filesystem::path>& fifos) {
  auto done = std::async(std::launch::async, [&] {
    try {
      f();
    } catch (...) {
    }
  });
  if (done.wait_for(limit) == std::future_status::ready) return true;
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    for (const auto& p : fifos) {
      for (int flags : {O_WRONLY, O_RDONLY}) {
        int fd = ::open(p.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  return false;
}

bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

namespace {
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}
}  // namespace

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    a.sin_port = 0;
  ::close(fd);
  return ntohs(a.sin_port);
}

bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace bv::test

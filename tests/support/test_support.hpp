#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"

namespace bv::test {

// A private temporary folder removed when the object goes away.
class TempDir {
public:
  TempDir();
  // Under another base folder (for example a memory file system for crash loops).
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
  // Writes a file (creating parent folders) and returns its path.
  std::filesystem::path write(const std::string& rel, const std::string& content) const;

private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);

// What a shell command writes to its standard output.
std::string output_of(const std::string& command);

// The next line read from `fd` (without its newline), or "" at the end or when nothing
// arrives within `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit);

// A helper program run with its standard output on a pipe, read a line at a time; killed
// and reaped when the object goes away.
class LineChild {
public:
  explicit LineChild(std::vector<std::string> argv);
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;
  // The next line, or "" at the end or after `limit`.
  std::string line(std::chrono::milliseconds limit = std::chrono::seconds(30)) { return read_line(from_, limit); }
  // SIGKILL, only while the child runs (a pid of -1 would signal every process of the user).
  void kill();
  // Reaps the child once; its wait status.
  int wait();

private:
  int pid_ = -1;
  int from_ = -1;
  int status_ = 0;
};

// Drops the calling thread's power to bypass file permissions (capabilities are per thread
// on Linux), so a mode-000 file or a read-only folder holds for root too; false when it cannot.
bool drop_file_override_for_this_thread();

// The lines of a text file (none when it cannot be read).
std::vector<std::string> read_lines(const std::filesystem::path& file);

// Ended: gone, or a zombie its parent has not collected yet.
bool ended(int pid);
// Waits up to `limit` for `pid` to end; true when it has.
bool ended_within(int pid, std::chrono::milliseconds limit);

// Polls `done` every 20 ms until it holds or `limit` passes; whether it held.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago (0 when none was found).
int free_port();
// Whether something accepts connections on 127.0.0.1:`port`.
bool listening(int port);

// Live processes (zombies aside) whose command line holds `needle`.
std::vector<int> live_processes_with(const std::string& needle);

// `threads` threads call `attempt` at once; how many returned, and how many threw
// bv::Error with exactly `refusal`.
struct RaceCount {
  int wins = 0;
  int refused = 0;
};
RaceCount race(int threads, const std::function<void()>& attempt, const std::string& refusal);

// `unit` written `n` times.
std::string repeat(std::string_view unit, std::size_t n);

// Real images of 2 × 1 pixels, whole files: images are measured by their decoder before
// they go to a model, so a signature with anything after it no longer passes.
std::string tiny_png();
std::string tiny_jpeg();

// Sets an environment variable for one scope and restores the earlier value.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  const char* name_;
  std::optional<std::string> old_;
};

// A repository on branch main with one changed, committed file, whose own files would make
// git run programs: the configuration file at `config` (relative to the workspace:
// ".gitconfig" or ".config/git/config", read as the user's own when HOME is the workspace;
// ".git/config", the repository's) names one script as the file-system monitor (run by
// status) and another as the external diff (run by diff). Each leaves its own marker
// outside the workspace.
class HostileGitRepo {
public:
  enum class Program { Monitor, ExternalDiff };
  explicit HostileGitRepo(const std::string& config);
  std::filesystem::path workspace() const { return tmp_ / "ws"; }
  bool ran(Program program) const;
  bool ran_any() const { return ran(Program::Monitor) || ran(Program::ExternalDiff); }
  void forget_runs() const;
  // Git as a command would start it with HOME set to the workspace and none of the
  // system's own settings: shows that the repository is armed.
  process::Result plain_git(std::vector<std::string> args) const;

private:
  TempDir tmp_;
};

// The sentence of the bv::Error that `f` throws, or "<no error>" when it returns.
std::string error_of(const std::function<void()>& f);

// Creates a FIFO (named pipe) at `p`.
void make_fifo(const std::filesystem::path& p);

// Runs `f` on its own thread and tells whether it returned within `limit`. When it did
// not, every FIFO in `fifos` gets a writer and a reader for a moment, so a call blocked on
// one ends and the thread can be joined.
bool returns_within(std::chrono::milliseconds limit, const std::function<void()>& f,
                    const std::vector<std::filesystem::path>& fifos = {});

}  // namespace bv::test

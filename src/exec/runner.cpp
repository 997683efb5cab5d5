#include "exec/runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/environment.hpp"
#include "core/error.hpp"
#include "core/git_env.hpp"
#include "core/file_descriptor.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "exec/git_programs.hpp"

namespace bv::permissions {
namespace fs = std::filesystem;

namespace {

std::string join(const fs::path& base, std::string_view rel) { return (base / rel).string(); }

// How deep the removal of the old home folders goes; what a command nested deeper stays.
constexpr int kHomesDepth = 64;

// Length of the sequence a lead byte starts, or 0 for a byte that starts none.
size_t sequence_length(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// The capture only ever holds valid UTF-8 (it decodes first), so characters can be
// counted and skipped by their lead bytes without decoding them again.
std::size_t count_chars(std::string_view valid) {
  std::size_t n = 0;
  for (unsigned char c : valid) n += (c & 0xC0) != 0x80;
  return n;
}

std::size_t skip_chars(std::string_view valid, std::size_t n) {
  std::size_t i = 0;
  while (i < valid.size()) {
    if ((static_cast<unsigned char>(valid[i]) & 0xC0) != 0x80) {
      if (n == 0) return i;
      --n;
    }
    ++i;
  }
  return i;
}

bool all_ascii(std::string_view bytes) {
  for (unsigned char c : bytes)
    if (c & 0x80) return false;
  return true;
}

fs::path resolved_or_lexical(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  return ec ? path.lexically_normal() : real;
}

// Removes everything below the open folder `dir`, never following a link: each entry is
// opened relative to its folder with O_NOFOLLOW. Nesting deeper than `depth` is left.
bool remove_below(int dir, int depth) {
  DIR* listing = ::fdopendir(::dup(dir));
  if (!listing) return false;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(listing);
  bool all = true;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (st.st_uid != ::geteuid() || depth == 0) {
        all = false;
        continue;
      }
      FileDescriptor sub{::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
      // A command may have taken the permissions away from a folder of its own.
      if (!sub && errno == EACCES && ::fchmodat(dir, name.c_str(), 0700, 0) == 0)
        sub = FileDescriptor{::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
      if (!sub || !remove_below(sub.get(), depth - 1) || ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) all = false;
    } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
      all = false;
    }
  }
  return all;
}

}  // namespace

HostEnv HostEnv::current() {
  HostEnv h;
  h.home = environment::variable("HOME");
  h.path = environment::variable("PATH");
  h.lang = environment::variable("LANG");
  h.cargo_home = environment::variable("CARGO_HOME");
  h.rustup_home = environment::variable("RUSTUP_HOME");
  h.xdg_config_home = environment::variable("XDG_CONFIG_HOME");
  return h;
}

std::vector<std::string> restricted_environment(const HostEnv& host) {
  // Only an absolute HOME names a folder: a relative one would resolve inside the workspace.
  const bool has_home = host.home && host.home->starts_with('/');
  std::vector<std::string> env;
  env.push_back("PATH=" + std::string(kFixedPath));
  if (has_home) env.push_back("HOME=" + *host.home);
  env.push_back("CI=1");
  env.push_back("NO_COLOR=1");
  env.push_back("FORCE_COLOR=0");
  if (host.lang) env.push_back("LANG=" + *host.lang);
  // From the application's own HOME, never the workspace's.
  auto with_git = [&](std::vector<std::string> e) {
    return git_env::with_variables(std::move(e), git_env::Host{host.home, host.xdg_config_home});
  };
  if (!has_home) return with_git(std::move(env));

  const fs::path real_home(*host.home);
  const std::string cargo_home = host.cargo_home ? *host.cargo_home : join(real_home, ".cargo");
  const std::string rustup_home = host.rustup_home ? *host.rustup_home : join(real_home, ".rustup");

  std::vector<std::string> dirs;
  dirs.push_back(join(cargo_home, "bin"));
  for (const char* rel : {".volta/bin", ".bun/bin", ".local/bin", "go/bin"}) dirs.push_back(join(real_home, rel));
  if (host.path) {
    std::string_view p = *host.path;
    size_t i = 0;
    for (;;) {
      size_t j = p.find(':', i);
      std::string_view entry = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
      if (!entry.empty() && entry.front() == '/') dirs.emplace_back(entry);
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  }
  {
    std::string_view tail = kFixedPath;
    size_t i = 0;
    for (;;) {
      size_t j = tail.find(':', i);
      dirs.emplace_back(tail.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  }

  // Only a neighbour that repeats the entry before it goes; repeats further apart stay.
  std::string joined;
  const std::string* previous = nullptr;
  for (const auto& d : dirs) {
    if (previous && paths::same_path(fs::path(*previous), fs::path(d))) continue;
    previous = &d;
    if (d.find(':') != std::string::npos) throw Error("path segment contains separator `:`");
    if (!joined.empty()) joined += ':';
    joined += d;
  }
  env[0] = "PATH=" + joined;
  env.push_back("CARGO_HOME=" + cargo_home);
  env.push_back("RUSTUP_HOME=" + rustup_home);
  env.push_back("npm_config_cache=" + join(real_home, ".npm"));
  return with_git(std::move(env));
}

std::vector<std::string> command_environment(const fs::path& workspace) {
  const HostEnv host = HostEnv::current();
  if (host.home && host.home->starts_with('/')) {
    const fs::path folder = resolved_or_lexical(workspace);
    if (paths::lies_within(folder, resolved_or_lexical(*host.home)))
      throw Error("Commands are not run in " + utf8::path_text(folder) +
                  ": it holds your home folder, so files written there would configure them. Open a project "
                  "folder inside it instead");
  }
  return restricted_environment(host);
}

void apply_restricted_environment(process::Command& command, const fs::path& workspace) {
  command.env = command_environment(workspace);
}

void remove_command_homes(const fs::path& data_dir) {
  FileDescriptor data{::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!data) return;
  struct stat st {};
  if (::fstatat(data.get(), "homes", &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(data.get(), "homes", 0);
    return;
  }
  if (st.st_uid != ::geteuid()) return;
  FileDescriptor homes{::openat(data.get(), "homes", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (homes && remove_below(homes.get(), kHomesDepth)) ::unlinkat(data.get(), "homes", AT_REMOVEDIR);
}

// ---- Output capture ----

namespace {

// How far a cut moves to land on a line end.
constexpr std::size_t kLineEndReach = 2000;

// What is kept on either side of a cut, joined by the marker. The cut moves to a line end
// nearby, so no line shows half of itself beside the marker.
std::string joined_at_cut(std::string_view head, std::string_view tail) {
  if (const auto end = head.rfind('\n'); end != std::string_view::npos && end > 0 && head.size() - end <= kLineEndReach)
    head = head.substr(0, end);
  if (const auto start = tail.find('\n'); start != std::string_view::npos && start < kLineEndReach && start + 1 < tail.size())
    tail.remove_prefix(start + 1);
  std::string out;
  out.reserve(head.size() + kTruncationMarker.size() + tail.size());
  out.append(head).append(kTruncationMarker).append(tail);
  return out;
}

}  // namespace

std::string limit_output(std::string_view decoded) {
  if (decoded.size() <= kOutputLimitBytes) return std::string(decoded);
  const size_t chars = utf8::char_count(decoded);
  // Fewer characters than head and tail together: kept whole, so no stretch appears twice.
  if (chars < kHeadChars + kTailChars) return std::string(decoded);
  std::string_view head = utf8::take_chars(decoded, kHeadChars);
  size_t skip = chars - kTailChars;
  std::string_view rest = decoded;
  rest.remove_prefix(utf8::take_chars(decoded, skip).size());
  return joined_at_cut(head, rest);
}

void OutputCapture::feed(std::string_view bytes) {
  std::string chunk;
  std::string_view data = bytes;
  if (!pending_.empty()) {
    chunk = std::move(pending_);
    pending_.clear();
    chunk.append(bytes);
    data = chunk;
  }
  // Hold back a character cut at the end of the chunk. The last byte that is not a
  // continuation byte starts a sequence that no earlier byte can extend, so decoding the
  // rest now gives what decoding the whole stream would.
  size_t keep = data.size();
  for (size_t back = 1; back <= 4 && back <= data.size(); ++back) {
    unsigned char b = static_cast<unsigned char>(data[data.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    size_t need = sequence_length(b);
    if (need > back) keep = data.size() - back;
    break;
  }
  pending_.assign(data.substr(keep));
  if (keep == 0) return;
  std::string_view ready = data.substr(0, keep);
  if (all_ascii(ready)) append_text(ready);
  else append_text(utf8::lossy(ready));
}

void OutputCapture::append_text(std::string_view text) {
  if (!limited_) {
    whole_.append(text);
    whole_chars_ += count_chars(text);
    if (whole_.size() <= kOutputLimitBytes || whole_chars_ < kHeadChars + kTailChars) return;
    // Past both limits for good: from here on only the head and the last characters matter.
    limited_ = true;
    head_.assign(std::string_view(whole_).substr(0, skip_chars(whole_, kHeadChars)));
    tail_.assign(std::string_view(whole_).substr(head_.size()));
    tail_chars_ = whole_chars_ - kHeadChars;
    whole_.clear();
    whole_.shrink_to_fit();
    trim_tail();
    return;
  }
  tail_.append(text);
  tail_chars_ += count_chars(text);
  if (tail_chars_ > 2 * kTailChars) trim_tail();
}

void OutputCapture::trim_tail() {
  if (tail_chars_ <= kTailChars) return;
  size_t drop = skip_chars(tail_, tail_chars_ - kTailChars);
  tail_.erase(0, drop);
  tail_chars_ = kTailChars;
}

std::string OutputCapture::finish() {
  if (!pending_.empty()) {
    std::string rest = std::move(pending_);
    pending_.clear();
    append_text(utf8::lossy(rest));
  }
  if (!limited_) return std::move(whole_);
  trim_tail();
  return joined_at_cut(head_, tail_);
}

// ---- Outcome ----

std::string ProcessOutcome::evidence() const {
  std::string text = "Exit code: " + std::to_string(exit_code) + "\n";
  text += stdout_text;
  text += stderr_text;
  if (text.size() <= kEvidenceLimitBytes) return text;
  // The last lines usually hold the error, so the cut goes in the middle and says so there.
  const std::size_t room = kEvidenceLimitBytes - kTruncationMarker.size();
  std::string_view head = utf8::truncate_bytes(text, room / 4);
  std::size_t from = text.size() - (room - head.size());
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return joined_at_cut(head, std::string_view(text).substr(from));
}

Json ProcessOutcome::to_json() const {
  Json j = Json::object();
  j["program"] = program;
  j["args"] = args;
  j["cwd"] = cwd;
  j["stdout"] = stdout_text;
  j["stderr"] = stderr_text;
  j["duration_ms"] = duration_ms;
  j["exit_code"] = exit_code;
  j["timed_out"] = timed_out;
  return j;
}

// ---- Running ----

ProcessOutcome run_process(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
                           std::chrono::milliseconds timeout, const CancelToken* cancel,
                           const std::vector<std::string>& overlay) {
  std::error_code ec;
  if (!fs::is_directory(cwd, ec)) throw Error("Workspace no longer exists");

  OutputCapture out, err;
  process::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.cwd = cwd;
  cmd.own_group = true;
  // A limit too large for the clock means no deadline.
  if (timeout < std::chrono::hours(24 * 365 * 100)) cmd.timeout = timeout;
  cmd.cancel = cancel;
  cmd.on_output = [&](process::Stream s, std::string_view bytes) { (s == process::Stream::Out ? out : err).feed(bytes); };
  apply_restricted_environment(cmd, cwd);
  for (const auto& entry : overlay) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('=') + 1);
    std::erase_if(*cmd.env, [&](const std::string& e) { return e.starts_with(name); });
    cmd.env->push_back(entry);
  }

  const auto start = std::chrono::steady_clock::now();
  std::optional<process::Child> child;
  try {
    // Read-only git runs unasked, so it must start nothing the repository names.
    if (is_read_only_git(program, args)) confine_read_only_git(cmd);
    child.emplace(std::move(cmd));
  } catch (const process::SpawnError& e) {
    throw Error("Could not start " + program + ": " + e.what());
  } catch (const Error&) {
    if (cancel && cancel->cancelled()) throw Error("Command stopped by user");
    throw;
  }
  // Dropping the handle on any exit path kills the group and reaps the child.
  process::Result r = child->wait();
  child.reset();

  ProcessOutcome o;
  o.program = program;
  o.args = args;
  o.cwd = utf8::path_text(cwd);
  auto elapsed = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  if (r.hit_cancel || (cancel && cancel->cancelled() && r.hit_timeout)) throw Error("Command stopped by user");
  if (r.hit_timeout) {
    o.stderr_text = "Command exceeded " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                    " seconds and was stopped";
    o.exit_code = -1;
    o.timed_out = true;
    o.duration_ms = elapsed();
    return o;
  }
  o.stdout_text = out.finish();
  o.stderr_text = err.finish();
  o.exit_code = r.exit_code ? *r.exit_code : -1;
  o.duration_ms = elapsed();
  return o;
}

}  // namespace bv::permissions

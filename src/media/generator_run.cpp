// Finding the generator and the installer, running them, and reading their output.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/error.hpp"
#include "core/process.hpp"
#include "core/redact.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "media/image_gen.hpp"

// POSIX leaves this declaration to the program. The array ends with a null pointer, which
// child_environment() relies on.
extern char** environ;

namespace bv::image_gen {

namespace {

constexpr std::size_t kLineChars = 200;
// Must not exceed OutputTail::kLines, since the tail holds no more than that.
constexpr std::size_t kErrorLines = 6;

// Matches an escape, "[", parameters and a closing letter, so "\x1b[1;32mok\x1b[0m" becomes "ok".
// Compiled once, on first use.
const regex::Regex& escape_sequence() {
  static const regex::Regex re = regex::must_compile(R"(\x1b\[[0-9;?]*[A-Za-z])", "escape pattern");
  return re;
}

// The bracket after the numbers is what marks a progress bar: "3/9 [00:12" matches, while a bare
// "1/2" in a path or a sentence does not.
const regex::Regex& counter_pattern() {
  static const regex::Regex re = regex::must_compile(R"((\d+)/(\d+)\s*\[)", "counter pattern");
  return re;
}

// Empty text, a non-digit or a value above 32 bits gives nothing: 4294967295 passes, 4294967296
// does not.
std::optional<std::uint32_t> to_u32(std::string_view digits) {
  std::uint64_t value = 0;
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value is below 2^32 before the next multiplication and the
    // 64-bit sum cannot wrap, however long the digits are.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The parent's environment with the child's PATH and the two fixed variables in place.
std::vector<std::string> child_environment(const std::vector<std::filesystem::path>& dirs) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // The inherited entries are left out before the new ones are added, as a name listed twice
    // would leave it to the child which one counts. The "=" belongs to the test, so longer names
    // that begin alike are kept.
    if (entry.starts_with("PATH=") || entry.starts_with("PYTHONUNBUFFERED=") ||
        entry.starts_with("HF_HUB_DISABLE_TELEMETRY="))
      continue;
    env.emplace_back(entry);
  }
  env.push_back("PATH=" + child_path_env(dirs));
  // Python buffers its output when it goes to a pipe; without this, progress would arrive late and
  // in blocks.
  env.emplace_back("PYTHONUNBUFFERED=1");
  env.emplace_back("HF_HUB_DISABLE_TELEMETRY=1");
  return env;
}

}  // namespace

// The order is the precedence, as find_in() takes the first hit: the fixed folders win over the
// entries of PATH. Either argument may be null.
std::vector<std::filesystem::path> search_dirs(const char* home, const char* path) {
  std::vector<std::filesystem::path> dirs;
  if (home) {
    dirs.push_back(std::filesystem::path(home) / ".local/bin");
    dirs.push_back(std::filesystem::path(home) / ".cargo/bin");
  }
  dirs.emplace_back("/opt/homebrew/bin");
  dirs.emplace_back("/usr/local/bin");
  if (path) {
    std::string_view rest(path);
    for (;;) {
      auto colon = rest.find(':');
      // Without a further colon the length is npos, which takes the whole rest, so the last entry
      // is added before the loop ends. Empty entries are kept: "/a::/b" gives "/a", "" and "/b".
      dirs.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return dirs;
}

std::vector<std::filesystem::path> search_dirs() { return search_dirs(std::getenv("HOME"), std::getenv("PATH")); }

std::optional<std::filesystem::path> find_in(const std::vector<std::filesystem::path>& dirs, std::string_view name) {
  for (const auto& dir : dirs) {
    auto candidate = dir / std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    // Any one of the three execute bits is enough. Whether this user may really run the file shows
    // only at the start, in run_streaming().
    if (S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return candidate;
  }
  return std::nullopt;
}

std::string child_path_env(const std::vector<std::filesystem::path>& dirs) {
  std::string out;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const std::string& dir = dirs[i].native();
    if (dir.find(':') != std::string::npos) return {};
    if (i > 0) out += ':';
    out += dir;
  }
  return out;
}

std::vector<std::string> generation_args(std::string_view prompt, Aspect aspect, std::uint64_t seed,
                                         const std::filesystem::path& output, bool low_ram) {
  std::vector<std::string> args = {
      "--model",  std::string(kModelRepo),           "--prompt", std::string(prompt),
      "--width",  std::to_string(aspect.width()),    "--height", std::to_string(aspect.height()),
      "--steps",  std::to_string(kSteps),            "--seed",   std::to_string(seed),
      "--output", utf8::lossy(output.native()),
  };
  // A flag without a value, so it is added only when wanted.
  if (low_ram) args.emplace_back("--low-ram");
  return args;
}

std::string clean_line(std::string_view raw) {
  // Most lines carry no escape at all; the pattern need not run over them.
  std::string text = raw.find('\x1b') == std::string_view::npos ? std::string(raw) : escape_sequence().replaced(raw, "");
  // Redacted after the escapes are gone and before the cut: a colour code inside a secret, or a
  // cut at character 200, could leave a piece the redactor no longer recognises.
  std::string redacted = redact::redact(text::trim(text));
  return std::string(utf8::take_chars(redacted, kLineChars));
}

std::optional<Counter> parse_progress(std::string_view line) {
  std::optional<regex::Match> last;
  // Each match overwrites the one before, so a line that holds "1/9 [" and then "2/9 [" reports
  // the newer state, 2 of 9.
  counter_pattern().for_each(line, [&](const regex::Match& m) { last = m; });
  if (!last) return std::nullopt;
  auto step = to_u32(last->group(1));
  auto total = to_u32(last->group(2));
  // Only the total is bounded; the step is not compared with it.
  if (!step || !total || *total < 1 || *total > 1000) return std::nullopt;
  return Counter{*step, *total};
}

void OutputTail::push(const std::string& line) {
  lines_.push_back(line);
  while (lines_.size() > kLines) lines_.pop_front();
}

std::vector<std::string> OutputTail::last(std::size_t n) const {
  // With 12 lines held and n = 6 the oldest 6 are skipped; with 3 held none are, and the
  // subtraction cannot wrap.
  std::size_t skip = lines_.size() > n ? lines_.size() - n : 0;
  return {lines_.begin() + static_cast<std::ptrdiff_t>(skip), lines_.end()};
}

// Chunks may end anywhere: an unfinished line waits in line_ until a later call brings its end, or
// finish() does.
void LineSplitter::feed(std::string_view bytes) {
  // Runs of ordinary bytes are appended at once: redrawn bars arrive by the megabyte.
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", i);
    std::string_view run = bytes.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    // Once the line is full the rest of it is dropped, but the scan goes on to its line break, so
    // the next line starts clean.
    if (line_.size() < kLineBytes) line_.append(run.substr(0, kLineBytes - line_.size()));
    if (end == std::string_view::npos) break;
    emit();
    i = end + 1;
  }
}

void LineSplitter::finish() { emit(); }

void LineSplitter::emit() {
  // Also what makes "\r\n" one line break: the "\r" emits the line, and the "\n" then finds
  // nothing.
  if (line_.empty()) return;
  // Decoded only as a whole line, so a character split between two reads is joined again first.
  std::string cleaned = clean_line(utf8::lossy(line_));
  // Cleared before the early return below; otherwise a line that cleans to nothing would be glued
  // to the front of the next one.
  line_.clear();
  if (cleaned.empty()) return;
  tail_.push(cleaned);
  if (on_line_) on_line_(cleaned);
}

void pump_lines(int fd, OutputTail& tail, const LineHandler& on_line) {
  LineSplitter splitter(tail, on_line);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is neither the end nor an error, so it is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  splitter.finish();
}

void run_streaming(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::vector<std::filesystem::path>& dirs, std::chrono::milliseconds timeout,
                   const CancelToken* cancel, const LineHandler& on_line) {
  const auto started = std::chrono::steady_clock::now();
  // Once the run is being stopped its lines no longer reach the user.
  auto stopping = [&] { return cancel::requested(cancel) || std::chrono::steady_clock::now() - started > timeout; };
  // Shared by both streams, so an error message shows their lines in the order they were
  // completed.
  OutputTail tail;
  LineHandler deliver = [&](const std::string& line) {
    // Only the delivery stops; the splitters have already added the line to the tail.
    if (!stopping() && on_line) on_line(line);
  };
  // Each stream needs its own splitter, or half a line of one would be joined to half a line of
  // the other.
  LineSplitter out(tail, deliver);
  LineSplitter err(tail, deliver);

  process::Command cmd;
  cmd.program = program.native();
  cmd.args = args;
  cmd.env = child_environment(dirs);
  cmd.own_group = true;
  cmd.timeout = timeout;
  cmd.cancel = cancel;
  // Holds references to the local splitters, which is sound because the child is waited for inside
  // this function.
  cmd.on_output = [&](process::Stream s, std::string_view bytes) { (s == process::Stream::Out ? out : err).feed(bytes); };

  process::Result r;
  try {
    process::Child child(std::move(cmd));
    r = child.wait();
  } catch (const process::SpawnError& e) {
    throw Error("Could not start " + utf8::lossy(program.native()) + ": " + e.what());
  }
  // A child that still finished successfully counts as done even if a cancel or the limit came at
  // the last moment. When both were hit, the cancel is reported.
  if (r.hit_cancel && !r.success()) throw Error(std::string(kCanceled));
  if (r.hit_timeout && !r.success()) throw Error(std::string(kTimedOut));
  // Flushed before the result is judged, because the reason for a failure is often a last line
  // without a line break and must be in the tail for the message.
  out.finish();
  err.finish();
  if (r.success()) return;
  std::string message = "The image generator exited with an error:\n";
  auto lines = tail.last(kErrorLines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) message += '\n';
    message += lines[i];
  }
  throw Error(message);
}

}  // namespace bv::image_gen

#pragma once
// The restricted runner: one program with its arguments, started without a shell in a
// workspace folder, in its own process group, with no input, a cleared and rebuilt
// environment, bounded output capture, a time-out and a cancel token.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/json.hpp"
#include "core/process.hpp"

namespace bv::permissions {

// The fixed tail of the child's PATH (the Linux system folders).
inline constexpr std::string_view kFixedPath = "/usr/local/bin:/usr/bin:/bin";
inline constexpr std::size_t kOutputLimitBytes = 64000;
inline constexpr std::size_t kHeadChars = 16000;
inline constexpr std::size_t kTailChars = 44000;
inline constexpr std::string_view kTruncationMarker = "\n\u2026 output truncated \u2026\n";
inline constexpr std::size_t kEvidenceLimitBytes = 32000;

struct ProcessOutcome {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::string stdout_text;
  std::string stderr_text;
  std::uint64_t duration_ms = 0;
  std::int32_t exit_code = -1;
  bool timed_out = false;

  // "Exit code: {}\n", then stdout and stderr, within 32,000 bytes: a longer text keeps its
  // first quarter and its end with kTruncationMarker in between, cut as the capture cuts.
  std::string evidence() const;
  Json to_json() const;
};

// The application's own variables the restricted environment copies from.
struct HostEnv {
  std::optional<std::string> home, path, lang, cargo_home, rustup_home, xdg_config_home;
  // A relative or empty HOME is no home: it would resolve inside the workspace.
  static HostEnv current();
};

// The child's whole environment as "NAME=value" entries, in the order they are set. HOME is
// the user's real home (an absolute HOME of the application's; none without one), as in
// the user's terminal, so git, npm, pip and the rest read the user's own configuration
// and expand "~" to the user's folder. It ends with the variables every git the system
// starts gets (core/git_env.hpp), as the command may be git or run it. Throws bv::Error
// with the path-list sentence when a search folder contains ':'.
std::vector<std::string> restricted_environment(const HostEnv& host);

// restricted_environment with this process's variables, for a command run in
// `workspace`. The workspace is never HOME: a workspace that is the user's home folder,
// or holds it, would configure every command through files written there, so no command
// runs in one (bv::Error with a sentence).
std::vector<std::string> command_environment(const std::filesystem::path& workspace);

// Clears the command's environment and rebuilds it for `workspace` (command_environment).
void apply_restricted_environment(process::Command& command, const std::filesystem::path& workspace);

// Removes "homes" in the data folder, where earlier versions kept a home folder per
// workspace for the commands. Only that folder of the program's own goes: a link there is
// removed as a link, and nothing is followed out of it. Failures are left for the next start.
void remove_command_homes(const std::filesystem::path& data_dir);

// Streams bytes through a lossy UTF-8 decoder and keeps the whole text while it is small;
// once it is past both 64,000 bytes and 60,000 characters only a fixed head and a rolling
// tail are kept, so memory stays bounded and text() equals the rule applied to the whole.
// Where a line end lies near a cut, the cut moves to it, so no line shows only in part.
class OutputCapture {
public:
  void feed(std::string_view bytes);
  // The decoded, limited text. Call once, after the last feed.
  std::string finish();
  // Bytes held right now (for the bounded-memory checks).
  std::size_t retained_bytes() const { return whole_.size() + tail_.size() + head_.size() + pending_.size(); }

private:
  void append_text(std::string_view text);
  void trim_tail();

  std::string pending_;  // an incomplete character at the end of the last chunk
  std::string whole_;
  std::size_t whole_chars_ = 0;
  bool limited_ = false;
  std::string head_;
  std::string tail_;
  std::size_t tail_chars_ = 0;
};

// The output rule on a whole decoded text (what OutputCapture yields for the same bytes).
std::string limit_output(std::string_view decoded);

// Runs the command and waits for it, its standard output and its standard error. A
// time-out is an outcome; a cancel, a missing folder and a start failure throw bv::Error.
// Read-only git runs confined (exec/git_programs.hpp); a repository configuration it cannot
// read throws git's text. `overlay` ("NAME=value" entries) is set on top of the restricted
// environment, replacing a variable of the same name.
ProcessOutcome run_process(const std::string& program, const std::vector<std::string>& args,
                           const std::filesystem::path& cwd, std::chrono::milliseconds timeout,
                           const CancelToken* cancel, const std::vector<std::string>& overlay = {});

}  // namespace bv::permissions

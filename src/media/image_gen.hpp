#pragma once
// Image generation through the external text-to-image command: aspect presets, the prompt
// writer's plan, finding and running the generator (and its installer) with its output
// read line by line into progress, the generator's status, and one generation.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/json.hpp"

namespace bv::image_gen {

inline constexpr std::string_view kGeneratorCommand = "mflux-generate-z-image-turbo";
inline constexpr std::string_view kInstallerCommand = "uv";
// The 4-bit Z-Image Turbo weights the generator downloads on first use; passed with
// --model and written into the marks, the sidecar and the status.
inline constexpr std::string_view kModelRepo = "filipstrand/Z-Image-Turbo-mflux-4bit";
inline constexpr double kModelDownloadGb = 5.9;
inline constexpr std::uint32_t kSteps = 9;
inline constexpr std::size_t kMaxPromptChars = 2000;
inline constexpr std::chrono::milliseconds kGenerateTimeout{1800 * 1000};
inline constexpr std::chrono::milliseconds kInstallTimeout{1200 * 1000};

inline constexpr std::string_view kCanceled = "Image generation canceled";
inline constexpr std::string_view kTimedOut = "Image generation timed out";
inline constexpr std::string_view kNotInstalled =
    "The image generator is not installed. Open Settings \u203a Models \u203a Images and choose Install.";

// ---------------------------------------------------------------------------
// Aspect presets.

class Aspect {
public:
  enum Kind { Square, Landscape, Portrait, Wide, Tall };
  constexpr Aspect(Kind kind = Square) : kind_(kind) {}

  // Reads a user's, the agent's or a model's choice ("16:9", " Portrait ", "banner");
  // anything it does not know is square. Never fails.
  static Aspect parse(std::string_view text);

  Kind kind() const { return kind_; }
  std::string_view name() const;  // "square", "landscape", ...
  std::uint32_t width() const;
  std::uint32_t height() const;
  bool operator==(const Aspect&) const = default;

private:
  Kind kind_;
};

// The prompt writer's reading of a request.
struct PromptPlan {
  std::string prompt;
  std::string title;
  Aspect aspect;
  std::optional<std::string> refusal;  // present: the writer refused, with its reason
};

// The plan without the writer: the request itself, its first five words as the title.
PromptPlan default_plan(std::string_view trimmed_request);

// Reads the writer's reply: the JSON object from its first "{" to its last "}", with prose
// around it allowed; a reply that does not read gives the default plan. Never fails.
PromptPlan parse_prompt_plan(std::string_view reply, std::string_view trimmed_request);

// ---------------------------------------------------------------------------
// Finding and running the generator and the installer.

// Where the generator and uv are looked for, and the children's PATH: ~/.local/bin,
// ~/.cargo/bin (when HOME is set), /opt/homebrew/bin, /usr/local/bin, then PATH's entries.
std::vector<std::filesystem::path> search_dirs();
std::vector<std::filesystem::path> search_dirs(const char* home, const char* path);

// The first executable regular file of that name (links followed), or none.
std::optional<std::filesystem::path> find_in(const std::vector<std::filesystem::path>& dirs, std::string_view name);

// The directories joined with ":"; empty when one of them holds a ":" itself.
std::string child_path_env(const std::vector<std::filesystem::path>& dirs);

// The generator's arguments, each value its own argument (no shell).
std::vector<std::string> generation_args(std::string_view prompt, Aspect aspect, std::uint64_t seed,
                                         const std::filesystem::path& output, bool low_ram);

// One output line as the user may see it: escape sequences out, trimmed, secrets
// redacted, at most 200 characters. Possibly empty.
std::string clean_line(std::string_view raw);

// The last "N/M [" counter of a line, when M is 1 to 1,000.
struct Counter {
  std::uint32_t step = 0;
  std::uint32_t total = 0;
  bool operator==(const Counter&) const = default;
};
std::optional<Counter> parse_progress(std::string_view line);

// The last cleaned lines of one run, oldest first (at most 12).
class OutputTail {
public:
  static constexpr std::size_t kLines = 12;
  void push(const std::string& line);
  // The newest `n` lines (all when fewer), oldest first.
  std::vector<std::string> last(std::size_t n) const;

private:
  std::deque<std::string> lines_;
};

using LineHandler = std::function<void(const std::string&)>;

// Cuts one output stream into lines: a line feed or a carriage return ends a line (so a
// bar redrawn with carriage returns gives one line per redraw), empty lines are skipped,
// bytes past 4,096 in one line are dropped. Each line is decoded (invalid UTF-8 replaced),
// cleaned, and when not empty added to the tail and handed on.
class LineSplitter {
public:
  static constexpr std::size_t kLineBytes = 4096;
  LineSplitter(OutputTail& tail, LineHandler on_line) : tail_(tail), on_line_(std::move(on_line)) {}
  void feed(std::string_view bytes);
  // A last line the stream ended without a line break is passed on too.
  void finish();

private:
  void emit();
  OutputTail& tail_;
  LineHandler on_line_;
  std::string line_;
};

// Reads `fd` in chunks of 4,096 bytes until it ends (a read error ends it too), through one
// LineSplitter.
void pump_lines(int fd, OutputTail& tail, const LineHandler& on_line);

// Runs `program` with `args` in a process group of its own, the inherited environment with
// PATH from `dirs`, PYTHONUNBUFFERED=1 and HF_HUB_DISABLE_TELEMETRY=1, standard input from
// /dev/null. Each cleaned line of either stream reaches `on_line` on the calling thread, in
// the order read; lines read after a cancel or the time limit are dropped. A cancel (the
// job's flag, or the call's when the application quits) or the limit kills the whole group.
// Throws bv::Error: "Could not start {program}: {reason}", "Image generation canceled",
// "Image generation timed out", "The image generator exited with an error:\n" with the last
// six lines.
void run_streaming(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::vector<std::filesystem::path>& dirs, std::chrono::milliseconds timeout,
                   const CancelToken* cancel, const LineHandler& on_line);

// ---------------------------------------------------------------------------
// Status.

struct GeneratorStatus {
  bool supported = true;
  bool installed = false;
  std::optional<std::string> binary;
  bool uv_installed = false;
  std::string model_repo{kModelRepo};
  double model_download_gb = kModelDownloadGb;
  std::string note;
  Json to_json() const;  // keys in declared order
};

// Reads the file system only; never fails.
GeneratorStatus status(const std::vector<std::filesystem::path>& dirs);
GeneratorStatus status();

// ---------------------------------------------------------------------------
// One generation.

struct GenerationProgress {
  std::string stage;
  std::optional<std::uint32_t> step;
  std::optional<std::uint32_t> total;
  Json to_json() const;  // stage, step, total
  bool operator==(const GenerationProgress&) const = default;
};
using ProgressSink = std::function<void(const GenerationProgress&)>;

// The progress message for one cleaned generator line: the download stage for lines about
// fetching or downloading the weights, "Generating" for a counter, else the line itself.
GenerationProgress progress_for_line(const std::string& line);

struct GeneratedImage {
  std::string path;
  std::string data;  // the marked file, base64
  std::string prompt;
  std::string title;
  Aspect aspect;
  std::uint64_t seed = 0;
  std::uint64_t duration_ms = 0;
  Json to_json() const;  // path, data, prompt, title, aspect, width, height, seed, durationMs
};

// The given seed, else the wall clock's nanoseconds since the epoch modulo 10^9 (42 before
// the epoch).
std::uint64_t choose_seed(std::optional<std::uint64_t> seed);

// The sidecar's text: compact JSON, keys sorted, no final line break.
std::string sidecar_text(std::string_view prompt, std::string_view title, Aspect aspect, std::uint64_t seed,
                         std::string_view created_at);

struct GenerateOptions {
  // Empty: search_dirs() at the time of the call.
  std::vector<std::filesystem::path> dirs;
  std::chrono::milliseconds timeout = kGenerateTimeout;
};

// Runs the generator for one image into `out_dir`, marks it, writes the sidecar beside it
// and returns the record. Throws bv::Error with the sentence of the first failure; a file
// the generator wrote stays when marking or replacing it fails.
GeneratedImage generate(std::optional<std::uint64_t> seed, std::string_view prompt, const std::string& title,
                        const std::filesystem::path& out_dir, const CancelToken* cancel,
                        const ProgressSink& progress, bool low_ram, Aspect aspect,
                        const GenerateOptions& options = {});

}  // namespace bv::image_gen

// One generation: the generator run, its progress, the marks, the sidecar and the record;
// and the generator's status.
#include <ctime>
#include <fstream>
#include <sstream>

#include "changes/journal.hpp"
#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/json_reader.hpp"
#include "core/local_time.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "media/ai_marking.hpp"
#include "media/image_gen.hpp"
#include "media/image_input.hpp"

namespace bv::image_gen {

namespace {

// The 5.9 GB is written out here and again in the note of status(), apart from kModelDownloadGb; a
// change of model has to touch all three.
std::string download_stage() { return "Downloading the model (first run, ~5.9 GB)"; }


// Local time to the second, so 14:05:09 on 9 March 2025 gives "20250309-140509". The fixed-width
// fields make names sort by time.
std::string file_stamp(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Gives nothing when the file cannot be opened or a read fails. An empty file gives an empty
// string, which generate() then turns down as an invalid image rather than a missing one.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

// A caller that wants no progress passes an empty sink; calling one would throw
// std::bad_function_call.
void send(const ProgressSink& progress, GenerationProgress message) {
  if (progress) progress(message);
}

}  // namespace

Json GeneratorStatus::to_json() const {
  Json j = Json::object();
  j["supported"] = supported;
  j["installed"] = installed;
  j["binary"] = or_null(binary);
  j["uvInstalled"] = uv_installed;
  j["modelRepo"] = model_repo;
  j["modelDownloadGb"] = model_download_gb;
  j["note"] = note;
  return j;
}

GeneratorStatus status(const std::vector<std::filesystem::path>& dirs) {
  GeneratorStatus s;
  auto generator = find_in(dirs, kGeneratorCommand);
  s.installed = generator.has_value();
  // A path may hold bytes that are not UTF-8, while this string ends up in JSON, so it is decoded
  // with replacement.
  if (generator) s.binary = utf8::lossy(generator->native());
  s.uv_installed = find_in(dirs, kInstallerCommand).has_value();
  // An installed generator settles the note even when uv is missing; uv only matters while there
  // is still something to install.
  if (s.installed) s.note = "Ready. The first image downloads the Z-Image Turbo model (~5.9 GB) once.";
  else if (s.uv_installed) s.note = "Not installed yet. Install downloads the MFLUX engine with uv.";
  else s.note = "Install uv first (see uv's installation page), then install the image generator here.";
  return s;
}

GeneratorStatus status() { return status(search_dirs()); }

Json GenerationProgress::to_json() const {
  Json j = Json::object();
  j["stage"] = stage;
  j["step"] = or_null(step);
  j["total"] = or_null(total);
  return j;
}

GenerationProgress progress_for_line(const std::string& line) {
  auto counter = parse_progress(line);
  const std::string lower = text::ascii_lower(line);
  GenerationProgress p;
  // The download words are tested before the counter, because download bars carry counters too:
  // "Fetching 5 files: 2/5 [" must show the download stage and not "Generating".
  if (lower.find("fetching") != std::string::npos || lower.find("download") != std::string::npos ||
      lower.find(".safetensors") != std::string::npos)
    p.stage = download_stage();
  else if (counter)
    p.stage = "Generating";
  else
    p.stage = line;
  // The counter is kept whichever stage was chosen, so the line above still reports step 2 of 5. A
  // line without one leaves both fields unset.
  if (counter) {
    p.step = counter->step;
    p.total = counter->total;
  }
  return p;
}

Json GeneratedImage::to_json() const {
  Json j = Json::object();
  j["path"] = path;
  j["data"] = data;
  j["prompt"] = prompt;
  j["title"] = title;
  j["aspect"] = std::string(aspect.name());
  j["width"] = aspect.width();
  j["height"] = aspect.height();
  j["seed"] = seed;
  j["durationMs"] = duration_ms;
  return j;
}

// A given seed passes through unchanged, 0 included, so an earlier image's seed can be reused
// exactly.
std::uint64_t choose_seed(std::optional<std::uint64_t> seed) {
  if (seed) return *seed;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 42;
  auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  // Keeps the part below one second: 1,700,000,000,123,456,789 ns gives 123456789. The result is
  // at most 999,999,999.
  return ns % 1'000'000'000ull;
}

std::string sidecar_text(std::string_view prompt, std::string_view title, Aspect aspect, std::uint64_t seed,
                         std::string_view created_at) {
  json_reader::Value v = json_reader::Value::object();
  v["aspect"] = std::string(aspect.name());
  v["createdAt"] = std::string(created_at);
  v["model"] = std::string(kModelRepo);
  v["prompt"] = std::string(prompt);
  v["seed"] = seed;
  v["steps"] = kSteps;
  v["title"] = std::string(title);
  return json_reader::dump(v);
}

// Blocks until the generator has ended. The prompt and the program are checked before the folder
// is made, so a refused call leaves nothing on disk.
GeneratedImage generate(std::optional<std::uint64_t> seed_arg, std::string_view prompt_arg, const std::string& title,
                        const std::filesystem::path& out_dir, const CancelToken* cancel,
                        const ProgressSink& progress, bool low_ram, Aspect aspect, const GenerateOptions& options) {
  const std::string prompt(text::trim(prompt_arg));
  // Counted after trimming and in characters, not bytes: a prompt of white space alone counts 0
  // and is refused, and accented text is not charged double.
  const std::size_t chars = utf8::char_count(prompt);
  if (chars == 0 || chars > kMaxPromptChars) throw Error("The image prompt must have 1 to 2000 characters");

  // One list serves both to find the generator and to build the child's PATH, so the two cannot
  // disagree.
  const auto dirs = options.dirs.empty() ? search_dirs() : options.dirs;
  auto program = find_in(dirs, kGeneratorCommand);
  if (!program) throw Error(std::string(kNotInstalled));

  // A folder that already exists is no error here.
  std::error_code ec;
  std::filesystem::create_directories(out_dir, ec);
  if (ec) throw Error(ec.message());

  // Chosen once and kept: the file name, the arguments, the sidecar and the record must all carry
  // the same seed.
  const std::uint64_t seed = choose_seed(seed_arg);
  // For example "image-20250309-140509-7.png" for seed 7; the seed keeps apart runs with different
  // seeds begun in the same second.
  const auto file = out_dir / ("image-" + file_stamp(std::chrono::system_clock::now()) + "-" + std::to_string(seed) + ".png");
  const auto args = generation_args(prompt, aspect, seed, file, low_ram);

  const auto started = std::chrono::steady_clock::now();
  // Sent before the start, so the user sees a stage while the generator has not printed anything
  // yet.
  send(progress, {"Loading the image model", std::nullopt, std::nullopt});
  run_streaming(*program, args, dirs, options.timeout, cancel,
                [&](const std::string& line) { send(progress, progress_for_line(line)); });

  // A successful exit does not prove that the image exists, so the file itself is read and its
  // signature checked before it is marked.
  auto bytes = read_whole(file);
  if (!bytes) throw Error("The generator finished but no image was written");
  if (vision::sniff(*bytes) != vision::ImageKind::Png) throw Error("The generator wrote an invalid image");
  // The marked bytes stay in memory: the same string is written to disk and later encoded into the
  // record, so both hold the same image.
  std::string marked = ai_marking::mark_png(*bytes, kModelRepo, local_time::rfc3339_now());
  try {
    // Takes the place of the generator's own output under the same name. A real failure ends the
    // call here, before a sidecar is written.
    changeset::write_atomic(file, marked, changeset::WriteMode::Replace);
  } catch (const changeset::LandedError&) {
    // The marked file is in place; only the folder's sync failed.
  } catch (const Error& e) {
    throw Error(std::string("Could not save the image: ") + e.what());
  }
  try {
    auto sidecar = file;
    // Only the extension changes, so image and sidecar share their stem and can be paired by name.
    sidecar.replace_extension("json");
    changeset::write_atomic(sidecar, sidecar_text(prompt, title, aspect, seed, local_time::rfc3339_now()),
                           changeset::WriteMode::Replace);
  } catch (const Error&) {
    // The image stands without its sidecar.
  }

  GeneratedImage image;
  image.path = utf8::lossy(file.native());
  image.data = hash::base64_encode(marked);
  image.prompt = prompt;
  image.title = title;
  image.aspect = aspect;
  image.seed = seed;
  // Covers the run, the marking and both writes. The steady clock is used because a change of the
  // wall clock must not alter the duration.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  image.duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
  return image;
}

}  // namespace bv::image_gen

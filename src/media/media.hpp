#pragma once
// The image commands: generating an image as one image job, installing the generator,
// its status, cancelling the running job, and saving or revealing generated files.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "media/image_gen.hpp"
#include "media/image_job.hpp"
#include "models/model.hpp"
#include "models/router.hpp"

namespace bv::ipc {
class Dispatcher;
}
namespace bv::db {
class EngineDb;
}

namespace bv::media {

inline constexpr std::string_view kUvInstallPage = "https://docs.astral.sh/uv/getting-started/installation/";

// Collaborators and seams; the defaults are the application's own.
struct Services {
  model::Config model{};
  std::filesystem::path meminfo{router::kMeminfoPath};
  // The application data directory; throws bv::Error with the reason it cannot be had.
  std::function<std::filesystem::path()> data_dir;
  // The engine database for the event log; null (or unset) while it is not open.
  std::function<db::EngineDb*()> engine;
  // The workspace gate: the canonical root, or bv::Error with its refusal.
  std::function<std::string(const std::string&)> authorize_workspace;
  // Where the generator and uv are looked for; empty: image_gen::search_dirs() per call.
  std::vector<std::filesystem::path> dirs;
  std::chrono::milliseconds generate_timeout = image_gen::kGenerateTimeout;
  std::chrono::milliseconds install_timeout = image_gen::kInstallTimeout;
  // Showing a file in the file manager; unset: reveal_in_file_manager.
  std::function<void(const std::filesystem::path&)> reveal;
};

struct ImageRequest {
  std::string request;
  std::optional<std::string> model_name;
  bool exact = false;
  std::optional<std::string> aspect;
  std::optional<std::uint64_t> seed;
};

// Physical memory in MB from the memory file, 0 when it cannot be read.
std::uint64_t total_ram_mb(const std::filesystem::path& meminfo);

// Unloads every model the model server holds in memory, in its order; a failed listing
// unloads nothing and a failed unload is passed over.
void free_model_memory(const model::Config& config);

// One image as one image job. Throws bv::Error with the sentence of the first failure;
// from the moment the job is taken every outcome is recorded as an event and the job is
// free again before that.
image_gen::GeneratedImage generate_image(ImageJob& job, const ImageRequest& request,
                                         const image_gen::ProgressSink& progress, const Services& services);

// Installs the generator with uv as one image job, each cleaned output line to `on_line`.
// Returns the status after a successful installation. Throws bv::Error.
image_gen::GeneratorStatus install_image_generator(ImageJob& job, const image_gen::LineHandler& on_line,
                                                   const Services& services);

// The file-name stem of a saved image: ASCII letters lower-cased, digits "-" and "_" kept,
// every other character "-", "-" trimmed at both ends, at most 60 characters, else "image".
std::string file_stem(const std::optional<std::string>& file_name);

// Copies a generated image into assets/generated of the workspace under a free name and
// returns that path relative to the workspace root. Never writes through a link and never
// outside the workspace. Throws bv::Error.
std::string save_generated_image(const std::string& path, const std::string& workspace_path,
                                 const std::optional<std::string>& file_name, const Services& services);

// Shows a generated image in the file manager. Throws bv::Error.
void reveal_generated_image(const std::string& path, const Services& services);

// The desktop's file manager through org.freedesktop.FileManager1.ShowItems on the session
// bus at `bus_address` (unset: the session bus); when that fails, `xdg-open` on the folder,
// started and reaped on a thread of its own so the caller never waits for it. Throws
// bv::Error when neither can be started.
void reveal_in_file_manager(const std::filesystem::path& file, const std::optional<std::string>& bus_address = {});

// Binds generate_image, cancel_image_job, image_generator_status, install_image_generator,
// save_generated_image and reveal_generated_image. `job` must outlive the dispatcher.
void register_commands(ipc::Dispatcher& dispatcher, ImageJob& job, Services services);

}  // namespace bv::media

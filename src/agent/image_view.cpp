/*
 * Turns one workspace image into a redacted text record written by a vision model. The path is
 * validated first, then the bytes are read under a size limit, sniffed, base64-encoded and
 * prepared; only after that is a model picked from the installed list and the machine's memory
 * total. The answer is redacted and cut before it goes back with the model's name in front.
 * Failures leave as exceptions, and cancellation is checked after the read and again after the
 * preparation.
 */
#include "agent/image_view.hpp"

#include "core/paths.hpp"
#include "models/prompts.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/redact.hpp"
#include "media/image_input.hpp"
#include "models/stream.hpp"
#include "workspace/workspace.hpp"

namespace bv::agent {

namespace {

constexpr std::size_t kRequestChars = 4000;
constexpr std::size_t kRecordChars = 20000;
constexpr float kTemperature = 0.1f;

// The whole image through the workspace's bounded no-link read: a link or a FIFO swapped
// in since the path was checked is refused, never followed or waited on.
std::string read_image(const std::string& workspace, const std::filesystem::path& file) {
  const std::filesystem::path root = workspace::canonical_directory(workspace);
  const auto rel = paths::strip_root(root, file);
  if (!rel) throw workspace::WorkspaceError(workspace::ErrorKind::Outside);
  try {
    return workspace::read_file_bytes(root, *rel, vision::kImageLimit);
  } catch (const workspace::WorkspaceError& e) {
    if (e.kind() == workspace::ErrorKind::TooLarge) throw Error("The image is larger than 20 MB");
    if (e.kind() == workspace::ErrorKind::Io) throw Error(e.io_text());  // the system's own text
    throw;
  }
}

// The vision_extract prompt without its title line.
std::string extract_system() {
  std::string_view prompt = prompts::text(prompts::PromptRole::VisionExtract);
  const std::size_t lf = prompt.find('\n');
  // A prompt with no newline is kept whole, so a single-line prompt is not lost as a title.
  if (lf != std::string_view::npos) prompt.remove_prefix(lf + 1);
  return std::string(text::trim(prompt));
}

std::string user_text(const std::string& path, const std::string& question) {
  std::string request = "Image file: " + path;
  if (!text::trim(question).empty()) request += "\nWhat the agent needs from it: " + question;
  // The cut covers path and question together: a long question loses its end, while the closing
  // instruction, added afterwards, always stays.
  return "User's request to the coding agent (for relevance only; do not answer it):\n" +
         std::string(utf8::take_chars(request, kRequestChars)) + "\n\nWrite the record for the attached image(s).";
}

}  // namespace

std::string view_workspace_image(const std::string& workspace, const std::string& path,
                                 const std::string& question) {
  return view_workspace_image(workspace, path, question, ImageViewConfig{});
}

std::string view_workspace_image(const std::string& workspace, const std::string& path, const std::string& question,
                                 const ImageViewConfig& config) {
  if (workspace.empty()) throw Error("No workspace folder is selected");
  const std::filesystem::path file = workspace::validated_file_path(workspace, path);
  if (config.before_read) config.before_read();
  std::string bytes = read_image(workspace, file);
  if (cancel::requested()) throw model::StreamCancelled();
  if (!vision::sniff(bytes)) throw Error("This file is not a supported image");

  std::vector<vision::ImageInput> inputs{{path, hash::base64_encode(bytes)}};
  // The raw bytes are not needed once encoded. Giving the buffer back here keeps it from sitting
  // beside the base64 copy, which is a third larger (3 MB become 4 MB), while the images are
  // prepared.
  bytes.clear();
  bytes.shrink_to_fit();
  const std::vector<std::string> images = vision::prepare(inputs);
  inputs.clear();
  if (cancel::requested()) throw model::StreamCancelled();

  const std::vector<std::string> installed = vision::installed_vision_models_at(config.base_url, config.listing);
  const std::uint64_t total_mb = router::resource_snapshot({}, config.meminfo).total_mb;
  const auto model = vision::pick(std::nullopt, installed, total_mb);
  if (!model) throw Error("No vision model is installed (Settings › Models: download gemma3:4b or gemma3:12b)");

  const std::string answer = vision::chat_at(config.base_url, *model, extract_system(), user_text(path, question),
                                             images, kTemperature, nullptr, config.chat);
  if (text::trim(answer).empty()) throw Error(std::string(vision::kEmptyAnswer));
  // Redaction comes before the cut: cutting first could split a secret at the limit and leave a
  // piece that is no longer recognised. The bracketed model name is not counted in kRecordChars.
  const std::string redacted = redact::redact(answer);
  return "[" + *model + "] " + std::string(utf8::take_chars(redacted, kRecordChars));
}

}  // namespace bv::agent

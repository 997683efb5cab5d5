#pragma once
// Local image understanding: recognising and preparing images for the local model
// server, finding and choosing its vision models, and the streamed vision chat.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace bv::vision {

using Millis = std::chrono::milliseconds;

inline constexpr std::string_view kDefaultBaseUrl = "http://127.0.0.1:11434";
// Largest image, decoded, in bytes (20 MiB).
inline constexpr std::uint64_t kImageLimit = 20971520;
// Largest base64 text of one image, after trimming and prefix removal.
inline constexpr std::size_t kBase64Limit = 27962042;
inline constexpr std::size_t kMaxImages = 4;
// Bytes of one unfinished answer line that may wait for its line feed.
inline constexpr std::size_t kStreamLineLimit = 1'000'000;

inline constexpr std::string_view kConnectFailed = "Could not connect to Ollama at 127.0.0.1:11434";
inline constexpr std::string_view kInvalidModelList = "Ollama returned an invalid model list";
inline constexpr std::string_view kStreamInterrupted = "The vision model stream was interrupted";
inline constexpr std::string_view kLineTooLong = "Ollama stream line exceeded limit";
inline constexpr std::string_view kInvalidJson = "Ollama returned invalid JSON";
inline constexpr std::string_view kEmptyAnswer = "The vision model returned an empty answer";
inline constexpr std::string_view kConvertFailed = "The system could not convert this image to PNG";

enum class ImageKind { Png, Jpeg, WebP, Gif, Heif, Tiff, Bmp };

// An attached image: a name for messages and the file's bytes in base64 (a data-URL
// prefix and surrounding white space are tolerated on input).
struct ImageInput {
  std::string name;
  std::string data;
  Json to_json() const;  // {"name", "data"}
};

// Reads an image from its JSON form: an object with `name` and `data` (other keys
// ignored) or a [name, data] pair. Throws bv::Error with the strict reader's reason
// ("missing field `data`", "invalid type: ...").
ImageInput image_input_from_json(const Json& value);
std::vector<ImageInput> image_inputs_from_json(const Json& list);

// One message of the vision chat; `images` is written only when there are some.
struct VisionMessage {
  std::string role;  // "system" or "user"
  std::string content;
  std::vector<std::string> images;
  Json to_json() const;
};

// The image type from the first bytes, or nothing. Never fails.
std::optional<ImageKind> sniff(std::string_view bytes);

// The first 80 characters of the name, or "The image" when that is blank.
std::string display_name(const ImageInput& image);

// The image's bytes. Throws bv::Error ("{name} is larger than 20 MB", "{name} is not a
// valid image").
std::string decode(const ImageInput& image);

// How images other than PNG and JPEG become PNGs: our own converter program, run in a
// process group of its own and killed with it after `timeout` or on a cancel of the
// calling thread (cancel::current).
struct ConvertConfig {
  std::filesystem::path program = default_converter();
  Millis timeout{60000};

  // Set at start-up, or found beside the running program: libexec/brindlecot-vuzi/
  // next to (installed) or below (build tree) the folder of the executable.
  static std::filesystem::path default_converter();
  static void set_default_converter(std::filesystem::path program);
};

// The bytes of an image of `kind` as a PNG, made in a private temporary folder that is
// removed on every path. Throws bv::Error: "Could not convert the image: {reason}" when
// the converter cannot start, kConvertFailed when it fails, crashes or runs out of time,
// the system's text when the folder or a file cannot be written or read; a cancel ends
// it with model::StreamCancelled.
std::string convert_to_png(std::string_view bytes, ImageKind kind, const ConvertConfig& config = {});

// One base64 text per image, in order, ready for the chat request. PNG and JPEG pass
// unchanged; the other kinds are converted to PNG. Throws bv::Error with the first
// failure; every count and size limit is checked before the expensive step.
std::vector<std::string> prepare(const std::vector<ImageInput>& images, const ConvertConfig& config = {});

// An image file the user picked: the name is the path's last component, the data its
// bytes unconverted. Throws bv::Error ("The image could not be read", "Images must be
// files of at most 20 MB", "{name} is not a supported image"). Never waits on a FIFO.
ImageInput load_image_file(const std::string& path);

// Whether the name belongs to a known image-reading model family.
bool looks_like_vision(std::string_view name);

// The model for one request: the preferred name when installed, else the first
// installed candidate for the memory size (MiB), else the first installed name.
std::optional<std::string> pick(const std::optional<std::string>& preferred, const std::vector<std::string>& installed,
                                std::uint64_t total_mb);

struct ListingLimits {
  Millis connect{2000};
  Millis total{8000};
};

// The installed models that can read images, in the server's order. Throws bv::Error
// with kConnectFailed or kInvalidModelList.
std::vector<std::string> installed_vision_models_at(const std::string& base_url, const ListingLimits& limits = {});
// The same against the local model server.
std::vector<std::string> installed_vision_models();

struct ChatLimits {
  Millis connect{5000};
  Millis total{600000};
};

using PieceFn = std::function<void(std::string_view)>;

// The exact request body of a vision chat.
std::string chat_body(std::string_view model, std::string_view system, std::string_view user,
                      const std::vector<std::string>& images, float temperature);

// Streams the model's answer, passing each non-empty piece to `on_piece`; returns the
// whole answer, untrimmed. Throws bv::Error with one sentence; a cancel of the calling
// thread (cancel::current) ends it with model::StreamCancelled.
std::string chat_at(const std::string& base_url, std::string_view model, std::string_view system,
                    std::string_view user, const std::vector<std::string>& images, float temperature,
                    const PieceFn& on_piece, const ChatLimits& limits = {});

// chat_at against the local model server.
std::string chat(std::string_view model, std::string_view system, std::string_view user,
                 const std::vector<std::string>& images, float temperature, const PieceFn& on_piece);

// The system text of a vision chat: the vision prompt's body and the local date and time.
std::string answer_system();
// The system text of an image description for the text-only agent (no date).
std::string extract_system();

// The agent's task with the model's transcription appended as framed data: the
// transcription redacted, then cut to its first 24,000 characters; the task unchanged.
std::string task_with_images(std::string_view task, std::string_view model, std::string_view transcription);

// One streamed answer line: appends its content to `answer` and hands it to `on_piece`.
// Throws bv::Error for a line that is not JSON or carries an error.
void handle_line(std::string_view line, std::string& answer, const PieceFn& on_piece);

}  // namespace bv::vision

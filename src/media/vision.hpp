#pragma once
// Local image understanding: recognising and preparing images for the local model
// server, finding and choosing its vision models, and the streamed vision chat.
#include <chrono>
#include <cstdint>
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
};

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

// One base64 text per image, in order, ready for the chat request. PNG and JPEG pass
// unchanged; other types cannot be converted here and fail. Throws bv::Error with the
// first failure.
std::vector<std::string> prepare(const std::vector<ImageInput>& images);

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

// One streamed answer line: appends its content to `answer` and hands it to `on_piece`.
// Throws bv::Error for a line that is not JSON or carries an error.
void handle_line(std::string_view line, std::string& answer, const PieceFn& on_piece);

}  // namespace bv::vision

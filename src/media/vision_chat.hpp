#pragma once
// The streamed vision chat with the local model server: finding and choosing the
// installed models that read images, the request and its streamed answer, and the
// system texts and framing of what the model saw. The transport is the model client's
// own streamed call (models/stream.hpp); the sentences here are the vision chat's.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "models/stream.hpp"

namespace bv::vision {

using Millis = std::chrono::milliseconds;

// The streamed answer's line bound and its sentence are the model client's.
using model::kLineTooLong;
using model::kStreamLineLimit;

inline constexpr std::string_view kConnectFailed = "Could not connect to Ollama at 127.0.0.1:11434";
inline constexpr std::string_view kInvalidModelList = "Ollama returned an invalid model list";
inline constexpr std::string_view kStreamInterrupted = "The vision model stream was interrupted";
inline constexpr std::string_view kInvalidJson = "Ollama returned invalid JSON";
inline constexpr std::string_view kEmptyAnswer = "The vision model returned an empty answer";

// One message of the vision chat; `images` is written only when there are some.
struct VisionMessage {
  std::string role;  // "system" or "user"
  std::string content;
  std::vector<std::string> images;
  Json to_json() const;
};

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
  // The least time between two pieces handed to on_piece; zero hands over each at once.
  Millis delta_interval{model::kDeltaInterval};
};

using PieceFn = std::function<void(std::string_view)>;

// The exact request body of a vision chat.
std::string chat_body(std::string_view model, std::string_view system, std::string_view user,
                      const std::vector<std::string>& images, float temperature);

// Streams the model's answer, passing the non-empty pieces to `on_piece` merged as
// model::DeltaBatch does; returns the whole answer, untrimmed. Throws bv::Error with one
// sentence (model::reply_too_long() past model::kReplyLimit); a cancel of the calling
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
// Throws bv::Error for a line that is not JSON or carries an error, and with
// model::reply_too_long() when the answer would pass model::kReplyLimit.
void handle_line(std::string_view line, std::string& answer, const PieceFn& on_piece);

}  // namespace bv::vision

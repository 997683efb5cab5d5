#pragma once
// Client of the local model server (Ollama HTTP API on loopback): records, request
// bodies and answer decoding, the failure sentences, and the requests themselves.
// Every request builds its own HTTP client with its own limits; nothing is pooled.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/json.hpp"

namespace bv::model {

using Millis = std::chrono::milliseconds;

// The local model server's own address.
inline constexpr std::string_view kDefaultBaseUrl = "http://127.0.0.1:11434";

// Least time between two pieces of a streamed answer handed to the page: about twenty
// calls a second however fast the model writes.
inline constexpr Millis kDeltaInterval{50};

// Addresses and time limits. Tests shrink the limits and point the addresses at
// loopback fakes; the defaults are the production values.
struct Config {
  std::string base_url{kDefaultBaseUrl};
  // Status probe, model lists, unload.
  Millis manage_connect{2000};
  Millis manage_total{8000};
  // Chat exchange and warm-up (no separate connect limit).
  Millis chat_total{600000};
  // Streamed answers: kDeltaInterval; zero hands over every piece as it is read.
  Millis delta_interval{kDeltaInterval};
  // Model test: each of its two requests.
  Millis test_connect{3000};
  Millis test_total{90000};
  // Download: connect limit only, no whole-request limit.
  Millis pull_connect{5000};
  // Public registry update check: each request.
  std::string registry_url = "https://registry.ollama.ai";
  std::string token_url = "https://registry.ollama.ai";
  std::string registry_service = "registry.ollama.ai";
  Millis registry_connect{5000};
  Millis registry_total{12000};
};

// Bounds of the answers read into memory.
inline constexpr std::size_t kListBodyLimit = 4 * http::kMiB;   // model lists
inline constexpr std::size_t kChatBodyLimit = 16 * http::kMiB;  // chat answers
inline constexpr std::size_t kTestBodyLimit = 1 * http::kMiB;   // the model test's "OK"
// Text of one streamed reply: a step, an answer or an image description. A real answer
// is a small part of it; a server that writes without end is stopped there.
inline constexpr std::size_t kReplyLimit = 4 * http::kMiB;

inline constexpr std::string_view kLibrarySite = "https://ollama.com";
inline constexpr std::uint32_t kContextFloor = 16384;
inline constexpr std::string_view kKeepAlive = "30m";

// ---------------------------------------------------------------------------
// Transport failure of a request to the local server (or registry). The message is
// the error's own one-line text; the cause chain holds deeper reasons.
class TransportError : public Error {
public:
  enum class Kind { Connect, Timeout, Status, Decode, Other };

  TransportError(Kind kind, std::string text, std::vector<std::string> causes = {},
                 int status = 0, Millis limit = Millis{0})
      : Error(text), kind_(kind), causes_(std::move(causes)), status_(status), limit_(limit) {}

  Kind kind() const { return kind_; }
  bool is_timeout() const { return kind_ == Kind::Timeout; }
  bool is_connect() const { return kind_ == Kind::Connect; }
  const std::vector<std::string>& causes() const { return causes_; }
  int status() const { return status_; }       // for Kind::Status
  Millis limit() const { return limit_; }      // for Kind::Timeout: the limit that ran out

  static TransportError status_error(int status, const std::string& url);
  static TransportError decode_error(const std::string& decoder_message);

private:
  Kind kind_;
  std::vector<std::string> causes_;
  int status_;
  Millis limit_;
};

// The client's failure, with the limit that ran out when it is a time-out.
TransportError from_http(const http::TransportError& e, const std::string& url,
                         std::optional<Millis> connect, std::optional<Millis> total);

// The sentence for a streamed answer that ended in a transport failure after it began:
// one naming the server's address that says the answer was cut off (a time-out keeps its
// own text).
std::string stream_failure(const http::TransportError& e, const std::string& url);

// The user sentence for a failed request to the local server.
std::string describe_error(const TransportError& e);

// "The model's reply was too long (limit 4 MiB)".
std::string reply_too_long();

// "600", "8", "0.3": a time limit as the sentences show it.
std::string seconds_text(Millis limit);

// "404 Not Found".
std::string status_text(int status);

// ---------------------------------------------------------------------------
// Management records.

struct ProviderStatus {
  bool available = false;
  std::string detail;
  Json to_json() const;
};

struct ModelInfo {
  std::string name;
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified_at;
  std::optional<std::string> digest;
  Json to_json() const;  // snake_case keys, absent values as null
};

struct LoadedModel {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t size_vram = 0;
};

// Whole-body decoders; throw TransportError (Kind::Decode) on any defect.
std::vector<ModelInfo> decode_tags(std::string_view body);
std::vector<LoadedModel> decode_ps(std::string_view body);

// Request bodies (exact bytes).
std::string unload_body(std::string_view model);
std::string warm_up_body(std::string_view model);
std::string test_body(std::string_view model);
std::string pull_body(std::string_view model);

// ---------------------------------------------------------------------------
// Chat.

struct ChatOptions {
  std::optional<float> temperature;
  std::optional<std::uint32_t> context_window;
  bool json_output = false;
  Json to_value() const;
};

// The action names a tool call may carry, in catalogue order.
const std::vector<std::string_view>& action_names();

// The function-tool definitions sent when tools are offered. The agent's action
// catalogue installs the real ones at start-up; until then a minimal definition per
// action name stands in.
using ToolDefinitions = std::function<Json()>;
void set_tool_definitions(ToolDefinitions source);
Json tool_definitions();

// The body of POST /api/chat (non-streamed unless `stream`).
std::string chat_body(std::string_view model, std::string_view system, std::string_view user,
                      const ChatOptions& options, const Json* tools, bool stream = false);

// Decodes a chat answer and picks the text to return: the first qualifying tool call
// rewritten as an action object when tools were offered, else the content.
std::string decode_chat_answer(std::string_view body, bool tools_offered);

// ---------------------------------------------------------------------------
// Requests (each with a fresh client).

ProviderStatus ollama_status(const Config& config = {});
std::vector<ModelInfo> list_ollama_models(const Config& config = {});
// Throws `sentence` unless the server lists `name`; a failed listing throws the client's own text.
void require_installed(const Config& config, const std::string& name, std::string_view sentence);
std::vector<LoadedModel> loaded_ollama_models(const Config& config = {});
void unload_ollama_model(std::string_view model, const Config& config = {});

std::string chat_with_options(std::string_view model, std::string_view system,
                              std::string_view user, const ChatOptions& options,
                              bool offer_tools, const Config& config = {});
std::string chat(std::string_view model, std::string_view system, std::string_view user,
                 bool offer_tools, const Config& config = {});
std::string generate(std::string_view model, std::string_view system, std::string_view user,
                     const Config& config = {});

// Warm-up request; throws bv::Error with the user sentence.
void warm_up(std::string_view model, const Config& config = {});

struct ModelTestResult {
  bool ok = true;
  std::uint64_t latency_ms = 0;
  std::string response;
  Json to_json() const;
};

// The model test exchange; throws bv::Error with the user sentence.
ModelTestResult test_model_at(std::string_view model, const Config& config = {});

}  // namespace bv::model

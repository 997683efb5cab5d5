#pragma once
// One way to reach a language model whatever serves it: the local model server, or an
// endpoint speaking the OpenAI-compatible chat API. Handles are built per use and keep
// nothing between calls; the bearer key is read from the environment per request and
// only ever sent to the handle's own endpoint.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/url.hpp"
#include "models/model.hpp"

namespace bv::provider {

inline constexpr std::string_view kApiKeyEnv = "BRINDLECOT_PROVIDER_API_KEY";

struct ProviderModel {
  std::string id;
  std::optional<std::uint64_t> size_bytes;
  bool loaded = false;
  // Run elsewhere by the local server: an external provider (model::ModelInfo::remote).
  bool remote = false;
  // The listing's `details.parameter_size` ("8.0B"), when it gives one.
  std::optional<std::string> parameter_size{};
  Json to_json() const;
  bool operator==(const ProviderModel&) const = default;
};

struct ProviderHealth {
  std::string provider_id;
  bool available = false;
  std::string detail;
  bool local = false;
  Json to_json() const;
};

struct ProviderCapabilities {
  bool streaming = false;
  bool json_mode = false;
  bool tool_calls = false;
  bool load_unload = false;
  Json to_json() const;
};

struct ModelRequest {
  std::string system;
  std::string user;
  model::ChatOptions options;
};

// "localhost", "127.0.0.1", "[::1]" or "::1", exactly.
bool is_loopback_host(std::string_view host);

// The base-URL policy; throws bv::Error with the first failing sentence.
url::Url validate_base_url(std::string_view base_url, bool allow_external);

// Cuts the first JSON object out of a model reply; throws bv::Error.
Json extract_json_object(std::string_view reply);

// One request that left the machine for an OpenAI-compatible endpoint.
struct RemoteRequest {
  std::string method;
  url::Url url;                          // the request URL as sent
  std::optional<std::uint16_t> status;   // none when no answer arrived
  std::chrono::nanoseconds elapsed{0};
};
using RemoteRequestObserver = std::function<void(const RemoteRequest&)>;

// Requests to a non-loopback endpoint are reported to the network request log.
// Tests put their own observer in its place; an empty one restores the log.
void set_remote_request_observer(RemoteRequestObserver observer);

// Bounds of the answers of an OpenAI-compatible endpoint read into memory.
inline constexpr std::size_t kListBodyLimit = 4 * http::kMiB;
inline constexpr std::size_t kAnswerBodyLimit = 16 * http::kMiB;

// Time limits of requests to an OpenAI-compatible endpoint.
struct Limits {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds list_total{8000};
  std::chrono::milliseconds generate_total{300000};
};

// Addresses and limits a handle uses; tests point them at loopback fakes.
struct Seams {
  model::Config local;  // the local model server
  Limits openai;
};

struct OllamaProvider {
  model::Config config;
};

struct OpenAiCompatibleProvider {
  std::string base_url;
  std::optional<std::string> api_key_env;
  Limits limits;

  // The absolute URL of `path` under the endpoint's "/v1/".
  std::string endpoint(std::string_view path) const;
  // Adds the bearer header when the key variable holds a non-empty text.
  http::Request& authorize(http::Request& request) const;
  // A request to `path` with this endpoint's connect limit and the given total limit,
  // never following redirects.
  http::Request request(std::string_view method, std::string_view path,
                        std::chrono::milliseconds total) const;

  std::vector<ProviderModel> list_models() const;  // throws bv::Error
  std::string generate(std::string_view model, const ModelRequest& request) const;
};

// The body of POST chat/completions: members in alphabetical order.
std::string chat_completions_body(std::string_view model, const ModelRequest& request);

// Models of an OpenAI-compatible listing body (already known to be JSON).
std::vector<ProviderModel> decode_model_listing(const Json& body);

class ProviderHandle {
public:
  using Variant = std::variant<OllamaProvider, OpenAiCompatibleProvider>;

  // Throws bv::Error ("Unknown provider {}" or the base-URL policy's sentence).
  static ProviderHandle from_profile(std::string_view provider_id, std::string_view base_url,
                                     bool allow_external, const Seams& seams = {});
  static ProviderHandle local(const Seams& seams = {});

  explicit ProviderHandle(Variant v) : v_(std::move(v)) {}

  bool is_local_server() const { return std::holds_alternative<OllamaProvider>(v_); }
  const Variant& variant() const { return v_; }

  std::vector<ProviderModel> list_models() const;  // throws bv::Error
  ProviderHealth health() const;                   // never throws
  ProviderCapabilities capabilities() const;
  std::string generate(std::string_view model, const ModelRequest& request) const;
  void unload(std::string_view model) const;  // throws bv::Error

private:
  Variant v_;
};

}  // namespace bv::provider

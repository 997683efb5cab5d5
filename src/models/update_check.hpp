#pragma once
// The update check of installed models against the public model registry.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "models/model.hpp"

namespace bv::model {

struct ModelUpdate {
  std::string name;
  std::string current_digest;
  std::optional<std::string> latest_digest;
  std::string status;  // "up_to_date", "update_available", "unavailable"
  std::string detail;
  Json to_json() const;
};

// The local server lists bare hex digests while the registry sends "sha256:<hex>":
// both sides are compared without the prefix and without regard to letter case.
bool same_digest(std::string_view installed, std::string_view registry);

// Checks a "docker-content-digest" header value.
bool valid_digest_header(std::string_view value);

// One outbound registry request, for the network request log.
struct RegistryRequest {
  std::string method;
  std::string url;  // without query
  std::optional<int> status;
  Millis duration{0};
};
using RequestObserver = std::function<void(const RegistryRequest&)>;

// Bound of the token service's answer.
inline constexpr std::size_t kTokenBodyLimit = 64 * http::kKiB;

// Where the registry keeps a repository: "library/gemma3" for "gemma3", a namespaced
// "someuser/coder-model" as it is.
std::string registry_path(std::string_view repository);

// One model's manifest digest, or none when the registry did not deliver one. The
// manifest is asked with a pull token for its repository, or without one when the
// token service gives none.

std::optional<std::string> registry_digest(const std::string& repository, const std::string& tag,
                                           const Config& config,
                                           const RequestObserver& observe = {});

// One row per installed model, in the given order.
std::vector<ModelUpdate> check_ollama_updates(const std::vector<ModelInfo>& installed,
                                              const Config& config,
                                              const RequestObserver& observe = {});

}  // namespace bv::model

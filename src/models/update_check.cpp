/*
 * Compares each installed model's digest with the one the registry reports and builds a row per
 * model. check_ollama_updates splits the name into repository and tag, registry_digest asks for a
 * pull token and then for the manifest's headers, and same_digest decides the row's status. Both
 * requests pass through observed_send, which times them and tells the observer. A failed transfer,
 * a refusal or a malformed answer makes that one row "unavailable" and the loop goes on, while a
 * transport error flagged as a build error throws and ends the whole check.
 */
#include "models/update_check.hpp"

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/http.hpp"
#include "core/url.hpp"
#include "models/download.hpp"

namespace bv::model {

// currentDigest is an empty string when the installed model came without a digest; latestDigest
// has a value when the registry delivered one.
Json ModelUpdate::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["currentDigest"] = current_digest;
  j["latestDigest"] = or_null(latest_digest);
  j["status"] = status;
  j["detail"] = detail;
  return j;
}

namespace {
// The prefix is matched in lower case exactly. The result is a view into the caller's bytes, so it
// must not outlive them.
std::string_view without_prefix(std::string_view digest) {
  if (digest.starts_with("sha256:")) digest.remove_prefix(7);
  return digest;
}
}  // namespace

bool same_digest(std::string_view installed, std::string_view registry) {
  std::string_view a = without_prefix(installed);
  std::string_view b = without_prefix(registry);
  // An empty digest equals nothing, not even another empty one. Equal lengths also keep the index
  // below inside both views.
  if (a.empty() || a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, so each char goes through unsigned char
    // first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Accepts the lower-case prefix followed by tabs and printable ASCII; a control byte or a byte
// above 0x7E refuses the whole value.
bool valid_digest_header(std::string_view value) {
  if (value.size() < 7 || !value.starts_with("sha256:")) return false;
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

}  // namespace bv::model

// ---------------------------------------------------------------------------

namespace bv::model {

namespace {

// Sends one registry request and reports it to the observer, answer or not.
std::optional<http::Response> observed_send(const http::Request& r, std::string shown_url,
                                            const RequestObserver& observe) {
  // The steady clock keeps the duration right when the system time is changed during the request.
  auto start = std::chrono::steady_clock::now();
  std::optional<http::Response> res;
  try {
    res = http::send(r);
  } catch (const http::TransportError& e) {
    // Other transport errors leave `res` empty and fall through, so the observer still gets an
    // entry, one without a status.
    if (e.is_build()) throw Error("Could not initialize the model update check");
  }
  if (observe) {
    RegistryRequest entry;
    entry.method = r.method;
    entry.url = std::move(shown_url);
    if (res) entry.status = res->status;
    entry.duration = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
    try {
      observe(entry);
    } catch (...) {
      // The log is a record, never a reason to fail the check.
    }
  }
  return res;
}

}  // namespace

std::string registry_path(std::string_view repository) {
  // A bare name lives in the registry's own namespace; "user/model" in the user's.
  if (repository.find('/') == std::string_view::npos) return "library/" + std::string(repository);
  return std::string(repository);
}

namespace {

// A pull token for the repository, or none when the token service gives none.
std::optional<std::string> pull_token(const std::string& path, const Config& config, const RequestObserver& observe) {
  http::Request token;
  token.method = "GET";
  // Kept apart from the full URL because the observer is shown the address without its query.
  const std::string auth_url = config.token_url + "/auth";
  // For the path "library/gemma3" the scope is "repository:library/gemma3:pull", encoded because
  // it holds ':' and '/'.
  token.url = auth_url + "?service=" + url::form_encode(config.registry_service) +
              "&scope=" + url::form_encode("repository:" + path + ":pull");
  token.connect_timeout = config.registry_connect;
  token.total_timeout = config.registry_total;
  token.follow_redirects = true;  // https only, never carrying credentials elsewhere
  token.max_body = kTokenBodyLimit;
  auto token_res = observed_send(token, auth_url, observe);
  if (!token_res) return std::nullopt;
  try {
    // The answer's status is not looked at: what counts is a JSON object with a string "token".
    // Text that does not parse throws and ends as no token.
    auto body = nlohmann::json::parse(token_res->body);
    auto it = body.find("token");
    // find() on a JSON value that is not an object returns end(), so calling it before the type is
    // checked does no harm.
    if (!body.is_object() || it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> registry_digest(const std::string& repository, const std::string& tag,
                                           const Config& config, const RequestObserver& observe) {
  const std::string path = registry_path(repository);
  // Public manifests are served without a token too: a token service that is missing,
  // refuses or answers nonsense does not end the check.
  const std::optional<std::string> bearer = pull_token(path, config, observe);

  http::Request manifest;
  // HEAD is enough because the digest is read from a response header, so no manifest body has to
  // be transferred.
  manifest.method = "HEAD";
  manifest.url = config.registry_url + "/v2/" + path + "/manifests/" + tag;
  if (bearer) manifest.headers.emplace_back("Authorization", "Bearer " + *bearer);
  // A manifest's digest is taken over its bytes, so asking for another manifest type could yield a
  // different digest for the same tag.
  manifest.headers.emplace_back("Accept", "application/vnd.docker.distribution.manifest.v2+json");
  manifest.connect_timeout = config.registry_connect;
  manifest.total_timeout = config.registry_total;
  manifest.follow_redirects = true;
  auto res = observed_send(manifest, manifest.url, observe);
  // No answer and any status outside 200 to 299 read alike: no digest.
  if (!res || res->status < 200 || res->status > 299) return std::nullopt;
  auto digest = res->header("docker-content-digest");
  if (!digest || !valid_digest_header(*digest)) return std::nullopt;
  return digest;
}

// Models are checked one after another, each with its own token request, so the waiting time adds
// up over the list.
std::vector<ModelUpdate> check_ollama_updates(const std::vector<ModelInfo>& installed, const Config& config,
                                              const RequestObserver& observe) {
  std::vector<ModelUpdate> rows;
  rows.reserve(installed.size());
  for (const auto& m : installed) {
    ModelUpdate row;
    row.name = m.name;
    row.current_digest = m.digest.value_or("");
    auto ref = registry_reference(m.name);
    std::optional<std::string> latest;
    if (!ref) {
      row.status = "unavailable";
      row.detail = "Model name cannot be checked safely";
    } else if (!(latest = registry_digest(ref->repository, ref->tag, config, observe))) {
      row.status = "unavailable";
      row.detail = "Could not check the Ollama registry";
    } else if (same_digest(row.current_digest, *latest)) {
      row.latest_digest = latest;
      row.status = "up_to_date";
      row.detail = "Up to date";
    } else {
      row.latest_digest = latest;
      row.status = "update_available";
      row.detail = "A newer Ollama manifest is available";
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace bv::model

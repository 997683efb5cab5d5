/*
 * Carries listing, chat, health and unload calls to whichever backend a handle's variant holds.
 * For an OpenAI-compatible endpoint, a call builds a request, adds the bearer key, goes out
 * through send_reported and has its JSON answer decoded here. For the local server, the handle
 * calls the model functions and translates their transport failures into Error. The URL policy
 * runs once, when from_profile builds the handle, and not again per request. The state shared
 * between calls is the request observer, which has its own mutex.
 */
#include "models/provider.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/http.hpp"
#include "core/json_reader.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "store/netlog.hpp"

namespace bv::provider {

namespace {

// Turns the reader's exception into Error, so the callers need one catch clause to scrub the
// message before it leaves them.
Json parse_body(std::string_view body) {
  try {
    return json_reader::read_ordered(body);
  } catch (const json_reader::ReadError& e) {
    throw Error(e.what());
  }
}

}  // namespace

// Writes three of the fields: remote and parameter_size stay inside the program and do not appear
// in the JSON. An unknown size is written as null, so the member is present either way.
Json ProviderModel::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["sizeBytes"] = or_null(size_bytes);
  j["loaded"] = loaded;
  return j;
}

Json ProviderHealth::to_json() const {
  Json j = Json::object();
  j["providerId"] = provider_id;
  j["available"] = available;
  j["detail"] = detail;
  j["local"] = local;
  return j;
}

Json ProviderCapabilities::to_json() const {
  Json j = Json::object();
  j["streaming"] = streaming;
  j["jsonMode"] = json_mode;
  j["toolCalls"] = tool_calls;
  j["loadUnload"] = load_unload;
  return j;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

url::Url validate_base_url(std::string_view base_url, bool allow_external) {
  auto parsed = url::parse(base_url);
  if (!parsed) throw Error("Invalid provider URL");
  if (parsed->has_credentials()) throw Error("Provider URL must not contain credentials");
  if (!is_loopback_host(parsed->host_text())) {
    // The setting is tested before the scheme, so a remote URL of any scheme gets it.
    if (!allow_external) throw Error(std::string(model::kExternalProvidersOff));
    if (parsed->scheme != "https") throw Error("Remote providers must use HTTPS");
  }
  // A remote host has already been held to https above, so this test decides for loopback hosts,
  // which may use plain http as well.
  if (parsed->scheme != "http" && parsed->scheme != "https")
    throw Error("Provider URL must use HTTP(S)");
  return *parsed;
}

namespace {

// A reply parsed under the reader's nesting bound: copying or writing a value nested
// deeper than the stack allows would overflow it.
Json bounded_parse(std::string_view text) { return json_reader::read_ordered(text); }

}  // namespace

// Tries the whole trimmed reply first, then falls back to scanning for a balanced span, which
// copes with prose or code fences around the object. A reply that parses as something other than
// an object, such as an array, also goes on to the scan.
Json extract_json_object(std::string_view reply) {
  try {
    Json whole = bounded_parse(text::trim(reply));
    if (whole.is_object()) return whole;
  } catch (const json_reader::ReadError&) {
    // not one object: look for the first balanced span
  }
  // In the reply `Sure: {"a":"}"} ok` the scan starts at index 6, skips the brace inside the
  // string, reaches depth 0 at index 14 and parses the 9 characters between them.
  std::size_t depth = 0, start = 0;
  bool started = false, in_string = false, escaped = false;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    const char c = reply[i];
    // Braces inside a string must not change the depth, and an escaped quote must not end the
    // string, hence the two flags.
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      // Quotes in the prose before the first brace are ignored; an unpaired one there would
      // otherwise hide the object that follows.
      if (started) in_string = true;
    } else if (c == '{') {
      if (!started) {
        start = i;
        started = true;
      }
      ++depth;
    } else if (c == '}' && started) {
      // The first balanced span is final: if it does not parse, the error is thrown and no later
      // object is tried.
      if (--depth == 0) {
        try {
          return bounded_parse(reply.substr(start, i - start + 1));
        } catch (const json_reader::ReadError& e) {
          throw Error("Invalid JSON: " + std::string(e.what()));
        }
      }
    }
  }
  throw Error("Response contained no complete JSON object");
}

std::string OpenAiCompatibleProvider::endpoint(std::string_view path) const {
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.size() >= 3 && base.substr(base.size() - 3) == "/v1") base.remove_suffix(3);
  std::string out(base);
  out += "/v1/";
  out += path;
  return out;
}

// The assignments follow the alphabetical order promised in the header, so a new member belongs at
// its sorted place. The response_format and temperature members are left out when not asked for,
// which leaves the choice to the endpoint.
std::string chat_completions_body(std::string_view model, const ModelRequest& request) {
  Json body = Json::object();
  Json system = Json::object();
  system["content"] = request.system;
  system["role"] = "system";
  Json user = Json::object();
  user["content"] = request.user;
  user["role"] = "user";
  body["messages"] = Json::array({system, user});
  body["model"] = std::string(model);
  if (request.options.json_output) body["response_format"] = Json{{"type", "json_object"}};
  body["stream"] = false;
  if (request.options.temperature)
    body["temperature"] = static_cast<double>(*request.options.temperature);
  return dump_compact(body);
}

// Tolerant by design of its checks: a body without a "data" array gives an empty list, and an
// entry without a text id is skipped while the others are kept. Size and parameter size stay unset
// and loaded stays false, since just the id is read.
std::vector<ProviderModel> decode_model_listing(const Json& body) {
  std::vector<ProviderModel> out;
  if (!body.is_object()) return out;
  auto data = body.find("data");
  if (data == body.end() || !data->is_array()) return out;
  for (const auto& e : *data) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    if (id == e.end() || !id->is_string()) continue;
    out.push_back(ProviderModel{id->get<std::string>(), std::nullopt, false, false, std::nullopt});
  }
  return out;
}

// For "ollama" the base URL and the external setting are ignored, because the address comes from
// the seams. For the other kind the URL is checked here, while the text as given is stored and
// normalised later by endpoint().
ProviderHandle ProviderHandle::from_profile(std::string_view provider_id, std::string_view base_url,
                                            bool allow_external, const Seams& seams) {
  if (provider_id == "ollama") return local(seams);
  if (provider_id == "openai-compatible") {
    validate_base_url(base_url, allow_external);
    return ProviderHandle(OpenAiCompatibleProvider{std::string(base_url), std::string(kApiKeyEnv),
                                                   seams.openai});
  }
  throw Error("Unknown provider " + std::string(provider_id));
}

ProviderHandle ProviderHandle::local(const Seams& seams) {
  return ProviderHandle(OllamaProvider{seams.local});
}

// Fixed answers by kind of backend; nothing is asked of the server. The order is streaming, JSON
// mode, tool calls, load and unload.
ProviderCapabilities ProviderHandle::capabilities() const {
  if (is_local_server()) return ProviderCapabilities{true, true, true, true};
  return ProviderCapabilities{false, true, false, false};
}

namespace {

// The bearer key, read now: present, valid UTF-8 and not empty. A key that would
// break out of its header line is not sent.
std::optional<std::string> api_key(const std::optional<std::string>& env) {
  // Without a variable name there is no key, so a handle can be built that sends no Authorization
  // header at all.
  if (!env) return std::nullopt;
  const char* raw = std::getenv(env->c_str());
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  std::string key(raw);
  if (!utf8::is_valid(key)) return std::nullopt;
  if (key.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return key;
}

// An endpoint may echo the key back in its error text; it never reaches a sentence.
std::string scrubbed(std::string text, const std::optional<std::string>& env) {
  // The key is looked up again through the same function that authorize uses, so a value refused
  // there, and hence not sent, is not searched for here either.
  auto key = api_key(env);
  if (!key) return text;
  for (std::size_t pos = text.find(*key); pos != std::string::npos; pos = text.find(*key, pos))
    text.replace(pos, key->size(), "[redacted]");
  return text;
}

std::mutex observer_mu;  // guards observer; held to set or copy it, never while it runs
std::shared_ptr<const RemoteRequestObserver> observer;

void report(const RemoteRequest& r) {
  // The shared pointer is copied under the lock and called outside it. The copy keeps the observer
  // alive if another thread replaces it meanwhile, and an observer may itself call
  // set_remote_request_observer without deadlock.
  std::shared_ptr<const RemoteRequestObserver> watcher;
  {
    std::lock_guard<std::mutex> lock(observer_mu);
    watcher = observer;
  }
  try {
    if (watcher)
      (*watcher)(r);
    else
      netlog::record(r.method, r.url, r.status, r.elapsed, netlog::kModelProvider);
  } catch (...) {
    // The log never changes the outcome of a request.
  }
}

// Sends one request; one to a non-loopback endpoint is reported afterwards, answered
// or not, so that every request leaving the machine is listed.
http::Response send_reported(const http::Request& req) {
  auto parsed = url::parse(req.url);
  // A URL that does not parse cannot fill a record, so it goes straight to http::send, as loopback
  // requests do.
  if (!parsed || is_loopback_host(parsed->host_text())) return http::send(req);
  RemoteRequest record{req.method, *parsed, std::nullopt, {}};
  const auto start = std::chrono::steady_clock::now();
  try {
    http::Response res = http::send(req);
    // The status is stored before reporting and only when it fits 16 bits; otherwise the record
    // keeps no status, as it does when sending throws.
    if (res.status >= 0 && res.status <= 0xFFFF) record.status = static_cast<std::uint16_t>(res.status);
    record.elapsed = std::chrono::steady_clock::now() - start;
    report(record);
    return res;
  } catch (...) {
    // The failed attempt is timed and reported too, then the same exception goes on to the caller,
    // who chooses the wording.
    record.elapsed = std::chrono::steady_clock::now() - start;
    report(record);
    throw;
  }
}

// Walks choices[0].message.content and returns null at the first missing or mistyped step. The
// pointer leads into body, so body must outlive it; the type of the content itself is left to the
// caller to check.
const Json* content_at(const Json& body) {
  if (!body.is_object()) return nullptr;
  auto choices = body.find("choices");
  if (choices == body.end() || !choices->is_array() || choices->empty()) return nullptr;
  const Json& first = (*choices)[0];
  if (!first.is_object()) return nullptr;
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return nullptr;
  auto content = message->find("content");
  if (content == message->end()) return nullptr;
  return &*content;
}

}  // namespace

void set_remote_request_observer(RemoteRequestObserver fn) {
  std::lock_guard<std::mutex> lock(observer_mu);
  // An empty function is stored as a null pointer, which is what report tests to choose the
  // network log.
  observer = fn ? std::make_shared<const RemoteRequestObserver>(std::move(fn)) : nullptr;
}

// Adds the header to the request it was given and returns that same request. Without a usable key
// the request goes out unauthenticated.
http::Request& OpenAiCompatibleProvider::authorize(http::Request& request) const {
  if (auto key = api_key(api_key_env)) request.headers.emplace_back("Authorization", "Bearer " + *key);
  return request;
}

http::Request OpenAiCompatibleProvider::request(std::string_view method, std::string_view path,
                                                std::chrono::milliseconds total) const {
  http::Request r;
  r.method = std::string(method);
  r.url = endpoint(path);
  r.connect_timeout = limits.connect;
  r.total_timeout = total;
  // The key goes to this endpoint only: a redirect answer is returned as it is.
  r.follow_redirects = false;
  return r;
}

// Fails in three stages, each with its own wording: transport, HTTP status, then content. The
// status is tested before the body is parsed, so an HTML error page is reported by its status and
// not as invalid JSON.
std::vector<ProviderModel> OpenAiCompatibleProvider::list_models() const {
  http::Request req = request("GET", "models", limits.list_total);
  req.max_body = kListBodyLimit;
  authorize(req);
  http::Response res;
  try {
    res = send_reported(req);
  } catch (const http::TransportError& e) {
    // These two failures do not mean that the endpoint is down, so they go without the "not
    // reachable" prefix.
    if (e.is_build() || e.is_too_large()) throw Error(scrubbed(e.what(), api_key_env));
    throw Error(scrubbed(std::string("Provider is not reachable: ") + e.what(), api_key_env));
  }
  if (res.status >= 400 && res.status <= 599) throw Error(http::status_error(res.status, req.url));
  try {
    return decode_model_listing(parse_body(res.body));
  } catch (const Error& e) {
    throw Error(scrubbed(e.what(), api_key_env));
  }
}

// Sends one chat request and returns the text of the first choice. Here the body is parsed before
// the status is looked at, because an error answer's JSON supplies the detail of the message.
std::string OpenAiCompatibleProvider::generate(std::string_view model,
                                               const ModelRequest& request_in) const {
  http::Request req = request("POST", "chat/completions", limits.generate_total);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = chat_completions_body(model, request_in);
  req.max_body = kAnswerBodyLimit;
  authorize(req);
  http::Response res;
  try {
    res = send_reported(req);
  } catch (const http::TransportError& e) {
    if (e.is_build()) throw Error(scrubbed(e.what(), api_key_env));
    throw Error(scrubbed(std::string("Provider request failed: ") + e.what(), api_key_env));
  }
  Json body;
  try {
    body = parse_body(res.body);
  } catch (const Error& e) {
    throw Error(scrubbed(e.what(), api_key_env));
  }
  if (res.status >= 200 && res.status <= 299) {
    const Json* content = content_at(body);
    if (content == nullptr || !content->is_string()) throw Error("Provider returned no message content");
    return content->get<std::string>();
  }
  if (request_in.options.json_output) {
    // Many endpoints refuse response_format: ask once more in free text.
    ModelRequest plain = request_in;
    // Clearing the flag is what ends the recursion: the second call cannot enter this branch, so
    // there are at most two requests. An error from the second is the one the caller sees.
    plain.options.json_output = false;
    return generate(model, plain);
  }
  std::string detail;
  if (body.is_object()) {
    auto error = body.find("error");
    if (error != body.end()) detail = dump_compact(*error);
  }
  throw Error(scrubbed("Provider returned " + http::status_line(res.status) + ": " + detail,
                       api_key_env));
}

// ---------------------------------------------------------------------------

std::vector<ProviderModel> ProviderHandle::list_models() const {
  if (const auto* open = std::get_if<OpenAiCompatibleProvider>(&v_)) return open->list_models();
  const auto& config = std::get<OllamaProvider>(v_).config;
  std::vector<model::ModelInfo> installed;
  // The installed list is required, so its transport failure becomes an Error, while the list of
  // resident models below is optional.
  try {
    installed = model::list_ollama_models(config);
  } catch (const model::TransportError& e) {
    throw Error(e.what());
  }
  std::vector<model::LoadedModel> loaded;
  try {
    loaded = model::loaded_ollama_models(config);
  } catch (const std::exception&) {
    loaded.clear();  // listing still works without the resident models
  }
  std::vector<ProviderModel> out;
  out.reserve(installed.size());
  for (const auto& m : installed) {
    bool resident = false;
    // A model counts as loaded when its name equals a resident one exactly, including any tag in
    // the name.
    for (const auto& l : loaded) resident = resident || l.name == m.name;
    out.push_back(ProviderModel{m.name, m.size, resident, m.remote(), m.parameter_size});
  }
  return out;
}

// For an endpoint, health is judged by listing its models, so the check costs a network request
// and can last up to the listing's time limits. The count or the error text becomes the detail.
ProviderHealth ProviderHandle::health() const {
  ProviderHealth h;
  if (const auto* open = std::get_if<OpenAiCompatibleProvider>(&v_)) {
    h.provider_id = "openai-compatible:" + open->base_url;
    auto parsed = url::parse(open->base_url);
    h.local = parsed && parsed->host && is_loopback_host(*parsed->host);
    try {
      h.detail = std::to_string(open->list_models().size()) + " models available";
      h.available = true;
    } catch (const Error& e) {
      h.detail = e.what();
      h.available = false;
    }
    return h;
  }
  model::ProviderStatus status = model::ollama_status(std::get<OllamaProvider>(v_).config);
  h.provider_id = "ollama";
  h.available = status.available;
  h.detail = status.detail;
  h.local = true;
  return h;
}

// Both kinds of failure from the local server, transport and refusal, reach the caller as Error
// with one common prefix.
std::string ProviderHandle::generate(std::string_view model_name, const ModelRequest& request) const {
  if (const auto* open = std::get_if<OpenAiCompatibleProvider>(&v_))
    return open->generate(model_name, request);
  try {
    return model::chat_with_options(model_name, request.system, request.user, request.options,
                                    false, std::get<OllamaProvider>(v_).config);
  } catch (const model::TransportError& e) {
    throw Error("Ollama request failed: " + model::describe_error(e));
  } catch (const model::Refused& e) {
    throw Error("Ollama request failed: " + std::string(e.what()));
  }
}

void ProviderHandle::unload(std::string_view model_name) const {
  if (!is_local_server()) return;  // nothing to unload on such an endpoint
  try {
    model::unload_ollama_model(model_name, std::get<OllamaProvider>(v_).config);
  } catch (const model::TransportError& e) {
    throw Error(e.what());
  }
}

}  // namespace bv::provider

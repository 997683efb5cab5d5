/*
 * Speaks to the Ollama server: builds JSON bodies, sends requests, decodes the answers and turns
 * failures into sentences for the user. A chat goes from chat_with_options through chat_body, then
 * the local-inference check, then the request, and ends in decode_chat_answer. Network failures
 * arrive as http::TransportError and are mostly converted by from_http into this namespace's
 * TransportError, which the decoders also throw for answers of the wrong shape. The tool source
 * and the external-provider switch are process-wide, each behind its own mutex, and are copied out
 * before they are called.
 */
#include "models/model.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/http.hpp"
#include "core/json_reader.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"
#include "core/redact.hpp"
#include "models/framing.hpp"
#include "models/window.hpp"

namespace bv::model {

namespace {

using Plain = nlohmann::json;  // answers are read, never re-serialised in order

// Marked noreturn so that callers may end on it without returning a value, as parse_whole does.
[[noreturn]] void decode_fail(const std::string& message) {
  throw TransportError::decode_error(message);
}

// The body must be exactly one JSON value; anything but white space after it fails as well. The
// parser's message is passed on.
Plain parse_whole(std::string_view body) {
  try {
    return Plain::parse(body.begin(), body.end());
  } catch (const Plain::exception& e) {
    decode_fail(e.what());
  }
}

// Treats null like a missing key. The pointer leads into `object`, so the parsed document must
// stay alive and unchanged while it is used.
const Plain* member(const Plain& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const Plain& require_object(const Plain& v, const char* what) {
  if (!v.is_object()) decode_fail(std::string("invalid type: expected an object for ") + what);
  return v;
}

// Looks the key up directly instead of through member(), so null is reported as a wrong type and
// not as a missing field.
std::string required_text(const Plain& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) decode_fail(std::string("missing field `") + key + "`");
  if (!it->is_string()) decode_fail(std::string("invalid type: expected a string for `") + key + "`");
  return it->get<std::string>();
}

// Missing and null give none, but a number or a list fails the whole answer.
std::optional<std::string> optional_text(const Plain& object, const char* key) {
  const Plain* v = member(object, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) decode_fail(std::string("invalid type: expected a string for `") + key + "`");
  return v->get<std::string>();
}

// 42 is accepted; -1 and 4.5 are parsed as other number kinds and fail the answer.
std::optional<std::uint64_t> optional_u64(const Plain& object, const char* key) {
  const Plain* v = member(object, key);
  if (!v) return std::nullopt;
  if (!v->is_number_unsigned())
    decode_fail(std::string("invalid type: expected an unsigned integer for `") + key + "`");
  return v->get<std::uint64_t>();
}

}  // namespace

// ---------------------------------------------------------------------------

TransportError TransportError::decode_error(const std::string& decoder_message) {
  // The decoder's message becomes a cause, which describe_error appends after a colon.
  return TransportError(Kind::Decode, "error decoding response body", {decoder_message});
}

std::string reply_too_long() { return "The model's reply was too long (limit " + http::size_text(kReplyLimit) + ")"; }

// Writes seconds without trailing zeros: 30000 ms gives "30", 1500 ms "1.5" and 1050 ms "1.05".
std::string seconds_text(Millis limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  std::string frac = std::to_string(ms % 1000);
  // Restores the leading zeros that to_string drops: a remainder of 50 becomes "050", and without
  // this 1050 ms would read as "1.5".
  frac.insert(0, 3 - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac;
}

// Timeouts and connection failures get a fixed sentence and drop their causes; other kinds are
// written as the message followed by each cause.
std::string describe_error(const TransportError& e) {
  if (e.is_timeout()) {
    return "Ollama did not answer within " + seconds_text(e.limit()) +
           " seconds (model loading or a long generation); the task is paused and can continue";
  }
  if (e.is_connect()) {
    return "Could not connect to Ollama at 127.0.0.1:11434. Start it with `ollama serve` or the "
           "Ollama service.";
  }
  std::string out = e.what();
  for (const auto& cause : e.causes()) out += ": " + cause;
  return out;
}

// ---------------------------------------------------------------------------

Json ProviderStatus::to_json() const {
  Json j = Json::object();
  j["provider"] = "ollama";
  j["available"] = available;
  j["detail"] = detail;
  return j;
}

Json ModelInfo::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["size"] = or_null(size);
  j["modified_at"] = or_null(modified_at);
  j["digest"] = or_null(digest);
  j["remote_host"] = or_null(remote_host);
  j["remote_model"] = or_null(remote_model);
  return j;
}

// Adds the tag Ollama assumes when none is given, so that two spellings of a name can be compared.
std::string full_name(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  // A colon counts as a tag mark just after the last slash. "host:5000/qwen3" therefore still gets
  // ":latest", and the port is not mistaken for a tag.
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last.find(':') != std::string_view::npos) return std::string(name);
  return std::string(name) + ":latest";
}

// "qwen3" and "qwen3:latest" are the same model, but letter case counts here, unlike in
// refuse_remote.
bool same_model(std::string_view a, std::string_view b) { return full_name(a) == full_name(b); }

// The result points into `listing` and is valid while that vector is alive and unchanged; null
// means no match.
const ModelInfo* find_model(const std::vector<ModelInfo>& listing, std::string_view name) {
  // The exact pass covers the whole list first, so an exact name wins over an earlier row that
  // matches merely by its implied tag.
  for (const auto& m : listing)
    if (m.name == name) return &m;
  for (const auto& m : listing)
    if (same_model(m.name, name)) return &m;
  return nullptr;
}

// A row needs just a name, but one malformed row fails the whole list, so callers never see part
// of it.
std::vector<ModelInfo> decode_tags(std::string_view body) {
  Plain root = parse_whole(body);
  require_object(root, "the model list");
  // Here "models" must be present and a list; decode_ps is more lenient and reads a missing or
  // null one as empty.
  auto it = root.find("models");
  if (it == root.end()) decode_fail("missing field `models`");
  if (!it->is_array()) decode_fail("invalid type: expected a list for `models`");
  std::vector<ModelInfo> out;
  out.reserve(it->size());
  for (const auto& entry : *it) {
    require_object(entry, "a model");
    ModelInfo m;
    m.name = required_text(entry, "name");
    m.size = optional_u64(entry, "size");
    m.modified_at = optional_text(entry, "modified_at");
    m.digest = optional_text(entry, "digest");
    // Read leniently: a server that forwards inference elsewhere says so by these being
    // there, whatever they hold, so a value of another type still marks the row remote.
    for (auto [key, field] : {std::pair{"remote_host", &m.remote_host}, std::pair{"remote_model", &m.remote_model}}) {
      // member() skips null, so a null leaves the field unset, while a number sets it to an empty
      // string.
      if (const Plain* v = member(entry, key)) *field = v->is_string() ? v->get<std::string>() : std::string();
    }
    // Optional detail: a wrong type at either level is ignored and does not fail the list.
    if (const Plain* details = member(entry, "details"); details && details->is_object()) {
      if (const Plain* p = member(*details, "parameter_size"); p && p->is_string()) m.parameter_size = p->get<std::string>();
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<LoadedModel> decode_ps(std::string_view body) {
  Plain root = parse_whole(body);
  require_object(root, "the resident model list");
  std::vector<LoadedModel> out;
  const Plain* models = member(root, "models");
  // No list means nothing is loaded, which is not an error.
  if (!models) return out;
  if (!models->is_array()) decode_fail("invalid type: expected a list for `models`");
  for (const auto& entry : *models) {
    require_object(entry, "a model");
    LoadedModel m;
    m.name = required_text(entry, "name");
    // A missing size becomes 0, so the result cannot tell an unknown size from a real zero.
    m.size = optional_u64(entry, "size").value_or(0);
    m.size_vram = optional_u64(entry, "size_vram").value_or(0);
    out.push_back(std::move(m));
  }
  return out;
}

// Bodies whose keys the server expects in alphabetical order are built in that order.
std::string unload_body(std::string_view model) {
  Json j = Json::object();
  // In a request without a prompt, Ollama takes a keep_alive of 0 as an order to unload the model
  // at once.
  j["keep_alive"] = 0;
  j["model"] = std::string(model);
  return dump_compact(j);
}

// There is no prompt, so Ollama loads the model without generating anything.
std::string warm_up_body(std::string_view model) {
  Json j = Json::object();
  j["keep_alive"] = kKeepAlive;
  j["model"] = std::string(model);
  j["options"] = Json{{"num_ctx", kContextFloor}};
  return dump_compact(j);
}

std::string test_body(std::string_view model) {
  Json j = Json::object();
  j["keep_alive"] = kKeepAlive;
  Json message = Json::object();
  message["content"] = "Reply with OK";
  message["role"] = "user";
  j["messages"] = Json::array({message});
  j["model"] = std::string(model);
  j["options"] = Json{{"num_ctx", kContextFloor}};
  // test_model_at parses the reply as one JSON value, which a streamed answer would not be.
  j["stream"] = false;
  return dump_compact(j);
}

std::string pull_body(std::string_view model) {
  Json j = Json::object();
  j["name"] = std::string(model);
  // Makes the server report progress line by line, the form PullStream reads.
  j["stream"] = true;
  return dump_compact(j);
}

// ---------------------------------------------------------------------------

Json ChatOptions::to_value() const {
  Json j = Json::object();
  j["num_ctx"] = window::context_size(context_window);
  // Without a temperature the key is left out and the server's own setting applies.
  if (temperature) {
    double widened = static_cast<double>(*temperature);
    // JSON has no way to write NaN or infinity, so these become null. Widening shows the float's
    // real value: 0.2f is sent as about 0.200000003.
    j["temperature"] = std::isfinite(widened) ? Json(widened) : Json(nullptr);
  }
  return j;
}

// Serves twice: as the fallback tool list and as the names decode_chat_answer accepts. A tool
// added through set_tool_definitions alone can be offered, but its calls are skipped until its
// name stands here.
const std::vector<std::string_view>& action_names() {
  static const std::vector<std::string_view> names = {
      "finish",        "git_log",        "list_dir",        "git_diff",         "ask_user",
      "read_file",     "web_fetch",      "git_status",      "git_branch",       "view_image",
      "web_search",    "site_audit",     "search_repo",     "memory_save",      "browser_open",
      "browser_read",  "browser_type",   "browser_click",   "memory_search",    "propose_create",
      "browser_scroll", "generate_image", "vercel_preview", "propose_replace", "propose_command",
      "browser_screenshot"};
  return names;
}

namespace {
std::mutex g_tools_mu;  // guards g_tools; held to set or copy it, never while it runs
ToolDefinitions g_tools;
}  // namespace

void set_tool_definitions(ToolDefinitions source) {
  std::lock_guard<std::mutex> lock(g_tools_mu);
  g_tools = std::move(source);
}

Json tool_definitions() {
  ToolDefinitions source;
  {
    std::lock_guard<std::mutex> lock(g_tools_mu);
    // The copy stays callable if another thread replaces the source meanwhile, and a source that
    // calls set_tool_definitions itself cannot deadlock.
    source = g_tools;
  }
  if (source) return source();
  // Used while no source is set: each action is offered with its name as description and an empty
  // parameter list.
  Json tools = Json::array();
  for (auto name : action_names()) {
    Json parameters = Json::object();
    parameters["type"] = "object";
    parameters["properties"] = Json::object();
    parameters["required"] = Json::array();
    Json function = Json::object();
    function["name"] = std::string(name);
    function["description"] = std::string(name);
    function["parameters"] = std::move(parameters);
    Json tool = Json::object();
    tool["type"] = "function";
    tool["function"] = std::move(function);
    tools.push_back(std::move(tool));
  }
  return tools;
}

std::string chat_body(std::string_view model, std::string_view system, std::string_view user,
                      const ChatOptions& options, const Json* tools, bool stream) {
  Json j = Json::object();
  j["model"] = std::string(model);
  j["stream"] = stream;
  if (model.starts_with("gpt-oss:")) j["think"] = "low";
  j["keep_alive"] = kKeepAlive;
  // Tools win over JSON output: "format" is left out when tools are sent, even if json_output is
  // set.
  if (tools) {
    j["tools"] = *tools;
  } else if (options.json_output) {
    j["format"] = "json";
  }
  j["options"] = options.to_value();
  Json sys = Json::object();
  sys["role"] = "system";
  sys["content"] = std::string(system);
  Json usr = Json::object();
  usr["role"] = "user";
  // The user text is fitted with the system text and the tools taken into account, against the
  // same window size that to_value() sends as num_ctx. The two must stay equal, or the fitting
  // would be for a window the server does not use.
  usr["content"] = window::fit_user(system, user, tools, window::context_size(options.context_window));
  j["messages"] = Json::array({sys, usr});
  return dump_compact(j);
}

// Returns the reply text or, when tools were offered, the first usable call as one flat JSON
// object. A call to read_file with arguments {"path":"a.md"} gives
// {"action":"read_file","path":"a.md"}, and the text beside it is dropped.
std::string decode_chat_answer(std::string_view body, bool tools_offered) {
  Plain root = parse_whole(body);
  require_object(root, "the chat answer");
  auto mit = root.find("message");
  if (mit == root.end()) decode_fail("missing field `message`");
  const Plain& message = require_object(*mit, "`message`");
  // Needed even when the message carries tool calls; an answer without "content" fails.
  std::string content = required_text(message, "content");

  // Every call is decoded (a malformed call fails the answer) before one is chosen.
  struct Call {
    std::string name;
    // Points into `root`, which lives until the function returns.
    const Plain* arguments;
  };
  std::vector<Call> calls;
  if (const Plain* list = member(message, "tool_calls")) {
    if (!list->is_array()) decode_fail("invalid type: expected a list for `tool_calls`");
    for (const auto& call : *list) {
      require_object(call, "a tool call");
      auto fit = call.find("function");
      if (fit == call.end()) decode_fail("missing field `function`");
      const Plain& function = require_object(*fit, "`function`");
      std::string name = required_text(function, "name");
      auto ait = function.find("arguments");
      if (ait == function.end()) decode_fail("missing field `arguments`");
      // Arguments of any type are accepted at this point; a call whose arguments are not an object
      // is passed over later instead of failing the answer.
      calls.push_back({std::move(name), &*ait});
    }
  }
  // A reply stopped at the window or the reply limit is not a finished one: a reader of
  // text shows it as cut off, and one that wants JSON finds it incomplete.
  if (const Plain* reason = member(root, "done_reason"); reason && reason->is_string() &&
                                                           reason->get_ref<const std::string&>() == window::kLengthReason)
    content += window::kCutOffNotice;
  // Without offered tools a call is not acted on, though a malformed one has already failed the
  // answer above.
  if (!tools_offered) return content;

  const auto& names = action_names();
  for (const auto& call : calls) {
    if (!call.arguments->is_object()) continue;
    // An unknown name moves on to the next call; if no call is usable, the reply text is returned.
    if (std::find(names.begin(), names.end(), call.name) == names.end()) continue;
    Plain action = *call.arguments;  // std::map keys: alphabetical output
    // Written after the arguments are copied, so an argument that happens to be called "action" is
    // overwritten by the checked name.
    action["action"] = call.name;
    // With the replace handler, invalid UTF-8 turns into U+FFFD, where the default handler would
    // throw.
    return action.dump(-1, ' ', false, Plain::error_handler_t::replace);
  }
  return content;
}

Json ModelTestResult::to_json() const {
  Json j = Json::object();
  j["ok"] = ok;
  j["latencyMs"] = latency_ms;
  j["response"] = response;
  return j;
}

}  // namespace bv::model

// ---------------------------------------------------------------------------
// Requests.

namespace bv::model {

namespace {

// base_url and path are joined with nothing between them, so the path has to bring its own leading
// slash.
http::Request request_to(const Config& config, std::string method, std::string_view path,
                         std::optional<Millis> connect, std::optional<Millis> total) {
  http::Request r;
  r.method = std::move(method);
  r.url = config.base_url + std::string(path);
  r.connect_timeout = connect;
  r.total_timeout = total;
  return r;
}

void json_body(http::Request& r, std::string body) {
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
}

}  // namespace

TransportError TransportError::status_error(int status, const std::string& url) {
  return TransportError(Kind::Status, http::status_error(status, url), {}, status);
}

namespace {

// The server as the user configured it: scheme, host and port, never a path or a secret.
std::string server_address(const std::string& url) {
  std::string server = url;
  if (auto parsed = url::parse(url)) {
    server = parsed->scheme + "://" + parsed->host_text();
    if (parsed->port) server += ":" + std::to_string(*parsed->port);
  }
  return server;
}

}  // namespace

std::string stream_failure(const http::TransportError& e, const std::string& url) {
  // A timeout keeps its own text; the sentence below is the same for every other kind and does not
  // give the cause.
  if (e.is_timeout()) return e.what();
  return "The answer from the model server at " + server_address(url) +
         " was cut off: the server closed the connection before the answer was complete";
}

// Sorts a client failure into this namespace's kinds. `connect` and `total` must be the limits the
// failed request ran with, because a timeout reports one of them back to the user.
TransportError from_http(const http::TransportError& e, const std::string& url,
                         std::optional<Millis> connect, std::optional<Millis> total) {
  const std::string server = server_address(url);
  // libcurl's own wording ("Couldn't connect to server") says less than the system's reason.
  std::string reason = e.system_error() != 0 ? std::strerror(e.system_error()) : e.what();
  // The reason follows a colon, so "Connection refused" becomes "connection refused". The cast is
  // needed because tolower is undefined for negative char values.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  using ClientKind = http::TransportError::Kind;
  switch (e.kind()) {
    case ClientKind::Build:
    case ClientKind::TooLarge:
      // Already a sentence of its own (the one naming the body limit included).
      return TransportError(TransportError::Kind::Other, e.what());
    case ClientKind::Connect:
      return TransportError(TransportError::Kind::Connect, "Could not reach the model server at " + server + ": " + reason,
                            {reason});
    case ClientKind::Timeout: {
      // Reports the limit that ran out, or the other one if that was not set: with no connect
      // limit and a total of 300 s, a connect timeout reports 300 s. With neither it is 0.
      bool connect_ran_out = e.limit() == http::TransportError::Limit::Connect;
      Millis limit = connect_ran_out ? connect.value_or(total.value_or(Millis{0}))
                                     : total.value_or(connect.value_or(Millis{0}));
      return TransportError(TransportError::Kind::Timeout, "The model server at " + server + " did not answer in time",
                            {reason}, 0, limit);
    }
    default:
      // The reason is left out of the message and kept as a cause, where describe_error picks it
      // up.
      return TransportError(TransportError::Kind::Other, "The model server at " + server + " did not answer", {reason});
  }
}

std::string status_text(int status) { return http::status_line(status); }

namespace {

// Sends a management request: a 4xx/5xx answer and no answer are transport errors.
http::Response send_checked(const http::Request& r) {
  http::Response res;
  try {
    res = http::send(r);
  } catch (const http::TransportError& e) {
    throw from_http(e, r.url, r.connect_timeout, r.total_timeout);
  }
  // The error carries the status and the URL but not the server's body; chat requests throw
  // Refused instead, which does use the body.
  if (res.status >= 400 && res.status <= 599) throw TransportError::status_error(res.status, r.url);
  return res;
}

}  // namespace

// Transport failures end up in `detail` and are not thrown, so a stopped server is an ordinary
// result here.
ProviderStatus ollama_status(const Config& config) {
  ProviderStatus s;
  try {
    auto r = request_to(config, "GET", "/api/tags", config.manage_connect, config.manage_total);
    r.discard_body = true;  // only the status counts
    auto res = http::send(r);
    if (res.status >= 200 && res.status <= 299) {
      s.available = true;
      s.detail = "Ollama is running locally";
    } else {
      s.detail = "Ollama returned " + status_text(res.status);
    }
  } catch (const http::TransportError& e) {
    s.detail = e.is_build() ? "Could not initialize Ollama connection" : "Ollama is not running on localhost";
  }
  return s;
}

std::vector<ModelInfo> list_ollama_models(const Config& config) {
  auto r = request_to(config, "GET", "/api/tags", config.manage_connect, config.manage_total);
  r.max_body = kListBodyLimit;
  return decode_tags(send_checked(r).body);
}

// None means the capabilities could not be learned; an empty list means the server answered with
// an empty one or with no textual entries. Callers need to keep the two apart.
std::optional<std::vector<std::string>> model_capabilities(std::string_view name, const Config& config) {
  auto r = request_to(config, "POST", "/api/show", config.manage_connect, config.manage_total);
  json_body(r, dump_compact(Json{{"model", std::string(name)}}));
  r.max_body = kShowBodyLimit;
  http::Response res;
  try {
    res = http::send(r);
  } catch (const http::TransportError& e) {
    // A cancel is passed on, since returning none would make it look like a server that does not
    // tell.
    if (e.is_cancelled()) throw;
    return std::nullopt;
  }
  if (res.status < 200 || res.status > 299) return std::nullopt;
  // An unreadable body becomes a null value, which the object check below turns into none.
  const Json body = json_reader::try_read_ordered(res.body).value_or(Json());
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("capabilities");
  if (it == body.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& c : *it)
    if (c.is_string()) out.push_back(c.get<std::string>());
  return out;
}

void require_installed(const Config& config, const std::string& name, std::string_view sentence) {
  // The listing is a temporary that ends with this condition, so the returned pointer may be
  // tested but not kept. Failures to fetch the list pass through as they are.
  if (!find_model(list_ollama_models(config), name)) throw Error(std::string(sentence));
}

namespace {
std::mutex g_switch_mu;  // guards g_switch; held to set or copy it, never while it runs
ExternalSwitch g_switch;
}  // namespace

void set_external_providers_switch(ExternalSwitch source) {
  std::lock_guard<std::mutex> lock(g_switch_mu);
  g_switch = std::move(source);
}

bool external_providers_allowed() {
  ExternalSwitch source;
  {
    std::lock_guard<std::mutex> lock(g_switch_mu);
    source = g_switch;
  }
  // Until a source is set, external providers count as switched off.
  if (!source) return false;
  try {
    return source();
  } catch (...) {
    return false;  // settings that cannot be read count as the defaults
  }
}

// Throws if a row marked remote has the wanted name after adding the tag and folding case: "Qwen3"
// is refused because of a remote "qwen3:latest". A name that is not listed passes; whether it is
// installed is checked elsewhere.
void refuse_remote(const std::vector<ModelInfo>& listing, std::string_view model) {
  if (external_providers_allowed()) return;
  // Letter case is compared loosely: whatever the server might take for this name counts.
  const std::string wanted = text::ascii_lower(full_name(model));
  // Goes through all rows instead of stopping at the first match, as several can fold to the same
  // name and a local one must not hide a remote one.
  for (const auto& m : listing) {
    if (m.remote() && text::ascii_lower(full_name(m.name)) == wanted) throw ExternalProvidersOff();
  }
}

// Asks the server for its list on each call and applies refuse_remote to it; with external
// providers allowed, no request is sent. http::TransportError leaves here unconverted, so callers
// pass it to from_http with the address of the list, not that of their own request.
void require_local_inference(const std::string& base_url, std::string_view model, Millis connect, Millis total,
                             const CancelToken* cancel) {
  if (external_providers_allowed()) return;
  http::Request r;
  r.url = base_url + "/api/tags";
  r.connect_timeout = connect;
  r.total_timeout = total;
  r.max_body = kListBodyLimit;
  r.cancel = cancel;
  http::Response res = http::send(r);
  if (res.status >= 400 && res.status <= 599) throw TransportError::status_error(res.status, r.url);
  refuse_remote(decode_tags(res.body), model);
}

Refused::Refused(int status, std::string_view body) : Error(refusal_sentence(status, body)), status_(status) {}

// True for client errors that repeating the same request will not cure, such as 400 or 404. 408
// (timeout) and 429 (too many requests) can pass later, as can 5xx.
bool Refused::is_final() const { return status_ >= 400 && status_ <= 499 && status_ != 408 && status_ != 429; }

// Takes the text under "error": {"error":"model not found"} gives “model not found” in curly
// quotes. The result is empty if there is no such text or nothing visible is left of it.
std::string refusal_reason(std::string_view body) {
  // A body that is not JSON gives no reason.
  const Json value = json_reader::try_read_ordered(body).value_or(Json());
  if (!value.is_object()) return {};
  auto e = value.find("error");
  if (e == value.end() || !e->is_string()) return {};
  return framing::quoted_line(e->get_ref<const std::string&>(), kRefusalReasonChars);
}

std::string refusal_sentence(int status, std::string_view body) {
  std::string sentence = "The local model server answered HTTP " + status_text(status);
  // The colon is added along with a reason, so a refusal without one ends after the status.
  if (std::string reason = refusal_reason(body); !reason.empty()) sentence += ": " + reason;
  return sentence;
}

std::vector<LoadedModel> loaded_ollama_models(const Config& config) {
  auto r = request_to(config, "GET", "/api/ps", config.manage_connect, config.manage_total);
  r.max_body = kListBodyLimit;
  return decode_ps(send_checked(r).body);
}

void unload_ollama_model(std::string_view model, const Config& config) {
  auto r = request_to(config, "POST", "/api/generate", config.manage_connect, config.manage_total);
  json_body(r, unload_body(model));
  // The body is of no use here, but send_checked still throws on an error status.
  r.discard_body = true;
  send_checked(r);
}

// The request is prepared first, then the model is checked, then the request is sent. Throws
// TransportError when no usable answer came and Refused when the server answered with an error
// status.
std::string chat_with_options(std::string_view model, std::string_view system, std::string_view user,
                              const ChatOptions& options, bool offer_tools, const Config& config) {
  // One limit for connecting, loading the model and generating.
  auto r = request_to(config, "POST", "/api/chat", config.chat_total, config.chat_total);
  r.max_body = kChatBodyLimit;
  if (offer_tools) {
    Json tools = tool_definitions();
    // chat_body copies the definitions into its text, so `tools` may go out of scope before the
    // request is sent.
    json_body(r, chat_body(model, system, user, options, &tools));
  } else {
    json_body(r, chat_body(model, system, user, options, nullptr));
  }
  try {
    // Has to come before the send below: a model listed as remote is refused while the prompt is
    // still on this side.
    require_local_inference(config.base_url, model, config.manage_connect, config.manage_total);
  } catch (const http::TransportError& e) {
    throw from_http(e, config.base_url + "/api/tags", config.manage_connect, config.manage_total);
  }
  http::Response res;
  try {
    res = http::send(r);
  } catch (const http::TransportError& e) {
    throw from_http(e, r.url, r.connect_timeout, r.total_timeout);
  }
  if (res.status >= 400 && res.status <= 599) throw Refused(res.status, res.body);
  // The flag must match what the body offered; with false, a tool call in the answer would be
  // ignored.
  return decode_chat_answer(res.body, offer_tools);
}

std::string chat(std::string_view model, std::string_view system, std::string_view user, bool offer_tools,
                 const Config& config) {
  return chat_with_options(model, system, user, ChatOptions{}, offer_tools, config);
}

std::string generate(std::string_view model, std::string_view system, std::string_view user,
                     const Config& config) {
  // Offers no tools, so the result is the reply text and not an action object.
  return chat(model, system, user, false, config);
}

void warm_up(std::string_view model, const Config& config) {
  auto r = request_to(config, "POST", "/api/generate", config.chat_total, config.chat_total);
  json_body(r, warm_up_body(model));
  r.discard_body = true;  // loading is done once the server answers; its body is never awaited
  try {
    // The inner block converts failures of the list request, so the outer one has a single type to
    // turn into a sentence, whichever of the two requests failed.
    try {
      require_local_inference(config.base_url, model, config.manage_connect, config.manage_total);
    } catch (const http::TransportError& e) {
      throw from_http(e, config.base_url + "/api/tags", config.manage_connect, config.manage_total);
    }
    send_checked(r);
  } catch (const TransportError& e) {
    throw Error(describe_error(e));
  }
}

// Tests a model in two requests: the list shows that it is installed and not refused, then a short
// chat shows that it answers. Failures of either step become an Error with a sentence of its own,
// and a result is returned just for a reply that has text.
ModelTestResult test_model_at(std::string_view model, const Config& config) {
  // The limit of 256 counts bytes, not characters.
  if (text::trim(model).empty() || model.size() > 256) throw Error("Choose a valid model name");

  auto limit_of = [&](const http::TransportError& e) {
    return e.limit() == http::TransportError::Limit::Connect ? config.test_connect : config.test_total;
  };

  constexpr const char* kCannotBuild = "Could not initialize Ollama connection";
  auto list_status = [](int status) {
    if (status < 200 || status > 299) throw Error("Ollama model list returned HTTP " + status_text(status));
  };
  http::Response list;
  try {
    auto r = request_to(config, "GET", "/api/tags", config.test_connect, config.test_total);
    r.max_body = kListBodyLimit;
    list = http::send(r);
  } catch (const http::TransportError& e) {
    if (e.is_build()) throw Error(kCannotBuild);
    if (e.is_too_large() || e.is_cancelled()) throw Error(e.what());
    // Checked before the timeout, so time running out in the middle of the body is reported as an
    // unreadable list and not as a failed connection.
    if (e.status() != 0) {
      // The answer began; its body could not be read.
      list_status(e.status());
      throw Error("Ollama returned an invalid model list");
    }
    if (e.is_timeout()) throw Error("Timed out connecting to Ollama");
    throw Error("Ollama is not running on localhost");
  }
  list_status(list.status);
  std::vector<ModelInfo> models;
  try {
    models = decode_tags(list.body);
  } catch (const TransportError&) {
    throw Error("Ollama returned an invalid model list");
  }
  const std::string not_installed = "Model `" + std::string(model) + "` is not installed in Ollama";
  // Works on the list already fetched, which saves the second list request that
  // require_local_inference would make.
  refuse_remote(models, model);
  if (!find_model(models, model)) throw Error(not_installed);

  // Started after the list request, so the latency covers the chat alone, including the time to
  // load the model.
  auto start = std::chrono::steady_clock::now();
  auto r = request_to(config, "POST", "/api/chat", config.test_connect, config.test_total);
  json_body(r, test_body(model));
  r.max_body = kTestBodyLimit;
  auto answer_status = [&](int status, std::string_view body) {
    // The server can still lack the model although the list named it, for example if it was
    // removed in between; the sentence is the same as for a failed lookup.
    if (status == 404) throw Error(not_installed);
    if (status < 200 || status > 299) {
      // The server's own reason follows the status, as a refusal reads everywhere.
      std::string sentence = "Ollama model test returned HTTP " + status_text(status);
      if (std::string reason = refusal_reason(body); !reason.empty()) sentence += ": " + reason;
      throw Error(sentence);
    }
  };
  http::Response res;
  try {
    res = http::send(r);
  } catch (const http::TransportError& e) {
    if (e.is_build()) throw Error(kCannotBuild);
    if (e.is_too_large() || e.is_cancelled()) throw Error(e.what());
    if (e.status() != 0) {
      // Cut off mid-body (by the time limit or the server): not a readable answer.
      answer_status(e.status(), {});
      // Reached when the status was 2xx, since answer_status throws for the others.
      throw Error("Ollama returned an invalid model response");
    }
    // Names the limit that ran out: a connect timeout shows test_connect, any other test_total.
    if (e.is_timeout()) throw Error("Model test timed out after " + seconds_text(limit_of(e)) + " seconds");
    throw Error("Could not reach the local model response endpoint");
  }
  answer_status(res.status, res.body);
  Plain reply;
  try {
    reply = Plain::parse(res.body);
  } catch (const Plain::exception&) {
    throw Error("Ollama returned an invalid model response");
  }
  const Plain* content = nullptr;
  // Types are checked at each level, so replies such as [] or {"message":5} leave `content` null
  // and end in the empty-response sentence.
  if (auto m = reply.find("message"); reply.is_object() && m != reply.end() && m->is_object()) {
    if (auto c = m->find("content"); c != m->end() && c->is_string()) content = &*c;
  }
  // A reply of nothing but white space counts as empty, so `ok` stands for visible text.
  if (!content || text::trim(content->get_ref<const std::string&>()).empty()) {
    throw Error("Model returned an empty response");
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();

  ModelTestResult result;
  result.ok = true;
  result.latency_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  // Redacts the whole reply before cutting it to 120 characters; cut first, a secret across the
  // boundary could leave a piece the redaction no longer recognises.
  result.response = std::string(utf8::take_chars(redact::redact(content->get_ref<const std::string&>()), 120));
  return result;
}

}  // namespace bv::model

#include "media/vision.hpp"

#include <array>
#include <cstring>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/http.hpp"
#include "core/http_status.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "models/stream.hpp"

namespace bv::vision {

namespace {

constexpr std::string_view kKeepAlive = "30m";
constexpr std::size_t kNameChars = 80;
constexpr std::size_t kErrorDetailChars = 200;
// Bounds of bodies read whole: the model list, one model's details, an error answer.
constexpr std::size_t kTagsBodyLimit = 4 * http::kMiB;
constexpr std::size_t kShowBodyLimit = 8 * http::kMiB;
constexpr std::size_t kErrorBodyLimit = 64 * http::kKiB;

bool starts_with_bytes(std::string_view bytes, std::size_t at, std::string_view what) {
  return bytes.size() >= at + what.size() && bytes.substr(at, what.size()) == what;
}

bool is_gif(std::string_view b) { return starts_with_bytes(b, 0, "GIF87a") || starts_with_bytes(b, 0, "GIF89a"); }

std::string too_large(const ImageInput& image) { return display_name(image) + " is larger than 20 MB"; }

[[noreturn]] void throw_cancelled() { throw model::StreamCancelled(); }

}  // namespace

Json VisionMessage::to_json() const {
  // Keys in alphabetical order, as the request body has them throughout.
  Json j = Json::object();
  j["content"] = content;
  if (!images.empty()) j["images"] = images;
  j["role"] = role;
  return j;
}

std::optional<ImageKind> sniff(std::string_view b) {
  const std::size_t n = b.size();
  if (starts_with_bytes(b, 0, std::string_view("\x89PNG\r\n\x1a\n", 8))) return ImageKind::Png;
  if (starts_with_bytes(b, 0, "\xFF\xD8\xFF")) return ImageKind::Jpeg;
  if (n < 3) return std::nullopt;
  if (n <= 12) {
    if (is_gif(b)) return ImageKind::Gif;
  } else {
    if (starts_with_bytes(b, 0, "RIFF") && starts_with_bytes(b, 8, "WEBP")) return ImageKind::WebP;
    if (is_gif(b)) return ImageKind::Gif;
    if (starts_with_bytes(b, 4, "ftyp")) {
      static constexpr std::array<std::string_view, 6> kBrands = {"avif", "mif1", "msf1", "heic", "heif", "heix"};
      for (auto brand : kBrands) {
        if (b.substr(8, 4) == brand) return ImageKind::Heif;
      }
    }
  }
  if (n >= 4 && (starts_with_bytes(b, 0, std::string_view("II*\0", 4)) ||
                 starts_with_bytes(b, 0, std::string_view("MM\0*", 4)))) {
    return ImageKind::Tiff;
  }
  if (n >= 27 && starts_with_bytes(b, 0, "BM")) return ImageKind::Bmp;
  return std::nullopt;
}

std::string display_name(const ImageInput& image) {
  std::string_view first = utf8::take_chars(image.name, kNameChars);
  if (text::trim(first).empty()) return "The image";
  return std::string(first);
}

namespace {

// The base64 text of an image without surrounding white space and data-URL prefix.
std::string_view base64_text(const ImageInput& image) {
  std::string_view data = text::trim(image.data);
  const std::size_t at = data.find("base64,");
  if (at != std::string_view::npos && at >= 5 && data.substr(0, 5) == "data:") data.remove_prefix(at + 7);
  return data;
}

}  // namespace

std::string decode(const ImageInput& image) {
  std::string_view data = base64_text(image);
  if (data.size() > kBase64Limit) throw Error(too_large(image));
  auto bytes = hash::base64_decode(data);
  if (!bytes) throw Error(display_name(image) + " is not a valid image");
  return std::move(*bytes);
}

std::vector<std::string> prepare(const std::vector<ImageInput>& images) {
  if (images.empty()) throw Error("Attach at least one image");
  if (images.size() > kMaxImages) throw Error("Attach at most " + std::to_string(kMaxImages) + " images at a time");
  std::vector<std::string> out;
  out.reserve(images.size());
  for (const auto& image : images) {
    const std::string bytes = decode(image);
    if (bytes.size() > kImageLimit) throw Error(too_large(image));
    auto kind = sniff(bytes);
    if (!kind) throw Error(display_name(image) + " is not a supported image (PNG, JPEG, HEIC, WebP, GIF, TIFF, BMP)");
    // No converter exists on this system yet, so only types the server reads directly pass.
    if (*kind != ImageKind::Png && *kind != ImageKind::Jpeg) throw Error(std::string(kConvertFailed));
    // The text decoded canonically, so it equals the bytes' standard encoding.
    out.emplace_back(base64_text(image));
  }
  return out;
}

bool looks_like_vision(std::string_view name) {
  const std::size_t first = name.find(':');
  const std::string family = text::ascii_lower(name.substr(0, first));
  std::string tag;
  if (first != std::string_view::npos) {
    std::string_view rest = name.substr(first + 1);
    tag = text::ascii_lower(rest.substr(0, rest.find(':')));
  }
  if (family == "gemma3") return tag != "1b" && tag.rfind("270m", 0) != 0;
  static constexpr std::array<std::string_view, 12> kFamilies = {
      "llava",     "bakllava",          "qwen2.5vl",        "qwen3-vl",         "llama3.2-vision", "llama4",
      "minicpm-v", "moondream",         "granite3.2-vision", "mistral-small3.1", "mistral-small3.2", "gemma3n"};
  for (auto f : kFamilies) {
    if (family.rfind(f, 0) == 0) return true;
  }
  return false;
}

std::optional<std::string> pick(const std::optional<std::string>& preferred, const std::vector<std::string>& installed,
                                std::uint64_t total_mb) {
  if (installed.empty()) return std::nullopt;
  auto is_installed = [&](std::string_view name) {
    for (const auto& i : installed) {
      if (i == name) return true;
    }
    return false;
  };
  if (preferred && is_installed(*preferred)) return *preferred;
  static const std::vector<std::string_view> kSmall = {"gemma3:4b", "qwen2.5vl:3b", "moondream:latest", "gemma3:12b"};
  static const std::vector<std::string_view> kLarge = {"gemma3:27b", "qwen2.5vl:32b", "gemma3:12b", "qwen2.5vl:7b",
                                                       "gemma3:4b"};
  static const std::vector<std::string_view> kMiddle = {"gemma3:12b", "qwen2.5vl:7b", "gemma3:4b", "gemma3:27b"};
  const auto& candidates = (total_mb >= 1024 && total_mb <= 14335) ? kSmall : total_mb >= 40960 ? kLarge : kMiddle;
  for (auto c : candidates) {
    if (is_installed(c)) return std::string(c);
  }
  return installed.front();
}

namespace {

http::Request json_post(const std::string& url, std::string body) {
  http::Request r;
  r.method = "POST";
  r.url = url;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// Whether /api/show reports the capabilities of a model: nothing when it does not.
std::optional<bool> reported_vision(const std::string& base_url, const std::string& name, const ListingLimits& limits) {
  Json req = Json::object();
  req["model"] = name;
  http::Request r = json_post(base_url + "/api/show", dump_compact(req));
  r.connect_timeout = limits.connect;
  r.total_timeout = limits.total;
  r.max_body = kShowBodyLimit;
  http::Response res;
  try {
    res = http::send(r);
  } catch (const http::TransportError&) {
    if (cancel::requested()) throw_cancelled();
    return std::nullopt;
  }
  if (res.status < 200 || res.status > 299) return std::nullopt;
  Json body = Json::parse(res.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  auto it = body.find("capabilities");
  if (it == body.end() || !it->is_array()) return std::nullopt;
  for (const auto& c : *it) {
    if (c.is_string() && c.get_ref<const std::string&>() == "vision") return true;
  }
  return false;
}

// The names of a /api/tags body, or nothing when it is not a model list.
std::optional<std::vector<std::string>> tag_names(const std::string& text) {
  Json body = Json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  auto it = body.find("models");
  if (it == body.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& m : *it) {
    if (!m.is_object()) return std::nullopt;
    auto n = m.find("name");
    if (n == m.end() || !n->is_string()) return std::nullopt;
    names.push_back(n->get<std::string>());
  }
  return names;
}

}  // namespace

std::vector<std::string> installed_vision_models_at(const std::string& base_url, const ListingLimits& limits) {
  http::Request r;
  r.url = base_url + "/api/tags";
  r.connect_timeout = limits.connect;
  r.total_timeout = limits.total;
  r.max_body = kTagsBodyLimit;
  http::Response res;
  try {
    res = http::send(r);
  } catch (const http::TransportError& e) {
    if (e.is_cancelled() || cancel::requested()) throw_cancelled();
    // An answer that began but whose body could not be read is an unreadable list.
    if (e.status() != 0 || e.is_too_large()) throw Error(std::string(kInvalidModelList));
    throw Error(std::string(kConnectFailed));
  }
  auto names = tag_names(res.body);
  if (!names) throw Error(std::string(kInvalidModelList));
  std::vector<std::string> kept;
  for (const auto& name : *names) {
    auto reported = reported_vision(base_url, name, limits);
    if (reported ? *reported : looks_like_vision(name)) kept.push_back(name);
  }
  return kept;
}

std::string chat_body(std::string_view model, std::string_view system, std::string_view user,
                      const std::vector<std::string>& images, float temperature) {
  VisionMessage sys{"system", std::string(system), {}};
  VisionMessage usr{"user", std::string(user), images};
  // Keys in alphabetical order, every object included.
  Json options = Json::object();
  options["num_ctx"] = 16384;
  options["temperature"] = static_cast<double>(temperature);
  Json j = Json::object();
  j["keep_alive"] = kKeepAlive;
  j["messages"] = Json::array({sys.to_json(), usr.to_json()});
  j["model"] = std::string(model);
  j["options"] = options;
  j["stream"] = true;
  return dump_compact(j);
}

void handle_line(std::string_view line, std::string& answer, const PieceFn& on_piece) {
  const std::string decoded = utf8::lossy(line);
  std::string_view trimmed = text::trim(decoded);
  if (trimmed.empty()) return;
  Json value = Json::parse(trimmed, nullptr, false);
  if (value.is_discarded()) throw Error(std::string(kInvalidJson));
  if (!value.is_object()) return;
  if (auto e = value.find("error"); e != value.end() && e->is_string()) {
    throw Error("The vision model failed: " + std::string(utf8::take_chars(e->get_ref<const std::string&>(),
                                                                           kErrorDetailChars)));
  }
  auto m = value.find("message");
  if (m == value.end() || !m->is_object()) return;
  auto c = m->find("content");
  if (c == m->end() || !c->is_string()) return;
  const auto& piece = c->get_ref<const std::string&>();
  if (piece.empty()) return;
  answer += piece;
  if (on_piece) on_piece(piece);
}

namespace {

std::string status_failure(int status, const std::string& body) {
  std::string detail;
  Json value = Json::parse(body, nullptr, false);
  if (!value.is_discarded() && value.is_object()) {
    if (auto e = value.find("error"); e != value.end() && e->is_string()) {
      detail = std::string(utf8::take_chars(e->get_ref<const std::string&>(), kErrorDetailChars));
    }
  }
  const std::string sentence = "The vision model failed (HTTP " + http::status_line(status) + ") " + detail;
  return std::string(text::trim(sentence));
}

}  // namespace

std::string chat_at(const std::string& base_url, std::string_view model, std::string_view system,
                    std::string_view user, const std::vector<std::string>& images, float temperature,
                    const PieceFn& on_piece, const ChatLimits& limits) {
  if (cancel::requested()) throw_cancelled();
  http::Request r = json_post(base_url + "/api/chat", chat_body(model, system, user, images, temperature));
  r.connect_timeout = limits.connect;
  r.total_timeout = limits.total;

  int status = 0;
  std::string error_body;
  bool error_body_whole = true;
  std::string answer;
  http::LineSplitter lines([&](std::string_view line) { handle_line(line, answer, on_piece); });
  r.on_status = [&](int s) { status = s; };
  r.on_body = [&](std::string_view chunk) {
    if (status < 200 || status > 299) {
      // Only the error text matters; a body too large to hold is read as having none.
      if (error_body.size() + chunk.size() > kErrorBodyLimit) error_body_whole = false;
      else error_body.append(chunk);
      return;
    }
    if (cancel::requested()) throw_cancelled();
    lines.feed(chunk);
    if (lines.pending_size() > kStreamLineLimit) throw Error(std::string(kLineTooLong));
  };
  try {
    http::send(r);
  } catch (const http::TransportError& e) {
    if (e.is_cancelled() || cancel::requested()) throw_cancelled();
    if (status == 0) throw Error(std::string(kConnectFailed));
    if (status < 200 || status > 299) throw Error(status_failure(status, {}));
    throw Error(std::string(kStreamInterrupted));
  }
  if (status < 200 || status > 299) throw Error(status_failure(status, error_body_whole ? error_body : std::string()));
  lines.finish();
  if (text::trim(answer).empty()) throw Error(std::string(kEmptyAnswer));
  return answer;
}

}  // namespace bv::vision

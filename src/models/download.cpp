/*
 * Downloads a model through Ollama and lists the models offered for it.
 * pull_ollama_model_at_unrestricted posts the request and hands body chunks to PullStream, which
 * cuts them into lines; handle_pull_line parses a line and passes the progress to the sink. A
 * line's Error is stored inside the body callback and thrown again once http::send has unwound.
 * PullStream keeps the partial line and the success flag between chunks, so finish() must follow
 * the last feed() before succeeded() is judged. The catalogue and registry_reference do not depend
 * on that stream.
 */
#include "models/download.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/utf8.hpp"

namespace bv::model {

namespace {

// The copy lets the result outlive `text`, which both callers pass as a temporary.
std::string first_chars(const std::string& text, std::size_t n) {
  return std::string(utf8::take_chars(text, n));
}

// A missing key or a value of another kind gives none instead of failing the line: 1024 is
// returned, while -1, 10.5 and "1024" are not.
std::optional<std::uint64_t> whole_number(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

Json ModelDownloadProgress::to_json() const {
  Json j = Json::object();
  j["status"] = status;
  j["completed"] = or_null(completed);
  j["total"] = or_null(total);
  return j;
}

bool handle_pull_line(std::string_view line, const ProgressSink& sink) {
  // A blank line is skipped before parsing, so it neither reaches the sink nor counts as success.
  if (line.empty()) return false;
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(line.begin(), line.end());
  } catch (const nlohmann::json::exception&) {
    throw Error("Ollama returned invalid model download progress");
  }
  if (value.is_object()) {
    // Looked for before any progress is built, so an error line ends the download without reaching
    // the sink.
    auto err = value.find("error");
    if (err != value.end() && err->is_string()) {
      throw Error("Ollama could not download the model: " + first_chars(err->get<std::string>(), 180));
    }
  }
  ModelDownloadProgress progress;
  // Stands when the line has no textual status, so a line with just counters is still forwarded.
  progress.status = "Downloading";
  if (value.is_object()) {
    auto st = value.find("status");
    if (st != value.end() && st->is_string()) progress.status = first_chars(st->get<std::string>(), 80);
  }
  progress.completed = whole_number(value, "completed");
  progress.total = whole_number(value, "total");
  // "success" has 7 characters, so the cut to 80 above cannot change the outcome of this
  // comparison.
  bool done = progress.status == "success";
  // A missing sink counts as a cancel too. The sink runs before the return, so a success line it
  // turns down throws and never sets PullStream's flag.
  if (!sink || !sink(progress)) throw Error("Model download canceled");
  return done;
}

// ---------------------------------------------------------------------------

Json DownloadableModel::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["parametersB"] = parameters_b;
  j["sizeBytes"] = size_bytes;
  j["minRamGb"] = min_ram_gb;
  j["role"] = role;
  j["description"] = description;
  j["libraryUrl"] = library_url;
  return j;
}

const std::vector<DownloadableModel>& downloadable_models() {
  // Built on the first call and kept until the program ends, so callers may hold the reference;
  // C++ makes this initialisation thread-safe.
  static const std::vector<DownloadableModel> catalog = [] {
    auto url = [](const char* path) { return std::string(kLibrarySite) + path; };
    // Rows are filled by position and must follow the field order of DownloadableModel: in the
    // first row 3 is parameters_b, 1900000000 size_bytes and 8 min_ram_gb.
    return std::vector<DownloadableModel>{
        {"qwen2.5-coder:3b", 3, 1900000000ULL, 8, "Fast",
         "Lightweight coding model for computers with 8 GB RAM.", url("/library/qwen2.5-coder")},
        {"qwen2.5-coder:7b", 7, 4700000000ULL, 16, "Fast",
         "Good speed and quality for everyday code changes.", url("/library/qwen2.5-coder")},
        {"qwen2.5-coder:14b", 14, 9000000000ULL, 18, "Smart",
         "Stronger coding and repair quality; use a smaller context on 18 GB computers.",
         url("/library/qwen2.5-coder")},
        {"gpt-oss:20b", 20, 14000000000ULL, 16, "Smart",
         "Reasoning and agentic coding; Ollama lists 16 GB as its minimum memory class.",
         url("/library/gpt-oss")},
        {"qwen3-coder:30b", 30, 19000000000ULL, 32, "Deep",
         "Large agentic coding model. 32 GB is tight; 48 GB gives more headroom.",
         url("/library/qwen3-coder")},
        {"gemma3:4b", 4, 3300000000ULL, 8, "Vision",
         "Local image understanding and visual question answering; suitable entry point for 8 GB "
         "computers.",
         url("/library/gemma3")},
        {"gemma3:12b", 12, 8100000000ULL, 16, "Vision",
         "Higher-quality local image understanding; use a smaller context on 16\u201324 GB computers.",
         url("/library/gemma3")},
        {"gemma3:27b", 27, 17000000000ULL, 32, "Vision",
         "Largest Gemma 3 vision model in this catalog; 48\u201364 GB gives more room for context "
         "and other apps.",
         url("/library/gemma3")},
    };
  }();
  return catalog;
}

Json catalog_json() {
  Json out = Json::array();
  for (const auto& m : downloadable_models()) out.push_back(m.to_json());
  return out;
}

// ---------------------------------------------------------------------------

namespace {
// Plain range checks keep the locale out of it, and bytes of multi-byte UTF-8 characters do not
// pass.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
}  // namespace

// Splits at the last colon, checks both halves, then drops leading "library/" parts:
// "library/qwen3:8b" gives "qwen3" and "8b", and "qwen3" gives the tag "latest". In "host:5000/x"
// the tag would be "5000/x", which is rejected for its slash.
std::optional<RegistryReference> registry_reference(std::string_view name) {
  std::string_view repo = name;
  std::string_view tag = "latest";
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
    repo = name.substr(0, colon);
    tag = name.substr(colon + 1);
  }
  // "qwen3:" is refused here; the default tag applies just to names without a colon.
  if (repo.empty() || tag.empty()) return std::nullopt;
  for (char c : repo) {
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '/' && c != '_') return std::nullopt;
  }
  // Walks the parts between slashes, so "/a", "a//b", "a/" and "../a" all give none. As "library/"
  // alone fails here too, the stripping below cannot leave an empty repository.
  std::size_t begin = 0;
  while (true) {
    std::size_t slash = repo.find('/', begin);
    std::string_view seg = repo.substr(begin, slash == std::string_view::npos ? repo.npos : slash - begin);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    begin = slash + 1;
  }
  for (char c : tag) {
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return std::nullopt;
  }
  while (repo.starts_with("library/")) repo.remove_prefix(8);
  return RegistryReference{std::string(repo), std::string(tag)};
}

// ---------------------------------------------------------------------------

void PullStream::take_line(std::string_view line) {
  // The flag is set but not cleared, so lines after the success line do not undo it.
  if (handle_pull_line(line, sink_)) success_ = true;
}

void PullStream::feed(std::string_view chunk) {
  static const char* const kOversized = "Ollama sent an oversized download progress message";
  buffer_.append(chunk.data(), chunk.size());
  // The bound is for unfinished lines: 70000 bytes without a line feed fail here, while a long
  // line whose line feed has arrived goes on to the loop.
  if (pending() > kMaxPartialLine && buffer_.find('\n', start_) == std::string::npos) {
    throw Error(kOversized);
  }
  std::size_t lf;
  while ((lf = buffer_.find('\n', start_)) != std::string::npos) {
    std::string_view line(buffer_.data() + start_, lf - start_);
    // Moved on before the line is handled, so a line that throws is not handed over again.
    start_ = lf + 1;
    take_line(line);
  }
  // What is left has no line feed: it may not grow past the bound either.
  if (pending() > kMaxPartialLine) throw Error(kOversized);
  // Erased once per chunk instead of once per line, which would shift the remaining bytes each
  // time.
  buffer_.erase(0, start_);
  start_ = 0;
}

void PullStream::finish() {
  if (pending() == 0) return;
  // Copied out because the buffer is emptied before the line is handled; a second finish() then
  // has nothing to do, even if this one throws.
  std::string rest = buffer_.substr(start_);
  buffer_.clear();
  start_ = 0;
  take_line(rest);
}

}  // namespace bv::model

// ---------------------------------------------------------------------------

namespace bv::model {

namespace {
// Thrown out of the body callback to end the transfer. It carries nothing, so the reason must be
// left in `failure` or `status`.
struct StopReading {};

// Returns quietly for 2xx. 404 and 503 get the first sentence, 401 the second with its status.
void check_status(int status) {
  if (status == 404 || (status >= 500 && status <= 599)) {
    throw Error("Ollama could not find or download this model. Check the model name and your connection.");
  }
  if (status < 200 || status > 299) throw Error("Ollama download failed with HTTP " + status_text(status));
}
}  // namespace

// A normal return means a success line was seen; other endings throw.
void pull_ollama_model_at_unrestricted(std::string_view name, const ProgressSink& sink,
                                       const CancelFlag& cancel, const Config& config) {
  http::Request r;
  r.method = "POST";
  r.url = config.base_url + "/api/pull";
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = pull_body(name);
  r.connect_timeout = config.pull_connect;  // no whole-request limit
  r.cancel = cancel.get();

  PullStream stream(sink);
  std::optional<std::string> failure;  // the first failed line ends the download at once
  bool received = false;
  int status = 0;
  // The status arrives before the body: an error answer's body is not progress and is
  // not read at all; the status decides its sentence below.
  r.on_status = [&](int answered) { status = answered; };
  r.on_body = [&](std::string_view chunk) {
    received = true;
    if (status < 200 || status > 299) throw StopReading{};
    try {
      stream.feed(chunk);
    } catch (const Error& e) {
      failure = e.what();
      throw StopReading{};
    }
  };

  auto cancelled = [&] { return cancel && cancel->cancelled(); };
  http::Response res;
  try {
    res = http::send(r);
  } catch (const StopReading&) {
    // Comes before the status check: with status 200 that check passes, and the line's own message
    // would be lost.
    if (failure) throw Error(*failure);
    check_status(status);  // reading stopped at an error status
    throw Error("Model download was interrupted");
  } catch (const http::TransportError& e) {
    if (e.is_build()) throw Error("Could not initialize the Ollama download");
    if (cancelled() || e.is_cancelled()) {
      // A cancel after the success line leaves the model installed.
      if (stream.succeeded() && !failure) return;
      throw Error("Model download canceled");
    }
    if (failure) throw Error(*failure);
    // Without a status or a body byte, no answer ever began, so this is reported as a connection
    // problem.
    if (e.status() == 0 && !received) {
      throw Error("Could not connect to Ollama. Install and start Ollama, then try again.");
    }
    // The answer began (perhaps without a single body byte) and then broke off.
    if (e.status() != 0) check_status(e.status());
    throw Error("Model download was interrupted");
  }

  check_status(res.status);
  if (failure) throw Error(*failure);
  // The success line may be the last one and lack its line feed, so it must be processed before
  // succeeded() is asked.
  stream.finish();
  if (cancelled() && !stream.succeeded()) throw Error("Model download canceled");
  if (!stream.succeeded()) throw Error("Ollama closed the download before reporting success");
}

}  // namespace bv::model

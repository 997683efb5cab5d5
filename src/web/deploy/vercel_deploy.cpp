#include "web/deploy/vercel_deploy.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include "core/http.hpp"
#include "core/json_reader.hpp"
#include "core/url.hpp"

#include "core/credential_files.hpp"
#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "store/events.hpp"
#include "web/deploy/ignore_walk.hpp"

namespace bv::vercel_deploy {
namespace fs = std::filesystem;
namespace {

Json skipped_json(const std::vector<SkippedFile>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(Json{{"path", s.path}, {"reason", s.reason}});
  return out;
}

std::vector<SkippedFile> skipped_from(const Json& list) {
  std::vector<SkippedFile> out;
  for (const auto& s : list) out.push_back(SkippedFile{s.at("path").get<std::string>(), s.at("reason").get<std::string>()});
  return out;
}

// Files from this size up are hashed beside the secret scan rather than after it.
constexpr std::size_t kHashAsideBytes = 4u << 20;

// Reads whole files into one buffer kept from file to file. A fresh string per file would
// be zero-filled, and its pages faulted in, before the read overwrote every byte.
class FileReader {
public:
  // The file's bytes, valid until the next read; nullopt when the file is larger than
  // `max_bytes` (then nothing is read). The file may have grown or shrunk since its size was
  // taken: it is read to its end. Throws bv::Error "Could not read ...".
  std::optional<std::string_view> read(const fs::path& file, const std::string& relative, std::uint64_t max_bytes) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::error_code ec(errno, std::generic_category());
      // A file too large to plan is left out whether or not it could be read.
      std::error_code size_ec;
      const std::uint64_t size = fs::file_size(file, size_ec);
      if (!size_ec && size > max_bytes) return std::nullopt;
      throw Error("Could not read " + relative + ": " + ec.message());
    }
    const Closer closer{fd};
    struct stat st {};
    // The size from the open file: one stat call the fewer per file.
    if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::nullopt;
    // One byte past the expected size, so a file that kept its size ends without a regrow.
    if (st.st_size > 0) reserve(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t size = 0;
    for (;;) {
      if (size == capacity_) reserve(std::max<std::size_t>(capacity_ * 2, kMinCapacity));
      const ssize_t got = ::read(fd, data_.get() + size, capacity_ - size);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw Error("Could not read " + relative + ": read error");
      }
      if (got == 0) break;
      size += static_cast<std::size_t>(got);
    }
    return std::string_view(data_.get(), size);
  }

private:
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  };
  static constexpr std::size_t kMinCapacity = 1 << 16;

  // Grows the buffer to hold at least `wanted` bytes, keeping what it holds.
  void reserve(std::size_t wanted) {
    if (wanted <= capacity_) return;
    auto grown = std::make_unique_for_overwrite<char[]>(wanted);
    if (capacity_ > 0) std::memcpy(grown.get(), data_.get(), capacity_);
    data_ = std::move(grown);
    capacity_ = wanted;
  }

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

// A file whose bytes are kept (the upload holds every file at once): read into a string of
// its own, so no buffer of the largest file stays beside them.
std::string read_whole(const fs::path& file, const std::string& relative) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    throw Error("Could not read " + relative + ": " + ec.message());
  }
  // Read straight into the string, its size known: a 50 MB file read a character at a time
  // costs seconds. The file may still have grown or shrunk since.
  std::string bytes;
  std::error_code size_ec;
  const auto expected = fs::file_size(file, size_ec);
  if (!size_ec && expected > 0) {
    bytes.resize(static_cast<std::size_t>(expected));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
  }
  char block[1 << 16];
  while (in.read(block, sizeof block) || in.gcount() > 0) bytes.append(block, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) throw Error("Could not read " + relative + ": read error");
  return bytes;
}

}  // namespace

std::string DeployPlan::summary() const {
  const std::uint64_t kb = (total_bytes + 1023) / 1024;
  std::string s = "Preview deployment plan for " + project_name + ": " + std::to_string(files.size()) + " files, " +
                  std::to_string(kb) + " KB. Excluded " + std::to_string(excluded.size()) +
                  " sensitive/ignored entries.";
  if (!blocked.empty()) {
    std::string paths;
    for (std::size_t i = 0; i < blocked.size() && i < 5; ++i) paths += (i ? ", " : "") + blocked[i].path;
    s += " BLOCKED: " + std::to_string(blocked.size()) + " file(s) contain secrets (" + paths +
         "); remove them or add them to .vercelignore.";
  }
  if (!token_configured) s += " No Vercel token is configured (Settings › Agent › Vercel).";
  return s;
}

Json to_json(const DeployPlan& p) {
  Json files = Json::array();
  for (const auto& f : p.files) files.push_back(Json{{"path", f.path}, {"size", f.size}, {"sha", f.sha}});
  Json j = Json::object();
  j["id"] = p.id;
  j["projectName"] = p.project_name;
  j["workspace"] = p.workspace;
  j["target"] = "preview";
  j["files"] = files;
  j["totalBytes"] = p.total_bytes;
  j["excluded"] = skipped_json(p.excluded);
  j["blocked"] = skipped_json(p.blocked);
  j["ignoreFiles"] = p.ignore_files;
  j["tokenConfigured"] = p.token_configured;
  return j;
}

DeployPlan plan_from_json(const Json& j) {
  DeployPlan p;
  p.id = j.at("id").get<std::string>();
  p.project_name = j.at("projectName").get<std::string>();
  p.workspace = j.at("workspace").get<std::string>();
  for (const auto& f : j.at("files"))
    p.files.push_back(PlannedFile{f.at("path").get<std::string>(), f.at("size").get<std::uint64_t>(),
                                  f.at("sha").get<std::string>()});
  p.total_bytes = j.at("totalBytes").get<std::uint64_t>();
  p.excluded = skipped_from(j.at("excluded"));
  p.blocked = skipped_from(j.at("blocked"));
  p.ignore_files = j.at("ignoreFiles").get<std::vector<std::string>>();
  p.token_configured = j.at("tokenConfigured").get<bool>();
  return p;
}

std::string project_name(std::string_view folder) {
  std::string s;
  for (char32_t c : utf8::decode(utf8::lossy(folder))) {
    // Lower case: the two characters whose lower case reaches ASCII are mapped here, every
    // other non-ASCII character becomes "-" below anyway.
    if (c == 0x212A) c = U'k';
    if (c == 0x0130) {
      s += "i-";
      continue;
    }
    if (c < 0x80) {
      char a = static_cast<char>(c);
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      const bool keep = (a >= 'a' && a <= 'z') || (a >= '0' && a <= '9') || a == '-' || a == '.' || a == '_';
      s += keep ? a : '-';
    } else {
      s += '-';
    }
  }
  for (std::size_t at; (at = s.find("--")) != std::string::npos;) s.erase(at, 1);
  auto edge = [](char c) { return c == '-' || c == '.' || c == '_'; };
  while (!s.empty() && edge(s.front())) s.erase(0, 1);
  while (!s.empty() && edge(s.back())) s.pop_back();
  if (s.size() > 100) s.resize(100);
  return s.empty() ? "brindlecot-preview" : s;
}

std::optional<std::string> sensitive_reason(std::string_view file_name) {
  const std::string name = text::ascii_lower(file_name);
  if (name.starts_with(".env") && name != ".env.sample" && name != ".env.example" && name != ".env.template" &&
      name != ".env.defaults")
    return std::string(kEnvReason);
  // A site's build reads its .npmrc (registry, install options) and a token in it is written
  // as ${NPM_TOKEN}: the file is uploaded, and the secret scan blocks one holding a token.
  if (name == ".npmrc") return std::nullopt;
  switch (workspace::credential_kind(name)) {
    case workspace::CredentialKind::Key: return std::string(kKeyReason);
    case workspace::CredentialKind::Login: return std::string(kCredentialsReason);
    case workspace::CredentialKind::None: break;
  }
  if (name == ".ds_store") return std::string(kSystemReason);
  return std::nullopt;
}

const std::vector<SecretPattern>& secret_patterns() {
  static const std::vector<SecretPattern> patterns = [] {
    const std::pair<const char*, const char*> sources[] = {
        {R"(-----BEGIN[A-Z ]*PRIVATE KEY-----)", "private key"},
        {R"(\bsk-(?:ant-|proj-)?[A-Za-z0-9_\-]{20,})", "API secret key"},
        {R"(\bgh[pousr]_[A-Za-z0-9]{30,})", "GitHub token"},
        {R"(\bgithub_pat_[A-Za-z0-9_]{30,})", "GitHub token"},
        {R"(\bxox[baprs]-[A-Za-z0-9\-]{10,})", "Slack token"},
        {R"(\bAKIA[0-9A-Z]{16}\b)", "AWS access key"},
        {R"(\bAIza[0-9A-Za-z_\-]{35}\b)", "Google API key"},
        {R"(\b(?:sk|rk)_live_[0-9A-Za-z]{16,})", "Stripe secret key"},
        {R"(\bnpm_[A-Za-z0-9]{36}\b)", "npm token"},
        {R"(\bvercel_[A-Za-z0-9]{20,})", "Vercel token"},
        {R"((?i)_authToken *= *[^\s$]\S{9,})", "registry auth token"},
        {R"((?i)(?:postgres|postgresql|mysql|mongodb|mongodb\+srv|redis|amqp)://[^\s:/@]+:[^\s/@]{3,}@)",
         "database URL with password"},
        {R"((?i)(?:secret|apikey|api_key|privatekey|private_key|clientsecret|client_secret|accesstoken|access_token|authtoken|auth_token|password)["']? *[:=] *["'][A-Za-z0-9_\-+/=.]{20,}["'])",
         "hard-coded secret"},
    };
    std::vector<SecretPattern> out;
    for (const auto& [expr, label] : sources) {
      // Compiled once for the life of the process and shared read-only.
      auto* re = new re2::RE2(expr);
      if (!re->ok()) throw std::logic_error(std::string("secret pattern does not compile: ") + label);
      out.push_back(SecretPattern{re, label});
    }
    return out;
  }();
  return patterns;
}

namespace {

// All patterns in one automaton: one pass over a clean file instead of one per pattern. No
// pattern can match a line break, so any match inside a line is also a match here.
const re2::RE2::Set& any_secret() {
  static const re2::RE2::Set* set = [] {
    re2::RE2::Options options;
    options.set_max_mem(64 << 20);
    auto* s = new re2::RE2::Set(options, re2::RE2::UNANCHORED);
    for (const auto& p : secret_patterns())
      if (s->Add(p.expression->pattern(), nullptr) < 0) throw std::logic_error("secret pattern set: " + p.label);
    if (!s->Compile()) throw std::logic_error("secret pattern set does not compile");
    return s;
  }();
  return *set;
}

}  // namespace

namespace {

// Files from this size on are pre-scanned in pieces, one thread each, at most this many.
constexpr std::size_t kScanPieceBytes = 8u << 20;
constexpr std::size_t kMaxScanPieces = 4;

// Whether the piece is well-formed UTF-8 and the pattern set finds nothing in it (nor runs
// out of memory on it).
bool clean_piece(std::string_view piece) {
  if (!utf8::is_valid(piece)) return false;
  re2::RE2::Set::ErrorInfo error{};
  return !any_secret().Match(piece, nullptr, &error) && error.kind == re2::RE2::Set::kNoError;
}

// True when a large file is well-formed and clean, read in pieces on several threads. The
// pieces end at line breaks: no pattern matches across one and no character contains one,
// so each test holds for the file exactly when it holds for every piece. False says only
// that the file needs the whole scan.
bool clean_in_pieces(std::string_view bytes) {
  const std::size_t count = std::min(kMaxScanPieces, bytes.size() / kScanPieceBytes);
  if (count < 2) return false;
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 1; i < count && start < bytes.size(); ++i) {
    const std::size_t cut = bytes.find('\n', std::max(start, bytes.size() * i / count));
    if (cut == std::string_view::npos) break;
    pieces.push_back(bytes.substr(start, cut + 1 - start));
    start = cut + 1;
  }
  pieces.push_back(bytes.substr(start));
  std::vector<std::future<bool>> others;
  for (std::size_t i = 1; i < pieces.size(); ++i)
    others.push_back(std::async(std::launch::async, clean_piece, pieces[i]));
  bool clean = clean_piece(pieces[0]);
  for (auto& other : others) clean = other.get() && clean;
  return clean;
}

}  // namespace

std::optional<std::string> scan_for_secret(std::string_view bytes) {
  if (clean_in_pieces(bytes)) return std::nullopt;
  std::string lossy;
  std::string_view text = bytes;
  if (!utf8::is_valid(bytes)) text = lossy = utf8::lossy(bytes);
  re2::RE2::Set::ErrorInfo error{};
  // Out of automaton memory says nothing about the text: the line scan below decides.
  if (!any_secret().Match(text, nullptr, &error) && error.kind == re2::RE2::Set::kNoError) return std::nullopt;
  const auto& patterns = secret_patterns();
  std::size_t start = 0;
  for (std::size_t number = 1; start <= text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (const auto& p : patterns) {
      re2::StringPiece match;
      if (!p.expression->Match(line, 0, line.size(), re2::RE2::UNANCHORED, &match, 1)) continue;
      const std::string found = text::ascii_lower(std::string_view(match.data(), match.size()));
      if (found.find("example") != std::string::npos || found.find("placeholder") != std::string::npos ||
          found.find("xxxx") != std::string::npos)
        continue;
      return p.label + " on line " + std::to_string(number);
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

DeployPlan prepare(const fs::path& workspace, const PrepareOptions& options) {
  std::error_code ec;
  const fs::path root = fs::canonical(workspace, ec);
  if (ec) throw Error(std::string(kNoFolder));
  if (!fs::is_directory(root, ec)) throw Error(std::string(kNotFolder));
  if (options.is_protected && options.is_protected(root)) throw Error(std::string(kProtected));

  DeployPlan plan;
  for (const char* name : {".gitignore", ".vercelignore"})
    if (fs::is_regular_file(fs::symlink_status(root / name, ec))) plan.ignore_files.push_back(name);
  for (const auto& name : kAlwaysExcluded)
    if (fs::is_directory(fs::symlink_status(root / name, ec)))
      plan.excluded.push_back(SkippedFile{name + "/", std::string(kAlwaysExcludedReason)});

  FileReader reader;
  ignore_walk::Options walk;
  walk.custom_files = {".vercelignore"};
  walk.pruned = {kAlwaysExcluded.begin(), kAlwaysExcluded.end()};
  ignore_walk::walk(
      root, walk,
      [&](const ignore_walk::Entry& entry) {
        if (entry.type != fs::file_type::regular || entry.relative.empty()) return;
        const std::string name = utf8::lossy(entry.path.filename().string());
        if (auto reason = sensitive_reason(name)) {
          plan.excluded.push_back(SkippedFile{entry.relative, *reason});
          return;
        }
        // A login kept in a folder of the list, such as .aws/credentials.
        if (workspace::names_credentials(fs::path(entry.relative).parent_path())) {
          plan.excluded.push_back(SkippedFile{entry.relative, std::string(kCredentialsReason)});
          return;
        }
        const auto read = reader.read(entry.path, entry.relative, kMaxFileBytes);
        if (!read) {
          plan.excluded.push_back(SkippedFile{entry.relative, "larger than 50 MB"});
          return;
        }
        const std::string_view bytes = *read;
        // A large file is hashed on a second thread while the scan reads it: the two passes
        // are independent and each alone takes about as long as reading the file.
        std::future<std::string> sha;
        if (bytes.size() >= kHashAsideBytes)
          sha = std::async(std::launch::async, [bytes] { return hash::sha1_hex(bytes); });
        // Every planned file is scanned, whatever its size or encoding: a secret in a large
        // bundle would otherwise reach a shareable preview.
        if (auto found = scan_for_secret(bytes)) {
          plan.blocked.push_back(SkippedFile{entry.relative, *found});
          return;
        }
        plan.files.push_back(PlannedFile{entry.relative, bytes.size(), sha.valid() ? sha.get() : hash::sha1_hex(bytes)});
        if (plan.files.size() > kMaxFiles)
          throw Error("More than 10000 files; add build output or data folders to .vercelignore");
        plan.total_bytes += bytes.size();
        if (plan.total_bytes > kMaxTotalBytes)
          throw Error("The project is larger than 250 MB; add large folders to .vercelignore");
      },
      options.cancel);

  auto by_path = [](const auto& a, const auto& b) { return a.path < b.path; };
  std::stable_sort(plan.files.begin(), plan.files.end(), by_path);
  std::stable_sort(plan.blocked.begin(), plan.blocked.end(), by_path);
  std::stable_sort(plan.excluded.begin(), plan.excluded.end(), by_path);
  plan.id = ids::new_uuid();
  plan.project_name = project_name(root.filename().string());
  plan.workspace = utf8::lossy(root.string());
  plan.token_configured = credentials::select(options.keys, credentials::kVercelToken).has_value();
  return plan;
}

DeployStore::DeployStore(Clock clock) : clock_(std::move(clock)) {}

void DeployStore::insert(DeployPlan plan) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  std::erase_if(plans_, [&](const auto& entry) { return now - entry.second.first >= kPlanLifetime; });
  std::string id = plan.id;
  plans_[id] = {now, std::move(plan)};
}

DeployPlan DeployStore::take(const std::string& id) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  auto it = plans_.find(id);
  if (it == plans_.end()) throw Error(std::string(kUnknownPlan));
  auto [stored, plan] = std::move(it->second);
  plans_.erase(it);
  if (std::chrono::duration_cast<std::chrono::seconds>(now - stored).count() > 1799) throw Error(std::string(kExpiredPlan));
  return plan;
}

void DeployStore::discard(const std::string& id) {
  std::lock_guard lock(mu_);
  plans_.erase(id);
}

void keep_plan(DeployStore& store, db::EngineDb* engine, const DeployPlan& plan) {
  if (engine) {
    try {
      Json detail = Json::object();
      detail["project"] = plan.project_name;
      detail["files"] = plan.files.size();
      detail["bytes"] = plan.total_bytes;
      detail["excluded"] = plan.excluded.size();
      detail["blocked"] = skipped_json(plan.blocked);
      events::record(*engine, std::nullopt, std::nullopt, "deploy.prepared",
                     "Vercel preview plan for " + plan.project_name + ": " + std::to_string(plan.files.size()) +
                         " files, " + std::to_string(plan.blocked.size()) + " blocked",
                     detail);
    } catch (const Error&) {
      // The plan stands without its event.
    }
  }
  store.insert(plan);
}

Json to_json(const DeployResult& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["url"] = r.url;
  j["state"] = r.state;
  j["inspectorUrl"] = or_null(r.inspector_url);
  j["filesUploaded"] = r.files_uploaded;
  j["durationMs"] = r.duration_ms;
  return j;
}

std::vector<std::pair<PlannedFile, std::string>> verify_unchanged(const DeployPlan& plan) {
  std::vector<std::pair<PlannedFile, std::string>> out;
  for (const auto& f : plan.files) {
    const fs::path path = fs::path(plan.workspace) / f.path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw Error(f.path + " was removed after approval; prepare again");
    if (!S_ISREG(st.st_mode)) throw Error(f.path + " changed type after approval; prepare again");
    std::string bytes = read_whole(path, f.path);
    if (hash::sha1_hex(bytes) != f.sha) throw Error(f.path + " changed after approval; prepare the preview again");
    out.emplace_back(f, std::move(bytes));
  }
  return out;
}

std::string api_error(std::string_view label, int status, std::string_view body) {
  std::string message;
  const Json j = json_reader::try_read_ordered(body).value_or(Json());
  if (j.is_object() && j.contains("error") && j["error"].is_object() && j["error"].contains("message") &&
      j["error"]["message"].is_string())
    message = j["error"]["message"].get<std::string>();
  std::string hint;
  if (status == 401 || status == 403) hint = " (token invalid or without access)";
  else if (status == 402) hint = " (plan limit reached)";
  else if (status == 429) hint = " (rate limited; try again later)";
  message = std::string(utf8::take_chars(utf8::lossy(message), 300));
  return std::string(text::trim("Vercel " + std::string(label) + " failed: HTTP " + std::to_string(status) + hint +
                                " " + message));
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Sends one request and writes it to the network log; any status is returned.
http::Response logged(http::Request request, const DeployConfig& config) {
  const auto address = url::parse(request.url);
  if (!address) throw Error(std::string(kInvalidApiUrl));
  const auto sent = SteadyClock::now();
  auto log = [&](std::optional<std::uint16_t> status) {
    if (config.log) netlog::record(*config.log, request.method, *address, status, SteadyClock::now() - sent, netlog::kVercelDeploy);
  };
  try {
    http::Response response = http::send(request);
    log(static_cast<std::uint16_t>(response.status));
    return response;
  } catch (const http::TransportError& e) {
    log(e.status() > 0 ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(e.status())) : std::nullopt);
    if (e.is_cancelled()) throw;
    if (e.is_too_large()) throw Error(std::string(kReplyTooLarge));
    throw Error("Could not connect to Vercel; check the network connection");
  }
}

std::optional<std::string> text_field(const Json& j, const char* key) {
  if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return std::nullopt;
}

bool header_safe(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// Waits `wait`, waking early (and throwing the cancel sentence) when the call is cancelled.
void pause(std::chrono::milliseconds wait, const CancelToken* cancel) {
  const auto until = SteadyClock::now() + wait;
  while (SteadyClock::now() < until) {
    if (cancel::requested(cancel)) throw Error("Cancelled");
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(std::chrono::milliseconds(20), until - SteadyClock::now()));
  }
}

}  // namespace

DeployResult deploy(const DeployPlan& plan, const std::string& token, const DeployConfig& config) {
  if (!plan.blocked.empty()) throw Error("This plan contains files with secrets and cannot be deployed");
  if (plan.files.empty()) throw Error("Nothing to deploy");
  const auto started = SteadyClock::now();
  auto contents = verify_unchanged(plan);
  // The token goes into a header line; one that would add lines of its own is never sent.
  if (!header_safe(token)) throw Error("Vercel token is invalid or unauthorized (HTTP 401/403)");
  std::string base = config.base;
  if (base.ends_with("/")) base.pop_back();
  const CancelToken* cancel = config.cancel ? config.cancel : cancel::current();
  auto request = [&](std::string method, std::string address) {
    http::Request r;
    r.method = std::move(method);
    r.url = std::move(address);
    r.headers = {{"Authorization", "Bearer " + token}};
    r.total_timeout = config.request_timeout;
    r.cancel = cancel;
    r.max_body = config.reply_cap;
    return r;
  };

  // Each distinct content once, with the bytes of its first file.
  std::vector<std::pair<PlannedFile, std::string>*> distinct;
  std::set<std::string> seen;
  for (auto& c : contents)
    if (seen.insert(c.first.sha).second) distinct.push_back(&c);

  const std::optional<std::string> purpose = netlog::current_purpose();
  std::atomic<std::size_t> next{0};
  std::mutex failures_mu;
  std::vector<std::string> failures;  // in order of completion; guarded by failures_mu
  auto upload = [&] {
    // The log's purpose and the quit's cancel are per thread: set them again here.
    std::optional<netlog::detail::PurposeScope> scope;
    if (purpose) scope.emplace(*purpose);
    cancel::Scope cancelled(cancel);
    for (std::size_t i; (i = next.fetch_add(1)) < distinct.size();) {
      auto& [file, bytes] = *distinct[i];
      try {
        if (cancel::requested(cancel)) throw Error("Cancelled");
        http::Request r = request("POST", base + "/v2/files");
        r.headers.emplace_back("Content-Type", "application/octet-stream");
        r.headers.emplace_back("x-vercel-digest", file.sha);
        r.headers.emplace_back("Content-Length", std::to_string(bytes.size()));
        // Moved, not copied: six uploads in flight would otherwise hold a second copy of
        // their files beside the plan's, and each file is sent once.
        r.body = std::move(bytes);
        http::Response reply = logged(std::move(r), config);
        if (reply.status < 200 || reply.status > 299) throw Error(api_error("file upload", reply.status, reply.body));
      } catch (const std::exception& e) {
        std::lock_guard lock(failures_mu);
        failures.emplace_back(e.what());
      }
    }
  };
  {
    const unsigned workers = std::max(1u, std::min<unsigned>(config.uploads_in_flight, static_cast<unsigned>(distinct.size())));
    std::vector<std::jthread> threads;
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back(upload);
  }
  if (!failures.empty()) throw Error(failures.front());

  Json files = Json::array();
  for (const auto& f : plan.files) files.push_back(Json{{"file", f.path}, {"sha", f.sha}, {"size", f.size}});
  Json body = Json::object();
  body["name"] = plan.project_name;
  body["files"] = files;
  body["meta"] = Json{{"createdBy", kCreatedBy}};
  http::Request create = request("POST", base + "/v13/deployments?skipAutoDetectionConfirmation=1");
  create.headers.emplace_back("Content-Type", "application/json");
  create.body = body.dump();
  http::Response created = logged(std::move(create), config);
  if (created.status < 200 || created.status > 299) throw Error(api_error("deployment", created.status, created.body));
  const std::optional<Json> read = json_reader::try_read_ordered(created.body, cancel);
  if (!read) throw Error(std::string(kUnreadable));
  const Json& reply = *read;
  DeployResult result;
  result.id = text_field(reply, "id").value_or("");
  if (result.id.empty()) throw Error(std::string(kNoDeploymentId));
  result.state = text_field(reply, "readyState").value_or("QUEUED");
  result.url = text_field(reply, "url").value_or("");
  result.inspector_url = text_field(reply, "inspectorUrl");

  const auto deadline = SteadyClock::now() + config.limit;
  auto terminal = [](const std::string& s) { return s == "READY" || s == "ERROR" || s == "CANCELED"; };
  while (!terminal(result.state) && SteadyClock::now() < deadline) {
    pause(config.interval, cancel);
    http::Response status = logged(request("GET", base + "/v13/deployments/" + url::form_encode(result.id)), config);
    if (status.status < 200 || status.status > 299) throw Error(api_error("status check", status.status, status.body));
    const std::optional<Json> read_status = json_reader::try_read_ordered(status.body, cancel);
    if (!read_status) continue;  // an unreadable status changes nothing
    const Json& j = *read_status;
    if (auto v = text_field(j, "readyState")) result.state = *v;
    if (auto v = text_field(j, "url")) result.url = *v;
    if (auto v = text_field(j, "inspectorUrl")) result.inspector_url = *v;
  }
  if (!result.url.empty() && !result.url.starts_with("http")) result.url = "https://" + result.url;
  result.files_uploaded = plan.files.size();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started).count();
  result.duration_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  return result;
}

DeployPlan prepare_preview_plan(DeployStore& store, db::EngineDb* engine, const fs::path& workspace,
                                const PrepareOptions& options) {
  DeployPlan plan = prepare(workspace, options);
  keep_plan(store, engine, plan);
  return plan;
}

}  // namespace bv::vercel_deploy

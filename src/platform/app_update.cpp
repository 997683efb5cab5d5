/*
 * Finds a newer release and installs it beside the running one. Updater::check() fetches the
 * manifest, verifies the signature over the raw release text and only then reads its fields.
 * Updater::install() takes that Release through download, checksum, unpacking, placing and link
 * swap, in an order that keeps `current` on a complete version folder throughout. Failed checks
 * throw through refuse(), so descriptors, the archive reader and the work folder are released by
 * destructors. The new program's path then waits in a RestartSlot until restart_if_requested()
 * passes it on.
 */
#include "platform/app_update.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "core/cancel.hpp"
#include "core/ed25519.hpp"
#include "core/error.hpp"
#include "core/file_descriptor.hpp"
#include "core/hash.hpp"
#include "core/http.hpp"
#include "core/json_reader.hpp"
#include "core/url.hpp"
#include "core/version_order.hpp"

namespace bv::app_update {
namespace {

namespace fs = std::filesystem;

// One install at a time in the process: two would share the work folder's clean-up
// and race for the `current` link.
std::mutex install_mu;

// Never returns, so the code after a failed check may rely on the checked condition, and lambdas
// need no return value on that path.
[[noreturn]] void refuse(std::string text) { throw Error(text); }

std::string system_text(int err) { return std::strerror(err); }

// The views point into `text`, which must outlive them. "a\r\n\nb\n\n" gives "a", "" and "b":
// inner blank lines count, trailing ones do not, so extra newlines at the end leave the line
// counts the callers test unchanged.
std::vector<std::string_view> signature_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the last line
    // would be pushed forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Returns the 64 raw digest bytes, not hexadecimal, because an "ED" signature is made over exactly
// these bytes.
std::string blake2b_512(std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The null test comes first: the || chain stops there, before OpenSSL is given the context.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &len) != 1 || len != 64)
    refuse("the signature could not be checked");
  return std::string(reinterpret_cast<const char*>(out), len);
}

// An empty text passes, so the caller tests the length as well. Upper case fails because the
// checksum is later compared as text, not as bytes.
bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The release text's fields, each of the kind it must be.
Release read_release(std::string_view text) {
  json_reader::Value v;
  try {
    v = json_reader::read(text, {8, true});
  } catch (const json_reader::ReadError& e) {
    refuse(std::string("the release text is not valid JSON: ") + e.what());
  }
  if (!v.is_object()) refuse("the release text is not a JSON object");
  // A null counts as absent. A value of the wrong kind is refused even for an optional field, so a
  // malformed date is an error rather than a missing date.
  auto text_of = [&](const char* key, bool optional) -> std::optional<std::string> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) {
      if (optional) return std::nullopt;
      refuse(std::string("the release has no `") + key + "`");
    }
    if (!it->is_string()) refuse(std::string("the release's `") + key + "` is not a text");
    return it->get<std::string>();
  };
  Release r;
  // Dereferencing is valid for required fields, since text_of either yields a text for them or
  // throws.
  r.version = *text_of("version", false);
  r.notes = text_of("notes", true).value_or("");
  r.date = text_of("date", true);
  r.target = *text_of("target", false);
  r.url = *text_of("url", false);
  r.sha256 = *text_of("sha256", false);
  auto size = v.find("size");
  // Only the kind is tested here; check() applies the range.
  if (size == v.end() || !size->is_number_unsigned()) refuse("the release's `size` is not a whole number of bytes");
  r.size = size->get<std::uint64_t>();
  return r;
}

// ---- files ----

void sync_path(const fs::path& path) {
  // A folder can only be opened for reading, and fsync accepts such a descriptor. Syncing a folder
  // makes the names in it durable, which syncing the files alone does not. A link as the last part
  // of the path makes the open fail.
  FileDescriptor f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!f || ::fsync(f.get()) != 0) refuse("could not sync " + path.filename().string() + ": " + system_text(errno));
}

// write() may accept only part of the data: with n = 100 and a first result of 60, the next turn
// writes the remaining 40 bytes from data + 60.
void write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      // Interrupted before a byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      refuse("could not write the update: " + system_text(errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

// A private work folder in the install root, removed with everything in it.
class WorkFolder {
public:
  explicit WorkFolder(const fs::path& root) {
    // mkdtemp writes the final name over the six X, so it needs a writable buffer, and it creates
    // the folder for the owner alone. The prefix must stay in step with is_leftover(), or a killed
    // install's folder would never be cleared.
    std::string tmpl = (root / ".update-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) refuse("could not create a work folder: " + system_text(errno));
    path_ = tmpl;
  }
  ~WorkFolder() { remove(); }
  // May be called twice: install() calls it before its last step, and the emptied path turns the
  // destructor's call into nothing. Errors are dropped because it also runs while an exception
  // unwinds.
  void remove() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
    path_.clear();
  }
  // A copy would delete the folder while the other object still used it.
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

// Must cover WorkFolder's name pattern and the temporary link name in install(). `current` itself
// does not match and so survives the clean-up.
bool is_leftover(const std::string& name) { return name.rfind(".update-", 0) == 0 || name == "current.new"; }

// What a killed install left in the root: work folders and an unswapped link.
void clear_leftovers(const fs::path& root) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    if (is_leftover(entry.path().filename().string())) {
      // A separate error code for each entry lets the loop go on after a removal that failed.
      std::error_code rm;
      fs::remove_all(entry.path(), rm);
    }
  }
}

// The version folder `current` names ("versions/{v}"), or none.
std::optional<std::string> current_version_folder(const fs::path& root) {
  std::error_code ec;
  // Fails when `current` is missing or is not a link, and both count as no version.
  const fs::path target = fs::read_symlink(root / "current", ec);
  if (ec) return std::nullopt;
  auto it = target.begin();
  // Exactly two relative parts are accepted: "versions/1.2.0" gives "1.2.0", while
  // "/opt/versions/1.2.0", "versions" and "versions/1.2.0/bin" give none.
  if (target.is_absolute() || it == target.end() || *it != "versions") return std::nullopt;
  ++it;
  if (it == target.end()) return std::nullopt;
  const std::string name = it->string();
  if (++it != target.end()) return std::nullopt;
  return name;
}

// AT_EACCESS tests the effective user, the one that counts for creating and renaming, where plain
// access() would test the real user.
bool writable(const fs::path& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

// ---- unpacking ----

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The entry's name as a relative path of plain parts; none when it is unsafe. "./"
// prefixes and the archive's own "." are accepted, as tar writes them.
std::optional<std::string> safe_name(const char* raw, bool* is_root) {
  *is_root = false;
  if (!raw || !*raw) return std::nullopt;
  std::string_view name(raw);
  if (name.front() == '/') return std::nullopt;
  std::string out;
  std::size_t from = 0;
  // The index runs one past the end so that the last part, with no slash after it, is handled too.
  // "./bin//tool" splits into ".", "bin", "" and "tool" and becomes "bin/tool".
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/') continue;
    const std::string_view part = name.substr(from, i - from);
    from = i + 1;
    // Dropping these parts leaves one spelling for each path, so unpack() recognises "a/b" and
    // "./a//b" as the same name.
    if (part.empty() || part == ".") continue;
    // Refused wherever it stands, even in "a/../b", which would stay inside the folder.
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  // The result is then an empty text, not none, and unpack() decides by the entry's type whether
  // that is acceptable.
  if (out.empty()) *is_root = true;
  return out;
}

// Prepares outside text for an error message: at most 200 bytes, with control characters replaced
// so that it cannot break the line or steer a terminal.
std::string shown(std::string_view name) {
  std::string s(name.substr(0, 200));
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return s;
}

// For "a/b/c" this makes "a" and then "a/b"; "c" is left to the caller. `dirs` remembers what was
// made, which saves repeated calls and later tells unpack() what to sync.
void make_parents(const fs::path& base, const std::string& name, std::set<std::string>& dirs) {
  std::size_t pos = 0;
  while ((pos = name.find('/', pos)) != std::string::npos) {
    const std::string parent = name.substr(0, pos++);
    if (dirs.count(parent)) continue;
    // EEXIST is also the answer when a file has that name; creating something beneath it then
    // fails. Links cannot be there, because unpack() starts with a new folder and creates none.
    if (::mkdir((base / parent).c_str(), 0755) != 0 && errno != EEXIST)
      refuse("could not create " + shown(parent) + ": " + system_text(errno));
    dirs.insert(parent);
  }
}

// Unpacks the gzip tar into `dest` (a new folder): regular files and folders only,
// every name checked, every file written by us with its mode masked to 0755 or 0644,
// then every file and folder synced.
void unpack(const fs::path& bundle, const fs::path& dest) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) refuse("could not read the bundle");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), bundle.c_str(), 1 << 16) != ARCHIVE_OK)
    refuse(std::string("the bundle is not a gzip tar archive: ") + archive_error_string(a.get()));
  // Fails if the folder exists, so unpacking starts from an empty one.
  if (::mkdir(dest.c_str(), 0755) != 0) refuse("could not create the version folder: " + system_text(errno));

  // Names given by entries, kept apart from `dirs`: "bin/tool" creates "bin" as a parent, and a
  // later entry for "bin" itself must not count as a duplicate.
  std::set<std::string> names;
  std::set<std::string> dirs;  // folders made, explicitly or as parents
  std::vector<std::string> files;
  std::uint64_t unpacked = 0;
  std::size_t entries = 0;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Even a libarchive warning stops the install here, not just a fatal error.
    if (rc != ARCHIVE_OK) refuse(std::string("the bundle is damaged: ") + archive_error_string(a.get()));
    if (cancel::requested()) refuse(std::string(kCancelled));
    // Counted before the test: entry 10,000 passes and entry 10,001 is refused. Folders and the
    // archive's own root entry count too.
    if (++entries > kMaxEntries) refuse("the bundle has more than 10,000 entries");
    const char* raw = archive_entry_pathname(entry);
    bool is_root = false;
    const auto name = safe_name(raw, &is_root);
    if (!name) refuse("the bundle holds an unsafe name: " + shown(raw ? raw : ""));
    // Tested apart from the type, since a hard link in a tar can carry the type of a regular file.
    if (archive_entry_hardlink(entry)) refuse("the bundle holds a link: " + shown(*name));
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR) {
      const char* what = type == AE_IFLNK ? "a link" : (type == AE_IFIFO ? "a pipe" : "a device or special file");
      refuse(std::string("the bundle holds ") + what + ": " + shown(*name));
    }
    if (is_root) {
      // `dest` already stands for the archive's root, so its folder entry needs no work.
      if (type == AE_IFDIR) continue;
      refuse("the bundle holds an unsafe name: " + shown(raw));
    }
    if (!names.insert(*name).second) refuse("the bundle names " + shown(*name) + " twice");
    make_parents(dest, *name, dirs);
    const fs::path path = dest / *name;
    if (type == AE_IFDIR) {
      // The folder may already have been made for an entry inside it, and a second mkdir would
      // fail.
      if (!dirs.count(*name)) {
        if (::mkdir(path.c_str(), 0755) != 0) refuse("could not create " + shown(*name) + ": " + system_text(errno));
        dirs.insert(*name);
      }
      continue;
    }
    // An early refusal from the announced size of one file. The running total below is the real
    // limit: two files of 600 MiB each pass here, but the second is stopped once the sum exceeds
    // 1024 MiB.
    if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) > kMaxUnpackedBytes)
      refuse("the bundle unpacks to more than 1 GiB");
    // One execute bit is enough for 0755: 0700 and 04711 become 0755, 0600 and 0664 become 0644.
    // Set-user-id and similar bits are lost.
    const mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    // O_EXCL refuses a path that exists, which also catches two different names that the file
    // system treats as one.
    FileDescriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) refuse("could not create " + shown(*name) + ": " + system_text(errno));
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) refuse(std::string("the bundle is damaged: ") + archive_error_string(a.get()));
      unpacked += static_cast<std::uint64_t>(n);
      // Tested before the write, so bytes beyond the limit never reach the disk.
      if (unpacked > kMaxUnpackedBytes) refuse("the bundle unpacks to more than 1 GiB");
      if (cancel::requested()) refuse(std::string(kCancelled));
      write_all(out.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    // The umask must not narrow the masked mode.
    if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0)
      refuse("could not write " + shown(*name) + ": " + system_text(errno));
    files.push_back(*name);
  }
  struct stat st {};
  const fs::path program = dest / std::string(kProgram);
  // lstat does not follow links, so the program must itself be a regular file. Its execute bit is
  // there only if the archive marked the file executable.
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    refuse("the bundle holds no program at " + std::string(kProgram));
  // Folders deepest first, then the version folder itself.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) sync_path(dest / *it);
  sync_path(dest);
}

// Calling an empty std::function would throw, hence the test. An exception from the observer
// leaves install() at that step.
void observe(const Config& config, std::string_view step) {
  if (config.observer) config.observer(step);
}

}  // namespace

// ---- minisign ----

PublicKey parse_public_key(std::string_view text) {
  const std::string bad = "the updater public key is not a minisign public key";
  const auto lines = signature_lines(text);
  if (lines.empty() || lines.size() > 2) refuse(bad);
  if (lines.size() == 2 && lines[0].rfind("untrusted comment:", 0) != 0) refuse(bad);
  // The last line holds the key in both accepted forms, alone or under its comment.
  const auto raw = hash::base64_decode(lines.back());
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets 2
  // and 10 below. A key is marked "Ed" even when its signatures are "ED".
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) refuse(bad);
  PublicKey key{raw->substr(2, 8), raw->substr(10, 32)};
  if (!ed25519::is_valid_public_key(key.key)) refuse(bad);
  return key;
}

std::string verify_signature(const PublicKey& key, std::string_view message, std::string_view signature_text) {
  const auto lines = signature_lines(signature_text);
  constexpr std::string_view kUntrusted = "untrusted comment:";
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || lines[0].rfind(kUntrusted, 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
    refuse("the release signature is not a minisign signature");
  const auto sig = hash::base64_decode(lines[1]);
  const auto global = hash::base64_decode(lines[3]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. Fixing both
  // lengths first keeps the slices below in range.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    refuse("the release signature is not a minisign signature");
  const std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") refuse("the release signature uses an unknown algorithm");
  // The id is only a label that gives a clearer message for a wrong key; the proof is the
  // verification that follows.
  if (sig->compare(2, 8, key.key_id) != 0) refuse("the release is signed by another key");
  const std::string signature = sig->substr(10, 64);
  const bool ok = alg == "ED" ? ed25519::verify(key.key, blake2b_512(message), signature)
                              : ed25519::verify(key.key, message, signature);
  if (!ok) refuse("the release signature does not verify");
  const std::string_view trusted = lines[2].substr(kTrusted.size());
  // The global signature covers the 64 signature bytes followed by the comment without its
  // "trusted comment: " prefix. This ties the comment to this one signature.
  std::string bound = signature;
  bound.append(trusted);
  if (!ed25519::verify(key.key, bound, *global)) refuse("the release's trusted comment does not verify");
  return std::string(trusted);
}

// The version becomes one folder name and part of the link's target, so a slash must not pass, and
// "." or ".." would name `versions` or the root. "1.4.0+b2" passes, "../1.4" does not.
bool is_safe_version(std::string_view version) {
  if (version.empty() || version.size() > 64 || version == "." || version == "..") return false;
  for (char c : version) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                    c == '+' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ---- the updater ----

Updater::Updater(Config config) : config_(std::move(config)) {
  // Reads config_, because the parameter has been moved from. A constructor that throws leaves no
  // object, so check() and install() can count on a parsed key.
  if (config_.endpoint.empty() || config_.public_key.empty()) refuse(std::string(kNoEndpoint));
  const auto address = url::parse(config_.endpoint);
  // The path must match exactly: a prefix such as /app/releases/latest.json is refused, as is an
  // added query or fragment.
  if (!address || address->scheme != "https" || address->has_credentials() || address->path != kEndpointPath ||
      address->query || address->fragment)
    refuse("the release endpoint must be an https address ending in /releases/latest.json");
  key_ = parse_public_key(config_.public_key);
}

std::optional<Release> Updater::check() const {
  http::Request request;
  request.url = config_.endpoint;
  request.connect_timeout = config_.connect_limit;
  request.total_timeout = config_.manifest_limit;
  request.follow_redirects = true;
  request.max_body = kMaxManifestBytes;
  request.ca_file = config_.ca_file;
  const auto started = std::chrono::steady_clock::now();
  auto report = [&](std::optional<int> status) {
    if (config_.report) config_.report("GET", config_.endpoint, status, std::chrono::steady_clock::now() - started);
  };
  http::Response response;
  try {
    response = http::send(request);
  } catch (const http::TransportError& e) {
    // A cancelled request is not reported. A positive status means an answer had begun before the
    // transfer failed.
    if (!e.is_cancelled()) report(e.status() > 0 ? std::optional<int>(e.status()) : std::nullopt);
    if (e.is_too_large()) refuse("the release manifest is larger than 1 MiB");
    throw;
  }
  report(response.status);
  if (response.status >= 400 && response.status <= 599) refuse(http::status_error(response.status, config_.endpoint));
  if (response.status != 200) refuse("the release endpoint answered with status " + std::to_string(response.status));

  json_reader::Value manifest;
  try {
    manifest = json_reader::read(response.body, {8, true});
  } catch (const json_reader::ReadError& e) {
    refuse(std::string("the release manifest is not valid JSON: ") + e.what());
  }
  if (!manifest.is_object()) refuse("the release manifest is not a JSON object");
  auto release_it = manifest.find("release");
  auto signature_it = manifest.find("signature");
  if (release_it == manifest.end() || !release_it->is_string() || signature_it == manifest.end() ||
      !signature_it->is_string())
    refuse("the release manifest needs a `release` and a `signature` text");
  const std::string& text = release_it->get_ref<const std::string&>();
  // Verified on the decoded string exactly as received, before its JSON is read, so no unsigned
  // field is acted on. Parsing and writing it out again could change the bytes the signature
  // covers.
  verify_signature(key_, text, signature_it->get_ref<const std::string&>());

  Release release = read_release(text);
  if (!is_safe_version(release.version)) refuse("the release version is not a plain version: " + shown(release.version));
  // A valid signature is not enough: a release for another system is signed by the same key.
  if (release.target != config_.target)
    refuse("the release is for " + shown(release.target) + ", not for " + config_.target);
  const auto bundle = url::parse(release.url);
  if (!bundle || bundle->scheme != "https" || bundle->has_credentials())
    refuse("the release bundle's address must be an https address");
  if (release.sha256.size() != 64 || !is_lower_hex(release.sha256)) refuse("the release's `sha256` is not a SHA-256");
  if (release.size == 0 || release.size > kMaxUnpackedBytes) refuse("the release's `size` is out of range");
  // Comes last, so a malformed release is an error even when it is not newer. An equal or older
  // version offers nothing, which keeps an old signed manifest from causing a downgrade.
  if (version_order::compare(release.version, config_.current_version) <= 0) return std::nullopt;
  return release;
}

fs::path Updater::install(const Release& release) const {
  // A second caller is refused at once instead of waiting. The lock is held until install()
  // returns or throws.
  std::unique_lock<std::mutex> lock(install_mu, std::try_to_lock);
  if (!lock.owns_lock()) refuse(std::string(kInstallUnderWay));
  if (!config_.install_root) refuse(std::string(kCannotUpdateItself));
  const fs::path root = *config_.install_root;
  const fs::path versions = root / "versions";
  struct stat st {};
  const auto current = current_version_folder(root);
  // Settled before the download, so a copy that cannot be replaced costs no traffic. `versions`
  // must be a real folder, not a link.
  if (!current || ::lstat(versions.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !writable(root) ||
      !writable(versions))
    refuse(std::string(kCannotUpdateItself));
  // Checked before: the name becomes a folder in the root.
  if (!is_safe_version(release.version)) refuse("the release version is not a plain version");
  // Needed for the replacement below: without it, remove_all(dest) would delete the running
  // version.
  if (*current == release.version) refuse("version " + release.version + " is already installed");

  // Must run under the lock and before the new WorkFolder exists, whose name it would match.
  clear_leftovers(root);
  WorkFolder work(root);
  const fs::path bundle = work.path() / "bundle.tar.gz";
  {
    FileDescriptor out(::open(bundle.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) refuse("could not create the download file: " + system_text(errno));
    hash::Sha256 digest;
    std::uint64_t received = 0;
    int answered = 0;
    http::Request request;
    request.url = release.url;
    request.connect_timeout = config_.connect_limit;
    request.total_timeout = config_.download_limit;
    request.follow_redirects = true;
    request.ca_file = config_.ca_file;
    request.on_status = [&](int status) {
      // Kept outside the callback so that the handler below can report the status after this
      // refusal.
      answered = status;
      if (status != 200) refuse(status >= 400 ? http::status_error(status, release.url)
                                              : "the release bundle answered with status " + std::to_string(status));
    };
    request.on_body = [&](std::string_view bytes) {
      // `received` never exceeds the size, so the subtraction cannot wrap. With 100 announced and
      // 90 received, a piece of 10 passes and one of 11 is refused before it is written.
      if (bytes.size() > release.size - received) refuse("the bundle is larger than announced");
      received += bytes.size();
      digest.update(bytes);
      write_all(out.get(), bytes.data(), bytes.size());
    };
    const auto started = std::chrono::steady_clock::now();
    auto report = [&](std::optional<int> status) {
      if (config_.report) config_.report("GET", release.url, status, std::chrono::steady_clock::now() - started);
    };
    http::Response response;
    try {
      response = http::send(request);
    } catch (const http::TransportError& e) {
      if (e.is_cancelled()) refuse(std::string(kCancelled));
      report(e.status() > 0 ? std::optional<int>(e.status()) : std::nullopt);
      throw;
    } catch (const Error&) {
      // Catches what the callbacks throw. If a cancel was requested meanwhile, that is the outcome
      // the user is told, whatever error came up.
      if (cancel::requested()) refuse(std::string(kCancelled));
      report(answered > 0 ? std::optional<int>(answered) : std::nullopt);
      throw;
    }
    report(response.status);
    if (response.status != 200) {
      refuse(response.status >= 400 ? http::status_error(response.status, release.url)
                                     : "the release bundle answered with status " + std::to_string(response.status));
    }
    if (received != release.size) refuse("the bundle is shorter than announced");
    // The expected value comes from the signed release text, so this comparison extends the
    // signature to the bundle.
    if (digest.hex_final() != release.sha256) refuse("the bundle does not match its checksum");
  }
  observe(config_, "downloaded");

  const fs::path unpacked = work.path() / "unpacked";
  unpack(bundle, unpacked);
  observe(config_, "unpacked");

  // A folder of this version can only be a killed install's: `current` names another.
  const fs::path dest = versions / release.version;
  std::error_code ec;
  // rename() cannot replace a folder that has content, so the old one goes first.
  fs::remove_all(dest, ec);
  if (ec) refuse("could not replace an earlier copy of " + release.version + ": " + ec.message());
  // The complete, synced folder appears under its final name in one step.
  if (::rename(unpacked.c_str(), dest.c_str()) != 0) refuse("could not place the new version: " + system_text(errno));
  // The new name must be durable before `current` points to it, or a power loss could leave the
  // link without its target.
  sync_path(versions);
  observe(config_, "placed");

  const fs::path next_link = root / "current.new";
  ::unlink(next_link.c_str());
  // symlink() cannot replace an existing link, so the new one is made under a second name and
  // renamed over `current`, which is never missing. The relative target survives a move of the
  // root and is the form current_version_folder() accepts.
  if (::symlink(("versions/" + release.version).c_str(), next_link.c_str()) != 0)
    refuse("could not link the new version: " + system_text(errno));
  observe(config_, "linked");
  if (::rename(next_link.c_str(), (root / "current").c_str()) != 0)
    refuse("could not switch to the new version: " + system_text(errno));
  // Makes the swap durable before older versions are deleted.
  sync_path(root);
  observe(config_, "swapped");

  // The previous version stays for going back by hand; older ones go.
  for (const auto& entry : fs::directory_iterator(versions, ec)) {
    const std::string name = entry.path().filename().string();
    // `*current` was read before the swap and so names the previous version. Going from 1.3 to 1.4
    // with 1.2 present keeps 1.3 and 1.4 and deletes 1.2.
    if (name == release.version || name == *current) continue;
    // The switch is done, so a folder that cannot be deleted does not fail the install.
    std::error_code rm;
    fs::remove_all(entry.path(), rm);
  }
  work.remove();
  observe(config_, "cleaned");
  return dest / std::string(kProgram);
}

std::optional<fs::path> install_root_of(const fs::path& program) {
  // root/versions/{v}/bin/brindlecot-vuzi
  const fs::path bin = program.parent_path();
  const fs::path version = bin.parent_path();
  const fs::path versions = version.parent_path();
  const fs::path root = versions.parent_path();
  // The parts are compared as text, without touching the disk; the version folder's own name is
  // not judged here.
  if (program.filename() != fs::path(std::string(kProgram)).filename() || bin.filename() != "bin" ||
      versions.filename() != "versions" || root.empty())
    return std::nullopt;
  struct stat st {};
  // lstat looks at the link itself, so one with a missing target still counts. install() examines
  // where it points.
  if (::lstat((root / "current").c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  return root;
}

// ---- restart ----

void RestartSlot::hand_over(fs::path program) {
  // A later hand-over replaces an earlier one.
  std::lock_guard<std::mutex> lock(mu_);
  program_ = std::move(program);
}

std::optional<fs::path> RestartSlot::taken() const {
  // Returns a copy and leaves the slot filled, so asking again gives the same answer.
  std::lock_guard<std::mutex> lock(mu_);
  return program_;
}

std::string exec_program(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers refer to the caller's strings, which must stay unchanged until the exec. args[0]
  // becomes the new program's argv[0].
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Libraries may have opened descriptors without close-on-exec; none may reach the new program.
#ifdef SYS_close_range
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
  ::execv(program.c_str(), argv.data());
  // Reached only on failure. The descriptors were merely marked for closing, so they are still
  // open in this process.
  return system_text(errno);
}

bool restart_if_requested(const RestartSlot& slot, const std::vector<std::string>& args, const Restarter& restarter) {
  const auto program = slot.taken();
  if (!program) return false;
  // True is returned even when the restarter comes back without having started the program.
  restarter(*program, args);
  return true;
}

}  // namespace bv::app_update

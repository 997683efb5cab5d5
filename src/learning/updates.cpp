/*
 * Builds, verifies, installs and rolls back signed update packages that carry rules, model
 * profiles and application bundles. Building collects components into a manifest, writes it as
 * text once and signs exactly that text; verifying checks the signature over the same text before
 * parsing it, then the checksum of each payload. Installing verifies again on its own connection,
 * applies the components under one savepoint and writes bundles to temporary names that are
 * renamed just before the savepoint is released. Rolling back depends on the rule snapshot, and on
 * its label, that an install stored earlier.
 */
#include "learning/updates.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "core/ed25519.hpp"
#include "core/error.hpp"
#include "core/file_descriptor.hpp"
#include "core/hash.hpp"
#include "core/http.hpp"
#include "core/ids.hpp"
#include "core/json_reader.hpp"
#include "core/local_time.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "learning/keys.hpp"
#include "learning/rules.hpp"
#include "models/profiles.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "store/savepoint.hpp"
#include "workspace/workspace.hpp"

namespace bv::updates {
namespace {

namespace fs = std::filesystem;

std::string system_text(int e) { return std::strerror(e); }

// Installing and verifying run under the engine lock, where anything but bv::Error
// would poison the database until restart: a package too large for memory, or a
// library fault on a strange input, fails this call only.
template <typename F>
decltype(auto) errors_only(F&& op) {
  try {
    return std::forward<F>(op)();
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw Error("Not enough memory to read the update package");
  } catch (const std::length_error&) {
    throw Error("Not enough memory to read the update package");
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
}

// Reads the rest of the file, `expected` bytes first; false with errno set on a read
// error. A file that grew is read on in small pieces rather than by doubling a buffer
// the size of a bundle.
bool read_all(int fd, std::string& out, std::size_t expected, std::size_t limit = SIZE_MAX) {
  // The buffer gets its full size at once, so the first loop never reallocates. The limit is not
  // applied to this part; read_bundle checks the size before passing it in.
  out.assign(expected, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A file that shrank since its size was taken ends early; the unread zero bytes are cut off and,
  // as the end was already seen, nothing more is read.
  out.resize(got);
  if (got < expected) return true;
  char more[65536];
  for (;;) {
    ssize_t n = ::read(fd, more, sizeof more);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(more, static_cast<std::size_t>(n));
    // Passing the limit still returns true, at most one 64 KiB piece beyond it. The caller has to
    // compare the size itself to tell this from a complete read.
    if (out.size() > limit) return true;
  }
}

// The bundle file whole; its size is checked before anything is read.
std::string read_bundle(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw Error("Could not read app bundle: " + system_text(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw Error("Could not read app bundle: " + system_text(errno));
  // The size of a pipe or device says nothing about its content, so such a source starts with an
  // expected size of 0 and is measured while it is read.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxBundleBytes)
    throw Error(std::string(kBundleTooLarge));
  std::string bytes;
  if (!read_all(fd.get(), bytes, S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0, kMaxBundleBytes))
    throw Error("Could not read app bundle: " + system_text(errno));
  // Catches what the first size check could not: a file that grew after fstat, or a source that is
  // not a regular file.
  if (bytes.size() > kMaxBundleBytes) throw Error(std::string(kBundleTooLarge));
  return bytes;
}

// The last element of a path, or nothing when it has none (empty, a root, "." or "..").
std::optional<std::string> last_element(std::string_view path) {
  std::optional<std::string> last;
  std::size_t from = 0;
  // Running to i == size treats the end of the path as one more separator, so the last piece is
  // handled too. "/Apps/Demo.app/" and "Demo.app/." both give "Demo.app", because empty and "."
  // pieces are passed over.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string_view piece = path.substr(from, i - from);
    from = i + 1;
    if (piece.empty() || piece == ".") continue;
    last = std::string(piece);
  }
  // Only a final ".." is refused: "../Demo.app" gives "Demo.app", while "Demo.app/.." names no
  // element.
  if (last && *last == "..") return std::nullopt;
  return last;
}

std::string bundle_name(const fs::path& path) {
  return last_element(utf8::path_text(path)).value_or(std::string(kAppKind));
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_blank_text(std::string_view s) {
  for (char c : s)
    if (!is_white(c)) return false;
  return true;
}

// The order of the checks decides which sentence the user sees and what gets parsed: format,
// presence of a signature, trust in the key, the signature itself, and only then the manifest's
// content. The key comes from the trust store; the package merely names its id.
VerifiedPackage verify_text(const KeyLookup& lookup, const settings::EngineSettings& settings,
                            std::string_view text) {
  Package package = read_package(text);
  if (package.format != kFormat) throw Error("Unsupported package format " + package.format);
  if (is_blank_text(package.signature)) throw Error(std::string(kUnsigned));
  auto row = lookup(package.key_id);
  if (!row) throw Error(std::string(kUntrusted));
  const std::string public_key = hash::base64_decode_or_throw(row->public_key);
  if (public_key.size() != ed25519::kPublicKeyBytes) throw Error(std::string(kStoredKeyInvalid));
  if (!ed25519::is_valid_public_key(public_key)) throw Error(std::string(kStoredKeyNotAPoint));
  auto signature = hash::base64_decode(package.signature);
  if (!signature) throw Error(std::string(kBadSignatureEncoding));
  if (signature->size() != ed25519::kSignatureBytes) throw Error(std::string(kBadSignatureLength));
  // The signature covers the manifest's text byte for byte, so it is checked on the string as
  // received, never on a manifest parsed and written again.
  if (!ed25519::verify(public_key, package.manifest, *signature)) throw Error(std::string(kSignatureFailed));

  VerifiedPackage out{package.key_id, row->label, read_manifest(package.manifest)};
  // The manifest text is as large as the payloads; it is not needed past this point.
  std::string().swap(package.manifest);
  for (const Component& c : out.manifest.components) {
    {
      // The inner block frees each decoded payload before the next is decoded, so just one is in
      // memory beside its base64 text. The checksum is that of the decoded bytes.
      auto bytes = hash::base64_decode(c.payload);
      if (!bytes) throw Error(c.name + " payload is not base64");
      if (hash::sha256_hex(*bytes) != c.sha256) throw Error(c.name + " failed its checksum");
    }
    // install relies on this refusal: its last branch treats whatever is neither rules nor
    // profiles as an application bundle.
    if (c.kind != kRulesKind && c.kind != kProfilesKind && c.kind != kAppKind)
      throw Error("Unknown component kind " + c.kind);
  }
  if (out.manifest.channel == "owner-lab" && settings.node_role != "owner") throw Error(std::string(kOwnerLabOnly));
  return out;
}

// ---- staging ----

bool safe_version_text(std::string_view v) {
  // The version becomes the start of a file name, so a slash must not get through: "1.4.0+b2"
  // passes, while "1/2", an empty text and ".." do not.
  if (v.empty() || v.size() > 64 || v == "." || v == "..") return false;
  for (char c : v) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '+' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// With the longest version of 64 bytes and the hyphen this makes 64 + 1 + 190 = 255 bytes, the
// usual limit for one file name.
constexpr std::size_t kMaxStagedElementBytes = 190;

// "{version}-{element}", or nothing when the name could leave the staging folder or
// pass a file name's length.
std::optional<std::string> staged_name(const Component& c) {
  if (!safe_version_text(c.version)) return std::nullopt;
  // Only the last path element is kept: version "1.4.0" and name "Apps/Demo.app" give
  // "1.4.0-Demo.app". The length is measured after the conversion to UTF-8, since that is the text
  // that reaches the file system.
  const std::string element = last_element(utf8::lossy(c.name)).value_or(std::string(kAppKind));
  if (element.find('\0') != std::string::npos || element.size() > kMaxStagedElementBytes) return std::nullopt;
  return c.version + "-" + element;
}

// A name as a sentence can carry it: a NUL would end the sentence there.
std::string shown_name(std::string name) {
  for (char& c : name)
    if (c == '\0') c = '?';
  return name;
}

// The staging folder, made private and opened without following a link at its name.
FileDescriptor open_staging(const fs::path& dir) {
  std::error_code ec;
  // The error code is left unread because a missing parent makes the mkdir below fail, and that
  // failure is reported.
  fs::create_directories(dir.parent_path(), ec);
  // An existing entry is accepted here; the open that follows refuses it if it is a link or not a
  // directory.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw Error(system_text(errno));
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw Error(system_text(errno));
  // mkdir's mode does not apply to a folder that already existed, so the mode is set again on the
  // opened descriptor.
  if (::fchmod(fd.get(), 0700) != 0) throw Error(system_text(errno));
  return fd;
}

// A bundle written to a temporary name in the staging folder, renamed into place
// only once everything else of the install has been written.
struct StagedFile {
  std::string temp_name;
  std::string final_name;
};

void write_fully(int fd, std::string_view bytes) {
  // write may take only part of the bytes, so the view is shortened by what was taken until
  // nothing is left.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(system_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

StagedFile stage_bytes(int dir_fd, const std::string& final_name, std::string_view bytes) {
  StagedFile f{ids::staging_name(), final_name};
  FileDescriptor fd(::openat(dir_fd, f.temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw Error(system_text(errno));
  // On failure the temporary file is removed here because its name has not reached install's list
  // yet, so discard_staged would not find it.
  try {
    write_fully(fd.get(), bytes);
    // The content is flushed before the name is handed back, so the later rename does not put a
    // final name on data the system has not yet been asked to write out.
    if (::fsync(fd.get()) != 0) throw Error(system_text(errno));
  } catch (const Error&) {
    ::unlinkat(dir_fd, f.temp_name.c_str(), 0);
    throw;
  }
  return f;
}

// Removes temporary bundles a killed install left; the engine lock keeps other
// installs out while this runs.
void remove_leftovers(int dir_fd) {
  // fdopendir takes over the descriptor and closedir closes it; the duplicate keeps the caller's
  // dir_fd open for the staging that follows.
  int dup = ::dup(dir_fd);
  if (dup < 0) return;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return;
  }
  // Names are collected first and removed after the scan, since deleting entries while readdir is
  // running leaves open which ones it still returns.
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // This pattern must match the names ids::staging_name makes, or files left by a killed install
    // would stay.
    if (n.starts_with(".brindlecot-") && n.ends_with(".tmp")) names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) ::unlinkat(dir_fd, n.c_str(), 0);
}

// ---- components ----

std::optional<std::string> installed_version(db::Connection& conn, const Component& c) {
  auto st = conn.prepare("SELECT version FROM installed_components WHERE kind = ?1 AND name = ?2");
  st.bind(1, c.kind).bind(2, c.name);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

std::vector<router::ModelProfile> read_profiles(std::string_view text) {
  const auto value = json_reader::read(text);
  if (!value.is_array()) throw Error(json_reader::invalid_type(value, "a sequence"));
  std::vector<router::ModelProfile> out;
  // The whole list is converted before install saves its first profile, so a malformed entry stops
  // the component early.
  for (const auto& item : value) out.push_back(router::ModelProfile::from_json(Json(item)));
  return out;
}

void notify(const InstallObserver& observer, std::string_view step) {
  if (observer) observer(step);
}

}  // namespace

// ---- building ----

bool is_package_path(const fs::path& path) {
  if (!path.is_absolute()) return false;
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // A dot at position 0 marks a hidden file, not an extension: "/tmp/.bcq" is refused,
  // "/tmp/a.b.bcq" is accepted. The comparison is case-sensitive, so "/tmp/a.BCQ" is refused as
  // well.
  if (dot == std::string::npos || dot == 0) return false;
  return name.substr(dot + 1) == "bcq";
}

std::string build_package(db::EngineDb& db, const settings::EngineSettings& settings, const fs::path& key_path,
                          const BuildRequest& request) {
  if (settings.node_role != "owner") throw Error(std::string(kOwnerOnly));
  bool any = false;
  // At least one part of the version must be above zero.
  for (auto n : version_parts(request.version)) any = any || n > 0;
  if (!any) throw Error(std::string(kBadVersion));
  // Loaded before any table or bundle is read, so a missing or damaged key file fails the build
  // before the expensive work.
  const ed25519::SigningKey key = load_signing_key(key_path);

  Manifest m;
  m.package_version = request.version;
  m.channel = settings.update_channel;
  m.min_app_version = bv::version();
  m.notes = std::string(utf8::take_chars(request.notes, kMaxNotesChars));
  // Only the reads of the rule and profile tables need the engine lock.
  db.with([&](db::Connection& conn) {
    const auto rules = learning::list_rules(conn, learning::RuleFilter::ActiveOnly);
    m.components.push_back(component(kRulesKind, "owner-rules", request.version, learning::write_rule_list(rules)));
    if (request.include_profiles) {
      const auto profiles = router::load_profiles(conn);
      m.components.push_back(component(kProfilesKind, "model-profiles", request.version,
                                       dump_compact(router::profiles_to_json(profiles))));
    }
  });
  if (request.app_bundle) {
    // Read outside the engine lock, as a large bundle would otherwise keep other users of the
    // database waiting.
    const std::string bytes = read_bundle(*request.app_bundle);
    m.components.push_back(component(kAppKind, bundle_name(*request.app_bundle), request.version, bytes));
  }
  m.created_at = local_time::rfc3339_now();

  Package p;
  p.format = std::string(kFormat);
  // Written once, then signed and packed as the same string. Writing the manifest a second time
  // for the package could change a byte and break the signature.
  p.manifest = write_manifest(m);
  // The payloads now live in the manifest text as well; dropping the components avoids holding
  // both copies while the package is written.
  m.components.clear();
  p.signature = hash::base64_encode(key.sign(p.manifest));
  p.key_id = key_id(key.public_key());
  return write_package(p);
}

// ---- verifying ----

namespace {

std::string package_too_large() {
  return "Update package too large (limit " + http::size_text(kMaxPackageBytes) + ")";
}

}  // namespace

std::string read_package_file(const fs::path& path) {
  // The folder is the user's to choose, links and all; the file itself is opened without
  // following a link or blocking, so a FIFO or device under the name is refused at once.
  const fs::path name = path.filename();
  // "/tmp/a.bcq" splits into folder "/tmp" and file "a.bcq", and a bare "a.bcq" gets the folder
  // ".". A path ending in a slash, "." or ".." names no file, so the folder itself is read as "."
  // and the reader's refusal gives the message.
  const bool names_file = !name.empty() && name != "." && name != "..";
  const fs::path folder = !names_file ? path : path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string text;
  try {
    const fs::path file = names_file ? name : fs::path(".");
    text = errors_only([&] { return workspace::read_file_bytes(folder, file, kMaxPackageBytes); });
  } catch (const workspace::WorkspaceError& e) {
    switch (e.kind()) {
      case workspace::ErrorKind::TooLarge: throw Error(package_too_large());
      case workspace::ErrorKind::NotFile: throw Error(std::string(kPackageNotAFile));
      case workspace::ErrorKind::Io: throw Error(e.io_text());
      default: throw;
    }
  }
  if (!utf8::is_valid(text)) throw Error("stream did not contain valid UTF-8");
  return text;
}

Json VerifiedPackage::to_json() const {
  Json j = Json::object();
  j["keyId"] = key_id;
  j["keyLabel"] = key_label;
  j["manifest"] = manifest.to_json(Component::Payload::AppBlank);
  return j;
}

std::optional<TrustedKeyRow> trusted_key(db::Connection& conn, const std::string& id) {
  auto st = conn.prepare("SELECT public_key, label FROM trusted_keys WHERE key_id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return TrustedKeyRow{st.text(0), st.text(1)};
}

// The look-up is passed in so that the caller decides how long the engine lock is held: for one
// row, or, through the overload below, for the whole verification on a connection it already
// holds.
VerifiedPackage verify(const KeyLookup& lookup, const settings::EngineSettings& settings, std::string_view text) {
  return errors_only([&] { return verify_text(lookup, settings, text); });
}

VerifiedPackage verify(db::Connection& conn, const settings::EngineSettings& settings, std::string_view text) {
  return verify([&conn](const std::string& id) { return trusted_key(conn, id); }, settings, text);
}

// ---- installing ----

Json InstallReport::to_json() const {
  Json j = Json::object();
  j["installed"] = installed;
  j["staged"] = staged;
  j["skipped"] = skipped;
  return j;
}

InstallReport install(db::Connection& conn, const settings::EngineSettings& settings, std::string_view text,
                      const fs::path& staging_dir, Downgrade downgrade, const InstallObserver& observer) {
  VerifiedPackage package;
  try {
    package = verify(conn, settings, text);
    for (const Component& c : package.manifest.components) {
      // Checked for every bundle before anything is applied; the unconditional dereference of
      // staged_name further down depends on it.
      if (c.kind == kAppKind && !staged_name(c)) throw Error("Unsafe staged file name for " + shown_name(c.name));
    }
  } catch (const Error& refusal) {
    // The refusal is recorded outside the savepoint, which is not open yet, so the event is not
    // undone with an install. If recording fails, that error is dropped and the caller still gets
    // the original reason.
    try {
      events::record_on(conn, std::nullopt, std::nullopt, "update.rejected",
                        std::string("Update rejected: ") + refusal.what(), Json::object());
    } catch (const Error&) {
    }
    throw;
  }
  notify(observer, "verified");

  return errors_only([&] {
    const Manifest& m = package.manifest;
    // Opened at the first bundle that is really staged, so a package with only rules or profiles
    // creates no folder.
    std::optional<FileDescriptor> staging;
    std::vector<StagedFile> staged_files;
    auto discard_staged = [&] {
      for (const auto& f : staged_files) ::unlinkat(staging->get(), f.temp_name.c_str(), 0);
    };
    InstallReport report;
    db::Savepoint whole(conn);
    try {
      for (const Component& c : m.components) {
        if (auto installed = installed_version(conn, c)) {
          // An equal version is skipped too: with 1.4.0 installed, 1.4.0 is passed over and 1.5.0
          // goes on. Downgrade::Allow lets both through. A skipped component leaves its
          // installed_components row as it was.
          if (compare_versions(c.version, *installed) <= 0 && downgrade == Downgrade::Refuse) {
            report.skipped.push_back(c.name + " " + c.version + " (installed " + *installed + ")");
            continue;
          }
        }
        // Decoded a second time because verification kept no decoded payloads.
        const std::string bytes = hash::base64_decode_or_throw(c.payload);
        if (c.kind == kRulesKind) {
          auto rules = learning::read_rule_list(bytes);
          // Taken before the table is replaced, so it holds the rules being lost. rollback_update
          // finds it by the "before update " prefix; the two texts must change together.
          learning::snapshot(conn, "before update " + m.package_version);
          notify(observer, "snapshot");
          // Whatever source the package states is overwritten, so each installed rule shows the
          // key that signed it.
          for (auto& r : rules) r.source = "signed:" + package.key_id;
          learning::restore_rules(conn, rules);
          notify(observer, "rules");
          report.installed.push_back(std::to_string(rules.size()) + " rules/skills v" + c.version);
        } else if (c.kind == kProfilesKind) {
          const auto profiles = read_profiles(bytes);
          // No snapshot is taken for profiles, so rollback_update does not bring earlier ones
          // back.
          for (const auto& p : profiles) router::save_profile(conn, p, settings.external_ai_providers);
          notify(observer, "profiles");
          report.installed.push_back(std::to_string(profiles.size()) + " model profiles v" + c.version);
        } else {
          if (!staging) {
            staging.emplace(open_staging(staging_dir));
            // Runs once, before the first bundle of this install is written; any later it would
            // delete this install's own temporary files, which match the same pattern.
            remove_leftovers(staging->get());
          }
          const std::string name = *staged_name(c);
          staged_files.push_back(stage_bytes(staging->get(), name, bytes));
          notify(observer, "staged");
          report.staged.push_back(c.name + " staged at " + utf8::path_text(staging_dir / name) +
                                  " (verify and install manually; the running app is not replaced)");
        }
        // The next install compares against this row. A bundle is recorded as soon as it is
        // staged, so offering the same version again is skipped even though nobody has installed
        // it by hand yet.
        conn.prepare(
                "INSERT OR REPLACE INTO installed_components (kind, name, version, sha256, key_id) "
                "VALUES (?1, ?2, ?3, ?4, ?5)")
            .bind(1, c.kind)
            .bind(2, c.name)
            .bind(3, c.version)
            .bind(4, c.sha256)
            .bind(5, package.key_id)
            .run();
        notify(observer, "recorded");
      }
      Json detail = Json::object();
      detail["report"] = report.to_json();
      // Written inside the savepoint, so an install that fails later leaves no event claiming
      // success.
      events::record_on(conn, std::nullopt, std::nullopt, "update.installed",
                        "Installed signed package " + m.package_version + " from " + package.key_label, detail);
      notify(observer, "event");
      // The bundles go into place last: a failure before here leaves the staged files
      // as they were, and a kill after it leaves whole files only.
      for (const auto& f : staged_files) {
        // Both names are in the same folder, so the rename replaces an earlier bundle of that name
        // in one step.
        if (::renameat(staging->get(), f.temp_name.c_str(), staging->get(), f.final_name.c_str()) != 0)
          throw Error(system_text(errno));
      }
      if (staging && !staged_files.empty()) {
        ::fsync(staging->get());
        // The temporary names no longer exist, so a failure from here on has nothing left to
        // discard.
        staged_files.clear();
        notify(observer, "placed");
      }
      // Released after the renames, so a failed rename undoes the rows instead of leaving a record
      // of a bundle that is not in place.
      whole.release();
    } catch (...) {
      // discard_staged dereferences the staging descriptor, which is unset when no bundle was
      // reached. The catch takes every exception, so running out of memory or a throwing observer
      // cleans up as well.
      if (staging) discard_staged();
      throw;
    }
    notify(observer, "committed");
    return report;
  });
}

std::string rollback_update(db::Connection& conn) {
  return errors_only([&] {
    std::string id, label, rules;
    {
      // Only snapshots labelled by install qualify; one stored under another label is passed over,
      // even if it is newer.
      auto st = conn.prepare(
          "SELECT id, label, rules FROM rule_snapshots WHERE label LIKE 'before update %' "
          "ORDER BY rowid DESC LIMIT 1");
      if (!st.step()) throw Error(std::string(kNoUpdateToRollBack));
      id = st.text(0);
      label = st.text(1);
      rules = st.text(2);
    }
    // Parsed before the savepoint, so a damaged snapshot is reported with nothing changed.
    const auto list = learning::read_rule_list(rules);
    db::Savepoint whole(conn);
    learning::restore_rules(conn, list);
    conn.prepare("DELETE FROM rule_snapshots WHERE id = ?1").bind(1, id).run();
    // Forgets the version of the rules just undone. If 1.5.0 was rolled back, its row would
    // otherwise make install skip 1.5.0 as already present. Rows for profiles and bundles stay,
    // since those are not rolled back.
    conn.exec("DELETE FROM installed_components WHERE kind = 'rules'");
    whole.release();
    return label;
  });
}

}  // namespace bv::updates

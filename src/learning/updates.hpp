#pragma once
// Signed update packages: building one on the Owner Node, the one gate every package
// passes (`verify`), installing it whole or not at all, and rolling the rules back.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "learning/package.hpp"
#include "store/settings.hpp"

namespace bv::db {
class Connection;
class EngineDb;
}  // namespace bv::db

namespace bv::updates {

inline constexpr std::uint64_t kMaxBundleBytes = 419'430'400;
// The largest package read, from a file or online.
inline constexpr std::size_t kMaxPackageBytes = 471'859'200;
inline constexpr std::size_t kMaxNotesChars = 2000;
inline constexpr std::string_view kStagingFolder = "staged-updates";

inline constexpr std::string_view kBadOutputPath = "Choose an absolute .bcq output path";
inline constexpr std::string_view kOwnerOnly = "Only the Owner Node signs releases";
inline constexpr std::string_view kBadVersion = "Package version must look like 1.2.3";
inline constexpr std::string_view kBundleTooLarge = "App bundle exceeds 400 MB";
inline constexpr std::string_view kPackageNotAFile = "Update package is not a regular file";
inline constexpr std::string_view kUnsigned = "Unsigned package rejected";
inline constexpr std::string_view kUntrusted = "Package is signed by a key this installation does not trust";
inline constexpr std::string_view kStoredKeyInvalid = "Stored key is invalid";
inline constexpr std::string_view kStoredKeyNotAPoint = "Stored key is not a valid Ed25519 public key";
inline constexpr std::string_view kBadSignatureEncoding = "Invalid signature encoding";
inline constexpr std::string_view kBadSignatureLength = "Invalid signature length";
inline constexpr std::string_view kSignatureFailed =
    "Signature verification failed: the package was modified or not signed by this key";
inline constexpr std::string_view kOwnerLabOnly = "owner-lab packages are for the Owner Node only";
inline constexpr std::string_view kNoUpdateToRollBack = "No update to roll back";

// ---- building ----

struct BuildRequest {
  std::string version;
  std::string notes;
  bool include_profiles = false;
  std::optional<std::filesystem::path> app_bundle;
};

// Absolute, and the file name's extension (after its last dot, a leading dot not
// counting) exactly "bcq".
bool is_package_path(const std::filesystem::path& path);

// The package text, signed with the key at `key_path`. Reads the rules and profiles
// under the engine lock; the bundle is read, hashed, encoded and signed after it is
// released. Changes nothing. Throws bv::Error, checks in this order: kOwnerOnly unless
// settings.node_role is "owner", kBadVersion for a version without a non-zero number,
// load_signing_key's sentences, the rule or profile reader's text, "Could not read app
// bundle: {system text}", kBundleTooLarge past 400 MiB.
std::string build_package(db::EngineDb& db, const settings::EngineSettings& settings,
                          const std::filesystem::path& key_path, const BuildRequest& request);

// ---- verifying ----

// The whole package file as text, read as a workspace file is: the last component is not
// followed if it is a link, a FIFO or device is refused without waiting for a writer, and
// no more than kMaxPackageBytes + 1 bytes are read. Throws bv::Error with the system's text
// (without the path), "Update package too large (limit 450 MiB)", kPackageNotAFile or
// "stream did not contain valid UTF-8".
std::string read_package_file(const std::filesystem::path& path);

struct VerifiedPackage {
  std::string key_id;
  std::string key_label;
  Manifest manifest;

  // keyId, keyLabel, manifest; an "app" component's payload as the empty text.
  Json to_json() const;
};

struct TrustedKeyRow {
  std::string public_key;  // base64 as stored
  std::string label;
};
// The trust store row of exactly this key id. Throws bv::Error with the database text.
std::optional<TrustedKeyRow> trusted_key(db::Connection& conn, const std::string& key_id);

// How verification finds a trusted key; the online check takes the engine lock only
// for this look-up.
using KeyLookup = std::function<std::optional<TrustedKeyRow>(const std::string& key_id)>;

// Checks the package and returns what it checked; writes nothing. Throws bv::Error with
// the first failing check's sentence: kNotAPackage, "Unsupported package format {}",
// kUnsigned, kUntrusted, the base64 decoder's text or kStoredKeyInvalid or
// kStoredKeyNotAPoint for a damaged trust row, kBadSignatureEncoding,
// kBadSignatureLength, kSignatureFailed, the manifest reader's text, "{name} payload is
// not base64", "{name} failed its checksum", "Unknown component kind {}", kOwnerLabOnly.
// Nothing but bv::Error leaves it, running out of memory included.
VerifiedPackage verify(const KeyLookup& lookup, const settings::EngineSettings& settings, std::string_view text);
VerifiedPackage verify(db::Connection& conn, const settings::EngineSettings& settings, std::string_view text);

// ---- installing and rolling back ----

struct InstallReport {
  std::vector<std::string> installed;
  std::vector<std::string> staged;
  std::vector<std::string> skipped;

  Json to_json() const;
};

enum class Downgrade { Refuse, Allow };

// Called after each durable step of an install with the step's name ("verified",
// "snapshot", "rules", "profiles", "recorded", "staged", "event", "placed",
// "committed"), for the crash test.
using InstallObserver = std::function<void(std::string_view step)>;

// Verifies and applies the package on the locked connection. A refusal records only
// "update.rejected" and throws the refusal sentence. Otherwise every applied component,
// its installed_components row and the "update.installed" event commit together or
// not at all (nesting inside a caller's transaction); a bundle is staged in
// `staging_dir` (made 0700, never reached through a link) under "{version}-{element}"
// through a synced temporary file renamed into place just before the commit. Throws
// bv::Error: the refusal sentences of verify, "Unsafe staged file name for {name}",
// the rule or profile reader's text, the profile save sentences, the database or
// system text. Nothing but bv::Error leaves it.
InstallReport install(db::Connection& conn, const settings::EngineSettings& settings, std::string_view text,
                      const std::filesystem::path& staging_dir, Downgrade downgrade,
                      const InstallObserver& observer = {});

// Restores the rules as they were before the newest install that carried rules,
// consumes that snapshot and forgets the installed rules versions, whole or not at
// all. Returns the snapshot's label. Throws bv::Error: kNoUpdateToRollBack, the rule
// reader's text for a damaged snapshot, the database text.
std::string rollback_update(db::Connection& conn);

}  // namespace bv::updates

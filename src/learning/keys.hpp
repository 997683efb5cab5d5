#pragma once
// The owner signing key and the trust store. The Owner Node keeps one Ed25519 seed in
// `owner-signing.key` (44 characters of base64, mode 0600) in the data folder; the
// trust store (table trusted_keys) lists the public keys whose signatures this
// installation accepts for role certificates and update packages.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/ed25519.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace bv::updates {

inline constexpr std::string_view kKeyFileName = "owner-signing.key";
inline constexpr std::string_view kOwnLabel = "Owner (this machine)";
inline constexpr std::string_view kEnrollmentLabel = "Owner (team enrollment)";
inline constexpr std::size_t kMaxLabelChars = 100;

inline constexpr std::string_view kKeyExists = "An owner signing key already exists; export its public key instead";
inline constexpr std::string_view kKeyNotFound = "Owner signing key not found; create it in Settings > Updates";

// The first 16 lower-case hexadecimal digits of the SHA-256 of the public key bytes.
std::string key_id(std::string_view public_key);

// The 32 public key bytes as padded standard base64 (44 characters).
std::string public_key_text(const ed25519::SigningKey& key);

// Creates the key file with a fresh seed, whole or not at all: the seed is written to
// a private temporary file beside it, synced and linked in without replacing anything.
// Throws bv::Error: kKeyExists when anything (a file, a folder, a link, even a dangling
// one) is at the path, before or during the write; otherwise the system's text.
ed25519::SigningKey write_new_key(const std::filesystem::path& path);

// Reads the key file (a regular file; a link is not followed). Throws bv::Error:
// kKeyNotFound when it cannot be read, the base64 decoder's sentence for text that is
// not base64 (white space around it is allowed), "Invalid signing key" for a seed of
// another length than 32 bytes.
ed25519::SigningKey load_signing_key(const std::filesystem::path& path);

// Owner Node only: creates the key file and trusts its key as kOwnLabel on `conn`.
// Returns the key id. Throws bv::Error: "Only the Owner Node creates a signing key"
// when settings.node_role is not "owner" (nothing is written), write_new_key's and
// trust_key's sentences (the key file stays when trusting fails).
std::string create_owner_key(db::Connection& conn, const settings::EngineSettings& settings,
                             const std::filesystem::path& path);

// Trusts a public key given as padded standard base64 (white space around it is
// trimmed and not stored) under the label's first 100 characters; trusting a key again
// rewrites its row. Records "Trusted owner key {id} ({label})"; a failure to record is
// not the caller's failure, since the key is trusted by then. Returns the key id.
// Throws bv::Error: "Public key must be base64", "Public key must be 32 bytes",
// "Invalid Ed25519 public key", or the database text.
std::string trust_key(db::Connection& conn, std::string_view public_key_text, std::string_view label);

// Removes the row of exactly this key id. Throws bv::Error "Key was not trusted" when
// there is none, or the database text.
void revoke_key(db::Connection& conn, const std::string& key_id);

struct TrustedKey {
  std::string key_id;
  std::string label;
  std::string created_at;
};

// Every trusted key, oldest first (rows written in the same second in write order).
// Never the public key text. Throws bv::Error with the database text.
std::vector<TrustedKey> list_trusted(db::Connection& conn);

}  // namespace bv::updates

/*
 * Creates, reads and identifies the owner's Ed25519 key and keeps the table of trusted public
 * keys. create_owner_key joins the two halves: write_new_key puts the seed in its file, then
 * trust_key stores the matching public key under its id. Later, load_signing_key rebuilds the key
 * pair from that file alone. Ids come from the decoded key bytes, so the same key gets the same id
 * whatever white space surrounded its text.
 */
#include "learning/keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "changes/journal.hpp"
#include "core/hash.hpp"
#include "core/utf8.hpp"
#include "store/events.hpp"

namespace bv::updates {
namespace {

namespace fs = std::filesystem;

// A key file is 44 characters; anything much larger is not one and is not read whole.
constexpr std::size_t kMaxKeyFileBytes = 4096;

// lstat does not follow links, so a dangling link counts as something there.
bool something_at(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The whole file, or nothing when it is missing, no regular file, a link or too large.
std::optional<ed25519::SecretText> read_key_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe, which the regular-file check then
  // turns away. That check uses fstat on the open descriptor, so it concerns the very file that is
  // read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // One byte over the limit, so a file of 4,097 bytes or more fills the buffer and is told apart
  // from one of exactly 4,096.
  std::string text(kMaxKeyFileBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Pushes the count past the limit, so a read error is refused by the same size check as a
      // file that is too large.
      if (n < 0) got = text.size() + 1;  // unreadable
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  ed25519::SecretText holder(std::move(text));
  if (got > kMaxKeyFileBytes) return std::nullopt;
  return ed25519::SecretText(std::string(holder.view().substr(0, got)));
}

}  // namespace

std::string key_id(std::string_view public_key) { return hash::sha256_hex(public_key).substr(0, 16); }

std::string public_key_text(const ed25519::SigningKey& key) { return hash::base64_encode(key.public_key()); }

ed25519::SigningKey write_new_key(const fs::path& path) {
  // Only an early answer; CreateNew is what keeps an existing file from being replaced if one
  // appears after this check.
  if (something_at(path)) throw Error(std::string(kKeyExists));
  ed25519::SigningKey key = ed25519::SigningKey::generate();
  ed25519::SecretText text = key.seed_base64();
  try {
    // A LandedError still returns the key: the file exists by then, and reporting failure would
    // leave a retry to stop at kKeyExists.
    changeset::write_atomic(path, text.view(), changeset::WriteMode::CreateNew, 0600);
  } catch (const changeset::LandedError&) {
    // The key is in place; only the folder's sync failed afterwards.
  } catch (const Error&) {
    // Another writer took the name between the check and the link.
    if (something_at(path)) throw Error(std::string(kKeyExists));
    throw;
  }
  return key;
}

ed25519::SigningKey load_signing_key(const fs::path& path) {
  auto text = read_key_file(path);
  if (!text || !utf8::is_valid(text->view())) throw Error(std::string(kKeyNotFound));
  // Trimming lets a key file end in a line feed. The 44 characters must decode to 32 bytes, which
  // is checked before from_seed sees them.
  ed25519::SecretText seed(hash::base64_decode_or_throw(trimmed(text->view())));
  if (seed.view().size() != ed25519::kSeedBytes) throw Error("Invalid signing key");
  return ed25519::SigningKey::from_seed(seed.view());
}

std::string create_owner_key(db::Connection& conn, const settings::EngineSettings& settings, const fs::path& path) {
  if (settings.node_role != "owner") throw Error("Only the Owner Node creates a signing key");
  ed25519::SigningKey key = write_new_key(path);
  return trust_key(conn, public_key_text(key), kOwnLabel);
}

std::string trust_key(db::Connection& conn, std::string_view text, std::string_view label) {
  const std::string_view key_text = trimmed(text);
  auto bytes = hash::base64_decode(key_text);
  if (!bytes) throw Error("Public key must be base64");
  if (bytes->size() != ed25519::kPublicKeyBytes) throw Error("Public key must be 32 bytes");
  if (!ed25519::is_valid_public_key(*bytes)) throw Error("Invalid Ed25519 public key");
  // Hashes the decoded bytes, not the text. REPLACE removes the old row and inserts a new one, so
  // trusting a key again also renews its creation time and moves it to the end of list_trusted.
  const std::string id = key_id(*bytes);
  // The created_at default alone would tie within a second; the row id keeps write order.
  conn.prepare("INSERT OR REPLACE INTO trusted_keys (key_id, public_key, label) VALUES (?1, ?2, ?3)")
      .bind(1, id)
      .bind(2, key_text)
      .bind(3, utf8::take_chars(label, kMaxLabelChars))
      .run();
  try {
    events::record_on(conn, std::nullopt, std::nullopt, "update.installed",
                      "Trusted owner key " + id + " (" + std::string(label) + ")", Json::object());
  } catch (const Error&) {
    // The key is trusted; a missing audit line does not undo that.
  }
  return id;
}

void revoke_key(db::Connection& conn, const std::string& id) {
  conn.prepare("DELETE FROM trusted_keys WHERE key_id = ?1").bind(1, id).run();
  // changes() reports on the latest statement, so it has to be read before anything else runs on
  // this connection.
  if (conn.changes() == 0) throw Error("Key was not trusted");
}

std::vector<TrustedKey> list_trusted(db::Connection& conn) {
  auto st = conn.prepare("SELECT key_id, label, created_at FROM trusted_keys ORDER BY created_at, rowid");
  std::vector<TrustedKey> out;
  while (st.step()) out.push_back(TrustedKey{st.text(0), st.text(1), st.text(2)});
  return out;
}

}  // namespace bv::updates

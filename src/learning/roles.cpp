/*
 * Decides which role this machine holds, from a signed certificate kept in engine_settings.
 * become_owner signs an owner certificate bound to the machine id, team_enrollment issues a team
 * certificate bundled with the owner's public key, and join_team checks such a bundle and stores
 * it. status() trusts nothing merely for being stored: it parses and verifies the certificate
 * against trusted_keys on each call. A signing key must therefore be in trusted_keys before its
 * certificate can count.
 */
#include "learning/roles.hpp"

#include <sys/stat.h>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/json_reader.hpp"
#include "core/local_time.hpp"
#include "learning/keys.hpp"

namespace bv::roles {
namespace {

// A fixed ASCII set, so trimming does not depend on the process locale as std::isspace would.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Accepts the 8-4-4-4-12 form in lower case only; an upper-case digit is refused, so one id has
// one spelling in the signed text.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !lower_hex(s[i])) return false;
  }
  return true;
}

bool is_key_id(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s)
    if (!lower_hex(c)) return false;
  return true;
}

// "YYYY-MM-DDTHH:MM:SS", an optional fraction of 3, 6 or 9 digits, "+hh:mm" or "-hh:mm".
bool is_rfc3339(std::string_view s) {
  auto digits_at = [&](std::size_t at, std::size_t n) {
    if (at + n > s.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
      if (!digit(s[i])) return false;
    return true;
  };
  // The shortest valid text is 19 characters of date and time plus 6 of offset, so the size test
  // also makes the fixed indexes up to 19 readable.
  if (s.size() < 25 || !digits_at(0, 4) || s[4] != '-' || !digits_at(5, 2) || s[7] != '-' || !digits_at(8, 2) ||
      s[10] != 'T' || !digits_at(11, 2) || s[13] != ':' || !digits_at(14, 2) || s[16] != ':' || !digits_at(17, 2))
    return false;
  // For "2024-05-01T10:20:30.123+02:00" the fraction has n = 3, so `at` moves from 19 to 23 and
  // the length must be 23 + 6 = 29.
  std::size_t at = 19;
  if (s[at] == '.') {
    std::size_t n = 0;
    while (at + 1 + n < s.size() && digit(s[at + 1 + n])) ++n;
    if (n != 3 && n != 6 && n != 9) return false;
    at += 1 + n;
  }
  // The exact length refuses trailing text, and since the sign is required, a closing "Z" is
  // refused as well.
  return s.size() == at + 6 && (s[at] == '+' || s[at] == '-') && digits_at(at + 1, 2) && s[at + 3] == ':' &&
         digits_at(at + 4, 2);
}

// The signed fields must each be what their writer makes: the signed text joins them
// with "|" unescaped, so a field carrying one could stand for another split.
bool well_formed_fields(const RoleCertificate& c) {
  // An absent machine id is allowed, as team certificates carry none. Format and role are not
  // looked at here; status and join_team compare them with fixed values.
  return (!c.machine_id || is_uuid(*c.machine_id)) && is_key_id(c.key_id) && is_rfc3339(c.issued_at);
}

struct Enrollment {
  RoleCertificate certificate;
  std::string owner_public_key;
};

Enrollment read_enrollment(std::string_view text) {
  try {
    auto value = json_reader::read(trimmed(text), {.reject_duplicate_keys = true});
    if (!value.is_object()) throw Error("not an object");
    auto cert = value.find("certificate");
    auto key = value.find("ownerPublicKey");
    if (cert == value.end() || key == value.end() || !key->is_string()) throw Error("missing field");
    return Enrollment{RoleCertificate::from_value(*cert), key->get<std::string>()};
  } catch (const Error&) {
    // Replaces the specific reason, including the short texts thrown above, so a caller sees one
    // message for any unreadable enrollment.
    throw Error(std::string(kNotEnrollment));
  }
}

}  // namespace

Json RoleCertificate::to_json() const {
  Json j = Json::object();
  j["format"] = format;
  j["role"] = role;
  j["machineId"] = or_null(machine_id);
  j["keyId"] = key_id;
  j["issuedAt"] = issued_at;
  j["signature"] = signature;
  return j;
}

RoleCertificate RoleCertificate::from_text(std::string_view text) {
  return from_value(json_reader::read(text, {.reject_duplicate_keys = true}));
}

RoleCertificate RoleCertificate::from_value(const nlohmann::json& v) {
  if (!v.is_object()) throw Error(json_reader::invalid_type(v, "struct RoleCertificate"));
  RoleCertificate c;
  c.format = json_reader::text_member(v, "format");
  c.role = json_reader::text_member(v, "role");
  // A missing machineId and a null one both mean "no machine"; any other value that is not text is
  // an error.
  if (auto it = v.find("machineId"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) throw Error(json_reader::invalid_type(*it, "a string") + " for field `machineId`");
    c.machine_id = it->get<std::string>();
  }
  c.key_id = json_reader::text_member(v, "keyId");
  c.issued_at = json_reader::text_member(v, "issuedAt");
  c.signature = json_reader::text_member(v, "signature");
  return c;
}

Json RoleStatus::to_json() const {
  Json j = Json::object();
  j["role"] = role;
  j["signed"] = is_signed;
  j["keyId"] = or_null(key_id);
  j["machineId"] = machine_id;
  j["issuedAt"] = or_null(issued_at);
  return j;
}

std::optional<std::string> setting(db::Connection& conn, std::string_view key) {
  auto st = conn.prepare("SELECT value FROM engine_settings WHERE key = ?1");
  st.bind(1, key);
  // No row gives no value, which stays distinct from a row that holds an empty text.
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void set_setting(db::Connection& conn, std::string_view key, std::string_view value) {
  conn.prepare(
          "INSERT INTO engine_settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
          "excluded.value")
      .bind(1, key)
      .bind(2, value)
      .run();
}

// The first call creates and stores the id, so even a status query can write to the database. The
// row must then stay as it is: an owner certificate names this id and stops counting if it
// changes.
std::string machine_id(db::Connection& conn) {
  if (auto existing = setting(conn, kMachineIdKey)) return *existing;
  std::string id = ids::new_uuid();
  set_setting(conn, kMachineIdKey, id);
  return id;
}

// Signing and verifying both build their text here, so a change to the order or separators
// invalidates existing signatures. A team certificate without a machine reads format|team|*|key
// id|time. The format part is the constant, not the certificate's own member.
std::string payload(std::string_view role, const std::optional<std::string>& machine_id, std::string_view key_id,
                    std::string_view issued_at) {
  std::string out(kFormat);
  out += '|';
  out += role;
  out += '|';
  out += machine_id ? *machine_id : std::string("*");
  out += '|';
  out += key_id;
  out += '|';
  out += issued_at;
  return out;
}

RoleCertificate sign(const ed25519::SigningKey& key, std::string_view role,
                     const std::optional<std::string>& machine_id) {
  RoleCertificate c;
  c.format = std::string(kFormat);
  c.role = std::string(role);
  c.machine_id = machine_id;
  c.key_id = updates::key_id(key.public_key());
  c.issued_at = local_time::rfc3339_now();
  // Signed last, because the signature covers the role, machine id, key id and time set above.
  c.signature = hash::base64_encode(key.sign(payload(c.role, c.machine_id, c.key_id, c.issued_at)));
  return c;
}

// The result is the problem text, so an empty optional means the certificate verified and a true
// test means failure.
std::optional<std::string> verify_with(const RoleCertificate& c, std::string_view public_key_text) {
  auto key = hash::base64_decode(trimmed(public_key_text));
  if (!key || key->size() != ed25519::kPublicKeyBytes || !ed25519::is_valid_public_key(*key))
    return "Invalid public key";
  // Compared before the signature is tried, so a certificate from another key gets its own message
  // rather than a general signature failure.
  if (updates::key_id(*key) != c.key_id) return "Certificate was signed by a different key";
  auto signature = hash::base64_decode(c.signature);
  if (!signature || signature->size() != ed25519::kSignatureBytes) return "Invalid signature";
  if (!ed25519::verify(*key, payload(c.role, c.machine_id, c.key_id, c.issued_at), *signature))
    return "Role certificate signature is invalid";
  return std::nullopt;
}

std::optional<std::string> trusted_public_key(db::Connection& conn, const std::string& key_id) {
  auto st = conn.prepare("SELECT public_key FROM trusted_keys WHERE key_id = ?1");
  st.bind(1, key_id);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

RoleStatus status(db::Connection& conn) {
  // Each check that fails below returns this same value, in which only the machine id has been
  // set.
  RoleStatus unconfigured;
  unconfigured.machine_id = machine_id(conn);
  auto stored = setting(conn, kCertificateKey);
  if (!stored) return unconfigured;
  RoleCertificate c;
  try {
    c = RoleCertificate::from_text(*stored);
  } catch (const Error&) {
    return unconfigured;
  }
  if (c.format != kFormat || !well_formed_fields(c)) return unconfigured;
  // An owner certificate counts only on the machine it names; an absent machine id never equals
  // the local one. A team certificate is not tied to a machine.
  const bool owner_here = c.role == "owner" && c.machine_id == unconfigured.machine_id;
  if (c.role != "team" && !owner_here) return unconfigured;
  // The key comes from trusted_keys, not from the certificate, so removing a key there ends the
  // role of certificates signed with it.
  auto key = trusted_public_key(conn, c.key_id);
  if (!key || verify_with(c, *key)) return unconfigured;
  RoleStatus signed_status;
  signed_status.role = c.role;
  signed_status.is_signed = true;
  signed_status.key_id = c.key_id;
  signed_status.machine_id = unconfigured.machine_id;
  signed_status.issued_at = c.issued_at;
  return signed_status;
}

// Failures of the database count as "unconfigured" too, so an error can never yield a role.
std::string verified_role(db::Connection& conn) noexcept {
  try {
    RoleStatus s = status(conn);
    return s.is_signed ? s.role : std::string("unconfigured");
  } catch (...) {
    return "unconfigured";
  }
}

// Stores without verifying; status() does that on reading.
void store(db::Connection& conn, const RoleCertificate& certificate) {
  set_setting(conn, kCertificateKey, dump_compact(certificate.to_json()));
}

void clear(db::Connection& conn) {
  // Removes just the certificate: the machine id and the trusted keys stay, so a later certificate
  // is bound to the same id.
  conn.prepare("DELETE FROM engine_settings WHERE key = ?1").bind(1, kCertificateKey).run();
}

RoleStatus become_owner(db::Connection& conn, const std::filesystem::path& key_path) {
  struct stat st;
  const bool have_file = ::stat(key_path.c_str(), &st) == 0;
  ed25519::SigningKey key =
      have_file ? updates::load_signing_key(key_path) : updates::write_new_key(key_path);
  // The key must be trusted before status() runs below, or the new certificate would read as
  // unconfigured.
  updates::trust_key(conn, updates::public_key_text(key), updates::kOwnLabel);
  const std::string id = machine_id(conn);
  store(conn, sign(key, "owner", id));
  return status(conn);
}

std::string team_enrollment(db::Connection& conn, const std::filesystem::path& key_path) {
  if (verified_role(conn) != "owner") throw Error(std::string(kOnlyOwnerEnrolls));
  ed25519::SigningKey key = updates::load_signing_key(key_path);
  Json enrollment = Json::object();
  // With no machine id the signed text carries "*", so the same enrollment can be used on several
  // machines.
  enrollment["certificate"] = sign(key, "team", std::nullopt).to_json();
  enrollment["ownerPublicKey"] = updates::public_key_text(key);
  return enrollment.dump(2);
}

std::string enrollment_fingerprint(std::string_view text) {
  Enrollment e = read_enrollment(text);
  // Checks against the key carried in the text itself, which shows that certificate and key belong
  // together; trusted_keys is not consulted and nothing is stored.
  if (auto problem = verify_with(e.certificate, e.owner_public_key)) throw Error(*problem);
  return e.certificate.key_id;
}

RoleStatus join_team(db::Connection& conn, std::string_view text) {
  Enrollment e = read_enrollment(text);
  // A certificate that could only read as unconfigured once stored must not replace
  // the one in place, nor be reported as joined.
  if (e.certificate.format != kFormat || !well_formed_fields(e.certificate)) throw Error(std::string(kNotEnrollment));
  if (e.certificate.role != "team") throw Error(std::string(kNotForTeam));
  if (auto problem = verify_with(e.certificate, e.owner_public_key)) throw Error(*problem);
  // The last check before the first write to the trusted keys, so a refused enrollment adds no key
  // and an owner's certificate is not overwritten.
  if (verified_role(conn) == "owner") throw Error(std::string(kOwnerCannotJoin));
  updates::trust_key(conn, e.owner_public_key, updates::kEnrollmentLabel);
  store(conn, e.certificate);
  // Read back through the full verification, so the caller gets the role as later calls will see
  // it.
  return status(conn);
}

}  // namespace bv::roles

#pragma once
// Installation roles. A machine is the Owner Node or a Team Node only while the role
// certificate stored in the engine database carries a valid Ed25519 signature by a key
// in the trust store (and, for the owner, names this machine's id); anything else reads
// as "unconfigured". Nothing is cached: the role follows from the stored rows on every
// read. Every operation taking a connection runs inside one EngineDb::with call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/ed25519.hpp"
#include "core/json.hpp"
#include "store/db.hpp"

namespace bv::roles {

inline constexpr std::string_view kFormat = "bcq-role/1";
inline constexpr std::string_view kMachineIdKey = "machine_id";
inline constexpr std::string_view kCertificateKey = "node_role_certificate";

inline constexpr std::string_view kNotEnrollment = "Not a Brindlecot team enrollment";
inline constexpr std::string_view kNotForTeam = "This enrollment is not for a Team Node";
inline constexpr std::string_view kOwnerCannotJoin = "This machine is the Owner Node; it cannot join as a Team Node";
inline constexpr std::string_view kOnlyOwnerEnrolls = "Only the Owner Node can enroll Team Nodes";

struct RoleCertificate {
  std::string format;
  std::string role;
  std::optional<std::string> machine_id;
  std::string key_id;
  std::string issued_at;
  std::string signature;  // padded standard base64 of 64 bytes

  // The keys in record order, machineId null when absent.
  Json to_json() const;
  // Reads a certificate: keys in any order, unknown ones ignored, machineId missing or
  // null, every other key a required text; a repeated key is refused. Throws bv::Error
  // with the reader's description.
  static RoleCertificate from_text(std::string_view text);
  static RoleCertificate from_value(const nlohmann::json& value);
};

struct RoleStatus {
  std::string role = "unconfigured";
  bool is_signed = false;
  std::optional<std::string> key_id;
  std::string machine_id;
  std::optional<std::string> issued_at;

  Json to_json() const;
};

// The engine_settings row, or nothing. Throws bv::Error with the database text.
std::optional<std::string> setting(db::Connection& conn, std::string_view key);
void set_setting(db::Connection& conn, std::string_view key, std::string_view value);

// This installation's id, a random version-4 UUID made and stored on first use.
std::string machine_id(db::Connection& conn);

// The signed text: "bcq-role/1|role|machine id or *|key id|issuedAt".
std::string payload(std::string_view role, const std::optional<std::string>& machine_id, std::string_view key_id,
                    std::string_view issued_at);

// A new certificate signed now (local time) by the key.
RoleCertificate sign(const ed25519::SigningKey& key, std::string_view role,
                     const std::optional<std::string>& machine_id);

// The sentence of the first failed check, nothing when the certificate verifies with
// the key (base64, white space around it allowed): "Invalid public key", "Certificate
// was signed by a different key", "Invalid signature" or "Role certificate signature
// is invalid". Format and role are the caller's business.
std::optional<std::string> verify_with(const RoleCertificate& certificate, std::string_view public_key_text);

// The stored public key text of a trusted key id, or nothing.
std::optional<std::string> trusted_public_key(db::Connection& conn, const std::string& key_id);

// The role as the interface shows it. Signed "owner" or "team", else "unconfigured"
// with no key id or time; a certificate that does not verify is no error. Throws
// bv::Error only with the database text.
RoleStatus status(db::Connection& conn);

// "owner", "team" or "unconfigured"; every failure reads as "unconfigured".
std::string verified_role(db::Connection& conn) noexcept;

// Stores the certificate (compact JSON), replacing any earlier one; clear deletes it.
// Neither touches the machine id, the trust store or the key file.
void store(db::Connection& conn, const RoleCertificate& certificate);
void clear(db::Connection& conn);

// Makes this machine the Owner Node: creates the key file when nothing is at the path
// (else loads it), trusts the key as "Owner (this machine)", signs and stores an owner
// certificate for this machine id. Throws the key file's, the trust store's or the
// database's sentence; earlier steps stay done.
RoleStatus become_owner(db::Connection& conn, const std::filesystem::path& key_path);

// A team enrollment (indented JSON) signed now with the key file. Throws bv::Error:
// kOnlyOwnerEnrolls off the Owner Node, or the key file's sentence.
std::string team_enrollment(db::Connection& conn, const std::filesystem::path& key_path);

// The key id of a pasted enrollment whose certificate verifies with the key it
// carries. Throws kNotEnrollment or verify_with's sentence.
std::string enrollment_fingerprint(std::string_view text);

// Joins the team of a pasted enrollment: trusts its owner key as "Owner (team
// enrollment)" and stores its certificate. Every check runs before anything is
// written. Throws bv::Error: kNotEnrollment (also for a certificate of another format
// or with malformed fields), kNotForTeam, verify_with's sentence, kOwnerCannotJoin,
// the trust store's or the database's text.
RoleStatus join_team(db::Connection& conn, std::string_view text);

}  // namespace bv::roles

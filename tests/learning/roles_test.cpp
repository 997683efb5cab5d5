/*
 * Tests the signed role certificates below the command layer, with one Machine for each
 * installation. become_owner() makes or loads the key file, trusts its public key and stores a
 * certificate; team_enrollment() signs one for others, and join_team() checks it, trusts the
 * owner's key and stores it. status() judges the stored text anew at each call, against the
 * trusted keys and the machine id, so the tests alter one of these and read the role again. A
 * certificate that does not hold up reads as unconfigured and raises no error, whereas a bad
 * enrollment throws and must change nothing.
 */
#include "learning/roles.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/hash.hpp"
#include "core/json_reader.hpp"
#include "core/process.hpp"
#include "learning/commands.hpp"
#include "learning/machines.hpp"
#include "store/settings.hpp"

namespace bv::roles {
namespace {

using test::Machine;

// Takes two digits per byte and drops an odd last digit; a pair that does not start with a hex
// digit makes std::stoi throw.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

RoleStatus status_of(Machine& m) {
  return m.with([](db::Connection& c) { return status(c); });
}

std::string stored_certificate(Machine& m) {
  // A missing setting reads as an empty string, so a machine that never had a role gives "".
  return m.with([](db::Connection& c) { return setting(c, kCertificateKey).value_or(""); });
}

// Writes the text past every check of become_owner() and join_team(), so that only status() is
// left to judge it.
void put_certificate(Machine& m, const std::string& text) {
  m.with([&](db::Connection& c) { set_setting(c, kCertificateKey, text); });
}

// Reads the signing key file, so it suits only a machine that has become an owner.
std::string public_key_of(Machine& m) {
  return updates::public_key_text(updates::load_signing_key(m.key_path()));
}

TEST(Roles, FreshInstallationIsUnconfiguredWithAStableMachineId) {
  Machine m;
  RoleStatus s = status_of(m);
  EXPECT_EQ(s.role, "unconfigured");
  EXPECT_FALSE(s.is_signed);
  EXPECT_FALSE(s.key_id);
  EXPECT_FALSE(s.issued_at);
  ASSERT_EQ(s.machine_id.size(), 36u);
  // Position 14 of a UUID holds its version digit: eight digits, a dash, four digits and a dash
  // come before it.
  EXPECT_EQ(s.machine_id[14], '4');
  // The first reading has to store the id it made; certificates name it, and a fresh one at each
  // call would void them.
  EXPECT_EQ(status_of(m).machine_id, s.machine_id);
  EXPECT_EQ(dump_compact(s.to_json()),
            R"({"role":"unconfigured","signed":false,"keyId":null,"machineId":")" + s.machine_id +
                R"(","issuedAt":null})");
  EXPECT_EQ(m.with([](db::Connection& c) { return verified_role(c); }), "unconfigured");
}

std::string good_text_with_a_repeated_role(std::string text) {
  // Removes the closing brace, which works because the stored text ends with it. The added role
  // has the same value as the first, so it is the repetition alone that gets the text refused.
  text.pop_back();
  return text + R"(,"role":"owner"})";
}

TEST(Roles, StoredTextsThatAreNoCertificateReadAsUnconfigured) {
  Machine m;
  m.with([&](db::Connection& c) { return become_owner(c, m.key_path()); });
  // Without this check the cases below could pass on a machine that never was an owner.
  ASSERT_EQ(status_of(m).role, "owner");
  Json good = Json::parse(stored_certificate(m));
  auto without = [&](const char* key) {
    Json j = good;
    j.erase(key);
    return dump_compact(j);
  };
  // The whole list is built before the first pass, so its calls of stored_certificate() still read
  // the good text.
  for (const std::string& text :
       {std::string("not json"), std::string("[]"), without("signature"), without("issuedAt"), without("keyId"),
        without("role"), without("format"), stored_certificate(m) + "x",
        good_text_with_a_repeated_role(stored_certificate(m))}) {
    put_certificate(m, text);
    EXPECT_EQ(status_of(m).role, "unconfigured") << text;
  }
}

TEST(Roles, OwnerEnrollsATeamNodeOnAnotherMachine) {
  Machine owner, member;
  RoleStatus o = owner.with([&](db::Connection& c) { return become_owner(c, owner.key_path()); });
  EXPECT_EQ(o.role, "owner");
  EXPECT_TRUE(o.is_signed);
  const std::string owner_key = public_key_of(owner);
  EXPECT_EQ(o.key_id, updates::key_id(*hash::base64_decode(owner_key)));
  EXPECT_EQ(o.machine_id, status_of(owner).machine_id);

  const std::string enrollment =
      owner.with([&](db::Connection& c) { return team_enrollment(c, owner.key_path()); });
  // Pins the two-space layout of the text that people copy, with the certificate first.
  EXPECT_EQ(enrollment.substr(0, 20), "{\n  \"certificate\": {");
  EXPECT_NE(enrollment.back(), '\n');
  Json parsed = Json::parse(enrollment);
  EXPECT_EQ(parsed["ownerPublicKey"], owner_key);
  EXPECT_EQ(parsed["certificate"]["role"], "team");
  // A team certificate names no machine, so the owner need not know the member's id and the same
  // enrollment can serve several machines.
  EXPECT_TRUE(parsed["certificate"]["machineId"].is_null());

  // The member compares this with the owner before joining; blank lines around are fine.
  EXPECT_EQ(enrollment_fingerprint("\n\n" + enrollment + "\n  "), *o.key_id);
  RoleStatus t = member.with([&](db::Connection& c) { return join_team(c, "\n" + enrollment + "\n\n"); });
  EXPECT_EQ(t.role, "team");
  EXPECT_TRUE(t.is_signed);
  EXPECT_EQ(t.key_id, o.key_id);
  // The member takes the time from the certificate, not from its own clock at joining.
  EXPECT_EQ(t.issued_at, parsed["certificate"]["issuedAt"].get<std::string>());
  EXPECT_EQ(member.count("SELECT count(*) FROM trusted_keys WHERE label = 'Owner (team enrollment)'"), 1);

  // Each enrollment is signed anew, and each one joins.
  const std::string second =
      owner.with([&](db::Connection& c) { return team_enrollment(c, owner.key_path()); });
  // Ed25519 gives the same signature for the same key and text, so a different one means that the
  // signed text has changed. Role, key and missing machine are the same both times, which leaves
  // issuedAt.
  EXPECT_NE(Json::parse(second)["certificate"]["signature"], parsed["certificate"]["signature"]);
  EXPECT_EQ(member.with([&](db::Connection& c) { return join_team(c, second); }).role, "team");

  // The owner's certificate names the owner's machine: on the member it counts for nothing.
  const std::string owner_certificate = stored_certificate(owner);
  // The member trusts the owner's key, so neither key nor signature stands in the way here.
  put_certificate(member, owner_certificate);
  EXPECT_EQ(status_of(member).role, "unconfigured");
  // verify_with() returns an error text or nothing, so an empty result means the signature holds;
  // the machine id is compared in status(), not here.
  EXPECT_FALSE(verify_with(RoleCertificate::from_text(owner_certificate), owner_key));

  // Clearing the owner role keeps the key: becoming the owner again signs with the same one.
  owner.with([](db::Connection& c) { clear(c); });
  EXPECT_EQ(status_of(owner).role, "unconfigured");
  EXPECT_EQ(owner.with([&](db::Connection& c) { return become_owner(c, owner.key_path()); }).key_id, o.key_id);
  // Trusting the same key a second time adds no row.
  EXPECT_EQ(owner.count("SELECT count(*) FROM trusted_keys"), 1);

  // A member may become an owner itself; the team's owner key stays trusted.
  EXPECT_EQ(member.with([&](db::Connection& c) { return become_owner(c, member.key_path()); }).role, "owner");
  // The team owner's key and the member's own.
  EXPECT_EQ(member.count("SELECT count(*) FROM trusted_keys"), 2);
}

// Every signed field is covered; the format is not signed but must be exact.
TEST(Roles, TamperedCertificates) {
  Machine owner, member, other_owner;
  owner.with([&](db::Connection& c) { return become_owner(c, owner.key_path()); });
  other_owner.with([&](db::Connection& c) { return become_owner(c, other_owner.key_path()); });
  const std::string enrollment = owner.with([&](db::Connection& c) { return team_enrollment(c, owner.key_path()); });
  member.with([&](db::Connection& c) { return join_team(c, enrollment); });
  const std::string other_key = public_key_of(other_owner);
  const std::string other_id = updates::key_id(*hash::base64_decode(other_key));
  // With both keys trusted, a certificate that names the other key's id gets as far as the
  // signature check on this machine.
  member.with([&](db::Connection& c) { return updates::trust_key(c, other_key, "other owner"); });
  const std::string owner_key = public_key_of(owner);
  const RoleCertificate original = RoleCertificate::from_text(stored_certificate(member));

  struct Case {
    const char* name;
    std::function<void(RoleCertificate&)> change;
    std::string verify_key;     // the key verify_with is handed
    const char* verify_result;  // nullptr: verifies
    // What status() says once the changed certificate is stored on the member. It takes the key
    // from the trust store, so a different verify_key has no effect on it.
    const char* role;
  };
  // The "role" case needs the member's own id: with it the claimed owner certificate names the
  // right machine, and only the signature can refuse it.
  const std::string member_id = status_of(member).machine_id;
  // The two results may differ. A changed format still verifies, since the signature does not
  // cover it, but status() refuses it; a key off the curve fails in verify_with(), while the
  // stored certificate is untouched and the role stays team. The issuedAt case turns a 9 into 8
  // and anything else into 9, so the text is sure to change.
  const std::vector<Case> cases = {
      {"untouched", [](auto&) {}, owner_key, nullptr, "team"},
      {"role", [&](auto& c) { c.role = "owner"; c.machine_id = member_id; }, owner_key,
       "Role certificate signature is invalid", "unconfigured"},
      {"machineId", [](auto& c) { c.machine_id = "00000000-0000-4000-8000-000000000000"; }, owner_key,
       "Role certificate signature is invalid", "unconfigured"},
      {"issuedAt", [](auto& c) { c.issued_at[3] = c.issued_at[3] == '9' ? '8' : '9'; }, owner_key,
       "Role certificate signature is invalid", "unconfigured"},
      // Checked against its signer's key the id no longer matches; the store hands the
      // other key, whose id does, and the signature fails.
      {"keyId of another trusted key", [&](auto& c) { c.key_id = other_id; }, owner_key,
       "Certificate was signed by a different key", "unconfigured"},
      {"keyId of another trusted key, with that key", [&](auto& c) { c.key_id = other_id; }, other_key,
       "Role certificate signature is invalid", "unconfigured"},
      {"keyId of an untrusted key", [](auto& c) { c.key_id = "0123456789abcdef"; }, owner_key,
       "Certificate was signed by a different key", "unconfigured"},
      {"format", [](auto& c) { c.format = "bcq-role/2"; }, owner_key, nullptr, "unconfigured"},
      {"signature with a line break", [](auto& c) { c.signature += "\n"; }, owner_key, "Invalid signature",
       "unconfigured"},
      {"signature of 63 bytes", [](auto& c) { c.signature = hash::base64_encode(std::string(63, 'x')); }, owner_key,
       "Invalid signature", "unconfigured"},
      {"key text with white space around", [](auto&) {}, "\n " + owner_key + " \n", nullptr, "team"},
      {"key text off the curve", [](auto&) {}, hash::base64_encode(from_hex("02" + std::string(62, '0'))),
       "Invalid public key", "team"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so changes do not add up.
    RoleCertificate cert = original;
    c.change(cert);
    auto result = verify_with(cert, c.verify_key);
    // Both sides turn "no error" into the same word, which also keeps a null pointer out of the
    // comparison.
    EXPECT_EQ(result.value_or("<verifies>"), c.verify_result ? c.verify_result : "<verifies>") << c.name;
    put_certificate(member, dump_compact(cert.to_json()));
    EXPECT_EQ(status_of(member).role, c.role) << c.name;
  }
}

TEST(Roles, RevokingTheSigningKeyUnsetsTheRoleUntilItIsTrustedAgain) {
  Machine m;
  RoleStatus o = m.with([&](db::Connection& c) { return become_owner(c, m.key_path()); });
  const std::string key = public_key_of(m);
  m.with([&](db::Connection& c) { updates::revoke_key(c, *o.key_id); });
  EXPECT_EQ(status_of(m).role, "unconfigured");
  // Revoking touches only the trust store; the certificate stays and counts again once its key is
  // back.
  EXPECT_FALSE(stored_certificate(m).empty());
  m.with([&](db::Connection& c) { return updates::trust_key(c, key, "back"); });
  EXPECT_EQ(status_of(m).role, "owner");
  // An equal time shows that the old certificate is in force and no new one was issued.
  EXPECT_EQ(status_of(m).issued_at, o.issued_at);

  // A new machine id invalidates the owner certificate.
  m.with([](db::Connection& c) { c.prepare("DELETE FROM engine_settings WHERE key = 'machine_id'").run(); });
  EXPECT_EQ(status_of(m).role, "unconfigured");
}

// The signature is over the documented text, as OpenSSL's own tool checks it.
TEST(Roles, OpensslVerifiesTheSignedText) {
  Machine m;
  m.with([&](db::Connection& c) { return become_owner(c, m.key_path()); });
  Json cert = Json::parse(stored_certificate(m));
  EXPECT_EQ(cert.begin().key(), "format");
  // The signed text is put together by hand here, so a change of field order or separator in the
  // code cannot go unnoticed.
  const std::string text = "bcq-role/1|owner|" + cert["machineId"].get<std::string>() + "|" +
                           cert["keyId"].get<std::string>() + "|" + cert["issuedAt"].get<std::string>();
  test::TempDir files;
  // The tool reads the key as DER, so a 12-byte header goes before the raw key bytes.
  files.write("pub.der", from_hex("302a300506032b6570032100") + *hash::base64_decode(public_key_of(m)));
  files.write("msg", text);
  files.write("sig", *hash::base64_decode(cert["signature"].get<std::string>()));
  process::Command c;
  // Found by its bare name, so the test needs the openssl program on the machine that runs it.
  c.program = "openssl";
  c.args = {"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", (files / "pub.der").string(), "-rawin",
            "-in", (files / "msg").string(), "-sigfile", (files / "sig").string()};
  auto r = process::run(c);
  EXPECT_TRUE(r.success()) << r.out << r.err;
}

TEST(Roles, RefusedJoinsTrustAndStoreNothing) {
  Machine owner, member, member_owner;
  owner.with([&](db::Connection& c) { return become_owner(c, owner.key_path()); });
  const std::string enrollment = owner.with([&](db::Connection& c) { return team_enrollment(c, owner.key_path()); });
  // The member already belongs to another team; a refused join must not unseat it.
  member_owner.with([&](db::Connection& c) { return become_owner(c, member_owner.key_path()); });
  // The inner call runs on the other machine's database: member_owner signs the enrollment that
  // member joins with.
  member.with([&](db::Connection& c) {
    return join_team(c, member_owner.with([&](db::Connection& c2) {
      return team_enrollment(c2, member_owner.key_path());
    }));
  });

  // A genuine certificate in the shape of an enrollment: key and signature are right, and only the
  // role is wrong.
  Json owner_wrapped = Json::object();
  owner_wrapped["certificate"] = Json::parse(stored_certificate(owner));
  owner_wrapped["ownerPublicKey"] = public_key_of(owner);
  Json other_format = Json::parse(enrollment);
  other_format["certificate"]["format"] = "bcq-role/2";
  Json swapped_key = Json::parse(enrollment);
  // The member already trusts this key, yet that does not help, because the certificate names the
  // id of another.
  swapped_key["ownerPublicKey"] = public_key_of(member_owner);
  Json altered = Json::parse(enrollment);
  std::string sig = altered["certificate"]["signature"];
  // Swaps one base64 letter for another far from the padding, so the signature still decodes to 64
  // bytes and fails only when it is verified.
  sig[5] = sig[5] == 'A' ? 'B' : 'A';
  altered["certificate"]["signature"] = sig;
  // With the neutral point as the owner key, R = the neutral point and S = 0 is the
  // signature of every certificate.
  const std::string neutral = from_hex("01" + std::string(62, '0'));
  Json forged = Json::parse(enrollment);
  forged["ownerPublicKey"] = hash::base64_encode(neutral);
  // The id has to match the replaced key, or the case would end at the key id check and never show
  // that the key itself is refused.
  forged["certificate"]["keyId"] = updates::key_id(neutral);
  forged["certificate"]["signature"] = hash::base64_encode(neutral + std::string(32, '\0'));

  struct Case {
    const char* name;
    Machine* target;
    std::string text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"an owner certificate", &member, owner_wrapped.dump(2), "This enrollment is not for a Team Node"},
      {"another format", &member, other_format.dump(2), "Not a Brindlecot team enrollment"},
      {"not JSON", &member, "hello", "Not a Brindlecot team enrollment"},
      {"no owner key", &member, R"({"certificate":{}})", "Not a Brindlecot team enrollment"},
      {"another owner key", &member, swapped_key.dump(2), "Certificate was signed by a different key"},
      {"altered signature", &member, altered.dump(2), "Role certificate signature is invalid"},
      {"owner key of small order", &member, forged.dump(2), "Invalid public key"},
      {"its own enrollment", &owner, enrollment, "This machine is the Owner Node; it cannot join as a Team Node"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, as the target differs and a refused join must leave both trusted
    // keys and certificate as they were.
    const std::string before = c.target->trust_and_certificate();
    EXPECT_EQ(test::error_of([&] { c.target->with([&](db::Connection& conn) { join_team(conn, c.text); }); }),
              c.error)
        << c.name;
    EXPECT_EQ(c.target->trust_and_certificate(), before) << c.name;
  }
  // Still the membership of the first team, after all the refusals.
  EXPECT_EQ(status_of(member).role, "team");
  // The fingerprint does not look at the role: the owner's certificate verifies.
  EXPECT_EQ(enrollment_fingerprint(owner_wrapped.dump()), *status_of(owner).key_id);
  EXPECT_EQ(test::error_of([&] { enrollment_fingerprint("  "); }), "Not a Brindlecot team enrollment");
  EXPECT_EQ(test::error_of([&] { enrollment_fingerprint(forged.dump()); }), "Invalid public key");
}

TEST(Roles, OnlyTheOwnerEnrollsAndABrokenKeyFileMakesNoOwner) {
  Machine m;
  EXPECT_EQ(test::error_of([&] { m.with([&](db::Connection& c) { team_enrollment(c, m.key_path()); }); }),
            "Only the Owner Node can enroll Team Nodes");
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // become_owner() reads it. The error below points at the space, character 32, at offset 3 of
  // "not a key".
  std::ofstream(m.key_path()) << "not a key";
  EXPECT_EQ(test::error_of([&] { m.with([&](db::Connection& c) { become_owner(c, m.key_path()); }); }),
            "Invalid symbol 32, offset 3.");
  // The key is loaded before anything is trusted or stored, so a failure leaves no half-made
  // owner.
  EXPECT_EQ(m.count("SELECT count(*) FROM trusted_keys"), 0);
  EXPECT_EQ(stored_certificate(m), "");
}

// Leaving the Owner Node keeps the user's settings: an owner-lab channel reads as stable.
TEST(Roles, RemovingTheOwnerRoleKeepsTheUsersSettings) {
  Machine m;
  install_verified_role();
  // A guard rather than a last statement, because a failed ASSERT returns early and the role
  // source would stay set for later tests.
  struct Reset {
    ~Reset() { settings::set_verified_role_source({}); }
  } reset;
  m.with([&](db::Connection& c) { return become_owner(c, m.key_path()); });
  settings::EngineSettings s = m.with([](db::Connection& c) { return settings::load(c); });
  ASSERT_EQ(s.node_role, "owner");
  s.update_channel = "owner-lab";
  // Saved while the owner role is real, so that the channel is in the stored record when the role
  // goes.
  m.with([&](db::Connection& c) { return settings::save(c, s); });
  // A second setting that has nothing to do with the role; it shows that clear() does not reset
  // the whole record.
  s.context_budget_tokens = 4096;
  m.with([&](db::Connection& c) { return settings::save(c, s); });

  m.with([](db::Connection& c) { clear(c); });
  settings::EngineSettings after = m.with([](db::Connection& c) { return settings::load(c); });
  EXPECT_EQ(after.node_role, "unconfigured");
  EXPECT_EQ(after.update_channel, "stable");
  EXPECT_EQ(after.context_budget_tokens, 4096u);

  // A forged owner is refused while the real certificate decides.
  settings::EngineSettings forged = after;
  // Everything else comes from a record that was just loaded, so the refusal can only be due to
  // the role.
  forged.node_role = "owner";
  EXPECT_EQ(test::error_of([&] { m.with([&](db::Connection& c) { settings::save(c, forged); }); }),
            settings::kOwnerRefusal);
}

}  // namespace
}  // namespace bv::roles

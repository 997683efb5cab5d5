/*
 * Drives the role, trusted key and signing key commands by name through a dispatcher, as a caller
 * of the app would, and then looks at what they left behind. Each App is a separate installation
 * with its own database, key file and session log, so two of them can play owner and member. A
 * role change shows up in three places: the role_status reply, a settings.role_changed event in
 * the engine database and a permission row in the session log. The fixture connects the settings
 * code to the verified role, which the nodeRole checks depend on.
 */
#include "learning/commands.hpp"

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "ipc/dispatcher.hpp"
#include "learning/machines.hpp"
#include "learning/roles.hpp"
#include "store/commands.hpp"
#include "store/events.hpp"
#include "store/history.hpp"
#include "store/settings.hpp"

namespace bv::roles {
namespace {

// One installation as the app wires it: the engine database, the session store on its
// own connection and the dispatcher with the settings and role commands bound.
struct App {
  // Must stay the first member: log opens a file in this machine's directory, and the commands are
  // bound to its database. Members are destroyed in reverse, so the dispatcher goes before the
  // things its commands use.
  test::Machine machine;
  std::unique_ptr<history::SessionStore> log =
      history::SessionStore::open(machine.dir.path() / std::string(db::kDatabaseFileName));
  ipc::Dispatcher dispatcher;

  App() {
    store::register_commands(dispatcher, *machine.db);
    // The callback captures this and looks up log at each call, so an App must stay where it was
    // built.
    register_commands(dispatcher, *machine.db,
                      {machine.dir.path(), [this]() -> history::SessionStore& { return *log; }});
    dispatcher.open();
  }

  ipc::Reply call(const std::string& name, Json args = Json::object()) {
    return dispatcher.call_and_wait(name, std::move(args));
  }
  // A failed call is reported but does not stop the test; the caller then goes on with whatever
  // value the reply holds.
  Json ok(const std::string& name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.value;
  }
  std::string error(const std::string& name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.ok) << name;
    return r.error;
  }
  std::vector<std::string> permission_rows() {
    std::vector<std::string> rows;
    for (const auto& e : log->list_permissions())
      rows.push_back(e.proposal_id + "|" + e.kind + "|" + e.decision + "|" + e.target + "|" + e.detail);
    // Sorting makes the comparison independent of the log's own order, so these rows do not prove
    // which decision came first: "cleared" sorts before "team" though it happened later.
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  std::vector<std::string> role_events() {
    std::vector<std::string> out;
    // Unlike the permission rows these keep the order of events::list, and the tests expect the
    // older event first.
    for (const auto& e : machine.with([](db::Connection& c) { return events::list(c, std::nullopt, 500); }))
      if (e.kind == "settings.role_changed") out.push_back(e.summary + " " + dump_compact(e.detail));
    return out;
  }
};

class RoleCommandsTest : public ::testing::Test {
protected:
  void SetUp() override { install_verified_role(); }
  // The source outlives a single test, so it is emptied again before the next one runs.
  void TearDown() override { settings::set_verified_role_source({}); }
};

TEST_F(RoleCommandsTest, TwoInstallationsBecomeOwnerAndTeamNode) {
  App owner, member;
  EXPECT_EQ(owner.ok("role_status")["role"], "unconfigured");
  EXPECT_EQ(owner.error("create_team_enrollment"), "Only the Owner Node can enroll Team Nodes");

  Json o = owner.ok("become_owner_node");
  EXPECT_EQ(o["role"], "owner");
  EXPECT_EQ(o["signed"], true);
  const std::string key_id = o["keyId"];
  EXPECT_EQ(owner.ok("get_engine_settings")["nodeRole"], "owner");
  // The reply of become_owner_node is the full status, equal field by field to a later
  // role_status.
  EXPECT_EQ(owner.ok("role_status"), o);

  const std::string enrollment = owner.ok("create_team_enrollment");
  // The line breaks stand for a pasted text; the fingerprint lets the member compare key ids
  // before it trusts anything.
  EXPECT_EQ(member.ok("team_enrollment_fingerprint", {{"enrollment", "\n" + enrollment + "\n"}}), key_id);
  Json t = member.ok("join_team_node", {{"enrollment", enrollment}});
  EXPECT_EQ(t["role"], "team");
  EXPECT_EQ(t["keyId"], key_id);
  EXPECT_EQ(member.ok("get_engine_settings")["nodeRole"], "team");
  EXPECT_EQ(owner.error("join_team_node", {{"enrollment", enrollment}}),
            "This machine is the Owner Node; it cannot join as a Team Node");

  // The owner key the member now trusts is the one the owner shows.
  const std::string shown = owner.ok("owner_public_key");
  // The shown key is base64 text, while the id is computed from the decoded bytes.
  EXPECT_EQ(updates::key_id(*hash::base64_decode(shown)), key_id);
  Json listed = member.ok("list_trusted_keys");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0][0], key_id);
  EXPECT_EQ(listed[0][1], "Owner (team enrollment)");
  EXPECT_EQ(listed[0].size(), 3u);

  EXPECT_EQ(member.ok("clear_node_role"), Json(nullptr));
  EXPECT_EQ(member.ok("role_status")["role"], "unconfigured");
  EXPECT_EQ(member.ok("list_trusted_keys").size(), 1u);  // clearing revokes nothing

  // A single event: the refused calls and the making of an enrollment add none.
  EXPECT_EQ(owner.role_events(),
            std::vector<std::string>{"This machine is now the signed Owner Node {\"keyId\":\"" + key_id + "\"}"});
  EXPECT_EQ(member.role_events(),
            (std::vector<std::string>{"This machine joined as a signed Team Node {\"ownerKey\":\"" + key_id + "\"}",
                                      "Installation role removed {}"}));
  EXPECT_EQ(owner.permission_rows(), std::vector<std::string>{"role|role|owner|this machine|" + key_id});
  EXPECT_EQ(member.permission_rows(), (std::vector<std::string>{"role|role|cleared|this machine|",
                                                                "role|role|team|this machine|" + key_id}));
}

TEST_F(RoleCommandsTest, SettingsCannotForgeTheOwnerRole) {
  App app;
  Json next = settings::EngineSettings{}.to_json();
  next["nodeRole"] = "owner";
  // The machine has no role yet, so a settings record that claims one is refused.
  EXPECT_EQ(app.error("save_engine_settings", {{"next", next}}), settings::kOwnerRefusal);
  app.ok("become_owner_node");
  next["updateChannel"] = "owner-lab";
  // The same nodeRole that was refused above is accepted now, because a certificate stands behind
  // it.
  EXPECT_EQ(app.ok("save_engine_settings", {{"next", next}})["nodeRole"], "owner");

  // Leaving the role keeps the record; the card reloads it instead of saving the old one.
  app.ok("clear_node_role");
  Json loaded = app.ok("get_engine_settings");
  EXPECT_EQ(loaded["nodeRole"], "unconfigured");
  EXPECT_EQ(loaded["updateChannel"], "stable");
  // The old record still says owner, so saving it after the role is gone is refused again.
  EXPECT_EQ(app.error("save_engine_settings", {{"next", next}}), settings::kOwnerRefusal);
}

TEST_F(RoleCommandsTest, TrustAndRevokeAreLoggedAndALongLabelIsCutInTheLog) {
  App app;
  const std::string key = updates::public_key_text(ed25519::SigningKey::generate());
  // Longer than both limits: the trust store keeps 100 characters of the label and the log 4,096.
  const std::string label(5000, 'L');
  const std::string id = app.ok("trust_owner_key", {{"publicKey", key}, {"label", label}});
  Json listed = app.ok("list_trusted_keys");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0][1], std::string(100, 'L'));
  auto rows = app.log->list_permissions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].proposal_id, id);
  EXPECT_EQ(rows[0].decision, "added");
  EXPECT_EQ(rows[0].target, std::string(4096, 'L'));

  EXPECT_EQ(app.error("trust_owner_key", {{"publicKey", "abc"}, {"label", "x"}}), "Public key must be base64");
  EXPECT_EQ(app.ok("revoke_trusted_key", {{"keyId", id}}), Json(nullptr));
  EXPECT_EQ(app.error("revoke_trusted_key", {{"keyId", id}}), "Key was not trusted");
  // Two rows only: neither the malformed key nor the second revoke is logged.
  EXPECT_EQ(app.permission_rows(),
            (std::vector<std::string>{id + "|trust key|added|" + std::string(4096, 'L') + "|",
                                      id + "|trust key|revoked||"}));
}

TEST_F(RoleCommandsTest, OwnerSigningKeyCommands) {
  App app;
  EXPECT_EQ(app.error("owner_public_key"), updates::kKeyNotFound);
  EXPECT_EQ(app.error("create_owner_signing_key"), "Only the Owner Node creates a signing key");
  // A refused command must not leave a key file behind.
  EXPECT_FALSE(std::filesystem::exists(app.machine.key_path()));

  const std::string first = app.ok("become_owner_node")["keyId"];
  // Becoming the owner has already made the key, and the command does not replace an existing
  // file.
  EXPECT_EQ(app.error("create_owner_signing_key"), updates::kKeyExists);

  // The certificate is checked against the trust store, so the owner stays owner without
  // the file and may make a new key, which is trusted beside the old one.
  std::filesystem::remove(app.machine.key_path());
  const std::string second = app.ok("create_owner_signing_key");
  EXPECT_NE(second, first);
  EXPECT_EQ(updates::key_id(*hash::base64_decode(app.ok("owner_public_key").get<std::string>())), second);
  Json listed = app.ok("list_trusted_keys");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1][0], second);
  EXPECT_EQ(listed[1][1], "Owner (this machine)");
  // The role still rests on the certificate signed with the first key, which remains in the trust
  // store.
  EXPECT_EQ(app.ok("role_status")["role"], "owner");
}

}  // namespace
}  // namespace bv::roles

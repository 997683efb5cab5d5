// The command policy (helpers and fixtures in policy_fixture.hpp).
#include "exec/policy_fixture.hpp"

namespace bv::policy {
namespace {

using namespace policy_fixture;

// ---------------------------------------------------------------------------
// The record

TEST(RiskModel, NewAndRaise) {
  EXPECT_EQ(RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "read", "x").decision, Decision::Allow);
  // The decision is derived from the level. This call and the next pass the same class, capability
  // and reason, so the step from approval to explicit consent comes from R3 against R4 alone.
  EXPECT_EQ(RiskAssessment::make(RiskLevel::R3, CommandClass::SystemChange, "x", "x").decision,
            Decision::RequireApproval);
  EXPECT_EQ(RiskAssessment::make(RiskLevel::R4, CommandClass::SystemChange, "x", "x").decision,
            Decision::RequireExplicit);

  auto a = RiskAssessment::make(RiskLevel::R1, CommandClass::LocalSafeWrite, "git_local", "first");
  EXPECT_EQ(a.decision, Decision::AllowInScope);
  // A strictly higher level replaces level, class and capability together, and the decision is
  // worked out again: R1 allow-in-scope becomes R3 require-approval.
  a.raise(RiskLevel::R3, CommandClass::SystemChange, "system", "second");
  EXPECT_EQ(a.level, RiskLevel::R3);
  EXPECT_EQ(a.cls, CommandClass::SystemChange);
  EXPECT_EQ(a.capability, "system");
  EXPECT_EQ(a.decision, Decision::RequireApproval);
  // Lower and equal levels only add their reason.
  a.raise(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write", "third");
  // Equal is not higher, so the Destructive class passed here is dropped and only "fourth" is
  // kept. The first finding to reach a level therefore decides class and capability, which makes
  // the order of raises matter.
  a.raise(RiskLevel::R3, CommandClass::Destructive, "destructive", "fourth");
  EXPECT_EQ(a.level, RiskLevel::R3);
  EXPECT_EQ(a.cls, CommandClass::SystemChange);
  EXPECT_EQ(a.capability, "system");
  EXPECT_EQ(a.reasons, (std::vector<std::string>{"first", "second", "third", "fourth"}));

  // A refusal sets Block and R5 but leaves the capability at "system". The raise that follows is
  // also R5, hence not higher, so it cannot turn Block back into the explicit consent that R5
  // otherwise gets.
  a.refuse("no");
  a.raise(RiskLevel::R5, CommandClass::Destructive, "destructive", "later");
  EXPECT_EQ(a.decision, Decision::Block);
  EXPECT_EQ(a.level, RiskLevel::R5);
  EXPECT_EQ(a.capability, "system");
}

TEST(RiskModel, ParseAndJson) {
  // Only the exact two-character names parse. Lower case, surrounding spaces, the empty string and
  // a level past R5 yield no value instead of the nearest match.
  for (const char* bad : {"r0", " R0", "R6", "", "R0 "}) EXPECT_FALSE(parse_risk_level(bad)) << bad;
  EXPECT_EQ(parse_risk_level("R5"), RiskLevel::R5);
  EXPECT_EQ(label(RiskLevel::R4), "Privileged or production");

  // With no arguments, no home and a workspace that does not exist, the rating rests on the
  // program name alone, so the expected text is the same on every machine.
  auto unknown = assess_command("frobnicate", {}, "/nonexistent-workspace", std::nullopt);
  const std::string exact =
      R"({"level":"R3","class":"external_side_effect","decision":"require_approval","capability":"unknown_program",)"
      R"("reasons":["Program is not in a known category; review it before running"],"outsideWorkspace":false,)"
      R"("network":false})";
  // Compares text, so key order and spacing count as well as values. The next check reads the same
  // text back and expects an equal record, which ties the two directions together.
  EXPECT_EQ(dump_compact(unknown.to_json()), exact);
  EXPECT_EQ(RiskAssessment::from_json(Json::parse(exact)), unknown);

  auto missing = Json::parse(exact);
  missing.erase("network");
  try {
    RiskAssessment::from_json(missing);
    // Reached only if decoding accepted the incomplete object. FAIL records the failure and
    // returns from the test, so the handler below sees only the decoder's own error.
    FAIL() << "decoded without network";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "missing field `network`");
  }
  auto wrong = Json::parse(exact);
  // Still valid JSON of the right type, so this reaches the check on the decision's name, not the
  // one for a missing field.
  wrong["decision"] = "maybe";
  EXPECT_THROW(RiskAssessment::from_json(wrong), Error);
}


// Links are followed as far as the path exists, and the remaining names are appended as written:
// `link/missing/a/b` becomes `real/missing/a/b`. A `..` after a missing name simply cancels it,
// and at the root it has no effect. In a relative path a surplus `..` is dropped, so
// `nonexistent-bv-rel/../../b` gives `b`; join a path to its base first if climbing out has to
// show.
TEST_F(PolicyPaths, NormalizeFollowsRealFoldersAndKeepsMissingNames) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"{T}/link/dir", "{T}/real/dir"},
      {"{T}/link/dir/new.txt", "{T}/real/dir/new.txt"},
      {"{T}/link/missing/a/b", "{T}/real/missing/a/b"},
      {"{T}/link/dir/./x/../y", "{T}/real/dir/y"},
      {"{T}/ws/../notes.txt", "{T}/notes.txt"},
      {"/", "/"},
      {"/..", "/"},
      {"/nonexistent-bv-root/a/../b", "/nonexistent-bv-root/b"},
      {"nonexistent-bv-rel/../../b", "b"},
  };
  // Only the input is normalized; the expected side is compared as plain text. {T} must therefore
  // stand for a folder that is already free of links, or rows would differ in their prefix.
  for (const auto& c : cases) EXPECT_EQ(normalize(sub(c.in)).string(), sub(c.out)) << c.in;
}

TEST_F(PolicyPaths, ProtectedLocations) {
  const std::optional<fs::path> home = root_ / "home";
  // Matching goes by whole path components, so `/usrlocal` and `.sshx` are not protected. The home
  // folder itself is protected but does not cover what lies below it: `{H}/projects/app` is free,
  // while listed entries such as `.ssh` are not. Likewise `.config/gcloud` is protected and
  // `.config` is not.
  struct Case {
    std::string path;
    bool with_home, without_home;
  } cases[] = {
      {"/usr", true, true},           {"/usr/lib/x", true, true},         {"/usrlocal", false, false},
      {"/private/var/db/x", true, true}, {"/private/var/folders/x", false, false},
      {"/etc/hosts", true, true},     {"/var/lib/dpkg", true, true},      {"/lib64/x", true, true},
      {"/run/user/1", true, true},    {"/tmp/x", false, false},
      {"{H}", true, false},           {"{H}/", true, false},              {"{H}/.ssh/config", true, false},
      {"{H}/.sshx", false, false},    {"{H}/.config/gcloud/x", true, false}, {"{H}/.config", false, false},
      {"{H}/.npmrc", true, false},    {"{H}/.local/share/keyrings/k", true, false},
      {"{H}/projects/app", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_protected_location(sub(c.path), home), c.with_home) << c.path;
    // Without a home the system rows keep their answer and the {H} rows all turn false. That also
    // requires the temporary folder itself to lie outside the protected system locations.
    EXPECT_EQ(is_protected_location(sub(c.path), std::nullopt), c.without_home) << c.path;
  }
}

// Reasons are added in a fixed order: the edit or deletion, then outside, then secret or
// migration. `{H}/.gitconfig` is R3 for being outside, and the secret raises it to R4 credentials.
// `{H}/.ssh/id_rsa` is already R4 for its protected location, so the secret adds only a reason and
// the capability stays outside_workspace. A migration adds its reason without raising the level.
TEST_F(PolicyPaths, FileWriteTable) {
  const std::optional<fs::path> home = root_ / "home";
  const std::string edit = "Edits a project file", secret = "Target is a secret or Git-internal file",
                    outside = "Writes outside the active workspace",
                    migration = "Database schema or migration: requires senior review";
  struct Case {
    std::string target;
    bool deletion;
    std::string level, cls, capability, decision;
    std::vector<std::string> reasons;
    bool outside;
  } cases[] = {
      {"src/main.rs", false, "R2", "project_write", "workspace_write", "require_approval", {edit}, false},
      {"src/main.rs", true, "R2", "project_write", "workspace_delete", "require_approval", {"Deletes a project file"}, false},
      {".env.local", false, "R4", "system_change", "credentials", "require_explicit", {edit, secret}, false},
      {".git/config", false, "R4", "system_change", "credentials", "require_explicit", {edit, secret}, false},
      {".npmrc", false, "R4", "system_change", "credentials", "require_explicit", {edit, secret}, false},
      // Git's configuration names programs to run; commands run with HOME set to the workspace.
      {".gitconfig", false, "R4", "system_change", "credentials", "require_explicit", {edit, secret}, false},
      {"pkg/.GitConfig", false, "R4", "system_change", "credentials", "require_explicit", {edit, secret}, false},
      {".config/git/config", false, "R4", "system_change", "credentials", "require_explicit", {edit, secret}, false},
      {".config/git/attributes", true, "R4", "system_change", "credentials", "require_explicit", {"Deletes a project file", secret}, false},
      {".config/gitx/config", false, "R2", "project_write", "workspace_write", "require_approval", {edit}, false},
      {"{H}/.gitconfig", false, "R4", "system_change", "credentials", "require_explicit", {edit, outside, secret}, true},
      {"certs/Server.PEM", false, "R4", "system_change", "credentials", "require_explicit", {edit, secret}, false},
      {"db/migrations/001_init.sql", false, "R2", "project_write", "workspace_write", "require_approval", {edit, migration}, false},
      {"prisma/schema.prisma", false, "R2", "project_write", "workspace_write", "require_approval", {edit, migration}, false},
      {"MIGRATIONS/x.txt", false, "R2", "project_write", "workspace_write", "require_approval", {edit, migration}, false},
      {"../other/notes.txt", false, "R3", "system_change", "outside_workspace", "require_approval", {edit, outside}, true},
      {"src/../../notes.sql", false, "R3", "system_change", "outside_workspace", "require_approval", {edit, outside}, true},
      {"/etc/hosts", false, "R4", "system_change", "outside_workspace", "require_explicit", {edit, outside}, true},
      {"{H}/.ssh/id_rsa", false, "R4", "system_change", "outside_workspace", "require_explicit", {edit, outside, secret}, true},
      {"{T}/ws/src/new/file.ts", false, "R2", "project_write", "workspace_write", "require_approval", {edit}, false},
  };
  for (const auto& c : cases) {
    auto a = assess_file_write(root_ / "ws", sub(c.target), c.deletion, home);
    // Compares the whole record, so a surplus reason or a changed flag fails the row too. The
    // network flag is false throughout, since these targets are files.
    Json want = {{"level", c.level},       {"class", c.cls},       {"decision", c.decision},
                 {"capability", c.capability}, {"reasons", c.reasons}, {"outsideWorkspace", c.outside},
                 {"network", false}};
    EXPECT_EQ(a.to_json(), want) << c.target;
  }
  // The workspace reached through a symbolic link is the same workspace.
  fs::create_directory_symlink(root_ / "ws", root_ / "ws-link");
  // The link stands for the workspace here and for the target in the next check. Resolving only
  // one of the two sides would make one of these checks report a path outside.
  EXPECT_FALSE(assess_file_write(root_ / "ws-link", root_ / "ws/src/a.ts", false, home).outside_workspace);
  EXPECT_FALSE(assess_file_write(root_ / "ws", root_ / "ws-link/src/a.ts", false, home).outside_workspace);
}



// ---------------------------------------------------------------------------
// Over IPC

TEST(PolicyCommands, AssessCommandRiskGoesThroughTheWorkspaceGate) {
  test::TempDir tmp;
  fs::create_directories(tmp / "ws");
  auto state = std::make_shared<ipc::AppState>();
  state->manage(std::shared_ptr<history::SessionStore>(history::SessionStore::open(tmp / "data/sessions.sqlite3")));
  ipc::Dispatcher d;
  // The last call below is still refused in this mode, so "full" does not lift the gate's limit on
  // which folders may be a workspace.
  state->get<history::SessionStore>().set_access_mode("full");
  register_commands(d, *state);
  d.open();

  auto r = d.call_and_wait("assess_command_risk",
                           {{"program", "frobnicate"}, {"args", Json::array()}, {"workspacePath", (tmp / "ws").string()}});
  ASSERT_TRUE(r.ok) << r.error;
  // The same text as for the direct call in ParseAndJson: going through the dispatcher changes
  // neither fields nor order.
  EXPECT_EQ(dump_compact(r.value),
            R"({"level":"R3","class":"external_side_effect","decision":"require_approval","capability":"unknown_program",)"
            R"("reasons":["Program is not in a known category; review it before running"],"outsideWorkspace":false,)"
            R"("network":false})");

  // Rated against the canonical workspace: ".." out of it is outside.
  tmp.write("outside.txt", "x");
  r = d.call_and_wait("assess_command_risk", {{"program", "cat"},
                                              {"args", {"../outside.txt"}},
                                              {"workspacePath", (tmp / "ws/../ws").string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["capability"], "read_outside");

  // The gate's own sentence, unchanged.
  fs::create_directories(tmp / ".ssh");
  // The folder is created first, so the refusal cannot be put down to a missing path. It arrives
  // as a result with `ok` false and a message, not as an exception.
  r = d.call_and_wait("assess_command_risk",
                      {{"program", "ls"}, {"args", Json::array()}, {"workspacePath", (tmp / ".ssh").string()}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Workspace is not an allowed folder");
}

}  // namespace
}  // namespace bv::policy

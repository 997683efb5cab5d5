/*
 * Tests install, rollback_update and verify directly on the databases of an owner and a team,
 * without the command layer. Packages are built and signed by the owner, sometimes with the
 * manifest edited and signed again, and are then applied to the team. Most tests compare a text
 * dump of the team's rows, events and staging folder from before and after a call, so a refused or
 * failed install must leave no trace beyond its rejection event. The last test breaks one package
 * in many ways and expects the same sentence from verify and install.
 */
#include "learning/updates.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <functional>

#include "core/hash.hpp"
#include "learning/commands.hpp"
#include "learning/learning_state.hpp"
#include "learning/update_team.hpp"
#include "support/test_support.hpp"

namespace bv::updates {
namespace {

namespace fs = std::filesystem;
using test::UpdateTeam;

class UpdateInstall : public ::testing::Test {
protected:
  // The member t is constructed before this runs, so the trust in the owner's key already exists
  // when its event is deleted.
  void SetUp() override {
    roles::install_verified_role();
    // Trusting the owner's key left its own event; each test counts only what it caused.
    t.team.with([](db::Connection& c) { c.exec("DELETE FROM engineering_events"); });
  }
  void TearDown() override { settings::set_verified_role_source({}); }

  UpdateTeam t;
  // Gives the path only; the folder need not exist until an install stages something.
  fs::path staging() { return t.team.dir / std::string(kStagingFolder); }

  // Older or equal versions are refused by default, so a test that wants a downgrade has to say
  // so.
  InstallReport install_on_team(const std::string& text, Downgrade d = Downgrade::Refuse) {
    return t.team.with([&](db::Connection& c) { return install(c, t.team_settings, text, staging(), d); });
  }
  std::string install_error(const std::string& text) {
    return test::error_of([&] { install_on_team(text); });
  }
  std::string rollback() {
    return t.team.with([](db::Connection& c) { return rollback_update(c); });
  }

  // A package whose manifest is the built one edited, signed with the owner key.
  std::string edited(const std::string& built, const std::function<void(Json&)>& edit) {
    // The manifest travels as text inside the package and the signature covers that text. Signing
    // the edited text again lets the package pass the signature check, so that the checks behind
    // it are reached.
    Json m = Json::parse(read_package(built).manifest);
    edit(m);
    return t.sign(m.dump());
  }
  // Version 9 is a throwaway shell: the package version and the component list are both replaced.
  // The versions inside the components are independent of the package version given here.
  std::string with_components(const std::string& version, const Json& components) {
    return edited(t.build("9"), [&](Json& m) {
      m["packageVersion"] = version;
      m["components"] = components;
    });
  }

  // Every row an install or rollback may touch, the events, and the staging folder.
  std::string team_state() {
    std::string out = t.team.with([](db::Connection& c) {
      std::string s = test::learning_state(c);
      for (const char* sql : {"SELECT kind||'|'||name||'|'||version||'|'||sha256||'|'||key_id||'|'||installed_at "
                              "FROM installed_components ORDER BY rowid",
                              "SELECT role||'|'||model FROM model_profiles ORDER BY rowid",
                              "SELECT kind||'|'||summary FROM engineering_events ORDER BY rowid"}) {
        auto st = c.prepare(sql);
        while (st.step()) s += st.text(0) + "\n";
        // A marker closes the rows of each query, so that a row missing from one table can't be
        // hidden by a similar one in the next.
        s += "--\n";
      }
      return s;
    });
    // With an error code in place of exceptions, a staging folder that doesn't exist simply adds
    // nothing and looks the same as an empty one.
    std::error_code ec;
    for (fs::directory_iterator it(staging(), ec), end; !ec && it != end; it.increment(ec))
      out += it->path().filename().string() + ":" + test::read_file(it->path()) + "\n";
    return out;
  }
  // Summaries of one kind of event, oldest first, so back() is the latest.
  std::vector<std::string> events(const std::string& kind) {
    return t.team.with([&](db::Connection& c) {
      std::vector<std::string> out;
      auto st = c.prepare("SELECT summary FROM engineering_events WHERE kind = ?1 ORDER BY rowid");
      st.bind(1, kind);
      while (st.step()) out.push_back(st.text(0));
      return out;
    });
  }
};

// Takes the raw bytes; the resulting JSON carries the encoded payload and a matching sha256, so
// tests that want a mismatch overwrite those fields afterwards.
Json comp(const std::string& kind, const std::string& name, const std::string& version, const std::string& bytes) {
  return component(kind, name, version, bytes).to_json();
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string rules_payload(const std::vector<learning::OwnerRule>& rules) { return learning::write_rule_list(rules); }

// Installs one package with all three kinds of component over a team that has a rule of its own,
// then shows how differently they behave on rollback: rules are restored, profiles and staged
// files stay.
TEST_F(UpdateInstall, RulesProfilesAndBundleInstallAndTheRulesRollBack) {
  t.set_rules(t.team, {test::owner_rule("local", "mine", "Team's own rule.")});
  t.set_rules(t.owner, {test::owner_rule("r1", "style", "Two spaces.")});
  t.owner.with([](db::Connection& c) {
    router::save_profile(c, test::local_profile(router::ModelRole::Deep, "deep-model"), false);
  });
  const auto bundle = t.owner.dir.write("builds/bundle.zip", "zip bytes");
  const std::string text = t.build("1.0.10", true, bundle);

  const InstallReport r = install_on_team(text);
  EXPECT_EQ(r.installed, (std::vector<std::string>{"1 rules/skills v1.0.10", "1 model profiles v1.0.10"}));
  // The staged name is the version, a hyphen and the last element of the bundle's path; the folder
  // "builds" doesn't appear in it.
  const fs::path staged = staging() / "1.0.10-bundle.zip";
  EXPECT_EQ(r.staged, (std::vector<std::string>{
                          "bundle.zip staged at " + staged.string() +
                          " (verify and install manually; the running app is not replaced)"}));
  EXPECT_TRUE(r.skipped.empty());
  EXPECT_EQ(test::read_file(staged), "zip bytes");
  struct stat st;
  ASSERT_EQ(::stat(staging().c_str(), &st), 0);
  // The folder is created for its owner alone, with no access for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto rules = t.rules(t.team);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].id, "r1");
  // The source is rewritten on install to name the signing key, which tells signed rules from
  // those the team wrote.
  EXPECT_EQ(rules[0].source, "signed:" + t.key_id);
  EXPECT_EQ(rules[0].created_at, "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(t.team.with([](db::Connection& c) { return router::load_profiles(c); }).at(0).model, "deep-model");
  EXPECT_EQ(events("update.installed"),
            (std::vector<std::string>{"Installed signed package 1.0.10 from Owner (team enrollment)"}));
  // One row for each of the rules, the profiles and the bundle.
  EXPECT_EQ(t.team.count(("SELECT count(*) FROM installed_components WHERE key_id = '" + t.key_id + "'").c_str()), 3);

  // Restores the team's own rule and deletes the version row of the rules, so three component rows
  // become two. Were that row kept, the reinstall at the end of the test would be skipped as the
  // same version.
  EXPECT_EQ(rollback(), "before update 1.0.10");
  EXPECT_EQ(t.rules(t.team).at(0).id, "local");
  // Only the rules went back, and their version is forgotten.
  EXPECT_EQ(t.team.count("SELECT count(*) FROM installed_components WHERE kind = 'rules'"), 0);
  EXPECT_EQ(t.team.count("SELECT count(*) FROM installed_components"), 2);
  EXPECT_EQ(t.team.count("SELECT count(*) FROM model_profiles"), 1);
  EXPECT_TRUE(fs::exists(staged));
  EXPECT_EQ(test::error_of([&] { rollback(); }), kNoUpdateToRollBack);

  // The same rules version applies again after the rollback.
  EXPECT_EQ(install_on_team(text).installed.at(0), "1 rules/skills v1.0.10");
}

TEST_F(UpdateInstall, SameOrOlderVersionsAreSkippedUnlessADowngradeIsAllowed) {
  // Built without profiles or bundle by an owner who has no rules, so the package holds one
  // component with an empty rule list.
  const std::string text = t.build("1.0.0");
  install_on_team(text);
  const std::string before = team_state();
  const InstallReport again = install_on_team(text);
  EXPECT_TRUE(again.installed.empty());
  EXPECT_EQ(again.skipped, (std::vector<std::string>{"owner-rules 1.0.0 (installed 1.0.0)"}));
  // A skipped component takes no snapshot, since nothing is about to be replaced. The event is
  // still written, so there are two of those.
  EXPECT_EQ(t.team.count("SELECT count(*) FROM rule_snapshots"), 1);
  EXPECT_EQ(events("update.installed").size(), 2u);
  EXPECT_NE(team_state(), before);  // the event only

  // With downgrades allowed the equal version is applied again, and it takes a second snapshot
  // under the same label.
  EXPECT_EQ(install_on_team(text, Downgrade::Allow).installed, (std::vector<std::string>{"0 rules/skills v1.0.0"}));
  EXPECT_EQ(t.team.count("SELECT count(*) FROM rule_snapshots WHERE label = 'before update 1.0.0'"), 2);

  struct Case {
    const char* installed;
    const char* offered;
    bool applied;
  };
  // Versions are compared part by part as numbers, with absent parts counting as zero. So 1.1
  // equals 1.1.0 and is skipped, while 1.10.0 is newer than 1.9.9 although it sorts lower as text.
  // A further part after a hyphen also makes a version newer: 1.2.3-1 applies over 1.2.3.
  const Case cases[] = {{"1.1.0", "1.1", false}, {"1.0.9", "1.1", true}, {"2", "1.1", false},
                        {"1.2.3", "1.2.3-1", true}, {"1.9.9", "1.10.0", true}, {"0.0.0", "0", false}};
  for (const auto& c : cases) {
    t.team.with([&](db::Connection& conn) {
      // Sets the installed version directly, so no case depends on what the one before it left
      // behind.
      conn.prepare("UPDATE installed_components SET version = ?1 WHERE kind = 'rules'").bind(1, c.installed).run();
    });
    const InstallReport r = install_on_team(with_components(c.offered, Json::array({comp("rules", "owner-rules", c.offered, "[]")})));
    EXPECT_EQ(r.installed.size(), c.applied ? 1u : 0u) << c.installed << " vs " << c.offered;
    if (!c.applied)
      EXPECT_EQ(r.skipped.at(0), std::string("owner-rules ") + c.offered + " (installed " + c.installed + ")");
  }
  // A component never installed applies whatever its version.
  EXPECT_EQ(install_on_team(with_components("1", Json::array({comp("rules", "other-rules", "0", "[]")}))).installed.size(),
            1u);
}

// An app component's name and version both end up in a file name, so both are tried with values
// that would leave the folder or make an unusable name.
TEST_F(UpdateInstall, StagedNamesStayInsideTheStagingFolder) {
  // Accepted names.
  const InstallReport ok = install_on_team(with_components(
      "1.0.10", Json::array({comp("rules", "owner-rules", "1.0.10", "[]"), comp("app", "builds/bundle.zip", "1.0.10", "a"),
                             comp("app", "", "1.0.10", "b"), comp("app", "x/..", "1.0.10", "c")})));
  // Three components are reported but only two files result: the empty name and "x/.." both fall
  // back to "app", so the later "c" overwrites "b" in 1.0.10-app.
  EXPECT_EQ(ok.staged.size(), 3u);
  EXPECT_EQ(test::read_file(staging() / "1.0.10-bundle.zip"), "a");
  EXPECT_EQ(test::read_file(staging() / "1.0.10-app"), "c");  // "x/.." has no last element either

  // Refused before anything changes; nothing appears outside the folder.
  const std::string before = team_state();
  const fs::path outside = t.team.dir / "x";
  struct Case {
    std::string name;
    std::string version;
  };
  // Version and name are tried separately, each with the other part acceptable. The strings with a
  // NUL are given an explicit length, since the literal alone would end at that byte. The last
  // name gives "2-" plus 191 bytes, 193 in all.
  const Case cases[] = {
      {"bundle.zip", "../../x"}, {"bundle.zip", "/abs"},   {"bundle.zip", std::string("a\0b", 3)},
      {"bundle.zip", ".."},      {"bundle.zip", ""},       {"bundle.zip", std::string(65, '1')},
      {std::string("a\0b", 3), "2"}, {std::string(191, 'n'), "2"},
  };
  for (const auto& c : cases) {
    // A valid and newer rules component comes first, so an install that applied components before
    // checking the file names would show up in the team's state.
    const std::string text =
        with_components("2", Json::array({comp("rules", "owner-rules", "2", "[]"), comp("app", c.name, c.version, "evil")}));
    std::string shown = c.name;
    // The error text shows a NUL as a question mark, so the expected name is changed in the same
    // way.
    for (char& ch : shown) ch = ch == '\0' ? '?' : ch;
    EXPECT_EQ(install_error(text), "Unsafe staged file name for " + shown) << c.version;
  }
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists("/abs"));
  // Only the refusals were recorded.
  EXPECT_EQ(events("update.rejected").size(), std::size(cases));
  // Each refusal left one rejection event. They are removed so that the rest of the state can be
  // compared with the dump taken before the loop.
  t.team.with([](db::Connection& c) { c.exec("DELETE FROM engineering_events WHERE kind = 'update.rejected'"); });
  EXPECT_EQ(team_state(), before);
}

TEST_F(UpdateInstall, LinksAreNeverFollowed) {
  const fs::path target = t.team.dir.write("elsewhere/victim", "keep");
  fs::create_directories(staging());
  // Sits exactly where the bundle of version 1 will be staged, so writing through it would
  // overwrite the victim file.
  fs::create_symlink(target, staging() / "1-bundle.zip");
  const std::string text =
      with_components("1", Json::array({comp("app", "bundle.zip", "1", "new bytes")}));
  install_on_team(text);
  EXPECT_EQ(test::read_file(target), "keep");
  // The link was replaced by a regular file, and its old target kept its contents.
  EXPECT_FALSE(fs::is_symlink(staging() / "1-bundle.zip"));
  EXPECT_EQ(test::read_file(staging() / "1-bundle.zip"), "new bytes");

  // The staging folder itself a link: refused, nothing written through it.
  fs::remove_all(staging());
  fs::create_symlink(target.parent_path(), staging());
  const std::string before = team_state();
  // The rules would be applicable on their own; they must not stay installed when staging the
  // bundle fails.
  const std::string text2 = with_components("2", Json::array({comp("rules", "owner-rules", "2", "[]"),
                                                               comp("app", "bundle.zip", "2", "through link")}));
  // The link does point to a real folder, so this refusal is about the link itself.
  EXPECT_EQ(install_error(text2), "Not a directory");
  EXPECT_FALSE(fs::exists(target.parent_path() / "2-bundle.zip"));
  // The dump includes the events, so this also shows that a staging failure is not recorded as a
  // rejection, unlike an unsafe file name.
  EXPECT_EQ(team_state(), before);
}

// These packages pass verification and fail while they are being applied. Whatever succeeded
// before the failure must be undone: rule and profile rows as well as staged files.
TEST_F(UpdateInstall, AFailingComponentLeavesEverythingAsItWas) {
  t.set_rules(t.team, {test::owner_rule("local", "mine", "Team's own rule.")});
  const std::string before = team_state();
  const Json good = test::local_profile(router::ModelRole::Fast, "fast-model").to_json();
  Json bad = test::local_profile(router::ModelRole::Smart, "x").to_json();
  bad["model"] = "";
  // The good profile comes first, so it may already be saved when the second one is refused for
  // its empty model name.
  const std::string profiles = dump_compact(Json::array({good, bad}));

  struct Case {
    const char* name;
    Json components;
    std::string sentence;
  };
  // The order of the components matters. In the first case valid rules precede the failure, and in
  // the last one the bundle does, so its file must not be left in the staging folder when the
  // rules then fail.
  const Case cases[] = {
      {"invalid second profile",
       Json::array({comp("rules", "owner-rules", "1", rules_payload({test::owner_rule("r", "n", "b")})),
                    comp("model_profiles", "model-profiles", "1", profiles), comp("app", "b.zip", "1", "bytes")}),
       "Model name is required"},
      {"malformed rules payload", Json::array({comp("rules", "owner-rules", "1", "[{\"id\":1}")}),
       "syntax error while parsing array"},
      {"rules of a kind the table refuses",
       Json::array({comp("app", "b.zip", "1", "bytes"),
                    comp("rules", "owner-rules", "1",
                         rules_payload({learning::OwnerRule{"r", "plugin", "n", "b", 1, true, "s", "t"}}))}),
       "CHECK constraint failed"},
  };
  for (const auto& c : cases) {
    const std::string sentence = install_error(with_components("1", c.components));
    // Searches for a part of the text because the JSON parser and SQLite wrap these phrases in
    // details of their own.
    EXPECT_NE(sentence.find(c.sentence), std::string::npos) << c.name << ": " << sentence;
    // Events are part of the comparison, so a failure at this stage leaves neither an installed
    // nor a rejected event.
    EXPECT_EQ(team_state(), before) << c.name;
  }
  // The database is still usable: a good package installs.
  EXPECT_EQ(install_on_team(t.build("1")).installed.size(), 1u);
}

// Snapshots are used newest first and one per rollback. Before 1.0.0 the team had rule a and
// before 1.1.0 rule b, so two rollbacks lead from c to b and then to a.
TEST_F(UpdateInstall, RollbackTakesOnlyInstallSnapshotsAndSurvivesADamagedOne) {
  t.set_rules(t.team, {test::owner_rule("a", "first", "A")});
  t.set_rules(t.owner, {test::owner_rule("b", "second", "B")});
  install_on_team(t.build("1.0.0"));
  t.set_rules(t.owner, {test::owner_rule("c", "third", "C")});
  install_on_team(t.build("1.1.0"));
  t.team.with([](db::Connection& c) {
    // The newest snapshot of all, but its label doesn't start with "before update", so a rollback
    // must pass it over and leave it in place.
    c.exec("INSERT INTO rule_snapshots (id, label, rules) VALUES ('p', 'before promoting x', '[]')");
  });
  EXPECT_EQ(rollback(), "before update 1.1.0");
  EXPECT_EQ(t.rules(t.team).at(0).id, "b");
  EXPECT_EQ(rollback(), "before update 1.0.0");
  EXPECT_EQ(t.rules(t.team).at(0).id, "a");
  EXPECT_EQ(test::error_of([&] { rollback(); }), kNoUpdateToRollBack);
  EXPECT_EQ(t.team.count("SELECT count(*) FROM rule_snapshots WHERE id = 'p'"), 1);

  // LIKE ignores the case of ASCII letters.
  t.team.with([](db::Connection& c) {
    // The upper-case label is still found as an update snapshot, and its rules are JSON that
    // breaks off after a colon.
    c.exec("INSERT INTO rule_snapshots (id, label, rules) VALUES ('d', 'BEFORE UPDATE 9', '[{\"id\":')");
  });
  const std::string before = team_state();
  EXPECT_NE(test::error_of([&] { rollback(); }).find("parse error"), std::string::npos);
  // The failed rollback used nothing up. That is why the same snapshot can be restored below once
  // its rules are readable.
  EXPECT_EQ(team_state(), before);
  t.team.with([](db::Connection& c) { c.exec("UPDATE rule_snapshots SET rules = '[]' WHERE id = 'd'"); });
  EXPECT_EQ(rollback(), "BEFORE UPDATE 9");
  EXPECT_TRUE(t.rules(t.team).empty());
}

// ---- refusals: the tampered packages ----

TEST_F(UpdateInstall, TamperedPackagesAreRefusedAtTheFirstCheckTheyBreak) {
  t.set_rules(t.owner, {test::owner_rule("r1", "style", "Two spaces.")});
  const auto bundle = t.owner.dir.write("bundle.zip", "zip");
  const std::string good = t.build("1.0.0", false, bundle);
  const Package p = read_package(good);
  // Changes a copy of the package without signing it again, so edits to the manifest break the
  // signature. Cases that must get past that check use edited() instead.
  auto with = [&](const std::function<void(Package&)>& edit) {
    Package q = p;
    edit(q);
    return write_package(q);
  };
  auto replaced = [](std::string s, const std::string& from, const std::string& to) {
    // If the text looked for is absent, find gives npos and replace throws std::out_of_range, so a
    // change in the package layout can't turn a case into an unmodified package.
    return s.replace(s.find(from), from.size(), to);
  };
  std::string flipped_signature = *hash::base64_decode(p.signature);
  // Flips a single bit and keeps the length of 64 bytes, so the signature still decodes and fails
  // only in the comparison itself.
  flipped_signature[10] ^= 0x01;

  // An unsigned package passes for one signed by the neutral point: R = that point, S = 0.
  const std::string neutral = std::string("\x01") + std::string(31, '\0');
  // With that point as the key, the signature equation holds for every message. The check of the
  // stored key therefore has to refuse it, since the signature check would not.
  const std::string unsigned_text = with([&](Package& q) {
    q.key_id = key_id(neutral);
    q.signature = hash::base64_encode(neutral + std::string(32, '\0'));
  });
  // Inserts the row by SQL instead of through trust_key, so the answer comes from the check
  // verification makes of a stored key. The key is captured by value because the returned function
  // runs later, in the loop.
  auto trust_row_of = [](const std::string& key) {
    return [key](db::Connection& c) {
      c.prepare("INSERT INTO trusted_keys (key_id, public_key, label) VALUES (?1, ?2, 'x')")
          .bind(1, key_id(key))
          .bind(2, hash::base64_encode(key))
          .run();
    };
  };

  UpdateTeam other;  // an owner this team does not trust
  const std::string foreign = other.build("1.0.0");

  // prepare changes the team's trusted keys before the case runs; most cases leave it empty. The
  // settings start from their defaults, and the loop fills in the role.
  struct Case {
    std::string name;
    std::string text;
    std::string sentence;
    std::function<void(db::Connection&)> prepare = {};
    settings::EngineSettings settings = {};
  };
  // The sentences also fix the order of the checks. A changed key id gives kUntrusted and not a
  // signature failure, so the key is looked up first. A component of unknown kind with a wrong
  // checksum is refused for the checksum, so that comes before the kind. Re-indenting keeps the
  // manifest's meaning but not its bytes, and the signature covers the bytes.
  std::vector<Case> cases = {
      {"notes changed", with([&](Package& q) { q.manifest = replaced(q.manifest, "\"notes\":\"notes\"", "\"notes\":\"notez\""); }),
       std::string(kSignatureFailed)},
      {"manifest re-indented", with([&](Package& q) { q.manifest = Json::parse(q.manifest).dump(1); }),
       std::string(kSignatureFailed)},
      {"signature bit", with([&](Package& q) { q.signature = hash::base64_encode(flipped_signature); }),
       std::string(kSignatureFailed)},
      {"keyId changed", with([&](Package& q) { q.key_id = "0123456789abcdef"; }), std::string(kUntrusted)},
      {"keyId upper case", with([&](Package& q) {
         // An id of digits alone has no case: its last digit becomes an upper-case letter.
         const std::string raised = upper(q.key_id);
         q.key_id = raised != q.key_id ? raised : q.key_id.substr(0, q.key_id.size() - 1) + "A";
       }),
       std::string(kUntrusted)},
      {"signature with a space", with([&](Package& q) { q.signature += " "; }), std::string(kBadSignatureEncoding)},
      {"signature only spaces", with([&](Package& q) { q.signature = "   "; }), std::string(kUnsigned)},
      {"signature empty", with([&](Package& q) { q.signature.clear(); }), std::string(kUnsigned)},
      {"signature short", with([&](Package& q) { q.signature = hash::base64_encode(std::string(63, 'x')); }),
       std::string(kBadSignatureLength)},
      {"format", with([&](Package& q) { q.format = "bcq/2"; }), "Unsupported package format bcq/2"},
      {"manifest as object", replaced(good, Json(p.manifest).dump(), p.manifest), std::string(kNotAPackage)},
      {"no keyId", replaced(good, ",\n  \"keyId\": \"" + p.key_id + "\"", ""), std::string(kNotAPackage)},
      {"wrong sha256", edited(good, [](Json& m) { m["components"][0]["sha256"] = std::string(64, '0'); }),
       "owner-rules failed its checksum"},
      {"upper-case sha256",
       edited(good, [](Json& m) { m["components"][1]["sha256"] = upper(m["components"][1]["sha256"].get<std::string>()); }),
       "bundle.zip failed its checksum"},
      {"payload not base64", edited(good, [](Json& m) { m["components"][0]["payload"] = "W10"; }),
       "owner-rules payload is not base64"},
      {"kind plugins after valid ones",
       edited(good, [](Json& m) { m["components"].push_back(comp("plugins", "p", "1.0.0", "x")); }),
       "Unknown component kind plugins"},
      {"plugins with a bad checksum",
       edited(good, [](Json& m) {
         // Wrong in two ways at once, to show which of the two is reported.
         Json c = comp("plugins", "p", "1.0.0", "x");
         c["sha256"] = std::string(64, 'a');
         m["components"].push_back(c);
       }),
       "p failed its checksum"},
      {"manifest without notes", edited(good, [](Json& m) { m.erase("notes"); }), "missing field `notes`"},
      {"owner-lab on a Team Node", edited(good, [](Json& m) { m["channel"] = "owner-lab"; }), std::string(kOwnerLabOnly)},
      {"untrusted key", foreign, std::string(kUntrusted)},
      {"revoked key", good, std::string(kUntrusted),
       [&](db::Connection& c) { revoke_key(c, t.key_id); }},
      {"trust row holding no point", good, std::string(kStoredKeyNotAPoint),
       [&](db::Connection& c) {
         // This row and the one of 31 bytes keep the owner's key id, so the lookup succeeds and
         // the stored key itself is at fault.
         c.prepare("UPDATE trusted_keys SET public_key = ?1").bind(1, hash::base64_encode(std::string("\x02") + std::string(31, '\0'))).run();
       }},
      {"trust row holding the neutral point", unsigned_text, std::string(kStoredKeyNotAPoint), trust_row_of(neutral)},
      {"trust row holding a point of order 2",
       with([&](Package& q) { q.key_id = key_id(std::string("\xec") + std::string(30, '\xff') + "\x7f"); }),
       std::string(kStoredKeyNotAPoint), trust_row_of(std::string("\xec") + std::string(30, '\xff') + "\x7f")},
      {"trust row of 31 bytes", good, std::string(kStoredKeyInvalid),
       [&](db::Connection& c) {
         c.prepare("UPDATE trusted_keys SET public_key = ?1").bind(1, hash::base64_encode(std::string(31, 'k'))).run();
       }},
      {"trust row not base64", good, "Invalid symbol 35, offset 0.",
       [&](db::Connection& c) { c.exec("UPDATE trusted_keys SET public_key = '####'"); }},
  };
  // Cut short anywhere, it is no package.
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{15}, std::size_t{40},
                         good.size() / 3, good.size() / 2, good.size() - 90, good.size() - 2, good.size() - 1}) {
    // Even losing the last byte is enough, because that byte is the closing brace of the JSON
    // text.
    cases.push_back({"cut at " + std::to_string(at), good.substr(0, at), std::string(kNotAPackage)});
  }

  for (auto& c : cases) {
    c.settings.node_role = "team";
    const std::string trust = t.team.trust_and_certificate();
    // Runs before the dump is taken, so the changes it makes to the database are in both dumps.
    if (c.prepare) t.team.with(c.prepare);
    const std::string before = team_state();
    EXPECT_EQ(test::error_of([&] { t.team.with([&](db::Connection& conn) { verify(conn, c.settings, c.text); }); }),
              c.sentence)
        << c.name;
    // Downgrades are allowed here, so the version comparison can't be what stops the install.
    EXPECT_EQ(test::error_of([&] {
                t.team.with([&](db::Connection& conn) { install(conn, c.settings, c.text, staging(), Downgrade::Allow); });
              }),
              c.sentence)
        << c.name;
    const auto rejected = events("update.rejected");
    // Reads the latest rejection, which must repeat the sentence that was thrown. An empty list is
    // shown as "(none)" so that back() isn't called on it.
    EXPECT_EQ(rejected.empty() ? std::string("(none)") : rejected.back(), "Update rejected: " + c.sentence) << c.name;
    t.team.with([](db::Connection& conn) { conn.exec("DELETE FROM engineering_events WHERE kind = 'update.rejected'"); });
    EXPECT_EQ(team_state(), before) << c.name;
    // Put the trust row back as it was.
    t.team.with([&](db::Connection& conn) {
      conn.exec("DELETE FROM trusted_keys");
      trust_key(conn, t.owner_public_key, kEnrollmentLabel);
      // Comes after trust_key, which leaves an event of its own; this also clears those of
      // prepare.
      conn.exec("DELETE FROM engineering_events");
    });
    (void)trust;
  }
  // The untouched package installs, and an owner-lab one does on the Owner Node.
  EXPECT_EQ(install_on_team(good).installed.size(), 1u);
  // The same edit was refused on the Team Node above. Here the owner's settings and database are
  // used, and the key is recognised as the node's own, which the label shows.
  const std::string lab = edited(good, [](Json& m) { m["channel"] = "owner-lab"; });
  EXPECT_EQ(t.owner.with([&](db::Connection& c) { return verify(c, t.owner_settings, lab); }).key_label, kOwnLabel);
}

}  // namespace
}  // namespace bv::updates

/*
 * Pins down how engine settings are serialized, validated, loaded and saved, and how the
 * installation role limits them. The tests write rows through the real save path or plant raw JSON
 * with Store::put_raw, then compare what load, save or settings_of makes of them. The verified
 * role comes from a process-wide source that RoleScope installs and clears, so a role applies just
 * while its scope is alive. Role changes are observed through the event log kept in the same
 * database.
 */
#include "store/settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/events.hpp"
#include "support/test_support.hpp"

namespace bv::settings {
namespace {

using test::TempDir;

// Installs a verified role for the duration of a test.
struct RoleScope {
  // The lambda holds its own copy of the role, so the source stays valid whatever happens to the
  // argument. The destructor installs an empty source instead of restoring an earlier one, so
  // scopes must not be nested: ending the inner one would also clear the outer role.
  explicit RoleScope(std::string role) {
    set_verified_role_source([role](db::Connection&) { return role; });
  }
  ~RoleScope() { set_verified_role_source({}); }
};

// A database in its own folder with direct access to the settings row. Member order matters: db is
// opened from dir.path(), so dir has to be constructed first, and db is destroyed before it.
struct Store {
  TempDir dir;
  std::unique_ptr<db::EngineDb> db = db::EngineDb::open_in(dir.path());

  // Goes around save() and its checks, so tests can store malformed, outdated or disallowed
  // records. Replacing on the same key means a loop can call it repeatedly and the last value
  // wins.
  void put_raw(const std::string& value) {
    db->with([&](db::Connection& c) {
      c.prepare("INSERT OR REPLACE INTO engine_settings (key, value) VALUES ('engine_settings_v1', ?1)")
          .bind(1, value)
          .run();
    });
  }
  std::string raw() {
    return db->with([](db::Connection& c) {
      auto st = c.prepare("SELECT value FROM engine_settings WHERE key = 'engine_settings_v1'");
      return st.step() ? st.text(0) : std::string("<none>");
    });
  }
  EngineSettings load() {
    return db->with([](db::Connection& c) { return settings::load(c); });
  }
  EngineSettings save(const EngineSettings& s) {
    return db->with([&](db::Connection& c) { return settings::save(c, s); });
  }
  // Flattens an event to its summary, a space and its detail as JSON, so an event without detail
  // ends in " {}". Other kinds of event are filtered out and do not disturb the counts.
  std::vector<std::string> role_events() {
    return db->with([](db::Connection& c) {
      std::vector<std::string> out;
      for (const auto& e : events::list(c, std::nullopt, 500))
        if (e.kind == "settings.role_changed") out.push_back(e.summary + " " + e.detail.dump());
      return out;
    });
  }
};

TEST(EngineSettings, DefaultsWriteAllKeysCompactInRecordOrder) {
  // The comparison is on exact text, so renaming a key, changing a default, reordering members or
  // adding whitespace fails here. A new setting must be added to this string and to the count
  // below.
  EXPECT_EQ(dump_compact(EngineSettings{}.to_json()),
            R"({"nodeRole":"unconfigured","autonomousApprovedActions":false,"autoReview":true,)"
            R"("autoFixFindings":true,"internetTools":true,"externalAiProviders":false,)"
            R"("contextBudgetTokens":16384,"defaultProfile":"fast","workerRetries":2,"seniorRetries":2,)"
            R"("deepRetries":1,"maxParallelWorkers":1,"autoModelRouting":true,"commandTimeoutSecs":300,)"
            R"("continuousLearning":true,"autoPromote":false,"checkAppUpdatesAutomatically":false,)"
            R"("checkUpdatesAutomatically":false,"updateChannel":"stable","updateUrl":"",)"
            R"("autoCheckpoint":true,"interfaceLanguage":"en"})");
  EXPECT_EQ(EngineSettings{}.to_json().size(), 22u);
  EXPECT_EQ(EngineSettings::from_json(EngineSettings{}.to_json()), EngineSettings{});
}

TEST(EngineSettings, ValidationBoundaries) {
  struct Case {
    const char* name;
    std::function<void(EngineSettings&)> change;
    const char* message;  // "" = valid
  };
  const char* role = "Installation role must be owner or team";
  const char* budget = "Context budget must be between 2,048 and 262,144 tokens";
  const char* retries = "Retry budgets are capped at 5/5/3 to prevent loops";
  const char* workers = "Parallel workers must be 1 to 4";
  const char* timeout = "Command timeout must be 10 to 3,600 seconds";
  const char* https = "Update URL must be HTTPS without credentials";
  const std::vector<Case> cases = {
      {"defaults", [](auto&) {}, ""},
      {"role team", [](auto& s) { s.node_role = "team"; }, ""},
      {"role owner", [](auto& s) { s.node_role = "owner"; }, ""},
      {"role Owner", [](auto& s) { s.node_role = "Owner"; }, role},
      {"role empty", [](auto& s) { s.node_role = ""; }, role},
      {"profile deep", [](auto& s) { s.default_profile = "deep"; }, ""},
      {"profile smart", [](auto& s) { s.default_profile = "smart"; }, "Profile must be fast or deep"},
      {"budget 2048", [](auto& s) { s.context_budget_tokens = 2048; }, ""},
      {"budget 262144", [](auto& s) { s.context_budget_tokens = 262144; }, ""},
      {"budget 2047", [](auto& s) { s.context_budget_tokens = 2047; }, budget},
      {"budget 262145", [](auto& s) { s.context_budget_tokens = 262145; }, budget},
      {"worker 5", [](auto& s) { s.worker_retries = 5; }, ""},
      {"worker 6", [](auto& s) { s.worker_retries = 6; }, retries},
      {"senior 5", [](auto& s) { s.senior_retries = 5; }, ""},
      {"senior 6", [](auto& s) { s.senior_retries = 6; }, retries},
      {"deep 3", [](auto& s) { s.deep_retries = 3; }, ""},
      {"deep 4", [](auto& s) { s.deep_retries = 4; }, retries},
      {"workers 0", [](auto& s) { s.max_parallel_workers = 0; }, workers},
      {"workers 4", [](auto& s) { s.max_parallel_workers = 4; }, ""},
      {"workers 5", [](auto& s) { s.max_parallel_workers = 5; }, workers},
      {"timeout 9", [](auto& s) { s.command_timeout_secs = 9; }, timeout},
      {"timeout 10", [](auto& s) { s.command_timeout_secs = 10; }, ""},
      {"timeout 3600", [](auto& s) { s.command_timeout_secs = 3600; }, ""},
      {"timeout 3601", [](auto& s) { s.command_timeout_secs = 3601; }, timeout},
      {"channel beta", [](auto& s) { s.update_channel = "beta"; }, "Update channel must be stable or owner-lab"},
      {"language sv", [](auto& s) { s.interface_language = "sv"; }, "Unsupported interface language"},
      {"language EN", [](auto& s) { s.interface_language = "EN"; }, "Unsupported interface language"},
      {"language it", [](auto& s) { s.interface_language = "it"; }, ""},
      {"url https", [](auto& s) { s.update_url = "https://updates.example.com/feed"; }, ""},
      {"url not a url", [](auto& s) { s.update_url = "not a url"; }, "Invalid update URL"},
      {"url without host", [](auto& s) { s.update_url = "https://"; }, "Invalid update URL"},
      {"url upper-case scheme", [](auto& s) { s.update_url = "HTTPS://Updates.example.com"; }, ""},
      {"url opaque scheme", [](auto& s) { s.update_url = "javascript:alert(1)"; }, https},
      {"url http", [](auto& s) { s.update_url = "http://updates.example.com/"; }, https},
      {"url other scheme", [](auto& s) { s.update_url = "ftp://updates.example.com/"; }, https},
      {"url user", [](auto& s) { s.update_url = "https://me@updates.example.com/"; }, https},
      {"url password", [](auto& s) { s.update_url = "https://:pw@updates.example.com/"; }, https},
      {"owner-lab as owner", [](auto& s) { s.update_channel = "owner-lab"; s.node_role = "owner"; }, ""},
      {"owner-lab as team", [](auto& s) { s.update_channel = "owner-lab"; s.node_role = "team"; },
       "The owner-lab channel is available only on the Owner Node"},
      // Checks run in order: the first failing one speaks.
      {"profile before budget", [](auto& s) { s.default_profile = "x"; s.context_budget_tokens = 1; },
       "Profile must be fast or deep"},
      {"language before url", [](auto& s) { s.interface_language = "sv"; s.update_url = "http://x"; },
       "Unsupported interface language"},
  };
  for (const auto& c : cases) {
    // Starting from the defaults, which are valid themselves, ties a failure to the fields the
    // case changes.
    EngineSettings s;
    c.change(s);
    // validate() returns no value for a valid record; value_or maps that to the "" used in the
    // table.
    EXPECT_EQ(s.validate().value_or(""), c.message) << c.name;
  }
}

TEST(EngineSettings, ReadingIsStrictAboutTypesAndIgnoresUnknownKeys) {
  Json unknown = EngineSettings{}.to_json();
  unknown["somethingNew"] = 1;
  EXPECT_EQ(EngineSettings::from_json(unknown), EngineSettings{});

  struct Case {
    const char* key;
    Json value;
  };
  // No conversion is attempted: "3" is not a number, 1 is not a boolean, and null is not an empty
  // string. 4294967296 is one more than a 32-bit unsigned field can hold, so it must be refused
  // and not wrap to 0.
  const std::vector<Case> bad = {
      {"workerRetries", "3"},          {"workerRetries", -1},         {"workerRetries", 2.5},
      {"contextBudgetTokens", 4294967296ULL}, {"autoReview", 1},      {"nodeRole", 3},
      {"updateUrl", nullptr},
  };
  for (const auto& c : bad) {
    Json j = EngineSettings{}.to_json();
    j[c.key] = c.value;
    std::string err = test::error_of([&] { EngineSettings::from_json(j); });
    // Just the key has to appear in the message; the rest of the wording is left open.
    EXPECT_NE(err.find(c.key), std::string::npos) << c.key << " " << c.value.dump() << ": " << err;
  }
  // from_json needs the full set of keys. Filling gaps from the defaults is done by load(), as the
  // merge test shows.
  Json missing = EngineSettings{}.to_json();
  missing.erase("autoCheckpoint");
  EXPECT_EQ(test::error_of([&] { EngineSettings::from_json(missing); }), "missing field `autoCheckpoint`");
  Json max = EngineSettings{}.to_json();
  // The largest 32-bit value is read although validate() stops at 3600: parsing checks type and
  // width, and the range check is a separate step.
  max["commandTimeoutSecs"] = 4294967295ULL;
  EXPECT_EQ(EngineSettings::from_json(max).command_timeout_secs, 4294967295u);
}

TEST(EngineSettings, LoadMergesTheStoredObjectOverTheDefaults) {
  Store st;
  // With no row stored and no verified role, load() yields the plain defaults.
  EXPECT_EQ(st.load(), EngineSettings{});

  struct Case {
    const char* name;
    std::string stored;
    std::function<void(EngineSettings&)> expect;
  };
  // Faults differ in how much they cost. An unsupported language is replaced alone, so autoReview
  // stays false beside it; a budget of 1 makes the merged record invalid and discards all of it,
  // so autoReview is back to true. Text that is not a JSON object counts as nothing stored.
  const std::vector<Case> cases = {
      {"missing keys", R"({"contextBudgetTokens":4096,"interfaceLanguage":"de"})",
       [](auto& s) { s.context_budget_tokens = 4096; s.interface_language = "de"; }},
      {"unknown keys", R"({"futureSwitch":true,"workerRetries":4})", [](auto& s) { s.worker_retries = 4; }},
      {"invalid JSON", "{not json", [](auto&) {}},
      {"JSON but not an object", "[1,2]", [](auto&) {}},
      {"unknown language", R"({"interfaceLanguage":"sv","autoReview":false})",
       [](auto& s) { s.auto_review = false; }},
      {"invalid after merging", R"({"contextBudgetTokens":1,"autoReview":false})", [](auto&) {}},
      {"owner-lab without a role", R"({"updateChannel":"owner-lab","nodeRole":"owner"})", [](auto&) {}},
      {"stored team stays", R"({"nodeRole":"team"})", [](auto& s) { s.node_role = "team"; }},
  };
  for (const auto& c : cases) {
    st.put_raw(c.stored);
    EngineSettings expected;
    c.expect(expected);
    EXPECT_EQ(st.load(), expected) << c.name;
  }
}

// A member of the wrong type is an error for load(), unlike unparsable text, which reads as
// defaults. save() reports the same error even for a valid new record, so it depends on the stored
// one being readable. settings_of() turns the failure into defaults.
TEST(EngineSettings, MistypedStoredMemberFailsLoadButNotSettingsOf) {
  Store st;
  st.put_raw(R"({"workerRetries":"3"})");
  std::string err = test::error_of([&] { st.load(); });
  EXPECT_NE(err.find("workerRetries"), std::string::npos) << err;
  EXPECT_EQ(test::error_of([&] { st.save(EngineSettings{}); }), err);
  EXPECT_EQ(settings_of(*st.db), EngineSettings{});
}

TEST(EngineSettings, SettingsOfFallsBackWhenTheStoreIsUnavailable) {
  Store st;
  EngineSettings s;
  s.worker_retries = 4;
  st.save(s);
  // Proves that the saved value is readable first, so the defaults seen below come from the fault
  // and not from a save that did nothing.
  EXPECT_EQ(settings_of(*st.db).worker_retries, 4u);
  // The exception reaches the caller, and afterwards the store no longer serves settings:
  // settings_of() gives the default retries although 4 was saved.
  EXPECT_THROW(st.db->with([](db::Connection&) -> int { throw std::runtime_error("fault"); }), std::runtime_error);
  EXPECT_EQ(settings_of(*st.db), EngineSettings{});
}

TEST(EngineSettings, LoadRoleMatrix) {
  // verified role x stored role -> loaded role
  struct Case {
    const char* verified;
    const char* stored;  // nullptr: no row
    const char* loaded;
  };
  // A verified owner or team role overrides whatever is stored. Without one, a stored "team" is
  // kept but a stored "owner" drops to "unconfigured", since a record cannot grant ownership by
  // itself. An unrecognized verified role such as "bogus" gives no ownership either.
  const std::vector<Case> cases = {
      // With no row the defaults still take the verified role: an Owner Node that never
      // saved a setting is still the Owner Node.
      {"unconfigured", nullptr, "unconfigured"}, {"owner", nullptr, "owner"},
      {"team", nullptr, "team"},                 {"unconfigured", "unconfigured", "unconfigured"},
      {"unconfigured", "team", "team"},          {"unconfigured", "owner", "unconfigured"},
      {"team", "unconfigured", "team"},          {"team", "owner", "team"},
      {"owner", "team", "owner"},                {"owner", "unconfigured", "owner"},
      {"owner", "owner", "owner"},               {"bogus", "owner", "unconfigured"},
  };
  Store st;
  for (const auto& c : cases) {
    if (c.stored) {
      st.put_raw(std::string(R"({"nodeRole":")") + c.stored + "\"}");
    } else {
      // The store is shared by all cases, so the row left by an earlier one has to go before "no
      // row" can be tested.
      st.db->with([](db::Connection& conn) { conn.exec("DELETE FROM engine_settings"); });
    }
    // Lives until the end of this iteration, so the role is cleared before the next case installs
    // its own.
    RoleScope role(c.verified);
    EXPECT_EQ(st.load().node_role, c.loaded) << c.verified << " / " << (c.stored ? c.stored : "none");
  }
}

TEST(EngineSettings, SaveRoleMatrix) {
  // verified role x proposed role -> refusal or stored record, and the role events.
  struct Case {
    const char* verified;
    const char* proposed;
    const char* error;     // "" when accepted
    bool auto_promote;     // as stored when accepted (autoPromote true was proposed)
    const char* reloaded;  // nodeRole on the next load
    int events;
  };
  // Proposing "owner" needs a verified owner, and autoPromote survives just when the saved role is
  // owner. Events compare the proposal with the effective role, not with the stored text: a
  // verified team saving "unconfigured" logs one change even though no row existed. A verified
  // owner may save "team", yet the next load reads "owner" again.
  const std::vector<Case> cases = {
      {"unconfigured", "owner", settings::kOwnerRefusal.data(), false, "unconfigured", 0},
      {"team", "owner", settings::kOwnerRefusal.data(), false, "team", 0},
      {"unconfigured", "team", "", false, "team", 1},
      {"unconfigured", "unconfigured", "", false, "unconfigured", 0},
      {"owner", "owner", "", true, "owner", 0},  // with no row the effective role is already the verified one
      {"owner", "team", "", false, "owner", 1},
      {"team", "unconfigured", "", false, "team", 1},
  };
  for (const auto& c : cases) {
    // A new database for each case, so the event count starts at zero and a refused save can be
    // recognized by the missing row.
    Store st;
    RoleScope role(c.verified);
    EngineSettings next;
    next.node_role = c.proposed;
    next.auto_promote = true;
    std::string label = std::string(c.verified) + " -> " + c.proposed;
    if (*c.error) {
      EXPECT_EQ(test::error_of([&] { st.save(next); }), c.error) << label;
      EXPECT_EQ(st.raw(), "<none>") << label;
    } else {
      EngineSettings saved = st.save(next);
      EXPECT_EQ(saved.node_role, c.proposed) << label;
      EXPECT_EQ(saved.auto_promote, c.auto_promote) << label;
      // The record returned by save() is the one written, with autoPromote already switched off
      // where the role does not allow it.
      EXPECT_EQ(st.raw(), dump_compact(saved.to_json())) << label;
    }
    EXPECT_EQ(st.load().node_role, c.reloaded) << label;
    EXPECT_EQ(st.role_events().size(), static_cast<std::size_t>(c.events)) << label;
  }
}

TEST(EngineSettings, RoleChangeRecordsOneEventAndValidationWritesNothing) {
  Store st;
  EngineSettings team;
  team.node_role = "team";
  st.save(team);
  team.worker_retries = 3;
  st.save(team);  // same role: no second event
  // No role is verified here, so the first save moves from "unconfigured" to "team". The second
  // save changes just the retries and adds nothing to the log.
  EXPECT_EQ(st.role_events(), std::vector<std::string>{"Installation role changed from unconfigured to team {}"});

  std::string before = st.raw();
  EngineSettings bad = team;
  bad.interface_language = "sv";
  EXPECT_EQ(test::error_of([&] { st.save(bad); }), "Unsupported interface language");
  // Validation fails before the write, so the previous text is still there unchanged.
  EXPECT_EQ(st.raw(), before);
}

TEST(EngineSettings, RemovedCertificateReadsAStoredOwnerLabRecordOnTheStableChannel) {
  Store st;
  EngineSettings owner;
  owner.node_role = "owner";
  owner.update_channel = "owner-lab";
  owner.worker_retries = 4;
  {
    // The block ends the owner role before the later loads. Inside it the owner-lab record is
    // valid and comes back unchanged.
    RoleScope role("owner");
    st.save(owner);
    EXPECT_EQ(st.load(), owner);
  }
  // Losing the role alone would leave owner-lab with a non-owner, which validate() refuses, and
  // the whole record would fall back to defaults. The channel is lowered together with the role
  // instead, so the 4 worker retries survive.
  EngineSettings expected = owner;
  expected.node_role = "unconfigured";
  expected.update_channel = "stable";
  EXPECT_EQ(st.load(), expected);
  EXPECT_EQ(st.raw(), dump_compact(owner.to_json()));  // not repaired on disk

  // Any other fault still reads as the defaults.
  Json broken = owner.to_json();
  // 9 is above the retry cap of 5, which lowering the role and channel cannot cure.
  broken["workerRetries"] = 9;
  st.put_raw(dump_compact(broken));
  EXPECT_EQ(st.load(), EngineSettings{});
}

}  // namespace
}  // namespace bv::settings

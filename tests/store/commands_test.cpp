/*
 * Sends the store commands through a real dispatcher to a fresh database and checks the replies.
 * Each test builds its own Fixture, so rows, saved settings and a poisoned store never carry over
 * to another test. Arguments go in as JSON, and the reply is either a value or an error text that
 * is compared word for word in most cases. Some tests also write to the database directly, to set
 * up states the commands would not produce.
 */
#include "store/commands.hpp"

#include <gtest/gtest.h>

#include "ipc/dispatcher.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "store/settings.hpp"
#include "support/test_support.hpp"

namespace bv::store {
namespace {

// Member order matters: the commands are registered with a reference to the database, and reverse
// destruction takes the dispatcher down before the database it uses.
struct Fixture {
  test::TempDir dir;
  std::unique_ptr<db::EngineDb> db = db::EngineDb::open_in(dir.path());
  ipc::Dispatcher d;

  Fixture() {
    register_commands(d, *db);
    d.open();
  }
  // A failed expectation does not stop the test, so after an unexpected refusal the caller still
  // gets whatever value the reply holds.
  Json ok(const std::string& name, Json args) {
    auto r = d.call_and_wait(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.value;
  }
  std::string rejected(const std::string& name, Json args) {
    auto r = d.call_and_wait(name, std::move(args));
    EXPECT_FALSE(r.ok) << name;
    return r.error;
  }
};

TEST(StoreCommands, SettingsRoundTripThroughTheDispatcher) {
  Fixture f;
  EXPECT_EQ(f.ok("get_engine_settings", Json::object()), settings::EngineSettings{}.to_json());

  Json next = settings::EngineSettings{}.to_json();
  next["nodeRole"] = "team";
  next["autoPromote"] = true;
  next["interfaceLanguage"] = "da";
  next["unknownKey"] = "ignored";
  Json saved = f.ok("save_engine_settings", {{"next", next}});
  // autoPromote was sent as true but comes back false with the team role, so the reply shows the
  // settings as adjusted, not as sent.
  EXPECT_EQ(saved["autoPromote"], false);
  EXPECT_EQ(saved["interfaceLanguage"], "da");
  EXPECT_FALSE(saved.contains("unknownKey"));
  EXPECT_EQ(f.ok("get_engine_settings", Json::object()), saved);

  auto events = f.ok("list_engineering_events", Json::object());
  // The language changed too, yet only the role change is recorded as an event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "settings.role_changed");
  EXPECT_EQ(events[0]["summary"], "Installation role changed from unconfigured to team");
}

TEST(StoreCommands, SettingsRefusals) {
  Fixture f;
  Json next = settings::EngineSettings{}.to_json();
  // Five is the first value above the allowed range of 1 to 4.
  next["maxParallelWorkers"] = 5;
  EXPECT_EQ(f.rejected("save_engine_settings", {{"next", next}}), "Parallel workers must be 1 to 4");

  Json partial = settings::EngineSettings{}.to_json();
  partial.erase("updateUrl");
  EXPECT_EQ(f.rejected("save_engine_settings", {{"next", partial}}),
            "invalid args `next` for command `save_engine_settings`: missing field `updateUrl`");
  EXPECT_EQ(f.rejected("save_engine_settings", Json::object()),
            "invalid args `next` for command `save_engine_settings`: command save_engine_settings missing "
            "required key next");

  // Puts a string where a boolean belongs, bypassing the checks of the save command. Reading must
  // then fail and name the field, not fall back to defaults.
  f.db->with([](db::Connection& c) {
    c.exec("INSERT INTO engine_settings (key, value) VALUES ('engine_settings_v1', '{\"autoReview\":\"yes\"}')");
  });
  EXPECT_NE(f.rejected("get_engine_settings", Json::object()).find("autoReview"), std::string::npos);
}

TEST(StoreCommands, EventListingArguments) {
  Fixture f;
  f.db->with_mut([](db::Connection& c) {
    // 205 events plus the two below make 207, enough to show that a missing or null limit stops at
    // 200.
    for (int i = 0; i < 205; ++i) events::record_on(c, std::nullopt, std::nullopt, "k", std::to_string(i), nullptr);
    events::record_on(c, std::string(""), std::nullopt, "k", "empty objective", nullptr);
    events::record_on(c, std::string("o1"), std::nullopt, "k", "o1", nullptr);
  });
  EXPECT_EQ(f.ok("list_engineering_events", Json::object()).size(), 200u);
  EXPECT_EQ(f.ok("list_engineering_events", {{"objectiveId", nullptr}, {"limit", nullptr}}).size(), 200u);
  // A limit of 0 is raised to 1, and the single row is the newest, since "o1" was recorded last.
  auto last = f.ok("list_engineering_events", {{"limit", 0}});
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["summary"], "o1");
  // An empty objectiveId is a filter of its own: it matches the one event stored with an empty
  // string, not the 205 stored with none.
  auto empty = f.ok("list_engineering_events", {{"objectiveId", ""}});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0]["summary"], "empty objective");
  EXPECT_EQ(empty[0]["objectiveId"], "");
  // The largest 32-bit unsigned value is accepted as a limit.
  EXPECT_EQ(f.ok("list_engineering_events", {{"objectiveId", "o1"}, {"limit", 4294967295ULL}}).size(), 1u);
}

TEST(StoreCommands, PoisonedStoreAnswersWithItsSentence) {
  Fixture f;
  // The exception reaches the caller and also leaves the store refusing all three commands that
  // follow, reads as well as the save.
  EXPECT_THROW(f.db->with([](db::Connection&) -> int { throw std::runtime_error("fault"); }), std::runtime_error);
  EXPECT_EQ(f.rejected("get_engine_settings", Json::object()), "Engine database unavailable");
  EXPECT_EQ(f.rejected("list_engineering_events", Json::object()), "Engine database unavailable");
  EXPECT_EQ(f.rejected("save_engine_settings", {{"next", settings::EngineSettings{}.to_json()}}),
            "Engine database unavailable");
}

}  // namespace
}  // namespace bv::store

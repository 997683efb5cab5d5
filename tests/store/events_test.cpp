#include "store/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/utf8.hpp"
#include "core/redact.hpp"
#include "support/test_support.hpp"

namespace bv::events {
namespace {

using test::TempDir;

struct Store {
  TempDir dir;
  std::unique_ptr<db::EngineDb> db = db::EngineDb::open_in(dir.path());

  EngineeringEvent rec(std::string_view kind, std::string_view summary = "s", const Json& detail = Json::object(),
                       std::optional<std::string> objective = std::nullopt) {
    return record(*db, objective, std::nullopt, kind, summary, detail);
  }
  std::vector<EngineeringEvent> all(std::optional<std::string> objective = std::nullopt, std::uint32_t limit = 500) {
    return db->with([&](db::Connection& c) { return list(c, objective, limit); });
  }
  std::string stored_detail_of(const std::string& id) {
    return db->with([&](db::Connection& c) {
      auto st = c.prepare("SELECT detail FROM engineering_events WHERE id = ?1");
      st.bind(1, id);
      st.step();
      return st.text(0);
    });
  }
  std::int64_t count() {
    return db->with([](db::Connection& c) {
      auto st = c.prepare("SELECT COUNT(*) FROM engineering_events");
      st.step();
      return st.integer(0);
    });
  }
};

// A key the redaction rules recognise.
const std::string kSecret = "sk-" + std::string(30, 'Q');

TEST(EngineeringEvents, RecordReturnsTheStoredRowInRecordOrder) {
  Store st;
  Json detail = {{"b", 1}, {"a", {1, 2}}};
  auto e = record(*st.db, std::string("obj"), std::string("task"), "settings.role_changed", "hello", detail);
  EXPECT_TRUE(std::regex_match(e.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << e.id;
  EXPECT_TRUE(std::regex_match(e.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << e.created_at;
  Json j = e.to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "objectiveId", "taskId", "kind", "summary", "detail", "createdAt"}));
  EXPECT_EQ(j["detail"].dump(), R"({"b":1,"a":[1,2]})");

  auto none = st.rec("k");
  EXPECT_TRUE(none.to_json()["objectiveId"].is_null());
  EXPECT_TRUE(none.to_json()["taskId"].is_null());
  EXPECT_EQ(st.all().back().to_json(), none.to_json());
  // The model column is never written.
  st.db->with([](db::Connection& c) {
    auto q = c.prepare("SELECT COUNT(*) FROM engineering_events WHERE model IS NOT NULL");
    q.step();
    EXPECT_EQ(q.integer(0), 0);
  });
}

TEST(EngineeringEvents, KindLimits) {
  Store st;
  EXPECT_EQ(st.rec(std::string(64, 'k')).kind.size(), 64u);
  EXPECT_EQ(test::error_of([&] { st.rec(std::string(65, 'k')); }), "Invalid event kind");
  EXPECT_EQ(test::error_of([&] { st.rec(""); }), "Invalid event kind");
  // 64 bytes, not characters: 33 two-byte letters are 66 bytes.
  std::string wide;
  for (int i = 0; i < 33; ++i) wide += "é";
  EXPECT_EQ(test::error_of([&] { st.rec(wide); }), "Invalid event kind");
  EXPECT_EQ(st.count(), 1);
}

TEST(EngineeringEvents, SummaryIsRedactedThenCutToTwoThousandCharacters) {
  Store st;
  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += "é";
  EXPECT_EQ(st.rec("k", long_text).summary, long_text.substr(0, 4000));  // 2,000 two-byte characters

  // A secret straddling the cut: cutting first would leave a short, unrecognisable
  // head of the key in the log.
  std::string summary = std::string(1989, 'a') + " " + kSecret + " " + std::string(3000, 'b');
  auto e = st.rec("k", summary);
  EXPECT_EQ(e.summary, std::string(1989, 'a') + " " + std::string(redact::kMarker).substr(0, 10));
  EXPECT_EQ(e.summary.find("sk-"), std::string::npos);

  auto short_secret = st.rec("k", "key " + kSecret + " used", {{"key", kSecret}});
  EXPECT_EQ(short_secret.summary, "key <REDACTED_PRESENT> used");
  EXPECT_EQ(short_secret.detail, Json({{"key", "<REDACTED_PRESENT>"}}));

  EXPECT_EQ(st.rec("k", "bad \xff byte").summary, "bad \xEF\xBF\xBD byte");
}

TEST(EngineeringEvents, DetailSizeLimit) {
  Store st;
  // A JSON string of n bytes is n + 2 bytes of compact text.
  Json at_limit = std::string(kMaxDetailBytes - 2, 'x');
  EXPECT_EQ(st.rec("k", "s", at_limit).detail, at_limit);

  Json over = std::string(kMaxDetailBytes - 1, 'x');
  auto e = st.rec("k", "s", over);
  ASSERT_TRUE(e.detail.is_object());
  ASSERT_EQ(e.detail.size(), 1u);
  // The cut keeps as much as fits: the stored object, escaping included, stays within
  // the limit ({"truncated":"\"xx…"} is 18 bytes besides the x's).
  EXPECT_EQ(e.detail["truncated"], "\"" + std::string(kMaxDetailBytes - 18, 'x'));
  EXPECT_EQ(st.stored_detail_of(e.id).size(), kMaxDetailBytes);

  // The cut counts characters of the redacted text, so a secret never survives it.
  Json big = {{"k", kSecret + " " + std::string(40000, 'y')}};
  auto b = st.rec("k", "s", big);
  std::string kept = b.detail["truncated"];
  EXPECT_EQ(kept.find("sk-"), std::string::npos);
  EXPECT_EQ(kept.rfind("{\"k\":\"<REDACTED_PRESENT> yyy", 0), 0u);
}

// Each string is redacted on its own: in the serialised text a line break is the two
// characters `\n` and a field ends in a quote, and a rule run there took the next line or
// the next field with the value.
TEST(EngineeringEvents, DetailIsRedactedStringByString) {
  Store st;
  struct Case {
    const char* what;
    Json detail;
    Json stored;
  };
  const std::vector<Case> cases{
      {"a quote inside the value", Json{{"line", "TOKEN=hunter2\" and more"}},
       Json{{"line", "TOKEN=<REDACTED_PRESENT>\" and more"}}},
      {"the next line", Json{{"diff", "+API_KEY=1\n+require('fs').rmSync('x')"}},
       Json{{"diff", "+API_KEY=<REDACTED_PRESENT>\n+require('fs').rmSync('x')"}}},
      {"the next field", Json{{"a", "set API_KEY="}, {"b", "value"}, {"c", 1}},
       Json{{"a", "set API_KEY="}, {"b", "value"}, {"c", 1}}},
      {"nested lists and member names", Json{{"TOKEN=abc", Json::array({kSecret, Json{{"k", kSecret}}, true})}},
       Json{{"TOKEN=<REDACTED_PRESENT>", Json::array({"<REDACTED_PRESENT>", Json{{"k", "<REDACTED_PRESENT>"}}, true})}}},
  };
  for (const auto& c : cases) {
    auto e = st.rec("k", "s", c.detail);
    EXPECT_EQ(e.detail, c.stored) << c.what;
    EXPECT_EQ(st.stored_detail_of(e.id), dump_compact(c.stored)) << c.what;
  }
}

// Wrapping escapes again and redaction can lengthen a string, so a detail within the limit
// can grow past it; the stored detail never does.
TEST(EngineeringEvents, WrappedDetailsStayWithinTheLimit) {
  Store st;
  std::string labelled;
  while (labelled.size() < kMaxDetailBytes * 3 / 4) labelled += "TOKEN=a ";
  ASSERT_LT(dump_compact(Json{{"line", labelled}}).size(), kMaxDetailBytes);
  auto grown = st.rec("k", "s", Json{{"line", labelled}});
  ASSERT_TRUE(grown.detail.contains("truncated")) << grown.detail.dump().substr(0, 200);
  const std::string kept = grown.detail["truncated"];
  EXPECT_EQ(kept.rfind("{\"line\":\"TOKEN=<REDACTED_PRESENT> TOKEN=<REDACTED_PRESENT> ", 0), 0u) << kept.substr(0, 80);
  EXPECT_EQ(kept.find("TOKEN=a "), std::string::npos);
  EXPECT_LE(st.stored_detail_of(grown.id).size(), kMaxDetailBytes);

  auto big = st.rec("k", "s", Json{{"q", std::string(kMaxDetailBytes, '"')}});
  EXPECT_TRUE(big.detail.contains("truncated"));
  EXPECT_LE(st.stored_detail_of(big.id).size(), kMaxDetailBytes);
  // Multi-byte characters are never split by the cut.
  std::string accents;
  for (int i = 0; i < 20000; ++i) accents += "\u00e9";
  auto wide = st.rec("k", "s", Json{{"q", accents}});
  EXPECT_LE(st.stored_detail_of(wide.id).size(), kMaxDetailBytes);
  EXPECT_TRUE(utf8::is_valid(st.stored_detail_of(wide.id)));
}

TEST(EngineeringEvents, StoredDetailThatIsNotJsonReadsAsNull) {
  Store st;
  st.db->with([](db::Connection& c) {
    c.exec("INSERT INTO engineering_events (id, kind, summary, detail) VALUES ('x', 'k', 's', '{broken')");
  });
  EXPECT_TRUE(st.all().back().detail.is_null());
}

TEST(EngineeringEvents, ListingLimitsAndOrder) {
  Store st;
  st.db->with_mut([](db::Connection& c) {
    for (int i = 0; i < 501; ++i)
      record_on(c, std::nullopt, std::nullopt, "k", std::to_string(i), Json::object());
  });
  auto one = st.all(std::nullopt, 0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].summary, "500");
  auto capped = st.all(std::nullopt, 10000);
  ASSERT_EQ(capped.size(), 500u);
  EXPECT_EQ(capped.front().summary, "1");
  EXPECT_EQ(capped.back().summary, "500");
  auto three = st.all(std::nullopt, 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].summary + three[1].summary + three[2].summary, "498499500");
}

TEST(EngineeringEvents, EqualTimesListInInsertionOrder) {
  Store st;
  st.db->with([](db::Connection& c) {
    // Ids sort the other way round, so only the row order can give this answer.
    for (const char* id : {"c", "b", "a"}) {
      c.prepare("INSERT INTO engineering_events (id, kind, summary, created_at) VALUES (?1, 'k', ?1, "
                "'2026-01-02T03:04:05.678Z')")
          .bind(1, id)
          .run();
    }
  });
  auto all = st.all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id + all[1].id + all[2].id, "cba");
}

TEST(EngineeringEvents, ObjectiveFilter) {
  Store st;
  st.rec("k", "one", Json::object(), "o1");
  st.rec("k", "empty", Json::object(), "");
  st.rec("k", "none");
  st.rec("k", "two", Json::object(), "o1");
  auto summaries = [](const std::vector<EngineeringEvent>& v) {
    std::string s;
    for (const auto& e : v) s += e.summary + ";";
    return s;
  };
  EXPECT_EQ(summaries(st.all("o1")), "one;two;");
  EXPECT_EQ(summaries(st.all("")), "empty;");
  EXPECT_EQ(summaries(st.all(std::nullopt)), "one;empty;none;two;");
  EXPECT_EQ(summaries(st.all("o2")), "");
}

TEST(EngineeringEvents, PoisonedStoreRefusesToRecord) {
  Store st;
  EXPECT_THROW(st.db->with([](db::Connection&) -> int { throw std::runtime_error("fault"); }), std::runtime_error);
  EXPECT_EQ(test::error_of([&] { st.rec("k"); }), "Engine database unavailable");
}

// Several writers on two stores (two connections) while a third connection holds
// write transactions: every attempt either returns a stored event or fails loudly.
TEST(EngineeringEvents, ConcurrentWritersLoseNothingSilently) {
  TempDir dir;
  auto a = db::EngineDb::open_in(dir.path());
  auto b = db::EngineDb::open_in(dir.path());
  constexpr int kThreads = 4, kEach = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> other_writes{0};
  std::thread other([&] {
    auto c = db::Connection::open(dir.path() / "sessions.sqlite3");
    while (!stop) {
      try {
        db::Transaction tx(c);
        auto n = c.prepare("SELECT COUNT(*) FROM engineering_events");
        n.step();
        c.prepare("INSERT OR REPLACE INTO engine_settings (key, value) VALUES ('probe', ?1)")
            .bind(1, std::to_string(n.integer(0)))
            .run();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        tx.commit();
        ++other_writes;
      } catch (const Error&) {
      }
      // SQLite's lock waiting is not fair: without a pause this loop could starve the
      // writers until their busy time-out runs out.
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::mutex mu;
  std::set<std::string> returned;
  std::vector<std::string> failures;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      db::EngineDb& store = (t % 2 == 0) ? *a : *b;
      for (int i = 0; i < kEach; ++i) {
        try {
          auto e = record(store, std::nullopt, std::nullopt, "test.concurrent", std::to_string(t), Json::object());
          std::lock_guard<std::mutex> lock(mu);
          returned.insert(e.id);
        } catch (const Error& e) {
          std::lock_guard<std::mutex> lock(mu);
          failures.push_back(e.what());
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  other.join();

  EXPECT_EQ(returned.size() + failures.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& f : failures) EXPECT_FALSE(f.empty());
  std::set<std::string> stored;
  a->with([&](db::Connection& c) {
    auto st = c.prepare("SELECT id FROM engineering_events");
    while (st.step()) stored.insert(st.text(0));
  });
  // Every returned event is stored, and nothing is stored that was reported as failed
  // (a failed insert stores nothing; a failed read-back is not expected here).
  EXPECT_EQ(stored, returned);
  EXPECT_GT(other_writes.load(), 0);
  EXPECT_FALSE(a->poisoned());
  EXPECT_FALSE(b->poisoned());
}

}  // namespace
}  // namespace bv::events

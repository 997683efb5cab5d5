#include "store/netlog.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "ipc/dispatcher.hpp"
#include "store/db.hpp"
#include "support/test_support.hpp"

namespace bv::netlog {
namespace {

using namespace std::chrono_literals;

url::Url parse(const std::string& text) {
  auto u = url::parse(text);
  if (!u) throw std::runtime_error("bad test URL " + text);
  return *u;
}

TEST(NetLog, EntryKeepsOnlyTheDestinationAndLabelsThePurpose) {
  struct Case {
    std::string url, destination, host;
  } cases[] = {
      {"https://user:secret@Example.COM:8443/a/b?token=abc#frag", "https://example.com:8443/a/b", "example.com"},
      {"http://:pw@[::1]:80/x?y", "http://[::1]/x", "[::1]"},
      {"https://api.search.brave.com/res/v1/web/search?q=secret+words", "https://api.search.brave.com/res/v1/web/search",
       "api.search.brave.com"},
      {"https://h.example/" + std::string(400, 'p'), "https://h.example/" + std::string(282, 'p'), "h.example"},
  };
  for (const auto& c : cases) {
    auto e = make_entry("GET", parse(c.url), 200, 1500ms + 999us, kWebSearch);
    EXPECT_EQ(e.destination, c.destination) << c.url;
    EXPECT_EQ(e.host, c.host) << c.url;
    EXPECT_EQ(e.duration_ms, 1500u);
    EXPECT_EQ(e.purpose, "web search (Brave)");
  }
  EXPECT_EQ(make_entry("GET", parse("https://x.example"), std::nullopt, -5ms, "f").duration_ms, 0u);

  auto u = parse("https://x.example/");
  auto label = agent_label("web_fetch", std::string(130, 'e') + "\xC3\xA9");
  EXPECT_EQ(label, "agent web_fetch: " + std::string(120, 'e'));
  with_purpose(label, [&] {
    EXPECT_EQ(make_entry("GET", u, 200, 0ms, kWebRequest).purpose, label);
    with_purpose("inner", [&] { EXPECT_EQ(make_entry("GET", u, 200, 0ms, kWebRequest).purpose, "inner"); });
    EXPECT_EQ(make_entry("GET", u, 200, 0ms, kWebRequest).purpose, label);
  });
  EXPECT_THROW(with_purpose("x", []() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(make_entry("GET", u, 200, 0ms, kWebRequest).purpose, "web request");
  EXPECT_EQ(with_purpose("y", [] { return 7; }), 7);

}

class NetLogStore : public ::testing::Test {
protected:
  void SetUp() override { engine_ = std::shared_ptr<db::EngineDb>(db::EngineDb::open(tmp_ / "sessions.sqlite3")); }
  std::vector<LoggedRequest> listed(std::uint32_t limit) {
    return engine_->with([&](db::Connection& c) { return list(c, limit); });
  }
  // Rows as another writer (or an older version) may have left them: (created_at, detail).
  void insert_raw(const std::vector<std::pair<std::string, std::string>>& rows) {
    engine_->with_mut([&](db::Connection& c) {
      for (const auto& [at, detail] : rows)
        c.prepare("INSERT INTO engineering_events (id, kind, summary, detail, created_at) "
                  "VALUES (lower(hex(randomblob(16))), 'network.request', 's', ?1, ?2)")
            .bind(1, detail)
            .bind(2, at)
            .run();
    });
  }

  test::TempDir tmp_;
  std::shared_ptr<db::EngineDb> engine_;
};

TEST_F(NetLogStore, RecordsThroughTheSlotOnlyOnceItIsSet) {
  AppSlot slot;
  auto u = parse("https://user:pw@example.com/p?q#f");
  record(slot, "GET", u, 200, 12ms, kWebRequest);  // before start-up: dropped
  EXPECT_TRUE(listed(10).empty());

  ASSERT_TRUE(slot.set(engine_));
  auto other = std::shared_ptr<db::EngineDb>(db::EngineDb::open(tmp_ / "other.sqlite3"));
  EXPECT_FALSE(slot.set(other));  // the first value stays

  record(slot, "GET", u, 200, 12ms, kWebRequest);
  with_purpose("vercel deploy abc", [&] { record(slot, "POST", u, std::nullopt, 3s, kVercelDeploy); });

  auto rows = listed(10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(to_json(rows[1]).dump(),
            R"({"at":")" + rows[1].at +
                R"(","method":"GET","destination":"https://example.com/p","host":"example.com","purpose":"web request","status":200,"durationMs":12})");
  EXPECT_EQ(rows[0].purpose, "vercel deploy abc");
  EXPECT_FALSE(rows[0].status);
  EXPECT_EQ(rows[0].duration_ms, 3000u);
  EXPECT_EQ(rows[0].at.size(), 24u);  // 2026-01-02T03:04:05.678Z

  auto summaries = engine_->with([](db::Connection& c) {
    std::vector<std::string> out;
    auto st = c.prepare("SELECT summary FROM engineering_events ORDER BY rowid");
    while (st.step()) out.push_back(st.text(0));
    return out;
  });
  EXPECT_EQ(summaries, (std::vector<std::string>{"GET https://example.com/p \xE2\x86\x92 200",
                                                 "POST https://example.com/p \xE2\x86\x92 no response"}));

  // A failing event log never reaches the caller.
  AppSlot broken;
  broken.set(other);
  other->with([](db::Connection& c) { c.exec("DROP TABLE engineering_events;"); });
  EXPECT_NO_THROW(record(broken, "GET", u, 200, 1ms, kWebRequest));
}

TEST_F(NetLogStore, ListingClampsAndToleratesMalformedDetails) {
  std::vector<std::pair<std::string, std::string>> rows_in;
  for (int i = 0; i < 1005; ++i)
    rows_in.emplace_back("2026-01-01T00:00:00.000Z", R"({"method":"GET","status":)" + std::to_string(200 + i % 3) + "}");
  rows_in.emplace_back("2026-02-01T00:00:00.000Z", "not json");
  rows_in.emplace_back("2026-01-15T00:00:00.000Z", R"({"method":5,"status":-1,"durationMs":2.5,"host":"h"})");
  rows_in.emplace_back("2026-01-16T00:00:00.000Z", R"({"status":70000,"durationMs":18446744073709551615})");
  insert_raw(rows_in);

  EXPECT_EQ(listed(0).size(), 1u);
  EXPECT_EQ(listed(5000).size(), 1000u);
  auto rows = listed(4);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(to_json(rows[0]).dump(),
            R"({"at":"2026-02-01T00:00:00.000Z","method":"","destination":"","host":"","purpose":"","status":null,"durationMs":0})");
  EXPECT_FALSE(rows[1].status);
  EXPECT_EQ(rows[1].duration_ms, 18446744073709551615u);
  EXPECT_EQ(rows[2].method, "");
  EXPECT_EQ(rows[2].host, "h");
  EXPECT_FALSE(rows[2].status);
  EXPECT_EQ(rows[2].duration_ms, 0u);
  // Equal times: the later insert first.
  EXPECT_EQ(rows[3].status, 200 + 1004 % 3);

  ipc::Dispatcher d;
  register_commands(d, *engine_);
  d.open();
  auto r = d.call_and_wait("network_activity", Json::object());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.size(), 200u);
  r = d.call_and_wait("network_activity", {{"limit", 3}});
  EXPECT_EQ(r.value.size(), 3u);
}

}  // namespace
}  // namespace bv::netlog

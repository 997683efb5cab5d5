// Site approvals on a real database file: who is asked, what each answer stores and logs,
// and what happens to a request whose waiter gives up or is stopped.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/cancel.hpp"
#include "core/utf8.hpp"
#include "exec/grants.hpp"
#include "fakes/fake_channel.hpp"
#include "fakes/fake_panel_host.hpp"
#include "store/db.hpp"
#include "store/history.hpp"
#include "support/core_waits.hpp"
#include "support/test_support.hpp"
#include "web/browser/browser.hpp"

namespace browser = bv::browser;
namespace db = bv::db;
using bv::Json;
using bv::test::error_of;
using namespace std::chrono_literals;

namespace {

// Each test gets one database file, opened for grants through engine_ and for the permission log
// through log_. A BrowserState keeps its session answers and pending requests to itself, while
// grants, log and event sink are shared, so a second state from make_state stands for the program
// after a restart.
class SiteApprovals : public ::testing::Test {
protected:
  void SetUp() override {
    file_ = dir_.path() / "data" / "sessions.sqlite3";
    engine_ = std::shared_ptr<db::EngineDb>(db::EngineDb::open(file_));
    log_ = std::shared_ptr<bv::history::SessionStore>(bv::history::SessionStore::open(file_));
    state_ = make_state(5s);
  }

  // The callbacks hold shared copies of the sink, the engine and the log, so a state keeps what it
  // needs alive. The stores must therefore be open before this runs, or the copies would be null.
  std::unique_ptr<browser::BrowserState> make_state(std::chrono::milliseconds wait) {
    browser::BrowserDeps deps;
    deps.emit = [sink = sink_](std::string_view event, const Json& payload) { sink->emit(event, payload); };
    deps.engine = [engine = engine_] { return engine.get(); };
    deps.log_permission = [log = log_](const std::string& id, const std::string& kind, const std::string& decision,
                                       const std::string& target, const std::string& detail) {
      log->log_permission(id, kind, decision, target, detail);
    };
    deps.approval_wait = wait;
    return std::make_unique<browser::BrowserState>(deps);
  }

  static bv::url::Url at(const std::string& address) { return *bv::url::parse(address); }

  // Starts the gate on its own thread and waits until its request is pending.
  std::future<std::string> ask(browser::BrowserState& state, const std::string& address,
                               const std::string& action = "read", const std::string& detail = "",
                               const bv::CancelToken* cancel = nullptr) {
    // Counts are taken before the thread starts because the sink is shared and may already hold
    // events of another state; the wait below looks for growth, not for a first entry.
    const std::size_t before = state.pending_approvals().size();
    const std::size_t events_before = sink_->events().size();
    // The strings are copied since the parameters end with this call, but state and cancel are
    // not: both must outlive the future. A future from std::async blocks in its destructor, so an
    // unanswered request holds the test until its wait runs out.
    auto f = std::async(std::launch::async, [&state, address, action, detail, cancel] {
      return error_of([&] { state.ensure_site_allowed(at(address), action, detail, cancel); });
    });
    // The request is listed first and announced just after; wait for both (a loaded machine
    // may take seconds).
    for (int i = 0; i < 2000 && f.wait_for(5ms) != std::future_status::ready &&
                    (state.pending_approvals().size() <= before || sink_->events().size() <= events_before);
         ++i) {
    }
    // Reached after at most 2000 polls of 5 ms, about ten seconds, or sooner if the gate returned
    // without asking. Neither case is reported here; callers find out from the pending list.
    return f;
  }
  std::string only_pending_id(browser::BrowserState& state) {
    auto p = state.pending_approvals();
    EXPECT_EQ(p.size(), 1u);
    return p.empty() ? std::string() : p.front().id;
  }
  std::vector<bv::history::PermissionEvent> log_entries() { return log_->list_permissions(); }
  // Reads the stored grants directly, not through a BrowserState, so a session-only approval
  // cannot pass for a lasting one. Scope, capability and subject must all match.
  bool site_grant_exists(const std::string& origin) {
    return engine_->with([&](db::Connection& c) {
      for (const auto& g : bv::policy::list_grants(c))
        if (g.scope == "site" && g.capability == "browser" && g.subject == origin) return true;
      return false;
    });
  }

  // Members are destroyed in reverse order: state_ first, then the stores, and the folder with the
  // database file last.
  bv::test::TempDir dir_;
  std::filesystem::path file_;
  std::shared_ptr<db::EngineDb> engine_;
  std::shared_ptr<bv::history::SessionStore> log_;
  std::shared_ptr<bv::test::RecordingEventSink> sink_ = std::make_shared<bv::test::RecordingEventSink>();
  std::unique_ptr<browser::BrowserState> state_;
};

}  // namespace

TEST_F(SiteApprovals, LoopbackAndAboutAskNothing) {
  for (const char* a : {"http://localhost:5173/", "http://app.localhost/", "http://127.0.0.1:3000/",
                        "http://127.8.9.10/", "http://[::1]:8080/", "about:blank"})
    EXPECT_EQ(error_of([&] { state_->ensure_site_allowed(at(a), "click", "e1"); }), "<no error>") << a;
  EXPECT_TRUE(state_->pending_approvals().empty());
  EXPECT_TRUE(sink_->events().empty());
  // A name that only begins with 127. is a public site and asks.
  auto f = ask(*state_, "http://127.evil.test/");
  EXPECT_EQ(state_->pending_approvals().at(0).origin, "http://127.evil.test");
  state_->decide_site(only_pending_id(*state_), browser::SiteDecision::Denied);
  EXPECT_EQ(f.get(), "The user did not allow the agent to use http://127.evil.test");
}

TEST_F(SiteApprovals, OnceHoldsUntilQuitForThatOriginOnly) {
  auto f = ask(*state_, "https://example.org/a", "read");
  auto events = sink_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "browser://site-approval");
  const Json& request = events[0].second;
  EXPECT_EQ(request["origin"], "https://example.org");
  EXPECT_EQ(request["action"], "read");
  EXPECT_EQ(request["detail"], "");
  // Sorted keys would put "action" first, so this shows that the payload is not in alphabetical
  // order.
  EXPECT_EQ(std::string(request.begin().key()), "id");
  state_->decide_site(request["id"], browser::SiteDecision::ApprovedOnce);
  EXPECT_EQ(f.get(), "<no error>");
  EXPECT_TRUE(state_->pending_approvals().empty());

  // The same origin again asks nothing; another port of the same host is another origin.
  EXPECT_EQ(error_of([&] { state_->ensure_site_allowed(at("https://example.org/other"), "click", "e2"); }),
            "<no error>");
  EXPECT_TRUE(state_->session_allows("https://example.org"));
  auto g = ask(*state_, "https://example.org:8443/");
  EXPECT_EQ(state_->pending_approvals().at(0).origin, "https://example.org:8443");
  state_->decide_site(only_pending_id(*state_), browser::SiteDecision::Denied);
  EXPECT_EQ(g.get(), "The user did not allow the agent to use https://example.org:8443");

  // "once" is this process run's: a new state on the same file asks again, and nothing was granted.
  EXPECT_FALSE(site_grant_exists("https://example.org"));
  auto fresh = make_state(5s);
  auto h = ask(*fresh, "https://example.org/");
  EXPECT_EQ(fresh->pending_approvals().size(), 1u);
  fresh->decide_site(only_pending_id(*fresh), browser::SiteDecision::Denied);
  h.get();

  auto log = log_entries();
  ASSERT_EQ(log.size(), 3u);
  // Three entries for four checks: the silent repeat for the approved origin logs nothing. A
  // multiset ignores the order of the rows yet still counts both refusals.
  std::multiset<std::string> words;
  for (const auto& e : log) {
    EXPECT_EQ(e.kind, "browser_site");
    EXPECT_EQ(e.detail, "");
    words.insert(e.decision);
  }
  EXPECT_EQ(words, (std::multiset<std::string>{"approved_once", "denied", "denied"}));
}

TEST_F(SiteApprovals, AlwaysSurvivesANewStateAndRevokingAsksAgain) {
  auto f = ask(*state_, "https://docs.example.org/x", "screenshot");
  const std::string id = only_pending_id(*state_);
  state_->decide_site(id, browser::SiteDecision::ApprovedAlways);
  EXPECT_EQ(f.get(), "<no error>");
  EXPECT_TRUE(site_grant_exists("https://docs.example.org"));
  auto log = log_entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].proposal_id, id);
  EXPECT_EQ(log[0].decision, "approved_always");
  EXPECT_EQ(log[0].target, "https://docs.example.org");

  // This state has no session answers, so passing without a question can only come from the stored
  // grant, which covers the origin and not just the first path.
  auto restarted = make_state(5s);
  EXPECT_EQ(error_of([&] { restarted->ensure_site_allowed(at("https://docs.example.org/y"), "read", ""); }),
            "<no error>");
  EXPECT_TRUE(restarted->pending_approvals().empty());

  // The grant is revoked under a running state that has just used it. That state asks again below,
  // so it must not rely on a remembered copy of the grant.
  engine_->with([](db::Connection& c) { bv::policy::revoke_all_grants(c); });
  auto g = ask(*restarted, "https://docs.example.org/y");
  EXPECT_EQ(restarted->pending_approvals().size(), 1u);
  restarted->decide_site(only_pending_id(*restarted), browser::SiteDecision::Denied);
  g.get();
}

TEST_F(SiteApprovals, DenyStoresOnlyTheLogEntry) {
  auto f = ask(*state_, "https://example.org/");
  state_->decide_site(only_pending_id(*state_), browser::SiteDecision::Denied);
  EXPECT_EQ(f.get(), "The user did not allow the agent to use https://example.org");
  EXPECT_FALSE(state_->session_allows("https://example.org"));
  EXPECT_FALSE(site_grant_exists("https://example.org"));
  ASSERT_EQ(log_entries().size(), 1u);
  EXPECT_EQ(log_entries()[0].decision, "denied");
}

TEST_F(SiteApprovals, ShortTimeOutRemovesTheRequest) {
  // The gate runs on the test thread, as nobody is going to answer. A time-out is not a decision:
  // the request disappears and no log entry is written, unlike a denial.
  auto quick = make_state(150ms);
  EXPECT_EQ(error_of([&] { quick->ensure_site_allowed(at("https://example.org/"), "read", ""); }),
            "No answer to the site approval for https://example.org; the agent did not use it");
  EXPECT_TRUE(quick->pending_approvals().empty());
  EXPECT_TRUE(log_entries().empty());
}

TEST_F(SiteApprovals, StoppedWaiterLeavesTheRequestAndALaterAnswerStillRecords) {
  // Declared before f so that it is destroyed after it: the gate thread holds a pointer to this
  // token.
  bv::CancelToken stop;
  auto f = ask(*state_, "https://example.org/", "read", "", &stop);
  const std::string id = only_pending_id(*state_);
  // The clock starts before cancel(), and the limit of 1 s lies far below the 5 s approval wait,
  // so a waiter that notices the stop only when its time is up would fail.
  bv::test::OwnClock own;
  stop.cancel();
  EXPECT_EQ(f.get(), "Stopped while waiting for the site approval");
  EXPECT_LT(own.elapsed(), 1s) << own.describe();
  // Unlike a time-out, a stop leaves the request open, so the later answer below is still stored
  // and logged without a waiter.
  ASSERT_EQ(state_->pending_approvals().size(), 1u);

  state_->decide_site(id, browser::SiteDecision::ApprovedAlways);
  EXPECT_TRUE(state_->pending_approvals().empty());
  EXPECT_TRUE(site_grant_exists("https://example.org"));
  ASSERT_EQ(log_entries().size(), 1u);
  EXPECT_EQ(log_entries()[0].decision, "approved_always");
}

TEST_F(SiteApprovals, SecondAnswerAndUnknownDecisionChangeNothing) {
  auto f = ask(*state_, "https://example.org/");
  const std::string id = only_pending_id(*state_);
  // approved_once is the word written to the log, not one accepted as an answer; the accepted form
  // is once. Matching is exact, so a capital letter or an empty word is refused as well.
  EXPECT_EQ(error_of([] { browser::parse_site_decision("approved_once"); }), "Unknown site decision");
  for (const char* word : {"Once", "allow", ""})
    EXPECT_EQ(error_of([&] { browser::parse_site_decision(word); }), "Unknown site decision");
  EXPECT_EQ(state_->pending_approvals().size(), 1u);
  state_->decide_site(id, browser::SiteDecision::ApprovedOnce);
  EXPECT_EQ(f.get(), "<no error>");
  // The first answer takes the request off the list, so the late denial fails like an unknown id
  // and neither undoes the session approval nor adds a second log row.
  EXPECT_EQ(error_of([&] { state_->decide_site(id, browser::SiteDecision::Denied); }),
            "This site approval is no longer pending");
  EXPECT_EQ(error_of([&] { state_->decide_site("never-existed", browser::SiteDecision::Denied); }),
            "This site approval is no longer pending");
  EXPECT_TRUE(state_->session_allows("https://example.org"));
  EXPECT_EQ(log_entries().size(), 1u);
}

TEST_F(SiteApprovals, LongDetailIsCutAndRedacted) {
  const std::string token = "ghp_" + std::string(36, 'A');
  // The text is 461 characters long: 20 before the token, 40 for the token, one space and 400
  // fillers, so it needs both the redaction and the cut to 300.
  const std::string detail = "input[name=q] token=" + token + " " + std::string(400, 'x');
  auto f = ask(*state_, "https://example.org/", "type", detail);
  auto request = state_->pending_approvals().at(0);
  EXPECT_EQ(request.action, "type");
  EXPECT_EQ(request.detail.find(token), std::string::npos);
  EXPECT_NE(request.detail.find("<REDACTED_PRESENT>"), std::string::npos);
  EXPECT_LE(bv::utf8::char_count(request.detail), 300u);
  EXPECT_EQ(request.detail.rfind("input[name=q] ", 0), 0u);
  state_->decide_site(request.id, browser::SiteDecision::Denied);
  f.get();
}

TEST_F(SiteApprovals, AlwaysWithoutADatabaseFailsAndTheWaiterIsRefused) {
  browser::BrowserDeps deps;
  deps.engine = [] { return static_cast<db::EngineDb*>(nullptr); };
  // The database callback is set but yields null. No emit callback is set, so ask sees no event
  // and polls its full ten seconds; the default wait of 300 s keeps the request pending past that.
  browser::BrowserState no_db(deps);
  auto f = ask(no_db, "https://example.org/");
  // The failure goes two ways: whoever answers gets the database error, and the waiter is refused.
  // An approval that could not be stored must not let the agent through.
  EXPECT_EQ(error_of([&] { no_db.decide_site(only_pending_id(no_db), browser::SiteDecision::ApprovedAlways); }),
            "Engine database unavailable");
  EXPECT_EQ(f.get(), "The user did not allow the agent to use https://example.org");
}

TEST(SiteApprovalDefaults, WaitsAreTheProductValues) {
  browser::BrowserDeps deps;
  EXPECT_EQ(deps.approval_wait, std::chrono::seconds(300));
  EXPECT_EQ(deps.snapshot_wait, std::chrono::seconds(10));
}

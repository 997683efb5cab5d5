// The panel's record and operations against an in-process host, and the panel
// commands through the dispatcher.
#include <gtest/gtest.h>

#include "fakes/fake_channel.hpp"
#include "fakes/fake_panel_host.hpp"
#include "ipc/dispatcher.hpp"
#include "support/test_support.hpp"
#include "web/browser/browser.hpp"

namespace browser = bv::browser;
using bv::Json;
using bv::panel_host::Rect;
using bv::test::error_of;

namespace {

// Tests drive a BrowserState through its operations and watch the calls and rectangle recorded by
// host_, the events in sink_ and the returned status. Through host_->events() a test also plays
// the page's part by reporting loads, titles and navigations.
class BrowserPanel : public ::testing::Test {
protected:
  BrowserPanel() {
    browser::BrowserDeps deps;
    // Capturing this works because sink_ is declared before state_ and so outlives it; keep that
    // order.
    deps.emit = [this](std::string_view event, const Json& payload) { sink_->emit(event, payload); };
    state_ = std::make_unique<browser::BrowserState>(deps);
    host_->view_size = std::make_pair(1000.0, 700.0);
    state_->attach(host_);
  }
  std::size_t state_events() const {
    std::size_t n = 0;
    for (const auto& [name, payload] : sink_->events()) n += name == "browser://state";
    return n;
  }

  std::shared_ptr<bv::test::RecordingEventSink> sink_ = std::make_shared<bv::test::RecordingEventSink>();
  std::shared_ptr<bv::test::FakePanelHost> host_ = std::make_shared<bv::test::FakePanelHost>();
  std::unique_ptr<browser::BrowserState> state_;
};

}  // namespace

TEST_F(BrowserPanel, OpenWithoutAddressShowsBlankPageAtDefaultRectangle) {
  auto s = state_->open(std::string("   "), std::nullopt);
  EXPECT_TRUE(s.open && s.visible && s.loading);
  EXPECT_EQ(s.url, "about:blank");
  EXPECT_EQ(host_->spec().uri, "about:blank");
  EXPECT_EQ(host_->spec().user_agent, browser::kUserAgent);
  // Of a view 1000 wide and 700 high the panel takes the right 42 %, 420, which puts its left edge
  // at 580; below the band of 88 remain 612.
  EXPECT_EQ(host_->rect(), (Rect{580, 88, 420, 612}));
  EXPECT_EQ(s.to_json().dump(),
            R"({"open":true,"visible":true,"url":"about:blank","title":"","loading":true,"canScreenshot":true})");
  // A second open without an address only re-places and shows the panel.
  state_->set_visible(false);
  state_->open(std::nullopt, browser::Bounds{1, 2, 300, 400});
  auto calls = host_->calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.rfind("navigate", 0) == 0; }), 0);
  EXPECT_TRUE(host_->shown());
  EXPECT_EQ(host_->rect(), (Rect{1, 2, 300, 400}));
}

TEST_F(BrowserPanel, BoundsSetBeforeOpenSurviveAClose) {
  // Bounds given while no panel exists are put through the rule and kept: -5.4 becomes 0, 12.5
  // becomes 13, 20000 is capped at 10000 and 300.5 becomes 301.
  state_->set_bounds(browser::Bounds{-5.4, 12.5, 20000, 300.5});
  state_->open(std::string("localhost:5173"), std::nullopt);
  EXPECT_EQ(host_->rect(), (Rect{0, 13, 10000, 301}));
  EXPECT_EQ(host_->spec().uri, "http://localhost:5173/");
  state_->close();
  // Without the kept bounds, this reopening would use the default rectangle, as no new one is
  // passed.
  state_->open(std::nullopt, std::nullopt);
  EXPECT_EQ(host_->rect(), (Rect{0, 13, 10000, 301}));
}

TEST_F(BrowserPanel, ClosedPanelStaysInvisible) {
  // Asking for visibility does not create a panel, neither before the first open nor after a
  // close; the call succeeds and reports that nothing is shown.
  EXPECT_FALSE(state_->set_visible(true).visible);
  state_->open(std::nullopt, std::nullopt);
  state_->close();
  auto s = state_->set_visible(true);
  EXPECT_FALSE(s.visible);
  EXPECT_FALSE(s.open);
  EXPECT_EQ(s.url, "");
}

TEST_F(BrowserPanel, GenerationCountsLoadsAndRestartsAfterReopening) {
  state_->open(std::string("http://127.0.0.1:9/"), std::nullopt);
  host_->page_loads("http://127.0.0.1:9/");
  host_->events().title("Home");
  // page_loads reports a start and a finish, and each one advances the number, hence 2. The title
  // does not change it, while close() puts it back to 0.
  EXPECT_EQ(state_->generation(), 2u);
  EXPECT_EQ(state_->status().title, "Home");
  EXPECT_FALSE(state_->status().loading);
  state_->close();
  EXPECT_EQ(state_->generation(), 0u);
  EXPECT_EQ(state_->status().title, "");

  state_->open(std::nullopt, std::nullopt);
  auto events = host_->events();
  // The flag tells whether the load has finished: false counts as one step and leaves loading set,
  // true counts as the second.
  events.load("about:blank", false);
  EXPECT_EQ(state_->generation(), 1u);
  EXPECT_TRUE(state_->status().loading);
  events.load("about:blank", true);
  EXPECT_EQ(state_->generation(), 2u);
}

// The numbers beside the calls are the running total of state events. Placing the panel and
// history actions add none, and a page load adds two, for its start and its finish.
TEST_F(BrowserPanel, EventsFollowTheOperationsThatEmit) {
  state_->open(std::nullopt, std::nullopt);  // 1
  state_->set_bounds(browser::Bounds{0, 0, 10, 10});
  state_->history("reload");
  EXPECT_EQ(state_events(), 1u);
  host_->page_loads("about:blank");  // 2, 3
  host_->events().title("t");      // 4
  state_->set_visible(false);      // 5
  state_->close();                 // 6
  EXPECT_EQ(state_events(), 6u);
}

TEST_F(BrowserPanel, HistoryActions) {
  // The open panel is checked before the action word, so even a word that does not exist gets the
  // sentence about the closed panel.
  EXPECT_EQ(error_of([&] { state_->history("sideways"); }), "The browser panel is not open");
  EXPECT_EQ(error_of([&] { state_->history("back"); }), "The browser panel is not open");
  state_->open(std::nullopt, std::nullopt);
  for (const char* a : {"back", "forward", "stop", "reload"}) state_->history(a);
  EXPECT_EQ(error_of([&] { state_->history("Back"); }), "Unknown browser action");
  auto calls = host_->calls();
  // Looks at the last four calls only, leaving out those made by open(). With reload as the last
  // one, the refused Back cannot have reached the host.
  std::vector<std::string> tail(calls.end() - 4, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"go_back", "go_forward", "stop_loading", "reload"}));
}

TEST_F(BrowserPanel, BadInputChangesNothing) {
  state_->open(std::string("example.org"), browser::Bounds{1, 1, 100, 100});
  // Status and number of host calls are noted here; each refusal below must leave both as they
  // are.
  const auto before = state_->status().to_json();
  const auto calls = host_->calls().size();
  EXPECT_EQ(error_of([&] { state_->open(std::string("file:///etc/passwd"), std::nullopt); }),
            "The built-in browser only opens web pages (http/https), not file:");
  EXPECT_EQ(error_of([&] { state_->open(std::string("bvz://localhost/index.html"), std::nullopt); }),
            "The built-in browser only opens web pages (http/https), not bvz:");
  // The address is good and only the bounds are bad. Both must be checked before either is used,
  // or the panel would navigate and then report an error.
  EXPECT_EQ(error_of([&] { state_->open(std::string("example.org"), browser::Bounds{NAN, 1, 100, 100}); }),
            "Invalid browser panel bounds");
  EXPECT_EQ(error_of([&] { state_->set_bounds(browser::Bounds{0, 0, 0.4, 100}); }), "Invalid browser panel bounds");
  EXPECT_EQ(state_->status().to_json(), before);
  EXPECT_EQ(host_->calls().size(), calls);
  EXPECT_EQ(host_->rect(), (Rect{1, 1, 100, 100}));
}

TEST_F(BrowserPanel, HostFailuresAndMissingWindow) {
  browser::BrowserState detached;
  EXPECT_EQ(error_of([&] { detached.open(std::nullopt, std::nullopt); }), "Main window is not available");
  host_->fail_create = "the view refused";
  EXPECT_EQ(error_of([&] { state_->open(std::nullopt, std::nullopt); }),
            "Could not open the browser panel: the view refused");
  // A failed creation must leave the panel closed. current_url() words its refusal for the agent,
  // naming the tool to call first.
  EXPECT_FALSE(state_->status().open);
  EXPECT_EQ(error_of([&] { state_->current_url(); }), "The browser panel is not open; use browser_open first");
}

TEST_F(BrowserPanel, NavigationAndNewWindowHandlers) {
  state_->open(std::nullopt, std::nullopt);
  auto e = host_->events();
  EXPECT_TRUE(e.allow_navigation("https://example.org/"));
  EXPECT_TRUE(e.allow_navigation("about:blank"));
  EXPECT_FALSE(e.allow_navigation("mailto:a@example.org"));
  EXPECT_FALSE(e.allow_navigation("bvz://localhost/index.html"));
  EXPECT_FALSE(e.allow_navigation("not a url"));
  EXPECT_TRUE(e.new_window("https://example.org/tab"));
  // data: is refused for a new window although navigation_allowed accepts it within the panel.
  EXPECT_FALSE(e.new_window("data:text/html,x"));
  EXPECT_FALSE(e.new_window("file:///etc/passwd"));
}

TEST_F(BrowserPanel, CommandsThroughTheDispatcher) {
  bv::ipc::Dispatcher d;
  browser::register_commands(d, *state_);
  d.open();
  // The rectangle as an array of four numbers, the same as the object form.
  auto r = d.call_and_wait("browser_set_bounds", {{"bounds", Json::array({-5.4, 12.5, 20000, 300.5})}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  // No bounds are passed, so the panel opens in the rectangle stored by the call before.
  r = d.call_and_wait("browser_open", {{"url", "localhost:3000"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["url"], "http://localhost:3000/");
  EXPECT_EQ(host_->rect(), (Rect{0, 13, 10000, 301}));
  r = d.call_and_wait("browser_open", {{"bounds", {{"x", 2}, {"y", 3}, {"width", 40.5}, {"height", 50}}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(host_->rect(), (Rect{2, 3, 41, 50}));

  struct Refusal {
    std::string command;
    Json args;
    std::string sentence;
  };
  // once passes the word check and fails later on the unknown id, whereas approved_once fails on
  // the word itself; the two sentences show which step refused.
  const std::vector<Refusal> refusals = {
      {"browser_set_bounds", {{"bounds", Json::array({1, 2, 3})}}, "Invalid browser panel bounds"},
      {"browser_set_bounds", {{"bounds", {{"x", 1}, {"y", 1}, {"width", 0}, {"height", 5}}}},
       "Invalid browser panel bounds"},
      {"browser_history", {{"action", "up"}}, "Unknown browser action"},
      {"browser_site_decision", {{"id", "x"}, {"decision", "approved_once"}}, "Unknown site decision"},
      {"browser_site_decision", {{"id", "x"}, {"decision", "once"}}, "This site approval is no longer pending"},
      {"browser_open", {{"url", "file:///tmp/x"}}, "The built-in browser only opens web pages (http/https), not file:"},
  };
  for (const auto& c : refusals) {
    r = d.call_and_wait(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.error, c.sentence) << c.command << " " << c.args.dump();
  }
  // Still the rectangle from before the table, so no refused command moved the panel.
  EXPECT_EQ(host_->rect(), (Rect{2, 3, 41, 50}));

  // The answer is a pair: the panel's status, then the list of pending site approvals, empty here.
  r = d.call_and_wait("browser_status", Json::object());
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(r.value.is_array());
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0]["url"], "http://localhost:3000/");
  EXPECT_EQ(r.value[1], Json::array());
  r = d.call_and_wait("browser_set_visible", {{"visible", false}});
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.value["visible"]);
  r = d.call_and_wait("browser_close", Json::object());
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.value["open"]);
}

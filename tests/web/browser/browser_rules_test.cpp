/*
 * Checks the plain rules behind the browser panel through direct calls, with no panel, host or
 * database: how typed text becomes an address or a refusal, which hosts count as loopback, where a
 * page may navigate, how an origin is written and how a requested rectangle is corrected. Tables
 * pair inputs with exact results, and neighbouring rows often differ in one detail to mark the
 * edge of a rule. Refusals are compared by their sentence, so a changed wording breaks these
 * tests.
 */
#include "web/browser/browser_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/test_support.hpp"

namespace browser = bv::browser;
using bv::test::error_of;

namespace {

std::string normalized(const std::string& text) { return browser::normalize_url(text).href(); }

std::string search(const std::string& encoded) { return "https://duckduckgo.com/?q=" + encoded; }

}  // namespace

TEST(BrowserAddress, TypedTextBecomesTheRightAddress) {
  struct Case {
    std::string typed;
    std::string address;
  };
  const std::vector<Case> cases = {
      {"localhost:5173", "http://localhost:5173/"},
      {"  example.org  ", "https://example.org/"},
      {"127.0.0.1:3000/app", "http://127.0.0.1:3000/app"},
      {"[::1]:8080", "http://[::1]:8080/"},
      {"localhost", "http://localhost/"},
      {"foo.localhost:3000", "http://foo.localhost:3000/"},
      {"127.1:8000", "http://127.0.0.1:8000/"},
      // Only an IPv4 address in 127.0.0.0/8 is loopback; a name that begins so is a site.
      {"127.evil.test:3000", "https://127.evil.test:3000/"},
      {"https://example.org/a?b#c", "https://example.org/a?b#c"},
      {"HTTP://Example.ORG", "http://example.org/"},
      {"about:blank", "about:blank"},
      {"react hooks", search("react+hooks")},
      {"intranet", search("intranet")},
      {"example", search("example")},
      {"what is a&b?", search("what+is+a%26b%3F")},
      {"/path/only", search("%2Fpath%2Fonly")},
  };
  for (const auto& c : cases) EXPECT_EQ(normalized(c.typed), c.address) << c.typed;
}

TEST(BrowserAddress, RefusedTextNamesItsReason) {
  struct Case {
    std::string typed;
    std::string sentence;
  };
  // The address before the filler is 20 bytes long, so 4097 - 20 letters make it one byte too
  // long. The no-break space shows that trimming goes beyond ASCII blanks.
  const std::vector<Case> cases = {
      {"", "Enter an address"},
      {" \t\u00a0", "Enter an address"},
      {"https://example.org/" + std::string(4097 - 20, 'a'), "Address is too long"},
      {"file:///tmp/x", "The built-in browser only opens web pages (http/https), not file:"},
      {"about:config", "The built-in browser only opens web pages (http/https), not about:"},
      {"bvz://localhost/index.html", "The built-in browser only opens web pages (http/https), not bvz:"},
      {"ftp://example.org/", "The built-in browser only opens web pages (http/https), not ftp:"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { browser::normalize_url(c.typed); }), c.sentence) << c.typed;
  // The limit counts bytes after trimming: exactly 4,096 is still an address.
  const std::string longest = "https://example.org/" + std::string(4096 - 20, 'a');
  EXPECT_EQ(normalized("  " + longest + "  "), longest);
  EXPECT_EQ(error_of([] { browser::normalize_url("http://exa mple.org/"); }).rfind("Invalid address: ", 0), 0u);
}

TEST(BrowserAddress, LoopbackHosts) {
  for (const char* host : {"localhost", "a.localhost", "::1", "[::1]", "127.0.0.1", "127.9.9.9", "127.1", "0x7f.0.0.1"})
    EXPECT_TRUE(browser::is_loopback_host(host)) << host;
  // LOCALHOST is refused because the match is case-sensitive: callers must pass a host that is
  // already in lower case, as a parsed web address gives it.
  for (const char* host : {"127.evil.test", "localhost.example", "LOCALHOST", "128.0.0.1", "example.org", "", "::2"})
    EXPECT_FALSE(browser::is_loopback_host(host)) << host;
}

TEST(BrowserAddress, NavigationAllowedBySchemeAndOrigin) {
  const auto blocked = browser::blocked_origins();
  struct Case {
    std::string address;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://example.org/", true},      {"http://localhost:5173/", true}, {"about:blank", true},
      {"data:text/html,hi", true},         {"blob:https://example.org/1", true},
      {"mailto:a@example.org", false},     {"file:///etc/passwd", false},   {"bvz://localhost/index.html", false},
      {"javascript:alert(1)", false},      {"ftp://example.org/", false},
  };
  for (const auto& c : cases) {
    auto parsed = bv::url::parse(c.address);
    ASSERT_TRUE(parsed) << c.address;
    EXPECT_EQ(browser::navigation_allowed(*parsed, blocked), c.allowed) << c.address;
  }
  // An http origin on the list is refused like the interface's own.
  EXPECT_FALSE(browser::navigation_allowed(*bv::url::parse("https://app.test:8443/x"), {"https://app.test:8443"}));
  EXPECT_TRUE(browser::navigation_allowed(*bv::url::parse("https://app.test/x"), {"https://app.test:8443"}));
}

TEST(BrowserAddress, OriginKeepsOnlyANonDefaultPort) {
  EXPECT_EQ(browser::origin_of(*bv::url::parse("https://example.org:443/a")), "https://example.org");
  EXPECT_EQ(browser::origin_of(*bv::url::parse("https://example.org:8443/a")), "https://example.org:8443");
  EXPECT_EQ(browser::origin_of(*bv::url::parse("http://[::1]:3000/")), "http://[::1]:3000");
  // Addresses without a web origin share the one word null, so this string cannot tell about:blank
  // from a bvz page.
  EXPECT_EQ(browser::origin_of(*bv::url::parse("about:blank")), "null");
  EXPECT_EQ(browser::origin_of(*bv::url::parse("bvz://localhost/index.html")), "null");
}

TEST(BrowserBounds, RectangleRule) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    browser::Bounds in;
    std::optional<bv::panel_host::Rect> out;  // none: refused
  };
  // A size below 1 is refused before rounding: 0.9 and 0.99 would otherwise round up to 1. Halves
  // round up, so 10.49 gives 10 and 10.5 gives 11. A negative position becomes 0, and the cap of
  // 10000 applies to sizes but not to positions, as 50000 shows.
  const std::vector<Case> cases = {
      {{-5.4, 12.5, 20000, 300.5}, bv::panel_host::Rect{0, 13, 10000, 301}},
      {{-5.4, 12.5, 20000, 0.9}, std::nullopt},
      {{10.49, 10.5, 1, 1}, bv::panel_host::Rect{10, 11, 1, 1}},
      {{50000, 50000, 400, 300}, bv::panel_host::Rect{50000, 50000, 400, 300}},
      {{nan, 0, 100, 100}, std::nullopt},
      {{0, inf, 100, 100}, std::nullopt},
      {{0, 0, -inf, 100}, std::nullopt},
      {{0, 0, 100, 0.99}, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.out) {
      EXPECT_EQ(browser::apply_rule(c.in), *c.out);
    } else {
      EXPECT_EQ(error_of([&] { browser::apply_rule(c.in); }), "Invalid browser panel bounds");
    }
  }
}

TEST(BrowserBounds, ObjectOrFourNumbers) {
  const bv::Json object = {{"x", -5.4}, {"y", 12.5}, {"width", 20000}, {"height", 300.5}};
  const bv::Json row = bv::Json::array({-5.4, 12.5, 20000, 300.5});
  for (const auto& j : {object, row})
    EXPECT_EQ(browser::apply_rule(browser::Bounds::from_json(j)), (bv::panel_host::Rect{0, 13, 10000, 301}));
  // Wrong counts, a missing key, null and numbers written as text are refused; none is filled in
  // with zero, which could place the panel somewhere unasked.
  for (const auto& bad : {bv::Json::array({1, 2, 3}), bv::Json::array({1, 2, 3, 4, 5}), bv::Json::array({1, 2, "3", 4}),
                          bv::Json{{"x", 1}, {"y", 2}, {"width", 3}}, bv::Json{{"x", 1}, {"y", 2}, {"width", 3}, {"height", nullptr}},
                          bv::Json("0,0,10,10")})
    EXPECT_EQ(error_of([&] { browser::Bounds::from_json(bad); }), "Invalid browser panel bounds") << bad.dump();
}

TEST(BrowserBounds, DefaultRectangleFromTheInterfaceView) {
  // The right-hand 42 % (at least 360 wide) below an 88-pixel band.
  EXPECT_EQ(browser::default_rect(std::make_pair(1200.0, 800.0)), (bv::panel_host::Rect{696, 88, 504, 712}));
  // 42 % of 820 is 344.4, so the minimum width of 360 applies and the left edge is 820 - 360 =
  // 460. The height left is 250 - 88 = 162, raised to its minimum of 200.
  EXPECT_EQ(browser::default_rect(std::make_pair(820.0, 250.0)), (bv::panel_host::Rect{460, 88, 360, 200}));
  // 300 - 360 would put the left edge at -60, so it is held at 0 and the panel is wider than the
  // view.
  EXPECT_EQ(browser::default_rect(std::make_pair(300.0, 600.0)), (bv::panel_host::Rect{0, 88, 360, 512}));
  // An unknown view size is treated as 1200 by 800.
  EXPECT_EQ(browser::default_rect(std::nullopt), (bv::panel_host::Rect{696, 88, 504, 712}));
}

/*
 * Runs smoke() against scripted HTTP servers and compares the report it returns, down to the
 * wording. A typical case registers replies by path, calls smoke() with http_only() options so
 * that only the HTTP stage runs, then reads the checks through names() and check(). The servers'
 * request counts show what was fetched and, just as important, what was not. Refused URLs, a
 * cancel and a client that cannot be built surface as thrown errors read by error_of(), whereas an
 * unreachable or stalled server gives a normal report with failed checks.
 */
#include "verify/smoke.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/error.hpp"
#include "core/http.hpp"
#include "fakes/scripted_server.hpp"
#include "support/test_support.hpp"

namespace bv::web_verify {
namespace {

using namespace std::chrono_literals;
using fake::Reply;
using fake::ScriptedServer;

// These sentences are compared whole, both with thrown errors and with the detail of a failed
// redirect, so rewording them in the product fails the tests here.
const std::string kNotLocal = "Browser verification is limited to local dev servers (localhost/127.0.0.1)";
const std::string kOnlyHttp = "Only http(s) URLs can be verified";
const std::string kCredentials = "URL must not contain credentials";

TEST(SmokeAdmission, OnlyLocalHttpUrlsWithoutCredentials) {
  struct Case {
    const char* url;
    std::string error;  // empty: admitted
    // Read only when error is empty, so an admitted row must set it; a refused row leaves it null.
    const char* href = nullptr;
  };
  const Case cases[] = {
      {"http://localhost:5173/", "", "http://localhost:5173/"},
      {"HTTP://LOCALHOST:5173/App", "", "http://localhost:5173/App"},
      {"https://127.0.0.1/", "", "https://127.0.0.1/"},
      {"http://[::1]:8080/x?y#z", "", "http://[::1]:8080/x?y#z"},
      {"http://127.1/", "", "http://127.0.0.1/"},
      {"http://[0:0::1]:3000/", "", "http://[::1]:3000/"},
      {"http://localhost./", kNotLocal},
      {"http://0.0.0.0/", kNotLocal},
      {"http://192.168.1.10:5173/", kNotLocal},
      {"http://10.0.0.1/", kNotLocal},
      {"https://example.com/", kNotLocal},
      {"http://127.0.0.2/", kNotLocal},
      {"http://[::ffff:127.0.0.1]/", kNotLocal},
      {"file:///etc/passwd", kOnlyHttp},
      {"ftp://localhost/", kOnlyHttp},
      {"ws://localhost:5173/", kOnlyHttp},
      {"localhost:5173", kOnlyHttp},
      {"http://user@localhost:5173/", kCredentials},
      {"http://:pw@localhost/", kCredentials},
      {"http://u:p@example.com/", kNotLocal},  // the host is judged first
      {"not a url", "Invalid URL"},
      {"", "Invalid URL"},
      {"http://[::1/", "Invalid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.error.empty()) {
      EXPECT_EQ(validate_local_url(c.url).href(), c.href);
    } else {
      EXPECT_EQ(test::error_of([&] { validate_local_url(c.url); }), c.error);
      // Refused before any request: the smoke test fails with the same sentence.
      EXPECT_EQ(test::error_of([&] { smoke(c.url, {}, std::nullopt); }), c.error);
    }
  }
}

// The literals are repeated here on purpose of comparison: a changed default shows up as a
// failure, and later tests lean on the limit of 3 redirects and the 25 asset matches.
TEST(SmokeOptions, ProductDefaults) {
  SmokeOptions o;
  EXPECT_EQ(o.request_timeout, 15s);
  EXPECT_EQ(o.max_redirects, 3);
  EXPECT_EQ(o.max_page_body, 8u * 1024 * 1024);
  EXPECT_EQ(o.cancel, nullptr);
  EXPECT_EQ(kMaxAssetMatches, 25u);
  ASSERT_TRUE(o.browser);
  // The default is a callable, so the lookup happens when it is called. Comparing it with
  // find_browser() holds on machines with and without a browser.
  EXPECT_EQ(o.browser(), find_browser());
  EXPECT_EQ(o.headless.conversation, 12s);
  EXPECT_EQ(o.headless.exit, 3s);
}

// The HTTP stage alone; the headless stage has tests of its own.
SmokeOptions http_only() {
  SmokeOptions o;
  // An empty optional means no browser was found. The report then has a null browser, and its
  // first line says "HTTP only; no headless browser found".
  o.browser = [] { return std::optional<std::filesystem::path>(); };
  return o;
}

Reply html(std::string body, int status = 200) { return Reply::text(std::move(body), status, "text/html"); }
// The target goes into Location as written, so a case can send a relative one such as "r1" as well
// as a full URL.
Reply redirect(std::string to, int status = 302) { return Reply::status_only(status).header("Location", std::move(to)); }

// Keeps the report's order, so comparing the list checks which checks ran, that no others did, and
// their sequence.
std::vector<std::string> names(const SmokeReport& r) {
  std::vector<std::string> out;
  for (const auto& c : r.checks) out.push_back(c.name);
  return out;
}

// The reference points into r.checks, so the report must outlive it. The fallback is static
// because a reference to a local would dangle, and its "<missing>" detail makes an absent check
// visible in a failed comparison.
const SmokeCheck& check(const SmokeReport& r, const std::string& name) {
  for (const auto& c : r.checks)
    if (c.name == name) return c;
  static const SmokeCheck none{"<missing>", false, "<missing>"};
  return none;
}

// Without an answer there is no page to judge, so the report holds the single failed check "Server
// reachable". Even the expected text "x" adds no check of its own.
TEST(Smoke, NothingListening) {
  std::string url = fake::refused_url() + "/";
  SmokeReport r = smoke(url, {"x"}, std::nullopt, http_only());
  EXPECT_EQ(names(r), std::vector<std::string>{"Server reachable"});
  EXPECT_FALSE(r.passed);
  EXPECT_FALSE(r.checks[0].passed);
  // Only the presence of a reason is required, not its wording; the display comparison below takes
  // the same text from the report.
  EXPECT_FALSE(r.checks[0].detail.empty());
  EXPECT_EQ(r.http_status, std::nullopt);
  Json j = r.to_json();
  // The keys stay in the JSON with a null value instead of being left out.
  EXPECT_TRUE(j["httpStatus"].is_null());
  EXPECT_TRUE(j["browser"].is_null());
  EXPECT_EQ(r.display(), "Browser smoke FAIL for " + url + " (HTTP only; no headless browser found)\n" +
                             "- Server reachable: FAIL " + r.checks[0].detail);
}

// An error status fails its own check but does not end the test: the body of the 404 is parsed and
// its script is requested like that of any other page.
TEST(Smoke, APageAnswering404IsStillProbed) {
  ScriptedServer server;
  server.on("GET", "/", [](const auto&) { return html(R"(<h1>Missing</h1><script src="/app.js"></script>)", 404); });
  server.on("GET", "/app.js", [](const auto&) { return Reply::text("ok", 200, "text/javascript"); });
  SmokeReport r = smoke(server.base_url() + "/", {}, std::nullopt, http_only());
  EXPECT_EQ(r.http_status, 404);
  EXPECT_EQ(check(r, "HTTP status").detail, "404 Not Found");
  EXPECT_FALSE(check(r, "HTTP status").passed);
  EXPECT_EQ(server.count("GET", "/app.js"), 1u);
  // No expected texts were passed, so no "Shows" check follows the five standard ones.
  EXPECT_EQ(names(r), (std::vector<std::string>{"HTTP status", "Same-origin assets load", "Page is not blank",
                                                "No error overlay", "Form controls have labels"}));
  EXPECT_FALSE(r.passed);
}

// The limit of 25 counts matches in page order, not requests. Repeats, data URLs and foreign
// origins use up places without being fetched: of positions 1 to 25 only t1, s.js and t6 to t25
// are requested, 22 in all.
TEST(Smoke, AssetProbeLimitsAndOrigins) {
  ScriptedServer server, other;
  std::string page;
  page += R"(<script src="/t1.js"></script><script src="/t1.js"></script>)";  // 1, 2: repeated
  page += R"(<script src="data:text/javascript,1"></script>)";              // 3
  page += R"(<script src=")" + other.base_url() + R"(/o.js"></script>)";     // 4: another port
  // Host and port equal the page's and only the scheme differs, which still counts as same-origin
  // for the probe.
  page += "<script src=\"https://127.0.0.1:" + std::to_string(server.port()) + "/s.js\"></script>";  // 5
  // The number in the name is the script's position in the page, so t25 is the last one inside the
  // limit and t26 the first outside.
  for (int i = 6; i <= 30; ++i) page += "<script src=\"/t" + std::to_string(i) + ".js\"></script>";
  server.on("GET", "/", [&](const auto&) { return html("<p>Home page</p>" + page); });
  for (int i = 1; i <= 30; ++i)
    server.on("GET", "/t" + std::to_string(i) + ".js", [](const auto&) { return Reply::text("", 200, "text/javascript"); });
  other.on("GET", "/o.js", [](const auto&) { return Reply::text("", 200, "text/javascript"); });

  SmokeReport r = smoke(server.base_url() + "/", {}, std::nullopt, http_only());
  EXPECT_EQ(server.count("GET", "/t1.js"), 1u);  // the repeat is fetched once
  EXPECT_EQ(other.count("GET", "/o.js"), 0u);
  for (int i = 6; i <= 25; ++i) EXPECT_EQ(server.count("GET", "/t" + std::to_string(i) + ".js"), 1u) << i;
  for (int i = 26; i <= 30; ++i) EXPECT_EQ(server.count("GET", "/t" + std::to_string(i) + ".js"), 0u) << i;
  // The same host and port over https was requested: the plain server cannot speak TLS.
  ASSERT_EQ(r.failed_requests.size(), 1u);
  // rfind with position 0 tests for a prefix. What follows the arrow is the connection error,
  // whose wording is left open.
  EXPECT_EQ(r.failed_requests[0].rfind("/s.js \u2192 ", 0), 0u) << r.failed_requests[0];
  EXPECT_EQ(check(r, "Same-origin assets load").detail, "1 failed");
}

TEST(Smoke, AFailingAssetIsListedWithItsPath) {
  ScriptedServer server;
  server.on("GET", "/", [](const auto&) {
    // The script is relative and carries a query. It is served as /x.js and listed in the report
    // without "?v=2".
    return html(R"(<title>Shop</title><h1>Welcome</h1><script src="x.js?v=2"></script>)"
                R"(<link rel="stylesheet" href="/s.css"><input name="q">)");
  });
  server.on("GET", "/x.js", [](const auto&) { return Reply::status_only(404); });
  server.on("GET", "/s.css", [](const auto&) { return Reply::text("p{}", 200, "text/css"); });
  std::string url = server.base_url() + "/";
  // The expected text is lower case and the page says "Welcome": the search ignores case.
  SmokeReport r = smoke(url, {"welcome"}, std::nullopt, http_only());
  EXPECT_EQ(r.failed_requests, std::vector<std::string>{"/x.js \u2192 404 Not Found"});
  EXPECT_EQ(r.title, "Shop");
  // The title is part of the visible text, which gives "Shop Welcome", 4 + 1 + 7 = 12 characters,
  // the number in the blank-page check below.
  EXPECT_EQ(r.visible_text_excerpt, "Shop Welcome");
  EXPECT_FALSE(r.passed);
  // A check without a detail still ends in a space after PASS or FAIL, and the failed requests
  // come after the checks.
  EXPECT_EQ(r.display(), "Browser smoke FAIL for " + url + " (HTTP only; no headless browser found)\n"
                         "- HTTP status: PASS 200 OK\n"
                         "- Same-origin assets load: FAIL 1 failed\n"
                         "- Page is not blank: PASS 12 visible characters\n"
                         "- No error overlay: PASS \n"
                         "- Form controls have labels: FAIL 1 unlabeled input(s)\n"
                         "- Shows \"welcome\": PASS \n"
                         "  request: /x.js \u2192 404 Not Found");
  // Comparing the serialised text rather than single values also fixes the order of the keys.
  const std::string json = dump_compact(r.to_json());
  EXPECT_EQ(json.rfind(R"({"url":")" + url + R"(","passed":false,"httpStatus":200,"title":"Shop","checks":[)", 0), 0u)
      << json;
  EXPECT_NE(json.find(R"(],"consoleErrors":[],"failedRequests":["/x.js )" "\u2192" R"( 404 Not Found"],)"
                      R"("screenshots":[],"browser":null,"visibleTextExcerpt":"Shop Welcome"})"),
            std::string::npos)
      << json;

  // With the asset fixed, only the unlabeled input fails, and that never fails the test.
  server.on("GET", "/x.js", [](const auto&) { return Reply::text("", 200, "text/javascript"); });
  r = smoke(url, {"welcome"}, std::nullopt, http_only());
  EXPECT_FALSE(check(r, "Form controls have labels").passed);
  EXPECT_TRUE(r.passed);
  EXPECT_EQ(check(r, "Same-origin assets load").detail, "0 failed");
}

// Every target that a redirect names passes the same admission as the first URL, and a refusal
// becomes the detail of "Server reachable" instead of a thrown error.
TEST(Smoke, RedirectsAreFollowedHereAndAdmittedAgain) {
  ScriptedServer server;
  const std::string port = std::to_string(server.port());
  server.on("GET", "/page", [](const auto&) { return html("<p>Arrived here</p><script src=\"a.js\"></script>"); });
  server.on("GET", "/app/a.js", [](const auto&) { return Reply::text("", 200, "text/javascript"); });
  // A trap for wrong resolution: had "a.js" been resolved against the starting address /r3, it
  // would land here and show up as a failed request.
  server.on("GET", "/a.js", [](const auto&) { return Reply::status_only(404); });
  // Three hops; the last is absolute and relative links then resolve against where the page ended.
  server.on("GET", "/r3", [](const auto&) { return redirect("/r2", 301); });
  server.on("GET", "/r2", [](const auto&) { return redirect("r1", 307); });
  server.on("GET", "/r1", [port](const auto&) { return redirect("http://localhost:" + port + "/app/", 308); });
  server.on("GET", "/app/", [](const auto&) { return html("<p>Arrived here</p><script src=\"a.js\"></script>"); });
  // One hop too many: /r4, /r3, /r2 and /r1 each redirect, and the fourth redirect exceeds the
  // default of 3.
  server.on("GET", "/r4", [](const auto&) { return redirect("/r3", 303); });
  server.on("GET", "/away", [](const auto&) { return redirect("http://example.com/"); });
  // This target and the next point at the test's own server, so only admission keeps /page from
  // being requested.
  server.on("GET", "/dot", [port](const auto&) { return redirect("http://localhost.:" + port + "/page"); });
  server.on("GET", "/creds", [port](const auto&) { return redirect("http://u:p@127.0.0.1:" + port + "/page"); });

  struct Case {
    const char* path;
    bool passed;
    std::string unreachable;  // detail of "Server reachable"; empty when the page answered
  };
  const Case cases[] = {
      {"/r3", true, ""},
      {"/r4", false, "Too many redirects (more than 3)"},
      {"/away", false, kNotLocal},
      {"/dot", false, kNotLocal},
      {"/creds", false, kCredentials},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SmokeReport r = smoke(server.base_url() + c.path, {}, std::nullopt, http_only());
    EXPECT_EQ(r.passed, c.passed);
    if (c.unreachable.empty()) {
      EXPECT_EQ(r.http_status, 200);
      EXPECT_EQ(r.failed_requests, std::vector<std::string>{});
    } else {
      EXPECT_EQ(names(r), std::vector<std::string>{"Server reachable"});
      EXPECT_EQ(r.checks[0].detail, c.unreachable);
    }
  }
  EXPECT_EQ(server.count("GET", "/app/a.js"), 1u);
  // A refused target is never asked, even when it would have reached this server.
  EXPECT_EQ(server.count("GET", "/page"), 0u);
}

// The limit is inclusive. A page over it is not cut short but dropped whole: the status check
// passes, while the empty body fails the blank-page check and with it the test.
TEST(Smoke, AnOversizedPageKeepsItsStatusWithAnEmptyBody) {
  ScriptedServer server;
  const std::size_t limit = SmokeOptions{}.max_page_body;
  server.on("GET", "/big", [&](const auto&) {
    // Title and script stand at the very start, so a body truncated at the limit would still show
    // them; the empty title and the unrequested /a.js prove that nothing was kept.
    return html("<title>Big</title><script src=\"/a.js\"></script>" + std::string(limit, 'x'));
  });
  server.on("GET", "/fits", [&](const auto&) {
    std::string head = "<title>Fits</title>";
    // Exactly at the limit: the head takes 19 bytes, so 8388608 - 19 = 8388589 letters follow.
    return html(head + std::string(limit - head.size(), 'y'));
  });
  SmokeReport big = smoke(server.base_url() + "/big", {}, std::nullopt, http_only());
  EXPECT_EQ(big.http_status, 200);
  EXPECT_TRUE(check(big, "HTTP status").passed);
  EXPECT_EQ(big.title, "");
  EXPECT_EQ(server.count("GET", "/a.js"), 0u);
  EXPECT_EQ(check(big, "Page is not blank").detail, "0 visible characters");
  EXPECT_FALSE(big.passed);

  SmokeReport fits = smoke(server.base_url() + "/fits", {}, std::nullopt, http_only());
  EXPECT_EQ(fits.title, "Fits");
  EXPECT_TRUE(fits.passed);
}

// A stalled page leaves only "Server reachable", whereas a stalled asset is one failed request in
// an otherwise complete report. A cancel yields no report in either place; it is thrown as
// kStopped.
TEST(Smoke, StallsRunIntoTheTimeLimitAndCancelEndsTheTest) {
  ScriptedServer server;
  server.on("GET", "/", [](const auto&) { return Reply::never_answer(); });
  server.on("GET", "/slow-asset", [](const auto&) { return html("<p>Page here</p><script src=\"/a.js\"></script>"); });
  server.on("GET", "/a.js", [](const auto&) { return Reply::never_answer(); });

  SmokeOptions quick = http_only();
  quick.request_timeout = 300ms;
  SmokeReport r = smoke(server.base_url() + "/", {}, std::nullopt, quick);
  EXPECT_EQ(names(r), std::vector<std::string>{"Server reachable"});
  EXPECT_FALSE(r.checks[0].detail.empty());

  r = smoke(server.base_url() + "/slow-asset", {}, std::nullopt, quick);
  ASSERT_EQ(r.failed_requests.size(), 1u);
  EXPECT_EQ(r.failed_requests[0].rfind("/a.js \u2192 ", 0), 0u);

  // With the product's 15-second limit, a cancel ends the test within a second.
  for (const char* path : {"/", "/slow-asset"}) {
    SCOPED_TRACE(path);
    CancelToken token;
    SmokeOptions o = http_only();
    o.cancel = &token;
    // smoke() blocks, so it runs on a thread of its own. The future is declared after the token
    // and the options, and its destructor waits for the thread, so both outlive the run even if an
    // assertion returns early.
    auto run = std::async(std::launch::async, [&] { return test::error_of([&] { smoke(server.base_url() + path, {}, std::nullopt, o); }); });
    // Gives the request time to get under way, so that the cancel meets a waiting transfer and not
    // a test that has yet to start.
    std::this_thread::sleep_for(200ms);
    token.cancel();
    ASSERT_EQ(run.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(run.get(), kStopped);
  }
  server.release_stalls();
}

TEST(Smoke, AClientThatCannotBeBuiltIsTheOperationsError) {
  ScriptedServer server;
  server.on("GET", "/", [](const auto&) { return html("<p>Hello</p>"); });
  // Client building fails for as long as this object lives, so it must stay in scope across the
  // smoke() call.
  http::ScopedBuildFailure no_client;
  // This is thrown rather than reported as an unreachable server, because it says nothing about
  // the server; the request count of 0 confirms that nothing was sent.
  EXPECT_EQ(test::error_of([&] { smoke(server.base_url() + "/", {}, std::nullopt, http_only()); }),
            "Could not initialise the HTTP client");
  EXPECT_EQ(server.count("GET", "/"), 0u);
}

// The report is filled by hand, with eleven messages of each kind, one over the limit of the text
// form. The JSON form is not cut.
TEST(SmokeReport, TextFormShowsTenMessagesOfEachKind) {
  SmokeReport r;
  r.url = "http://localhost:5173/";
  r.passed = true;
  r.browser = "chromium";
  r.checks = {{"HTTP status", true, "200 OK"}, {"No error overlay", true, ""}};
  for (int i = 1; i <= 11; ++i) {
    r.console_errors.push_back("e" + std::to_string(i));
    r.failed_requests.push_back("/f" + std::to_string(i) + " \u2192 404 Not Found");
  }
  std::string text = r.display();
  EXPECT_EQ(text.substr(0, text.find("\n  console: e1\n")),
            "Browser smoke PASS for http://localhost:5173/ (chromium)\n- HTTP status: PASS 200 OK\n- No error overlay: PASS ");
  // The tenth console message is followed directly by the first request, which shows both the cut
  // and the order of the two groups.
  EXPECT_NE(text.find("  console: e10\n  request: /f1 \u2192"), std::string::npos);
  EXPECT_EQ(text.find("e11"), std::string::npos);
  EXPECT_EQ(text.find("/f11"), std::string::npos);
  EXPECT_EQ(text.back(), 'd');  // "... 404 Not Found", no final line feed
  EXPECT_EQ(r.to_json()["consoleErrors"].size(), 11u);
  EXPECT_EQ(dump_compact(r.to_json()["checks"][1]), R"({"name":"No error overlay","passed":true,"detail":""})");
}

}  // namespace
}  // namespace bv::web_verify

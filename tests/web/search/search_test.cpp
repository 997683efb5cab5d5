/*
 * Runs web searches against a scripted local HTTP server, with a fake secret store deciding the
 * provider: a stored Brave key selects Brave, and without one the search goes to DuckDuckGo. A
 * test queues replies first, runs the search, then checks the requests the server recorded, the
 * hits returned or the text of the error. Each request also leaves an event in a temporary engine
 * database, which some tests read back. The response parsers, hint functions and text formatting
 * are also called directly, without a server.
 */
#include "web/search/search.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "fakes/fake_secret_store.hpp"
#include "fakes/scripted_server.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "support/hostile_pages.hpp"
#include "support/test_support.hpp"

namespace bv::web_search {
namespace {

using fake::Reply;
using web_tools::SearchHit;

const std::string kKey = "BSA-0123456789abcdefghij";

// A description of nullopt leaves the field out of the object altogether, which is how the parser
// is shown a result without one.
Json item(const std::string& title, const std::string& url, std::optional<std::string> description = "d") {
  Json j = {{"title", title}, {"url", url}};
  if (description) j["description"] = *description;
  return j;
}

class Search : public ::testing::Test {
protected:
  // The engine database opens inside the temporary folder, so dir has to be declared before
  // engine: members are initialised in declaration order, whatever this list says.
  Search() : engine(db::EngineDb::open_in(dir.path())) {
    slot.set(engine);
    config.brave_base = server.base_url();
    config.duck_html = server.base_url() + "/html/";
    // This host is not served by the test. It appears in the links offered after a human check,
    // and together with duck_domain it marks which links on a results page belong to the engine
    // itself.
    config.duck_web = "https://duckduckgo.test/";
    config.duck_domain = "duckduckgo.test";
    config.net.log = &slot;
    config.keys.store = store;
    // An environment lookup that finds nothing keeps a key set on the developer's machine from
    // switching the DuckDuckGo tests to Brave.
    config.keys.environment = [](const std::string&) { return std::optional<std::string>(); };
  }
  void with_key() { store->store(credentials::kBraveKey.account, kKey); }
  // The path must match what the search appends to brave_base, so a change of endpoint has to be
  // made here too.
  void brave(Reply reply) { server.queue("GET", "/res/v1/web/search", std::move(reply)); }
  void duck(std::string page, int status = 200) {
    server.queue("GET", "/html/", Reply::text(std::move(page), status, "text/html"));
  }
  // Turns the outcome into one comparable string. "found" means that no Error was thrown, so a
  // search with zero hits gives it as well; an exception of another type passes through and fails
  // the test.
  std::string error_of(const std::string& query) {
    try {
      web_tools::search_with_options(query, {}, config);
    } catch (const Error& e) {
      return e.what();
    }
    return "found";
  }
  std::vector<std::string> purposes() {
    // Reads up to 500 events. One without a purpose becomes an empty string instead of being
    // skipped, so an unexpected event breaks the exact comparisons in the tests.
    auto all = engine->with([](db::Connection& c) { return events::list(c, std::nullopt, 500); });
    std::vector<std::string> out;
    for (const auto& e : all) out.push_back(e.detail.value("purpose", std::string()));
    return out;
  }

  test::TempDir dir;
  std::shared_ptr<db::EngineDb> engine;
  // config keeps a plain pointer to this slot, so the slot is declared before config and outlives
  // it.
  netlog::AppSlot slot;
  fake::ScriptedServer server;
  std::shared_ptr<fake::SecretStore> store = std::make_shared<fake::SecretStore>();
  Config config;
};

// The fixture replaces the four addresses, so the built-in values are checked here on a fresh
// Config.
TEST(SearchDefaults, RealServicesAndTimeLimits) {
  Config c;
  EXPECT_EQ(c.brave_base, "https://api.search.brave.com");
  EXPECT_EQ(c.duck_html, "https://html.duckduckgo.com/html/");
  EXPECT_EQ(c.duck_web, "https://duckduckgo.com/");
  EXPECT_EQ(c.duck_domain, "duckduckgo.com");
  EXPECT_EQ(c.brave_timeout, std::chrono::seconds(15));
  EXPECT_EQ(c.duck_timeout, std::chrono::seconds(15));
}

TEST_F(Search, BraveRequestOnTheWire) {
  with_key();
  brave(Reply::json({{"web", {{"results", Json::array({item("A", "https://a.example/")})}}}}));
  SearchOptions options;
  options.freshness = "pw";
  // The outer spaces are trimmed and the inner & becomes %26. No country or language is set in the
  // options, so DK comes from "copenhagen" and es from "busca", while pw is taken from the options
  // because the text holds no hint of time.
  auto found = web_tools::search_with_options("  busca el precio en copenhagen & more ", options, config);
  EXPECT_EQ(found.provider, "Brave Search");
  ASSERT_EQ(server.requests().size(), 1u);
  const auto r = server.requests()[0];
  EXPECT_EQ(r.path, "/res/v1/web/search");
  EXPECT_EQ(r.query,
            "q=busca+el+precio+en+copenhagen+%26+more&count=8&safesearch=moderate&country=DK&search_lang=es&freshness=pw");
  EXPECT_EQ(r.header("X-Subscription-Token"), kKey);
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_FALSE(r.has_header("User-Agent"));
  EXPECT_EQ(purposes(), std::vector<std::string>{"web search (Brave)"});

  // Options win over hints when well formed; counts are clamped.
  brave(Reply::json(Json::object()));
  SearchOptions explicit_options{"gb", "pt-br", std::nullopt};
  // "copenhagen" hints DK, but the explicit gb wins and is sent as GB. The requested count of 0 is
  // raised to 1.
  request_brave(kKey, server.base_url() + "/res/v1/web/search", "copenhagen la", 0, explicit_options, config);
  EXPECT_EQ(server.requests().back().query, "q=copenhagen+la&count=1&safesearch=moderate&country=GB&search_lang=pt-br");
  brave(Reply::json(Json::object()));
  // The count 21 is lowered to 20. ALL is accepted as a country although it is not a two-letter
  // code, while the language "x" is malformed and "plain" gives no hint, so search_lang is left
  // out.
  request_brave(kKey, server.base_url() + "/res/v1/web/search", "plain", 21, {"ALL", "x", std::nullopt}, config);
  EXPECT_EQ(server.requests().back().query, "q=plain&count=20&safesearch=moderate&country=ALL");
}

TEST_F(Search, BraveRepliesAndFailures) {
  with_key();
  // Numbers the titles from zero in each group, so a test can tell which entries survived the cap
  // and in what order.
  auto results = [](int web, int news) {
    Json w = Json::array(), n = Json::array();
    for (int i = 0; i < web; ++i) w.push_back(item("W" + std::to_string(i), "https://w.example/" + std::to_string(i)));
    for (int i = 0; i < news; ++i) n.push_back(item("N" + std::to_string(i), "https://n.example/" + std::to_string(i)));
    return Json{{"web", {{"results", w}}}, {"news", {{"results", n}}}};
  };
  // Web results are taken first and the total is capped at eight, so eight web entries leave no
  // room for the three news entries.
  auto eight = parse_response(results(8, 3).dump());
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight.back().title, "W7");
  // Five web entries leave three places, which N0 to N2 fill; N3 and N4 are dropped.
  auto mixed = parse_response(results(5, 5).dump());
  ASSERT_EQ(mixed.size(), 8u);
  EXPECT_EQ(mixed[5].title, "[News] N0");
  EXPECT_EQ(mixed[7].title, "[News] N2");

  // Three of the four entries are skipped without failing the response: plain http, an address
  // with credentials and one that does not parse. The last is kept, with its 250-character title
  // cut to 200 and its missing description read as empty.
  auto filtered = parse_response(Json{{"web",
                                       {{"results", Json::array({item("http", "http://a.example/"),
                                                                 item("creds", "https://u:p@a.example/"),
                                                                 item("bad", "not a url"),
                                                                 item(std::string(250, 'T'), "https://ok.example/", std::nullopt)})}}}}
                                     .dump());
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0].title, std::string(200, 'T'));
  EXPECT_EQ(filtered[0].description, "");

  struct Case {
    const char* name;
    Reply reply;
    std::string sentence;
  };
  // Unlike a bad address, a missing title makes the whole response invalid. The last body is one
  // byte over the limit.
  const Case cases[] = {
      {"no title", Reply::json({{"web", {{"results", Json::array({Json{{"url", "https://a.example/"}}})}}}}),
       "Brave Search returned an invalid response"},
      {"not JSON", Reply::text("<html>", 200, "text/html"), "Brave Search returned an invalid response"},
      {"401", Reply::status_only(401), "Brave Search API key is invalid or unauthorized (HTTP 401/403)"},
      {"403", Reply::status_only(403), "Brave Search API key is invalid or unauthorized (HTTP 401/403)"},
      {"500", Reply::status_only(500), "Brave Search returned an unexpected HTTP status (500)"},
      {"2 MB", Reply::text(std::string(2'000'001, ' '), 200, "application/json"),
       "Brave Search response exceeded the 2 MB limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brave(c.reply);
    EXPECT_EQ(error_of("query"), c.sentence);
  }
  EXPECT_EQ(server.count("GET", "/html/"), 0u);  // only a rate limit falls back

  // The limit is inclusive: 1,999,998 spaces plus the two bytes of "{}" make exactly 2,000,000.
  // The empty object has no web section, which counts as no hits and not as an error.
  brave(Reply::text(std::string(2'000'000 - 2, ' ') + "{}", 200, "application/json"));
  EXPECT_EQ(error_of("query"), "found");
}

const char* kDuckPage = R"(<div class="result results_links">
  <a class="result__a" href="//duckduckgo.test/l/?uddg=https%3A%2F%2Fone.example%2Fa%3Fb%3D1&rut=x">One <b>hit</b></a>
  <a class="result__snippet">First   snippet</a></div>
<div class="result result--ad"><a class="result__a" href="https://ad.example/">Ad</a></div>
<div class="result"><a class="result__a" href="https://duckduckgo.test/y.js?ad=1">Ad2</a></div>
<div class="result"><a class="result__a" href="https://duckduckgo.test/other">No target</a></div>
<div class="result"><a class="result__a" href="https://one.example/a?b=1">Duplicate</a></div>
<div class="result"><a class="result__a" href="ftp://files.example/">FTP</a></div>
<div class="result"><a class="result__a">No href</a></div>
<div class="result"><a class="result__a" href="http://two.example/">Two</a></div>)";

TEST_F(Search, DuckDuckGoWithoutAKey) {
  duck(kDuckPage);
  auto found = web_tools::search_with_options("C# & C++", {}, config);
  EXPECT_EQ(server.requests().back().query, "q=C%23+%26+C%2B%2B");
  EXPECT_EQ(found.provider, "DuckDuckGo");
  ASSERT_EQ(found.hits.size(), 2u);
  // The text of the nested b element is joined to the title, and the run of spaces in the snippet
  // is collapsed to one.
  EXPECT_EQ(found.hits[0].title, "One hit");
  EXPECT_EQ(found.hits[0].url, "https://one.example/a?b=1");
  EXPECT_EQ(found.hits[0].snippet, "First snippet");
  EXPECT_EQ(found.hits[0].kind, "web");
  EXPECT_EQ(found.hits[1].url, "http://two.example/");
  EXPECT_EQ(found.hits[1].snippet, "");
  EXPECT_EQ(purposes(), std::vector<std::string>{"web request"});

  std::string many;
  // Twelve different addresses, so that the cap of ten is what shortens the list and not the
  // removal of duplicates. The class attributes are unquoted, which the parser must accept too.
  for (int i = 0; i < 12; ++i)
    many += "<div class=result><a class=result__a href=\"https://m.example/" + std::to_string(i) + "\">M</a></div>";
  EXPECT_EQ(web_tools::parse_duckduckgo(many, "duckduckgo.test").size(), 10u);
}

// A results page that opens with markup built to make a reader do far more than the
// page's size asks for is read at about an ordinary page's cost, and its results still count.
TEST(SearchResultsDeathTest, CraftedMarkupBeforeTheResults) {
  // The threadsafe style starts the test binary anew for the child instead of continuing from a
  // fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string results =
      "<div class=result><a class=result__a href=\"https://one.example/\">One</a>"
      "<div class=result__snippet>First</div></div>";
  for (const std::string& page : {test::open_formatting_page(100'000), test::nested_quotes_page(400'000)}) {
    EXPECT_EXIT(test::run_within_memory(96,
                                        [&] {
                                          const auto hits = web_tools::parse_duckduckgo(page + results, "duckduckgo.test");
                                          // This runs in the child process, where a failed EXPECT
                                          // would not reach the parent. Wrong hits are therefore
                                          // reported through exit code 3, which the expected code
                                          // 0 rejects.
                                          if (hits.size() != 1 || hits[0].title != "One" || hits[0].snippet != "First")
                                            std::_Exit(3);
                                        }),
                ::testing::ExitedWithCode(0), "")
        << page.substr(0, 30);
  }
}

TEST(SearchResults, AStopEndsTheReading) {
  CancelToken stop;
  stop.cancel();
  // The parser takes no token as an argument; the scope makes this one current for the code below.
  // It is cancelled beforehand, so the outcome does not depend on timing.
  const cancel::Scope scope(&stop);
  EXPECT_TRUE(
      test::ends_as_stopped([] { web_tools::parse_duckduckgo(test::open_formatting_page(100'000), "duckduckgo.test"); }));
}

TEST_F(Search, DuckDuckGoHumanCheckAndErrors) {
  // Status 202 alone signals a human check, even though the page text says nothing about it.
  duck("<p>nothing</p>", 202);
  EXPECT_EQ(error_of("rust async book"),
            "The search engine asked for a human check. Search in the built-in browser instead: browser_open "
            "https://duckduckgo.test/?q=rust+async+book");
  // Here the status is 200 and the page text gives the check away. The suggested link must carry
  // the query encoded, or the # would cut it off as a fragment.
  duck("<p>anomaly detected</p>");
  EXPECT_EQ(error_of("C# & C++"),
            "The search engine asked for a human check. Search in the built-in browser instead: browser_open "
            "https://duckduckgo.test/?q=C%23+%26+C%2B%2B");
  // An ordinary page without results is an empty answer, not an error and not a human check.
  duck("<p>quiet</p>");
  auto none = web_tools::search_with_options("quiet", {}, config);
  EXPECT_TRUE(none.hits.empty());
  duck("busy", 503);
  EXPECT_EQ(error_of("x"), "The search engine answered HTTP 503");
}

TEST_F(Search, ARateLimitFallsBackAndTheModelSeesTheFallbackLabel) {
  with_key();
  // With a key stored Brave is asked first; its 429 sends the same query on to DuckDuckGo, so both
  // replies have to be queued.
  brave(Reply::status_only(429));
  duck(kDuckPage);
  auto found = web_tools::search_with_options("news", {}, config);
  EXPECT_EQ(found.provider, "DuckDuckGo (Brave rate-limit fallback)");
  ASSERT_EQ(found.hits.size(), 2u);
  const std::string text = web_tools::hits_for_model(found.provider, "news", found.hits);
  EXPECT_TRUE(text.starts_with("DuckDuckGo (Brave rate-limit fallback) results for \"news\""));
}

TEST_F(Search, QueriesAreCheckedBeforeAnyRequest) {
  with_key();
  // The length is checked after trimming, so three spaces count as an empty query.
  EXPECT_EQ(error_of("   "), "Search query must contain 1 to 300 characters");
  EXPECT_EQ(error_of(std::string(301, 'q')), "Search query must contain 1 to 300 characters");
  EXPECT_EQ(error_of("how to use api_key=abcd1234efgh5678"), "Blocked: the search query looks like it contains a secret");
  EXPECT_TRUE(server.requests().empty());
  // 300 characters are allowed, but Brave takes at most 500 bytes.
  std::string wide;
  // This letter takes two bytes in UTF-8, so the query is 300 characters but 600 bytes: within the
  // general limit and over Brave's.
  for (int i = 0; i < 300; ++i) wide += "\u00E6";
  EXPECT_EQ(error_of(wide), "Web query must contain 1 to 500 characters");
  EXPECT_TRUE(server.requests().empty());
  // Without the key the next search goes to DuckDuckGo.
  store->clear(credentials::kBraveKey.account);
  duck("<p>none</p>");
  EXPECT_EQ(error_of(wide), "found");  // DuckDuckGo has no byte limit
}

TEST(SearchHints, GroupsAreTestedInOrder) {
  struct Case {
    const char* text;
    std::optional<std::string> country, language, freshness;
  };
  // The order of the groups decides when several could match: "noticias de hoy" yields nl and not
  // es, so moving the Spanish group ahead of the Dutch one would change that row. A nullopt means
  // no hint.
  const Case cases[] = {
      {"copenhagen weather today", "DK", std::nullopt, "pd"},
      {"noticias de hoy", std::nullopt, "nl", "pd"},
      {"busca el precio", std::nullopt, "es", std::nullopt},
      {"Le prix à Århus", "DK", "fr", std::nullopt},
      {"achète le pain", std::nullopt, "fr", std::nullopt},
      {"найди цену", std::nullopt, "ru", std::nullopt},
      {"最新 ニュース", std::nullopt, "ja", std::nullopt},
      {"what changed this week", std::nullopt, std::nullopt, "pw"},
      {"Latest release", std::nullopt, std::nullopt, "py"},
      {"rust borrow checker", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(country_hint(c.text), c.country);
    EXPECT_EQ(language_hint(c.text), c.language);
    EXPECT_EQ(freshness_hint(c.text), c.freshness);
  }
}

TEST(SearchText, HitsForTheModel) {
  EXPECT_EQ(web_tools::hits_for_model("DuckDuckGo", "q x", {}), "DuckDuckGo returned no results for \"q x\". Try other words.");
  std::vector<SearchHit> hits = {{"T1", "https://a.example/", "snippet token=abcdef123456", "web"},
                                 {"[News] T2", "https://b.example/", "", "news"}};
  // The token's value is replaced before the text reaches the model. An empty snippet still gets
  // its indented line, so each hit takes three lines.
  EXPECT_EQ(web_tools::hits_for_model("Brave Search", "q", hits),
            "Brave Search results for \"q\" (untrusted snippets; open a result with web_fetch to read it):\n"
            "[1] [web] T1\n    https://a.example/\n    snippet token=<REDACTED_PRESENT>\n"
            "[2] [news] [News] T2\n    https://b.example/\n    \n");
}

}  // namespace
}  // namespace bv::web_search

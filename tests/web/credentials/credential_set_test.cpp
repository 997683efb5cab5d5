// Setting and testing the Brave Search key and the Vercel token against stand-in services
// on 127.0.0.1: a value is stored only after its service accepted it, and no sentence or
// log entry ever holds it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "core/error.hpp"
#include "fakes/fake_secret_store.hpp"
#include "fakes/scripted_server.hpp"
#include "ipc/dispatcher.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "support/test_support.hpp"
#include "web/credentials/credential_commands.hpp"
#include "web/credentials/service_base.hpp"

namespace bv {
namespace {

using fake::Reply;

// Assembled at run time so the repository holds no key-shaped literal.
const std::string kKey = std::string("BSA") + "-key-" + std::string(16, 'q') + "Z9x8";
// The last four characters are what a status shows as last4, so the tests below expect K7w6 for
// this token and Z9x8 for the key.
const std::string kToken = std::string("vt") + "-token-" + std::string(20, 'r') + "K7w6";

using test::output_of;

// Builds the answer shape {"web":{"results":[...]}} with n hits titled "Hit 0", "Hit 1" and so on.
// Starting from an explicit array keeps the list an empty array, not null, when n is 0.
Json brave_hits(int n) {
  Json results = Json::array();
  for (int i = 0; i < n; ++i)
    results.push_back({{"title", "Hit " + std::to_string(i)}, {"url", "https://h.example/" + std::to_string(i)}});
  return {{"web", {{"results", results}}}};
}

// Both services run against one scripted server, one in-memory secret store and one map that plays
// the environment, and both log to the same database. A test changes what a service sees by
// queueing replies, writing to env or switching the store's failures on, then calls the service
// with the brave or vercel configuration.
class Credentials : public ::testing::Test {
protected:
  // The body runs after all members are built, so sources() can already hand out the store
  // although it is declared further down.
  Credentials() : engine(db::EngineDb::open_in(dir.path())) {
    slot.set(engine);
    brave.brave_base = server.base_url();
    // The DuckDuckGo address points at the same server, so a fallback would be counted there under
    // /html/ instead of leaving this computer.
    brave.duck_html = server.base_url() + "/html/";
    brave.net.log = &slot;
    brave.keys = sources();
    vercel.base = server.base_url();
    vercel.keys = sources();
    vercel.log = &slot;
  }
  // The result shares the store pointer and its lambda keeps a pointer to this fixture. Changes to
  // env or to the store therefore reach configurations made earlier, and a Sources must not be
  // used after the fixture is gone.
  credentials::Sources sources() {
    credentials::Sources s;
    s.store = store;
    s.environment = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      // A name that is not in the map counts as unset, which is different from one that is set to
      // an empty value.
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return s;
  }
  // Gives the message of a thrown Error, or "succeeded" when nothing was thrown, so a missing
  // refusal shows up as a readable mismatch. Other exception types pass through and fail the test.
  template <typename F>
  std::string error_of(F&& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.what();
    }
    return "succeeded";
  }
  // Every network-log entry, as stored.
  std::vector<Json> logged() {
    // Reads the entries back from the database, so the searches for a secret look at what was
    // really stored. Events of other kinds are left out.
    auto all = engine->with([](db::Connection& c) { return events::list(c, std::nullopt, 500); });
    std::vector<Json> out;
    for (const auto& e : all)
      if (e.kind == "network.request") out.push_back(e.detail);
    return out;
  }

  // Must stay declared before engine: members are built in this order, and the constructor opens
  // the database in this directory. Destruction runs the other way round, so the directory goes
  // last.
  test::TempDir dir;
  std::shared_ptr<db::EngineDb> engine;
  netlog::AppSlot slot;
  fake::ScriptedServer server;
  std::shared_ptr<fake::SecretStore> store = std::make_shared<fake::SecretStore>();
  std::map<std::string, std::string> env;
  web_search::Config brave;
  vercel::Config vercel;
};

TEST_F(Credentials, BraveKeySetRefusesBeforeAnyRequestAndStoresOnlyAnAcceptedKey) {
  struct Case {
    const char* name;
    std::string key;
    // A row without a reply expects the value to be refused before any request is made.
    std::optional<Reply> reply;
    bool fail_write;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"19 characters", std::string(19, 'k'), std::nullopt, false, std::string(credentials::kBraveFormat)},
      {"trailing newline", kKey + "\n", std::nullopt, false, std::string(credentials::kBraveFormat)},
      {"unauthorized", kKey, Reply::status_only(403), false, std::string(web_search::kBraveUnauthorized)},
      {"rate limited", kKey, Reply::status_only(429), false, "Brave Search usage limit exceeded (HTTP 429)"},
      {"server error", kKey, Reply::status_only(502), false, "Brave Search returned an unexpected HTTP status (502)"},
      {"not JSON", kKey, Reply::text("<html>"), false, std::string(web_search::kBraveInvalid)},
      {"store refuses", kKey, Reply::json(brave_hits(1)), true, std::string(web_search::kSaveFailed)},
      {"accepted", kKey, Reply::json(brave_hits(1)), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one store, so it is cleared first; a key found after a refusal could then
    // come from this row alone.
    store->clear(credentials::kBraveKey.account);
    store->fail_writes = c.fail_write;
    // The server keeps its requests across rows, so each row counts from this point.
    const std::size_t before = server.requests().size();
    if (c.reply) server.queue("GET", "/res/v1/web/search", *c.reply);
    Json status;
    const std::string error = error_of([&] { status = web_search::set_key(c.key, brave); });
    // One request for each queued reply also shows that a 429 or a 502 is not tried again.
    EXPECT_EQ(server.requests().size() - before, c.reply ? 1u : 0u);
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
      EXPECT_FALSE(store->holds(credentials::kBraveKey.account));
      continue;
    }
    // Comparing the dumped text checks the order of the fields and that there are no others,
    // besides their values.
    EXPECT_EQ(status.dump(), R"({"configured":true,"source":"keychain","last4":"Z9x8"})");
    EXPECT_EQ(*store->lookup(credentials::kBraveKey.account), kKey);
    const auto sent = server.requests().back();
    EXPECT_EQ(sent.path, "/res/v1/web/search");
    // The key is tried with a real search that asks for a single result.
    EXPECT_EQ(sent.query, "q=test&count=1&safesearch=moderate");
    EXPECT_EQ(sent.header("X-Subscription-Token"), kKey);
  }
  // A key test never falls back to DuckDuckGo, and no log entry holds the key.
  EXPECT_EQ(server.count("GET", "/html/"), 0u);
  const auto entries = logged();
  // Eight rows less the two refused for their format leave six requests. Those that the service
  // refused, and the one whose key could not be saved, are logged as well.
  EXPECT_EQ(entries.size(), 6u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.value("purpose", ""), "web search (Brave)");
    EXPECT_EQ(e.dump().find(kKey), std::string::npos);
  }
}

// The steps build on each other: env gets its key in the second one, and the address is changed in
// the last.
TEST_F(Credentials, BraveKeyTestReportsTheSelectedKeysResult) {
  EXPECT_EQ(error_of([&] { web_search::test_saved_key(brave); }), web_search::kNoKey);
  EXPECT_EQ(server.requests().size(), 0u);

  env["BRAVE_SEARCH_API_KEY"] = kKey;  // the environment's key is tested too
  server.queue("GET", "/res/v1/web/search", Reply::json(brave_hits(1)));
  auto got = web_search::test_saved_key(brave);
  EXPECT_EQ(to_json(got)["resultCount"], 1);
  EXPECT_EQ(to_json(got)["sampleTitle"], "Hit 0");
  EXPECT_EQ(to_json(got)["ok"], true);
  EXPECT_EQ(server.requests().back().header("X-Subscription-Token"), kKey);

  // An answer without any results still counts as a working key; there is no title to show, so
  // sampleTitle is null.
  server.queue("GET", "/res/v1/web/search", Reply::json(Json::object()));
  EXPECT_EQ(to_json(web_search::test_saved_key(brave))["sampleTitle"], nullptr);

  server.queue("GET", "/res/v1/web/search", Reply::status_only(429));
  EXPECT_EQ(error_of([&] { web_search::test_saved_key(brave); }), "Brave Search usage limit exceeded (HTTP 429)");
  // This body is not JSON either, so the expected message shows that its size is judged before it
  // is parsed.
  server.queue("GET", "/res/v1/web/search", Reply::text(std::string(2'000'001, 'x')));
  EXPECT_EQ(error_of([&] { web_search::test_saved_key(brave); }), web_search::kBraveTooLarge);
  brave.brave_base = fake::refused_url();
  EXPECT_EQ(error_of([&] { web_search::test_saved_key(brave); }), web_search::kBraveConnect);
}

TEST_F(Credentials, VercelTokenSetRefusesBeforeAnyRequestAndStoresOnlyAnAcceptedToken) {
  struct Case {
    const char* name;
    std::string token;
    std::optional<Reply> reply;
    bool fail_write;
    std::string error;
  };
  // The token format refuses both 19 and 201 characters, and a line break after a token that is
  // otherwise accepted. 401 and 403 share one message, while the other statuses are named by
  // number.
  const Case cases[] = {
      {"19 characters", std::string(19, 't'), std::nullopt, false, std::string(credentials::kVercelFormat)},
      {"trailing newline", kToken + "\n", std::nullopt, false, std::string(credentials::kVercelFormat)},
      {"201 characters", std::string(201, 't'), std::nullopt, false, std::string(credentials::kVercelFormat)},
      {"401", kToken, Reply::status_only(401), false, std::string(vercel::kUnauthorized)},
      {"403", kToken, Reply::status_only(403), false, std::string(vercel::kUnauthorized)},
      {"500", kToken, Reply::text("no", 500), false, "Vercel returned an unexpected HTTP status (500)"},
      {"302 not followed", kToken, Reply::status_only(302).header("Location", "/v2/user2"), false,
       "Vercel returned an unexpected HTTP status (302)"},
      {"store refuses", kToken, Reply::json({{"user", {{"id", "u"}}}}), true, std::string(secret_store::kStoreFailed)},
      {"accepted", kToken, Reply::json({{"user", {{"id", "u"}}}}), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->clear(credentials::kVercelToken.account);
    store->fail_writes = c.fail_write;
    const std::size_t before = server.requests().size();
    if (c.reply) server.queue("GET", "/v2/user", *c.reply);
    Json status;
    const std::string error = error_of([&] { status = vercel::set(c.token, vercel); });
    // The redirect row expects one request too, the one that was answered with 302.
    EXPECT_EQ(server.requests().size() - before, c.reply ? 1u : 0u);
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
      EXPECT_FALSE(store->holds(credentials::kVercelToken.account));
      continue;
    }
    EXPECT_EQ(status.dump(), R"({"configured":true,"source":"keychain","last4":"K7w6"})");
    EXPECT_EQ(*store->lookup(credentials::kVercelToken.account), kToken);
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer " + kToken);
  }
  // This path appears just in the Location header of the 302 row, so a request to it would mean
  // that the redirect was followed.
  EXPECT_EQ(server.count("GET", "/v2/user2"), 0u);
  // The token test is in the network log like the Brave test, without the token.
  const auto entries = logged();
  // Nine rows less the three refused for their format.
  EXPECT_EQ(entries.size(), 6u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.value("purpose", ""), "vercel token test");
    EXPECT_EQ(e.dump().find(kToken), std::string::npos);
  }
}

TEST_F(Credentials, VercelTokenTestOfTheSelectedToken) {
  EXPECT_EQ(error_of([&] { vercel::test_saved(vercel); }), vercel::kNoToken);
  EXPECT_EQ(server.requests().size(), 0u);
  env["VERCEL_TOKEN"] = "short";  // the environment's value is used without the format check
  // An empty object is enough for success: the test needs no field of the user.
  server.queue("GET", "/v2/user", Reply::json(Json::object()));
  EXPECT_EQ(to_json(vercel::test_saved(vercel))["ok"], true);
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer short");

  // A value that would add header lines is never sent.
  env["VERCEL_TOKEN"] = "abc\r\nX-Injected: 1";
  EXPECT_EQ(error_of([&] { vercel::test_saved(vercel); }), vercel::kUnauthorized);
  // Still the one request made with "short". The value with the line break gets the same message
  // as a token the service refused, but the server saw nothing of it.
  EXPECT_EQ(server.requests().size(), 1u);

  // A well-formed token again, so that the refused connection is what gets reported and not the
  // check on the value.
  env["VERCEL_TOKEN"] = kToken;
  vercel.base = fake::refused_url();
  EXPECT_EQ(error_of([&] { vercel::test_saved(vercel); }), vercel::kConnect);
}

// Covers what the direct calls above leave out: the commands' names, their arguments and the
// fields of their replies.
TEST_F(Credentials, TheCommandsRunThroughTheDispatcher) {
  ipc::Dispatcher d;
  credential_commands::register_commands(d, brave, vercel);
  // Uses the same store as the two configurations, so a value saved by a set command is the one
  // the other commands find. Both registrations come before open().
  credentials::register_commands(d, sources());
  d.open();
  // A set and a test each use up one queued reply, so one is queued before every call that should
  // reach a service.
  server.queue("GET", "/res/v1/web/search", Reply::json(brave_hits(2)));
  auto set = d.call_and_wait("brave_key_set", {{"key", kKey}});
  ASSERT_TRUE(set.ok) << set.error;
  // The environment is empty in this test, so the provider can come from nothing but the key just
  // saved.
  EXPECT_EQ(d.call_and_wait("web_search_status", Json::object()).value["provider"], "Brave Search");
  server.queue("GET", "/res/v1/web/search", Reply::json(brave_hits(2)));
  auto tested = d.call_and_wait("brave_key_test", Json::object());
  ASSERT_TRUE(tested.ok) << tested.error;
  EXPECT_EQ(tested.value["resultCount"], 2);
  // Collects the names in the order in which the reply lists them, because the order is part of
  // the check.
  std::vector<std::string> order;
  for (const auto& [k, _] : tested.value.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"ok", "latencyMs", "resultCount", "sampleTitle"}));

  // No reply is queued here, since a one-character token is refused for its format.
  auto refused = d.call_and_wait("vercel_token_set", {{"token", "x"}});
  EXPECT_EQ(refused.error, credentials::kVercelFormat);
  server.queue("GET", "/v2/user", Reply::json(Json::object()));
  ASSERT_TRUE(d.call_and_wait("vercel_token_set", {{"token", kToken}}).ok);
  server.queue("GET", "/v2/user", Reply::status_only(500));
  EXPECT_EQ(d.call_and_wait("vercel_token_test", Json::object()).error,
            "Vercel returned an unexpected HTTP status (500)");
  // The failed test before this did not remove the token: the status still shows its last four
  // characters.
  EXPECT_EQ(d.call_and_wait("vercel_token_status", Json::object()).value["last4"], "K7w6");
}

// Both tests answer the time until their service's headers arrived: not zero when the
// body is never read (the token test), and not the end of a body that came later (the key test).
TEST_F(Credentials, TheKeyAndTokenTestsReportTheTimeUntilTheHeadersArrived) {
  using std::chrono::milliseconds;
  // The headers arrive after 300 ms and the key's body pauses for another 1,000 ms. A latency
  // taken at the end of that body would be at least 1,300 and fail the last check, one taken at
  // the headers lies a little above 300, and one that was never set would fail the first.
  constexpr milliseconds kHeaderDelay{300};
  constexpr milliseconds kBodyPause{1000};
  env["BRAVE_SEARCH_API_KEY"] = kKey;
  env["VERCEL_TOKEN"] = kToken;
  ipc::Dispatcher d;
  credential_commands::register_commands(d, brave, vercel);
  d.open();
  // Split after 10 characters below, so the body has begun but cannot be parsed until the pause is
  // over.
  const std::string hits = brave_hits(1).dump();
  server.queue("GET", "/res/v1/web/search",
               Reply::stream(200, "application/json").after(kHeaderDelay).chunk(hits.substr(0, 10)).pause(kBodyPause).chunk(hits.substr(10)));
  server.queue("GET", "/v2/user", Reply::json({{"user", {{"id", "u1"}}}}).after(kHeaderDelay));
  for (const char* command : {"brave_key_test", "vercel_token_test"}) {
    SCOPED_TRACE(command);
    const auto started = std::chrono::steady_clock::now();
    const auto reply = d.call_and_wait(command, Json::object());
    // The outer clock covers the whole call, so it is an upper bound for the latency the command
    // reports.
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(reply.ok) << reply.error;
    // Asserted first because reading a number from a missing or null field would throw.
    ASSERT_TRUE(reply.value["latencyMs"].is_number_unsigned());
    const auto latency = reply.value["latencyMs"].get<std::uint64_t>();
    EXPECT_GE(latency, static_cast<std::uint64_t>(kHeaderDelay.count()));
    EXPECT_LE(latency, static_cast<std::uint64_t>(took.count()));
    EXPECT_LT(latency, static_cast<std::uint64_t>((kHeaderDelay + kBodyPause).count()));
  }
}

TEST(ServiceBase, OnlyTheRealHostOrThisComputerIsAccepted) {
  const std::string real = "https://api.vercel.com";
  struct Case {
    std::optional<std::string> given;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, real},
      {"", real},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
      {"http://127.0.0.1:8123/", "http://127.0.0.1:8123"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"https://api.vercel.com/", real},
      {"http://api.vercel.com", real},  // the real host only over https
      {"https://api.vercel.com.evil.example", real},
      {"http://127.evil.example:80", real},
      {"http://10.0.0.5:8080", real},
      {"http://localhost.evil.example", real},
      {"http://user:pw@127.0.0.1:81", real},
      {"http://127.0.0.1:81/?q=1", real},
      {"file:///etc/passwd", real},
      {"not a url", real},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.value_or("(none)"));
    // The conversion to a view keeps an unset value apart from an empty one, and the view stays
    // valid because the table owns the string.
    EXPECT_EQ(web_tools::service_base(c.given ? std::optional<std::string_view>(*c.given) : std::nullopt, real),
              c.expected);
  }
  vercel::Config defaults;
  EXPECT_EQ(defaults.base, "https://api.vercel.com");
  EXPECT_EQ(defaults.test_timeout, std::chrono::seconds(15));
}

// The real Secret Service: a token accepted by the stand-in Vercel is found by secret-tool.
TEST(SecretServiceSet, AnAcceptedTokenIsInTheKeyring) {
  if (std::system("command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null && "
                  "command -v secret-tool >/dev/null") != 0)
    GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon or secret-tool is not installed";
  // The test runs in two passes. Without this variable it starts the same program again on a
  // session bus of its own and returns; the second pass finds the variable set and goes on to the
  // checks. Without the marker each pass would start another.
  if (!std::getenv("BV_SECRET_SERVICE_SET_SESSION")) {
    // New data and home directories keep the user's own keyring out of the test. The daemon must
    // be unlocked before the program starts, and exec makes the program's exit status that of the
    // shell.
    const std::string script =
        std::string("export BV_SECRET_SERVICE_SET_SESSION=1 XDG_DATA_HOME=$(mktemp -d) HOME=$(mktemp -d); ") +
        "printf pw | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null; " +
        "exec \"$0\" --gtest_filter=SecretServiceSet.*";
    // The path of the running program follows the script on the command line, where sh -c takes it
    // as $0. The script itself stands in single quotes, so it must not contain one.
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command =
        "dbus-run-session -- sh -c '" + script + "' " + exe + " >/tmp/bv-secret-set-$$.log 2>&1";
    // The status is zero only if the inner run passed, so a failure in there fails this pass too,
    // with the details in the log.
    EXPECT_EQ(std::system(command.c_str()), 0) << "see /tmp/bv-secret-set-*.log";
    return;
  }
  fake::ScriptedServer server;
  vercel::Config config;
  config.base = server.base_url();
  config.keys = credentials::system_sources();
  // With the environment shut out, a token found later must come from the keyring.
  config.keys.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  config.log = nullptr;
  // The refused attempt comes first, while the keyring is still empty, so the failed lookup after
  // it proves that nothing was stored.
  server.queue("GET", "/v2/user", Reply::status_only(401));
  EXPECT_THROW(vercel::set(kToken, config), Error);
  EXPECT_NE(std::system("secret-tool lookup service 'Brindlecot Vuzi' account vercel-token >/dev/null 2>&1"), 0);
  server.queue("GET", "/v2/user", Reply::json(Json::object()));
  vercel::set(kToken, config);
  // A separate program reads the item by its service and account attributes, which shows that the
  // value reached the real keyring and under which names.
  const std::string out = output_of("secret-tool lookup service 'Brindlecot Vuzi' account vercel-token");
  EXPECT_EQ(out, kToken);
  auto picked = credentials::select(config.keys, credentials::kVercelToken);
  // Asserted because the next line reads through the optional.
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->source, "keychain");
  credentials::remove(config.keys, credentials::kVercelToken, secret_store::kStoreFailed);
}

}  // namespace
}  // namespace bv

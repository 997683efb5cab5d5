// The registry update check against a fake registry and token service.
#include <gtest/gtest.h>

#include "fakes/fake_ollama.hpp"
#include "fakes/fake_registry.hpp"
#include "models/commands.hpp"
#include "models/update_check.hpp"
#include "store/db.hpp"
#include "store/netlog.hpp"
#include "support/test_support.hpp"

namespace bv::engine_commands {
namespace {

using fake::FakeOllama;
using fake::FakeRegistry;
using fake::Reply;
using model::Millis;

// Both digests have the 64 hex digits of a SHA-256 and differ only in the first digit, so "same"
// and "newer" outcomes rest on a comparison of the value and not on its length or form.
const std::string kHex = "a80c4f17acd55265feec403c7aef86be0c25983ab279d83f3bcd3abbcb5b8b72";
const std::string kOther = "b80c4f17acd55265feec403c7aef86be0c25983ab279d83f3bcd3abbcb5b8b72";

// Each test gets fresh fakes for the local Ollama server and the registry. The hook appends every
// observed registry request to `logged`, so a test can compare what the registry received with
// what the check reported about itself.
struct UpdateCheck : ::testing::Test {
  FakeOllama ollama;
  FakeRegistry registry;
  std::vector<model::RegistryRequest> logged;
  ModelHooks hooks{{}, [this](const model::RegistryRequest& r) { logged.push_back(r); }};

  // Tokens and manifests are both asked of the one fake, so their order can be read from a single
  // list of requests. The limits are short, 500 ms to connect and 1 s in total, so a hung request
  // fails the test quickly.
  model::Config config() {
    model::Config c;
    c.base_url = ollama.base_url();
    c.registry_url = registry.base_url();
    c.token_url = registry.base_url();
    c.registry_service = FakeRegistry::kService;
    c.registry_connect = Millis(500);
    c.registry_total = Millis(1000);
    c.manage_total = Millis(1000);
    return c;
  }
  Json check() { return check_model_updates(config(), hooks); }
};

// With no installed model there is nothing to ask about, so not even a token request may go out.
TEST_F(UpdateCheck, NoModelsNoRegistryContact) {
  EXPECT_EQ(check(), Json::array());
  EXPECT_TRUE(registry.requests().empty());
}

TEST_F(UpdateCheck, RowsForEachOutcome) {
  // The rows come back in the order the models are added here, and the indices below rely on that.
  // The installed digest is given both bare and with "sha256:", since the comparison must treat
  // the two forms as equal.
  ollama.add_model("qwen2.5-coder:7b", kHex);             // bare digest, same model
  ollama.add_model("gemma3", kHex);                       // no tag: "latest"
  // The explicit "library/" prefix leads to the same registry entry as the bare name, which is why
  // the digest is set under "gpt-oss" below.
  ollama.add_model("library/gpt-oss:20b", "sha256:" + kHex);
  // This name is turned down before any request is made for it, so it adds a row but no token or
  // manifest request to the counts below.
  ollama.add_model("a/../b:1", kHex);                     // refused name
  ollama.add_model("gemma3:4b", kHex);                    // no manifest: 404
  registry.set_digest("qwen2.5-coder", "7b", "sha256:" + kHex);
  registry.set_digest("gemma3", "latest", "sha256:" + kOther);
  registry.set_digest("gpt-oss", "20b", "sha256:" + kHex);

  Json rows = check();
  ASSERT_EQ(rows.size(), 5u);
  // The whole row is compared as text to pin the key order and both digest forms: `currentDigest`
  // stays bare, as the local server gave it, while `latestDigest` keeps its prefix.
  EXPECT_EQ(dump_compact(rows[0]),
            R"({"name":"qwen2.5-coder:7b","currentDigest":")" + kHex + R"(","latestDigest":"sha256:)" + kHex +
                R"(","status":"up_to_date","detail":"Up to date"})");
  EXPECT_EQ(rows[1]["status"], "update_available");
  EXPECT_EQ(rows[1]["detail"], "A newer Ollama manifest is available");
  EXPECT_EQ(rows[1]["latestDigest"], "sha256:" + kOther);
  EXPECT_EQ(rows[2]["status"], "up_to_date");
  EXPECT_EQ(dump_compact(rows[3]), R"({"name":"a/../b:1","currentDigest":")" + kHex +
                                       R"(","latestDigest":null,"status":"unavailable","detail":"Model name cannot be checked safely"})");
  // A 404 for the manifest gives the same status as a refused name, but a different detail. The
  // latest digest is null and not an empty string.
  EXPECT_EQ(rows[4]["status"], "unavailable");
  EXPECT_EQ(rows[4]["detail"], "Could not check the Ollama registry");
  EXPECT_TRUE(rows[4]["latestDigest"].is_null());

  // Each checked model asks for its own token, form-encoded, then for its manifest.
  auto tokens = registry.requests("GET", "/auth");
  // Five models less the refused one make four token requests. The model without a manifest still
  // counts, because its token is asked for before the 404 is known.
  ASSERT_EQ(tokens.size(), 4u);
  // In the scope the colons become %3A and the slashes %2F, and a name without a namespace gains
  // "library/".
  EXPECT_EQ(tokens[0].query, "service=registry.test&scope=repository%3Alibrary%2Fqwen2.5-coder%3Apull");
  auto heads = registry.requests("HEAD", FakeRegistry::manifest_path("qwen2.5-coder", "7b"));
  ASSERT_EQ(heads.size(), 1u);
  // The token in the header is the one issued for this model's scope, so tokens are not shared
  // between models.
  EXPECT_EQ(heads[0].header("Authorization"), "Bearer token-qwen2.5-coder");
  EXPECT_EQ(heads[0].header("Accept"), FakeRegistry::kAccept);
  EXPECT_EQ(registry.count("HEAD", FakeRegistry::manifest_path("gemma3", "latest")), 1u);
  EXPECT_EQ(registry.count("HEAD", FakeRegistry::manifest_path("gpt-oss", "20b")), 1u);

  // Every registry request went to the network log, without its query.
  ASSERT_EQ(logged.size(), 8u);
  // Four checked models with two requests each make the eight entries. They alternate GET and
  // HEAD, so 0 and 1 belong to the first model and 7 is the last model's manifest request.
  EXPECT_EQ(logged[0].method, "GET");
  EXPECT_EQ(logged[0].url, registry.base_url() + "/auth");
  EXPECT_EQ(logged[1].method, "HEAD");
  EXPECT_EQ(logged[1].status, 200);
  EXPECT_EQ(logged[7].status, 404);
}

// Whatever is wrong with the manifest's answer, the row must read the same: unavailable, the
// general sentence and a null digest. A malformed digest must not pass as a newer version.
TEST_F(UpdateCheck, ManifestAnswerDefects) {
  ollama.add_model("gemma3:4b", kHex);
  const std::string path = FakeRegistry::manifest_path("gemma3", "4b");
  struct Case {
    std::string what;
    Reply reply;
  };
  // The last four cases answer 200, so success of the request alone is not enough. "sha25" has
  // five bytes, fewer than the seven of "sha256:"; the next value has the right prefix and digits
  // but two trailing bytes outside ASCII; the last has the right digits under another algorithm's
  // name.
  for (auto& c : std::vector<Case>{
           {"401", Reply::status_only(401)},
           {"404", Reply::status_only(404)},
           {"header absent", Reply::status_only(200)},
           {"under 7 bytes", Reply::status_only(200).header("Docker-Content-Digest", "sha25")},
           {"byte outside visible ASCII", Reply::status_only(200).header("Docker-Content-Digest", "sha256:" + kHex + "\xC3\xA9")},
           {"no sha256 prefix", Reply::status_only(200).header("Docker-Content-Digest", "md5:" + kHex)},
       }) {
    // The answer is queued for one HEAD only, so each case needs its own `check()`, and the token
    // request before it is answered as usual.
    registry.queue("HEAD", path, c.reply);
    Json rows = check();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "unavailable") << c.what;
    EXPECT_EQ(rows[0]["detail"], "Could not check the Ollama registry") << c.what;
    EXPECT_TRUE(rows[0]["latestDigest"].is_null()) << c.what;
  }
  // The header name is matched without regard to case.
  registry.queue("HEAD", path, Reply::status_only(200).header("DOCKER-CONTENT-DIGEST", "sha256:" + kHex));
  EXPECT_EQ(check()[0]["status"], "up_to_date");
}

TEST_F(UpdateCheck, TokenAnswers) {
  ollama.add_model("gemma3:4b", kHex);
  // Without an access argument this manifest is given only to a request carrying its token, so
  // "up_to_date" below also proves that the token was read and sent.
  registry.set_digest("gemma3", "4b", "sha256:" + kHex);
  // The token answer's status is not looked at.
  registry.queue("GET", "/auth", Reply::json({{"token", "token-gemma3"}}, 500));
  EXPECT_EQ(check()[0]["status"], "up_to_date");

  // A token answer past its 64 KiB bound is not read whole. With no token the manifest is
  // still asked, without one; this registry wants one and refuses.
  Reply oversized = Reply::json({{"token", std::string(64 * 1024, 't')}});
  // The four answers give no usable token in different ways: no JSON, no `token` key, a `token`
  // that is a number, and a body past the bound. The last one's token alone fills the 64 KiB, and
  // the JSON around it goes over.
  for (auto reply : {Reply::text("not json"), Reply::json({{"access_token", "x"}}), Reply::json({{"token", 5}}), oversized}) {
    registry.queue("GET", "/auth", reply);
    // The fake keeps the requests of earlier rounds, so the count is taken before each check.
    // Exactly two more must follow, one token request without a retry and one HEAD.
    auto before = registry.requests().size();
    EXPECT_EQ(check()[0]["detail"], "Could not check the Ollama registry");
    const auto requests = registry.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests.back().method, "HEAD");
    EXPECT_FALSE(requests.back().has_header("Authorization"));
  }
}

// A registry that serves public manifests and has no token service, or one that refuses
// to hand out tokens, still answers the check.
TEST_F(UpdateCheck, AManifestIsAskedWithoutATokenWhenTheTokenServiceGivesNone) {
  ollama.add_model("gemma3:4b", kHex);
  // Public access makes the fake answer a HEAD that has no Authorization header, so the check can
  // succeed although both token answers below are errors.
  registry.set_digest("gemma3", "4b", "sha256:" + kHex, FakeRegistry::Access::Public);
  for (auto token_service : {Reply::json({{"errors", Json::array({{{"code", "NOT_FOUND"}}})}}, 404),
                             Reply::json({{"errors", Json::array({{{"code", "DENIED"}}})}}, 403)}) {
    // A handler is set here instead of a queued reply, and the second round replaces the first
    // round's.
    registry.on("GET", "/auth", [token_service](const fake::Recorded&) { return token_service; });
    Json rows = check();
    EXPECT_EQ(rows[0]["status"], "up_to_date") << rows.dump();
    const auto head = registry.requests("HEAD", FakeRegistry::manifest_path("gemma3", "4b")).back();
    EXPECT_FALSE(head.has_header("Authorization"));
  }
  // With the fake stopped, neither request gets an answer. The missing token is tolerated, but the
  // failed manifest request is not, so the general sentence returns.
  registry.stop();
  EXPECT_EQ(check()[0]["detail"], "Could not check the Ollama registry");
}

// A model in a user's namespace is asked for where the registry keeps it, with a token
// scoped to it; a bare name under "library/".
TEST_F(UpdateCheck, ANamespacedModelIsAskedUnderItsOwnPath) {
  ollama.add_model("someuser/coder-model:7b-q4_K_M", kHex);
  ollama.add_model("gemma3:4b", kHex);
  // The tag holds capitals and an underscore, which must reach the manifest path unchanged.
  registry.set_digest("someuser/coder-model", "7b-q4_K_M", "sha256:" + kHex);
  registry.set_digest("gemma3", "4b", "sha256:" + kOther);
  Json rows = check();
  EXPECT_EQ(rows[0]["status"], "up_to_date") << rows.dump();
  EXPECT_EQ(rows[1]["status"], "update_available") << rows.dump();
  EXPECT_EQ(registry.count("HEAD", "/v2/someuser/coder-model/manifests/7b-q4_K_M"), 1u);
  EXPECT_EQ(registry.count("HEAD", "/v2/library/gemma3/manifests/4b"), 1u);
  auto tokens = registry.requests("GET", "/auth");
  ASSERT_EQ(tokens.size(), 2u);
  // The user's namespace takes the place of "library/" in the token's scope too. A scope for
  // another path would not cover the manifest asked for next.
  EXPECT_EQ(tokens[0].query, "service=registry.test&scope=repository%3Asomeuser%2Fcoder-model%3Apull");
  for (auto [name, path] : std::vector<std::pair<std::string, std::string>>{
           {"gemma3", "library/gemma3"}, {"someuser/coder-model", "someuser/coder-model"}})
    EXPECT_EQ(model::registry_path(name), path);
}

TEST_F(UpdateCheck, RequestsReachTheNetworkLog) {
  test::TempDir dir;
  std::shared_ptr<db::EngineDb> engine = db::EngineDb::open_in(dir.path());
  netlog::AppSlot slot;
  // The slot needs its database before the check runs, since the observer reaches the log through
  // it.
  slot.set(engine);
  ollama.add_model("gemma3:4b", kHex);
  registry.set_digest("gemma3", "4b", "sha256:" + kHex);
  ModelHooks logged_hooks{{}, netlog_observer(slot)};
  EXPECT_EQ(check_model_updates(config(), logged_hooks)[0]["status"], "up_to_date");

  // One checked model leaves two entries. As the newest comes first, the HEAD stands at 0 and the
  // token GET, which was sent earlier, at 1.
  auto entries = engine->with([](db::Connection& c) { return netlog::list(c, 10); });
  ASSERT_EQ(entries.size(), 2u);  // newest first
  EXPECT_EQ(entries[0].method, "HEAD");
  EXPECT_EQ(entries[0].destination, registry.base_url() + FakeRegistry::manifest_path("gemma3", "4b"));
  EXPECT_EQ(entries[0].status, 200);
  EXPECT_EQ(entries[1].method, "GET");
  EXPECT_EQ(entries[1].destination, registry.base_url() + "/auth");
  for (const auto& e : entries) {
    EXPECT_EQ(e.purpose, netlog::kModelUpdateCheck);
    EXPECT_EQ(e.host, "127.0.0.1");
  }
}

TEST_F(UpdateCheck, RegistryUnreachableStillAnswers) {
  ollama.add_model("gemma3:4b", kHex);
  // A second model shows that a failed connection for the first does not end the check: both still
  // get a row.
  ollama.add_model("gpt-oss:20b", kHex);
  model::Config c = config();
  c.registry_url = fake::refused_url();
  c.token_url = c.registry_url;
  Json rows = check_model_updates(c, hooks);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(row["detail"], "Could not check the Ollama registry");
  // A request that never got an answer is reported too, with no status rather than 0.
  EXPECT_FALSE(logged[0].status.has_value());

  // A failure of the local server is another matter: without its list of models there are no rows
  // to give, so the check throws, and the message carries the status line.
  ollama.queue("GET", "/api/tags", Reply::text("x", 500));
  try {
    check();
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("500 Internal Server Error"), std::string::npos);
  }
}

}  // namespace
}  // namespace bv::engine_commands

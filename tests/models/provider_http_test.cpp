// The provider layer against loopback fakes speaking the exact wire formats.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "fakes/fake_ollama.hpp"
#include "fakes/fake_openai.hpp"
#include "models/provider.hpp"

namespace bv::provider {
namespace {

using fake::FakeOpenAi;
using fake::Reply;

// Sets (or unsets) the key variable for one test and restores it afterwards.
class KeyEnv {
public:
  // Null removes the variable, while an empty string sets it to empty; the key tests need both.
  // The environment belongs to the whole process, so the change is visible to the provider code
  // under test.
  explicit KeyEnv(const char* value) {
    const char* old = std::getenv(kApiKeyEnv.data());
    // Copies the value at once, since the pointer from getenv may become invalid when setenv runs.
    if (old) saved_ = old;
    if (value)
      ::setenv(kApiKeyEnv.data(), value, 1);
    else
      ::unsetenv(kApiKeyEnv.data());
  }
  ~KeyEnv() {
    if (saved_)
      ::setenv(kApiKeyEnv.data(), saved_->c_str(), 1);
    else
      ::unsetenv(kApiKeyEnv.data());
  }

private:
  // Empty means the variable was not set before, which differs from being set to an empty string,
  // so the destructor can restore either state.
  std::optional<std::string> saved_;
};


ProviderHandle openai(const std::string& base) {
  return ProviderHandle::from_profile("openai-compatible", base, false);
}

// JSON mode matters for the request count: a refused generation is sent a second time in this
// mode, and only once without it.
ModelRequest json_request() {
  ModelRequest r{"system text", "user text", {}};
  r.options.json_output = true;
  return r;
}

// Turns an expected Error into its sentence. Other exception types pass through and fail the test,
// and the fixed text at the end lets a test tell "nothing was thrown" from an error message.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(OpenAiProvider, ListingFiltersEntries) {
  FakeOpenAi api;
  // Only objects with a string id count: the numeric id, the empty object and the bare string are
  // dropped, leaving "a" and "d".
  api.set_data(Json::parse(R"([{"id":"a"},{"id":1},{},"x",{"id":"d"}])"));
  // The base already ends in "/v1/", yet the target below must be "/v1/models", with neither the
  // slash nor the version doubled. Later calls pass a base without "/v1" and reach the same path.
  auto models = openai(api.base_url() + "/v1/").list_models();
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0], (ProviderModel{"a", std::nullopt, false}));
  EXPECT_EQ(models[1].id, "d");
  ASSERT_EQ(api.model_requests().size(), 1u);
  EXPECT_EQ(api.model_requests()[0].target, "/v1/models");

  // No "data" at all: an empty list, and a healthy provider with no models.
  api.on("GET", FakeOpenAi::kModels, [](const auto&) { return Reply::json({{"object", "list"}}); });
  EXPECT_TRUE(openai(api.base_url()).list_models().empty());
  auto h = openai(api.base_url()).health();
  EXPECT_TRUE(h.available);
  EXPECT_EQ(h.detail, "0 models available");
}

TEST(OpenAiProvider, ListingFailures) {
  FakeOpenAi api;
  const std::string base = api.base_url();
  api.queue("GET", FakeOpenAi::kModels, FakeOpenAi::error_reply(401, "no key"));
  std::string status = failure_of([&] { openai(base).list_models(); });
  EXPECT_NE(status.find("401"), std::string::npos) << status;
  EXPECT_NE(status.find(base + "/v1/models"), std::string::npos) << status;

  api.queue("GET", FakeOpenAi::kModels, Reply::text("<html>oops</html>", 200, "text/html"));
  // The status is 200, so this failure comes from decoding the body and not from the status check.
  std::string html = failure_of([&] { openai(base).list_models(); });
  EXPECT_NE(html, "(no failure)");
  EXPECT_EQ(html.find("Provider"), std::string::npos) << html;  // the decoder's own text

  api.stop();
  // Only the start of the sentence is compared, because the rest depends on the transport's own
  // message.
  EXPECT_EQ(failure_of([&] { openai(base).list_models(); }).rfind("Provider is not reachable: ", 0),
            0u);
}

TEST(OpenAiProvider, KeyGoesOnlyToTheConfiguredEndpoint) {
  FakeOpenAi api;
  const std::string base = api.base_url();
  {
    KeyEnv key("sk-test-123");
    openai(base).list_models();
    openai(base).generate("m", json_request());
    for (const auto& r : api.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer sk-test-123");
  }
  // Unset and empty must behave alike: the header is left out entirely, not sent as "Bearer " with
  // nothing after it. The cast lets the list deduce one pointer type.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    KeyEnv key(value);
    // The fake keeps every request, including the earlier ones that carried the key, so the check
    // below starts at this index.
    std::size_t before = api.requests().size();
    openai(base).list_models();
    openai(base).generate("m", json_request());
    auto all = api.requests();
    ASSERT_EQ(all.size(), before + 2);
    for (std::size_t i = before; i < all.size(); ++i) EXPECT_FALSE(all[i].has_header("Authorization"));
  }

  // A redirect to another server is not followed: the key never reaches it.
  KeyEnv key("sk-test-123");
  FakeOpenAi other;
  auto redirect = [&](const auto&) {
    // Status 307 keeps the method and body, so a client that followed it would repeat the POST,
    // prompt included, at the other server.
    return Reply::status_only(307).header("Location", other.base_url() + "/v1/models");
  };
  api.on("GET", FakeOpenAi::kModels, redirect);
  api.on("POST", FakeOpenAi::kChat, redirect);
  std::string listing = failure_of([&] { openai(base).list_models(); });
  std::string generation = failure_of([&] { openai(base).generate("m", ModelRequest{}); });
  EXPECT_NE(listing, "(no failure)");
  EXPECT_NE(generation, "(no failure)");
  // No request at all may arrive there, which is stricter than arriving without the key.
  EXPECT_EQ(other.requests().size(), 0u);
}

TEST(OpenAiProvider, KeyNeverInErrorSentences) {
  KeyEnv key("sk-test-123");
  FakeOpenAi api;
  api.on("POST", FakeOpenAi::kChat, [](const auto&) {
    return FakeOpenAi::error_reply(401, "Incorrect API key provided: sk-test-123");
  });
  std::string e = failure_of([&] { openai(api.base_url()).generate("m", ModelRequest{}); });
  // The fake echoes the key as some servers do, and the provider replaces it before the text
  // enters the sentence. The inner quotes appear because the error member is written as JSON, and
  // here it is a string.
  EXPECT_EQ(e, "Provider returned 401 Unauthorized: \"Incorrect API key provided: [redacted]\"");
}

TEST(OpenAiProvider, GenerationRequestBytes) {
  FakeOpenAi api;
  // The spaces and the code fence must come back unchanged: the provider returns the content as
  // received and leaves unwrapping to its caller.
  api.set_content("  ```json\n{\"a\":1}\n```  ");
  ModelRequest r{"be brief", "hello", {}};
  // A float cannot hold 0.1 exactly. Widened to double it prints as 0.10000000149011612, the
  // number in the expected body.
  r.options.temperature = 0.1f;
  // This option has no counterpart in the expected body: it is not sent to this kind of provider.
  r.options.context_window = 65536;
  EXPECT_EQ(openai(api.base_url() + "/v1").generate("qwen/qwen3-14b", r),
            "  ```json\n{\"a\":1}\n```  ");
  auto sent = api.chat_requests();
  ASSERT_EQ(sent.size(), 1u);
  // Compares the whole body as bytes, so the alphabetical key order at each level, "stream":false
  // and the absence of response_format are all pinned.
  EXPECT_EQ(sent[0].body,
            R"({"messages":[{"content":"be brief","role":"system"},{"content":"hello","role":"user"}],)"
            R"("model":"qwen/qwen3-14b","stream":false,"temperature":0.10000000149011612})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

TEST(OpenAiProvider, JsonModeRetriesOnceWithoutResponseFormat) {
  FakeOpenAi api;
  // The queued refusal answers one request only; the next one gets the content set below.
  api.queue("POST", FakeOpenAi::kChat,
            FakeOpenAi::error_reply(400, {{"message", "response_format is not supported"}}));
  api.set_content("{\"done\":true}");
  EXPECT_EQ(openai(api.base_url()).generate("m", json_request()), "{\"done\":true}");
  auto sent = api.chat_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json()["response_format"], Json::parse(R"({"type":"json_object"})"));
  EXPECT_FALSE(sent[1].json().contains("response_format"));
  // The retry repeats the same messages and drops only the format request.
  EXPECT_EQ(sent[1].json()["messages"], sent[0].json()["messages"]);
}

TEST(OpenAiProvider, GenerationFailures) {
  FakeOpenAi api;
  const std::string base = api.base_url();

  // Refused twice in JSON mode: the second answer is reported.
  api.on("POST", FakeOpenAi::kChat, [](const auto&) { return FakeOpenAi::error_reply(401, "bad key"); });
  EXPECT_EQ(failure_of([&] { openai(base).generate("m", json_request()); }),
            "Provider returned 401 Unauthorized: \"bad key\"");
  // The fake's count runs on through the test: 2 here, 3 after the HTML page, and 5 after the two
  // requests without JSON mode.
  EXPECT_EQ(api.chat_requests().size(), 2u);

  // An HTML error page is a decoding failure: no retry, even in JSON mode.
  api.on("POST", FakeOpenAi::kChat,
         [](const auto&) { return Reply::text("<html><body>Bad Gateway</body></html>", 502, "text/html"); });
  std::string html = failure_of([&] { openai(base).generate("m", json_request()); });
  EXPECT_NE(html, "(no failure)");
  EXPECT_EQ(html.rfind("Provider returned", 0), std::string::npos) << html;
  EXPECT_EQ(api.chat_requests().size(), 3u);

  // Without JSON mode: one request; the error member as compact JSON, or nothing.
  api.on("POST", FakeOpenAi::kChat, [](const auto&) {
    return FakeOpenAi::error_reply(400, {{"message", "bad"}, {"code", 7}});
  });
  EXPECT_EQ(failure_of([&] { openai(base).generate("m", ModelRequest{}); }),
            R"(Provider returned 400 Bad Request: {"message":"bad","code":7})");
  // With no error member in the body, the sentence ends right after the colon and space.
  api.on("POST", FakeOpenAi::kChat, [](const auto&) { return Reply::json({{"detail", "x"}}, 500); });
  EXPECT_EQ(failure_of([&] { openai(base).generate("m", ModelRequest{}); }),
            "Provider returned 500 Internal Server Error: ");
  EXPECT_EQ(api.chat_requests().size(), 5u);

  // Four well-formed answers that lack usable text: null content, no choices, no choices member,
  // and an array instead of an object. All must give the same sentence instead of a JSON access
  // error.
  for (const char* body : {R"({"choices":[{"message":{"content":null}}]})", R"({"choices":[]})",
                           R"({"id":"x"})", R"([1])"}) {
    api.on("POST", FakeOpenAi::kChat, [body](const auto&) { return Reply::json(Json::parse(body)); });
    EXPECT_EQ(failure_of([&] { openai(base).generate("m", json_request()); }),
              "Provider returned no message content")
        << body;
  }

  api.stop();
  // An unreachable server gets a different opening here than in a listing, which says "Provider is
  // not reachable: ".
  EXPECT_EQ(failure_of([&] { openai(base).generate("m", json_request()); })
                .rfind("Provider request failed: ", 0),
            0u);
}

TEST(OpenAiProvider, AnswersPastTheirBoundFailWithTheirSentence) {
  FakeOpenAi api;
  const std::string base = api.base_url();
  // An endless answer: the client stops near the bound, so neither side holds it whole.
  std::atomic<std::size_t> sent{0};
  // Atomic because the fake produces chunks while the test thread is still waiting inside
  // generate.
  api.on("POST", FakeOpenAi::kChat, [&sent](const auto&) {
    return Reply::stream(200, "application/json").generated([&sent](std::size_t i) {
      // An empty chunk ends the stream, so the test finishes even if the client reads without a
      // bound.
      if (i >= 4096) return std::string();  // 256 MiB at most
      sent += 64 * 1024;
      return std::string(64 * 1024, i == 0 ? '{' : ' ');
    });
  });
  std::string sentence = failure_of([&] { openai(base).generate("m", ModelRequest{}); });
  EXPECT_EQ(sentence, "Provider request failed: response body of " + base + "/v1/chat/completions is larger than 16 MiB");
  // The client stops at 16 MiB, but the server may already have produced more that sits in
  // buffers. Four times the bound leaves room for that and still shows the stream was cut far
  // short of its end.
  EXPECT_LT(sent.load(), 64u * 1024 * 1024);

  // One byte over the bound, the smallest body that must be refused. The listing reports the limit
  // without the "Provider request failed: " opening that generation adds.
  api.on("GET", FakeOpenAi::kModels, [](const auto&) { return Reply::text(std::string(4 * 1024 * 1024 + 1, ' ')); });
  EXPECT_EQ(failure_of([&] { openai(base).list_models(); }),
            "response body of " + base + "/v1/models is larger than 4 MiB");
}

TEST(OpenAiProvider, RequestLimitsAreSet) {
  OpenAiCompatibleProvider p{"http://localhost:1/v1", std::string(kApiKeyEnv), {}};
  // Only builds the request and sends nothing, so no server needs to listen on port 1. The total
  // timeout is the value passed in, here the 8 seconds for listings.
  auto r = p.request("GET", "models", p.limits.list_total);
  EXPECT_EQ(r.url, "http://localhost:1/v1/models");
  EXPECT_EQ(r.connect_timeout, std::chrono::seconds(3));
  EXPECT_EQ(r.total_timeout, std::chrono::seconds(8));
  // The redirect test above depends on this setting: it keeps the key from travelling to another
  // server.
  EXPECT_FALSE(r.follow_redirects);
  EXPECT_EQ(p.limits.generate_total, std::chrono::seconds(300));
}



TEST(OpenAiProvider, RemoteRequestsAreReported) {
  std::vector<RemoteRequest> seen;
  std::mutex mu;
  set_remote_request_observer([&](const RemoteRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(r);
  });
  FakeOpenAi api;
  openai(api.base_url()).list_models();  // loopback: not reported
  EXPECT_TRUE(seen.empty());

  // 127.0.0.2 is not a loopback host name; nothing listens there for this port.
  OpenAiCompatibleProvider remote{"http://127.0.0.2:" + std::to_string(api.port()) + "/v1?k=v",
                                  std::nullopt, {}};
  // Fails because nothing answers, yet the attempt must still be reported; with no response, its
  // status stays empty.
  EXPECT_THROW(remote.list_models(), Error);
  // Must run before this test returns: the observer holds references to the local list and mutex,
  // and a later remote request would otherwise write to objects that no longer exist.
  set_remote_request_observer({});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].url.host_text(), "127.0.0.2");
  // The reported address can be printed without its query, where a base URL might carry a
  // credential.
  EXPECT_EQ(seen[0].url.without_secrets().find("k=v"), std::string::npos);
  EXPECT_EQ(seen[0].status, std::nullopt);
}

// ---------------------------------------------------------------------------

class LocalServerHandle : public ::testing::Test {
protected:
  LocalServerHandle() {
    seams_.local.base_url = ollama_.base_url();
    // Short limits make a request that hangs fail within two seconds instead of stalling the test
    // run.
    seams_.local.manage_total = std::chrono::milliseconds(2000);
    seams_.local.chat_total = std::chrono::milliseconds(2000);
  }
  // The address argument has no effect for the local server; the one in seams_ is used. Each call
  // builds a new handle, so nothing cached in one handle carries over to the next.
  ProviderHandle handle() { return ProviderHandle::from_profile("ollama", "ignored", false, seams_); }

  fake::FakeOllama ollama_;
  Seams seams_;
};

TEST_F(LocalServerHandle, ListingMarksResidentModels) {
  ollama_.set_models(Json::parse(
      R"([{"name":"gpt-oss:20b","size":13780173839},{"name":"qwen2.5-coder:7b"}])"));
  ollama_.set_loaded(Json::parse(R"([{"name":"gpt-oss:20b","size":1,"size_vram":1}])"));
  auto models = handle().list_models();
  ASSERT_EQ(models.size(), 2u);
  // The loaded mark comes from matching names with the resident list, while the size comes from
  // the model listing: 13780173839, not the 1 reported for the resident copy. The second model has
  // no size, so its size is null.
  EXPECT_EQ(models[0].to_json().dump(), R"({"id":"gpt-oss:20b","sizeBytes":13780173839,"loaded":true})");
  EXPECT_EQ(models[1].to_json().dump(), R"({"id":"qwen2.5-coder:7b","sizeBytes":null,"loaded":false})");

  // Resident models that cannot be read leave every model unloaded.
  ollama_.queue("GET", "/api/ps", Reply::status_only(500));
  EXPECT_FALSE(handle().list_models()[0].loaded);

  auto h = handle().health();
  EXPECT_EQ(h.to_json().dump(),
            R"({"providerId":"ollama","available":true,"detail":"Ollama is running locally","local":true})");
}

TEST_F(LocalServerHandle, GenerationAsksTheLocalServer) {
  ollama_.set_chat_content("  {\"a\":1}\n");
  ModelRequest r{"sys", "usr", {}};
  r.options.json_output = true;
  r.options.context_window = 8192;
  EXPECT_EQ(handle().generate("gpt-oss:20b", r), "  {\"a\":1}\n");
  auto sent = ollama_.requests("POST", "/api/chat");
  ASSERT_EQ(sent.size(), 1u);
  Json body = sent[0].json();
  EXPECT_EQ(body["think"], "low");
  EXPECT_EQ(body["format"], "json");
  // The context asked for was 8192, but 16384 goes out: the requested window is not passed on as
  // it stands.
  EXPECT_EQ(body["options"]["num_ctx"], 16384);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(body["messages"].dump(),
            R"([{"role":"system","content":"sys"},{"role":"user","content":"usr"}])");

  // A refusal by a running server and a server that is gone must share the same opening, so
  // callers see one kind of failure.
  ollama_.queue("POST", "/api/chat", Reply::status_only(404));
  EXPECT_EQ(failure_of([&] { handle().generate("x:7b", r); }).rfind("Ollama request failed: ", 0), 0u);
  ollama_.stop();
  EXPECT_EQ(failure_of([&] { handle().generate("x:7b", r); }).rfind("Ollama request failed: ", 0), 0u);
  EXPECT_NE(failure_of([&] { handle().list_models(); }), "(no failure)");
  // With the server down, listing throws, but health must return normally and report it as
  // unavailable.
  EXPECT_FALSE(handle().health().available);
}

}  // namespace
}  // namespace bv::provider

/*
 * Checks which base URLs a provider accepts, how request addresses are built from them, how a JSON
 * object is cut out of a model's reply, and what an OpenAI-style server is sent and answers. The
 * URL and reply tables pair an input with either a result or an error text, and the same loop
 * judges both outcomes. The functions are called directly on strings and JSON values, with no fake
 * server behind them. A cancelled token held by a scope is the one piece of state that reaches a
 * call without being passed to it.
 */
#include "models/provider.hpp"

#include <gtest/gtest.h>

#include "core/http.hpp"

namespace bv::provider {
namespace {

// These texts are compared whole with what() of the thrown error, so rewording a message in the
// provider code means changing it here too.
const std::string kExternal =
    "Only local providers are allowed. Enable external AI providers in Settings to use a remote "
    "endpoint.";
const std::string kHttps = "Remote providers must use HTTPS";
const std::string kScheme = "Provider URL must use HTTP(S)";
const std::string kCredentials = "Provider URL must not contain credentials";
const std::string kInvalid = "Invalid provider URL";

TEST(BaseUrlPolicy, Matrix) {
  struct Case {
    const char* url;
    std::string external_off;  // empty: accepted
    std::string external_on;
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1:1234", "", ""},
      {"https://localhost:8443/v1", "", ""},
      {"HTTP://LOCALHOST:1234", "", ""},
      {"  http://localhost:1234", "", ""},
      {"http://[::1]:8080/v1/", "", ""},
      {"http://[0:0:0:0:0:0:0:1]:8080", "", ""},
      {"http://192.168.1.5:1234", kExternal, kHttps},
      {"https://192.168.1.5:1234", kExternal, ""},
      {"https://api.example.com/v1", kExternal, ""},
      {"http://127.0.0.2:1234", kExternal, kHttps},
      {"http://localhost.example.com", kExternal, kHttps},
      {"ftp://127.0.0.1:21", kScheme, kScheme},
      {"ftp://192.168.1.5", kExternal, kHttps},
      {"file:///tmp/socket", kExternal, kHttps},
      {"http://user@127.0.0.1:1234", kCredentials, kCredentials},
      {"http://:secret@127.0.0.1:1234", kCredentials, kCredentials},
      {"https://user:pw@api.example.com", kCredentials, kCredentials},
      {"not a url", kInvalid, kInvalid},
      {"127.0.0.1:1234", kInvalid, kInvalid},
      {"", kInvalid, kInvalid},
      {"http://[::1", kInvalid, kInvalid},
  };
  for (const auto& c : cases) {
    for (bool allow : {false, true}) {
      SCOPED_TRACE(std::string(c.url) + (allow ? " (external on)" : " (external off)"));
      const std::string& expected = allow ? c.external_on : c.external_off;
      try {
        validate_base_url(c.url, allow);
        // Reached only when nothing was thrown, so a row that expects an error fails here without
        // a separate failure call.
        EXPECT_EQ("", expected);
      } catch (const Error& e) {
        EXPECT_EQ(e.what(), expected);
      }
      // Building a handle applies the same policy and keeps the text as given.
      try {
        auto h = ProviderHandle::from_profile("openai-compatible", c.url, allow);
        EXPECT_EQ("", expected);
        // std::get throws std::bad_variant_access if the handle holds another provider, and the
        // Error handler below does not mistake that for a refusal.
        const auto& p = std::get<OpenAiCompatibleProvider>(h.variant());
        // The row with two leading spaces is accepted, and both spaces must still be in base_url.
        EXPECT_EQ(p.base_url, c.url);
        EXPECT_EQ(p.api_key_env, std::string(kApiKeyEnv));
      } catch (const Error& e) {
        EXPECT_EQ(e.what(), expected);
      }
    }
  }
}

TEST(BaseUrlPolicy, ProviderIds) {
  // Text that is no URL passes here, so the policy tested above does not cover the base URL of
  // this id.
  EXPECT_TRUE(ProviderHandle::from_profile("ollama", "::not a url::", false).is_local_server());
  try {
    // Ids are matched with letter case. The URL is empty as well, so the message shows that the
    // unknown id is what gets reported.
    ProviderHandle::from_profile("Ollama", "", true);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Unknown provider Ollama");
  }
  EXPECT_EQ(ProviderHandle::from_profile("ollama", "", false).capabilities().to_json().dump(),
            R"({"streaming":true,"jsonMode":true,"toolCalls":true,"loadUnload":true})");
  EXPECT_EQ(ProviderHandle::from_profile("openai-compatible", "http://localhost", false)
                .capabilities()
                .to_json()
                .dump(),
            R"({"streaming":false,"jsonMode":true,"toolCalls":false,"loadUnload":false})");
}

TEST(OpenAiEndpoint, Paths) {
  struct Case {
    const char* base;
    const char* expected;
  };
  // Trailing slashes are dropped first, then /v1 is added unless the base already ends in it:
  // ".../v1///" becomes ".../v1" and gains only /models. A base ending in /v1/v1 keeps both.
  std::vector<Case> cases = {
      {"http://localhost:1234", "http://localhost:1234/v1/models"},
      {"http://localhost:1234/", "http://localhost:1234/v1/models"},
      {"http://localhost:1234/v1", "http://localhost:1234/v1/models"},
      {"http://localhost:1234/v1///", "http://localhost:1234/v1/models"},
      {"http://127.0.0.1:8080/v1/v1", "http://127.0.0.1:8080/v1/v1/models"},
      {"http://[::1]:8080/v1/", "http://[::1]:8080/v1/models"},
      {"http://host/api/", "http://host/api/v1/models"},
  };
  for (const auto& c : cases) {
    // Filling the struct directly skips the checks of from_profile, so a row may use a host such
    // as "host" that is not local.
    OpenAiCompatibleProvider p{c.base, std::string(kApiKeyEnv), {}};
    EXPECT_EQ(p.endpoint("models"), c.expected) << c.base;
  }
}

TEST(ExtractJsonObject, Cases) {
  struct Case {
    const char* name;
    std::string reply;
    std::string object;       // compact form of the result, when it succeeds
    std::string error_start;  // otherwise the start of the sentence
  };
  const std::string none = "Response contained no complete JSON object";
  // The candidate runs from the first opening brace to the one that balances it, and braces inside
  // its strings do not count. If that stretch does not parse, no later one is tried: "{word} then
  // {"a":1}" is an error although a valid object follows. Quotation marks before the first brace
  // have no effect, so the JSON string "{}" yields an empty object.
  std::vector<Case> cases = {
      {"one object with white space", " \n\t{\"a\": 1}\n ", R"({"a":1})", ""},
      {"prose around, closing brace in a string",
       "Here you go: {\"a\":\"x}y\",\"b\":[1,{\"c\":2}]} hope it helps",
       R"({"a":"x}y","b":[1,{"c":2}]})", ""},
      {"escaped quotation mark in a string", R"(ok {"a":"say \"}\" now"} done)",
       R"({"a":"say \"}\" now"})", ""},
      {"array holding one object", R"([{"a":1}])", R"({"a":1})", ""},
      {"code fence", "```json\n{\"a\":1}\n```\n", R"({"a":1})", ""},
      {"ends inside an object", "Sure: {\"a\": {\"b\": 1}", "", none},
      {"bare word first, valid object later", "{word} then {\"a\":1}", "", "Invalid JSON: "},
      {"closing brace before the first opening one", "} oops {\"a\":1}", R"({"a":1})", ""},
      {"opening brace in quoted prose starts the candidate",
       "He wrote \"{braces}\" and then {\"a\":1}", "", "Invalid JSON: "},
      {"no braces at all", "nothing here", "", none},
      {"a JSON string", "\"{}\"", "{}", ""},
      {"empty", "", "", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Json got = extract_json_object(c.reply);
      EXPECT_EQ(got.dump(), c.object);
      EXPECT_TRUE(got.is_object());
    } catch (const Error& e) {
      EXPECT_TRUE(c.object.empty()) << e.what();
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(std::string(e.what()).rfind(c.error_start, 0), 0u) << e.what();
      if (c.error_start == "Invalid JSON: ") {
        // The prefix is 14 characters long, so a longer text means the parser's own explanation
        // follows it.
        EXPECT_GT(std::string(e.what()).size(), 14u);
      }
    }
  }
}

// A worker's reply of one object of many keys is read in one pass, and a stop during the
// read ends the call instead of being taken for a reply without an object.
TEST(ExtractJsonObject, ManyKeysAndAStop) {
  std::string reply = "Done: {";
  // The keys k0 to k59999 are all different; repeated ones would collapse and the size below would
  // fall short.
  for (int i = 0; i < 60'000; ++i) reply += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v\"";
  reply += "} as asked";
  EXPECT_EQ(extract_json_object(reply).size(), 60'000u);

  CancelToken stop;
  stop.cancel();
  // Declared after the token it points to, so it is destroyed first. The same reply was read in
  // full above, which leaves the cancelled token as the only difference.
  cancel::Scope scope(&stop);
  try {
    extract_json_object(reply);
    ADD_FAILURE() << "read to the end";
  } catch (const http::TransportError& e) {
    EXPECT_TRUE(e.is_cancelled());
  }
}

TEST(OpenAiWire, ChatBodyAndListing) {
  ModelRequest r{"You are terse.", "Say \"hi\"", {}};
  EXPECT_EQ(chat_completions_body("m-1", r),
            R"({"messages":[{"content":"You are terse.","role":"system"},)"
            R"({"content":"Say \"hi\"","role":"user"}],"model":"m-1","stream":false})");
  r.options.json_output = true;
  // The float is widened to double before printing, hence the long decimal in the expected body.
  r.options.temperature = 0.2f;
  r.options.context_window = 65536;  // never sent to this kind of provider
  EXPECT_EQ(chat_completions_body("m-1", r),
            R"({"messages":[{"content":"You are terse.","role":"system"},)"
            R"({"content":"Say \"hi\"","role":"user"}],"model":"m-1",)"
            R"("response_format":{"type":"json_object"},"stream":false,)"
            R"("temperature":0.20000000298023224})");

  auto ids = [](const char* body) {
    std::vector<std::string> out;
    for (const auto& m : decode_model_listing(Json::parse(body))) {
      EXPECT_EQ(m.size_bytes, std::nullopt);
      EXPECT_FALSE(m.loaded);
      out.push_back(m.id);
    }
    return out;
  };
  // Rows with a numeric id, no id or no object at all are dropped singly; the good ones around
  // them stay in order.
  EXPECT_EQ(ids(R"({"data":[{"id":"a"},{"id":1},{},"x",{"id":"d"}]})"),
            (std::vector<std::string>{"a", "d"}));
  // A listing of the wrong shape gives an empty list, not an error.
  EXPECT_TRUE(ids(R"({"object":"list"})").empty());
  EXPECT_TRUE(ids(R"({"data":{"id":"a"}})").empty());
  EXPECT_TRUE(ids(R"([1,2])").empty());
}

}  // namespace
}  // namespace bv::provider

#include "app/external_links.hpp"

#include <gtest/gtest.h>

#include "ipc/dispatcher.hpp"
#include "core/error.hpp"

namespace bv::app {
namespace {

const char* kHttpsOnly = "Only HTTPS links without embedded credentials can be opened";

TEST(OpenExternalUrl, ChecksThenOpensTheSerialisedUrl) {
  struct Case {
    std::string text;
    std::string error;   // empty: opened
    std::string opened;  // what the opener receives
  };
  const std::vector<Case> cases{
      {"https://example.com/docs?a=1#x", "", "https://example.com/docs?a=1#x"},
      {"HTTPS://Example.COM/Docs", "", "https://example.com/Docs"},
      {"  https://example.com/a b\t", "", "https://example.com/a%20b"},
      {"https://ollama.com", "", "https://ollama.com/"},
      {"", "Invalid URL", ""},
      {"   ", "Invalid URL", ""},
      {"example.com/docs", "Invalid URL", ""},
      {"https://", "Invalid URL", ""},
      {"https://exa mple.com/", "Invalid URL", ""},
      {"http://example.com/docs", kHttpsOnly, ""},
      {"mailto:someone@example.com", kHttpsOnly, ""},
      {"file:///etc/passwd", kHttpsOnly, ""},
      {"javascript:alert(1)", kHttpsOnly, ""},
      {"bvz://localhost/index.html", kHttpsOnly, ""},
      {"https://user@example.com/", kHttpsOnly, ""},
      {"https://user:secret@example.com/", kHttpsOnly, ""},
      {"https://:secret@example.com/", kHttpsOnly, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> opened;
    UrlOpener opener = [&](const std::string& u) { opened.push_back(u); };
    try {
      open_external_url(c.text, opener);
      EXPECT_EQ(c.error, "") << c.text;
      EXPECT_EQ(opened, std::vector<std::string>{c.opened}) << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error) << c.text;
      EXPECT_TRUE(opened.empty()) << c.text;
    }
  }
}

TEST(OpenExternalUrl, OpenerFailureIsReportedUnchangedThroughIpc) {
  ipc::Dispatcher dispatcher;
  register_commands(dispatcher, [](const std::string&) { throw Error("Failed to find default application"); });
  dispatcher.open();
  auto failed = dispatcher.call_and_wait("open_external_url", Json{{"url", "https://example.com"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "Failed to find default application");
  auto refused = dispatcher.call_and_wait("open_external_url", Json{{"url", "http://example.com"}});
  EXPECT_EQ(refused.error, kHttpsOnly);
  auto missing = dispatcher.call_and_wait("open_external_url", Json::object());
  EXPECT_EQ(missing.error,
            "invalid args `url` for command `open_external_url`: command open_external_url missing required key url");
}

}  // namespace
}  // namespace bv::app

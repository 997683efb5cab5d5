#include "app/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "app/mime_types.hpp"
#include "core/error.hpp"

namespace bv::app::assets {
namespace {

TEST(Assets, EmbeddedPageIsServedDecompressedWithItsType) {
  auto page = find("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime, "text/html; charset=utf-8");
  EXPECT_NE(page->bytes.find("<title>Brindlecot Vuzi</title>"), std::string::npos);
  auto root = find("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->bytes, page->bytes);
  EXPECT_FALSE(find("/missing.js"));
  EXPECT_FALSE(find("index.html"));  // request paths are absolute
  const Table& t = embedded();
  for (std::size_t i = 0; i < t.count; ++i) {
    auto a = find(t.entries[i].path);
    ASSERT_TRUE(a) << t.entries[i].path;
    EXPECT_EQ(a->bytes.size(), t.entries[i].original_size);
    EXPECT_EQ(a->mime, mime_for_path(t.entries[i].path));
  }
}

TEST(Assets, DamagedEntryIsAnErrorNotGarbage) {
  const unsigned char junk[] = {1, 2, 3, 4};
  Entry e{"/x.js", "text/javascript; charset=utf-8", junk, sizeof junk, 10};
  Table t{&e, 1, nullptr, 0};
  EXPECT_THROW(find_in(t, "/x.js"), Error);
}

TEST(Assets, MimeTypes) {
  struct Case { const char* path; const char* mime; };
  for (const auto& c : std::vector<Case>{
           {"/index.html", "text/html; charset=utf-8"},
           {"/assets/index-Ab12.js", "text/javascript; charset=utf-8"},
           {"/assets/index-Ab12.CSS", "text/css; charset=utf-8"},
           {"/branding/brindlecot-mark.png", "image/png"},
           {"/icons.svg", "image/svg+xml"},
           {"/legal/sbom.cdx.json", "application/json"},
           {"/legal/THIRD_PARTY_NOTICES.txt", "text/plain; charset=utf-8"},
           {"/fonts/a.woff2", "font/woff2"},
           {"/LICENSE", "application/octet-stream"},
           {"/archive.tar.unknown", "application/octet-stream"},
       })
    EXPECT_EQ(mime_for_path(c.path), c.mime) << c.path;
}

TEST(Assets, PolicyIsExactAndCarriesScriptHashes) {
  EXPECT_EQ(content_security_policy({}),
            "default-src 'self'; connect-src 'self' http://127.0.0.1:11434 http://localhost:11434; style-src 'self' "
            "'unsafe-inline'; img-src 'self' data: blob:");
  EXPECT_EQ(content_security_policy({}).size(), 146u);
  EXPECT_EQ(content_security_policy({"sha256-AAA=", "sha256-BBB="}),
            std::string(kBasePolicy) + "; script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
  // The embedded build hashes each of its scripts.
  const Table& t = embedded();
  std::size_t scripts = 0;
  for (std::size_t i = 0; i < t.count; ++i) scripts += std::string_view(t.entries[i].path).ends_with(".js");
  EXPECT_GE(t.hash_count, scripts);
  for (std::size_t i = 0; i < t.hash_count; ++i) EXPECT_TRUE(std::string_view(t.script_hashes[i]).starts_with("sha256-"));
  // The page carries the same policy as the header.
  auto page = find("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->bytes.find("<meta http-equiv=\"Content-Security-Policy\" content=\"" + content_security_policy() + "\""),
            std::string::npos);
}

}  // namespace
}  // namespace bv::app::assets

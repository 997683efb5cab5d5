/*
 * Checks URL parsing, serialising and reference resolution with tables of inputs and expected
 * results. Input goes through parse, or through resolve with a parsed base, and the outcome is
 * either no value or a URL whose href and separate fields are compared. Serialising is also
 * checked with parts left out, so that credentials, query and fragment can be dropped before a URL
 * is shown.
 */
#include "core/url.hpp"

#include <gtest/gtest.h>

namespace {

using bv::url::parse;

// One row for both the parse table and the resolve table. The input is a std::string rather than a
// char pointer so that it can carry a NUL byte.
struct HrefCase {
  std::string input;
  const char* href;  // nullptr: parsing must fail
};

TEST(Url, ParsesAndSerialisesLikeABrowser) {
  // The row with control characters gives its length, 25, because a plain literal would end at the
  // NUL: 3 leading characters, 20 of URL, the NUL and a space. In 127.1 the last number fills the
  // remaining three bytes, giving 127.0.0.1. In [1:0:0:2:0:0:0:3] the run of three zeros is
  // shortened and the run of two is kept.
  const HrefCase cases[] = {
      {"HTTPS://Example.COM/Docs", "https://example.com/Docs"},
      {"   https://example.com/docs  ", "https://example.com/docs"},
      {std::string("\x01\x1f https://example.com/\x00 ", 25), "https://example.com/"},
      {"ht\ttp://exa\nmple.com/a\r/b", "http://example.com/a/b"},
      {"https://example.com", "https://example.com/"},
      {"https://example.com:443/x", "https://example.com/x"},
      {"HTTP://EXAMPLE.COM:80", "http://example.com/"},
      {"http://example.com:00080/", "http://example.com/"},
      {"http://example.com:443/", "http://example.com:443/"},
      {"http://example.com:/", "http://example.com/"},
      {"http://example.com:65535", "http://example.com:65535/"},
      {"ws://h:80/ wss://", "ws://h/%20wss://"},
      {"ftp://h:21", "ftp://h/"},
      {"http://[::1]:8080/v1/", "http://[::1]:8080/v1/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[FE80::AbCd]/", "http://[fe80::abcd]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"http://m\xc3\xbcnchen.de/", "http://xn--mnchen-3ya.de/"},
      {"http:example.com/x", "http://example.com/x"},
      {"https://example.com\\a\\b", "https://example.com/a/b"},
      {"https://example.com/a/./b/../c/%2e%2E/d", "https://example.com/a/d"},
      {"https://example.com/a/..", "https://example.com/"},
      {"https://example.com/a b?q=1 2'#frag ment", "https://example.com/a%20b?q=1%202%27#frag%20ment"},
      {"https://:secret@example.com/", "https://:secret@example.com/"},
      {"https://user:@example.com", "https://user@example.com/"},
      {"https://a@b@c.com/", "https://a%40b@c.com/"},
      {"file:", "file:///"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"file://localhost/etc", "file:///etc"},
      {"mailto:a@b.com", "mailto:a@b.com"},
      {"foo://Host/p", "foo://Host/p"},
      {"foo://", "foo://"},
      // Failures: no absolute URL, no host on a special scheme, bad ports, bad hosts.
      {"", nullptr},
      {"   ", nullptr},
      {"example.com", nullptr},
      {"/relative/path", nullptr},
      {"1http://x", nullptr},
      {"https://", nullptr},
      {"https://?q", nullptr},
      {"http://user@/", nullptr},
      {"http://example.com:65536/", nullptr},
      {"http://example.com:99999999999999999999/", nullptr},
      {"http://example.com:12ab/", nullptr},
      {"http://example.com:-1/", nullptr},
      {"http://::1/", nullptr},
      {"http://fe80::1/", nullptr},
      {"http://[::1/", nullptr},
      {"http://[::1::2]/", nullptr},
      {"http://256.256.256.256/", nullptr},
      {"http://exa mple.com/", nullptr},
      {"http://exa%mple.com/", nullptr},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    if (!c.href) {
      // The message is built only when the expectation fails, which is when u holds a value, so
      // calling href here never reads an empty optional.
      EXPECT_FALSE(u.has_value()) << "'" << c.input << "' parsed as " << u->href();
      continue;
    }
    // An assertion rather than an expectation, because the lines below dereference u.
    ASSERT_TRUE(u.has_value()) << "'" << c.input << "' did not parse";
    EXPECT_EQ(u->href(), c.href) << c.input;
    // What we print parses back to itself.
    auto again = parse(u->href());
    ASSERT_TRUE(again.has_value()) << u->href();
    EXPECT_EQ(again->href(), u->href());
  }
}

TEST(Url, ExposesSchemeHostPortAndCredentials) {
  // Username and password are expected in their percent-encoded form: us%20er stays as written,
  // and the second colon of :p:w belongs to the password and becomes %3A.
  struct Case {
    const char* input;
    const char* scheme;
    const char* host;  // nullptr: no host
    int port;          // -1: none
    const char* username;
    const char* password;
  };
  const Case cases[] = {
      {"HTTPS://Example.COM", "https", "example.com", -1, "", ""},
      {"https://:pw@example.com/", "https", "example.com", -1, "", "pw"},
      {"https://user@example.com/", "https", "example.com", -1, "user", ""},
      {"https://us%20er:p:w@example.com/", "https", "example.com", -1, "us%20er", "p%3Aw"},
      {"http://[::1]:11434", "http", "[::1]", 11434, "", ""},
      {"http://LOCALHOST:8080", "http", "localhost", 8080, "", ""},
      {"file:///tmp/x", "file", "", -1, "", ""},
      {"mailto:someone@example.com", "mailto", nullptr, -1, "", ""},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    ASSERT_TRUE(u.has_value()) << c.input;
    EXPECT_EQ(u->scheme, c.scheme) << c.input;
    if (c.host) {
      ASSERT_TRUE(u->host.has_value()) << c.input;
      EXPECT_EQ(*u->host, c.host) << c.input;
    } else {
      EXPECT_FALSE(u->host.has_value()) << c.input;
      // host_text gives an empty string when there is no host, so callers of it can't tell that
      // case from an empty host.
      EXPECT_EQ(u->host_text(), "");
    }
    // The port is widened to int so that -1 can stand for no port without clashing with a real
    // one.
    EXPECT_EQ(u->port ? int(*u->port) : -1, c.port) << c.input;
    EXPECT_EQ(u->username, c.username) << c.input;
    EXPECT_EQ(u->password, c.password) << c.input;
    // Each operand reads the first character, which is zero for an empty string. A password alone
    // therefore counts as credentials.
    EXPECT_EQ(u->has_credentials(), *c.username || *c.password) << c.input;
  }
}

TEST(Url, SerialisesWithoutSecrets) {
  auto u = parse("https://user:pw@Example.com:8443/x/y?token=abc#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->without_secrets(), "https://example.com:8443/x/y");
  // The three parts are switched separately: here the query stays while user:pw and #frag go, and
  // the next call does the reverse.
  EXPECT_EQ(u->serialize({.credentials = false, .query = true, .fragment = false}),
            "https://example.com:8443/x/y?token=abc");
  EXPECT_EQ(u->serialize({.credentials = true, .query = false, .fragment = true}),
            "https://user:pw@example.com:8443/x/y#frag");
  EXPECT_EQ(u->host_text(), "example.com");

  // An empty user with a password leaves no "@" behind once credentials are dropped.
  auto v = parse("https://:pw@h/");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->without_secrets(), "https://h/");
}

}  // namespace

namespace {

TEST(Url, ResolvesReferencesAgainstABase) {
  // References replace what follows the last slash of the path, so they start from /b/c/ and the
  // segment d;p is dropped, except when the reference is empty or starts with ? or #.
  auto base = parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  // The reference resolution examples every URL parser is measured against.
  const HrefCase cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"http:g", "http://a/b/c/g"},
      {"https:g", "https://g/"},
      {"\\\\x\\y", "http://x/y"},
      {"  /a b  ", "http://a/a%20b"},
      {"HTTP://OTHER:80/", "http://other/"},
      {"//user:pw@h:81/x", "http://user:pw@h:81/x"},
      {"//[::1", nullptr},
      {"1:/x", "http://a/b/c/1:/x"},
  };
  for (const auto& c : cases) {
    auto u = bv::url::resolve(*base, c.input);
    if (!c.href) {
      // A reference can fail even against a good base, as //[::1 does with its unclosed bracket.
      EXPECT_FALSE(u) << c.input;
      continue;
    }
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->href(), c.href) << c.input;
  }

  // A base with an opaque path takes fragments only; credentials and the port carry over.
  auto mail = parse("mailto:x@y");
  ASSERT_TRUE(mail);
  // The fragment is added to the opaque path, which itself stays unchanged.
  EXPECT_EQ(bv::url::resolve(*mail, "#f")->href(), "mailto:x@y#f");
  EXPECT_FALSE(bv::url::resolve(*mail, "other"));
  auto local = parse("http://u:p@localhost:5173/app/index.html");
  EXPECT_EQ(bv::url::resolve(*local, "assets/x.js?v=1")->href(), "http://u:p@localhost:5173/app/assets/x.js?v=1");
  auto file = parse("file:///home/u/site/index.html");
  // The .. is applied to /home/u/site/, the folder of index.html, which leaves /home/u/ before
  // img/a.png is added.
  EXPECT_EQ(bv::url::resolve(*file, "../img/a.png")->href(), "file:///home/u/img/a.png");
  // Without a base a relative reference is no URL at all.
  EXPECT_FALSE(parse("/x"));
  // The same empty string resolves to the base itself when there is one, as the table above shows.
  EXPECT_FALSE(parse(""));
}

}  // namespace

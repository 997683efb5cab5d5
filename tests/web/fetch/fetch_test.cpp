#include "web/fetch/fetch.hpp"

#include <brotli/encode.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/error.hpp"
#include "fakes/scripted_server.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "support/test_support.hpp"

namespace bv::web_tools {
namespace {

using namespace std::chrono_literals;
using fake::Reply;
using fake::ScriptedServer;

// Stands in for the name service: each name has a list of answers, one per lookup (the
// last one repeats), and every lookup is counted.
class FakeResolver {
public:
  // Each inner vector is the full address set of one lookup, and there must be at least one,
  // because the resolver indexes the last entry. Adding a host again replaces its answers but
  // keeps its count, so the next lookup continues at the old index.
  void add(const std::string& host, std::vector<std::vector<std::string>> answers) {
    std::lock_guard lock(mu_);
    answers_[host] = std::move(answers);
  }
  int lookups(const std::string& host) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(host);
    return it == counts_.end() ? 0 : it->second;
  }
  Resolver resolver() {
    // The function captures this object by pointer, so the FakeResolver has to outlive every Net
    // that holds the result. The lock matters because a fetch may run on another thread than the
    // test.
    return [this](const std::string& host, std::uint16_t, std::chrono::milliseconds, const CancelToken*) {
      std::lock_guard lock(mu_);
      // Counted before anything else is decided, so literals and unknown names count as lookups
      // too. The value kept is the count before this call: 0 for the first lookup.
      const int n = counts_[host]++;
      Lookup out;
      // Only the success of inet_pton matters. An in6_addr is large enough for either family, so
      // one buffer serves both tries.
      in6_addr scratch{};
      if (inet_pton(AF_INET, host.c_str(), &scratch) == 1 || inet_pton(AF_INET6, host.c_str(), &scratch) == 1) {
        out.addresses = {host};  // a literal answers for itself
        return out;
      }
      auto it = answers_.find(host);
      if (it == answers_.end()) {
        out.error = "Name or service not known";
        return out;
      }
      const auto& list = it->second;
      // With two answers, lookup 0 takes index 0, lookup 1 takes index 1, and lookup 5 takes
      // min(5, 1) = 1.
      out.addresses = list[std::min<std::size_t>(static_cast<std::size_t>(n), list.size() - 1)];
      return out;
    };
  }

private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::vector<std::string>>> answers_;
  std::map<std::string, int> counts_;
};

const std::string kPublic = "93.184.216.34";
// This range is set aside for benchmarking networks, yet the fetch lets it through; the table of
// blocked addresses below expects the same.
const std::string kOtherPublic = "198.18.0.1";

// The host is spelled as the URL writes it, with brackets around IPv6, while the address is the
// resolver's own text, so the two can differ for one destination.
std::string private_sentence(const std::string& host, const std::string& ip) {
  return host + " points to a private network address (" + ip +
         "); the agent only reaches public sites and this computer's own dev servers";
}

class GuardedFetch : public ::testing::Test {
protected:
  // Each dial route swaps a tested address for the local server, whatever the fetch believes it is
  // connecting to. An address without a route here would be dialled for real, so a new public test
  // address needs its own entry.
  GuardedFetch()
      : engine(db::EngineDb::open_in(dir.path())),
        routes({{kPublic, {"127.0.0.1", server.port()}},
                {kOtherPublic, {"127.0.0.1", server.port()}},
                {"172.32.0.1", {"127.0.0.1", server.port()}},
                {"::1", {"127.0.0.1", server.port()}}}) {
    slot.set(engine);
    names.add("site.test", {{kPublic}});
    net.resolver = names.resolver();
    net.log = &slot;
  }

  // Goes through url::parse, not parse_address, so the rules for typed text do not apply and the
  // address needs its scheme. The result is dereferenced unchecked: only pass addresses that
  // parse.
  Fetched get(const std::string& address, Encoding encoding = Encoding::Decoded, std::string_view method = "GET") {
    return fetch(10s, method, *url::parse(address), encoding, net);
  }
  std::string refusal(const std::string& address) {
    try {
      get(address);
    } catch (const Error& e) {
      return e.what();
    }
    // Returned as ordinary text so that a fetch that wrongly succeeds fails the comparison with a
    // readable value.
    return "fetched";
  }
  // Destinations of the logged requests, oldest first.
  std::vector<std::string> logged() {
    auto all = engine->with([](db::Connection& c) { return events::list(c, std::nullopt, 500); });
    std::vector<std::string> out;
    for (const auto& e : all)
      if (e.kind == netlog::kEventKind) out.push_back(e.detail.value("destination", std::string()));
    return out;
  }

  // The order of these members matters. The engine opens inside dir, the routes need the server's
  // port, and net points at slot and names; since members are destroyed in reverse, net goes
  // before what it points to.
  test::TempDir dir;
  std::shared_ptr<db::EngineDb> engine;
  netlog::AppSlot slot;
  ScriptedServer server;
  http::ScopedDialMap routes;
  FakeResolver names;
  Net net;
};

TEST(BlockedAddresses, PrivateRangesAndEmbeddedPrivateIpv4AreBlocked) {
  struct Case {
    const char* ip;
    bool blocked;
  };
  const Case cases[] = {
      {"10.1.2.3", true},         {"172.16.0.1", true},        {"172.31.255.255", true},  {"172.32.0.1", false},
      {"192.168.1.1", true},      {"169.254.169.254", true},   {"100.64.0.1", true},      {"100.128.0.1", false},
      {"224.0.0.1", true},        {"192.0.2.1", true},         {"198.51.100.7", true},    {"203.0.113.9", true},
      {"0.0.0.0", true},          {"0.0.0.1", true},           {"255.255.255.255", true}, {"255.255.255.254", false},
      {"198.18.0.1", false},      {"127.0.0.1", false},        {"8.8.8.8", false},        {"::", true},
      {"::1", false},             {"fe80::1", true},           {"fec0::1", true},         {"fc00::1", true},
      {"fd12::1", true},          {"ff02::1", true},           {"::ffff:10.0.0.1", true}, {"::ffff:192.168.0.1", true},
      {"::ffff:127.0.0.1", false}, {"::ffff:8.8.8.8", false},  {"::10.0.0.1", true},      {"::127.0.0.1", true},
      {"::8.8.8.8", false},       {"64:ff9b::a00:1", true},    {"64:ff9b::7f00:1", true}, {"64:ff9b::808:808", false},
      {"64:ff9b:1::808:808", true}, {"2002:a00:1::", true},    {"2002:7f00:1::", true},   {"2002:808:808::", false},
      {"2001:db8::1", false},     {"2606:4700::1111", false},  {"not an address", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_blocked_ip(c.ip), c.blocked) << c.ip;
}

TEST(TypedAddresses, SchemeChoiceAndLimits) {
  struct Case {
    std::string text;
    std::string href;  // empty: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {"localhost:5173", "http://localhost:5173/", ""},
      {"127.0.0.1:8080/x", "http://127.0.0.1:8080/x", ""},
      {"127.1/x", "http://127.0.0.1/x", ""},
      {"127.evil.example/x", "https://127.evil.example/x", ""},
      {"localhostx:5173", "https://localhostx:5173/", ""},
      {"example.com", "https://example.com/", ""},
      {"  example.com/docs  ", "https://example.com/docs", ""},
      {"ftp://example.com/f", "ftp://example.com/f", ""},  // the fetch refuses the scheme
      {"", "", "Enter a web address"},
      {"   ", "", "Enter a web address"},
      {"https://", "", "Invalid address: https://"},
      {"mailto:a@b.example", "https://mailto:a@b.example/", ""},  // the fetch refuses the credentials
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(parse_address(c.text).href(), c.href);
    } else {
      try {
        parse_address(c.text);
        // Without this, a case that should be refused would pass silently when the text parses.
        ADD_FAILURE() << "parsed";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
  // The base is 20 characters long, so 2028 more reach 2048, which is accepted, and 2029 more
  // reach 2049, which throws.
  const std::string base = "https://example.com/";
  EXPECT_EQ(parse_address(base + std::string(2048 - base.size(), 'a')).href().size(), 2048u);
  EXPECT_THROW(parse_address(base + std::string(2049 - base.size(), 'a')), Error);
}

TEST_F(GuardedFetch, PrivateAddressesAreRefusedBeforeAnyConnection) {
  net.resolver = system_resolver();  // numeric hosts only: nothing is looked up on a network
  struct Case {
    const char* address;
    const char* host;
    const char* ip;
  };
  // The URL parser normalises the host before the check: 167772161 is 0x0A000001, 012 is octal and
  // 0xa is hex, and all three become 10.0.0.1. For the mapped address the URL writes a00:1 where
  // the resolver keeps the dotted form, hence the two spellings.
  const Case cases[] = {
      {"http://10.1.2.3/", "10.1.2.3", "10.1.2.3"},
      {"http://172.16.0.1/", "172.16.0.1", "172.16.0.1"},
      {"http://169.254.169.254/latest/meta-data", "169.254.169.254", "169.254.169.254"},
      {"http://0.0.0.1/", "0.0.0.1", "0.0.0.1"},
      {"http://[fe80::1]/", "[fe80::1]", "fe80::1"},
      {"http://[fec0::1]/", "[fec0::1]", "fec0::1"},
      {"http://[::ffff:10.0.0.1]/", "[::ffff:a00:1]", "::ffff:10.0.0.1"},
      {"http://[64:ff9b::a00:1]/", "[64:ff9b::a00:1]", "64:ff9b::a00:1"},
      {"http://[2002:a00:1::]/", "[2002:a00:1::]", "2002:a00:1::"},
      {"http://167772161/", "10.0.0.1", "10.0.0.1"},
      {"http://012.0.0.1/", "10.0.0.1", "10.0.0.1"},
      {"http://0xa.0.0.1/", "10.0.0.1", "10.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.address), private_sentence(c.host, c.ip)) << c.address;
  EXPECT_TRUE(server.requests().empty());
  // A refused hop is not logged, so the log holds only destinations that passed the check.
  EXPECT_TRUE(logged().empty());
}

TEST_F(GuardedFetch, BadAddressesGetTheirSentenceBeforeAnyLookup) {
  EXPECT_EQ(refusal("ftp://site.test/f"), "Only http/https addresses are allowed, not ftp:");
  EXPECT_EQ(refusal("http://user@site.test/"), "Addresses with embedded credentials are not allowed");
  EXPECT_EQ(refusal("http://:secret@site.test/"), "Addresses with embedded credentials are not allowed");
  EXPECT_EQ(refusal("http://nowhere.test/"), "Could not resolve nowhere.test: Name or service not known");
  // One answer holding no addresses: the lookup succeeds but yields nothing, which has its own
  // sentence, apart from that of an unknown name.
  names.add("empty.test", {{}});
  EXPECT_EQ(refusal("http://empty.test/"), "empty.test has no address");
  // The scheme and credential checks come before the lookup, so the three refusals above that name
  // site.test never reached the resolver.
  EXPECT_EQ(names.lookups("site.test"), 0);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(GuardedFetch, AnyPrivateAnswerOrRedirectIsRefusedAtItsHop) {
  // The public address comes first on purpose: one private address anywhere in the answer refuses
  // the whole host.
  names.add("mixed.test", {{kPublic, "10.0.0.1"}});
  names.add("intranet.test", {{"192.168.4.4"}});
  EXPECT_EQ(refusal("http://mixed.test/"), private_sentence("mixed.test", "10.0.0.1"));

  struct Case {
    const char* location;
    std::string sentence;
  };
  // Loopback is fine when asked for directly, but not as the target of a redirect from a public
  // site, which could otherwise reach services on this computer. When several addresses are
  // refused, as for localhost, the sentence names the first.
  const Case cases[] = {
      {"http://192.168.0.1/admin", private_sentence("192.168.0.1", "192.168.0.1")},
      {"http://127.0.0.1:11434/api/tags", private_sentence("127.0.0.1", "127.0.0.1")},
      {"http://[::1]/", private_sentence("[::1]", "::1")},
      {"http://localhost/", private_sentence("localhost", "127.0.0.1")},
      {"http://intranet.test/", private_sentence("intranet.test", "192.168.4.4")},
  };
  names.add("localhost", {{"127.0.0.1", "::1"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    server.queue("GET", "/go", Reply::status_only(302).header("Location", c.location));
    // The log grows across the cases, so each one measures from its own start.
    const auto before = logged().size();
    EXPECT_EQ(refusal("http://site.test/go"), c.sentence);
    // The redirecting request was sent and stays in the log.
    const auto log = logged();
    // Exactly one new entry: the hop that answered with the redirect, and none for the refused
    // target. The assertion also guards back() against an empty log.
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back(), "http://site.test/go");
  }
}

TEST_F(GuardedFetch, TheTestedAddressIsPinnedWithOneLookupPerHop) {
  names.add("rebind.test", {{kPublic}, {"10.0.0.1"}});
  server.on("GET", "/page", [](const fake::Recorded&) { return Reply::text("hello", 200, "text/html"); });
  auto page = get("http://rebind.test/page");
  EXPECT_EQ(page.body, "hello");
  EXPECT_EQ(names.lookups("rebind.test"), 1);
  ASSERT_EQ(server.requests().size(), 1u);
  // The connection goes to the tested address, but the server must still see the name, or sites
  // sharing an address could not tell which one is wanted.
  EXPECT_EQ(server.requests()[0].header("Host"), "rebind.test");
  EXPECT_EQ(server.requests()[0].header("User-Agent"), std::string(kUserAgent));
  EXPECT_EQ(server.requests()[0].header("Accept"), std::string(kAccept));
  EXPECT_EQ(server.requests()[0].header("Accept-Language"), "es,en;q=0.8");
}

TEST_F(GuardedFetch, LoopbackAndPublicAddressesAreFetched) {
  server.on("GET", "/", [](const fake::Recorded&) { return Reply::text("ok", 200, "text/plain"); });
  const std::string port = std::to_string(server.port());
  names.add("localhost", {{"127.0.0.1", "::1"}});
  names.add("a.test", {{"172.32.0.1"}});
  names.add("b.test", {{kOtherPublic}});
  for (const std::string& address : std::vector<std::string>{"http://127.0.0.1:" + port + "/", "http://[::1]:" + port + "/",
                                    "http://[::ffff:127.0.0.1]:" + port + "/", "http://localhost:" + port + "/",
                                    "http://127.1:" + port + "/", "http://a.test/", "http://b.test/"}) {
    SCOPED_TRACE(address);
    try {
      auto page = get(address);
      EXPECT_EQ(page.status, 200);
      EXPECT_EQ(page.body, "ok");
      EXPECT_EQ(page.hops.size(), 1u);
    } catch (const Error& e) {
      // Caught inside the loop so that one refused address does not hide the results of the
      // others.
      ADD_FAILURE() << e.what();
    }
  }
}

TEST_F(GuardedFetch, RedirectsAreFollowedSixTimesWithTheSameMethod) {
  for (int i = 0; i < 7; ++i)
    server.on("GET", "/r" + std::to_string(i), [i](const fake::Recorded&) {
      return Reply::status_only(301).header("Location", "/r" + std::to_string(i + 1));
    });
  server.on("GET", "/r7", [](const fake::Recorded&) { return Reply::text("end", 200, "text/plain"); });
  server.on("GET", "/r6x", [](const fake::Recorded&) { return Reply::text("end", 200, "text/plain"); });

  auto six = get("http://site.test/r1");  // r1 … r6 redirect, r7 answers
  // The hops include the final answer: six redirects and one page make seven. Each hop resolves
  // its host again even when the name is unchanged, hence seven lookups below.
  EXPECT_EQ(six.hops.size(), 7u);
  EXPECT_EQ(six.hops.back().url, "http://site.test/r7");
  EXPECT_EQ(six.url.href(), "http://site.test/r7");
  EXPECT_EQ(six.body, "end");
  EXPECT_EQ(names.lookups("site.test"), 7);

  // Starting at r0 takes seven redirects, r0 to r6, one more than allowed, so r7 is not reached.
  EXPECT_EQ(refusal("http://site.test/r0"), "Too many redirects (more than 6)");

  server.on("HEAD", "/h", [](const fake::Recorded&) { return Reply::status_only(307).header("Location", "/h2"); });
  server.on("HEAD", "/h2", [](const fake::Recorded&) { return Reply::status_only(200); });
  auto head = get("http://site.test/h", Encoding::Decoded, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(server.count("HEAD", "/h2"), 1u);
  EXPECT_EQ(server.count("GET", "/h2"), 0u);
}

TEST_F(GuardedFetch, RedirectLocationsMustBeReadable) {
  // Statuses 304 and 300 are handled as redirects too, so without a Location they are errors and
  // not empty pages.
  server.queue("GET", "/a", Reply::status_only(304));
  EXPECT_EQ(refusal("http://site.test/a"), "Redirect without a Location header");
  server.queue("GET", "/a", Reply::status_only(300));
  EXPECT_EQ(refusal("http://site.test/a"), "Redirect without a Location header");
  // A lone 0x80 byte is not valid UTF-8, and such a Location counts as missing. The next one is
  // readable but its bracket is never closed, so it gets the other sentence.
  server.queue("GET", "/a", Reply::status_only(302).header("Location", "/caf\x80"));
  EXPECT_EQ(refusal("http://site.test/a"), "Redirect without a Location header");
  server.queue("GET", "/a", Reply::status_only(302).header("Location", "http://[bad/"));
  EXPECT_EQ(refusal("http://site.test/a"), "Invalid redirect location");
  // A relative target replaces the last segment of /a, giving /sub/b. The query stays in the final
  // URL, while the server matches on the path alone.
  server.queue("GET", "/a", Reply::status_only(302).header("Location", "sub/b?x=1"));
  server.on("GET", "/sub/b", [](const fake::Recorded&) { return Reply::text("b", 404, "text/plain"); });
  auto page = get("http://site.test/a");
  EXPECT_EQ(page.status, 404);  // an error status is an answer, not a failure
  EXPECT_EQ(page.url.href(), "http://site.test/sub/b?x=1");
}

TEST_F(GuardedFetch, TheBodyIsCutAtTheCapAndTheRestIsNotRead) {
  server.on("GET", "/exact", [](const fake::Recorded&) { return Reply::text(std::string(kBodyCap, 'x'), 200, "application/octet-stream"); });
  auto exact = get("http://site.test/exact");
  // A body of exactly the cap is whole. Only a further byte marks it as truncated, and size then
  // counts the bytes kept, not those offered.
  EXPECT_EQ(exact.size, kBodyCap);
  EXPECT_FALSE(exact.truncated);

  server.on("GET", "/over", [](const fake::Recorded&) { return Reply::text(std::string(kBodyCap + 1, 'x'), 200, "application/octet-stream"); });
  auto over = get("http://site.test/over");
  EXPECT_EQ(over.size, kBodyCap);
  EXPECT_EQ(over.body.size(), kBodyCap);
  EXPECT_TRUE(over.truncated);

  // An endless body: the server counts what it managed to send before the client left.
  auto sent = std::make_shared<std::atomic<std::size_t>>(0);
  server.on("GET", "/endless", [sent](const fake::Recorded&) {
    // A type the fake server does not compress, so what it counts is what went out.
    return Reply::stream(200, "application/octet-stream").generated([sent](std::size_t i) {
      if (i > 20'000) return std::string();  // 1.3 GB: far past anything a buffer would absorb
      *sent += 65536;
      return std::string(65536, 'y');
    });
  });
  auto endless = get("http://site.test/endless");
  EXPECT_TRUE(endless.truncated);
  EXPECT_EQ(endless.size, kBodyCap);
  // The bound is far below the 1.3 GB on offer but leaves room for what socket buffers take in
  // before the server notices that the client has gone.
  EXPECT_LT(sent->load(), 64u * 1024 * 1024);
}

std::string gzip(const std::string& data) {
  z_stream z{};
  // Window bits 31 means 15, the largest window, plus 16, which asks zlib for a gzip wrapper
  // instead of its own.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst case for a single call with Z_FINISH, so one deflate completes
  // the stream without a loop. It needs the initialised stream, so it must follow deflateInit2.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string brotli(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size, '\0');
  // size goes in as the room available and comes back as the encoded length, which is why the
  // string is cut to it afterwards.
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

TEST_F(GuardedFetch, RawKeepsCompressedBytesAndDecodedUnpacksThem) {
  const std::string page = "<html><body><p>" + std::string(2000, 'z') + "</p></body></html>";
  for (const auto& [encoding, packed] : {std::pair<std::string, std::string>{"gzip", gzip(page)}, {"br", brotli(page)}}) {
    SCOPED_TRACE(encoding);
    // A content type the fake server does not compress by itself.
    server.on("GET", "/p", [encoding, packed](const fake::Recorded&) {
      return Reply::text(packed, 200, "application/octet-stream").header("Content-Encoding", encoding);
    });
    auto raw = get("http://site.test/p", Encoding::Raw);
    EXPECT_EQ(raw.body, packed);
    EXPECT_EQ(raw.size, packed.size());
    // A Response is built only to borrow its header lookup, which finds Content-Encoding under a
    // lower-case name. Raw results must keep this header, since the caller needs it to unpack the
    // bytes.
    auto header = http::Response{200, raw.headers, {}}.header("content-encoding");
    EXPECT_EQ(header.value_or(""), encoding);
    // This has to stand before the decoded fetch, because back() is the latest request.
    EXPECT_EQ(server.requests().back().header("Accept-Encoding"), "gzip, deflate, br");

    auto decoded = get("http://site.test/p", Encoding::Decoded);
    EXPECT_EQ(decoded.body, page);
  }
}

TEST_F(GuardedFetch, ACompressionBombStopsAtTheCap) {
  const std::string bomb = gzip(std::string(200'000'000, '\0'));
  // Makes sure the reply is at least 200 times smaller than its content, so the cap has to act on
  // the unpacked bytes.
  ASSERT_LT(bomb.size(), 1'000'000u);
  server.on("GET", "/bomb", [bomb](const fake::Recorded&) {
    return Reply::text(bomb, 200, "application/octet-stream").header("Content-Encoding", "gzip");
  });
  auto page = get("http://site.test/bomb");
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.body.size(), kBodyCap);
  // The length alone would also be right if everything were unpacked and then cut. A string keeps
  // its capacity when shortened, so this shows that the excess was not held; the factor of two
  // allows for growth by doubling.
  EXPECT_LE(page.body.capacity(), 2 * kBodyCap);
}

TEST_F(GuardedFetch, AStopDuringAStalledBodyEndsTheFetchWithinASecond) {
  server.on("GET", "/stall", [](const fake::Recorded&) { return Reply::stream(200, "text/html").chunk("<p>").stall(); });
  CancelToken stop;
  net.cancel = &stop;
  // Declared after stop on purpose: the future of std::async waits in its destructor, so the token
  // outlives the fetch even when an assertion leaves the test early.
  auto result = std::async(std::launch::async, [&] { return refusal("http://site.test/stall"); });
  ASSERT_TRUE(server.wait_for("GET", "/stall", 1));
  // The wait above only shows that the request arrived; this pause lets the fetch get into the
  // stalled body before the stop.
  std::this_thread::sleep_for(100ms);
  stop.cancel();
  // One second is well under the ten-second limit given by get, so being ready means the stop
  // worked and not the timeout.
  ASSERT_EQ(result.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(result.get(), "Request cancelled");
  server.release_stalls();
}

TEST_F(GuardedFetch, ARefusedConnectionIsDescribedAndLogged) {
  // Loopback is allowed for an address asked for directly, so the check passes and the failure
  // comes from the connection itself.
  names.add("down.test", {{"127.0.0.1"}});
  const std::string port = std::to_string(fake::unused_port());
  EXPECT_EQ(refusal("http://down.test:" + port + "/x?token=1"),
            "Could not connect to down.test (offline, blocked or wrong address)");
  const auto log = logged();
  ASSERT_EQ(log.size(), 1u);
  // The attempt is logged although nobody answered, and without its query, so the token in the
  // address does not end up in the database.
  EXPECT_EQ(log[0], "http://down.test:" + port + "/x");
}

}  // namespace
}  // namespace bv::web_tools

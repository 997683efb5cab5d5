// Whole audit runs against local servers: "site.test" is answered by a fake name
// service, and every request stays on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/error.hpp"
#include "fakes/scripted_server.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "support/test_support.hpp"
#include "web/audit/site_audit.hpp"

namespace bv::site_audit {
namespace {

using namespace std::chrono_literals;
using fake::Reply;
using fake::ScriptedServer;

const std::string kPublic = "93.184.216.34";

// "site.test" (and "other.test") resolve to the given address; IP literals to themselves.
web_tools::Resolver names(std::string address) {
  // The address is captured by value because the resolver is stored in Net and called after
  // names() has returned. Port, time limit and cancel token are ignored, since the answer is
  // immediate.
  return [address](const std::string& host, std::uint16_t, std::chrono::milliseconds, const CancelToken*) {
    web_tools::Lookup out;
    // inet_pton writes 4 bytes for AF_INET, so the 16-byte in6_addr has room to spare. Just the
    // return value is used.
    in6_addr scratch{};
    if (inet_pton(AF_INET, host.c_str(), &scratch) == 1) out.addresses = {host};
    else if (host == "site.test") out.addresses = {address};
    else out.error = "Name or service not known";
    return out;
  };
}

// A server that accepts connections, reads each request and holds it without answering
// until released, counting how many are open at once and how many the client closed.
class HoldingServer {
public:
  // The socket is already listening when the constructor returns, so a client may connect at once,
  // before the acceptor thread has run; the kernel queues the connection.
  HoldingServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero from the initializer, which makes the kernel choose a free one, so
    // parallel test runs do not collide.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 128);
    // The chosen port is known only after bind, so it is read back from the socket into the same
    // struct.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the body and not in an initializer: mu_, cv_ and connections_ are declared after
    // acceptor_ and must exist before accept_loop uses them.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. The flags let the holding loops end, shutdown wakes the blocked accept, and
  // the acceptor is joined first so that connections_ can no longer grow while it is walked. The
  // descriptor is closed last, so its number cannot be reused while the acceptor might still call
  // accept on it.
  ~HoldingServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      released_ = true;
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listen_fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits until `n` requests are held at once.
  bool wait_held(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    // held_ counts requests open at this moment, not the total, so success means that n of them
    // overlapped. On timeout the result is false.
    return cv_.wait_for(lock, limit, [&] { return held_ >= n; });
  }
  // Waits until `n` held connections were closed by the client.
  bool wait_closed(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closed_by_client_ >= n; });
  }
  // Answers every held request and every later one at once.
  void release() {
    {
      std::lock_guard lock(mu_);
      // The flag is never reset, so a request that arrives after this passes the holding loop
      // without waiting.
      released_ = true;
    }
    cv_.notify_all();
  }
  std::size_t most_held() const {
    std::lock_guard lock(mu_);
    return most_held_;
  }
  std::size_t requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      // accept fails once the destructor has shut the socket down, and that ends the thread.
      if (fd < 0) return;
      // One lock covers both the stopping check and the insertion, so the flag cannot change
      // between them and no thread is added for a connection accepted after stopping began.
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string request;
    char buf[4096];
    // The blank line that ends the headers may be split over two reads, so the search runs over
    // everything received so far and not just the last chunk. A body is not awaited.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A client that leaves before its headers are complete is counted neither in requests_ nor
      // in held_.
      if (n <= 0) {
        ::close(fd);
        return;
      }
      request.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::unique_lock lock(mu_);
      ++requests_;
      ++held_;
      // The peak is updated in the same locked step as held_, so a short overlap between two polls
      // is not missed.
      most_held_ = std::max(most_held_, held_);
      cv_.notify_all();
      // Held until released; meanwhile watch for the client closing the connection.
      while (!released_) {
        // The lock is dropped while polling; otherwise one held connection would block the other
        // serve threads and the waiting test.
        lock.unlock();
        pollfd p{fd, POLLIN, 0};
        // The 20 ms limit bounds how long a release goes unnoticed. Waiting on cv_ would not do
        // here, because the thread must also watch its socket.
        const int ready = ::poll(&p, 1, 20);
        bool closed = false;
        // A zero-byte read means the client has closed its side. MSG_PEEK leaves real data in
        // place, and MSG_DONTWAIT keeps the call from blocking.
        if (ready > 0) closed = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT) == 0;
        lock.lock();
        if (closed) {
          // A connection closed by the client no longer counts as held, while most_held_ keeps the
          // peak it helped to reach.
          --held_;
          ++closed_by_client_;
          cv_.notify_all();
          lock.unlock();
          ::close(fd);
          return;
        }
      }
      // The loop tests released_ with mu_ locked, so the lock is still held here and the count can
      // be lowered directly.
      --held_;
    }
    // The length is declared without a body, which is right for an answer to HEAD. The size is
    // thus known to the client although no content follows.
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nCache-Control: max-age=600\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> connections_;  // guarded by mu_ while the acceptor runs
  // All four are guarded by mu_. held_ goes up and down; the other three never decrease.
  std::size_t held_ = 0, most_held_ = 0, closed_by_client_ = 0, requests_ = 0;
  bool released_ = false, stopping_ = false;
};

// The frame adds 120 bytes, so tests that check sizes take them from the finished page and not
// from the body they passed in.
std::string html_page(const std::string& body) {
  return "<!doctype html><html lang=en><head><meta charset=utf-8><title>Site test page, welcome</title></head><body>" +
         body + "</body></html>";
}

// Each test gets its own log database and its own scripted site. The audit is given the name
// site.test with the server's port, and the fake resolver leads it to 127.0.0.1. Since the host is
// judged by its name, the page still gets the public rules; a test that wants the local rules
// passes the literal address instead.
class AuditRun : public ::testing::Test {
protected:
  AuditRun() : engine(db::EngineDb::open_in(dir.path())) {
    slot.set(engine);
    net.resolver = names("127.0.0.1");
    // Requests are logged through the slot into the engine set above, which is where logged()
    // reads them back.
    net.log = &slot;
    // Default routes, so a test that is not about robots.txt or the sitemap gets no findings from
    // them. Calling on() again for the same method and path replaces the reply, which many tests
    // rely on.
    site.on("GET", "/robots.txt", [](const fake::Recorded&) { return Reply::text("User-agent: *\nAllow: /\n"); });
    site.on("HEAD", "/sitemap.xml", [](const fake::Recorded&) { return Reply::text("<urlset/>", 200, "application/xml"); });
  }

  std::string site_base() const { return "http://site.test:" + std::to_string(site.port()); }
  void serve_page(const std::string& html, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The page and its headers are copied into the handler, because it runs after serve_page has
    // returned.
    site.on("GET", "/", [html, headers](const fake::Recorded&) {
      // The server leaves application/octet-stream uncompressed, unlike text/html, so the
      // transferred size equals the page size.
      Reply r = Reply::text(html, 200, "application/octet-stream");
      for (const auto& [k, v] : headers) r.header(k, v);
      return r;
    });
  }
  AuditReport run(bool english = true) { return audit(site_base() + "/", english, net); }

  // Network-log rows, oldest first: purpose and destination.
  std::vector<std::pair<std::string, std::string>> logged() {
    auto all = engine->with([](db::Connection& c) { return events::list(c, std::nullopt, 1000); });
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : all)
      if (e.kind == netlog::kEventKind)
        out.emplace_back(e.detail.value("purpose", std::string()), e.detail.value("destination", std::string()));
    // The list arrives newest first and is turned round to give the order of the requests.
    std::reverse(out.begin(), out.end());
    return out;
  }

  // The declaration order is needed: the directory must exist before the database is opened in it
  // and be removed after the database is closed. net points to slot and so comes after it.
  test::TempDir dir;
  std::shared_ptr<db::EngineDb> engine;
  netlog::AppSlot slot;
  ScriptedServer site;
  web_tools::Net net;
};

// The pointer refers into the report, so it is valid only as long as that report lives. The title
// must match exactly and depends on the report's language; null means the finding is absent.
const Finding* finding(const AuditReport& r, std::string_view title) {
  for (const auto& f : r.findings)
    if (f.title == title) return &f;
  return nullptr;
}
// Compares the text alone and ignores the category stored beside it.
bool passed(const AuditReport& r, std::string_view text) {
  for (const auto& p : r.passed)
    if (p.second == text) return true;
  return false;
}
std::string metric(const AuditReport& r, std::string_view label) {
  for (const auto& [l, v] : r.metrics)
    if (l == label) return v;
  // A visible marker, so that a missing metric shows up readably in the failed comparison.
  return "(none)";
}

TEST_F(AuditRun, OnlyABadAddressOrAFailedFirstFetchEndTheRun) {
  EXPECT_THROW(
      {
        try {
          audit("   ", true, net);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "Enter a web address");
          // The inner handler checks the text, then rethrows so that EXPECT_THROW can check the
          // type as well.
          throw;
        }
      },
      Error);
  try {
    audit("http://nowhere.test/", true, net);
    ADD_FAILURE() << "the run went on";
  } catch (const Error& e) {
    // The second half of the message is the error text set by names(), so this also shows that the
    // resolver's reason reaches the user.
    EXPECT_EQ(std::string(e.what()), "Could not resolve nowhere.test: Name or service not known");
  }

  // A page that answers with an error is judged in full; robots.txt and the sitemap fail into the report.
  site.on("GET", "/", [](const fake::Recorded&) { return Reply::text("gone", 503, "text/plain"); });
  site.on("GET", "/robots.txt", [](const fake::Recorded&) { return Reply::status_only(404); });
  site.on("HEAD", "/sitemap.xml", [](const fake::Recorded&) { return Reply::status_only(404); });
  // A 503 is still an answer, so the run goes on, whereas the failed lookup above threw.
  const AuditReport r = run();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(finding(r, "The page returns an error")->detail, "HTTP 503");
  EXPECT_EQ(r.findings.front().title, "Site is not served over HTTPS");  // Security sorts before best practices
  EXPECT_EQ(finding(r, "No robots.txt")->detail, site_base() + "/robots.txt");
  EXPECT_EQ(finding(r, "No sitemap.xml found")->detail, site_base() + "/sitemap.xml");
  EXPECT_EQ(r.url, site_base() + "/");
}

TEST_F(AuditRun, TheTwoPageFetchesAndTheirMetrics) {
  // 3000 letters and the frame make 3120 bytes, above the 2000 bytes up to which missing
  // compression is tolerated, so the second half of the test does get its finding.
  const std::string body = html_page(std::string(3000, 'a'));
  serve_page(body);
  // A queued reply is used up by one request. The second page fetch therefore falls through to the
  // uncompressed route set by serve_page.
  site.queue("GET", "/", Reply::text(body, 200, "text/html"));  // the first fetch: compressed by the server
  const AuditReport r = run();
  const auto pages = site.requests("GET", "/");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].header("accept-encoding"), "gzip, deflate, br");
  // Which of the offered encodings the server picks is left open.
  EXPECT_TRUE(passed(r, "Compression: br") || passed(r, "Compression: gzip")) << to_markdown(r);
  EXPECT_EQ(finding(r, "HTML is not compressed"), nullptr);
  // The page size counts decoded bytes: 3120 rounds up to 4 KB. The transferred part depends on
  // the encoder, so only the beginning is compared.
  EXPECT_TRUE(metric(r, "HTML size").starts_with(kb(body.size()) + " (")) << metric(r, "HTML size");
  EXPECT_TRUE(metric(r, "Time to first byte (TTFB)").ends_with(" ms"));

  serve_page(body);  // both fetches uncompressed now
  const AuditReport plain = run();
  EXPECT_EQ(finding(plain, "HTML is not compressed")->detail, kb(body.size()));
  EXPECT_EQ(metric(plain, "HTML size"), kb(body.size()) + " (" + kb(body.size()) + " transferred)");
}

TEST_F(AuditRun, RedirectHops) {
  serve_page(html_page("x"));
  site.on("GET", "/one", [&](const fake::Recorded&) { return Reply::status_only(301).header("Location", "/"); });
  site.on("GET", "/two", [&](const fake::Recorded&) { return Reply::status_only(302).header("Location", "/one"); });
  // One redirect is accepted; the finding starts at two, as in /two to /one to /.
  EXPECT_EQ(finding(audit(site_base() + "/one", true, net), "Redirect chain"), nullptr);
  const AuditReport r = audit(site_base() + "/two", true, net);
  EXPECT_EQ(finding(r, "Redirect chain")->detail,
            site_base() + "/two (302) → " + site_base() + "/one (301) → " + site_base() + "/ (200)");
  EXPECT_EQ(r.final_url, site_base() + "/");
}

TEST_F(AuditRun, RobotsVariantsAndTheSitemapLine) {
  serve_page(html_page("x"));
  // The cases cover letter case, surrounding blanks, CRLF and a missing last newline. A blank line
  // closes the group, so the Disallow after it no longer belongs to "*", and /admin blocks just a
  // part of the site.
  struct Case {
    const char* robots;
    bool blocks_all;
  };
  for (const Case& c : {Case{"User-agent: *\r\n  DISALLOW: /  \n", true}, Case{"User-Agent: *\n\nDisallow: /\n", false},
                        Case{"User-agent: *\nDisallow: /admin\n", false}, Case{"user-agent: *\ndisallow: /", true}}) {
    SCOPED_TRACE(c.robots);
    // The handler refers to the loop's own case. That holds because each run ends within its
    // iteration, and the route is replaced again after the loop.
    site.on("GET", "/robots.txt", [&](const fake::Recorded&) { return Reply::text(c.robots); });
    const AuditReport r = run();
    EXPECT_EQ(finding(r, "robots.txt blocks the whole site") != nullptr, c.blocks_all);
    // Whether the file exists and what it forbids are judged apart, so a blocking robots.txt
    // passes this check too.
    EXPECT_TRUE(passed(r, "robots.txt ✓"));
  }

  // An absolute address after "Sitemap:" is probed even when /sitemap.xml does not exist.
  site.on("HEAD", "/sitemap.xml", [](const fake::Recorded&) { return Reply::status_only(404); });
  site.on("HEAD", "/maps/all.xml", [](const fake::Recorded&) { return Reply::text("<urlset/>", 200, "application/xml"); });
  site.on("GET", "/robots.txt",
          [&](const fake::Recorded&) { return Reply::text("User-agent: *\n  Sitemap: " + site_base() + "/maps/all.xml \n"); });
  EXPECT_TRUE(passed(run(), "Sitemap ✓ (" + site_base() + "/maps/all.xml)"));

  // A relative one falls back to /sitemap.xml.
  site.on("GET", "/robots.txt", [&](const fake::Recorded&) { return Reply::text("sitemap: /maps/all.xml\n"); });
  // The report is a temporary that lives until the end of this statement, so the pointer from
  // finding() may be used here but not kept.
  EXPECT_EQ(finding(run(), "No sitemap.xml found")->detail, site_base() + "/sitemap.xml");
}

TEST_F(AuditRun, ALocalHostSkipsRobotsAndSitemap) {
  serve_page(html_page("x"));
  // The same server as in the other tests, but addressed by its loopback literal, so only the host
  // in the address makes the difference.
  const AuditReport r = audit(site.base_url() + "/", true, net);
  EXPECT_EQ(site.count("GET", "/robots.txt"), 0u);
  EXPECT_EQ(site.count("HEAD", "/sitemap.xml"), 0u);
  EXPECT_FALSE(passed(r, "robots.txt ✓"));
}

TEST_F(AuditRun, ResourceSizesCompressionAndCaching) {
  struct Resource {
    std::string path;
    std::size_t bytes;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Sizes sit on both sides of the limits: images are heavy above 300,000 bytes, the script at
  // 250,001 is heavy, and scripts and styles need compression above 10,000. /missing.png has no
  // route and answers 404.
  const std::vector<Resource> resources = {
      {"/a.png", 300'000, {{"Cache-Control", "max-age=0"}}},                           // weak
      {"/b.png", 300'001, {{"Cache-Control", "MAX-AGE=0"}}},                           // heavy, not weak
      {"/c.js", 250'001, {{"Cache-Control", "public, no-store"}}},                     // heavy, uncompressed, weak
      {"/d.js", 10'001, {{"Content-Encoding", "gzip"}, {"Cache-Control", "max-age=9"}}},  // compressed
      {"/e.css", 10'000, {{"Cache-Control", "max-age=9"}}},                            // at the limit
      {"/f.css", 20'000, {{"Cache-Control", "max-age=9"}}},                            // uncompressed
      {"/big.png", 30'000, {}},                                                        // weak: no cache-control
  };
  for (const auto& res : resources)
    site.on("HEAD", res.path, [res](const fake::Recorded&) {
      Reply r = Reply::text(std::string(res.bytes, 'x'), 200, "application/octet-stream");
      for (const auto& [k, v] : res.headers) r.header(k, v);
      return r;
    });
  const std::string body =
      html_page("<script src=/c.js></script><script src=/d.js></script><link rel=stylesheet href=/e.css>"
                "<link rel=stylesheet href=/f.css><img src=/a.png alt=a><img src=/b.png alt=b><img src=/big.png alt=c>"
                "<img src=/missing.png alt=d>");
  serve_page(body);
  const AuditReport r = run();
  // Sizes round up: 250,001 / 1024 is 244.1 and gives 245, and 300,001 / 1024 is 292.97 and gives
  // 293.
  EXPECT_EQ(finding(r, "Heavy files")->detail, "c.js (245 KB), b.png (293 KB)");
  EXPECT_EQ(finding(r, "Uncompressed JS/CSS")->detail, "2");
  // a.png, c.js and big.png. The upper-case MAX-AGE=0 of b.png is not recognised as weak.
  EXPECT_EQ(finding(r, "Static files without long caching")->detail, "3");
  EXPECT_EQ(finding(r, "Broken resources")->detail, site_base() + "/missing.png (404)");
  std::uint64_t weight = body.size();
  for (const auto& res : resources) weight += res.bytes;
  // The page itself counts as a resource: one page and eight probes make nine. The missing image
  // is counted but adds no bytes.
  EXPECT_EQ(metric(r, "Approximate page weight"), kb(weight) + " (9 resources checked)");
  EXPECT_EQ(finding(r, "Heavy page"), nullptr);  // under 2,000,000 bytes

  // Two weakly cached files are not yet a finding.
  site.on("HEAD", "/big.png", [](const fake::Recorded&) {
    // This takes big.png off the weak list and leaves a.png and c.js.
    return Reply::text(std::string(30'000, 'x'), 200, "application/octet-stream").header("cache-control", "max-age=5");
  });
  EXPECT_EQ(finding(run(), "Static files without long caching"), nullptr);
}

TEST_F(AuditRun, HeadRefusedFallsBackToGet) {
  site.on("HEAD", "/g.js", [](const fake::Recorded&) { return Reply::status_only(405); });
  site.on("GET", "/g.js", [](const fake::Recorded&) {
    return Reply::text(std::string(5000, 'g'), 200, "application/octet-stream").header("Cache-Control", "max-age=9");
  });
  site.on("HEAD", "/h.js", [](const fake::Recorded&) { return Reply::status_only(501); });
  site.on("GET", "/h.js", [](const fake::Recorded&) { return Reply::status_only(410); });
  const std::string body = html_page("<script src=/g.js></script><script src=/h.js></script>");
  serve_page(body);
  const AuditReport r = run();
  EXPECT_EQ(site.count("GET", "/g.js"), 1u);
  EXPECT_EQ(finding(r, "Broken resources")->detail, site_base() + "/h.js (410)");
  // The 5000 bytes come from the GET that followed the refused HEAD. The 410 reply is counted
  // among the three but adds nothing to the weight.
  EXPECT_EQ(metric(r, "Approximate page weight"), kb(body.size() + 5000) + " (3 resources checked)");
}

TEST_F(AuditRun, AtMostThirtyResourcesAndTwentyLinksAreProbedEachBatchAtOnce) {
  HoldingServer resources;
  std::string body;
  // One image and one link more than the limits, so the last of each must stay unprobed. The
  // images go to the holding server, the links to the site.
  for (int i = 0; i < 31; ++i) body += "<img alt=x src=" + resources.base() + "/i" + std::to_string(i) + ".png>";
  for (int i = 0; i < 21; ++i) body += "<a href=/l" + std::to_string(i) + ">link</a>";
  serve_page(html_page(body));
  for (int i = 0; i < 21; ++i)
    site.on("HEAD", "/l" + std::to_string(i), [](const fake::Recorded&) { return Reply::text("ok", 200, "text/plain"); });

  // The run needs its own thread, since it blocks until this test releases the held requests.
  auto running = std::async(std::launch::async, [&] { return run(); });
  ASSERT_TRUE(resources.wait_held(30));  // every probe of the batch is open before any answers
  resources.release();
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  const AuditReport r = running.get();
  // wait_held only proves at least 30; the peak and the total show that the 31st image was not
  // requested later either.
  EXPECT_EQ(resources.most_held(), 30u);
  EXPECT_EQ(resources.requests(), 30u);
  // Cuts the metric at the bracket to leave the size out: the page and 30 probes make 31.
  EXPECT_EQ(metric(r, "Approximate page weight").substr(metric(r, "Approximate page weight").find('(')),
            "(31 resources checked)");
  EXPECT_EQ(site.count("HEAD", "/l19"), 1u);
  EXPECT_EQ(site.count("HEAD", "/l20"), 0u);
  EXPECT_TRUE(passed(r, "20 internal links respond fine"));
}

TEST_F(AuditRun, BrokenLinksShowTheirPath) {
  site.on("HEAD", "/ok", [](const fake::Recorded&) { return Reply::text("ok", 200, "text/plain"); });
  site.on("HEAD", "/gone", [](const fake::Recorded&) { return Reply::status_only(404); });
  // The query and fragment of the first broken link are left out of the report, and an absolute
  // address on the same host counts as internal.
  serve_page(html_page("<a href=/ok>ok</a><a href=\"/gone?x=1#y\">gone</a><a href=" + site_base() +
                       "/down>down</a>"));
  site.on("HEAD", "/down", [](const fake::Recorded&) { return Reply::status_only(500); });
  // GET fails in the same way, so the reported status stays 500 if the probe is repeated with GET.
  site.on("GET", "/down", [](const fake::Recorded&) { return Reply::status_only(500); });
  const AuditReport en = run();
  EXPECT_EQ(finding(en, "Broken internal links")->detail, "/gone (404), /down (500)");
  EXPECT_EQ(finding(run(false), "Enlaces internos rotos")->detail, "/gone (404), /down (500)");
}

TEST_F(AuditRun, APublicPagesLoopbackResourceGetsNoResponseAndTheLoopbackServerSeesNothing) {
  ScriptedServer local;
  local.on("HEAD", "/x.js", [](const fake::Recorded&) { return Reply::text("x", 200, "text/plain"); });
  // The key has no port, so a connection to the public address on port 80 reaches the scripted
  // site.
  http::ScopedDialMap routes({{kPublic, {"127.0.0.1", site.port()}}});
  net.resolver = names(kPublic);
  serve_page(html_page("<script src=" + local.base_url() + "/x.js></script>"));
  const AuditReport r = audit("http://site.test/", false, net);
  // In the other tests the page itself comes from loopback and its loopback resources are fetched.
  // Here the page's address is public, so the probe ends without a status.
  EXPECT_EQ(finding(r, "Recursos rotos")->detail, local.base_url() + "/x.js (sin respuesta)");
  // The probe must be refused before sending, not merely have its answer discarded.
  EXPECT_TRUE(local.requests().empty());
  EXPECT_EQ(r.findings.front().title, "El sitio no usa HTTPS");  // a public host gets the public rules
}

TEST_F(AuditRun, EveryRequestIsLoggedUnderTheCallersPurposeProbesIncluded) {
  serve_page(html_page("<img alt=a src=/p1.png><img alt=b src=/p2.png><a href=/about>about</a>"));
  // The purpose is set on this thread around the whole run, and the probes made side by side must
  // carry it too.
  netlog::with_purpose("agent site_audit: site.test", [&] { run(); });
  const auto rows = logged();
  ASSERT_GE(rows.size(), 7u);  // two page fetches, robots.txt, the sitemap, two images, one link
  for (const auto& [purpose, destination] : rows) EXPECT_EQ(purpose, "agent site_audit: site.test") << destination;
  // A set, because the page appears twice and the order in which probes are logged is not fixed.
  std::set<std::string> destinations;
  for (const auto& row : rows) destinations.insert(row.second);
  EXPECT_TRUE(destinations.count(site_base() + "/p2.png"));
  EXPECT_TRUE(destinations.count(site_base() + "/about"));
}

TEST_F(AuditRun, AStopDuringABatchEndsWithinASecondAndClosesEveryProbe) {
  HoldingServer resources;
  std::string body;
  for (int i = 0; i < 30; ++i) body += "<img alt=x src=" + resources.base() + "/i" + std::to_string(i) + ".png>";
  serve_page(html_page(body));
  // Declared before the future, whose destructor waits for the run, so the token outlives its use
  // by the audit.
  CancelToken stop;
  net.cancel = &stop;
  // Turns each outcome into a word, so a failed check says whether the run finished, was cancelled
  // or met another error.
  auto running = std::async(std::launch::async, [&]() -> std::string {
    try {
      run();
      return "finished";
    } catch (const http::TransportError& e) {
      return e.is_cancelled() ? "cancelled" : e.what();
    } catch (const Error& e) {
      return e.what();
    }
  });
  ASSERT_TRUE(resources.wait_held(30));
  const std::size_t logged_before_stop = logged().size();
  // The server is never released in this test, so only the cancellation can end the probes.
  stop.cancel();
  ASSERT_EQ(running.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(running.get(), "cancelled");
  // Seen from the server's side: the sockets are really closed and not left open behind a run that
  // has returned.
  EXPECT_TRUE(resources.wait_closed(30, 1s));
  EXPECT_EQ(logged().size(), logged_before_stop);  // nothing is written after the stop
}

TEST_F(AuditRun, QuitDuringABatchEndsTheRunWithinTwoSeconds) {
  HoldingServer resources;
  serve_page(html_page("<img alt=x src=" + resources.base() + "/a.png><img alt=x src=" + resources.base() + "/b.png>"));
  CancelToken quit;  // the dispatcher's token of the call, as quitting raises it
  auto running = std::async(std::launch::async, [&]() -> bool {
    // Here the token is not put in net.cancel but made current on the thread that runs the audit,
    // so the scope has to be opened inside the task.
    cancel::Scope scope(&quit);
    try {
      run();
    } catch (const http::TransportError& e) {
      return e.is_cancelled();
    }
    return false;
  });
  ASSERT_TRUE(resources.wait_held(2));
  quit.cancel();
  ASSERT_EQ(running.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(running.get());
}

// ---- the http to https probe against a TLS server ----

class TlsSite {
public:
  // Makes a self-signed certificate with the openssl command, which must be installed. The files
  // go into the test's temporary directory and disappear with it.
  explicit TlsSite(const std::filesystem::path& dir) {
    cert_ = (dir / "cert.pem").string();
    key_ = (dir / "key.pem").string();
    // The name is given as a subjectAltName too, because host name checks go by that field.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=site.test -addext "
                            "subjectAltName=DNS:site.test -keyout '" + key_ + "' -out '" + cert_ + "' 2>/dev/null";
    // Thrown before the thread starts, so there is nothing to join.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a test certificate");
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    server_->Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>Secure page of the site test</title>", "application/octet-stream");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    // Bound and listening already: connections wait in the queue until the loop runs.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~TlsSite() {
    // Stopping makes listen_after_bind return; without it the join would wait forever.
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  const std::string& cert() const { return cert_; }

private:
  std::string cert_, key_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(AuditRun, HttpToHttpsProbe) {
  TlsSite tls(dir.path());
  ScriptedServer plain;
  // Both keys share one address and differ in the port, so the https page comes from the TLS
  // server and the http probe reaches the plain one.
  http::ScopedDialMap routes({{kPublic + ":443", {"127.0.0.1", tls.port()}}, {kPublic + ":80", {"127.0.0.1", plain.port()}}});
  net.resolver = names(kPublic);
  // The certificate signs itself, so it serves as its own authority.
  net.ca_file = tls.cert();

  plain.on("HEAD", "/", [](const fake::Recorded&) { return Reply::status_only(301).header("Location", "https://site.test/"); });
  const AuditReport upgraded = audit("https://site.test/?page=1", true, net);
  EXPECT_TRUE(passed(upgraded, "http:// redirects to https://")) << to_markdown(upgraded);
  EXPECT_TRUE(passed(upgraded, "HTTPS"));
  ASSERT_EQ(plain.requests("HEAD", "/").size(), 1u);
  // The probe asks for the root alone: the ?page=1 of the audited address is dropped.
  EXPECT_EQ(plain.requests("HEAD", "/")[0].target, "/");

  plain.on("HEAD", "/", [](const fake::Recorded&) { return Reply::text("plain", 200, "text/plain"); });
  const AuditReport stays = audit("https://site.test/", true, net);
  EXPECT_EQ(finding(stays, "http:// does not redirect to https://")->detail, "http://site.test/");

  plain.on("HEAD", "/", [](const fake::Recorded&) { return Reply::status_only(404); });
  // An error over http proves neither case, so the report holds neither the finding nor the passed
  // check.
  const AuditReport refused = audit("https://site.test/", true, net);
  EXPECT_EQ(finding(refused, "http:// does not redirect to https://"), nullptr);
  EXPECT_FALSE(passed(refused, "http:// redirects to https://"));
}

}  // namespace
}  // namespace bv::site_audit

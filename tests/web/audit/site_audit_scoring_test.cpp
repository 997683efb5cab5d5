// The audit record's scoring, the header rules and the report texts.
#include <gtest/gtest.h>

#include "web/audit/site_audit.hpp"

namespace bv::site_audit {
namespace {

using C = Category;
using S = Severity;

std::vector<std::pair<C, S>> order_of(const AuditReport& r) {
  std::vector<std::pair<C, S>> out;
  for (const auto& f : r.findings) out.emplace_back(f.category, f.severity);
  return out;
}

std::uint32_t score_of(const AuditReport& r, C category) {
  for (const auto& [c, s] : r.category_scores)
    if (c == category) return s;
  // Outside the 0 to 100 range, so a missing category cannot match an expected score.
  return 999;
}

// Both critical findings come before the low ones. Performance precedes Security although it was
// added later, and the two low findings are equal in both keys, so a sort that is not stable could
// swap them.
TEST(AuditScoring, FindingsSortBySeverityThenCategoryKeepingTheOrderAdded) {
  Audit a(true);
  a.fail(C::Performance, S::Low, "first low", "", "");
  a.fail(C::Security, S::Critical, "security", "", "");
  a.fail(C::Performance, S::Critical, "performance", "", "");
  a.fail(C::Performance, S::Low, "second low", "", "");
  const AuditReport r = finish(std::move(a), "https://a.test/", "https://a.test/", 200);
  ASSERT_EQ(r.findings.size(), 4u);
  EXPECT_EQ(r.findings[0].title, "performance");
  EXPECT_EQ(r.findings[1].title, "security");
  EXPECT_EQ(r.findings[2].title, "first low");
  EXPECT_EQ(r.findings[3].title, "second low");
}

// A critical finding costs 30 points and a high one 15. Two critical leave 100 - 60 = 40; seven
// high cost 105, and the unsigned score must stop at 0 and not wrap round.
TEST(AuditScoring, PenaltiesPerCategoryStopAtZeroAndTheMeanRoundsDown) {
  Audit two_critical(true);
  two_critical.fail(C::Seo, S::Critical, "", "", "");
  two_critical.fail(C::Seo, S::Critical, "", "", "");
  for (int i = 0; i < 7; ++i) two_critical.fail(C::Security, S::High, "", "", "");
  const AuditReport r = finish(std::move(two_critical), "", "", 200);
  EXPECT_EQ(score_of(r, C::Seo), 40u);
  EXPECT_EQ(score_of(r, C::Security), 0u);  // 105 points
  EXPECT_EQ(score_of(r, C::Performance), 100u);
  // The three untouched categories give 300, so the mean is 340 / 5 = 68.
  EXPECT_EQ(r.score, (40u + 0u + 300u) / 5);
  ASSERT_EQ(r.category_scores.size(), 5u);
  EXPECT_EQ(r.category_scores[4].first, C::BestPractices);

  struct Case {
    std::vector<S> best_practice_findings;
    std::uint32_t overall;
  };
  // The mean rounds down: 497 / 5 gives 99.
  for (const Case& c : {Case{{}, 100u}, Case{{S::Low}, 99u}, Case{{S::Medium}, 98u}, Case{{S::Low, S::Low, S::Low, S::Low}, 97u}}) {
    Audit a(true);
    for (S s : c.best_practice_findings) a.fail(C::BestPractices, s, "", "", "");
    EXPECT_EQ(finish(std::move(a), "", "", 200).score, c.overall);
  }
}

TEST(AuditScoring, TheTextChooserFollowsTheRecordsLanguage) {
  // The Spanish text is the first argument and the English one the second.
  EXPECT_EQ(Audit(true).t("Hola", "Hello"), "Hello");
  EXPECT_EQ(Audit(false).t("Hola", "Hello"), "Hola");
}

// ---- header rules ----

web_tools::Fetched page_at(const std::string& address, http::Headers headers) {
  web_tools::Fetched f;
  f.url = *url::parse(address);
  f.headers = std::move(headers);
  f.status = 200;
  return f;
}

// Reads the record before finish() has sorted it, so the lists show the order in which the rules
// ran. The detail follows in brackets when there is one.
std::vector<std::string> findings_of(const Audit& a) {
  std::vector<std::string> out;
  for (const auto& f : a.findings) out.push_back(f.title + (f.detail.empty() ? "" : " [" + f.detail + "]"));
  return out;
}
std::vector<std::string> passed_of(const Audit& a) {
  std::vector<std::string> out;
  for (const auto& p : a.passed) out.push_back(p.second);
  return out;
}

// Satisfies the caching rule, so that a case shows just the findings it is about.
const http::Headers kCached = {{"cache-control", "max-age=60"}};
// Leaves out strict-transport-security, which the https case adds by itself.
const http::Headers kHardened = {{"content-security-policy", "default-src 'self'"},
                                 {"x-content-type-options", "nosniff"},
                                 {"x-frame-options", "DENY"},
                                 {"referrer-policy", "no-referrer"},
                                 {"cache-control", "max-age=60"}};

// Appends without replacing, so a name may occur twice, as set-cookie does in the cookie cases.
http::Headers with(http::Headers base, http::Headers more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Which rules apply depends on scheme and host. The policy, sniffing, framing and referrer headers
// are asked of public hosts, strict-transport-security of https pages, local ones included, while
// caching, cookies and version banners are judged everywhere.
TEST(AuditHeaders, EdgeCases) {
  struct Case {
    const char* name;
    std::string address;
    // Cookies are judged one by one: with a=1 complete and b=2 lacking SameSite, the detail names
    // just b. Secure is required on https alone, so c=3 passes over http without it.
    http::Headers headers;
    // Expected in the order the rules add them, so moving a rule in analyze_headers changes these
    // lists.
    std::vector<std::string> findings;
    // Clickjacking protection has no entry of its own here: it is reported when missing and passes
    // silently.
    std::vector<std::string> passed;
  };
  const std::string csp_missing = "Missing content-security-policy header";
  const std::string xcto_missing = "Missing x-content-type-options header";
  const std::string referrer_missing = "Missing referrer-policy header";
  const std::string hsts_missing = "Missing strict-transport-security header";
  // Some values are worth noting. An empty strict-transport-security or x-powered-by still counts
  // as present. Framing is protected by x-frame-options or by a lower-case frame-ancestors in the
  // policy. One of cache-control, etag or last-modified is enough for caching, but a value with
  // control characters counts as absent.
  const Case cases[] = {
      {"localhost without headers", "http://localhost:3000/", {}, {"Page declares no caching"}, {}},
      {"public http without headers",
       "http://example.test/",
       {},
       {"Site is not served over HTTPS [http://example.test/]", csp_missing, xcto_missing, "No clickjacking protection",
        referrer_missing, "Page declares no caching"},
       {}},
      {"https on 127.0.0.1", "https://127.0.0.1:8443/", {}, {hsts_missing, "Page declares no caching"}, {"HTTPS"}},
      {"a name that begins with 127. is public",
       "https://127.evil.test/",
       kCached,
       {hsts_missing, csp_missing, xcto_missing, "No clickjacking protection", referrer_missing},
       {"HTTPS"}},
      {"[::1] is local", "http://[::1]:8080/", kCached, {}, {}},
      {"hardened https page",
       "https://a.test/",
       with(kHardened, {{"strict-transport-security", ""}}),
       {},
       {"HTTPS", "strict-transport-security ✓", "content-security-policy ✓", "x-content-type-options ✓",
        "referrer-policy ✓"}},
      {"frame-ancestors in the policy protects",
       "https://a.test/",
       {{"strict-transport-security", "max-age=1"},
        {"content-security-policy", "frame-ancestors 'none'"},
        {"x-content-type-options", "nosniff"},
        {"referrer-policy", "no-referrer"},
        {"last-modified", "Mon, 14 Dec 2026 10:00:00 GMT"}},
       {},
       {"HTTPS", "strict-transport-security ✓", "content-security-policy ✓", "x-content-type-options ✓",
        "referrer-policy ✓"}},
      {"a policy without frame-ancestors does not protect",
       "http://a.test/",
       {{"content-security-policy", "default-src 'self'"},
        {"x-content-type-options", "nosniff"},
        {"referrer-policy", "no-referrer"},
        {"cache-control", "max-age=60"}},
       {"Site is not served over HTTPS [http://a.test/]", "No clickjacking protection"},
       {"content-security-policy ✓", "x-content-type-options ✓", "referrer-policy ✓"}},
      {"Frame-Ancestors in another case does not",
       "https://a.test/",
       {{"strict-transport-security", "max-age=1"},
        {"content-security-policy", "Frame-Ancestors 'none'"},
        {"x-content-type-options", "nosniff"},
        {"referrer-policy", "no-referrer"},
        {"etag", "\"1\""}},
       {"No clickjacking protection"},
       {"HTTPS", "strict-transport-security ✓", "content-security-policy ✓", "x-content-type-options ✓",
        "referrer-policy ✓"}},
      {"a server name without version", "http://localhost/", with(kCached, {{"Server", "nginx"}}), {}, {}},
      {"a server banner with version",
       "http://localhost/",
       with(kCached, {{"server", "nginx/1.25.3"}}),
       {"Server reveals its version [Server: nginx/1.25.3]"},
       {}},
      {"an empty x-powered-by", "http://localhost/", with(kCached, {{"x-powered-by", ""}}), {"X-Powered-By header exposed"}, {}},
      {"cookie b lacks SameSite and Secure on https",
       "https://localhost/",
       with(kCached, {{"strict-transport-security", "max-age=1"},
                      {"set-cookie", "a=1; Secure; HttpOnly; SameSite=Lax"},
                      {"set-cookie", "b=2; HttpOnly"}}),
       {"Cookies missing Secure/HttpOnly/SameSite [b]"},
       {"HTTPS", "strict-transport-security ✓"}},
      {"cookie b lacks SameSite on http",
       "http://localhost/",
       with(kCached, {{"set-cookie", "a=1; Secure; HttpOnly; SameSite=Lax"}, {"set-cookie", "b=2; HttpOnly"}}),
       {"Cookies missing Secure/HttpOnly/SameSite [b]"},
       {}},
      {"a strict cookie on http passes", "http://localhost/",
       with(kCached, {{"set-cookie", "c=3; HttpOnly; SameSite=Strict"}}), {}, {}},
      {"a cookie that is not text is skipped", "http://localhost/",
       with(kCached, {{"set-cookie", "d=\xc3\xa9; Path=/"}}), {}, {}},
      {"no-store declares caching", "http://localhost/", {{"cache-control", "no-store"}}, {}, {}},
      {"a validator that is not text counts as absent", "http://localhost/", {{"etag", "\"\x01\""}},
       {"Page declares no caching"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, since findings pile up in it.
    Audit a(true);
    analyze_headers(a, page_at(c.address, c.headers));
    EXPECT_EQ(findings_of(a), c.findings);
    EXPECT_EQ(passed_of(a), c.passed);
  }
}

TEST(AuditHeaders, SpanishTextsAndTheHeaderReaderTakesOnlyTheFirstValue) {
  Audit a(false);
  analyze_headers(a, page_at("http://example.test/", {{"cache-control", "max-age=1"}}));
  // Stops the test here if entries are missing, as the lines below index the list directly.
  ASSERT_GE(a.findings.size(), 2u);
  EXPECT_EQ(a.findings[0].title, "El sitio no usa HTTPS");
  EXPECT_EQ(a.findings[1].title, "Falta la cabecera content-security-policy");
  EXPECT_EQ(a.findings[1].fix, "Define una Content-Security-Policy para limitar scripts (mitiga XSS).");

  // The first value is not text, and the lookup must answer with nothing and not go on to the
  // valid DENY behind it. The names differ in case, so this also covers the case-blind match.
  const http::Headers twice = {{"X-Frame-Options", "\x7f"}, {"x-frame-options", "DENY"}};
  EXPECT_EQ(header(twice, "x-frame-options"), std::nullopt);
  // A tab is the one control character shown here to be allowed inside a value.
  EXPECT_EQ(header({{"Referrer-Policy", "a\tb"}}, "referrer-policy"), "a\tb");
}

TEST(AuditHeaders, LocalHostIsLoopbackByAddressNotByName) {
  struct Case {
    const char* address;
    bool local;
  };
  for (const Case& c : {Case{"http://localhost:3000/", true}, Case{"http://127.0.0.1/", true},
                        Case{"http://127.1/", true}, Case{"http://0x7f.0.0.1/", true}, Case{"http://[::1]/", true},
                        Case{"http://127.evil.test/", false}, Case{"http://128.0.0.1/", false},
                        Case{"http://sub.localhost/", false}}) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_local_host(*url::parse(c.address)), c.local);
  }
}

// ---- report texts ----

TEST(AuditReportText, LanguageDetection) {
  struct Case {
    const char* text;
    // True stands for English, which is also the result for empty text and whenever no Spanish
    // sign is found.
    bool english;
  };
  // Short words must stand alone: "la" means Spanish, while "el," with its comma does not count.
  // In "el, sitios" it is therefore the second word that decides. Accents and the opening question
  // mark are no proof by themselves, as "¿Qué tal?" shows.
  for (const Case& c : {Case{"Audit https://example.test", true}, Case{"revisa mi sitio", false},
                        Case{"EL SITIO", false}, Case{"diseño", false}, Case{"la", false}, Case{"¿Qué tal?", true},
                        Case{"Auditoría de https://x.test", false}, Case{"el, sitios", false},
                        Case{"el,", true}, Case{"ÁNALIZA", true}, Case{"PÁGINA nueva", false},
                        Case{"look at the web de page", false}, Case{"", true}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detect_lang(c.text), c.english);
  }
}

TEST(AuditReportText, Ratings) {
  struct Case {
    std::uint32_t score;
    const char* english;
    const char* spanish;
  };
  // The lower bounds are 90, 75 and 50, each tested together with the score just below it. A score
  // above 100 is out of range and falls to the lowest rating.
  for (const Case& c : {Case{100, "Excellent", "Excelente"}, Case{90, "Excellent", "Excelente"}, Case{89, "Good", "Bueno"},
                        Case{75, "Good", "Bueno"}, Case{74, "Needs work", "Mejorable"}, Case{50, "Needs work", "Mejorable"},
                        Case{49, "Poor", "Deficiente"}, Case{0, "Poor", "Deficiente"}, Case{101, "Poor", "Deficiente"}}) {
    EXPECT_EQ(rating(c.score, true), c.english) << c.score;
    EXPECT_EQ(rating(c.score, false), c.spanish) << c.score;
  }
}

// The low finding is added before the high one, so the reports show that finish() has sorted them.
// The scores are 85, 97 and three times 100: 482 / 5 = 96.4 gives 96.
AuditReport sample(bool english) {
  Audit a(english);
  // The empty detail makes the report line end after the category, without a colon.
  a.fail(C::Seo, S::Low, english ? "No canonical URL" : "Sin URL canónica", "", english ? "Add it." : "Agrégala.");
  a.fail(C::Performance, S::High, english ? "Slow server response" : "El servidor responde lento", "TTFB 2000 ms",
         english ? "Cache." : "Caché.");
  // A note appears as a quoted line between the score table and the issues.
  a.notes.push_back(english ? "Client-rendered." : "Renderizado en el cliente.");
  a.metric("Images", "0");
  a.pass(C::Security, "HTTPS");
  // The two addresses differ, so the heading shows that the final one is used and not the one
  // entered.
  return finish(std::move(a), "https://a.test/", "https://a.test/home", 200);
}

TEST(AuditReportText, EnglishMarkdown) {
  // Compared as a whole, so blank lines and the indentation of the fix under its issue are fixed
  // as well.
  EXPECT_EQ(to_markdown(sample(true)),
            "## Website audit · https://a.test/home\n"
            "\n"
            "**Overall score: 96/100 — Excellent**\n"
            "\n"
            "| Area | Score | |\n"
            "|---|---|---|\n"
            "| Performance | 85 | Good |\n"
            "| SEO | 97 | Excellent |\n"
            "| Accessibility | 100 | Excellent |\n"
            "| Security | 100 | Excellent |\n"
            "| Best practices | 100 | Excellent |\n"
            "\n"
            "> Client-rendered.\n"
            "\n"
            "### Issues by priority\n"
            "\n"
            "1. **[High] Slow server response** — Performance: TTFB 2000 ms\n"
            "   ↳ Cache.\n"
            "2. **[Low] No canonical URL** — SEO\n"
            "   ↳ Add it.\n"
            "\n"
            "### Metrics\n"
            "\n"
            "- Images: 0\n"
            "\n"
            "### What's good\n"
            "\n"
            "- ✓ HTTPS\n"
            "\n"
            "_Audit based on real HTTP responses and the initial HTML. User-experience metrics (LCP, CLS, INP) need a "
            "browser; confirm them with PageSpeed Insights._\n");
}

TEST(AuditReportText, SpanishMarkdown) {
  // Headings, categories, severities and ratings follow the language, while the metric label
  // "Images" is printed as it was stored.
  EXPECT_EQ(to_markdown(sample(false)),
            "## Auditoría web · https://a.test/home\n"
            "\n"
            "**Puntaje general: 96/100 — Excelente**\n"
            "\n"
            "| Área | Puntaje | |\n"
            "|---|---|---|\n"
            "| Rendimiento | 85 | Bueno |\n"
            "| SEO | 97 | Excelente |\n"
            "| Accesibilidad | 100 | Excelente |\n"
            "| Seguridad | 100 | Excelente |\n"
            "| Buenas prácticas | 100 | Excelente |\n"
            "\n"
            "> Renderizado en el cliente.\n"
            "\n"
            "### Problemas por prioridad\n"
            "\n"
            "1. **[Alto] El servidor responde lento** — Rendimiento: TTFB 2000 ms\n"
            "   ↳ Caché.\n"
            "2. **[Bajo] Sin URL canónica** — SEO\n"
            "   ↳ Agrégala.\n"
            "\n"
            "### Métricas\n"
            "\n"
            "- Images: 0\n"
            "\n"
            "### Lo que está bien\n"
            "\n"
            "- ✓ HTTPS\n"
            "\n"
            "_Auditoría basada en las respuestas HTTP reales y el HTML inicial. Las métricas de experiencia (LCP, CLS, "
            "INP) requieren un navegador; usa también PageSpeed Insights para confirmarlas._\n");
}

TEST(AuditReportText, NoFindingsNoNotesNoPassedChecks) {
  // With nothing recorded, the issues and metrics headings remain, the first with a sentence in
  // place of its list. The section on passed checks and the quoted notes disappear.
  const std::string md = to_markdown(finish(Audit(true), "https://a.test/", "https://a.test/", 200));
  EXPECT_NE(md.find("| Best practices | 100 | Excellent |\n\n### Issues by priority\n\n"
                    "No issues found in the checks performed.\n\n### Metrics\n\n\n_Audit based"),
            std::string::npos)
      << md;
  EXPECT_EQ(md.find("What's good"), std::string::npos);
  EXPECT_EQ(md.find("> "), std::string::npos);
}

TEST(AuditReportText, LongDetailsAreCutAndOnlyTwentyFivePassedChecksShow) {
  Audit a(true);
  std::string detail;
  // 300 two-byte letters followed by 100 plain ones. Counted in characters the cut falls exactly
  // between them; counted in bytes it would keep just 150 of the accented letters.
  for (int i = 0; i < 400; ++i) detail += i < 300 ? "é" : "x";
  a.fail(C::Seo, S::Low, "Long", detail, "Fix.");
  for (int i = 1; i <= 30; ++i) a.pass(C::Seo, "check " + std::to_string(i));
  const std::string md = to_markdown(finish(std::move(a), "", "https://a.test/", 200));
  std::string cut;
  for (int i = 0; i < 300; ++i) cut += "é";
  // The line break right after the cut text shows that no ellipsis is added.
  EXPECT_NE(md.find("1. **[Low] Long** — SEO: " + cut + "\n   ↳ Fix.\n"), std::string::npos);
  // The 25th check is followed directly by the closing note, so the report does not mention that
  // more exist.
  EXPECT_NE(md.find("- ✓ check 25\n\n_"), std::string::npos);
  EXPECT_EQ(md.find("check 26"), std::string::npos);
}

TEST(AuditReportText, ModelTextListsTwelveFindingsInEnglishFrame) {
  Audit a(false);
  // Fifteen medium findings use up the whole category, which gives 400 / 5 = 80 overall.
  for (int i = 1; i <= 15; ++i) a.fail(C::BestPractices, S::Medium, "Problema " + std::to_string(i), "detalle", "Arreglo");
  // The record is Spanish, so titles and fixes stay Spanish inside the English frame. Details such
  // as "detalle" are left out.
  const std::string text = for_model(finish(std::move(a), "", "https://a.test/", 404));
  // Category names are written as the code spells them, Seo and BestPractices, unlike the labels
  // in the markdown report.
  std::string expected =
      "Audit of https://a.test/ (HTTP 404): overall 80/100. Scores: Performance 100, Seo 100, Accessibility 100, "
      "Security 100, BestPractices 0.\nTop issues:\n";
  for (int i = 1; i <= 12; ++i) expected += "- [Medium] Problema " + std::to_string(i) + " — fix: Arreglo\n";
  expected +=
      "The full report is shown to the user below your answer; summarize the most important points and next steps, "
      "do not repeat it all.";
  EXPECT_EQ(text, expected);

  // Without findings the "Top issues:" line stays, and the closing instruction follows it at once.
  EXPECT_EQ(for_model(finish(Audit(true), "", "https://a.test/", 200)),
            "Audit of https://a.test/ (HTTP 200): overall 100/100. Scores: Performance 100, Seo 100, Accessibility "
            "100, Security 100, BestPractices 100.\nTop issues:\nThe full report is shown to the user below your "
            "answer; summarize the most important points and next steps, do not repeat it all.");
}

// ---- sizes and the page's own rules ----

TEST(AuditSizes, KbAndSizeOf) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // Kilobytes round up, so 1 byte is 1 KB and 1025 bytes are 2 KB. The step to megabytes comes at
  // exactly 1,048,576 bytes; one byte less still reads 1024 KB.
  for (const Case& c : {Case{0, "0 KB"}, Case{1, "1 KB"}, Case{1024, "1 KB"}, Case{1025, "2 KB"},
                        Case{1048575, "1024 KB"}, Case{1048576, "1.0 MB"}, Case{1572864, "1.5 MB"}})
    EXPECT_EQ(kb(c.bytes), c.text) << c.bytes;

  struct Declared {
    const char* value;
    std::uint64_t size;
  };
  // A positive whole number is taken as the size, even with a plus sign. Zero, a negative number,
  // trailing characters or an empty value fall back to the three bytes of the body.
  for (const Declared& d : {Declared{"1234", 1234}, Declared{"+77", 77}, Declared{"0", 3}, Declared{"-5", 3},
                            Declared{"12a", 3}, Declared{"", 3}, Declared{"1 2", 3}}) {
    web_tools::Fetched f;
    f.body = "abc";
    f.headers = {{"content-length", d.value}};
    EXPECT_EQ(size_of(f), d.size) << d.value;
  }
}

// A fetch with chosen timing, body and redirects. One hop is the page itself, so the default means
// no redirect.
web_tools::Fetched measured(std::chrono::milliseconds ttfb, std::string body, http::Headers headers = {},
                            std::size_t hops = 1) {
  web_tools::Fetched f;
  f.url = *url::parse("http://site.test/");
  f.status = 200;
  f.ttfb = ttfb;
  f.total = ttfb + std::chrono::milliseconds(5);
  // Must be read before the next line moves the body away.
  f.size = body.size();
  f.body = std::move(body);
  f.headers = std::move(headers);
  // The last hop answers 200 and the ones before it 301, so three hops give 301, 301, 200. The
  // cast is needed because braces do not allow narrowing from int.
  for (std::size_t i = 0; i < hops; ++i) f.hops.push_back({"http://site.test/" + std::to_string(i), static_cast<std::uint16_t>(i + 1 == hops ? 200 : 301)});
  return f;
}

TEST(AuditPage, TimeToFirstByteBoundaries) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds ttfb;
    std::string outcome;
  };
  // Up to 800 ms passes, 801 to 1800 ms could be faster, and from 1801 ms the response is slow.
  for (const Case& c : {Case{milliseconds(800), "pass TTFB 800 ms"}, Case{milliseconds(801), "Server response could be faster"},
                        Case{milliseconds(1800), "Server response could be faster"},
                        Case{milliseconds(1801), "Slow server response"}}) {
    Audit a(true);
    const auto f = measured(c.ttfb, "x", {{"content-encoding", "gzip"}});
    // The same fetch serves as both arguments, since timing is the only thing under test.
    judge_page(a, f, f);
    // The time to first byte is the first check to pass, so front() is its entry even though the
    // compression check passes as well.
    const std::string got = a.findings.empty() ? "pass " + a.passed.front().second : a.findings.front().title;
    EXPECT_EQ(got, c.outcome) << c.ttfb.count();
    if (!a.findings.empty()) {
      EXPECT_EQ(a.findings.front().detail, "TTFB " + std::to_string(c.ttfb.count()) + " ms");
    }
  }
}

TEST(AuditPage, CompressionSizeAndRedirectChain) {
  using std::chrono::milliseconds;
  {
    Audit a(true);
    // 2000 bytes without compression are still accepted; the next block shows that one more byte
    // is not.
    judge_page(a, measured(milliseconds(1), std::string(2000, 'a')), measured(milliseconds(1), std::string(2000, 'a')));
    EXPECT_TRUE(a.findings.empty());
  }
  {
    Audit a(true);
    judge_page(a, measured(milliseconds(1), std::string(2001, 'a')), measured(milliseconds(1), std::string(2001, 'a')));
    ASSERT_EQ(a.findings.size(), 1u);
    EXPECT_EQ(a.findings[0].title, "HTML is not compressed");
    // 2001 bytes round up to 2 KB.
    EXPECT_EQ(a.findings[0].detail, "2 KB");
  }
  {
    Audit a(false);
    // The first fetch supplies the encoding, the transferred size and the redirects. Its
    // upper-case "BR" is reported in lower case.
    const auto first = measured(milliseconds(1), std::string(600, 'z'), {{"Content-Encoding", "BR"}}, 3);
    // The second fetch supplies the page size. It has no encoding of its own, yet compression is
    // not reported missing, because the first fetch had it.
    judge_page(a, first, measured(milliseconds(1), std::string(600'000, 'a')));
    ASSERT_EQ(a.findings.size(), 2u);
    EXPECT_EQ(a.findings[0].title, "HTML muy pesado");
    EXPECT_EQ(a.findings[1].title, "Cadena de redirecciones");
    EXPECT_EQ(a.findings[1].detail,
              "http://site.test/0 (301) → http://site.test/1 (301) → http://site.test/2 (200)");
    EXPECT_EQ(a.passed[1].second, "Compresión: br");
    // 600,000 / 1024 is 585.9 and gives 586 KB, and the 600 transferred bytes round up to 1 KB.
    EXPECT_EQ(a.metrics[2], (std::pair<std::string, std::string>{"Tamaño del HTML", "586 KB (1 KB transferido)"}));
  }
  {
    Audit a(true);
    // Two hops are a single redirect, which is below the limit for a chain.
    const auto f = measured(milliseconds(1), "x", {{"content-encoding", "gzip"}}, 2);
    auto error = f;
    error.status = 503;
    // The first fetch answered 200 and the second 503, so the status that is judged comes from the
    // second.
    judge_page(a, f, error);
    ASSERT_EQ(a.findings.size(), 1u);
    EXPECT_EQ(a.findings[0].title, "The page returns an error");
    EXPECT_EQ(a.findings[0].detail, "HTTP 503");
  }
}

}  // namespace
}  // namespace bv::site_audit

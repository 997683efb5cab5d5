// The agent's site_audit action end to end: run_task, the bound web tools and a local site.
#include <arpa/inet.h>

#include "agent/loop_fixture.hpp"
#include "fakes/scripted_server.hpp"

namespace bv::agent {
namespace {

using namespace loop_fixture;

// Runs the agent loop of AgentIpc with web tools that resolve one made-up host to a local scripted
// site. The model's replies are queued on `server`, while the audited pages come from `site`.
class SiteAuditTask : public AgentIpc {
protected:
  void SetUp() override {
    AgentIpc::SetUp();
    // The slot needs the engine before any request is made, so that requests are stored as events
    // the tests can read back. The config keeps a pointer to it, which is why it is a member and
    // not a local of SetUp.
    logged.set(engine);
    web_search::Config config;
    config.net.log = &logged;
    // "site.test" is this computer; nothing else resolves.
    config.net.resolver = [](const std::string& host, std::uint16_t, std::chrono::milliseconds, const CancelToken*) {
      web_tools::Lookup out;
      // Only needed by inet_pton to tell whether the host is a dotted IPv4 address; such a host is
      // returned as it is.
      in_addr scratch{};
      if (host == "site.test") out.addresses = {"127.0.0.1"};
      else if (inet_pton(AF_INET, host.c_str(), &scratch) == 1) out.addresses = {host};
      else out.error = "Name or service not known";
      return out;
    };
    app->web = bound_web_tools(config);
    // The page has a title and a heading but no meta description, which gives the audit a finding
    // the first test can look for.
    site.on("GET", "/", [](const fake::Recorded&) {
      return Reply::text("<!doctype html><html lang=es><title>Página de prueba del sitio</title><h1>Hola</h1>", 200,
                         "text/html");
    });
  }
  std::string address() const { return "http://site.test:" + std::to_string(site.port()) + "/"; }

  netlog::AppSlot logged;
  fake::ScriptedServer site;
};

// The audit has two readers: the task's result carries the full report, and the model's next
// request carries a short summary without the report's heading.
TEST_F(SiteAuditTask, ASpanishRequestGetsTheSpanishReportAndTheModelItsSummary) {
  server.queue("POST", "/api/chat", call("site_audit", {{"url", address()}}));
  server.queue("POST", "/api/chat", say("Listo."));
  auto r = task("Audita el sitio " + address(), "");
  ASSERT_TRUE(r.ok) << r.error;
  const std::string report = r.value["report"];
  EXPECT_TRUE(report.starts_with("## Auditoría web · " + address() + "\n\n**Puntaje general: ")) << report;
  EXPECT_NE(report.find("### Problemas por prioridad"), std::string::npos);

  // The last request is the one made after the tool ran, and its user message holds the tool's
  // outcome.
  const std::string last = chats().back()["messages"][1]["content"];
  EXPECT_NE(last.find("Audit of " + address() + " (HTTP 200): overall "), std::string::npos) << last;
  EXPECT_NE(last.find("- [Medium] Falta la meta descripción"), std::string::npos);
  EXPECT_EQ(last.find("## Auditoría web"), std::string::npos);

  auto rows = engine->with([](db::Connection& c) { return events::list(c, std::nullopt, 500); });
  std::size_t audited = 0;
  for (const auto& e : rows)
    if (e.kind == netlog::kEventKind) {
      EXPECT_EQ(e.detail["purpose"], "agent site_audit: " + address());
      ++audited;
    }
  EXPECT_GE(audited, 4u);  // the page twice, robots.txt, the sitemap
}

// The page still declares lang=es, so the English report shows that the request's language
// decides, not the page's.
TEST_F(SiteAuditTask, AnEnglishRequestGetsTheEnglishReport) {
  server.queue("POST", "/api/chat", call("site_audit", {{"url", address()}}));
  server.queue("POST", "/api/chat", say("Done."));
  auto r = task("Audit " + address(), "");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(std::string(r.value["report"]).starts_with("## Website audit · " + address()));
}

TEST_F(SiteAuditTask, AnAddressCarryingASecretIsNotAudited) {
  const std::string leaky = address() + "?t=ghp_" + std::string(30, 'A');
  server.queue("POST", "/api/chat", call("site_audit", {{"url", leaky}}));
  server.queue("POST", "/api/chat", say("Refused."));
  auto r = task("Audit my site", "");
  ASSERT_TRUE(r.ok) << r.error;
  // The refusal is a tool result, not a failed task: the loop goes on to the model's second reply
  // and the task ends well, with a null report.
  EXPECT_EQ(r.value["events"][0]["result"], "Tool error: Blocked: the address looks like it contains a secret");
  EXPECT_TRUE(r.value["report"].is_null());
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(SiteAuditTask, AStopDuringTheProbesEndsTheTaskWithinASecond) {
  // Takes the place of the page from SetUp, with two images whose probes are never answered.
  site.on("GET", "/", [](const fake::Recorded&) {
    return Reply::text("<!doctype html><img alt=x src=/slow.png><img alt=y src=/slow2.png>", 200, "text/html");
  });
  site.on("HEAD", "/slow.png", [](const fake::Recorded&) { return Reply::never_answer(); });
  site.on("HEAD", "/slow2.png", [](const fake::Recorded&) { return Reply::never_answer(); });
  server.queue("POST", "/api/chat", call("site_audit", {{"url", address()}}));
  open();
  // The call is made directly with a callback, because task() returns only with the result and
  // this thread must send the stop in the meantime.
  std::promise<ipc::Reply> answer;
  auto answered = answer.get_future();
  d.call("run_task", {{"modelName", kModel}, {"task", "Audit " + address()}, {"workspacePath", ""},
                      {"onProgress", channels.handle("s")}},
         channels.opener(), [&](ipc::Reply r) { answer.set_value(std::move(r)); });
  // Waiting for the probe to reach the site makes sure the stop arrives while the audit is blocked
  // on it, not before it began.
  ASSERT_TRUE(site.wait_for("HEAD", "/slow.png", 1, 10s));
  EXPECT_EQ(d.call_and_wait("stop_task", Json::object()).value, Json(true));
  ASSERT_EQ(answered.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(answered.get().error, "Task stopped by user");
  site.release_stalls();
}

}  // namespace
}  // namespace bv::agent

// End to end: the agent's web_fetch in the real program reads a page served on this
// machine, and the model's next request holds the page's readable text and the fetch is in
// the network log; a site_audit of a loopback site asked in Spanish answers with the
// Spanish report beside the answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_fixture.hpp"
#include "core/json.hpp"
#include "fakes/fake_ollama.hpp"
#include "fakes/scripted_server.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

using WebEndToEnd = test::AppFixture;
using test::tool_line;

using test::say_line;

// Both model replies are queued before the task starts, so the conversation is scripted: the first
// turn calls web_fetch and the second gives the final answer. The answer therefore says nothing
// about the fetch; the proof lies in what the site, the second chat request and the log recorded.
TEST_F(WebEndToEnd, WebFetchReadsALoopbackPageForTheModel) {
  std::string why;
  auto model = fixed_port_server(why);
  // Without the server the test is skipped with the reason in `why`, so a machine where it cannot
  // be set up does not count as a failure.
  if (!model) GTEST_SKIP() << why;
  model->add_model("qwen3:8b");
  fake::ScriptedServer site;
  site.queue("GET", "/docs",
             fake::Reply::text("<html><head><title>Release notes</title></head><body><main><h1>Version 4</h1>"
                               "<p>The widget now folds.</p><a href=\"/more\">More</a></main></body></html>",
                               200, "text/html; charset=utf-8"));
  tmp.write("ws/notes.txt", "alpha\n");
  // canonical throws on a path that does not exist, so notes.txt is written first, which creates
  // ws. The same resolved string is then granted and passed as workspacePath.
  const std::string ws = std::filesystem::canonical(tmp / "ws").string();
  ASSERT_TRUE(app.invoke("add_access_folder", {{"path", ws}}).contains("ok"));

  const std::string address = site.base_url() + "/docs";
  // The address is known only at run time, so the tool call is built from the site's base URL.
  model->queue("POST", "/api/chat", fake::Reply::stream().chunk(tool_line("web_fetch", {{"url", address}})));
  model->queue("POST", "/api/chat", fake::Reply::stream().chunk(say_line("Version 4 folds the widget.")));
  // Both the fulfilled and the rejected branch call done, so a failed task comes back as `err` and
  // the check for `ok` prints it.
  Json r = app.async_script(
      "const ch = new window.__BVZ__.Channel(); const got = []; ch.onmessage = (m) => got.push(m);"
      "window.__BVZ__.invoke('run_task', { modelName: 'qwen3:8b', task: 'What changed in version 4?', "
      "workspacePath: arguments[0], onProgress: ch }).then((v) => done({ ok: v, got }), (e) => done({ err: e, got }));",
      Json::array({ws}));
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["answer"], "Version 4 folds the widget.");
  EXPECT_EQ(site.count("GET", "/docs"), 1u);

  const auto chats = model->requests("POST", "/api/chat");
  // A fatal check, because chats[1] below would be out of range with fewer requests.
  ASSERT_EQ(chats.size(), 2u);
  // This request was sent after the tool ran. Neither phrase sought in it occurs in the task or
  // the scripted replies, so they can only have come from the page's title and paragraph.
  const std::string second = chats[1].body;
  EXPECT_NE(second.find("Release notes"), std::string::npos) << second;
  EXPECT_NE(second.find("The widget now folds."), std::string::npos) << second;

  Json activity = app.invoke("network_activity", {{"limit", 50}});
  ASSERT_TRUE(activity.contains("ok")) << activity.dump();
  EXPECT_NE(activity["ok"].dump().find("/docs"), std::string::npos) << activity.dump();
}

TEST_F(WebEndToEnd, SiteAuditOfALoopbackSiteReportsInTheRequestsLanguage) {
  std::string why;
  auto model = fixed_port_server(why);
  if (!model) GTEST_SKIP() << why;
  model->add_model("qwen3:8b");
  fake::ScriptedServer site;
  // A handler, unlike a single queued reply, answers each request for the root page, and the count
  // below accordingly sets only a lower bound of one.
  site.on("GET", "/", [](const fake::Recorded&) {
    return fake::Reply::text("<!doctype html><html lang=\"es\"><head><title>Tienda</title></head><body><main>"
                             "<h1>Bienvenidos</h1><p>Una tienda de bicicletas.</p><img src=\"/logo.png\">"
                             "</main></body></html>",
                             200, "text/html; charset=utf-8");
  });
  tmp.write("ws/notes.txt", "alpha\n");
  const std::string ws = std::filesystem::canonical(tmp / "ws").string();
  ASSERT_TRUE(app.invoke("add_access_folder", {{"path", ws}}).contains("ok"));

  const std::string address = site.base_url() + "/";
  model->queue("POST", "/api/chat", fake::Reply::stream().chunk(tool_line("site_audit", {{"url", address}})));
  model->queue("POST", "/api/chat", fake::Reply::stream().chunk(say_line("La imagen no tiene texto alternativo.")));
  Json r = app.async_script(
      "const ch = new window.__BVZ__.Channel(); ch.onmessage = () => {};"
      "window.__BVZ__.invoke('run_task', { modelName: 'qwen3:8b', task: 'Por favor, audita mi sitio web y dime qué "
      "puedo mejorar', workspacePath: arguments[0], onProgress: ch }).then((v) => done({ ok: v }), (e) => done({ err: e "
      "}));",
      Json::array({ws}));
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["answer"], "La imagen no tiene texto alternativo.");
  // A run without a report must stop here, since converting a null to a string on the next line
  // would throw.
  ASSERT_TRUE(r["ok"]["report"].is_string()) << r.dump();
  const std::string report = r["ok"]["report"];
  // rfind with position 0 can match only at the start, so this checks that the report opens with
  // the Spanish heading and the exact address, trailing slash included.
  EXPECT_EQ(report.rfind("## Auditoría web · " + address, 0), 0u) << report.substr(0, 300);
  EXPECT_NE(report.find("### Problemas por prioridad"), std::string::npos) << report;
  EXPECT_GE(site.count("GET", "/"), 1u);
  // The model's next request holds the audit's findings.
  const auto chats = model->requests("POST", "/api/chat");
  ASSERT_EQ(chats.size(), 2u);
  // The model gets an English text that opens differently from the Spanish report, so the two are
  // checked apart.
  EXPECT_NE(chats[1].body.find("Audit of " + address + " (HTTP 200)"), std::string::npos) << chats[1].body.substr(0, 2000);
}

}  // namespace
}  // namespace bv
#endif

// End to end: a task sent from the page reads a real workspace through the real
// program's run_task and proposes an edit that apply_edit writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "app_fixture.hpp"
#include "fakes/fake_ollama.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

using AgentEndToEnd = test::AppFixture;
using test::tool_line;

TEST_F(AgentEndToEnd, TaskFromThePageProposesAnEditThatApplyEditWrites) {
  std::string why;
  auto server = fixed_port_server(why);
  // A null server means port 11434 is already in use, so the test skips with the reason in `why`
  // instead of failing.
  if (!server) GTEST_SKIP() << why;
  server->add_model("qwen3:8b");
  tmp.write("ws/notes.txt", "alpha\nbeta\n");
  // The same canonical string is granted as an access folder and later passed as workspacePath, so
  // the two cannot differ by a symlink in the temporary path.
  const std::string ws = std::filesystem::canonical(tmp / "ws").string();
  ASSERT_EQ(std::system(("git -C '" + ws + "' init -q").c_str()), 0);
  ASSERT_TRUE(app.invoke("add_access_folder", {{"path", ws}}).contains("ok"));

  // Both model turns are queued before run_task starts, in the order they are used: the first asks
  // to read the file, the second proposes the edit and carries the answer.
  server->queue("POST", "/api/chat", fake::Reply::stream().chunk(tool_line("read_file", {{"path", "notes.txt"}})));
  server->queue("POST", "/api/chat",
                fake::Reply::stream().chunk(tool_line(
                    "propose_replace",
                    {{"path", "notes.txt"}, {"old_text", "beta\n"}, {"new_text", "gamma\n"}, {"answer", "Renamed."}})));
  // Both outcomes call done with the progress messages gathered so far, so a rejected task ends
  // the script at once and shows its error in the assertion below.
  Json r = app.async_script(
      "const ch = new window.__BVZ__.Channel(); const got = []; ch.onmessage = (m) => got.push(m);"
      "window.__BVZ__.invoke('run_task', { modelName: 'qwen3:8b', task: 'Rename beta', workspacePath: arguments[0], "
      "onProgress: ch }).then((v) => done({ ok: v, got }), (e) => done({ err: e, got }));",
      Json::array({ws}));
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const Json& result = r["ok"];
  EXPECT_EQ(result["answer"], "Renamed.");
  EXPECT_EQ(result["events"][0]["action"], "read_file");
  EXPECT_EQ(result["proposal"]["path"], "notes.txt");
  // `after` is the whole new file, not just the replaced part: "alpha\nbeta\n" with "beta\n"
  // swapped gives "alpha\ngamma\n".
  EXPECT_EQ(result["proposal"]["after"], "alpha\ngamma\n");
  EXPECT_EQ(r["got"][0]["action"], "indexing");
  // The file is untouched until the user approves.
  EXPECT_EQ(test::read_file(tmp / "ws/notes.txt"), "alpha\nbeta\n");

  // The edit is named by the id from the proposal; the path and the new text are not sent again.
  Json applied = app.invoke("apply_edit", {{"id", result["proposal"]["id"]}});
  ASSERT_TRUE(applied.contains("ok")) << applied.dump();
  EXPECT_EQ(test::read_file(tmp / "ws/notes.txt"), "alpha\ngamma\n");
  Json logged = app.invoke("list_permission_events");
  ASSERT_TRUE(logged.contains("ok")) << logged.dump();
  // The log is searched, not indexed, so the test does not depend on where the entry stands among
  // other events.
  bool proposed = false;
  for (const auto& e : logged["ok"])
    if (e["decision"] == "proposed" && e["kind"] == "edit") proposed = true;
  EXPECT_TRUE(proposed) << logged.dump();
}

}  // namespace
}  // namespace bv
#endif

/*
 * Calls the inspect and read commands through a dispatcher whose gate asks a real session
 * database. The same calls are made before and after a folder is selected, to separate refusals by
 * the gate from refusals by the commands themselves.
 */
#include "workspace/commands.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "ipc/dispatcher.hpp"
#include "store/history.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

// The two workspace commands through the dispatcher, gated by a real session database.
TEST(WorkspaceCommands, AuthorisedInspectAndRead) {
  bv::test::TempDir tmp;
  tmp.write("code/app/package.json", "{}");
  tmp.write("code/app/README.md", "hello\n");
  tmp.write("code/app/.env", "TOKEN=1\n");
  tmp.write("elsewhere/README.md", "other\n");
  auto store = bv::history::SessionStore::open(tmp / "data/sessions.sqlite3");
  bv::ipc::Dispatcher d;
  bv::workspace::register_commands(d, [&](const std::string& p) { return store->authorize_workspace(p); });
  d.open();
  auto call = [&](const std::string& name, bv::Json args) { return d.call_and_wait(name, std::move(args)); };
  const std::string app = (tmp / "code/app").string();
  const std::string selected =
      "This workspace is not in Selected folders. Add it in Settings or choose Full Access.";

  EXPECT_EQ(call("inspect_workspace", {{"path", app}}).error, selected);
  EXPECT_EQ(call("read_workspace_file", {{"root", app}, {"relative", "README.md"}}).error, selected);

  // Selecting the parent folder is enough to open the app folder beneath it.
  store->add_access_folder((tmp / "code").string());
  auto map = call("inspect_workspace", {{"path", app + "/."}});
  ASSERT_TRUE(map.ok) << map.error;
  // The answer gives the path without the trailing "/." and does not mention .env.
  EXPECT_EQ(map.value.dump(), R"({"path":")" + app + R"(","directories":[],"manifests":["package.json"],)" +
                                  R"("instructions":["README.md"]})");
  auto read = call("read_workspace_file", {{"root", app}, {"relative", "README.md"}});
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.value, "hello\n");
  EXPECT_EQ(call("read_workspace_file", {{"root", app}, {"relative", ".env"}}).error,
            "reading secret or Git internals is not allowed");
  // The target file exists, so the refusal comes from the path check and not from a failed read.
  EXPECT_EQ(call("read_workspace_file", {{"root", app}, {"relative", "../../elsewhere/README.md"}}).error,
            "path is outside the approved workspace");
  EXPECT_EQ(call("inspect_workspace", {{"path", (tmp / "elsewhere").string()}}).error, selected);
  // The test never creates .git, so a path under the selected folder passes the selection check
  // and fails as missing.
  EXPECT_EQ(call("inspect_workspace", {{"path", app + "/.git"}}).error, "No such file or directory");
}

}  // namespace

#include "store/history.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "ipc/dispatcher.hpp"
#include "core/error.hpp"
#include "support/test_support.hpp"

namespace bv::history {
namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

class HistoryTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path());
    store_ = SessionStore::open(root_ / "data" / "sessions.sqlite3", [] { return std::string("v1@0123abcd"); });
  }
  fs::path dir(const std::string& rel) {
    fs::create_directories(root_ / rel);
    return root_ / rel;
  }
  std::int64_t count(const std::string& sql) {
    auto c = db::Connection::open(root_ / "data" / "sessions.sqlite3");
    auto st = c.prepare(sql);
    st.step();
    return st.integer(0);
  }

  test::TempDir tmp_;
  fs::path root_;
  std::unique_ptr<SessionStore> store_;
};

TEST_F(HistoryTest, AuthorizeWorkspaceTable) {
  auto b = dir("a/b");
  dir("a/b/c");
  dir("a/bc");
  dir("a/b/.git/hooks");
  dir("a/b/.ssh");
  dir("a/b/.env.local");
  tmp_.write("a/b/file.txt", "x");
  fs::create_directory_symlink(root_ / "a/b/c", root_ / "link-in");
  fs::create_directory_symlink(root_ / "a/bc", root_ / "a/b/link-out");
  const std::string selected_sentence =
      "This workspace is not in Selected folders. Add it in Settings or choose Full Access.";

  // Fresh install: every workspace is refused until a folder is added.
  EXPECT_EQ(test::error_of([&] { store_->authorize_workspace(b.string()); }), selected_sentence);
  store_->add_access_folder(b.string());

  struct Case {
    std::string path;
    std::string result;  // canonical path when admitted, else the sentence
  } cases[] = {
      {b.string(), b.string()},
      {(root_ / "a/b/c").string(), (root_ / "a/b/c").string()},
      {(root_ / "a/b/c/../c/.").string(), (root_ / "a/b/c").string()},
      {(root_ / "link-in").string(), (root_ / "a/b/c").string()},  // judged by its target
      {(root_ / "a/b/link-out").string(), selected_sentence},      // target outside the folder
      {(root_ / "a/bc").string(), selected_sentence},              // shared prefix, not a component
      {(root_ / "a").string(), selected_sentence},
      {(root_ / "a/b/file.txt").string(), "Workspace is not an allowed folder"},
      {(root_ / "a/b/.git/hooks").string(), "Workspace is not an allowed folder"},
      {(root_ / "a/b/.ssh").string(), "Workspace is not an allowed folder"},
      {(root_ / "a/b/.env.local").string(), "Workspace is not an allowed folder"},
      {(root_ / "a/b/missing").string(), std::strerror(ENOENT)},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = store_->authorize_workspace(c.path);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result) << c.path;
  }

  store_->set_access_mode("full");
  EXPECT_EQ(store_->authorize_workspace("/"), "/");
  EXPECT_EQ(store_->authorize_workspace((root_ / "a/bc").string()), (root_ / "a/bc").string());
  EXPECT_EQ(test::error_of([&] { store_->authorize_workspace((root_ / "a/b/.git/hooks").string()); }),
            "Workspace is not an allowed folder");
  // The settings are read afresh on every call.
  store_->set_access_mode("selected");
  EXPECT_EQ(test::error_of([&] { store_->authorize_workspace((root_ / "a/bc").string()); }), selected_sentence);
}

TEST_F(HistoryTest, AccessFoldersAndModesAreExactAndLogged) {
  auto b = dir("w/b");
  fs::create_directory_symlink(b, root_ / "via-link");

  auto s = store_->add_access_folder((root_ / "w/./b").string());
  s = store_->add_access_folder((root_ / "via-link").string());
  EXPECT_EQ(to_json(s).dump(), Json({{"mode", "selected"}, {"selectedFolders", {b.string()}}}).dump());
  EXPECT_EQ(test::error_of([&] { store_->add_access_folder("/"); }),
            "Choose a non-sensitive folder rather than the filesystem root");
  EXPECT_EQ(test::error_of([&] { store_->add_access_folder((root_ / "w/..").string() + "/../../.."); }),
            "Choose a non-sensitive folder rather than the filesystem root");

  EXPECT_EQ(test::error_of([&] { store_->remove_access_folder(b.string() + "/"); }), "Folder was not in the selected list");
  EXPECT_EQ(test::error_of([&] { store_->remove_access_folder((root_ / "via-link").string()); }),
            "Folder was not in the selected list");
  EXPECT_TRUE(store_->remove_access_folder(b.string()).selected_folders.empty());

  for (std::string bad : {"Full", " full", "full ", "", "SELECTED"}) {
    EXPECT_EQ(test::error_of([&] { store_->set_access_mode(bad); }), "Unknown access mode") << bad;
    EXPECT_EQ(test::error_of([&] { store_->set_app_access_mode(bad); }), "Unknown application access mode") << bad;
  }
  store_->set_access_mode("selected");  // same mode again is still logged
  EXPECT_EQ(store_->set_app_access_mode("full").mode, "full");

  EXPECT_EQ(test::error_of([&] { store_->set_app_grant("  \t", true); }), "Invalid application ID");
  EXPECT_EQ(test::error_of([&] { store_->set_app_grant(std::string(4097, 'a'), true); }), "Invalid application ID");
  store_->set_app_grant("b.desktop", true);
  store_->set_app_grant("a.desktop", true);
  store_->set_app_grant("a.desktop", true);
  auto apps = store_->set_app_grant("never.desktop", false);
  EXPECT_EQ(to_json(apps).dump(), R"({"mode":"full","selectedApps":["a.desktop","b.desktop"]})");

  std::vector<std::string> log;
  for (const auto& e : store_->list_permissions())
    log.push_back(e.proposal_id + "|" + e.kind + "|" + e.decision + "|" + e.target + "|" + e.detail);
  std::vector<std::string> expected = {
      "settings|application access|revoked|never.desktop|",
      "settings|application access|allowed|a.desktop|",
      "settings|application access|allowed|a.desktop|",
      "settings|application access|allowed|b.desktop|",
      "settings|application access|full|application policy|",
      "settings|access|selected|workspace policy|",
      "settings|access|folder removed|" + b.string() + "|",
      "settings|access|folder added|" + b.string() + "|",
      "settings|access|folder added|" + b.string() + "|",
  };
  EXPECT_EQ(log, expected);
}

TEST_F(HistoryTest, SessionsSaveListAndRespectLimits) {
  // 16,000 characters of four-byte text: exactly the 64,000-byte limit.
  std::string task = repeat("\xF0\x9F\x98\x80", 16000);
  auto saved = store_->add("/w", "qwen3:8b", task, "answer", std::nullopt);
  EXPECT_EQ(saved.task, task);
  EXPECT_EQ(saved.prompt_version, "v1@0123abcd");
  EXPECT_FALSE(saved.project_id);
  EXPECT_EQ(saved.id.size(), 36u);
  EXPECT_EQ(saved.created_at.size(), 19u);  // YYYY-MM-DD HH:MM:SS from the database
  auto j = to_json(saved);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "workspacePath", "modelName", "task", "answer", "createdAt",
                                            "projectId", "promptVersion"}));

  const std::string refused = "Session entry exceeds size limits";
  EXPECT_EQ(test::error_of([&] { store_->add("/w", "m", task + "x", "", std::nullopt); }), refused);
  EXPECT_EQ(test::error_of([&] { store_->add(std::string(4097, 'p'), "m", "", "", std::nullopt); }), refused);
  EXPECT_EQ(test::error_of([&] { store_->add("", std::string(257, 'm'), "", "", std::nullopt); }), refused);
  EXPECT_EQ(test::error_of([&] { store_->add("", "", "", std::string(128001, 'a'), std::nullopt); }), refused);
  store_->add(std::string(4096, 'p'), std::string(256, 'm'), "", std::string(128000, 'a'), std::nullopt);
  EXPECT_EQ(test::error_of([&] { store_->add("", "", "", "", std::string("nope")); }), "Project was not found");
  EXPECT_EQ(test::error_of([&] { store_->add("", "", "", "", std::string()); }), "Project was not found");
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_entries"), 2);

  EXPECT_EQ(test::error_of([&] { store_->update_answer(saved.id, std::string(128001, 'a')); }),
            "Session answer exceeds size limit");
  EXPECT_EQ(test::error_of([&] { store_->update_answer("missing", "x"); }), "Session was not found");
  store_->update_answer(saved.id, "second turn");
  EXPECT_EQ(test::error_of([&] { store_->delete_session("missing"); }), "Session was not found");

  for (std::string bad : {"ixaccz hot jcofekkkzv ixgomcs", "IXACCZ HOT JCOFEKKKZV IXGOMCS ",
                          "IXACCZ  HOT JCOFEKKKZV IXGOMCS", ""}) {
    EXPECT_EQ(test::error_of([&] { store_->clear_sessions(bad); }), "Full history deletion requires explicit confirmation");
  }
  EXPECT_EQ(store_->clear_sessions("IXACCZ HOT JCOFEKKKZV IXGOMCS"), 2u);
  EXPECT_EQ(store_->clear_sessions("IXACCZ HOT JCOFEKKKZV IXGOMCS"), 0u);
}

TEST_F(HistoryTest, ListingKeepsTheNewest200NewestFirst) {
  for (int i = 0; i < 250; ++i) store_->add("", "", "task " + std::to_string(i), "", std::nullopt);
  auto listed = store_->list();
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed.front().task, "task 249");
  EXPECT_EQ(listed.back().task, "task 50");
  store_->delete_session(listed[10].id);
  listed = store_->list();
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed.back().task, "task 49");
}

TEST_F(HistoryTest, ProjectsCreateAssignAndDelete) {
  auto w = dir("proj");
  tmp_.write("proj/file.txt", "x");
  dir("proj/.git/objects");

  auto p = store_->create_project("  Mine  ", (root_ / "proj/../proj").string());
  EXPECT_EQ(to_json(p).dump(), Json({{"id", p.id}, {"name", "Mine"}, {"workspacePath", w.string()}}).dump());
  EXPECT_EQ(store_->create_project("Loose", " \t").workspace_path, "");
  EXPECT_EQ(store_->create_project(repeat("\xC3\xA9", 100), "").name, repeat("\xC3\xA9", 100));

  const std::string invalid = "Invalid project name or workspace";
  EXPECT_EQ(test::error_of([&] { store_->create_project(" \t ", ""); }), invalid);
  EXPECT_EQ(test::error_of([&] { store_->create_project(repeat("\xC3\xA9", 101), ""); }), invalid);
  EXPECT_EQ(test::error_of([&] { store_->create_project("n", std::string(4097, '/')); }), invalid);
  EXPECT_EQ(test::error_of([&] { store_->create_project("n", (root_ / "proj/file.txt").string()); }),
            "Choose a non-sensitive project folder");
  EXPECT_EQ(test::error_of([&] { store_->create_project("n", (root_ / "proj/.git/objects").string()); }),
            "Choose a non-sensitive project folder");
  EXPECT_EQ(test::error_of([&] { store_->create_project("n", (root_ / "nowhere").string()); }), std::strerror(ENOENT));
  auto projects = store_->list_projects();
  ASSERT_EQ(projects.size(), 3u);
  EXPECT_EQ(projects[2].id, p.id);  // newest first

  auto s1 = store_->add("", "", "one", "", p.id);
  auto s2 = store_->add("", "", "two", "", std::nullopt);
  EXPECT_EQ(s1.project_id, p.id);
  EXPECT_EQ(test::error_of([&] { store_->assign_session_project("missing", p.id); }), "Session was not found");
  EXPECT_EQ(test::error_of([&] { store_->assign_session_project(s2.id, std::string()); }), "Project was not found");
  store_->assign_session_project(s2.id, p.id);

  // A failure inside the deletion leaves every session in its project.
  {
    auto c = db::Connection::open(root_ / "data" / "sessions.sqlite3");
    c.exec("CREATE TRIGGER block BEFORE DELETE ON projects BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
  }
  EXPECT_EQ(test::error_of([&] { store_->delete_project(p.id); }), "blocked");
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_entries WHERE project_id IS NOT NULL"), 2);
  {
    auto c = db::Connection::open(root_ / "data" / "sessions.sqlite3");
    c.exec("DROP TRIGGER block;");
  }

  EXPECT_EQ(test::error_of([&] { store_->delete_project("missing"); }), "Project was not found");
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_entries WHERE project_id IS NOT NULL"), 2);
  store_->delete_project(p.id);
  for (const auto& s : store_->list()) EXPECT_FALSE(s.project_id) << s.task;
  EXPECT_EQ(store_->list().size(), 2u);
  EXPECT_EQ(store_->list_projects().size(), 2u);

  auto q = store_->create_project("Q", "");
  store_->assign_session_project(s1.id, q.id);
  store_->assign_session_project(s1.id, std::nullopt);
  EXPECT_FALSE(store_->list().back().project_id);
}

TEST_F(HistoryTest, PermissionLogRedactsAndLimits) {
  store_->log_permission("p-1", "command", "approved", "curl -H 'Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789'",
                         "token=Bearer abcdefghijklmnopqrstuvwxyz0123456789");
  auto e = store_->list_permissions().front();
  EXPECT_EQ(e.target.find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << e.target;
  EXPECT_EQ(e.detail.find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << e.detail;
  EXPECT_EQ(e.target.rfind("curl -H 'Authorization: ", 0), 0u) << e.target;
  EXPECT_NE(e.target.find("<REDACTED_PRESENT>"), std::string::npos) << e.target;
  // The limit applies to what is stored: a long secret that redaction shortens fits.
  std::string long_token = "Authorization: Bearer " + std::string(5000, 'z');
  store_->log_permission("p-2", "command", "approved", long_token, long_token);
  e = store_->list_permissions().front();
  EXPECT_EQ(e.proposal_id, "p-2");
  EXPECT_LE(e.target.size(), 4096u);
  EXPECT_EQ(e.target.find("zzzz"), std::string::npos) << e.target;

  const std::string refused = "Permission event exceeds size limits";
  struct Limit {
    int field;
    size_t limit;
  } limits[] = {{0, 128}, {1, 32}, {2, 32}, {3, 4096}, {4, 4096}};
  for (const auto& l : limits) {
    auto call = [&](const std::string& v) {
      std::string f[5] = {"p", "k", "d", "t", ""};
      f[l.field] = v;
      store_->log_permission(f[0], f[1], f[2], f[3], f[4]);
    };
    EXPECT_EQ(test::error_of([&] { call(std::string(l.limit, 'x')); }), "<no error>") << l.field;
    EXPECT_EQ(test::error_of([&] { call(std::string(l.limit + 1, 'x')); }), refused) << l.field;
  }
  // Multi-byte characters count by their bytes: 16 two-byte characters fill the kind.
  EXPECT_EQ(test::error_of([&] { store_->log_permission("", repeat("\xC3\xA9", 16), "", "", ""); }), "<no error>");
  EXPECT_EQ(test::error_of([&] { store_->log_permission("", repeat("\xC3\xA9", 16) + "x", "", "", ""); }), refused);

  for (int i = 0; i < 60; ++i) store_->log_permission("n" + std::to_string(i), "k", "d", "", "");
  auto listed = store_->list_permissions();
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed.front().proposal_id, "n59");
  EXPECT_EQ(listed.back().proposal_id, "n10");
  EXPECT_EQ(listed.front().created_at.size(), 19u);
}

TEST(HistoryOpen, UpgradesAnOldSessionTableOnceAndSharesTheFileWithTheEngine) {
  test::TempDir tmp;
  auto file = tmp / "sessions.sqlite3";
  {
    auto c = db::Connection::open(file);
    c.exec("CREATE TABLE session_entries (id TEXT PRIMARY KEY, workspace_path TEXT NOT NULL, model_name TEXT NOT NULL, "
           "task TEXT NOT NULL, answer TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')));"
           "INSERT INTO session_entries (id, workspace_path, model_name, task, answer) VALUES ('old', '/w', 'm', 't', 'a');");
  }
  for (int round = 0; round < 2; ++round) {
    auto store = SessionStore::open(file);
    auto listed = store->list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].prompt_version, "legacy/unknown");
    EXPECT_FALSE(listed[0].project_id);
  }
  {
    auto c = db::Connection::open(file);
    auto st = c.prepare("SELECT COUNT(*) FROM pragma_table_info('session_entries') WHERE name = 'project_id'");
    st.step();
    EXPECT_EQ(st.integer(0), 1);
    EXPECT_EQ(db::schema_version(c), 9);
  }
  auto engine = db::EngineDb::open(file);  // finds nothing left to do
  auto store = SessionStore::open(file);
  EXPECT_EQ(store->access_settings().mode, "selected");
  EXPECT_EQ(store->app_access_settings().mode, "selected");
}

TEST(HistoryOpen, AFaultWhileLockedPoisonsTheStore) {
  test::TempDir tmp;
  bool fail = false;
  auto store = SessionStore::open(tmp / "sessions.sqlite3", [&]() -> std::string {
    if (fail) throw std::runtime_error("prompt table corrupt");
    return "v1";
  });
  store->add("", "", "t", "", std::nullopt);
  fail = true;
  EXPECT_THROW(store->add("", "", "t", "", std::nullopt), std::runtime_error);
  fail = false;
  EXPECT_EQ(test::error_of([&] { store->list(); }), "Session database unavailable");
  EXPECT_EQ(test::error_of([&] { store->log_permission("", "", "", "", ""); }), "Session database unavailable");
  EXPECT_EQ(test::error_of([&] { store->authorize_workspace(tmp.path().string()); }), "Session database unavailable");
}

TEST(HistoryOpen, FreshFileInAMissingPrivateFolder) {
  test::TempDir tmp;
  auto file = tmp / "x/y/sessions.sqlite3";
  auto store = SessionStore::open(file);
  EXPECT_EQ(fs::status(tmp / "x/y").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(store->add("", "", "t", "", std::nullopt).prompt_version, "unversioned");

  tmp.write("plain", "");
  EXPECT_EQ(test::error_of([&] { SessionStore::open(tmp / "plain/sessions.sqlite3"); }), std::strerror(ENOTDIR));
}

TEST(HistoryCommands, ChooseAuthoriseSaveAsProjectAndGrantApps) {
  test::TempDir tmp;
  auto root = fs::canonical(tmp.path());
  fs::create_directories(root / "code/app");
  tmp.write("xdg/applications/editor.desktop", "[Desktop Entry]\nType=Application\nName=Editor\nExec=/bin/true\n");
  std::string old_home = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  std::string old_dirs = std::getenv("XDG_DATA_DIRS") ? std::getenv("XDG_DATA_DIRS") : "";
  setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
  setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);

  auto store = SessionStore::open(root / "sessions.sqlite3");
  ipc::Dispatcher d;
  register_commands(d, *store);
  d.open();
  auto ok = [&](const std::string& name, Json args) {
    auto r = d.call_and_wait(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.value;
  };
  auto err = [&](const std::string& name, Json args) { return d.call_and_wait(name, std::move(args)).error; };

  auto folder = (root / "code").string();
  EXPECT_EQ(ok("add_access_folder", {{"path", folder + "/."}}), Json({{"mode", "selected"}, {"selectedFolders", {folder}}}));
  auto project = ok("create_project", {{"name", "App"}, {"workspacePath", folder + "/app"}});
  EXPECT_EQ(project["workspacePath"], folder + "/app");
  auto session = ok("save_session", {{"workspacePath", folder + "/app"}, {"modelName", "m"}, {"task", "t"},
                                     {"answer", "a"}, {"projectId", nullptr}});
  EXPECT_TRUE(session["projectId"].is_null());
  EXPECT_TRUE(ok("assign_session_project", {{"sessionId", session["id"]}, {"projectId", project["id"]}}).is_null());
  EXPECT_EQ(ok("list_sessions", Json::object())[0]["projectId"], project["id"]);
  EXPECT_EQ(ok("list_projects", Json::object()).size(), 1u);
  EXPECT_EQ(ok("clear_sessions", {{"confirmation", "IXACCZ HOT JCOFEKKKZV IXGOMCS"}}), Json(1));
  EXPECT_EQ(err("update_session_answer", {{"id", session["id"]}, {"answer", "x"}}), "Session was not found");

  EXPECT_EQ(ok("set_app_grant", {{"appId", "editor.desktop"}, {"allowed", true}}),
            Json({{"mode", "selected"}, {"selectedApps", {"editor.desktop"}}}));
  EXPECT_EQ(err("set_app_grant", {{"appId", "ghost.desktop"}, {"allowed", true}}),
            "Choose an installed application from the list");
  tmp.write("xdg/applications/viewer.desktop", "[Desktop Entry]\nType=Application\nName=Viewer\nExec=/bin/true\n");
  auto listed = ok("list_supported_apps", Json::object());
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  for (const auto& app : listed) EXPECT_EQ(app["allowed"], app["id"] == "editor.desktop") << app.dump();
  fs::remove(root / "xdg/applications/viewer.desktop");
  fs::remove(root / "xdg/applications/editor.desktop");
  EXPECT_EQ(err("set_app_grant", {{"appId", "editor.desktop"}, {"allowed", false}}),
            "Choose an installed application from the list");
  EXPECT_EQ(ok("get_app_access_settings", Json::object())["selectedApps"], Json({"editor.desktop"}));

  auto events = ok("list_permission_events", Json::object());
  ASSERT_EQ(events.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = events[0].begin(); it != events[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "proposalId", "kind", "decision", "target", "detail", "createdAt"}));
  EXPECT_EQ(ok("set_access_mode", {{"mode", "full"}})["mode"], "full");
  EXPECT_EQ(ok("get_access_settings", Json::object())["mode"], "full");

  setenv("XDG_DATA_HOME", old_home.c_str(), 1);
  setenv("XDG_DATA_DIRS", old_dirs.c_str(), 1);
  if (old_home.empty()) unsetenv("XDG_DATA_HOME");
  if (old_dirs.empty()) unsetenv("XDG_DATA_DIRS");
}

}  // namespace
}  // namespace bv::history

#pragma once
// The engineering commands on real stores: one database file in a private folder, the
// session, engineering and command stores and the run flags registered as the application
// registers them, and a dispatcher with the commands bound. HOME and XDG_CONFIG_HOME point
// at empty folders, so no git started here reads the user's own configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/engine_run.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "engine/engineering_commands.hpp"
#include "engineering/store.hpp"
#include "exec/permissions.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "store/db.hpp"
#include "store/history.hpp"
#include "support/engineering_file.hpp"
#include "support/test_support.hpp"

namespace bv::test {

// Runs git in `dir` with a test identity; throws with Git's message when it fails.
inline std::string git_in(const std::filesystem::path& dir, std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = "git";
  cmd.args = {"-C", dir.string(), "-c", "user.name=Test", "-c", "user.email=test@localhost"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  process::Result r = process::run(std::move(cmd));
  if (!r.success()) throw std::runtime_error("git failed: " + r.err + r.out);
  return std::string(text::trim(r.out));
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A repository on branch main with one commit of README.md.
inline void make_repo(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  git_in(dir, {"init", "-q", "-b", "main"});
  write_file(dir / "README.md", "hello\n");
  git_in(dir, {"add", "-A"});
  git_in(dir, {"commit", "-q", "-m", "first"});
}

struct EngineApp {
  TempDir tmp;
  ScopedEnv home{"HOME", (tmp / "home").string()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp / "home/.config").string()};
  ipc::AppState state;
  std::shared_ptr<db::EngineDb> engine;
  history::SessionStore* sessions = nullptr;
  engineering::EngineeringStore* store = nullptr;
  permissions::CommandStore* commands = nullptr;
  engine_commands::EngineRun* run = nullptr;
  std::filesystem::path db_file;
  // Declared last: destroyed first, after every call has been answered.
  ipc::Dispatcher d;

  EngineApp() {
    std::filesystem::create_directories(tmp / "home");
    db_file = tmp / "data/sessions.sqlite3";
    engine = std::shared_ptr<db::EngineDb>(db::EngineDb::open(db_file));
    state.manage(engine);
    auto s = std::shared_ptr<history::SessionStore>(history::SessionStore::open(db_file));
    sessions = s.get();
    state.manage(s);
    auto e = std::shared_ptr<engineering::EngineeringStore>(engineering::EngineeringStore::open(db_file));
    store = e.get();
    state.manage(e);
    auto c = std::make_shared<permissions::CommandStore>();
    commands = c.get();
    state.manage(c);
    auto r = std::make_shared<engine_commands::EngineRun>();
    run = r.get();
    state.manage(r);
    const std::filesystem::path app_dir = tmp / "app";
    engine_commands::register_engineering_commands(d, state, {[app_dir] { return app_dir; }});
    d.open();
  }

  ipc::Reply call(const std::string& name, Json args = Json::object()) { return d.call_and_wait(name, std::move(args)); }
  // The call's value; fails the test with the rejection sentence otherwise.
  Json ok(const std::string& name, Json args = Json::object()) {
    ipc::Reply r = call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.value;
  }

  void objective(const std::string& id, const std::filesystem::path& workspace) {
    seed_objective(db_file, id, workspace.string());
  }
  void task(const std::string& id, const std::string& objective_id, const std::string& status) {
    seed_task(db_file, id, objective_id, status);
  }
  // Runs one statement on the file through a connection of its own.
  void sql(const std::string& statement) { db::Connection::open(db_file).exec(statement); }
  std::optional<std::string> setting(const std::string& key) {
    return engine->with([&](db::Connection& c) -> std::optional<std::string> {
      auto st = c.prepare("SELECT value FROM engine_settings WHERE key = ?1");
      st.bind(1, key);
      if (!st.step()) return std::nullopt;
      return st.text(0);
    });
  }
  void put_setting(const std::string& key, const std::string& value) {
    engine->with([&](db::Connection& c) {
      c.prepare("INSERT OR REPLACE INTO engine_settings (key, value) VALUES (?1, ?2)").bind(1, key).bind(2, value).run();
    });
  }
};

}  // namespace bv::test

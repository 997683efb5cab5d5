/*
 * Builds scripted model replies and a complete application around temporary data, so a test can
 * send run_task through the real dispatcher and look at what came out. SetUp makes the repository
 * and the stores, and fills in the services; the commands are registered later, by open(), which
 * the first task() calls if the test has not. From there a task takes its model replies from the
 * fake server, reports progress to a labelled channel and logs permissions in the session store.
 * Tests queue the replies before the task, and change services before open().
 */
#pragma once
// Helpers and the fixture of the agent loop tests, which are split over several files
// so that they build in parallel.
// The agent loop and run_task at the IPC level: the
// real dispatcher and command table, a scripted fake model server, a real git
// workspace, real SQLite stores, apply_edit and approve_command.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "agent/approval_hooks.hpp"
#include "agent/decision.hpp"
#include "agent/loop.hpp"
#include "agent/run_task.hpp"
#include "changes/commands.hpp"
#include "changes/edits.hpp"
#include "core/url.hpp"
#include "engineering/store.hpp"
#include "exec/approvals.hpp"
#include "exec/permissions.hpp"
#include "fakes/fake_channel.hpp"
#include "fakes/fake_ollama.hpp"
#include "ipc/startup.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "store/history.hpp"
#include "store/netlog.hpp"
#include "store/settings.hpp"
#include "support/engineering_file.hpp"
#include "support/test_support.hpp"
#include "workspace/project_memory.hpp"
#include "workspace/project_index.hpp"

namespace bv::agent::loop_fixture {
namespace fs = std::filesystem;
using fake::FakeOllama;
using fake::Reply;
using namespace std::chrono_literals;

constexpr const char* kModel = "qwen3:8b";

// One line of the streamed chat format: a JSON object with a piece of text, ended by a line feed.
// Several of these in a row make up one answer.
inline std::string content(const std::string& piece) { return dump_compact(Json{{"message", {{"content", piece}}}}) + "\n"; }
// Like content(), but the text is empty and the line carries a single tool call with its arguments
// as a JSON object.
inline std::string tool(const std::string& name, Json args) {
  Json call = {{"function", {{"name", name}, {"arguments", std::move(args)}}}};
  return dump_compact(Json{{"message", {{"content", ""}, {"tool_calls", Json::array({call})}}}}) + "\n";
}
inline std::string done() { return "{\"done\":true}\n"; }

// A full reply of one text piece and the closing line. call() does the same with a tool action, so
// one queued reply stands for one round of the model.
inline Reply say(const std::string& text) { return Reply::stream().chunk(content(text)).chunk(done()); }
inline Reply call(const std::string& name, Json args) { return Reply::stream().chunk(tool(name, std::move(args))).chunk(done()); }

// 15:04:05 at 60 minutes ahead of UTC, which the time shortcut must print as 15:04 (UTC+01:00).
// With a real clock that sentence could not be compared.
inline LocalTime fixed_time() {
  LocalTime t;
  t.year = 2026;
  t.month = 12;
  t.day = 13;
  t.hour = 15;
  t.minute = 4;
  t.second = 5;
  t.weekday = 0;
  t.offset_minutes = 60;
  return t;
}

// A fatal assertion leaves only the function it stands in. After a failed command the test is
// marked as failed, but the caller runs on.
inline void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// Members are destroyed in reverse order, so the dispatcher goes first, and the stores, the
// temporary folder and the fake server outlive it. Keep it below whatever its commands use.
class AgentIpc : public ::testing::Test {
protected:
  void SetUp() override {
    server.add_model(kModel);
    tmp.write("ws/a.txt", "one\ntwo\nthree\n");
    tmp.write("ws/src/lib.rs", "pub fn two() -> u32 { 2 }\n");
    tmp.write("ws/a.rs", "fn main() {}\n");
    // The identity is given on the command line, so the commit works on a machine where Git has no
    // user set up.
    sh("cd '" + (tmp / "ws").string() +
       "' && git init -q && git -c user.email=t@e -c user.name=t add -A && git -c user.email=t@e -c user.name=t "
       "commit -qm init");
    // Resolves links in the temporary path, so that the tests and the stores name the workspace by
    // one and the same string.
    ws = fs::canonical(tmp / "ws").string();

    engine = std::shared_ptr<db::EngineDb>(db::EngineDb::open_in(tmp / "data"));
    state.manage(engine);
    // Sessions, project index and engineering store open the same SQLite file. Tests that seed
    // tasks write to that path too.
    state.manage(std::shared_ptr<history::SessionStore>(history::SessionStore::open(tmp / "data/sessions.sqlite3")));
    // Changing the mode leaves an entry of its own in the permission log, which
    // permissions_logged() filters out.
    sessions().set_access_mode("full");
    state.manage(std::shared_ptr<project_index::ProjectIndex>(project_index::ProjectIndex::open(tmp / "data/sessions.sqlite3")));
    state.manage(std::make_shared<edits::EditStore>());
    state.manage(std::make_shared<permissions::CommandStore>());
    state.manage(std::make_shared<ActiveTask>());
    state.manage(std::shared_ptr<engineering::EngineeringStore>(
        engineering::EngineeringStore::open(tmp / "data/sessions.sqlite3")));

    services.agent.model.base_url = server.base_url();
    // Short enough that a stuck request fails the test instead of stalling the run.
    services.agent.model.manage_total = 3000ms;
    services.agent.model.chat_total = 10000ms;
    services.agent.clock = fixed_time;
    // Notes whether the task gate was held at the moment of logging, then passes the entry on to
    // the real log, so the log stays complete.
    services.log_permission = [this](const std::string& id, const std::string& kind, const std::string& decision,
                                      const std::string& target, const std::string& detail) {
      gate_held_at_log.push_back(gate().running());
      sessions().log_permission(id, kind, decision, target, detail);
    };
    app = app_handle(state);
  }
  // Kept out of SetUp so that a test can still replace limits, clock or tool operations before the
  // services are handed to the commands.
  void open() {
    register_chat_commands(d, gate(), run_flags);
    register_task_commands(d, state, app, services);
    edits::register_commands(d, state);
    changeset::register_commands(d, state);
    permissions::register_approval_commands(d, state, approval_hooks(state), {});
    d.open();
    opened = true;
  }

  history::SessionStore& sessions() { return state.get<history::SessionStore>(); }
  ActiveTask& gate() { return state.get<ActiveTask>(); }

  // Blocks until the task has answered. The planned-task key is left out when there is none,
  // rather than sent as null.
  ipc::Reply task(const std::string& text, const std::string& workspace, const std::string& label = "p",
                  std::optional<std::string> planned = std::nullopt) {
    if (!opened) open();
    Json args = {{"modelName", kModel}, {"task", text}, {"workspacePath", workspace}, {"onProgress", channels.handle(label)}};
    if (planned) args["engineeringTaskId"] = *planned;
    return d.call_and_wait("run_task", args, channels.opener());
  }
  // Everything sent to the channel so far. Tests that run several tasks give each its own label,
  // which keeps their progress apart.
  std::vector<Json> progress(const std::string& label = "p") { return channels.channel(label)->values(); }
  std::vector<std::string> actions(const std::string& label = "p") {
    std::vector<std::string> out;
    for (const auto& v : progress(label)) out.push_back(v["action"]);
    return out;
  }
  std::vector<Json> chats() {
    std::vector<Json> out;
    for (const auto& r : server.requests("POST", "/api/chat")) out.push_back(r.json());
    return out;
  }
  // The proposal entries of the permission log (setting the access mode logs its own).
  std::vector<history::PermissionEvent> permissions_logged() {
    std::vector<history::PermissionEvent> out;
    for (auto& e : sessions().list_permissions())
      if (e.kind == "edit" || e.kind == "command") out.push_back(e);
    return out;
  }

  FakeOllama server;
  test::TempDir tmp;
  std::string ws;
  std::shared_ptr<db::EngineDb> engine;
  ipc::AppState state;
  TaskServices services;
  std::shared_ptr<AgentApp> app;
  engine_commands::EngineRun run_flags;
  std::vector<bool> gate_held_at_log;
  test::FakeChannels channels;
  ipc::Dispatcher d;
  bool opened = false;
};

}  // namespace bv::agent::loop_fixture

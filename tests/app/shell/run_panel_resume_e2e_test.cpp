// Resuming a killed run from the objective run panel of the real program: the engine's kill
// helper runs a two-task objective over the real phases in a parallel round and is killed
// while both tasks are in flight. The program started on that data folder offers both
// interrupted tasks for inspection; once they are resumed, "Continue autonomously" with each
// card allowed completes the objective with the files an unkilled run writes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "app_fixture.hpp"
#include "core/json.hpp"
#include "engine/kill_process.hpp"
#include "fakes/fake_ollama.hpp"
#include "ipc/startup.hpp"
#include "store/db.hpp"
#include "support/test_support.hpp"
#include "tools/engine_phases_fixture.hpp"
#include "web_driver.hpp"

#if defined(BV_APP_BINARY) && defined(BV_ENGINE_KILL_HELPER)
namespace bv {
namespace {

namespace fs = std::filesystem;
namespace phase_kill = engine_phases_fixture;

bool in_flight(const std::string& status) { return status == "active" || status == "validating"; }

// What a kill left: whether both tasks were in flight, and the undecided actions some
// task's runtime names and those none names.
struct KillState {
  bool both_in_flight = false;
  bool a_task_done = false;
  int named = 0;
  int unnamed = 0;
};

KillState kill_state(const std::filesystem::path& db) {
  KillState k;
  const auto rows = test::kill_process::raw_tasks(db);
  k.both_in_flight = in_flight(rows.at("a").status) && in_flight(rows.at("b").status);
  k.a_task_done = rows.at("a").status == "complete" || rows.at("b").status == "complete";
  std::set<std::string> named;
  for (const auto& [id, row] : rows) {
    const Json rt = Json::parse(row.runtime, nullptr, false);
    if (rt.is_object() && rt.value("pendingActionId", Json()).is_string()) named.insert(rt["pendingActionId"].get<std::string>());
  }
  auto c = db::Connection::open(db);
  auto q = c.prepare("SELECT id FROM pending_actions WHERE status = 'pending'");
  while (q.step()) ++(named.count(q.text(0)) ? k.named : k.unnamed);
  return k;
}

class RunPanelResume : public ::testing::Test {
protected:
  void SetUp() override {
    try {
      server = std::make_unique<fake::FakeOllama>(11434);
    } catch (const std::exception&) {
      GTEST_SKIP() << "port 11434 is taken";
    }
    // The program derives its model profiles from the server's installed models.
    server->add_model("qwen3:8b");
    server->on("POST", "/api/chat", [](const fake::Recorded& r) {
      const Json body = r.json();
      std::string system, user;
      for (const auto& m : body["messages"]) {
        if (m["role"] == "system") system = m["content"];
        if (m["role"] == "user") user = m["content"];
      }
      return fake::Reply::json(Json{{"model", body.value("model", "")},
                                    {"message", Json{{"role", "assistant"}, {"content", phase_kill::answer(system, user)}}},
                                    {"done", true}});
    });
    fs::create_directories(tmp / "config");
    fs::create_directories(tmp / "bin");
    // The helper's runs take a stand-in npm; the program runs the project's real test.
    std::ofstream(tmp / "bin/npm") << "#!/bin/sh\necho 'tests passed'\n";
    fs::permissions(tmp / "bin/npm", fs::perms::owner_all);
    fs::create_directories(tmp / "ws");
    ws = fs::canonical(tmp / "ws");
  }

  fs::path data_dir() const { return tmp / "data" / ipc::kIdentifier; }
  fs::path db() const { return data_dir() / "sessions.sqlite3"; }

  void fresh_run() {
    // The seeded database is made once and copied for each run.
    if (!fs::exists(tmp / "template.sqlite3")) phase_kill::seed(tmp / "template.sqlite3", ws);
    fs::remove_all(tmp / "data");
    fs::create_directories(data_dir());
    fs::permissions(data_dir(), fs::perms::owner_all);
    fs::copy_file(tmp / "template.sqlite3", db());
    phase_kill::seed_workspace(ws);
    std::ofstream(ws / "test.js") << "console.log('tests passed')\n";
  }

  // Runs the helper to its K-th engine step with everything it stored reported, then kills
  // it. True when it was held there (false when the run ended first).
  bool kill_at(long k) {
    fresh_run();
    test::ScopedEnv path{"PATH", (tmp / "bin").string() + ":" + std::getenv("PATH")};
    test::kill_process::Helper h(db(), k, {server->base_url()});
    const auto report = test::kill_process::read_report(h);
    h.kill_and_reap();
    return report.final.rfind("k ", 0) == 0;
  }

  static void keep(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
  }

  bool shows(const std::string& css, const std::string& text, int seconds = 60) {
    return app->wait_for("const e = document.querySelector(" + Json(css).dump() + ");" +
                             "return e && e.textContent.includes(" + Json(text).dump() + ") ? true : null;",
                         seconds) == Json(true);
  }
  std::string text_of(const std::string& css) {
    Json v = app->script("const e = document.querySelector(" + Json(css).dump() + "); return e ? e.textContent : '';");
    return v.is_string() ? v.get<std::string>() : "";
  }
  // The tasks' states as the program stores them, to tell a resume never asked for from one
  // the page did not show.
  std::string stored_tasks() {
    const Json objectives = app->invoke("list_engineering_objectives");
    if (!objectives.contains("ok") || objectives["ok"].empty()) return objectives.dump();
    const Json tasks = app->invoke("list_engineering_tasks", {{"objectiveId", objectives["ok"][0]["id"]}});
    if (!tasks.contains("ok")) return tasks.dump();
    std::string out;
    for (const Json& t : tasks["ok"]) out += t.value("title", "") + ": " + t.value("status", "") + "; ";
    return out;
  }
  int resume_buttons() {
    Json v = app->script(
        "return [...document.querySelectorAll('.engineering-plan > ol button')]"
        ".filter((b) => b.textContent === 'Inspect and resume').length;");
    return v.is_number() ? v.get<int>() : -1;
  }
  // The headline of the approval card once one shows, or empty when the run ended first.
  std::string next_card(int seconds = 90) {
    Json v = app->wait_for(
        "const c = document.querySelector('.approval-card h3'); if (c) return c.textContent;"
        "const s = document.querySelector('.run-summary'); return s ? '' : null;",
        seconds);
    return v.is_string() ? v.get<std::string>() : "(none)";
  }

  test::TempDir tmp;
  fs::path ws;
  std::unique_ptr<fake::FakeOllama> server;
  std::unique_ptr<test::WebDriver> driver;
  std::unique_ptr<test::AppSession> app;
};

TEST_F(RunPanelResume, TasksInterruptedMidRoundAreResumedAndTheObjectiveCompletes) {
  // The last engine step at which both tasks of the round are in flight and no decision is
  // left that a task would wait on; preferably the last of the first steps that also leave
  // actions no task names.
  long chosen = 0;
  int best = 0;
  for (long k = 1; k < 400 && kill_at(k); ++k) {
    const KillState st = kill_state(db());
    if (st.a_task_done) break;  // the round is over
    const int rank = !st.both_in_flight || st.named > 0 ? 0 : st.unnamed > 0 ? 2 : 1;
    if (best == 2 && rank < 2) break;
    if (rank >= best && rank > 0) {
      best = rank;
      chosen = k;
      // The round's threads interleave differently from run to run: what this kill left
      // is kept, not made again.
      keep(tmp / "data", tmp / "kept-data");
      keep(ws, tmp / "kept-ws");
    }
  }
  ASSERT_GT(chosen, 0) << "the two tasks never ran in one round";
  keep(tmp / "kept-data", tmp / "data");
  keep(tmp / "kept-ws", ws);
  RecordProperty("killed_at_step", std::to_string(chosen));
  RecordProperty("unnamed_actions", std::to_string(kill_state(db()).unnamed));

  driver = test::driver_with_homes_in(tmp.path());
  ASSERT_TRUE(driver->started());
  app = std::make_unique<test::AppSession>(*driver, BV_APP_BINARY);
  ASSERT_TRUE(app->started()) << app->failure();
  ASSERT_NO_FATAL_FAILURE(app->admit_workspace(ws.string()));
  ASSERT_TRUE(app->click("button[aria-label='Close settings']"));

  // The start-up marked both in-flight tasks blocked and withdrew the actions no task
  // waits on; each task is offered for inspection, and no card asks for a decision.
  ASSERT_TRUE(app->click_button("◇ Change two files", 30));
  ASSERT_TRUE(shows(".engineering-os", "Inspect and resume interrupted task: Change a.txt"))
      << text_of(".engineering-os");
  ASSERT_EQ(app->wait_for("return document.querySelectorAll('.engineering-plan > ol > li').length === 2 ? true : null;"),
            true);
  ASSERT_TRUE(app->plan_panels_loaded()) << text_of(".engineering-plan");
  EXPECT_EQ(resume_buttons(), 2) << text_of(".engineering-plan > ol");
  EXPECT_EQ(kill_state(db()).unnamed, 0);
  EXPECT_EQ(app->script("return document.querySelector('.approval-card') === null;"), Json(true));
  // What reached the page, for a resume that does not act: the clicks and the questions.
  app->script("window.__seen = []; window.confirm = (q) => { window.__seen.push('confirm'); return true; };"
              "window.__where = () => { const b = [...document.querySelectorAll('.engineering-plan > ol button')];"
              " const t = document.querySelector('.timeline'); return JSON.stringify({ buttons: b.map((e) => {"
              " const r = e.getBoundingClientRect(); return [r.x, r.y, r.width, r.height, e.disabled]; }),"
              " scroll: t.scrollTop, height: t.scrollHeight, view: [innerWidth, innerHeight] }); };"
              "for (const k of ['pointerdown', 'mousedown', 'click']) document.addEventListener(k, (e) =>"
              " window.__seen.push(k + ' ' + e.target.tagName + ' at ' + e.clientX + ',' + e.clientY + ' '"
              " + window.__where()), true); return null;");
  for (int left = 2; left > 0; --left) {
    app->script("window.__seen.push('before ' + window.__where()); return null;");
    ASSERT_TRUE(app->click_button("Inspect and resume")) << text_of(".engineering-plan > ol");
    // A resume that could not run says why in the activity, not in the plan.
    ASSERT_EQ(app->wait_for("return [...document.querySelectorAll('.engineering-plan > ol button')]"
                            ".filter((b) => b.textContent === 'Inspect and resume').length === " +
                                std::to_string(left - 1) + " ? true : null;"),
              true)
        << text_of(".engineering-plan > ol") << "\n"
        << text_of(".timeline") << "\npage saw: " << app->script("return window.__seen;").dump()
        << "\nstored: " << stored_tasks();
    // The task's new state has the cockpit above the list read again.
    ASSERT_TRUE(app->plan_panels_loaded()) << text_of(".engineering-os");
  }

  // The panel knows the run started before: it continues it.
  ASSERT_TRUE(app->click_button("Continue autonomously")) << text_of(".run-panel");
  for (int round = 0; round < 12; ++round) {
    const std::string card = next_card();
    ASSERT_NE(card, "(none)") << text_of(".run-panel");
    if (card.empty()) break;
    ASSERT_TRUE(card == "Apply code changes?" || card == "Run validation?" ||
                card == "Run the full-project integration check?")
        << card << "\n" << text_of(".run-panel");
    ASSERT_TRUE(app->click_button("Allow once")) << text_of(".run-panel");
    ASSERT_EQ(app->wait_for("const c = document.querySelector('.approval-card h3');"
                            "return c && c.textContent === " + Json(card).dump() + " ? null : true;",
                            30),
              true)
        << text_of(".run-panel");
  }
  ASSERT_TRUE(shows(".run-summary", "Objective complete")) << text_of(".run-panel");
  for (const char* id : phase_kill::kTasks)
    EXPECT_EQ(test::read_file(ws / (std::string(id) + ".txt")), phase_kill::new_text(id)) << id;
  EXPECT_EQ(test::kill_process::raw_tasks(db()).at("a").status, "complete");
  EXPECT_EQ(test::kill_process::raw_tasks(db()).at("b").status, "complete");
  EXPECT_TRUE(shows(".engineering-os", "Objective complete; start the next objective")) << text_of(".engineering-os");
}

}  // namespace
}  // namespace bv
#endif

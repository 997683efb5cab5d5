#pragma once
// The engine kill test's objective, shared by the test and its helper process: two tasks
// stepped together in parallel rounds. Task "a" parks on an edit approval first, task "b"
// goes straight on; both then apply (scripted) and complete through the engine's own
// completion. `run_to_end` approves every decision the runs stop on.
#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "engine/pending_actions.hpp"
#include "engine/scheduler.hpp"
#include "engineering/store.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace bv::engine_kill_fixture {

inline constexpr const char* kObjective = "obj";
inline constexpr const char* kTasks[] = {"a", "b"};

// A fresh data folder: the database with the objective, its two pending tasks and two
// parallel workers.
inline void seed(const std::filesystem::path& db_file, const std::filesystem::path& workspace) {
  auto engine = db::EngineDb::open(db_file);
  engineering::EngineeringStore::open(db_file);
  auto c = db::Connection::open(db_file);
  c.prepare("INSERT INTO engineering_objectives (id, request, workspace_path, acceptance_criteria) "
            "VALUES (?1, 'Change two files', ?2, '[\"It works\"]')")
      .bind(1, std::string(kObjective))
      .bind(2, workspace.string())
      .run();
  for (const char* id : kTasks)
    c.prepare("INSERT INTO engineering_tasks (id, objective_id, title, dependencies, acceptance_criteria, "
              "preferred_role, status) VALUES (?1, ?2, ?3, '[]', '[\"It works\"]', 'fast', 'pending')")
        .bind(1, std::string(id))
        .bind(2, std::string(kObjective))
        .bind(3, std::string("Change ") + id + ".txt")
        .run();
  engine->with([](db::Connection& conn) { settings::save_parallel_workers(conn, 2); });
}

// Called at the start of every phase, on the thread that steps it, with the runtime the
// step will store.
using PhaseHook = std::function<void(const std::string& task_id, const scheduler::TaskRuntime& runtime)>;
// Called when the phase returns or throws.
using PhaseExit = std::function<void()>;

inline scheduler::PhaseTable phases(PhaseHook enter = {}, PhaseExit leave = {}) {
  using scheduler::PhaseContext;
  using scheduler::Step;
  auto wrap = [enter, leave](std::function<Step(PhaseContext&)> body) {
    return [enter, leave, body](PhaseContext& ctx) -> Step {
      if (enter) enter(ctx.task.id, ctx.runtime);
      struct Leave {
        const PhaseExit& f;
        ~Leave() {
          if (f) f();
        }
      } on_exit{leave};
      return body(ctx);
    };
  };
  scheduler::PhaseTable p;
  p["implement"] = wrap([](PhaseContext& ctx) -> Step {
    ctx.runtime.summary = "Changed " + ctx.task.id + ".txt";
    if (ctx.task.id == "a") {
      const auto risk = policy::RiskAssessment::make(policy::RiskLevel::R2, policy::CommandClass::ProjectWrite, "edit",
                                                     "Writes files");
      return ctx.engine.wait(ctx.objective, ctx.task, ctx.runtime, "await_edit", "changeset",
                             Json{{"files", Json::array({"a.txt"})}}, risk, "Apply the edit to a.txt");
    }
    ctx.runtime.phase = "apply";
    return Step::advanced();
  });
  p["apply"] = wrap([](PhaseContext& ctx) {
    ctx.runtime.changed_files.push_back(ctx.task.id + ".txt");
    ctx.runtime.phase = "complete";
    return Step::advanced();
  });
  p["complete"] = wrap([](PhaseContext& ctx) {
    return ctx.engine.complete(ctx.objective, ctx.task, ctx.engine.settings(), ctx.runtime);
  });
  p["await_edit"] = wrap([](PhaseContext& ctx) {
    return ctx.engine.resume_after_approval(ctx.objective, ctx.task, ctx.runtime);
  });
  return p;
}

inline scheduler::RunOutcome finish(scheduler::Engine&, const engineering::EngineeringObjective&,
                                    const std::vector<engineering::EngineeringTask>& tasks,
                                    const settings::EngineSettings&) {
  return scheduler::RunOutcome::complete("Objective complete: " + std::to_string(tasks.size()) + " task(s).");
}

// Runs the objective, approving each decision it stops on, until it ends otherwise (at
// most `runs` runs).
inline scheduler::RunOutcome run_to_end(db::EngineDb& db, engineering::EngineeringStore& store,
                                        const scheduler::PhaseTable& table, int runs = 8) {
  scheduler::RunOutcome out;
  for (int i = 0; i < runs; ++i) {
    scheduler::Engine engine(db, store, kObjective, {}, table);
    engine.set_finisher(&finish);
    out = engine.run_objective(scheduler::kDefaultStepLimit);
    if (out.state != scheduler::RunOutcome::State::WaitingApproval) return out;
    const auto objective = store.get_objective(kObjective);
    scheduler::decide_action(db, out.action->id, true, "once", std::nullopt, objective.workspace_path);
  }
  return out;
}

}  // namespace bv::engine_kill_fixture

/*
 * Runs an objective's project-level validators and turns their results into a complete, blocked or
 * waiting outcome. The check first looks for an earlier decision by the user, then runs, skips or
 * asks about each planned validator in turn. Only a passing report is stored under the objective's
 * integration key, and the observer call, memory note and completion event follow that write. Each
 * validator runs as a child process beside a watcher thread that turns a stop request into a
 * cancel.
 */
#include "engine/integration.hpp"

#include <chrono>
#include <thread>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "engine/isolation.hpp"
#include "exec/grants.hpp"
#include "exec/runner.hpp"
#include "store/db.hpp"
#include "verify/report.hpp"
#include "workspace/project_memory.hpp"
#include "workspace/validation.hpp"

namespace bv::scheduler {
namespace {

constexpr std::size_t kNoteBodyBytes = 8000;
constexpr std::size_t kIntegrationNoteTitleBytes = 300;

}  // namespace

// Gives a skipped result when the validator cannot start and throws kValidationStopped on a stop,
// so a stopped run is never mistaken for a missing tool. What require_access throws passes
// straight through, as it is called before the try.
validation::CheckResult Engine::run_validator(const std::string& workspace, const validation::Validator& validator,
                                              const settings::EngineSettings& settings,
                                              const std::vector<std::string>& environment) {
  require_access(workspace);
  // The run's stop flag is polled beside the child: a stop cancels the run, which ends
  // the child's whole group.
  CancelToken token;
  std::atomic<bool> done{false};
  std::atomic<bool> stopped{false};
  std::thread watcher([&] {
    while (!done.load()) {
      if ((stop_ && stop_->load(std::memory_order_acquire)) || cancelled()) {
        // Set before the cancel, so the thread that the cancel wakes already finds the flag
        // raised.
        stopped = true;
        token.cancel();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // Declared after the flags, token and thread, so it is destroyed first and the watcher is joined
  // while they still exist, on throws too; destroying a joinable std::thread would terminate the
  // program. The join can take up to one 200 ms sleep.
  struct Join {
    std::atomic<bool>& done;
    std::thread& t;
    ~Join() {
      done = true;
      t.join();
    }
  } join{done, watcher};
  try {
    auto outcome = permissions::run_process(validator.program, validator.args, workspace,
                                            std::chrono::seconds(settings.command_timeout_secs), &token, environment);
    // The process may still return an outcome after a stop; it is discarded, not judged.
    if (stopped) throw Error(std::string(kValidationStopped));
    return validation::check_from_outcome(validator, outcome, true);
  } catch (const Error& e) {
    if (stopped || token.cancelled()) throw Error(std::string(kValidationStopped));
    // A validator that could not start is not run, and the report says so.
    return validation::skipped_check(validator, e.what());
  }
}

// Starts over on every call: after a waiting outcome, the next call finds the user's decision and
// goes through the plan from the first validator.
RunOutcome integration_check(Engine& engine, const engineering::EngineeringObjective& objective,
                             const std::vector<engineering::EngineeringTask>& tasks,
                             const settings::EngineSettings& settings) {
  db::EngineDb& db = engine.db();
  const std::string& ws = objective.workspace_path;
  const worktree::ValidationSetup setup = validation_setup(db, objective);
  const validation::Plan plan = validation::plan(validation::detect_validators(ws), 3, {});
  std::optional<PendingAction> decided;
  // Takes the first integration action that is no longer pending, in the order the list gives.
  for (auto& a : list_all_actions(db, objective.id))
    if (a.kind == "integration" && a.status != "pending") {
      decided = std::move(a);
      break;
    }
  std::vector<validation::CheckResult> checks;
  // Validators that cannot be made to see the worktree's code give no evidence: never a pass.
  if (!plan.validators.empty() && !setup.unreachable.empty()) {
    // No check ran, so the failure is written into the report by hand.
    validation::VerifierReport report = validation::report(3, {}, plan.notes, false);
    report.blocking_issues = setup.unreachable;
    report.passed = false;
    engine.emit(std::nullopt, "validation.failed", "Integration check failed", Json{{"report", report.to_json()}});
    return RunOutcome::blocked("Integration check failed:\n" + text::join(setup.unreachable, "\n"));
  }
  for (const auto& v : plan.validators) {
    const policy::RiskAssessment risk = policy::assess_command(v.program, v.args, ws);
    const bool preapproved = db.with([&](db::Connection& c) {
      return policy::is_preapproved(c, risk, ws, std::nullopt, settings.autonomous_approved_actions);
    });
    // Preapproval is judged per validator, while the user's decision covers the whole plan.
    if (preapproved || (decided && decided->status == "approved")) {
      checks.push_back(engine.run_validator(ws, v, settings, setup.environment));
    } else if (decided) {
      // Declined: listed as not run, and not blocking.
      validation::CheckResult skipped = validation::skipped_check(v, "The user declined the integration check");
      skipped.required = false;
      checks.push_back(std::move(skipped));
    } else {
      // An open question is returned again instead of creating a second one for the same
      // objective.
      for (auto& a : list_pending(db, objective.id))
        if (a.kind == "integration") return RunOutcome::waiting(std::move(a));
      // Lists all planned commands, not just this validator's, because one answer settles them
      // all.
      Json commands = Json::array();
      for (const auto& p : plan.validators) commands.push_back(p.command_line());
      return RunOutcome::waiting(create_action(db, objective.id, std::nullopt, "integration",
                                               Json{{"commands", commands}}, risk, std::string(kIntegrationReason)));
    }
  }
  // With nothing planned the loop above does not run, and the summary says that nothing was
  // verified.
  const bool none_planned = plan.validators.empty();
  validation::VerifierReport report = validation::report(3, std::move(checks), plan.notes, false);
  const std::string summary =
      "Objective complete: " + std::to_string(tasks.size()) + " task(s).\n" + report.display() + "\n" +
      (none_planned ? "No project-level validators are configured; integration was not verified automatically." : "");
  if (!report.passed) {
    engine.emit(std::nullopt, "validation.failed", "Integration check failed", Json{{"report", report.to_json()}});
    std::string reason = "Integration check failed:";
    for (const auto& issue : report.blocking_issues) reason += "\n" + issue;
    return RunOutcome::blocked(reason);
  }
  // Written only after a pass; a repeated check replaces the earlier summary.
  db.with([&](db::Connection& c) {
    c.prepare("INSERT OR REPLACE INTO engine_settings (key, value) VALUES (?1, ?2)")
        .bind(1, integration_key(objective.id))
        .bind(2, summary)
        .run();
  });
  notify_observer("integration");
  const std::string title(utf8::truncate_bytes("Objective: " + std::string(utf8::take_chars(objective.request, 120)),
                                               kIntegrationNoteTitleBytes));
  // Only the note is cut to size; the stored record keeps the full summary.
  const std::string body(utf8::truncate_bytes(summary, kNoteBodyBytes));
  const std::string home = learning_workspace(db, objective);
  db.with([&](db::Connection& c) { brain::add_memory(c, home, "session_summary", title, body, "agent"); });
  engine.emit(std::nullopt, "objective.completed", "Objective completed with integration evidence",
              Json{{"report", report.to_json()}});
  return RunOutcome::complete(summary);
}

}  // namespace bv::scheduler

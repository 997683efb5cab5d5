// The validate phase: the project's own checks, planned for the task's tier, run one task
// at a time; the report sends the task to review, to completion or back to implement.
#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "engine/approval_view.hpp"
#include "engine/isolation.hpp"
#include "engine/phases.hpp"
#include "engine/validation_gate.hpp"
#include "exec/grants.hpp"
#include "exec/processes.hpp"
#include "store/db.hpp"
#include "verify/report.hpp"

namespace bv::scheduler {
namespace {

constexpr std::string_view kNoValidatorReason =
    "This project has no test, typecheck, lint or build command Brindlecot can run.";
constexpr std::string_view kNoBrowserCheck =
    "runtime/browser verification (no dev server script or supervisor available)";

constexpr std::string_view kValidationGrantRevoked =
    "The grant that let validation run was revoked; the rest waits for approval";

constexpr std::string_view kMaskedScript =
    "A validation script holds a secret-looking value, so it cannot be shown for approval; it was not run";

// What a validation approval covers: the command lines it showed and the whole text of the
// scripts they run. Every field is prefixed with its length, so no two lists share an encoding.
std::string validation_digest(const std::vector<ShownCommand>& started, const std::vector<std::string>& scripts) {
  std::string encoded = std::to_string(started.size()) + ";";
  for (const auto& [program, args] : started) {
    encoded += std::to_string(program.size()) + ":" + program + std::to_string(args.size()) + ";";
    for (const auto& arg : args) encoded += std::to_string(arg.size()) + ":" + arg;
  }
  for (const auto& one : scripts) encoded += one;
  return hash::sha256_hex(encoded);
}

// Whether the approval that set the runtime's flag showed what runs now. The latest validation
// approval of the task is that one.
bool approval_still_covers(db::EngineDb& db, const std::string& objective_id, const std::string& task_id,
                           const std::string& digest) {
  for (const auto& a : list_all_actions(db, objective_id))
    if (a.kind == "validation" && a.status == "approved" && a.task_id == task_id) return a.commands_digest == digest;
  return true;
}

// The run stops on a validation the environment kept from running: the worker is not
// asked to fix it and the task keeps its attempts; the next run validates again.
Step environment_stop(Engine& engine, const engineering::EngineeringTask& task, TaskRuntime& rt,
                      validation::VerifierReport report, const std::vector<std::string>& issues) {
  report.passed = false;
  rt.last_report = report;
  rt.validation_approved = false;
  Json detail = Json::object();
  detail["report"] = report.to_json();
  engine.emit(task.id, "validation.failed", report.display(), detail);
  return Step::blocked("Validation could not run: " + text::join(issues, "; ") +
                       ". This is the environment, not the change: fix it, then run the objective again.");
}

}  // namespace

std::uint8_t validation_tier(const engineering::EngineeringTask& task, const TaskRuntime& rt) {
  const auto level = policy::parse_risk_level(task.risk);
  if (level == policy::RiskLevel::R4 || level == policy::RiskLevel::R5) return 3;
  const std::uint8_t complexity = std::max<std::uint8_t>(rt.last_model ? rt.last_model->complexity : 1, task.complexity);
  return complexity >= 4 ? 2 : 1;
}

std::optional<validation::CheckResult> run_browser_check(PhaseContext& ctx, const PhaseServices& services) {
  if (!services.supervisor) return std::nullopt;
  return browser_check(services.supervisor, ctx.engine.db(), services.artifacts, ctx.objective.workspace_path,
                       ctx.task.id, services.browser);
}

Step validate(PhaseContext& ctx, const PhaseServices& services) {
  Engine& engine = ctx.engine;
  TaskRuntime& rt = ctx.runtime;
  const auto& task = ctx.task;
  const std::string& ws = ctx.objective.workspace_path;
  const settings::EngineSettings& settings = engine.settings();
  ValidationGate::Hold hold = VALIDATION_GATE.acquire(engine.cancel_token());

  engine.store().set_in_flight_status(task.id, engineering::TaskStatus::Validating);
  const std::uint8_t tier = validation_tier(task, rt);
  std::vector<validation::ValidatorKind> required;
  for (const auto& word : task.validation)
    if (auto kind = validation::parse_kind(word)) required.push_back(*kind);
  // In a worktree the validators must see its code with the repository's installed packages,
  // which detection looks at too.
  const worktree::ValidationSetup setup = validation_setup(engine.db(), ctx.objective);
  validation::Plan plan = validation::plan(validation::detect_validators(ws), tier, required);
  if (!plan.validators.empty() && !setup.unreachable.empty()) {
    validation::VerifierReport report = validation::report(tier, {}, plan.notes, false);
    report.blocking_issues = setup.unreachable;
    return environment_stop(engine, task, rt, std::move(report), setup.unreachable);
  }

  const bool wants_browser = std::any_of(required.begin(), required.end(), [](validation::ValidatorKind k) {
    return k == validation::ValidatorKind::Runtime || k == validation::ValidatorKind::Browser;
  });
  // What an approval starts: the validators and, for a browser or runtime check, the
  // workspace's development server, each shown on the card and assessed alike.
  std::vector<ShownCommand> started;
  for (const auto& v : plan.validators) started.emplace_back(v.program, v.args);
  if (wants_browser && services.supervisor)
    if (auto dev = processes::dev_command(ws)) started.push_back(std::move(*dev));
  std::vector<std::string> lines;
  for (const auto& [program, args] : started) lines.push_back(command_line(program, args));
  // An approval covers the list and the scripts it showed; anything else is asked again.
  // The scripts each command runs as the list is shown and approved now.
  std::vector<std::string> scripts_now;
  for (const auto& command : started) scripts_now.push_back(command_scripts(ws, command));
  const std::string digest = validation_digest(started, scripts_now);
  if (rt.validation_approved && !approval_still_covers(engine.db(), ctx.objective.id, task.id, digest))
    rt.validation_approved = false;
  if (!started.empty() && !rt.validation_approved) {
    std::optional<policy::RiskAssessment> kept;
    for (const auto& [program, args] : started) {
      const policy::RiskAssessment risk = policy::assess_command(program, args, ws);
      const bool pre = engine.db().with([&](db::Connection& c) {
        return policy::is_preapproved(c, risk, ws, task.id, settings.autonomous_approved_actions);
      });
      if (!pre && (!kept || risk.level > kept->level)) kept = risk;
    }
    if (kept) {
      kept->capability = "validate";
      Json payload = Json::object();
      payload["commands"] = lines;
      Json scripts = card_scripts(ws, started, lines);
      if (!scripts_shown_exactly(scripts)) {
        engine.record_failure(task, rt, std::string(kMaskedScript), "validation script with a secret-looking value");
        return Step::advanced();
      }
      if (!scripts.empty()) payload["scripts"] = std::move(scripts);
      payload["tier"] = tier;
      payload["workspace"] = ws;
      return engine.wait(ctx.objective, task, rt, "await_validation", "validation", payload, *kept,
                         "Run validation (tier " + std::to_string(tier) + "): " + text::join(lines, " \u00b7 "),
                         digest);
    }
  }
  if (plan.validators.empty() && !rt.human_acceptance) {
    Json payload = Json::object();
    payload["reason"] = kNoValidatorReason;
    payload["diff"] = engine.changed_diffs(rt);
    payload["summary"] = rt.summary;
    const auto risk = policy::RiskAssessment::make(policy::RiskLevel::R2, policy::CommandClass::ProjectWrite,
                                                   "manual_acceptance", "No automated validator is configured");
    return engine.wait(ctx.objective, task, rt, "await_acceptance", "manual_acceptance", payload, risk,
                       "No validator is configured: review the diff and accept manually, or add a test script");
  }

  std::vector<std::string> names;
  for (const auto& v : plan.validators) names.push_back(v.name);
  engine.emit(task.id, "validation.started", "Validating (tier " + std::to_string(tier) + "): " + text::join(names, ", "),
              Json::object());
  // Access and grants are looked up again before each command the check starts; what a
  // revoked grant no longer covers is asked for at the next step.
  const Engine::Allowed allowed_by = rt.validation_approved ? Engine::Allowed::ByUser : Engine::Allowed::ByGrant;
  const auto still_allowed = [&](const ShownCommand& command) {
    if (engine.still_allowed(ws, policy::assess_command(command.first, command.second, ws), task.id, allowed_by))
      return true;
    engine.emit(task.id, "task.progress", kValidationGrantRevoked, Json::object());
    return false;
  };
  std::vector<validation::CheckResult> checks;
  // An earlier validator may rewrite a script a later one runs: that one is not what was shown.
  auto changed = [&](std::size_t k) {
    if (command_scripts(ws, started[k]) == scripts_now[k]) return false;
    engine.record_failure(task, rt,
                          "Validation command " + command_line(started[k].first, started[k].second) +
                              " was not run: a script it runs or the project's configuration changed after the "
                              "validation was approved",
                          "validation script changed");
    return true;
  };
  for (std::size_t i = 0; i < plan.validators.size(); ++i) {
    const validation::Validator& v = plan.validators[i];
    if (engine.stop_requested()) return Step::advanced();
    if (!still_allowed(started[i])) return Step::advanced();
    if (changed(i)) return Step::advanced();
    validation::CheckResult check = engine.run_validator(ws, v, settings, setup.environment);
    const bool stops_run = !check.passed && (v.kind == validation::ValidatorKind::Typecheck ||
                                             v.kind == validation::ValidatorKind::Build);
    checks.push_back(std::move(check));
    if (stops_run) break;
  }
  if (wants_browser) {
    if (started.size() > plan.validators.size() &&
        (!still_allowed(started.back()) || changed(plan.validators.size())))
      return Step::advanced();
    if (auto check = run_browser_check(ctx, services))
      checks.push_back(std::move(*check));
    else
      plan.notes.emplace_back(kNoBrowserCheck);
  }
  validation::VerifierReport report = validation::report(tier, std::move(checks), plan.notes, true);
  if (const auto missing = validation::environment_failures(report); !missing.empty())
    return environment_stop(engine, task, rt, std::move(report), missing);
  rt.last_report = report;
  rt.validation_approved = false;
  Json detail = Json::object();
  detail["report"] = report.to_json();
  if (report.passed) {
    engine.emit(task.id, "validation.passed", report.display(), detail);
    rt.phase = settings.auto_review ? "review" : "complete";
    engine.store().set_in_flight_status(task.id, engineering::TaskStatus::Active);
    return Step::advanced();
  }
  engine.emit(task.id, "validation.failed", report.display(), detail);
  std::vector<std::string> blocks;
  for (const auto& c : report.checks)
    if (!c.passed) blocks.push_back("Command: " + c.command + "\nCwd: " + ws + "\n" + c.evidence);
  const std::string first = report.blocking_issues.empty() ? std::string() : report.blocking_issues.front();
  engine.record_failure(task, rt,
                        "Validation failed.\n" + text::join(report.blocking_issues, "\n") + "\n\n" + text::join(blocks, "\n\n"),
                        "validation failed: " + std::string(utf8::take_chars(first, 200)));
  return Step::advanced();
}

}  // namespace bv::scheduler

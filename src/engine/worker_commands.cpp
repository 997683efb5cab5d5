// The worker commands phase: the commands the worker asked for, vetted by the command
// policy, approved by the user unless a grant covers them, run one by one.
#include <chrono>

#include "agent/context.hpp"
#include "core/error.hpp"
#include "core/redact.hpp"
#include "engine/phases.hpp"
#include "engine/validation_gate.hpp"
#include "exec/grants.hpp"
#include "exec/runner.hpp"
#include "store/db.hpp"
#include "workspace/project_index.hpp"

namespace bv::scheduler {
namespace {

constexpr std::size_t kExcerptLines = 60;

std::string args_text(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) out += (i ? " " : "") + args[i];
  return out;
}

std::string command_line(const WorkerCommand& c) { return c.program + " " + args_text(c.args); }

Json commands_payload(const std::vector<WorkerCommand>& commands, const std::string& workspace) {
  Json list = Json::array();
  for (const auto& c : commands) list.push_back(command_line(c) + "  # " + c.purpose);
  Json payload = Json::object();
  payload["commands"] = std::move(list);
  payload["workspace"] = workspace;
  return payload;
}

// An approval covers exactly the commands it showed: its stored list must equal the list
// this phase would store now, after the same redaction.
bool approved_for(const PendingAction& action, const Json& payload) {
  if (!action.payload.is_object() || !action.payload.contains("commands")) return false;
  const Json stored = Json::parse(redact::redact(dump_compact(payload)), nullptr, false);
  return stored.is_object() && stored["commands"] == action.payload["commands"];
}

}  // namespace

Step run_worker_commands(PhaseContext& ctx, const PhaseServices& services) {
  Engine& engine = ctx.engine;
  TaskRuntime& rt = ctx.runtime;
  const auto& task = ctx.task;
  const std::string& ws = ctx.objective.workspace_path;
  const settings::EngineSettings& settings = engine.settings();
  ValidationGate::Hold hold = VALIDATION_GATE.acquire(engine.cancel_token());

  const Json payload = commands_payload(rt.pending_commands, ws);
  bool approved = false;
  for (const auto& a : list_all_actions(engine.db(), ctx.objective.id))
    if (a.kind == "commands" && a.status == "approved" && a.task_id == task.id && approved_for(a, payload)) {
      approved = true;
      break;
    }

  std::optional<policy::RiskAssessment> kept;
  for (const auto& c : rt.pending_commands) {
    const policy::RiskAssessment risk = policy::assess_command(c.program, c.args, ws);
    if (risk.decision == policy::Decision::Block) {
      std::string reasons;
      for (std::size_t i = 0; i < risk.reasons.size(); ++i) reasons += (i ? "; " : "") + risk.reasons[i];
      const std::string failure = "Command blocked by policy: " + command_line(c) + " (" + reasons + ")";
      rt.pending_commands.clear();  // `c` is gone from here on
      engine.record_failure(task, rt, failure, "blocked by policy");
      return Step::advanced();
    }
    if (approved) continue;
    const bool pre = engine.db().with([&](db::Connection& conn) {
      return policy::is_preapproved(conn, risk, ws, task.id, settings.autonomous_approved_actions);
    });
    if (!pre && (!kept || risk.level > kept->level)) kept = risk;
  }
  if (kept)
    return engine.wait(ctx.objective, task, rt, "await_commands", "commands", payload, *kept,
                       "Run " + std::to_string(rt.pending_commands.size()) + " command(s) requested by the worker");

  const std::vector<WorkerCommand> commands = std::move(rt.pending_commands);
  rt.pending_commands.clear();
  for (const auto& c : commands) {
    Json started = Json::object();
    started["purpose"] = c.purpose;
    engine.emit(task.id, "tool.started", command_line(c), started);
    permissions::ProcessOutcome outcome;
    try {
      outcome = permissions::run_process(c.program, c.args, ws, std::chrono::seconds(settings.command_timeout_secs),
                                         engine.cancel_token());
    } catch (const Error& e) {
      if (engine.cancelled()) throw;
      engine.record_failure(task, rt, "Command " + c.program + " could not run: " + e.what(),
                            c.program + " could not run");
      return Step::advanced();
    }
    if (outcome.exit_code == 0 && !outcome.timed_out) {
      Json done = Json::object();
      done["durationMs"] = outcome.duration_ms;
      engine.emit(task.id, "tool.completed", c.program + " succeeded", done);
      continue;
    }
    const std::string excerpt =
        context::slice_errors(outcome.stdout_text + "\n" + outcome.stderr_text, kExcerptLines);
    engine.record_failure(task, rt,
                          "Command: " + command_line(c) + "\nCwd: " + ws + "\nExit code: " +
                              std::to_string(outcome.timed_out ? -1 : outcome.exit_code) + "\n" + excerpt,
                          c.program + " failed");
    return Step::advanced();
  }
  if (services.index) {
    try {
      services.index->refresh(ws);
    } catch (const std::exception&) {
      // the next context refreshes it again
    }
  }
  rt.phase = "validate";
  return Step::advanced();
}

}  // namespace bv::scheduler

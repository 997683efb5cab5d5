// The worker commands phase: the commands the worker asked for, vetted by the command
// policy, approved by the user unless a grant covers them, run one by one.
#include <algorithm>
#include <chrono>

#include "agent/context.hpp"
#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/redact.hpp"
#include "core/shell_words.hpp"
#include "engine/approval_view.hpp"
#include "engine/phases.hpp"
#include "engine/validation_gate.hpp"
#include "exec/git_programs.hpp"
#include "exec/grants.hpp"
#include "exec/permissions.hpp"
#include "exec/runner.hpp"
#include "store/db.hpp"
#include "workspace/project_index.hpp"

namespace bv::scheduler {
namespace {

constexpr std::size_t kExcerptLines = 60;
constexpr std::string_view kSecretCommand =
    "The worker proposed a command holding a secret-looking value; it was not run";
constexpr std::string_view kOverLimits =
    "The worker proposed a command over the safety limits (at most 64 arguments of 4,096 bytes each); it was not run";
constexpr std::string_view kSecretScript =
    "A project script the worker's commands run holds a secret-looking value, so it cannot be shown for approval; "
    "it was not run";
constexpr std::string_view kCommandsGrantRevoked =
    "The grant that let the worker's commands run was revoked; the rest wait for approval";

// An argument holding a blank or a quote is quoted, so the card shows the words that run.
std::string command_line(const WorkerCommand& c) { return shell_words::line(c.program, c.args); }

std::string approval_line(const WorkerCommand& c) { return command_line(c) + "  # " + c.purpose; }

std::vector<ShownCommand> shown_commands(const std::vector<WorkerCommand>& commands) {
  std::vector<ShownCommand> out;
  for (const auto& c : commands) out.emplace_back(c.program, c.args);
  return out;
}

Json commands_payload(const std::vector<WorkerCommand>& commands, const std::vector<std::string>& programs,
                      Json scripts, const std::string& workspace) {
  Json list = Json::array();
  for (const auto& c : commands) list.push_back(approval_line(c));
  Json payload = Json::object();
  payload["commands"] = std::move(list);
  if (!programs.empty()) payload["repositoryPrograms"] = programs;
  if (!scripts.empty()) payload["scripts"] = std::move(scripts);
  payload["workspace"] = workspace;
  return payload;
}

// The card shows each line as it is stored, redacted. A mask anywhere before the purpose
// would stand where code runs, so such a command is never offered for approval.
bool shown_exactly(const WorkerCommand& c) {
  return redact::redact(approval_line(c)).starts_with(command_line(c) + "  # ");
}

// What an approval covers: the exact list it showed, purposes included, the programs of the
// repository it named and the scripts the commands run. Every field is prefixed with its
// length, so no two lists share an encoding, and hashed as raw bytes.
std::string commands_digest(const std::vector<WorkerCommand>& commands, const std::vector<std::string>& programs,
                            const std::vector<std::string>& command_scripts) {
  std::string encoded;
  auto field = [&encoded](std::string_view bytes) {
    encoded += std::to_string(bytes.size());
    encoded += ':';
    encoded += bytes;
  };
  for (const auto& c : commands) {
    field(c.program);
    encoded += std::to_string(c.args.size()) + ";";
    for (const auto& arg : c.args) field(arg);
    field(c.purpose);
  }
  if (!programs.empty()) {
    encoded += "programs" + std::to_string(programs.size()) + ";";
    for (const auto& line : programs) field(line);
  }
  std::string scripts;
  for (const auto& one : command_scripts) scripts += one;
  // Commands that run no script keep the digest they always had.
  if (scripts.find_first_not_of("-;") != std::string::npos) encoded += "scripts;" + scripts;
  return hash::sha256_hex(encoded);
}

}  // namespace

Step run_worker_commands(PhaseContext& ctx, const PhaseServices& services) {
  Engine& engine = ctx.engine;
  TaskRuntime& rt = ctx.runtime;
  const auto& task = ctx.task;
  const std::string& ws = ctx.objective.workspace_path;
  const settings::EngineSettings& settings = engine.settings();
  ValidationGate::Hold hold = VALIDATION_GATE.acquire(engine.cancel_token());

  std::vector<policy::RiskAssessment> risks;
  // What each command may start that the repository names, and all of it for the card.
  std::vector<std::vector<std::string>> starts;
  std::vector<std::string> programs;
  for (const auto& c : rt.pending_commands) {
    // As for the chat's commands, before anything reads the arguments.
    if (!permissions::within_command_limits(c.program, c.args)) {
      rt.pending_commands.clear();  // `c` is gone from here on
      engine.record_failure(task, rt, std::string(kOverLimits), "command over the safety limits");
      return Step::advanced();
    }
    if (!shown_exactly(c)) {
      rt.pending_commands.clear();  // `c` is gone from here on
      engine.record_failure(task, rt, std::string(kSecretCommand), "command with a secret-looking value");
      return Step::advanced();
    }
    const policy::RiskAssessment risk = policy::assess_command(c.program, c.args, ws);
    if (risk.decision == policy::Decision::Block) {
      std::string reasons;
      for (std::size_t i = 0; i < risk.reasons.size(); ++i) reasons += (i ? "; " : "") + risk.reasons[i];
      const std::string failure = "Command blocked by policy: " + command_line(c) + " (" + reasons + ")";
      rt.pending_commands.clear();  // `c` is gone from here on
      engine.record_failure(task, rt, failure, "blocked by policy");
      return Step::advanced();
    }
    risks.push_back(risk);
    starts.push_back(permissions::repository_programs(ws, c.program, c.args));
    for (const auto& line : starts.back())
      if (std::find(programs.begin(), programs.end(), line) == programs.end()) programs.push_back(line);
  }

  // The scripts each command runs as the list is rated, shown and approved now.
  std::vector<std::string> scripts_now;
  for (const auto& c : rt.pending_commands) scripts_now.push_back(command_scripts(ws, {c.program, c.args}));
  const std::string digest = commands_digest(rt.pending_commands, programs, scripts_now);
  bool approved = false;
  for (const auto& a : list_all_actions(engine.db(), ctx.objective.id))
    if (a.kind == "commands" && a.status == "approved" && a.task_id == task.id && a.commands_digest == digest) {
      approved = true;
      break;
    }

  std::optional<policy::RiskAssessment> kept;
  for (std::size_t i = 0; !approved && i < risks.size(); ++i) {
    // A program the repository names is asked about every time: no grant and no
    // autonomous setting covers it.
    const bool pre = starts[i].empty() && engine.db().with([&](db::Connection& conn) {
      return policy::is_preapproved(conn, risks[i], ws, task.id, settings.autonomous_approved_actions);
    });
    if (!pre && (!kept || risks[i].level > kept->level)) kept = risks[i];
  }
  if (kept) {
    std::vector<std::string> lines;
    for (const auto& c : rt.pending_commands) lines.push_back(approval_line(c));
    Json scripts = card_scripts(ws, shown_commands(rt.pending_commands), lines);
    if (!scripts_shown_exactly(scripts)) {
      rt.pending_commands.clear();
      engine.record_failure(task, rt, std::string(kSecretScript), "script with a secret-looking value");
      return Step::advanced();
    }
    for (const auto& line : programs) kept->reasons.push_back(permissions::repository_program_reason(line));
    return engine.wait(ctx.objective, task, rt, "await_commands", "commands",
                       commands_payload(rt.pending_commands, programs, std::move(scripts), ws), *kept,
                       "Run " + std::to_string(rt.pending_commands.size()) + " command(s) requested by the worker",
                       digest);
  }

  const std::vector<WorkerCommand> commands = std::move(rt.pending_commands);
  rt.pending_commands.clear();
  const Engine::Allowed allowed_by = approved ? Engine::Allowed::ByUser : Engine::Allowed::ByGrant;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const WorkerCommand& c = commands[i];
    // Access and grants are looked up again before each command; what they no longer cover
    // stays pending, and the next step asks for it (a lost access ends this step with its
    // sentence, the rest kept as well).
    rt.pending_commands.assign(commands.begin() + static_cast<std::ptrdiff_t>(i), commands.end());
    if (!engine.still_allowed(ws, risks[i], task.id, allowed_by)) {
      engine.emit(task.id, "task.progress", kCommandsGrantRevoked, Json::object());
      return Step::advanced();
    }
    rt.pending_commands.clear();
    if (command_scripts(ws, {c.program, c.args}) != scripts_now[i]) {
      engine.record_failure(task, rt,
                            "Command " + command_line(c) + " was not run: a script it runs or the project's "
                                                           "configuration changed after the list was approved",
                            c.program + " would run a changed script");
      return Step::advanced();
    }
    Json started = Json::object();
    started["purpose"] = c.purpose;
    // An earlier command of the list may have added a hook or a setting that nobody saw.
    for (const auto& line : permissions::repository_programs(ws, c.program, c.args))
      if (std::find(programs.begin(), programs.end(), line) == programs.end()) {
        engine.record_failure(task, rt,
                              "Command " + command_line(c) + " was not run: the repository now names a program that "
                                                             "was not approved (" + line + ")",
                              c.program + " would start an unapproved program");
        return Step::advanced();
      }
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

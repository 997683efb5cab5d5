// The implement phase: route a model, show it the task in context, take its reply apart,
// and either hand the prepared change set on or park the task on the user's decision.
#include <algorithm>

#include "changes/diff.hpp"
#include "changes/prepare.hpp"
#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "engine/approval_view.hpp"
#include "engine/locks.hpp"
#include "engine/phases.hpp"
#include "engine/worker_context.hpp"
#include "engine/worker_output.hpp"
#include "engineering/plan.hpp"
#include "exec/grants.hpp"
#include "learning/evaluation.hpp"
#include "learning/rules.hpp"
#include "models/prompts.hpp"
#include "models/window.hpp"
#include "store/db.hpp"
#include "workspace/workspace.hpp"

namespace bv::scheduler {
namespace {

constexpr std::string_view kInspectionOnly =
    "Inspection-only tasks cannot be executed; replan with inspection inside an implementation task";
// Limit in characters on the malformed reply quoted back to the model; the byte room left in the
// window can cut it further.
constexpr std::size_t kRepairEchoChars = 4000;

// Charges one attempt to the role that made it. router::select gets this ledger together with the
// retry limits, so a path that skips this call costs the role nothing.
void count_attempt(router::AttemptLedger& ledger, router::ModelRole role) {
  switch (role) {
    case router::ModelRole::Fast: ++ledger.fast; break;
    case router::ModelRole::Smart: ++ledger.smart; break;
    case router::ModelRole::Deep: ++ledger.deep; break;
  }
}

// Scores the task for routing from its own text, file count, risk and history. The estimated
// tokens stay 0, so here the size signals are the text and the number of affected files.
router::Complexity task_complexity(const engineering::EngineeringTask& task,
                                   const std::vector<router::ModelProfile>& profiles) {
  router::ComplexityInput in;
  in.text = task.title + " " + task.description + " " + text::join(task.acceptance_criteria, " ");
  in.file_count = task.affected_files.size();
  in.module_count = 1;
  in.risk = router::parse_risk(task.risk);
  // One less than the attempt count: 3 attempts give 2 failed ones, and 0 stays 0 instead of going
  // below zero.
  in.failed_attempts = task.attempts > 0 ? task.attempts - 1 : 0;
  in.estimated_tokens = 0;
  // 0 means the planner gave no estimate; the field is then left unset rather than passed on as a
  // score of zero.
  if (task.complexity != 0) in.planner_estimate = task.complexity;
  // The first Fast profile in the list sets the window, whether or not it is enabled; the router's
  // default holds when there is none.
  std::uint32_t fast_window = router::kDefaultFastWindow;
  for (const auto& p : profiles)
    if (p.role == router::ModelRole::Fast) {
      fast_window = p.context_window;
      break;
    }
  return router::score_complexity(in, fast_window);
}

}  // namespace

// Hashes the compact JSON of the whole change set, so a difference in anything to_json() writes
// gives another digest. wait_for_edit hands it over with the approval request, tying that request
// to this exact content.
std::string changeset_digest(const changeset::ChangeSet& changes) {
  return hash::sha256_hex(dump_compact(changes.to_json()));
}

// Parks the task on the user's decision. The payload is what the user gets to see, while the
// digest identifies the edits themselves, so both must be built from the same `changes`.
Step wait_for_edit(PhaseContext& ctx, const changeset::ChangeSet& changes, const std::string& summary,
                   const std::string& model) {
  Json payload = Json::object();
  payload["summary"] = summary;
  payload["files"] = changeset_files(changes);
  payload["model"] = model;
  return ctx.engine.wait(ctx.objective, ctx.task, ctx.runtime, "await_edit", "changeset", payload, changes.risk,
                         "Apply edits to " + change_list(changes), changeset_digest(changes));
}

// One entry per file, such as "src/a.cpp (+3 −1)" for three added lines and one removed, joined by
// commas.
std::string change_list(const changeset::ChangeSet& changes) {
  std::vector<std::string> entries;
  for (const auto& c : changes.changes)
    entries.push_back(c.path + " (+" + std::to_string(c.added_lines) + " \u2212" + std::to_string(c.removed_lines) + ")");
  return text::join(entries, ", ");
}

// Makes one attempt at the task. A stop, a recorded failure, a round of file requests and a
// preapproved edit all return Step::advanced(); what tells them apart is the state left in
// `ctx.runtime`, so that state must be set before each return.
Step implement(PhaseContext& ctx, const PhaseServices& services) {
  Engine& engine = ctx.engine;
  const auto& objective = ctx.objective;
  const auto& task = ctx.task;
  TaskRuntime& rt = ctx.runtime;
  const settings::EngineSettings& settings = engine.settings();
  db::EngineDb& db = engine.db();

  // Both gates come before routing and the model call: an inspection-only task fails for good, and
  // a task whose files are leased elsewhere is blocked, without spending an attempt.
  if (engineering::is_inspection_only(task.title))
    return engine.fail_final(engine, objective, task, rt, std::string(kInspectionOnly));
  if (!acquire_locks(db, task.id, objective.workspace_path, task.affected_files))
    return Step::blocked(std::string(kFilesLeased));

  const auto& profiles = route_profiles(engine, services);
  const router::Complexity complexity = task_complexity(task, profiles);
  std::optional<router::RoleEvidence> evidence;
  try {
    evidence = db.with([](db::Connection& c) { return evaluation::role_evidence(c, "implement"); });
  } catch (const Error&) {
    evidence.reset();  // routing goes on without it
  }
  // A remembered failure turns the attempt into a repair, which the router is told as a different
  // purpose.
  const router::RoutePurpose purpose = rt.last_failure ? router::RoutePurpose::Repair : router::RoutePurpose::Implement;
  router::ModelSelection sel;
  try {
    sel = router::select(purpose, complexity, router::parse_role(task.preferred_role), rt.ledger,
                         {settings.worker_retries, settings.senior_retries, settings.deep_retries}, profiles,
                         route_resources(engine, services), evidence);
  } catch (const router::RouteError& e) {
    return engine.fail_final(engine, objective, task, rt,
                             std::string(e.what()) + "\nLast failure:\n" + rt.last_failure.value_or(""));
  }
  // Roles are compared by enum order, so a retry on the same or a lower role announces nothing.
  if (rt.last_model && rt.last_model->role < sel.role) {
    Json detail = Json::object();
    detail["from"] = rt.last_model->model_id;
    detail["reason"] = sel.reason_code;
    engine.emit(task.id, "model.escalated",
                "Escalated to " + sel.model_id + " (" + (sel.role == router::ModelRole::Deep ? "deep" : "smart") + ")",
                detail);
  }
  {
    Json detail = Json::object();
    detail["role"] = router::role_name(sel.role);
    detail["complexity"] = complexity.score;
    detail["reasons"] = complexity.reasons;
    engine.emit(task.id, "model.selected",
                "Using " + sel.model_id + " for " + task.title + " (" + sel.reason_code + ")", detail);
  }

  // The system prompt first: the sections get what it leaves of the window.
  const std::string rules = db.with([](db::Connection& c) { return learning::active_rules_text(c); });
  const std::string system = prompts::worker_system(rules);
  const WorkerContext context =
      build_context(db, services.index, objective, task, rt, sel.context_window, settings, system);
  const provider::ProviderHandle handle = provider_for(engine, services, sel);
  provider::ModelRequest request;
  request.system = system;
  request.user = context.text + std::string(kReturnJson);
  request.options.json_output = true;
  request.options.temperature = sel.temperature;
  request.options.context_window = sel.context_window;

  std::string reply = generate(engine, handle, sel.model_id, request);
  // Remembered before the stop check, so a later attempt can still detect an escalation from this
  // model. On a stop the reply is dropped and the ledger is left alone.
  rt.last_model = sel;
  if (engine.stop_requested()) return Step::advanced();

  std::optional<WorkerOutput> output;
  std::string parse_error;
  try {
    output = parse_worker_output(reply);
  } catch (const Error& e) {
    parse_error = e.what();
  }
  // One repair per malformed reply, in the same call and on the same model. The counter is raised
  // before the second request and cleared on both outcomes below, so the next attempt gets its own
  // repair.
  if (!output && rt.schema_repairs == 0) {
    rt.schema_repairs = 1;
    provider::ModelRequest repair = request;
    const std::string ask = "\n\nYour previous response was not valid for the contract (" + parse_error +
                            "). Previous response (data):\n";
    const std::string_view again = "\nReturn ONLY the corrected JSON object.";
    // The context kept room for the echo; a reply of wide characters is cut to it.
    const std::uint64_t room =
        window::user_room(window::context_size(sel.context_window), system, nullptr) * window::kBytesPerToken;
    // Bytes already spoken for. With room for 20,000 and 17,200 taken, the echo gets at most 2,800
    // bytes; when nothing is left it is empty, since the unsigned subtraction would otherwise wrap
    // to a huge limit.
    const std::uint64_t taken = request.user.size() + ask.size() + again.size();
    const std::string_view echo = utf8::take_chars(reply, kRepairEchoChars);
    repair.user = request.user + ask +
                  std::string(utf8::truncate_bytes(echo, room > taken ? static_cast<std::size_t>(room - taken) : 0)) +
                  std::string(again);
    reply = generate(engine, handle, sel.model_id, repair);
    try {
      output = parse_worker_output(reply);
    } catch (const Error& e) {
      parse_error = e.what();
    }
  }
  // Two malformed replies in a row are charged as a single attempt.
  if (!output) {
    count_attempt(rt.ledger, sel.role);
    rt.schema_repairs = 0;
    engine.record_failure(task, rt, "Invalid worker output: " + parse_error, sel.model_id + " returned malformed output");
    return Step::advanced();
  }
  rt.schema_repairs = 0;

  // Allowed while the counter is 0 or 1, so starting from 0 there are two rounds; a third request
  // falls through to the "no edits" failure. Edits win over requests in the same reply, and a
  // round is not charged to the ledger.
  if (output->edits.empty() && !output->requested_files.empty() && rt.request_rounds <= 1) {
    ++rt.request_rounds;
    for (const auto& path : output->requested_files) {
      // A path asked for again is skipped, so the list that grows over the rounds holds each
      // spelling once.
      if (std::find(rt.requested_files.begin(), rt.requested_files.end(), path) != rt.requested_files.end()) continue;
      try {
        workspace::validated_file_path(objective.workspace_path, path);
      } catch (const std::exception&) {
        continue;  // outside, sensitive, missing or not a regular file
      }
      rt.requested_files.push_back(path);
    }
    // Names the files gathered over all rounds so far, not just the ones from this reply.
    engine.emit(task.id, "task.progress", "Reading requested files: " + text::join(rt.requested_files, ", "),
                Json::object());
    return Step::advanced();
  }

  // From here on the reply counts as an attempt, whether its edit is rejected or goes on.
  count_attempt(rt.ledger, sel.role);
  rt.summary = output->summary;
  // Kept even if the edit is rejected below, so updates pile up across attempts.
  rt.memory_updates.insert(rt.memory_updates.end(), output->memory_updates.begin(), output->memory_updates.end());
  if (output->edits.empty()) {
    engine.record_failure(task, rt, "The worker proposed no file edits for an implementation task.",
                          sel.model_id + ": no edits");
    return Step::advanced();
  }
  changeset::ChangeSet changes;
  try {
    changes = changeset::prepare(objective.workspace_path, output->edits);
  } catch (const Error& e) {
    engine.record_failure(task, rt,
                          std::string("Your edit could not be applied: ") + e.what() +
                              "\nCopy old_text exactly from the numbered file contents (without line numbers) and make "
                              "it unique.",
                          sel.model_id + ": edit rejected (" + std::string(utf8::take_chars(e.what(), 160)) + ")");
    return Step::advanced();
  }
  std::vector<std::string> blocking;
  for (const auto& c : changes.changes) {
    // Keeps a missing side (nullopt) distinct from an empty file. The views borrow from `c`, which
    // outlives the review call.
    auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
      if (!s) return std::nullopt;
      return std::string_view(*s);
    };
    for (const auto& issue : diff::review(c.path, view(c.before), view(c.after)))
      if (issue.blocking) blocking.push_back(issue.path + ":" + std::to_string(issue.line) + " " + issue.message);
  }
  // Issues are collected over all files first, so one recorded failure names every blocking one.
  if (!blocking.empty()) {
    engine.record_failure(task, rt, "Diff review rejected the edit before writing:\n" + text::join(blocking, "\n"),
                          sel.model_id + ": blocked by diff review");
    return Step::advanced();
  }

  // Set only once the edit has passed preparation and review; a rejected reply leaves the earlier
  // commands in place.
  rt.pending_commands = output->commands;
  std::string note = sel.model_id + " attempt: " + std::string(utf8::take_chars(output->summary, 300));
  if (!output->hypothesis.empty())
    note += " (hypothesis: " + std::string(utf8::take_chars(output->hypothesis, 200)) + ")";
  rt.attempt_notes.push_back(std::move(note));
  while (rt.attempt_notes.size() > 6) rt.attempt_notes.erase(rt.attempt_notes.begin());

  const bool preapproved = db.with([&](db::Connection& c) {
    return policy::is_preapproved(c, changes.risk, objective.workspace_path, task.id,
                                  settings.autonomous_approved_actions);
  });
  // Stored before the branch, because the edit is needed on both paths: applied directly when
  // preapproved, or after the user's decision.
  rt.pending_changeset = changes;
  if (preapproved) {
    rt.phase = "apply";
    return Step::advanced();
  }
  return wait_for_edit(ctx, changes, output->summary, sel.model_id);
}

}  // namespace bv::scheduler

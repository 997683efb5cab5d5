#include "exec/approvals.hpp"

#include "core/error.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/redact.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "store/history.hpp"

namespace bv::permissions {
namespace fs = std::filesystem;

namespace {

constexpr const char* kStopped = "Command stopped by user";

// Entries written after the action happened are redacted and cut to the log's limits,
// so a long command line never turns a finished run or a stored proposal into a failure.
void log_finished(history::SessionStore& log, const std::string& id, const std::string& decision,
                  const std::string& target, const std::string& detail) {
  log.log_permission(id, "command", decision, redact::redact_to_fit(target, history::kMaxTargetBytes),
                     redact::redact_to_fit(detail, history::kMaxDetailBytes));
}

}  // namespace

namespace {

// A command taken out of the store for one decision. Until the decision is carried out it
// goes back to the store when a step fails, so the card can be decided again.
class TakenCommand {
public:
  TakenCommand(CommandStore& store, std::string id, PendingCommand cmd)
      : store_(store), id_(std::move(id)), cmd_(std::move(cmd)) {}
  TakenCommand(const TakenCommand&) = delete;
  TakenCommand& operator=(const TakenCommand&) = delete;
  ~TakenCommand() {
    if (!cmd_) return;
    try {
      store_.put_back(id_, std::move(*cmd_));
    } catch (...) {
    }
  }
  const PendingCommand& command() const { return *cmd_; }
  PendingCommand release() {
    PendingCommand out = std::move(*cmd_);
    cmd_.reset();
    return out;
  }

private:
  CommandStore& store_;
  std::string id_;
  std::optional<PendingCommand> cmd_;
};

}  // namespace

std::string approve_command(ApprovalServices& s, const std::string& id, const std::optional<std::string>& confirmation) {
  const bool confirmed = confirmation && *confirmation == "CONFIRM";
  // Taken before anything is logged, so a reject of the same card either wins outright or
  // finds the card gone.
  TakenCommand taken(s.commands, id, s.commands.take(id, [&](const PendingCommand& cmd) {
    if (cmd.risk.decision == policy::Decision::RequireExplicit && !confirmed)
      throw Error("This command is privileged, external or destructive. Type CONFIRM to run it once.");
  }));
  // The card may have waited long: its folder must still be one the user allows.
  if (s.access) s.access(utf8::path_text(taken.command().workspace));
  const std::string line = CommandStore::one_line(taken.command());
  s.log.log_permission(id, "command", "approved", line, confirmed ? "explicit confirmation" : "");

  std::optional<std::string> evidence, failure;
  {
    std::unique_ptr<GateClaim> job = s.hooks.claim_gate();
    try {
      evidence = s.commands.run(id, taken.release(), job->stop());
    } catch (const Error& e) {
      failure = e.what();
    }
    // A stop that has arrived wins, and is recorded like any other failed run.
    if (job->decide()) {
      evidence.reset();
      failure = kStopped;
    }
  }

  if (evidence) {
    s.hooks.record_verification(id, "Command: " + line + "\n" + *evidence);
    log_finished(s.log, id, "executed", line, evidence->substr(0, evidence->find('\n')));
    return *evidence;
  }
  s.hooks.record_verification(id, "Command: " + line + "\nExecution failed: " + *failure);
  log_finished(s.log, id, "failed", line, *failure);
  throw Error(*failure);
}

void reject_command(ApprovalServices& s, const std::string& id) {
  TakenCommand taken(s.commands, id, s.commands.take(id));
  s.log.log_permission(id, "command", "rejected", CommandStore::one_line(taken.command()), "");
  s.hooks.record_verification(id, std::string(kDeclined));
  taken.release();
}

std::optional<CommandPreview> suggest_verification(ApprovalServices& s, const std::string& edit_id,
                                                   const std::optional<std::string>& engineering_task_id) {
  AppliedTarget edit = s.hooks.applied_edit(edit_id);
  std::optional<Suggestion> suggestion = s.suggest ? s.suggest(edit.workspace, edit.file_path) : std::nullopt;
  if (!suggestion) return std::nullopt;
  if (!utf8::is_valid(edit.workspace)) throw Error("Invalid workspace path");
  const auto& [program, args] = *suggestion;

  CommandPreview preview;
  if (!engineering_task_id) {
    preview = s.commands.preview_internal(edit.workspace, program, args);
  } else {
    const EngineeringTaskState task = s.hooks.engineering_task(*engineering_task_id);
    std::error_code ec;
    fs::path canonical = fs::canonical(task.workspace_path, ec);
    if (ec) throw Error(ec.message());
    if (!paths::same_path(canonical, fs::path(edit.workspace)))
      throw Error("Applied edit belongs to a different engineering workspace");
    if (!task.found) throw Error("Engineering task was not found");
    if (!task.active) throw Error("Engineering task is not active");
    preview = s.commands.preview_for_task(edit.workspace, program, args, *engineering_task_id);
  }
  s.hooks.bind_verification(edit_id, preview.id);
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  log_finished(s.log, preview.id, "proposed", std::string(text::trim(line)), "Suggested after approved edit");
  return preview;
}

void register_approval_commands(ipc::Dispatcher& dispatcher, ipc::AppState& state, ApprovalHooks hooks,
                                SuggestFn suggest) {
  auto shared = std::make_shared<const ApprovalHooks>(std::move(hooks));
  auto services = [&state, shared, suggest]() {
    auto& sessions = state.get<history::SessionStore>();
    return ApprovalServices{state.get<CommandStore>(), sessions, *shared, suggest,
                            [&sessions](const std::string& ws) { return sessions.authorize_workspace(ws); }};
  };
  dispatcher.bind("approve_command", [services](const ipc::Args& a) {
    auto s = services();
    return Json(approve_command(s, a.text("id"), a.opt_text("confirmation")));
  });
  dispatcher.bind("reject_command", [services](const ipc::Args& a) {
    auto s = services();
    reject_command(s, a.text("id"));
    return Json(nullptr);
  });
  // A page loaded again (its web process ended) shows the cards that still wait.
  dispatcher.bind("list_waiting_commands", [services](const ipc::Args&) {
    Json list = Json::array();
    for (auto& card : services().commands.waiting()) list.push_back(std::move(card));
    return list;
  });
  // What the page keeps of a command's output for a later request to a model: the output it
  // shows stays whole, what goes on to a model passes through the same redaction as the store.
  dispatcher.bind("redact_text", [](const ipc::Args& a) { return Json(redact::redact(a.text("text"))); });
  dispatcher.bind("suggest_verification", [services](const ipc::Args& a) {
    auto s = services();
    auto preview = suggest_verification(s, a.text("id"), a.opt_text("engineeringTaskId"));
    return preview ? preview->to_json() : Json(nullptr);
  });
}

}  // namespace bv::permissions

#include "engine/engineering_commands.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/engine_run.hpp"
#include "changes/checkpoint.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/folder_locks.hpp"
#include "core/redact.hpp"
#include "core/shared_reading.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "engine/locks.hpp"
#include "engine/pending_actions.hpp"
#include "engine/scheduler.hpp"
#include "exec/permissions.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "store/history.hpp"
#include "workspace/git.hpp"
#include "workspace/workspace.hpp"

namespace bv::engine_commands {

namespace fs = std::filesystem;

namespace {

// A run asked to end stops within about a second (its model call, command or validator
// ends with its token); this bounds the wait of a delete behind it.
constexpr std::chrono::milliseconds kRunEndLimit{10000};
constexpr std::size_t kCommitSubjectChars = 72;
constexpr std::size_t kMergeMessageLines = 6;

std::string worktree_key(const std::string& objective_id) { return "objective_worktree:" + objective_id; }

void delete_setting(db::EngineDb& engine, const std::string& key) {
  engine.with([&](db::Connection& c) { c.prepare("DELETE FROM engine_settings WHERE key = ?1").bind(1, key).run(); });
}

// The stores every command reaches, looked up once per call.
struct Stores {
  const ipc::AppState& state;
  engineering::EngineeringStore& engineering() const { return state.get<engineering::EngineeringStore>(); }
  history::SessionStore& sessions() const { return state.get<history::SessionStore>(); }
  db::EngineDb& engine() const { return state.get<db::EngineDb>(); }
  permissions::CommandStore& commands() const { return state.get<permissions::CommandStore>(); }
  EngineRun& run() const { return state.get<EngineRun>(); }
  std::string authorize(const std::string& path) const { return sessions().authorize_workspace(path); }
};

// The record of an objective whose work changed: its stored integration outcome no longer
// stands for it.
void work_changed(const Stores& s, const std::string& objective_id) { forget_integration(s.engine(), objective_id); }

Json tasks_json(const std::vector<engineering::EngineeringTask>& tasks) {
  Json out = Json::array();
  for (const auto& t : tasks) out.push_back(engineering::to_json(t));
  return out;
}

void complete_engineering_task(const Stores& s, const std::string& task_id, const std::string& command_id) {
  permissions::CommandExecution run = s.commands().successful_validation(command_id, task_id);
  engineering::EngineeringObjective objective = s.engineering().objective_for_task(task_id);
  if (worktree::real_path(objective.workspace_path) != run.workspace) throw Error("Validation ran in a different workspace");
  s.engineering().complete_task(task_id, completion_evidence(command_id, run.program, run.args, run.evidence));
  // Only now: a refused completion keeps the run, so it can complete the task later.
  s.commands().consume_validation(command_id);
}

engineering::EngineeringTask resume_interrupted_engineering_task(const Stores& s, const std::string& task_id) {
  engineering::EngineeringObjective objective = s.engineering().objective_for_task(task_id);
  const std::string workspace = s.authorize(objective.workspace_path);
  // The folder must still be there and readable before the task is released.
  workspace::inspect_workspace(workspace);
  s.engineering().resume_interrupted(task_id);
  work_changed(s, objective.id);
  for (auto& t : s.engineering().list_tasks(objective.id))
    if (t.id == task_id) return t;
  throw Error("Engineering task was not found");
}

// The frame asks again after each task starts and ends; on a large repository one reading
// takes seconds, so calls share readings instead of piling up gits.
SharedReading& git_info_readings() {
  static SharedReading* readings = new SharedReading();  // never destroyed: pool threads may still ask at exit
  return *readings;
}

Json read_git_info(const std::string& workspace) {
  const workspace::GitState state = workspace::git_state(workspace);
  Json out = Json::object();
  out["branch"] = state.branch ? Json(*state.branch) : Json(nullptr);
  out["changedFiles"] = state.changed_files;
  out["isRepository"] = state.repository;
  return out;
}

Json workspace_git_info(const Stores& s, const std::string& workspace_path) {
  const std::string workspace = s.authorize(workspace_path);
  return git_info_readings().read(workspace, [&] { return read_git_info(workspace); }, "Git was stopped");
}

// Worktree commands.

void store_worktree(db::EngineDb& engine, const std::string& objective_id, const worktree::Worktree& w) {
  const std::string text = dump_compact(w.to_json());
  engine.with([&](db::Connection& c) {
    c.prepare("INSERT OR REPLACE INTO engine_settings (key, value) VALUES (?1, ?2)")
        .bind(1, worktree_key(objective_id))
        .bind(2, text)
        .run();
  });
}

void record_event(db::EngineDb& engine, const std::string& objective_id, std::string_view summary, const Json& detail) {
  try {
    events::record(engine, objective_id, std::nullopt, "checkpoint.created", summary, detail);
  } catch (const Error&) {
    // The worktree change is done; a missing log line does not undo it.
  }
}

worktree::Worktree require_worktree(db::EngineDb& engine, const std::string& objective_id) {
  auto w = stored_worktree(engine, objective_id);
  if (!w) throw Error("This objective has no worktree");
  return *w;
}

// Worktree commands run on the pool. Two on one objective would each find it without a
// worktree, or each remove it; two integrations into one repository would each take the
// other's merge for their own. So a command takes turns with those of its objective, and
// an integration or discard with those of its repository, never with others: a worktree
// waiting on a server holds up nobody else. Waiting notices the call's cancel.
folder_locks::FolderMutexes<std::timed_mutex>& objective_locks() {
  static auto* locks = new folder_locks::FolderMutexes<std::timed_mutex>();  // pool threads may still ask at exit
  return *locks;
}

folder_locks::FolderMutexes<std::timed_mutex>& repository_locks() {
  static auto* locks = new folder_locks::FolderMutexes<std::timed_mutex>();
  return *locks;
}

class TakenTurn {
public:
  TakenTurn(folder_locks::FolderMutexes<std::timed_mutex>& locks, const std::string& key)
      : mutex_(locks.mutex_for(key)), held_(*mutex_, std::defer_lock) {
    folder_locks::lock_unless_cancelled(held_, nullptr, "The worktree command was stopped");
  }

private:
  std::shared_ptr<std::timed_mutex> mutex_;  // declared first: outlives the lock on it
  std::unique_lock<std::timed_mutex> held_;
};

// The objective's turn, shared with every objective of the same branch name: two such
// would make the same worktree folder and branch, and the failing one must not take the
// other's away when it cleans up.
TakenTurn objective_turn(const std::string& objective_id) {
  return TakenTurn(objective_locks(), "objective " + worktree::branch_name(objective_id));
}

// A worktree command of one objective: its turn, its admission and the user's stop.
struct WorktreeCommand {
  TakenTurn turn;
  CancelToken stop;
  WorktreeAdmission admitted;
  worktree::StopScope stoppable;
  WorktreeCommand(const Stores& s, const std::string& objective_id, WorktreeReach reach)
      : turn(objective_turn(objective_id)), admitted(s.run(), objective_id, reach, &stop), stoppable(&stop) {}
};

// The program's own status of each folder a worktree command changes the index of waits
// for it (git would refuse the command's writes while the status holds the lock).
struct IndexUses {
  std::optional<workspace::GitIndexUse> first, second;
  IndexUses(const std::string& a, const std::string& b) {
    first.emplace(a, cancel::current());
    if (b != a) second.emplace(b, cancel::current());
  }
};

Json isolate_objective(const Stores& s, const Services& services, const std::string& objective_id) {
  const WorktreeCommand command(s, objective_id, WorktreeReach::NewWorktree);
  if (stored_worktree(s.engine(), objective_id)) throw Error("This objective already runs in a worktree");
  engineering::EngineeringObjective objective = s.engineering().get_objective(objective_id);
  const std::string workspace = s.authorize(objective.workspace_path);
  const fs::path worktrees = services.app_dir() / "worktrees";
  worktree::Worktree made = worktree::create(workspace, objective_id, worktrees);

  // The record comes first and the worktree goes again when a step fails before the
  // objective moved into it, so the record and the folder never disagree and a retry can
  // make them afresh.
  bool recorded = false;
  try {
    store_worktree(s.engine(), objective_id, made);
    recorded = true;
    // Later authorisations of the objective's new workspace must pass.
    if (s.sessions().access_settings().mode == "selected") s.sessions().add_access_folder(made.path);
    s.engineering().set_objective_workspace(objective_id, made.path);
  } catch (const Error&) {
    bool unrecorded = !recorded;
    if (recorded) {
      try {
        forget_worktree(s.engine(), objective_id);
        unrecorded = true;
      } catch (const Error&) {
        // The record stays, and so does the folder it names.
      }
    }
    if (unrecorded) worktree::undo_create(made);
    throw;
  }
  s.sessions().log_permission(objective_id, "worktree", "created", made.path, made.branch);
  Json detail = Json::object();
  detail["base"] = made.base_branch;
  detail["path"] = made.path;
  record_event(s.engine(), objective_id, "Working in isolated worktree on branch " + made.branch, detail);
  return worktree::status(made).to_json();
}

std::string commit_message(const std::string& request) {
  std::string_view first = request;
  first = first.substr(0, first.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  first = utf8::take_chars(first, kCommitSubjectChars);
  return "Brindlecot: " + (first.empty() ? std::string("objective") : std::string(first));
}

const std::vector<std::string>& fixed_identity() {
  static const std::vector<std::string> options = {"-c", "user.name=" + std::string(kFixedCommitterName), "-c",
                                                   "user.email=" + std::string(kFixedCommitterEmail)};
  return options;
}

bool merge_in_progress(const fs::path& root) {
  try {
    worktree::git(root, {"rev-parse", "-q", "--verify", "MERGE_HEAD"});
    return true;
  } catch (const Error&) {
    return false;
  }
}

std::string first_lines(std::string_view text, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n && !text.empty(); ++i) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!out.empty()) out += ' ';
    out += line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string integrate_objective(const Stores& s, const std::string& objective_id) {
  const WorktreeCommand command(s, objective_id, WorktreeReach::Repository);
  const worktree::Worktree w = require_worktree(s.engine(), objective_id);
  const TakenTurn repository(repository_locks(), w.root);
  s.authorize(w.root);
  const IndexUses indexes(w.root, w.path);
  engineering::EngineeringObjective objective = s.engineering().get_objective(objective_id);
  const std::string message = commit_message(objective.request);

  // Staging without a filter would commit files other than the repository means, and the
  // merge would check them out so into the user's tree.
  changeset::refuse_turned_off_filters(w.path, std::nullopt, worktree::kWorktreeWork);
  changeset::refuse_turned_off_filters(w.root, "HEAD", worktree::kWorktreeWork);
  // Files the task made outside a sparse checkout's folders are staged as made, so what
  // was validated is what is merged.
  worktree::git(w.path, {"add", "-A", "--sparse"});
  if (!text::trim(worktree::git(w.path, {"status", "--porcelain"})).empty()) {
    try {
      worktree::git(w.path, {"commit", "-q", "-m", message});
    } catch (const Error&) {
      // Most often no committer identity is configured; the merge still needs this commit.
      std::vector<std::string> commit = fixed_identity();
      commit.insert(commit.end(), {"commit", "-q", "-m", message});
      worktree::git(w.path, commit);
    }
  }

  const std::string current = worktree::git(w.root, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (current != w.base_branch)
    throw Error("Your repository is on " + current + "; switch back to " + w.base_branch + " to integrate");

  // A merge the user began is theirs: Git refuses ours, and aborting would throw theirs away.
  const bool user_merge = merge_in_progress(w.root);
  // The merge commit needs a committer too; without one configured it gets the fixed one.
  std::vector<std::string> merge = {"merge", "--no-ff", "--no-edit", "-m",
                                    "Merge " + w.branch + " (Brindlecot objective)", w.branch};
  try {
    worktree::git(w.root, {"var", "GIT_COMMITTER_IDENT"});
  } catch (const Error&) {
    merge.insert(merge.begin(), fixed_identity().begin(), fixed_identity().end());
  }
  try {
    worktree::git(w.root, merge);
  } catch (const Error& e) {
    if (user_merge) throw;
    if (merge_in_progress(w.root)) {
      try {
        worktree::git(w.root, {"merge", "--abort"});
      } catch (const Error&) {
      }
    }
    throw Error(
        "The merge could not be completed and was aborted; your files are unchanged and the worktree is kept. Git "
        "said: " +
        first_lines(e.what(), kMergeMessageLines));
  }

  for (const std::vector<std::string>& args : {std::vector<std::string>{"worktree", "remove", w.path},
                                                std::vector<std::string>{"branch", "-d", w.branch}}) {
    try {
      worktree::git(w.root, args);
    } catch (const Error&) {
      // The merge is in; what is left over the user can remove with Git.
    }
  }
  const std::string result = "Merged " + w.branch + " into " + w.base_branch;
  s.engineering().set_objective_workspace(objective_id, w.root);
  forget_worktree(s.engine(), objective_id);
  s.sessions().log_permission(objective_id, "worktree", "merged", w.root, w.branch);
  Json detail = Json::object();
  detail["branch"] = w.branch;
  record_event(s.engine(), objective_id, result, detail);
  return result;
}

void discard_objective_worktree(const Stores& s, const std::string& objective_id) {
  const WorktreeCommand command(s, objective_id, WorktreeReach::Repository);
  const worktree::Worktree w = require_worktree(s.engine(), objective_id);
  const TakenTurn repository(repository_locks(), w.root);
  const IndexUses indexes(w.root, w.path);
  worktree::git(w.root, {"worktree", "remove", "--force", w.path});
  try {
    worktree::git(w.root, {"branch", "-D", w.branch});
  } catch (const Error&) {
    // A branch left behind makes a later isolation fail with Git's own message.
  }
  s.engineering().set_objective_workspace(objective_id, w.root);
  forget_worktree(s.engine(), objective_id);
  s.sessions().log_permission(objective_id, "worktree", "discarded", w.root, w.branch);
}

constexpr std::size_t kFindingFields = 4;

// Absent or null is no line; a negative or too large whole number is a value out of range,
// anything else a value of the wrong type.
std::optional<std::uint32_t> finding_line(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_number_integer()) throw Error(invalid_type(*value, "u32"));
  const bool negative = !value->is_number_unsigned() && value->get<std::int64_t>() < 0;
  if (negative || value->get<std::uint64_t>() > UINT32_MAX)
    throw Error("invalid value: " + json_kind(*value) + ", expected u32");
  return static_cast<std::uint32_t>(value->get<std::uint64_t>());
}

std::string finding_text(const Json& value) {
  if (!value.is_string()) throw Error(invalid_type(value, "a string"));
  return value.get<std::string>();
}

}  // namespace

FindingInput FindingInput::from_json(const Json& j) {
  FindingInput out;
  if (j.is_array()) {
    if (j.size() != kFindingFields)
      throw Error("invalid length " + std::to_string(j.size()) + ", expected struct FindingInput with 4 elements");
    // Read in declaration order, so the first wrong element is the one reported.
    out.file = finding_text(j[0]);
    out.line = finding_line(&j[1]);
    out.severity = finding_text(j[2]);
    out.description = finding_text(j[3]);
    return out;
  }
  if (!j.is_object()) throw Error(invalid_type(j, "struct FindingInput"));
  out.file = text_field(j, "file");
  auto line = j.find("line");
  out.line = finding_line(line == j.end() ? nullptr : &*line);
  out.severity = text_field(j, "severity");
  out.description = text_field(j, "description");
  return out;
}

engineering::EngineeringTask fix_finding(engineering::EngineeringStore& store, db::EngineDb& engine,
                                         const std::string& objective_id, const FindingInput& finding) {
  if (text::trim(finding.description).empty() || finding.description.size() > kFindingDescriptionBytes)
    throw Error("Finding description must contain 1 to 2,000 characters");
  const std::string location = finding.line && *finding.line != 0
                                   ? finding.file + ":" + std::to_string(*finding.line)
                                   : finding.file;
  const std::string summary(utf8::take_chars(redact::redact(finding.description), kFindingSummaryChars));
  const std::string severity = text::to_lower(finding.severity);

  const std::string title = "Fix " + severity + " review finding in " + location + ": " + summary;
  const std::vector<std::string> criteria = {
      "The " + severity + " finding at " + location + " is resolved: " + summary,
      "Existing behavior and tests keep passing"};
  engineering::EngineeringTask task = store.add_task(objective_id, title, {}, criteria, "smart");
  forget_integration(engine, objective_id);

  Json detail = Json::object();
  detail["finding"] = finding.description;
  detail["severity"] = finding.severity;
  try {
    events::record(engine, objective_id, task.id, "task.ready", "Fix requested for review finding at " + location,
                   detail);
  } catch (const Error&) {
    // The task is queued; the log line is not part of the request.
  }
  return task;
}

std::string completion_evidence(const std::string& command_id, const std::string& program,
                                const std::vector<std::string>& args, const std::string& outcome) {
  std::string text = "Approved command " + command_id + ": " + program + " ";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) text += ' ';
    text += args[i];
  }
  text += '\n';
  text += outcome;
  // The command store keeps twice as much output as a task may store: a long validation
  // run must still be able to complete its task.
  return std::string(utf8::truncate_bytes(text, kEvidenceBytes));
}

std::optional<worktree::Worktree> stored_worktree(db::EngineDb& engine, const std::string& objective_id) {
  std::optional<std::string> text = engine.with([&](db::Connection& c) -> std::optional<std::string> {
    auto st = c.prepare("SELECT value FROM engine_settings WHERE key = ?1");
    st.bind(1, worktree_key(objective_id));
    if (!st.step()) return std::nullopt;
    return st.text(0);
  });
  if (!text) return std::nullopt;
  return worktree::Worktree::parse(*text);
}

std::vector<worktree::Worktree> stored_worktrees(db::EngineDb& engine) {
  return engine.with([&](db::Connection& c) {
    std::vector<worktree::Worktree> out;
    // The keys with the prefix, as a range of the key's index.
    const std::string prefix = worktree_key("");
    std::string past = prefix;
    ++past.back();
    auto st = c.prepare("SELECT value FROM engine_settings WHERE key >= ?1 AND key < ?2");
    st.bind(1, prefix).bind(2, past);
    while (st.step())
      if (auto w = worktree::Worktree::parse(st.text(0))) out.push_back(std::move(*w));
    return out;
  });
}

void forget_worktree(db::EngineDb& engine, const std::string& objective_id) {
  delete_setting(engine, worktree_key(objective_id));
}

void forget_integration(db::EngineDb& engine, const std::string& objective_id) {
  delete_setting(engine, scheduler::integration_key(objective_id));
}

void register_engineering_commands(ipc::Dispatcher& d, const ipc::AppState& state, Services services) {
  if (!services.app_dir) services.app_dir = [] { return ipc::resolve_data_dir(); };
  auto svc = std::make_shared<const Services>(std::move(services));
  const Stores s{state};

  d.bind("create_engineering_objective", [s](const ipc::Args& a) {
    const std::string workspace = s.authorize(a.text("workspacePath"));
    return engineering::to_json(
        s.engineering().create_objective(a.text("request"), workspace, a.text_list("acceptanceCriteria")));
  });
  d.bind("list_engineering_objectives", [s](const ipc::Args&) {
    Json out = Json::array();
    for (const auto& o : s.engineering().list_objectives()) out.push_back(engineering::to_json(o));
    return out;
  });
  d.bind("list_engineering_tasks",
         [s](const ipc::Args& a) { return tasks_json(s.engineering().list_tasks(a.text("objectiveId"))); });
  d.bind("delete_engineering_objective", [s](const ipc::Args& a) {
    const std::string id = a.text("objectiveId");
    // Deleting the record of an isolated objective would leave its worktree and branch,
    // with the work in them, out of reach of every command.
    if (stored_worktree(s.engine(), id))
      throw Error("This objective has a worktree; integrate or discard it first");
    // A run of the objective ends first, so nothing of it writes after the answer; no run
    // starts until the rows, the leases of its tasks and its undecided cards are gone together.
    end_objective_run(s.run(), id, a.cancel_token(), kRunEndLimit, [&] {
      s.engineering().delete_objective(id, [&](db::Connection& c, const std::vector<std::string>& task_ids) {
        scheduler::withdraw_objective_actions(c, id);
        for (const auto& task_id : task_ids) scheduler::release_locks(c, task_id);
      });
    });
    forget_integration(s.engine(), id);
    return Json(nullptr);
  });
  d.bind("add_engineering_task", [s](const ipc::Args& a) {
    const std::string objective_id = a.text("objectiveId");
    auto task = s.engineering().add_task(objective_id, a.text("title"), a.text_list("dependencies"),
                                         a.text_list("acceptanceCriteria"), a.text("preferredRole"));
    work_changed(s, objective_id);
    return engineering::to_json(task);
  });
  d.bind("ready_engineering_tasks",
         [s](const ipc::Args& a) { return tasks_json(s.engineering().ready_tasks(a.text("objectiveId"))); });
  d.bind("claim_next_engineering_task", [s](const ipc::Args& a) {
    const std::string objective_id = a.text("objectiveId");
    // An unknown objective fails with the store's sentence before any authorisation.
    engineering::EngineeringObjective objective = s.engineering().get_objective(objective_id);
    s.authorize(objective.workspace_path);
    auto task = s.engineering().claim_next_task(objective_id);
    return task ? engineering::to_json(*task) : Json(nullptr);
  });
  d.bind("complete_engineering_task", [s](const ipc::Args& a) {
    complete_engineering_task(s, a.text("taskId"), a.text("commandId"));
    return Json(nullptr);
  });
  d.bind("fail_engineering_task", [s](const ipc::Args& a) {
    const std::string task_id = a.text("taskId");
    engineering::EngineeringObjective objective = s.engineering().objective_for_task(task_id);
    s.authorize(objective.workspace_path);
    return Json(std::string(engineering::status_text(s.engineering().fail_task(task_id, a.text("observedError")))));
  });
  d.bind("cancel_running_engineering_task", [s](const ipc::Args& a) {
    s.engineering().cancel_running_task(a.text("taskId"));
    return Json(nullptr);
  });
  d.bind("resume_interrupted_engineering_task", [s](const ipc::Args& a) {
    return engineering::to_json(resume_interrupted_engineering_task(s, a.text("taskId")));
  });
  d.bind("cancel_engineering_task", [s](const ipc::Args& a) {
    const std::string task_id = a.text("taskId");
    s.engineering().cancel_task(task_id);
    try {
      s.engine().with([&](db::Connection& c) { scheduler::release_locks(c, task_id); });
    } catch (const Error&) {
      // The task is cancelled; leases left behind expire on their own.
    }
    return Json(nullptr);
  });
  d.bind("reopen_engineering_task", [s](const ipc::Args& a) {
    const std::string task_id = a.text("taskId");
    s.engineering().reopen_task(task_id);
    work_changed(s, s.engineering().objective_for_task(task_id).id);
    return Json(nullptr);
  });
  d.bind("objective_progress",
         [s](const ipc::Args& a) { return engineering::to_json(s.engineering().progress(a.text("objectiveId"))); });
  d.bind("task_runtime", [s](const ipc::Args& a) {
    const std::string task_id = a.text("taskId");
    engineering::EngineeringTask task = s.engineering().get_task(task_id);
    Json out = Json::object();
    out["runtime"] = s.engineering().runtime(task_id);
    out["task"] = engineering::to_json(task);
    return out;
  });
  d.bind("workspace_git_info", [s](const ipc::Args& a) { return workspace_git_info(s, a.text("workspacePath")); });
  d.bind("fix_finding", [s](const ipc::Args& a) {
    FindingInput finding;
    try {
      finding = FindingInput::from_json(a.record("finding"));
    } catch (const Error& e) {
      throw Error(ipc::invalid_args_sentence("finding", a.command(), e.what()));
    }
    return engineering::to_json(fix_finding(s.engineering(), s.engine(), a.text("objectiveId"), finding));
  });
  d.bind("isolate_objective",
         [s, svc](const ipc::Args& a) { return isolate_objective(s, *svc, a.text("objectiveId")); });
  d.bind("objective_worktree", [s](const ipc::Args& a) {
    // Never half way through an integration or a discard of the objective.
    const TakenTurn turn = objective_turn(a.text("objectiveId"));
    auto w = stored_worktree(s.engine(), a.text("objectiveId"));
    return w ? worktree::status(*w).to_json() : Json(nullptr);
  });
  d.bind("integrate_objective", [s](const ipc::Args& a) { return Json(integrate_objective(s, a.text("objectiveId"))); });
  d.bind("discard_objective_worktree", [s](const ipc::Args& a) {
    discard_objective_worktree(s, a.text("objectiveId"));
    return Json(nullptr);
  });
}

}  // namespace bv::engine_commands

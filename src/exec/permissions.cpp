/*
 * Holds commands that wait for a person's approval and runs each approved one once. A preview
 * checks the command against size limits and the safety policy, then stores it under a fresh id
 * with the script text and repository programs its card is about. Executing takes the entry out,
 * repeats those checks against the workspace as it is now, runs the process and files the result
 * under the same id. A passing validation command must then be marked as reviewed before it can
 * serve as proof for its engineering task, and it stays usable until it is consumed. Waiting
 * commands and results live in two separate maps.
 */
#include "exec/permissions.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "exec/git_programs.hpp"
#include "exec/runner.hpp"
#include "workspace/package_config.hpp"
#include "workspace/package_manifest.hpp"
#include "workspace/workspace.hpp"

namespace bv::permissions {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxProgramBytes = 256;
constexpr std::size_t kMaxArgs = 64;
constexpr std::size_t kMaxArgBytes = 4096;

const std::set<std::string, std::less<>> kScriptNames = {"test",      "lint",     "build",     "check",
                                                         "typecheck", "test:unit", "type-check"};

// False when there is no argument at index i, so callers need not check the length first.
bool is_script(const std::vector<std::string>& args, size_t i) {
  return args.size() > i && kScriptNames.count(args[i]) > 0;
}

// The package script a command would run, or nothing when it names none. For example "npm run
// build" gives "build" and "npm t" gives "test", while a bare "npm run" gives nothing.
std::optional<std::string> script_name(const std::string& program, const std::vector<std::string>& args) {
  if (program == "npm") {
    if (args.empty()) return std::nullopt;
    const std::string& command = args[0];
    if (command == "run" || command == "run-script" || command == "rum" || command == "urn")
      return args.size() >= 2 ? std::optional<std::string>(args[1]) : std::nullopt;
    // The lifecycle commands run the script of their own name.
    if (command == "test" || command == "t" || command == "tst") return "test";
    if (command == "start" || command == "stop" || command == "restart") return command;
    return std::nullopt;
  }
  if (program == "pnpm" || program == "yarn" || program == "bun") {
    if (args.empty()) return std::nullopt;
    if (args[0] == "run") return args.size() >= 2 ? std::optional<std::string>(args[1]) : std::nullopt;
    // Without "run", the first word is returned even when it is a built-in command such as
    // "install". That does no harm, because script_detail shows nothing unless the package has a
    // script of that name.
    return args[0];
  }
  return std::nullopt;
}

// Resolves links and relative parts once, so later steps keep working on the same absolute folder.
// Throws when the path does not exist or is not a directory.
fs::path canonical_workspace(const std::string& workspace) {
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(workspace), ec);
  if (ec) throw Error(ec.message());
  if (!fs::is_directory(canonical, ec)) throw Error("Workspace is not a directory");
  return canonical;
}

}  // namespace

Json CommandPreview::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["program"] = program;
  j["args"] = args;
  j["workspace"] = workspace;
  j["detail"] = or_null(detail);
  j["risk"] = risk.to_json();
  j["timeoutSecs"] = timeout_secs;
  j["detailHiddenChars"] = detail_hidden_chars;
  return j;
}

// Sizes are counted in bytes and the limits are inclusive: a 256-byte program name passes, 257
// bytes fail. An empty argument list is fine, but a program of only whitespace is not. A NUL
// inside an argument is refused because a C-style argument string would end there.
bool within_command_limits(const std::string& program, const std::vector<std::string>& args) {
  if (text::trim(program).empty() || program.size() > kMaxProgramBytes || args.size() > kMaxArgs) return false;
  return std::none_of(args.begin(), args.end(), [](const std::string& a) {
    return a.size() > kMaxArgBytes || a.find('\0') != std::string::npos;
  });
}

// Throws for a command over the limits or blocked by policy. Any other decision is returned,
// including one that needs explicit confirmation, so the caller has to look at it.
policy::RiskAssessment validate_command(const std::string& program, const std::vector<std::string>& args,
                                        const fs::path& workspace) {
  if (!within_command_limits(program, args)) throw Error(std::string(kCommandLimitsExceeded));
  policy::RiskAssessment risk = policy::assess_command(program, args, workspace);
  if (risk.decision == policy::Decision::Block) {
    std::string reasons;
    for (const auto& r : risk.reasons) reasons += (reasons.empty() ? "" : "; ") + r;
    throw Error("This command is blocked by the safety policy: " + reasons);
  }
  return risk;
}

// Decides by the exact leading words which commands count as proof that the project is sound. For
// example "npm run lint" and "yarn lint" count, "npm install" does not. The same test guards
// preview_for_task, the review mark and the final acceptance, so a change here moves all three.
bool is_validation_command(const std::string& program, const std::vector<std::string>& args) {
  auto first = [&](std::initializer_list<std::string_view> words) {
    if (args.empty()) return false;
    for (auto w : words)
      if (args[0] == w) return true;
    return false;
  };
  auto second = [&](std::initializer_list<std::string_view> words) {
    if (args.size() < 2) return false;
    for (auto w : words)
      if (args[1] == w) return true;
    return false;
  };
  if (program == "go") return first({"test", "vet", "build"});
  if (program == "cargo") {
    if (first({"test", "check", "build", "clippy"})) return true;
    // Plain "cargo fmt" rewrites files; only with "--check" does it report without changing them.
    return first({"fmt"}) && std::find(args.begin(), args.end(), "--check") != args.end();
  }
  if (program == "npx") {
    const auto tools = {"tsc", "vitest", "eslint", "jest"};
    // The string_view makes the comparison go by text; two plain char pointers would be compared
    // by address.
    if (!args.empty() && std::find(tools.begin(), tools.end(), std::string_view(args[0])) != tools.end()) return true;
    return first({"--no-install"}) && second({"tsc", "vitest", "eslint", "jest"});
  }
  if (program == "npm") return first({"run"}) && is_script(args, 1);
  if (program == "pnpm" || program == "yarn" || program == "bun")
    return is_script(args, 0) || (first({"run"}) && is_script(args, 1));
  if (program == "ruff" || program == "mypy" || program == "pytest") return true;
  if (program == "python" || program == "python3") return first({"-m"}) && second({"pytest", "mypy", "unittest"});
  return false;
}

// Builds the text a card shows for a package script: the script, npm's pre and post scripts, and
// the tool's project configuration. Nothing is returned when the command names no script or the
// package lacks it. Each part is cut to shown_chars on its own, so the whole may be longer than
// that.
std::optional<ScriptDetail> script_detail(const fs::path& workspace, const std::string& program,
                                          const std::vector<std::string>& args, std::size_t shown_chars) {
  auto name = script_name(program, args);
  if (!name) return std::nullopt;
  auto pkg = package_manifest::read(workspace);
  if (!pkg) return std::nullopt;
  // By name, so a script called "a/b" or "x~1" never shows another script's text.
  std::uint64_t hidden = 0;
  // Adds what it cuts to the shared count: with shown_chars at 100, a script of 130 characters
  // adds 30. The size test also protects the unsigned subtraction, which would wrap around for a
  // text shorter than the limit.
  auto cut = [&](std::string_view full) {
    std::string shown(utf8::take_chars(full, shown_chars));
    if (shown.size() < full.size()) hidden += utf8::char_count(full) - shown_chars;
    return shown;
  };
  auto script_text = [&](const std::string& key) -> std::optional<std::string> {
    auto script = pkg->script_text(key);
    if (!script) return std::nullopt;
    return cut(*script);
  };
  auto main = script_text(*name);
  if (!main) return std::nullopt;
  // npm also runs "pre<name>" before and "post<name>" after; the card names all three then.
  auto pre = program == "npm" ? script_text("pre" + *name) : std::nullopt;
  auto post = program == "npm" ? script_text("post" + *name) : std::nullopt;
  // The project's own configuration of the tool changes what the script runs, so it is
  // part of what the card shows.
  const auto config = package_config::read(workspace, program);
  // A script on its own is shown bare; name labels appear only when there is more than one part to
  // tell apart.
  if (!pre && !post && config.empty()) return ScriptDetail{*main, hidden};
  std::string detail;
  if (pre) detail += "pre" + *name + ": " + *pre + "\n";
  detail += *name + ": " + *main;
  if (post) detail += "\npost" + *name + ": " + *post;
  for (const auto& entry : config) detail += "\n" + entry.label + ": " + cut(entry.value);
  return ScriptDetail{detail, hidden};
}

CommandStore::CommandStore(std::chrono::seconds timeout)
    : timeout_(timeout), pending_(std::string(kStoreUnavailable)), executions_(std::string(kStoreUnavailable)) {}

// Nothing is stored until the workspace and the command have passed, so a refused command leaves
// no entry behind. The repository programs add reasons to the assessment but do not alter its
// decision.
CommandPreview CommandStore::preview_internal(const std::string& workspace, const std::string& program,
                                              const std::vector<std::string>& args,
                                              const std::optional<std::string>& engineering_task_id) {
  fs::path canonical = canonical_workspace(workspace);
  policy::RiskAssessment risk = validate_command(program, args, canonical);
  std::vector<std::string> programs = repository_programs(canonical, program, args);
  for (const auto& line : programs) risk.reasons.push_back(repository_program_reason(line));
  std::string id = ids::new_uuid();
  const auto timeout_secs = static_cast<std::uint64_t>(timeout_.count());
  std::optional<std::string> scripts;
  // The uncut text is kept beside the shortened card so that run can notice a change beyond the
  // part that was displayed.
  if (auto whole = script_detail(canonical, program, args, std::string::npos)) scripts = std::move(whole->text);
  CommandPreview preview{id, program, args, utf8::path_text(canonical), std::nullopt, risk, timeout_secs};
  if (auto detail = script_detail(canonical, program, args)) {
    preview.detail = std::move(detail->text);
    preview.detail_hidden_chars = detail->hidden_chars;
  }
  // The card is serialised here, after the detail and its hidden count are filled in, so waiting
  // returns the same content as this preview. The rising proposal number records the order, which
  // the ids do not give.
  PendingCommand pending{canonical, program, args, risk, engineering_task_id, timeout_secs,
                         std::move(programs), std::move(scripts), preview.to_json(), ++proposals_};
  pending_.with([&](auto& map) { map[id] = std::move(pending); });
  return preview;
}

// Binds the command to a task at preview time; successful_validation later accepts the result for
// that task alone.
CommandPreview CommandStore::preview_for_task(const std::string& workspace, const std::string& program,
                                              const std::vector<std::string>& args,
                                              const std::string& engineering_task_id) {
  if (engineering_task_id.empty() || !is_validation_command(program, args))
    throw Error("A task-bound verification command is required");
  return preview_internal(workspace, program, args, engineering_task_id);
}

// Reads the decision stored at preview. An unknown id throws instead of answering false, so a
// missing entry can't pass for one that needs no confirmation.
bool CommandStore::requires_explicit(const std::string& id) {
  return pending_.with([&](auto& map) {
    auto it = map.find(id);
    if (it == map.end()) throw Error(std::string(kApprovalExpired));
    return it->second.risk.decision == policy::Decision::RequireExplicit;
  });
}

// Arguments are joined by spaces without quoting, so the line is for reading and can't be split
// back into the same arguments.
std::string CommandStore::one_line(const PendingCommand& cmd) {
  std::string line = cmd.program;
  for (const auto& a : cmd.args) line += " " + a;
  return std::string(text::trim(line));
}

std::string CommandStore::describe(const std::string& id) {
  return pending_.with([&](auto& map) {
    auto it = map.find(id);
    if (it == map.end()) throw Error(std::string(kApprovalExpired));
    return one_line(it->second);
  });
}

// Cards are copied out of the map first, then sorted oldest proposal first.
std::vector<Json> CommandStore::waiting() {
  std::vector<std::pair<std::uint64_t, Json>> cards = pending_.with([](auto& map) {
    std::vector<std::pair<std::uint64_t, Json>> out;
    for (const auto& [id, cmd] : map) out.emplace_back(cmd.proposed, cmd.card);
    return out;
  });
  std::sort(cards.begin(), cards.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Json> out;
  for (auto& [order, card] : cards) out.push_back(std::move(card));
  return out;
}

// Rejecting an id that is no longer waiting does nothing.
void CommandStore::reject(const std::string& id) {
  pending_.with([&](auto& map) { map.erase(id); });
}

// The entry leaves the pending map before the run starts, so a second call with the same id
// throws, even if the first run failed.
std::string CommandStore::execute(const std::string& id, const CancelToken* cancel) {
  return run(id, take(id), cancel);
}

PendingCommand CommandStore::take(const std::string& id, const std::function<void(const PendingCommand&)>& check) {
  return pending_.with([&](auto& map) {
    auto it = map.find(id);
    if (it == map.end()) throw Error(std::string(kApprovalExpired));
    // The check comes before the move and the erase, so when it throws the command stays pending
    // and intact.
    if (check) check(it->second);
    PendingCommand taken = std::move(it->second);
    map.erase(it);
    return taken;
  });
}

// Restores a command obtained from take under its old id. If that id is already present, emplace
// keeps the existing entry.
void CommandStore::put_back(const std::string& id, PendingCommand cmd) {
  pending_.with([&](auto& map) { map.emplace(id, std::move(cmd)); });
}

// Expects a command already taken out of the pending map. Every check comes before the process
// starts, and a failed one throws without recording anything. A repository program that has
// disappeared since the preview is accepted; only an added one stops the run.
std::string CommandStore::run(const std::string& id, PendingCommand cmd, const CancelToken* cancel) {
  // The stored assessment decided about the confirmation; a fresh one only has to pass.
  validate_command(cmd.program, cmd.args, cmd.workspace);
  // The approval covers the programs the card named, and none that came after it.
  for (const auto& line : repository_programs(cmd.workspace, cmd.program, cmd.args))
    if (std::find(cmd.repository_programs.begin(), cmd.repository_programs.end(), line) ==
        cmd.repository_programs.end())
      throw Error("The repository now names a program the approval did not show (" + line +
                  "); the command was not run");
  // The script and the project configuration are what the card showed, or nothing runs.
  std::optional<std::string> scripts;
  if (auto whole = script_detail(cmd.workspace, cmd.program, cmd.args, std::string::npos))
    scripts = std::move(whole->text);
  // Both sides are optional, so a script that has appeared or vanished since the preview also
  // counts as a change.
  if (scripts != cmd.scripts)
    throw Error("The script this command runs changed after it was shown; the command was not run");
  ProcessOutcome outcome =
      run_process(cmd.program, cmd.args, cmd.workspace, std::chrono::seconds(cmd.timeout_secs), cancel);
  // Thrown before the result is stored, so a timed-out command has no execution that could be
  // reviewed.
  if (outcome.timed_out)
    throw Error("Command exceeded " + std::to_string(cmd.timeout_secs) + " seconds and was stopped");
  std::string evidence = outcome.evidence();
  // A non-zero exit is recorded and its evidence returned as well; it is the later steps that
  // insist on exit code 0. The review flag starts as false.
  executions_.with([&](auto& map) {
    map[id] = CommandExecution{cmd.workspace, cmd.program,          cmd.args, outcome.exit_code,
                               evidence,      cmd.engineering_task_id, false};
  });
  return evidence;
}

// Must follow a run with this id, since only run creates the record. A failed command or one that
// is not a validation can't be marked.
void CommandStore::mark_review_passed(const std::string& id) {
  executions_.with([&](auto& map) {
    auto it = map.find(id);
    if (it == map.end()) throw Error("No executed command with this ID");
    if (it->second.exit_code != 0 || !is_validation_command(it->second.program, it->second.args))
      throw Error("Only passing validation can receive a review verdict");
    it->second.review_passed = true;
  });
}

// Returns a copy and leaves the record in place, so it can be asked for again until
// consume_validation removes it.
CommandExecution CommandStore::successful_validation(const std::string& id, const std::string& engineering_task_id) {
  return executions_.with([&](auto& map) {
    auto it = map.find(id);
    if (it == map.end()) throw Error("No executed command with this ID");
    const CommandExecution& r = it->second;
    if (r.exit_code != 0 || !is_validation_command(r.program, r.args))
      throw Error("A passing test, lint, check, or build command is required");
    if (!r.review_passed) throw Error("Independent review has not passed for this validation");
    // A command previewed without a task has no task id and is refused for every task.
    if (!r.engineering_task_id || *r.engineering_task_id != engineering_task_id)
      throw Error("Validation was not approved for this engineering task");
    return r;
  });
}

// After this the id no longer proves anything; consuming an unknown id has no effect.
void CommandStore::consume_validation(const std::string& id) {
  executions_.with([&](auto& map) { map.erase(id); });
}

std::size_t CommandStore::pending_count() {
  return pending_.with([](auto& map) { return map.size(); });
}

}  // namespace bv::permissions

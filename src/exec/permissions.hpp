#pragma once
// The command store: proposed commands held under a preview id until the user approves
// or rejects them once, and the records of the commands that ran, which a task-bound
// validation run must pass through review before it can complete an engineering task.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "exec/policy.hpp"

namespace bv::permissions {

inline constexpr std::chrono::seconds kCommandTimeout{120};
inline constexpr std::string_view kStoreUnavailable = "Command store unavailable";
inline constexpr std::string_view kApprovalExpired = "Command approval expired";

struct PendingCommand {
  std::filesystem::path workspace;  // canonical
  std::string program;
  std::vector<std::string> args;
  policy::RiskAssessment risk;
  std::optional<std::string> engineering_task_id;
  std::uint64_t timeout_secs = kCommandTimeout.count();
  // What the card named that the repository would have git start (exec/git_programs.hpp).
  std::vector<std::string> repository_programs;
  // The whole text of the scripts and project configuration the card showed (script_detail).
  std::optional<std::string> scripts;
  // The preview the card showed and when it was made, so a page loaded again shows it again.
  Json card;
  std::uint64_t proposed = 0;
};

struct CommandPreview {
  std::string id;
  std::string program;
  std::vector<std::string> args;
  std::string workspace;
  std::optional<std::string> detail;
  policy::RiskAssessment risk;
  std::uint64_t timeout_secs = kCommandTimeout.count();
  // Characters of the scripts cut from `detail`, so the card can say that the text goes on.
  std::uint64_t detail_hidden_chars = 0;
  Json to_json() const;
};

struct CommandExecution {
  std::filesystem::path workspace;
  std::string program;
  std::vector<std::string> args;
  std::int32_t exit_code = -1;
  std::string evidence;  // not redacted
  std::optional<std::string> engineering_task_id;
  bool review_passed = false;
};

// Whether a proposed command keeps the input limits every command meets before it is
// rated: a program that is not blank, of at most 256 bytes, and at most 64 arguments of at
// most 4,096 bytes each, none holding a NUL byte.
bool within_command_limits(const std::string& program, const std::vector<std::string>& args);
inline constexpr std::string_view kCommandLimitsExceeded = "Command arguments exceed safety limits";

// Input limits (kCommandLimitsExceeded), then the risk assessment; a blocked command is
// refused with its reasons.
policy::RiskAssessment validate_command(const std::string& program, const std::vector<std::string>& args,
                                        const std::filesystem::path& workspace);

// Tests, linters, type checks and builds, recognised by the program exactly as given.
bool is_validation_command(const std::string& program, const std::vector<std::string>& args);

// The package script a package-manager command would run, looked up by its name in the
// workspace's package.json (read without following links, at most 1 MiB); nothing when
// there is none or the file cannot be read. For npm, whose "test", "start", "stop" and
// "restart" run the script of that name, the "pre…" and "post…" scripts npm runs around it
// are shown too, one "name: text" line each, when the manifest has them.
// The project's own configuration that changes what the script runs (package_config.hpp)
// follows, one "label: value" line each, the script then labelled by its name too.
// Each script and setting is cut to its first `shown_chars` characters; `hidden_chars`
// counts what was cut.
struct ScriptDetail {
  std::string text;
  std::uint64_t hidden_chars = 0;
};
inline constexpr std::size_t kScriptDetailChars = 500;
std::optional<ScriptDetail> script_detail(const std::filesystem::path& workspace, const std::string& program,
                                          const std::vector<std::string>& args,
                                          std::size_t shown_chars = kScriptDetailChars);

class CommandStore {
public:
  // `timeout` is the limit of every run (120 seconds unless a test shortens it).
  explicit CommandStore(std::chrono::seconds timeout = kCommandTimeout);

  CommandPreview preview_internal(const std::string& workspace, const std::string& program,
                                  const std::vector<std::string>& args,
                                  const std::optional<std::string>& engineering_task_id = std::nullopt);
  CommandPreview preview_for_task(const std::string& workspace, const std::string& program,
                                  const std::vector<std::string>& args, const std::string& engineering_task_id);
  bool requires_explicit(const std::string& id);
  std::string describe(const std::string& id);
  void reject(const std::string& id);
  // Takes the pending command out, validates it again and runs it; the evidence text.
  std::string execute(const std::string& id, const CancelToken* cancel);

  // Takes the pending command out in one step once `check` (which may throw bv::Error and
  // then leaves it in place) passed on it, so of two decisions on one card only one gets it;
  // the other fails with "Command approval expired".
  PendingCommand take(const std::string& id, const std::function<void(const PendingCommand&)>& check = {});
  // Puts back a command whose decision stopped before it was carried out.
  void put_back(const std::string& id, PendingCommand cmd);
  // Validates a taken command again and runs it; the evidence text.
  std::string run(const std::string& id, PendingCommand cmd, const CancelToken* cancel);
  // The program and its arguments joined with single blanks.
  static std::string one_line(const PendingCommand& cmd);
  // The previews of the commands still waiting for a decision, oldest first.
  std::vector<Json> waiting();

  void mark_review_passed(const std::string& id);
  CommandExecution successful_validation(const std::string& id, const std::string& engineering_task_id);
  void consume_validation(const std::string& id);

  std::size_t pending_count();

private:
  std::chrono::seconds timeout_;
  std::atomic<std::uint64_t> proposals_{0};
  Guarded<std::map<std::string, PendingCommand>> pending_;
  Guarded<std::map<std::string, CommandExecution>> executions_;
};

}  // namespace bv::permissions

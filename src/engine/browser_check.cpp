#include "engine/browser_check.hpp"

#include "core/error.hpp"
#include "core/redact.hpp"
#include "core/shell_words.hpp"
#include "exec/processes.hpp"

namespace bv::scheduler {

std::string command_line(const std::string& program, const std::vector<std::string>& args) {
  return shell_words::line(program, args);
}

namespace {

validation::CheckResult check_named(std::string name, validation::ValidatorKind kind, std::string command) {
  validation::CheckResult check;
  check.name = std::move(name);
  check.kind = kind;
  check.command = std::move(command);
  check.required = true;
  check.passed = false;
  check.skipped = false;
  check.exit_code = std::nullopt;
  check.duration_ms = 0;
  return check;
}

// Stops the server on every way out, also when it was found running rather than started.
class StopOnExit {
public:
  StopOnExit(processes::ProcessSupervisor& supervisor, db::EngineDb& db, std::string id)
      : supervisor_(supervisor), db_(db), id_(std::move(id)) {}
  ~StopOnExit() {
    try {
      supervisor_.stop(db_, id_);
    } catch (const Error&) {
      // Gone already ("Process is not supervised in this session"): nothing to stop.
    }
  }
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;

private:
  processes::ProcessSupervisor& supervisor_;
  db::EngineDb& db_;
  std::string id_;
};

}  // namespace

std::optional<validation::CheckResult> browser_check(processes::ProcessSupervisor* supervisor, db::EngineDb& db,
                                                     const std::optional<std::filesystem::path>& artifacts,
                                                     const std::filesystem::path& workspace,
                                                     const std::string& task_id,
                                                     const BrowserCheckOptions& options) {
  if (!supervisor) return std::nullopt;
  auto command = processes::dev_command(workspace);
  if (!command) return std::nullopt;
  const auto& [program, args] = *command;

  processes::ProcessInfo started;
  try {
    started = supervisor->start(db, workspace, program, args, task_id);
  } catch (const Error&) {
    return std::nullopt;
  }
  StopOnExit stop(*supervisor, db, started.id);

  processes::ProcessInfo ready;
  try {
    ready = supervisor->wait_until_ready(db, started.id, options.ready_limit);
  } catch (const Error& e) {
    validation::CheckResult check = check_named("Dev server", validation::ValidatorKind::Runtime, command_line(program, args));
    check.evidence = e.what();
    return check;
  }

  // The address and port that answered: a server on the IPv6 loopback alone is reachable
  // only there, and an earlier announced port may be some other program's.
  const std::string url = "http://" + ready.ready_host.value_or("127.0.0.1") + ":" +
                          std::to_string(ready.ready_port.value_or(ready.ports.empty() ? 0 : ready.ports.front())) +
                          "/";
  try {
    web_verify::SmokeReport report = web_verify::smoke(url, {}, artifacts, options.smoke);
    validation::CheckResult check = check_named("Browser smoke", validation::ValidatorKind::Browser,
                                                command_line(program, args) + " + headless browser");
    check.passed = report.passed;
    // Console messages are the page's own text: kept like any other command output.
    check.evidence = redact::redact(report.display());
    return check;
  } catch (const Error& e) {
    validation::CheckResult check = check_named("Browser smoke", validation::ValidatorKind::Browser, program);
    check.skipped = true;
    check.evidence = e.what();
    return check;
  }
}

}  // namespace bv::scheduler

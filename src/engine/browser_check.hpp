#pragma once
// The engine's proof that a project's development server starts, opens a port and serves a
// page that renders: the workspace's development script is started under the supervisor,
// smoke-tested on the loopback address that answered, and stopped again.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "verify/report.hpp"
#include "verify/smoke.hpp"

namespace bv::db {
class EngineDb;
}
namespace bv::processes {
class ProcessSupervisor;
}

namespace bv::scheduler {

struct BrowserCheckOptions {
  // How long the server has to open a port.
  std::chrono::seconds ready_limit{60};
  web_verify::SmokeOptions smoke{};
};

// One required check: "Browser smoke" (kind browser) with the smoke report's verdict and text,
// skipped with the smoke test's sentence when it refused to run, or "Dev server" (kind
// runtime) with the waiting error when the server never became ready. None when there is no
// supervisor, no development script, or the server could not be started. Never throws a
// bv::Error. A server it started, or an identical one it found running, is stopped with
// its process group before it returns. `supervisor` may be null; `artifacts`, where the
// screenshots go, may be none.
std::optional<validation::CheckResult> browser_check(processes::ProcessSupervisor* supervisor, db::EngineDb& db,
                                                     const std::optional<std::filesystem::path>& artifacts,
                                                     const std::filesystem::path& workspace,
                                                     const std::string& task_id,
                                                     const BrowserCheckOptions& options = {});

// The program and its arguments as one line, the way the cards and checks show a command;
// an argument a shell would split or read otherwise is quoted.
std::string command_line(const std::string& program, const std::vector<std::string>& args);

}  // namespace bv::scheduler

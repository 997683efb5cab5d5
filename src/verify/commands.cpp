/*
 * Binds two dispatcher commands: one returns the validators detected for a workspace as a JSON
 * array, the other runs the smoke test on a URL and returns its report as JSON.
 */
#include "verify/commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/error.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "store/history.hpp"
#include "verify/smoke.hpp"
#include "workspace/validation.hpp"

namespace bv::engine_commands {

namespace {

// The folder for smoke-test screenshots: private like the data directory around it.
std::filesystem::path artifacts_dir(const std::filesystem::path& data_dir) {
  std::filesystem::path dir = data_dir / "artifacts";
  // Makes one level only, so the data directory must already exist. EEXIST lets later calls reuse
  // the folder, whose mode then stays as it was.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw Error("Could not create " + dir.string() + ": " + std::strerror(errno));
  return dir;
}

}  // namespace

void register_verify_commands(ipc::Dispatcher& dispatcher, const ipc::AppState& state, VerifyDeps deps) {
  dispatcher.bind("detect_project_validators", [&state](const ipc::Args& args) {
    Json out = Json::array();
    for (const auto& v : validation::detect_project_validators(state.get<history::SessionStore>(),
                                                                args.text("workspacePath")))
      out.push_back(v.to_json());
    return out;
  });
  // The handler takes over `deps`, a parameter that is gone once registration returns. `data_dir`
  // runs on each call, so its error fails that call rather than the registration.
  dispatcher.bind("browser_smoke", [deps = std::move(deps)](const ipc::Args& args) {
    std::filesystem::path screenshots = artifacts_dir(deps.data_dir());
    web_verify::SmokeOptions options;
    // Quitting raises this; the requests watch it several times a second.
    options.cancel = args.cancel_token();
    return web_verify::smoke(args.text("url"), args.text_list("expectText"), screenshots, options).to_json();
  });
}

}  // namespace bv::engine_commands

#pragma once
// The model IPC commands: status, listing, warm-up, unload, test, downloads with
// progress and cancel, the catalogue and the registry update check.
#include <functional>
#include <string>

#include "core/job_gate.hpp"
#include "core/json.hpp"
#include "models/download.hpp"
#include "models/model.hpp"
#include "models/update_check.hpp"

namespace bv::ipc {
class Dispatcher;
}
namespace bv::netlog {
class AppSlot;
}

namespace bv::engine_commands {

// Admits one model download at a time and holds the running download's cancel flag.
class ModelDownloadRun : public JobGate {
public:
  ModelDownloadRun() : JobGate("A model download is already running", "Model download state is unavailable") {}
};

// Collaborators of other subsystems, set at registration.
struct ModelHooks {
  // Re-derives the automatic model routing after a successful download (without
  // forcing). Its failure is ignored.
  std::function<void()> resync_routing;
  // Records one outbound request of the registry update check in the network log.
  // Unset at registration, the application's network request log is used.
  model::RequestObserver network_log;
};

// Reports registry requests to the network request log behind `slot`, labelled as the
// model update check.
model::RequestObserver netlog_observer(const netlog::AppSlot& slot);

Json provider_status(const model::Config& config);
// The installed models as the server lists them, each with `remote_host` and
// `remote_model` (null for a local model) and the `capabilities` the server reports for
// it (null when it does not say).
Json list_models(const model::Config& config);
Json warm_model(const std::string& model_name, const model::Config& config);
Json unload_model(const std::string& model, const model::Config& config);
Json test_model(const std::string& model_name, const model::Config& config);

Json pull_model(ModelDownloadRun& run, const std::string& model_name, const model::ProgressSink& progress,
                const ModelHooks& hooks, const model::Config& config);
Json update_model(ModelDownloadRun& run, const std::string& model_name,
                  const model::ProgressSink& progress, const ModelHooks& hooks,
                  const model::Config& config);
bool cancel_model_download(ModelDownloadRun& run);
Json model_catalog();
Json check_model_updates(const model::Config& config, const ModelHooks& hooks);

// Binds the model commands. `run` must outlive the dispatcher.
void register_commands(ipc::Dispatcher& dispatcher, ModelDownloadRun& run, model::Config config = {},
                       ModelHooks hooks = {});

}  // namespace bv::engine_commands

// Binding of the model commands to the IPC dispatcher.
#include <memory>

#include "ipc/dispatcher.hpp"
#include "models/commands.hpp"
#include "store/netlog.hpp"

namespace bv::engine_commands {

namespace {
// Adapts a channel to the progress callback of a download. The result tells the downloader whether
// the report was delivered.
model::ProgressSink channel_sink(ipc::ChannelPtr channel) {
  // The channel pointer is captured by value, so the sink keeps the channel alive as long as it
  // exists itself.
  return [channel](const model::ModelDownloadProgress& progress) {
    // A channel whose page went away (reload, closed window) can no longer deliver.
    if (!channel || channel->gone()) return false;
    // The page can also go away between the test above and the send, so an exception counts as not
    // delivered.
    try {
      channel->send(progress.to_json());
      return true;
    } catch (...) {
      return false;
    }
  };
}
}  // namespace

// The handlers share one read-only copy of the config and one of the hooks. The run is captured by
// reference and must outlive the handlers.
void register_commands(ipc::Dispatcher& d, ModelDownloadRun& run, model::Config config, ModelHooks hooks) {
  // The default is filled in here because the hooks become const once they are moved into the
  // shared copy.
  if (!hooks.network_log) hooks.network_log = netlog_observer(netlog::application_slot);
  auto cfg = std::make_shared<const model::Config>(std::move(config));
  auto hk = std::make_shared<const ModelHooks>(std::move(hooks));
  d.bind("provider_status", [cfg](const ipc::Args&) { return provider_status(*cfg); });
  d.bind("list_models", [cfg](const ipc::Args&) { return list_models(*cfg); });
  d.bind("warm_model", [cfg](const ipc::Args& a) { return warm_model(a.text("modelName"), *cfg); });
  d.bind("unload_model", [cfg](const ipc::Args& a) { return unload_model(a.text("model"), *cfg); });
  d.bind("test_model", [cfg](const ipc::Args& a) { return test_model(a.text("modelName"), *cfg); });
  d.bind("pull_model", [cfg, hk, &run](const ipc::Args& a) {
    return pull_model(run, a.text("modelName"), channel_sink(a.channel("onProgress")), *hk, *cfg);
  });
  d.bind("update_model", [cfg, hk, &run](const ipc::Args& a) {
    return update_model(run, a.text("modelName"), channel_sink(a.channel("onProgress")), *hk, *cfg);
  });
  // Uses the same run as the two download commands; that is how it finds the download to stop.
  d.bind("cancel_model_download", [&run](const ipc::Args&) { return Json(cancel_model_download(run)); });
  d.bind("model_catalog", [](const ipc::Args&) { return model_catalog(); });
  d.bind("check_model_updates", [cfg, hk](const ipc::Args&) { return check_model_updates(*cfg, *hk); });
}

}  // namespace bv::engine_commands

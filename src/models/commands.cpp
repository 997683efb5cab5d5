/*
 * Carries out the model commands and shapes their results as JSON, with a null reply where there
 * is nothing to report. The two download commands run under a JobHold on the shared
 * ModelDownloadRun, whose flag is handed to the pull so that a cancel can reach it. Routing is
 * re-derived only after a pull has returned without throwing, and after the hold has ended.
 */
#include "models/commands.hpp"

#include <chrono>
#include <exception>

#include "core/url.hpp"
#include "store/netlog.hpp"

namespace bv::engine_commands {

Json provider_status(const model::Config& config) { return model::ollama_status(config).to_json(); }

Json list_models(const model::Config& config) {
  Json out = Json::array();
  // The details of every model share one listing's time: past it, the rest read unknown.
  const auto deadline = std::chrono::steady_clock::now() + config.manage_total;
  for (const auto& m : model::list_ollama_models(config)) {
    Json row = m.to_json();
    std::optional<std::vector<std::string>> capabilities;
    // The deadline is checked only before a request, so one begun just in time may still finish
    // after it.
    if (std::chrono::steady_clock::now() < deadline) capabilities = model::model_capabilities(m.name, config);
    // Null means the capabilities are unknown, while an empty array means the server reported
    // none.
    row["capabilities"] = capabilities ? Json(*capabilities) : Json(nullptr);
    out.push_back(std::move(row));
  }
  return out;
}

namespace {
bool installed(const std::vector<model::ModelInfo>& models, const std::string& name) {
  return model::find_model(models, name) != nullptr;
}

void resync(const ModelHooks& hooks) {
  if (!hooks.resync_routing) return;
  try {
    hooks.resync_routing();
  } catch (...) {
    // A failed re-sync does not undo a finished download.
  }
}
}  // namespace

Json warm_model(const std::string& model_name, const model::Config& config) {
  auto models = model::list_ollama_models(config);
  // Checked against a fresh listing, so a missing model fails with this sentence before any
  // warm-up is tried.
  if (!installed(models, model_name)) throw Error("Selected model is not installed locally");
  model::warm_up(model_name, config);
  return Json(nullptr);
}

Json unload_model(const std::string& model, const model::Config& config) {
  model::unload_ollama_model(model, config);
  return Json(nullptr);
}

Json test_model(const std::string& model_name, const model::Config& config) {
  return model::test_model_at(model_name, config).to_json();
}

Json pull_model(ModelDownloadRun& run, const std::string& model_name, const model::ProgressSink& progress,
                const ModelHooks& hooks, const model::Config& config) {
  bool listed = false;
  for (const auto& m : model::downloadable_models()) {
    if (m.name == model_name) listed = true;
  }
  // Refused before the hold is taken, so a name outside the catalogue gets this answer even while
  // another download runs.
  if (!listed) throw Error("Choose a model from the Brindlecot catalog");
  {
    // The inner block ends the hold before the re-sync, so a slow hook does not keep the next
    // download waiting.
    JobHold hold(run);
    model::pull_ollama_model_at_unrestricted(model_name, progress, hold.flag(), config);
  }
  resync(hooks);
  return Json(nullptr);
}

Json update_model(ModelDownloadRun& run, const std::string& model_name,
                  const model::ProgressSink& progress, const ModelHooks& hooks,
                  const model::Config& config) {
  {
    JobHold hold(run);
    // An update does not consult the catalogue: a registry reference and an installed copy are
    // what count. Both checks run under the hold, so no other download of this run can start
    // between them and the pull.
    if (!model::registry_reference(model_name)) throw Error("Only an installed local model can be updated");
    if (!installed(model::list_ollama_models(config), model_name)) {
      throw Error("Only an installed local model can be updated");
    }
    model::pull_ollama_model_at_unrestricted(model_name, progress, hold.flag(), config);
  }
  resync(hooks);
  return Json(nullptr);
}

bool cancel_model_download(ModelDownloadRun& run) { return run.cancel(); }

Json model_catalog() { return model::catalog_json(); }

// The returned observer keeps a reference to `slot`, which must therefore outlive it.
model::RequestObserver netlog_observer(const netlog::AppSlot& slot) {
  return [&slot](const model::RegistryRequest& request) {
    auto parsed = url::parse(request.url);
    // A request whose URL cannot be parsed is left out of the log.
    if (!parsed) return;
    std::optional<std::uint16_t> status;
    // Guards the narrowing cast: a status such as -1 or 70000 is recorded as no status instead of
    // wrapping to a false one.
    if (request.status && *request.status >= 0 && *request.status <= 65535) {
      status = static_cast<std::uint16_t>(*request.status);
    }
    netlog::record(slot, request.method, *parsed, status, request.duration, netlog::kModelUpdateCheck);
  };
}

Json check_model_updates(const model::Config& config, const ModelHooks& hooks) {
  auto installed_models = model::list_ollama_models(config);
  Json out = Json::array();
  for (const auto& row : model::check_ollama_updates(installed_models, config, hooks.network_log)) {
    out.push_back(row.to_json());
  }
  return out;
}

}  // namespace bv::engine_commands

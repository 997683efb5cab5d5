/*
 * Gathers what a run needs to reach and choose models. Stored profiles win; without them, profiles
 * are derived from the models the local server lists and saved, so later starts find them. Having
 * no profiles is an error, while a failed query for loaded models only leaves that list empty.
 */
#include "engine/providers.hpp"

#include "core/error.hpp"
#include "models/model.hpp"
#include "models/routing_commands.hpp"
#include "store/db.hpp"

namespace bv::scheduler {

provider::ProviderHandle DefaultProviders::provider(const router::ModelSelection& selection) const {
  return provider::ProviderHandle::from_profile(selection.provider_id, selection.base_url, external_, seams());
}

std::vector<router::ModelProfile> startup_profiles(db::EngineDb& db, const ProviderFactory& providers) {
  std::vector<router::ModelProfile> stored = db.with([](db::Connection& c) { return router::load_profiles(c); });
  if (!stored.empty()) return stored;
  // Without live providers there is no server to ask, so an empty table ends here.
  if (!providers.live()) throw Error(std::string(kNoModelProfiles));
  // Outside the database lock: the listing waits on the network.
  const auto installed = provider::ProviderHandle::local(providers.seams()).list_models();
  std::vector<router::ModelProfile> derived = router::auto_profiles(installed, providers.allows_external());
  // Tells two cases apart: nothing is installed, or models are installed but none gave a profile.
  if (derived.empty() && installed.empty()) throw Error(std::string(kNoInstalledModels));
  if (derived.empty()) throw Error(engine_commands::no_profiles_sentence(installed, providers.allows_external()));
  // Reached only with at least one profile, so an empty result is not stored.
  db.with([&](db::Connection& c) {
    for (const auto& p : derived) router::save_profile(c, p, false);
  });
  return derived;
}

router::ResourceSnapshot startup_resources(const ProviderFactory& providers, const std::filesystem::path& meminfo) {
  std::vector<std::string> names;
  if (providers.live()) {
    try {
      for (const auto& m : model::loaded_ollama_models(providers.seams().local)) names.push_back(m.name);
    } catch (const std::exception&) {
      names.clear();  // a server that cannot say has nothing loaded
    }
  }
  return router::resource_snapshot(std::move(names), meminfo);
}

}  // namespace bv::scheduler

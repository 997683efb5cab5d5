/*
 * Carries out the provider and routing commands and binds them to the dispatcher. Automatic
 * configuration runs in one direction: list the installed models, derive role profiles, then store
 * them with a worker count and reload what is stored. Commands that name a provider build a handle
 * from its id and address under the stored external-provider setting. The bound handlers share one
 * constant copy of the seams and reach the database through a pointer, so the database must
 * outlive them.
 */
#include "models/routing_commands.hpp"

#include "ipc/dispatcher.hpp"
#include "models/model.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace bv::engine_commands {

// The tests run from the broadest cause to the narrowest, so the first that fits names the reason.
// With one remote chat model and external providers off, chat is true and local_chat false, which
// gives kOnlyRemoteModels; with external providers on, the same list falls through to
// kNoSizedModels.
std::string no_profiles_sentence(const std::vector<provider::ProviderModel>& installed, bool allow_external) {
  if (installed.empty()) return kNoLocalModels;
  bool chat = false, local_chat = false;
  for (const auto& m : installed) {
    // An embedding model sets neither flag, so a list made up of nothing else ends in
    // kOnlyEmbeddingModels.
    if (m.id.find("embed") != std::string::npos) continue;
    chat = true;
    local_chat = local_chat || !m.remote || allow_external;
  }
  if (!chat) return kOnlyEmbeddingModels;
  if (!local_chat) return kOnlyRemoteModels;
  return kNoSizedModels;
}

std::vector<router::ModelProfile> configure_local_model_routing(db::EngineDb& db, bool force,
                                                                const RoutingSeams& seams) {
  // Listing and derivation run even when nothing will be written, so a stopped server
  // is reported either way.
  auto installed = provider::ProviderHandle::local(seams.provider).list_models();
  const bool allow_external = settings::settings_of(db).external_ai_providers;
  auto derived = router::auto_profiles(installed, allow_external);
  // Thrown before the first write, so a failed derivation leaves the stored profiles and worker
  // count as they were, even when forced.
  if (derived.empty()) throw Error(no_profiles_sentence(installed, allow_external));
  // No loaded model names are needed here, since the worker count uses just the machine's total
  // memory.
  const std::uint64_t total_mb = router::resource_snapshot({}, seams.meminfo).total_mb;

  return db.with([&](db::Connection& conn) {
    if (force || settings::auto_model_routing_of(conn)) {
      // Not one transaction: profiles saved before a failure stay saved.
      for (const auto& p : derived) router::save_profile(conn, p, false);
      // Only the worker count: the user's other settings stay as stored.
      settings::save_parallel_workers(conn,
                                      router::recommended_parallel_workers(derived, total_mb));
    }
    // Reads back from the store, so a caller that did not force and has automatic routing off gets
    // the existing profiles, not the derived ones.
    return router::load_profiles(conn);
  });
}

std::vector<router::ModelProfile> save_model_profile(const router::ModelProfile& profile,
                                                     db::EngineDb& db) {
  const bool allow_external = settings::settings_of(db).external_ai_providers;
  return db.with([&](db::Connection& conn) {
    router::save_profile(conn, profile, allow_external);
    return router::load_profiles(conn);
  });
}

router::ResourceSnapshot system_resources(const RoutingSeams& seams) {
  std::vector<std::string> names;
  try {
    for (const auto& m : model::loaded_ollama_models(seams.provider.local)) names.push_back(m.name);
  } catch (const std::exception&) {
    names.clear();  // a stopped server has nothing loaded
  }
  return router::resource_snapshot(std::move(names), seams.meminfo);
}

namespace {

// Reads the permission again for each call, so a changed setting takes effect on the next command
// without binding anything anew.
provider::ProviderHandle handle_for(db::EngineDb& db, std::string_view provider_id,
                                    std::string_view base_url, const RoutingSeams& seams) {
  // Unreadable settings count as the defaults: only loopback endpoints pass.
  const bool allow_external = settings::settings_of(db).external_ai_providers;
  return provider::ProviderHandle::from_profile(provider_id, base_url, allow_external,
                                                seams.provider);
}

Json profiles_json(const std::vector<router::ModelProfile>& profiles) {
  return router::profiles_to_json(profiles);
}

}  // namespace

std::vector<provider::ProviderModel> list_provider_models(db::EngineDb& db,
                                                          std::string_view provider_id,
                                                          std::string_view base_url,
                                                          const RoutingSeams& seams) {
  return handle_for(db, provider_id, base_url, seams).list_models();
}

Json provider_health(db::EngineDb& db, std::string_view provider_id, std::string_view base_url,
                     const RoutingSeams& seams) {
  // One handle answers both questions, so health and capabilities describe the same endpoint under
  // the same permission.
  auto handle = handle_for(db, provider_id, base_url, seams);
  Json report = Json::object();
  report["health"] = handle.health().to_json();
  report["capabilities"] = handle.capabilities().to_json();
  return report;
}

void register_routing_commands(ipc::Dispatcher& dispatcher, db::EngineDb& db, RoutingSeams seams) {
  // The handlers stay in the dispatcher after this function returns, so they hold the seams by
  // shared pointer instead of referring to the parameter.
  auto shared = std::make_shared<const RoutingSeams>(std::move(seams));
  db::EngineDb* store = &db;

  dispatcher.bind("list_provider_models", [store, shared](const ipc::Args& a) {
    Json out = Json::array();
    for (const auto& m : list_provider_models(*store, a.text("providerId"), a.text("baseUrl"), *shared))
      out.push_back(m.to_json());
    return out;
  });
  dispatcher.bind("provider_health", [store, shared](const ipc::Args& a) {
    return provider_health(*store, a.text("providerId"), a.text("baseUrl"), *shared);
  });
  dispatcher.bind("system_resources",
                  [shared](const ipc::Args&) { return system_resources(*shared).to_json(); });
  dispatcher.bind("list_model_profiles", [store](const ipc::Args&) {
    return profiles_json(store->with([](db::Connection& c) { return router::load_profiles(c); }));
  });
  dispatcher.bind("save_model_profile", [store](const ipc::Args& a) {
    router::ModelProfile profile;
    // Only the decoding is inside the try: a malformed profile is reported as an invalid "profile"
    // argument of this command, while an error from saving passes on with its own message.
    try {
      profile = router::ModelProfile::from_json(a.record("profile"));
    } catch (const router::DecodeError& e) {
      throw Error(ipc::invalid_args_sentence("profile", a.command(), e.reason()));
    }
    return profiles_json(save_model_profile(profile, *store));
  });
  // Passes force as false, so profiles are written only if the settings ask for automatic routing;
  // auto_configure_profiles below passes true and writes regardless of that setting.
  dispatcher.bind("sync_auto_model_routing", [store, shared](const ipc::Args&) {
    return profiles_json(configure_local_model_routing(*store, false, *shared));
  });
  dispatcher.bind("auto_configure_profiles", [store, shared](const ipc::Args&) {
    return profiles_json(configure_local_model_routing(*store, true, *shared));
  });
}

}  // namespace bv::engine_commands

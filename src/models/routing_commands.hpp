#pragma once
// The provider and routing commands: listing and health of any provider, the memory
// picture, the stored role profiles and their automatic configuration from the
// models installed in the local model server.
#include <filesystem>
#include <vector>

#include "core/json.hpp"
#include "models/profiles.hpp"
#include "models/provider.hpp"
#include "models/router.hpp"

namespace bv::db {
class EngineDb;
}
namespace bv::ipc {
class Dispatcher;
}

namespace bv::engine_commands {

// Addresses the commands reach; tests point them at loopback fakes and fixtures.
struct RoutingSeams {
  provider::Seams provider;
  std::filesystem::path meminfo = std::filesystem::path(router::kMeminfoPath);
};

inline constexpr const char* kNoLocalModels =
    "No local models found. Install one with `ollama pull qwen2.5-coder:7b` and `ollama pull "
    "gpt-oss:20b`.";

// Derives profiles from the installed models and, when forced or when the settings
// ask for automatic routing, stores them with the recommended worker count. Returns
// the stored profiles. Throws bv::Error.
std::vector<router::ModelProfile> configure_local_model_routing(db::EngineDb& db, bool force,
                                                                const RoutingSeams& seams = {});

// Saves one profile under the settings' external-provider permission (defaults when
// the settings cannot be read) and returns every stored profile. Throws bv::Error.
std::vector<router::ModelProfile> save_model_profile(const router::ModelProfile& profile,
                                                     db::EngineDb& db);

// The loaded models of the local server (none when it cannot be asked) with the
// machine's memory figures. Never throws.
router::ResourceSnapshot system_resources(const RoutingSeams& seams = {});

std::vector<provider::ProviderModel> list_provider_models(db::EngineDb& db,
                                                          std::string_view provider_id,
                                                          std::string_view base_url,
                                                          const RoutingSeams& seams = {});

// {"health": ProviderHealth, "capabilities": ProviderCapabilities}
Json provider_health(db::EngineDb& db, std::string_view provider_id, std::string_view base_url,
                     const RoutingSeams& seams = {});

// Binds list_provider_models, provider_health, system_resources, list_model_profiles,
// save_model_profile, sync_auto_model_routing and auto_configure_profiles.
void register_routing_commands(ipc::Dispatcher& dispatcher, db::EngineDb& db,
                               RoutingSeams seams = {});

}  // namespace bv::engine_commands

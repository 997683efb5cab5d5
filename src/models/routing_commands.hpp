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
inline constexpr const char* kOnlyRemoteModels =
    "The installed models run on a remote service, and External AI providers is off. Install a local "
    "model with `ollama pull qwen2.5-coder:7b`, or enable external AI providers in Settings.";
inline constexpr const char* kOnlyEmbeddingModels =
    "The installed models only make embeddings. Install a chat model with `ollama pull "
    "qwen2.5-coder:7b` and `ollama pull gpt-oss:20b`.";
inline constexpr const char* kNoSizedModels =
    "The local model server does not say how large the installed models are, so no role was given "
    "automatically. Choose a model for each role in Settings › Models.";

// Why the installed models yield no profiles: kNoLocalModels only when none is listed.
std::string no_profiles_sentence(const std::vector<provider::ProviderModel>& installed, bool allow_external);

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

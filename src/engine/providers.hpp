#pragma once
// Where a run's model providers come from, and the model checks at the start of a run:
// the profiles the phases route between and the memory picture they route with.
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "models/profiles.hpp"
#include "models/provider.hpp"
#include "models/router.hpp"

namespace bv::db {
class EngineDb;
}

namespace bv::scheduler {

inline constexpr std::string_view kNoModelProfiles = "No model profiles are configured";
inline constexpr std::string_view kNoInstalledModels =
    "No local models are installed. Run `ollama pull <model>` first.";

class ProviderFactory {
public:
  // `seams` name the local model server that the start-up checks ask.
  explicit ProviderFactory(provider::Seams seams = {}) : seams_(std::move(seams)) {}
  virtual ~ProviderFactory() = default;

  // The provider behind one routed selection. Throws bv::Error.
  virtual provider::ProviderHandle provider(const router::ModelSelection& selection) const = 0;
  // Whether real model providers are behind the run: only then are the installed and
  // loaded models asked for.
  virtual bool live() const = 0;
  // Whether endpoints and models beyond this machine may serve the run.
  virtual bool allows_external() const { return false; }

  const provider::Seams& seams() const { return seams_; }

private:
  provider::Seams seams_;
};

// The application's factory: endpoints beyond this machine only with the user's setting.
class DefaultProviders : public ProviderFactory {
public:
  explicit DefaultProviders(bool external_ai_providers, provider::Seams seams = {})
      : ProviderFactory(std::move(seams)), external_(external_ai_providers) {}

  provider::ProviderHandle provider(const router::ModelSelection& selection) const override;
  bool live() const override { return true; }
  bool allows_external() const override { return external_; }

private:
  bool external_;
};

// The stored profiles unchanged; with none stored, profiles derived from the local
// server's installed models, stored in order under one hold of the database. Throws
// bv::Error: kNoModelProfiles when the factory is not live, the listing's sentence,
// kNoInstalledModels, the first save's refusal.
std::vector<router::ModelProfile> startup_profiles(db::EngineDb& db, const ProviderFactory& providers);

// The memory picture of the run, with the local server's loaded models when the factory
// is live (none when it cannot say). Never fails.
router::ResourceSnapshot startup_resources(const ProviderFactory& providers,
                                           const std::filesystem::path& meminfo = router::kMeminfoPath);

}  // namespace bv::scheduler

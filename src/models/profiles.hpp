#pragma once
// Role profiles: which provider and model serve the fast, smart and deep roles, their
// validation and storage in table model_profiles, and the profiles derived from the
// models installed in the local model server.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace bv::db {
class Connection;
}
namespace bv::provider {
struct ProviderModel;
}

namespace bv::router {

enum class ModelRole { Fast = 0, Smart = 1, Deep = 2 };

inline constexpr ModelRole kRoles[] = {ModelRole::Fast, ModelRole::Smart, ModelRole::Deep};

std::string_view role_name(ModelRole role);
// Exactly "fast", "smart" or "deep".
std::optional<ModelRole> parse_role(std::string_view text);

// A record argument that does not decode. `key` names the member at fault (the
// record's own key when the record as a whole is wrong) and `reason` says why, in the
// words the argument decoder uses.
class DecodeError : public Error {
public:
  DecodeError(std::string key, std::string reason)
      : Error(reason), key_(std::move(key)), reason_(std::move(reason)) {}
  const std::string& key() const { return key_; }
  const std::string& reason() const { return reason_; }

private:
  std::string key_;
  std::string reason_;
};

// Strict readers of a record argument: a missing member or a value of another type throws
// DecodeError naming the key ("missing field `<key>`", "invalid type: ..., expected a string").
const Json& decoded_member(const Json& obj, const char* key);
std::string decoded_text(const Json& obj, const char* key);

struct ModelProfile {
  ModelRole role = ModelRole::Fast;
  std::string provider_id;
  std::string base_url;
  std::string model;
  std::uint32_t context_window = 0;
  bool enabled = true;
  std::uint8_t min_complexity = 1;
  bool load_on_demand = true;
  std::vector<std::string> strengths;
  std::vector<std::string> weaknesses;
  std::uint32_t memory_cost_mb = 0;
  std::uint32_t priority = 10;
  std::optional<float> temperature;

  Json to_json() const;
  // Every key is required except temperature (absent or null means none); unknown
  // keys are ignored. Throws DecodeError.
  static ModelProfile from_json(const Json& value);

  bool operator==(const ModelProfile&) const = default;
};

Json profiles_to_json(const std::vector<ModelProfile>& profiles);

// The save checks in order; throws bv::Error with the first failing sentence.
void validate_profile(const ModelProfile& profile, bool allow_external);

// Validates, then inserts or replaces the row of the profile's role. Throws bv::Error.
void save_profile(db::Connection& conn, const ModelProfile& profile, bool allow_external);

// Stored profiles, fast, smart, deep (only roles with a row). Throws bv::Error.
std::vector<ModelProfile> load_profiles(db::Connection& conn);

// A stored or received number as a temperature: values beyond single precision
// become infinite (and so fail validation) instead of converting undefinedly.
float to_f32(double value);

// Size in billions of parameters read from a model name ("qwen2.5-coder:7b" is 7),
// or nothing when the name carries no recognisable size.
std::optional<float> parameter_billions(std::string_view model_id);

// Estimated memory of a model in MiB: the reported byte size plus 1 GiB of working
// room, else 700 MiB per billion parameters.
std::uint32_t memory_cost_mb(std::optional<std::uint64_t> size_bytes, float billions);

// Profiles derived from the local server's installed models, fast, smart, deep.
std::vector<ModelProfile> auto_profiles(const std::vector<provider::ProviderModel>& models);

// 1 or 2.
std::uint32_t recommended_parallel_workers(const std::vector<ModelProfile>& profiles,
                                           std::uint64_t total_mb);

}  // namespace bv::router

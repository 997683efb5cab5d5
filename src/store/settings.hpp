#pragma once
// The engine settings record: one JSON document in table engine_settings, merged over
// the defaults on every read, validated before every write and after every read.
// Nothing is cached; every reader loads the record from the database.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "store/db.hpp"

namespace bv::settings {

inline constexpr std::string_view kStorageKey = "engine_settings_v1";
inline constexpr std::string_view kOwnerRefusal =
    "The Owner Node role is signed: use Settings › Updates › Make this the Owner Node";

struct EngineSettings {
  std::string node_role = "unconfigured";
  bool autonomous_approved_actions = false;
  bool auto_review = true;
  bool auto_fix_findings = true;
  bool internet_tools = true;
  bool external_ai_providers = false;
  std::uint32_t context_budget_tokens = 16384;
  std::string default_profile = "fast";
  std::uint32_t worker_retries = 2;
  std::uint32_t senior_retries = 2;
  std::uint32_t deep_retries = 1;
  std::uint32_t max_parallel_workers = 1;
  bool auto_model_routing = true;
  std::uint32_t command_timeout_secs = 300;
  bool continuous_learning = true;
  bool auto_promote = false;
  bool check_app_updates_automatically = false;
  bool check_updates_automatically = false;
  std::string update_channel = "stable";
  std::string update_url;
  bool auto_checkpoint = true;
  std::string interface_language = "en";

  // The first failing rule's message, or nothing when the record is valid.
  std::optional<std::string> validate() const;

  // The JSON object with every key in record order.
  Json to_json() const;
  // Reads every key strictly (unknown keys are ignored). Throws bv::Error with the
  // reader's description of the first missing or mistyped member.
  static EngineSettings from_json(const Json& j);

  bool operator==(const EngineSettings&) const = default;
};

bool is_supported_language(std::string_view code);

// The installation's verified role ("owner", "team" or "unconfigured"), read on the
// engine connection. The roles module installs the real source; until then, and
// whenever it is reset, the answer is "unconfigured".
using VerifiedRoleSource = std::function<std::string(db::Connection&)>;
void set_verified_role_source(VerifiedRoleSource source);  // empty resets
std::string verified_role(db::Connection& conn);

// The effective record. Throws bv::Error (database text, or the reader's text for a
// stored member of the wrong type).
EngineSettings load(db::Connection& conn);

// Validates, applies the role rules, records a role change, writes, and returns the
// record as stored. Throws bv::Error; nothing is written on failure.
EngineSettings save(db::Connection& conn, EngineSettings next);

// What automatic routing reads and writes. It owns only `maxParallelWorkers`; the
// rest of the stored record is the user's and stays byte for byte as it was, even
// when it fails validation and reads as the defaults.
// The stored `autoModelRouting` when the stored record holds one, else the effective
// value. Throws bv::Error like load.
bool auto_model_routing_of(db::Connection& conn);
// Sets the stored `maxParallelWorkers` (1 to 4); with no stored record, saves the
// effective record with that count. A stored text that is not a JSON object is left
// alone. Throws bv::Error.
void save_parallel_workers(db::Connection& conn, std::uint32_t workers);

// The effective record, or the defaults whenever loading fails for any reason.
EngineSettings settings_of(db::EngineDb& db);

}  // namespace bv::settings

/*
 * Sets up an owner and a team in one process, and supplies rules, profiles and packages to the
 * update tests. The constructor creates the owner's key and has the team trust its public half, so
 * a package from build or sign can be verified on the team side straight away.
 */
#pragma once
// Two installations for the update package tests: an Owner Node with its signing key
// and a Team Node that trusts it, each with its own data folder and engine database.
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "learning/keys.hpp"
#include "learning/machines.hpp"
#include "learning/roles.hpp"
#include "learning/rules.hpp"
#include "learning/updates.hpp"
#include "models/profiles.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"

namespace bv::test {

// Kind, source and time are fixed, so equal arguments give equal rules and tests can recompute a
// payload's size.
inline learning::OwnerRule owner_rule(const std::string& id, const std::string& name, const std::string& body,
                                      std::int64_t version = 1, bool active = true) {
  return learning::OwnerRule{id, "rule", name, body, version, active, "promoted", "2026-01-02T03:04:05+00:00"};
}

inline router::ModelProfile local_profile(router::ModelRole role, const std::string& model) {
  router::ModelProfile p;
  p.role = role;
  p.provider_id = "ollama";
  p.base_url = "http://127.0.0.1:11434";
  p.model = model;
  p.context_window = 8192;
  return p;
}

struct UpdateTeam {
  Machine owner;
  Machine team;
  settings::EngineSettings owner_settings;
  settings::EngineSettings team_settings;
  std::string owner_public_key;
  std::string key_id;

  UpdateTeam() {
    owner_settings.node_role = "owner";
    team_settings.node_role = "team";
    // The order matters: becoming owner makes the key file, the next step loads that file, and
    // only then is there a public key for the team to trust.
    key_id = owner.with([&](db::Connection& c) { return *roles::become_owner(c, owner.key_path()).key_id; });
    owner_public_key = updates::public_key_text(updates::load_signing_key(owner.key_path()));
    team.with([&](db::Connection& c) { updates::trust_key(c, owner_public_key, updates::kEnrollmentLabel); });
  }

  void set_rules(Machine& m, const std::vector<learning::OwnerRule>& rules) {
    m.with([&](db::Connection& c) { learning::restore_rules(c, rules); });
  }
  std::vector<learning::OwnerRule> rules(Machine& m) {
    return m.with([](db::Connection& c) { return learning::list_rules(c, learning::RuleFilter::All); });
  }

  std::string build(const std::string& version, bool profiles = false,
                    std::optional<std::filesystem::path> bundle = std::nullopt, const std::string& notes = "notes") {
    updates::BuildRequest r{version, notes, profiles, std::move(bundle)};
    return updates::build_package(*owner.db, owner_settings, owner.key_path(), r);
  }

  // The package signed with the owner key over exactly `manifest`.
  std::string sign(const std::string& manifest) {
    // Unlike build, this neither composes nor checks the manifest, so a test can put a real
    // signature on altered or malformed text.
    const auto key = updates::load_signing_key(owner.key_path());
    updates::Package p{"bcq/1", manifest, hash::base64_encode(key.sign(manifest)), key_id};
    return updates::write_package(p);
  }
};

}  // namespace bv::test

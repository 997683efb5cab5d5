/*
 * Turns risk levels, command classes and decisions into their text and back, and builds the
 * assessment that carries them. An assessment starts from one level, whose decision is derived
 * from it; later findings can only push the level up, and a refusal overrides both level and
 * decision. Each finding adds its reason, so the list keeps the order in which they were made. The
 * JSON form uses the same text tables in both directions, so what is written can be read back.
 */
#include "exec/risk_levels.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/error.hpp"

namespace bv::policy {

namespace {

// Each table is indexed by the enumerator's numeric value, so its order must follow the enum's;
// reordering one side alone would silently change what is shown and what is parsed.
constexpr std::array<std::string_view, 6> kLevelText = {"R0", "R1", "R2", "R3", "R4", "R5"};
constexpr std::array<std::string_view, 6> kLevelLabel = {"Read-only",          "Local safe write",
                                                         "Project write",      "External side effect",
                                                         "Privileged or production", "Destructive or irreversible"};
constexpr std::array<std::string_view, 6> kClassText = {"read_only",   "local_safe_write", "project_write",
                                                        "system_change", "destructive",   "external_side_effect"};
constexpr std::array<std::string_view, 5> kDecisionText = {"allow", "allow_in_scope", "require_approval",
                                                           "require_explicit", "block"};

// The match is exact and case-sensitive, and the position found becomes the enumerator: "R3" sits
// at index 3 and yields the value 3, while "r3" yields nothing.
template <typename E, std::size_t N>
std::optional<E> parse_in(const std::array<std::string_view, N>& table, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (table[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

std::string_view to_text(RiskLevel level) { return kLevelText[static_cast<std::size_t>(level)]; }
std::string_view to_text(CommandClass cls) { return kClassText[static_cast<std::size_t>(cls)]; }
std::string_view to_text(Decision decision) { return kDecisionText[static_cast<std::size_t>(decision)]; }
std::string_view label(RiskLevel level) { return kLevelLabel[static_cast<std::size_t>(level)]; }

// Block is not among the results: it comes from refuse() or from decoded JSON, whatever the level.
Decision decision_of(RiskLevel level) {
  switch (level) {
    case RiskLevel::R0:
      return Decision::Allow;
    case RiskLevel::R1:
      return Decision::AllowInScope;
    case RiskLevel::R2:
    case RiskLevel::R3:
      return Decision::RequireApproval;
    case RiskLevel::R4:
    case RiskLevel::R5:
      return Decision::RequireExplicit;
  }
  // Reached only by a value outside the enumerators, which gets the strictest decision a level can
  // give.
  return Decision::RequireExplicit;
}

std::optional<RiskLevel> parse_risk_level(std::string_view text) { return parse_in<RiskLevel>(kLevelText, text); }
std::optional<CommandClass> parse_command_class(std::string_view text) {
  return parse_in<CommandClass>(kClassText, text);
}
std::optional<Decision> parse_decision(std::string_view text) { return parse_in<Decision>(kDecisionText, text); }

RiskAssessment RiskAssessment::make(RiskLevel level, CommandClass cls, std::string capability, std::string reason) {
  RiskAssessment a;
  a.level = level;
  a.cls = cls;
  a.decision = decision_of(level);
  a.capability = std::move(capability);
  a.reasons.push_back(std::move(reason));
  return a;
}

// Class and capability follow the highest level seen. From R1, raising to R3 replaces both and
// requires approval; a later R2 then adds its reason and nothing else. An equal level also keeps
// the first class and capability.
void RiskAssessment::raise(RiskLevel to, CommandClass new_cls, std::string new_capability, std::string reason) {
  if (level < to) {
    level = to;
    cls = new_cls;
    capability = std::move(new_capability);
  }
  reasons.push_back(std::move(reason));
  // Taking the larger value keeps an earlier Block, since R5 alone would give RequireExplicit;
  // this relies on decisions being numbered from mildest to strictest.
  decision = std::max(decision, decision_of(level));
}

// The decision is set directly because no level leads to Block. The capability stays as it was.
void RiskAssessment::refuse(std::string reason) {
  decision = Decision::Block;
  level = RiskLevel::R5;
  cls = CommandClass::Destructive;
  reasons.push_back(std::move(reason));
}

Json RiskAssessment::to_json() const {
  Json j = Json::object();
  j["level"] = to_text(level);
  j["class"] = to_text(cls);
  j["decision"] = to_text(decision);
  j["capability"] = capability;
  j["reasons"] = reasons;
  j["outsideWorkspace"] = outside_workspace;
  j["network"] = network;
  return j;
}

namespace {

// Marked as never returning, so callers may use a value right after the check that guards it.
[[noreturn]] void decode_fail(const std::string& reason) { throw Error(reason); }

const Json& field(const Json& obj, const char* key) { return required_field(obj, key); }

template <typename E>
E variant_field(const Json& obj, const char* key, std::optional<E> (*parse)(std::string_view),
                std::string_view expected) {
  std::string t = text_field(obj, key);
  auto e = parse(t);
  if (!e) decode_fail("unknown variant `" + t + "`, expected " + std::string(expected));
  return *e;
}

}  // namespace

// Throws at the first field that does not fit, so a half-filled assessment never reaches the
// caller.
RiskAssessment RiskAssessment::from_json(const Json& value) {
  if (!value.is_object()) decode_fail(invalid_type(value, "struct RiskAssessment"));
  RiskAssessment a;
  a.level = variant_field<RiskLevel>(value, "level", &parse_risk_level,
                                     "one of `R0`, `R1`, `R2`, `R3`, `R4`, `R5`");
  a.cls = variant_field<CommandClass>(value, "class", &parse_command_class,
                                      "one of `read_only`, `local_safe_write`, `project_write`, `system_change`, "
                                      "`destructive`, `external_side_effect`");
  // Read from its own field instead of derived from the level, so a refused R5 comes back as
  // Block.
  a.decision = variant_field<Decision>(value, "decision", &parse_decision,
                                       "one of `allow`, `allow_in_scope`, `require_approval`, `require_explicit`, "
                                       "`block`");
  a.capability = text_field(value, "capability");
  const Json& reasons = field(value, "reasons");
  if (!reasons.is_array()) decode_fail(invalid_type(reasons, "a sequence"));
  for (const auto& r : reasons) {
    if (!r.is_string()) decode_fail(invalid_type(r, "a string"));
    a.reasons.push_back(r.get<std::string>());
  }
  a.outside_workspace = bool_field(value, "outsideWorkspace");
  a.network = bool_field(value, "network");
  return a;
}

}  // namespace bv::policy

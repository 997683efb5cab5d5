#pragma once
// The vocabulary of the command policy: risk levels, command classes and decisions, and
// the assessment record every rule returns.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace bv::policy {

enum class RiskLevel { R0, R1, R2, R3, R4, R5 };
enum class CommandClass { ReadOnly, LocalSafeWrite, ProjectWrite, SystemChange, Destructive, ExternalSideEffect };
enum class Decision { Allow, AllowInScope, RequireApproval, RequireExplicit, Block };

std::string_view to_text(RiskLevel level);
std::string_view to_text(CommandClass cls);
std::string_view to_text(Decision decision);
// The label the interface shows for a level ("Read-only" ... "Destructive or irreversible").
std::string_view label(RiskLevel level);
// The fixed decision of a level; no level maps to block.
Decision decision_of(RiskLevel level);

// Exact, case-sensitive, untrimmed.
std::optional<RiskLevel> parse_risk_level(std::string_view text);
std::optional<CommandClass> parse_command_class(std::string_view text);
std::optional<Decision> parse_decision(std::string_view text);

struct RiskAssessment {
  RiskLevel level = RiskLevel::R3;
  CommandClass cls = CommandClass::ExternalSideEffect;
  Decision decision = Decision::RequireApproval;
  std::string capability;
  std::vector<std::string> reasons;
  bool outside_workspace = false;
  bool network = false;
  // For a rating of capability "unknown_program": the program it is about as the command
  // named it, which is all a grant made from its card covers. Not part of the JSON.
  std::string program;

  // A fresh record: the level's decision, the one reason, both flags false.
  static RiskAssessment make(RiskLevel level, CommandClass cls, std::string capability, std::string reason);

  // Never lowers anything: a higher level replaces level, class and capability; the
  // reason is always appended; the decision grows to the level's decision.
  void raise(RiskLevel level, CommandClass cls, std::string capability, std::string reason);

  // An outright refusal: block, R5, destructive; the capability stays.
  void refuse(std::string reason);

  // Keys in declaration order: level, class, decision, capability, reasons,
  // outsideWorkspace, network.
  Json to_json() const;
  // Strict: every key required, every value of its type. Throws bv::Error with the
  // decoder's reason ("missing field `network`").
  static RiskAssessment from_json(const Json& value);

  // As the JSON goes: `program` only annotates the record for grants.
  bool operator==(const RiskAssessment& other) const {
    return level == other.level && cls == other.cls && decision == other.decision &&
           capability == other.capability && reasons == other.reasons &&
           outside_workspace == other.outside_workspace && network == other.network;
  }
};

}  // namespace bv::policy

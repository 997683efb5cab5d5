// Placeholder of the risk vocabulary until the command classifier lands on main.
#include "exec/policy.hpp"

namespace bv::policy {

std::string_view to_text(RiskLevel level) {
  static constexpr std::string_view kText[] = {"R0", "R1", "R2", "R3", "R4", "R5"};
  return kText[static_cast<int>(level)];
}

std::optional<RiskLevel> parse_risk_level(std::string_view text) {
  for (int i = 0; i <= 5; ++i)
    if (to_text(static_cast<RiskLevel>(i)) == text) return static_cast<RiskLevel>(i);
  return std::nullopt;
}

Json RiskAssessment::to_json() const {
  static constexpr std::string_view kClass[] = {"read_only",   "local_safe_write", "project_write",
                                                "system_change", "destructive",    "external_side_effect"};
  static constexpr std::string_view kDecision[] = {"allow", "allow_in_scope", "require_approval", "require_explicit",
                                                   "block"};
  Json j = Json::object();
  j["level"] = to_text(level);
  j["class"] = kClass[static_cast<int>(cls)];
  j["decision"] = kDecision[static_cast<int>(decision)];
  j["capability"] = capability;
  j["reasons"] = reasons;
  j["outsideWorkspace"] = outside_workspace;
  j["network"] = network;
  return j;
}

RiskAssessment assess_command(std::string_view, const std::vector<std::string>&, const std::filesystem::path&) {
  RiskAssessment a;
  a.level = RiskLevel::R3;
  a.cls = CommandClass::ExternalSideEffect;
  a.decision = Decision::RequireApproval;
  a.capability = "unknown_program";
  a.reasons = {"Program is not in a known category; review it before running"};
  return a;
}

}  // namespace bv::policy

#pragma once
// Placeholder of the risk vocabulary until the command classifier lands on main.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace bv::policy {

enum class RiskLevel { R0, R1, R2, R3, R4, R5 };
enum class CommandClass { ReadOnly, LocalSafeWrite, ProjectWrite, SystemChange, Destructive, ExternalSideEffect };
enum class Decision { Allow, AllowInScope, RequireApproval, RequireExplicit, Block };

struct RiskAssessment {
  RiskLevel level = RiskLevel::R0;
  CommandClass cls = CommandClass::ReadOnly;
  Decision decision = Decision::Allow;
  std::string capability;
  std::vector<std::string> reasons;
  bool outside_workspace = false;
  bool network = false;
  Json to_json() const;
};

std::string_view to_text(RiskLevel level);
std::optional<RiskLevel> parse_risk_level(std::string_view text);

RiskAssessment assess_command(std::string_view program, const std::vector<std::string>& args,
                              const std::filesystem::path& workspace);

}  // namespace bv::policy

#pragma once
// Command policy: how risky a proposed command or file write is, and what the user
// must do before it may run. Every rating is static: nothing is started or read,
// only the file system is consulted to resolve paths.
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

  bool operator==(const RiskAssessment&) const = default;
};

// The value of HOME in the application's environment, or nothing when unset.
std::optional<std::filesystem::path> home_from_environment();

// The real location of a path as far as it exists, followed by the names that do not
// exist yet; a purely lexical form (no "." or "..") when nothing can be resolved.
std::filesystem::path normalize(const std::filesystem::path& path);

// Whether an already normalised path lies in an operating-system location or in one
// of the user's credential stores (or is the home folder itself).
bool is_protected_location(const std::filesystem::path& path);
bool is_protected_location(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

// Rates writing (or deleting) one file for a workspace; the target is relative to the
// workspace or absolute.
RiskAssessment assess_file_write(const std::filesystem::path& workspace, const std::filesystem::path& target,
                                 bool deletion);
RiskAssessment assess_file_write(const std::filesystem::path& workspace, const std::filesystem::path& target,
                                 bool deletion, const std::optional<std::filesystem::path>& home);

// Rates one command (program plus arguments, never a shell line) for a workspace.
RiskAssessment assess_command(std::string_view program, const std::vector<std::string>& args,
                              const std::filesystem::path& workspace);
RiskAssessment assess_command(std::string_view program, const std::vector<std::string>& args,
                              const std::filesystem::path& workspace,
                              const std::optional<std::filesystem::path>& home);

// The family classifiers the command classifier hands over to. The package runners
// (npx, bunx) look for the tool in the workspace's node_modules/.bin.
RiskAssessment assess_git(const std::vector<std::string>& args);
RiskAssessment assess_package_manager(std::string_view name, const std::vector<std::string>& args,
                                      const std::filesystem::path& workspace);
RiskAssessment assess_remote_tool(std::string_view name, const std::vector<std::string>& args);

}  // namespace bv::policy

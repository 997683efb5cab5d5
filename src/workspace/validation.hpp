#pragma once
// Validator detection: the checks a project already knows how to run on itself,
// recognised from the files at its root without running anything.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::validation {

enum class ValidatorKind { Format, Typecheck, Lint, Test, Build, E2e, Runtime, Browser };

struct Validator {
  ValidatorKind kind;
  std::string name;
  std::string program;
  std::vector<std::string> args;
  std::uint8_t min_tier;

  // Program, one blank and the arguments joined with blanks, trimmed.
  std::string command_line() const;
};

// "pnpm", "yarn" or "bun" by lock file, else "npm".
std::string package_manager(const std::string& root);
// As package_manager, only when "package.json" is a file at the root.
std::optional<std::string> detected_package_manager(const std::string& root);
// The validators of the folder, sorted by tier then kind. Never fails.
std::vector<Validator> detect_validators(const std::string& root);

}  // namespace bv::validation

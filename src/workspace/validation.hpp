#pragma once
// Validator detection: the checks a project already knows how to run on itself,
// recognised from the files at its root without running anything.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace bv::history {
class SessionStore;
}

namespace bv::validation {

// Declaration order is also the sort order of detection and of planned checks.
enum class ValidatorKind { Format, Typecheck, Lint, Test, Build, E2e, Runtime, Browser };

// "format", "typecheck", ...: the kind on the wire.
std::string_view wire_text(ValidatorKind kind);
// "Format", "Typecheck", ...: the kind in notes.
std::string_view display_name(ValidatorKind kind);
// A task's validation word: the wire texts and their aliases ("types", "tests", "http", ...),
// compared exactly. Nothing for any other word.
std::optional<ValidatorKind> parse_kind(std::string_view word);
// A kind read from JSON: exactly one of the wire texts; anything else throws
// bv::Error with the decoder's reason.
ValidatorKind kind_from_json(const Json& value);

struct Validator {
  ValidatorKind kind;
  std::string name;
  std::string program;
  std::vector<std::string> args;
  std::uint8_t min_tier;

  // Program, one blank and the arguments joined with blanks, trimmed.
  std::string command_line() const;
  // {kind, name, program, args, minTier}.
  Json to_json() const;
};

// "pnpm", "yarn" or "bun" by lock file, else "npm".
std::string package_manager(const std::string& root);
// As package_manager, only when "package.json" is a file at the root.
std::optional<std::string> detected_package_manager(const std::string& root);
// The validators of the folder, sorted by tier then kind. Never fails.
std::vector<Validator> detect_validators(const std::string& root);

// Authorises the folder (the gate's sentence is thrown unchanged) and detects on the
// canonical path the gate returns.
std::vector<Validator> detect_project_validators(history::SessionStore& sessions, const std::string& workspace_path);

}  // namespace bv::validation

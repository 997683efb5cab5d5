#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace bv::ipc {
class Dispatcher;
}

// The built-in role prompts, their provenance records and the stamp over all of them.
namespace bv::prompts {

enum class PromptRole { System, Coder, Planner, Reviewer, Security, Summarize, Vision, VisionExtract, ImagePrompt };

inline constexpr std::size_t kRoleCount = 9;
// Listing and fingerprint order.
inline constexpr std::array<PromptRole, kRoleCount> kRoles = {
    PromptRole::System,    PromptRole::Coder,  PromptRole::Planner,       PromptRole::Reviewer,   PromptRole::Security,
    PromptRole::Summarize, PromptRole::Vision, PromptRole::VisionExtract, PromptRole::ImagePrompt};

std::string_view role_name(PromptRole role);  // "system", "vision_extract", ...
std::string_view text(PromptRole role);        // sent unchanged by its users

struct PromptInfo {
  PromptRole role = PromptRole::System;
  std::string id;
  std::string version;
  std::string sha256;  // first 16 hex digits of the text's digest
  std::uint64_t characters = 0;  // bytes of the text
  Json to_json() const;
};

PromptInfo info(PromptRole role);
// The same record for any text (the title line gives id and version).
PromptInfo describe(PromptRole role, std::string_view text);

// "v3@1a2b3c4d,v2@...": version and the first 8 digest digits of every text in role order.
std::string fingerprint();
std::string fingerprint_of(const std::array<std::string_view, kRoleCount>& texts);

// The implementation worker's system prompt: the system body, the coder text and the
// owner rules (first 6,000 characters) when there are any.
std::string worker_system(std::string_view owner_rules);

// list_prompts: every record in role order.
Json list_prompts();
void register_commands(ipc::Dispatcher& dispatcher);

}  // namespace bv::prompts

#pragma once
// Explains one review finding to the developer, grounded in the diff it concerns. Advisory
// only: nothing is stored, no gate is taken, and several explanations may run at once.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "engine/engineering_commands.hpp"
#include "models/provider.hpp"

namespace bv::db {
class EngineDb;
}

namespace bv::engine_commands {

inline constexpr std::size_t kExplainDiffChars = 12000;
inline constexpr std::string_view kNoEnabledProfile = "Configure a model profile in Settings › Models first";
inline constexpr std::string_view kExplainStopped = "Explanation stopped";
inline constexpr float kExplainTemperature = 0.2f;

// The reviewer's instruction with the language phrase ("the user's language" without one).
std::string explain_system_prompt(const std::optional<std::string>& language);
// The finding and the first kExplainDiffChars characters of the redacted diff in a fence.
std::string explain_user_message(const FindingInput& finding, std::string_view diff);

// Streams the answer on `on_text` from a local-server profile, in one piece from any
// other, and returns it whole. Throws bv::Error: kNoEnabledProfile, the profile store's
// or the provider's sentence, kExplainStopped once `cancel` is raised.
std::string explain_finding(db::EngineDb& db, const FindingInput& finding, std::string_view diff,
                            const std::optional<std::string>& language,
                            const std::function<void(std::string_view)>& on_text, const CancelToken* cancel,
                            const provider::Seams& seams = {});

}  // namespace bv::engine_commands

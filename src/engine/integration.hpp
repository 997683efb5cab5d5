#pragma once
// The objective's closing integration check: every validator of the project, planned for
// the highest tier, run against the whole workspace once all its tasks are done.
#include <vector>

#include "engine/scheduler.hpp"

namespace bv::scheduler {

inline constexpr std::string_view kIntegrationReason =
    "Run the full-project integration check before completing the objective";
inline constexpr std::string_view kValidationStopped = "Validation stopped by user";

// The finisher of a run: the stored summary, a wait on the "integration" action for the
// validators that need a decision, or the check's verdict.
RunOutcome integration_check(Engine& engine, const engineering::EngineeringObjective& objective,
                             const std::vector<engineering::EngineeringTask>& tasks,
                             const settings::EngineSettings& settings);

}  // namespace bv::scheduler

#pragma once
// The planner: asks a model for a bounded task graph as one JSON object, reads the
// reply strictly, checks its shape and that it answers the request that was made.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engineering/plan.hpp"
#include "models/provider.hpp"

namespace bv::planner {

struct PlannerOutput {
  std::string objective_summary;
  std::vector<std::string> assumptions;
  std::vector<std::string> acceptance_criteria;
  std::vector<engineering::PlannedTask> tasks;  // in plan order
};

// Sends the planner prompt as system text and `user_prompt` as user text, at
// temperature 0.1 with JSON output, through `provider` or, without one, the local
// model server of `seams`. Returns the reply text; throws bv::Error with the
// provider's sentence.
std::string generate_with(const std::optional<provider::ProviderHandle>& provider, const std::string& model,
                          std::optional<std::uint32_t> context_window, const std::string& user_prompt,
                          const provider::Seams& seams = {});

// Reads the object from the first "{" through the last "}" and checks its shape, the
// plan check and that no task only inspects. Throws bv::Error: "Planner returned no
// JSON object", "Planner returned incomplete JSON", "Invalid planner JSON: {}",
// "Planner returned an empty or oversized objective", the plan check's sentence, or
// "Inspection must be a step within an implementation task, not a standalone planned
// task". The plan is returned as written: nothing is trimmed or cut.
PlannerOutput parse(std::string_view reply);

// The plan when it answers the request: exactly one task when the request asks for
// one, and at least one of the files the request names mentioned somewhere in the
// plan. Throws bv::Error "User requested exactly one task, but planner returned
// several" or "Planner omitted every explicit file target: {}".
PlannerOutput validate_relevance(std::string_view request, PlannerOutput plan);

// The words of a request that name files ("src/app.ts", "README.md"), in order, as
// the relevance check finds them.
std::vector<std::string> explicit_file_targets(std::string_view request);

}  // namespace bv::planner

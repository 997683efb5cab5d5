#pragma once
// The planner: asks a model for a bounded task graph as one JSON object and reads the
// reply. The shape and relevance rules of a plan belong to the engineering store's
// plan records; until those exist a reply is read for its four members only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "models/provider.hpp"

namespace bv::planner {

struct PlannerOutput {
  std::string objective_summary;
  std::vector<std::string> assumptions;
  std::vector<std::string> acceptance_criteria;
  std::vector<Json> tasks;  // each planned task object as the planner wrote it
};

// Sends the planner prompt as system text and `user_prompt` as user text, at
// temperature 0.1 with JSON output, through `provider` or, without one, the local
// model server of `seams`. Returns the reply text; throws bv::Error with the
// provider's sentence.
std::string generate_with(const std::optional<provider::ProviderHandle>& provider, const std::string& model,
                          std::optional<std::uint32_t> context_window, const std::string& user_prompt,
                          const provider::Seams& seams = {});

// Reads the object from the first "{" through the last "}". Throws bv::Error:
// "Planner returned no JSON object" or "Invalid planner JSON: {}".
PlannerOutput parse(std::string_view reply);

// The plan when it addresses the request; throws bv::Error with the rejection.
PlannerOutput validate_relevance(std::string_view request, PlannerOutput plan);

}  // namespace bv::planner

// Reading a planner reply: the cut from the first "{" to the last "}", the four
// members and the refusal sentences.
#include "engineering/planner.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace bv::planner {
namespace {

std::string error_of(std::string_view reply) {
  try {
    parse(reply);
  } catch (const Error& e) {
    return e.what();
  }
  return "(parsed)";
}

const std::string kPlan =
    R"({"objectiveSummary":"Add settings","assumptions":"UI only","acceptanceCriteria":"Page opens",)"
    R"("modules":[{"id":"settings"}],"tasks":[{"title":"Implement","key":"T1"}]})";

TEST(PlannerParse, ReadsTheObjectBetweenTheOuterBraces) {
  PlannerOutput p = parse("Here you go:\n```json\n" + kPlan + "\n```\nDone.");
  EXPECT_EQ(p.objective_summary, "Add settings");
  EXPECT_EQ(p.assumptions, std::vector<std::string>{"UI only"});
  EXPECT_EQ(p.acceptance_criteria, std::vector<std::string>{"Page opens"});
  ASSERT_EQ(p.tasks.size(), 1u);
  EXPECT_EQ(p.tasks[0].dump(), R"({"title":"Implement","key":"T1"})");  // as written

  PlannerOutput lists =
      parse(R"({"objectiveSummary":"s","assumptions":["a", 3, "b"],"acceptanceCriteria":["x","y"],"tasks":[]})");
  EXPECT_EQ(lists.assumptions, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(lists.acceptance_criteria, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(parse(R"({"objectiveSummary":"s","acceptanceCriteria":[],"tasks":[]})").assumptions.empty());
}

TEST(PlannerParse, Refusals) {
  struct Case {
    std::string reply;
    std::string error;
  } cases[] = {
      {"no plan here", "Planner returned no JSON object"},
      {"", "Planner returned no JSON object"},
      {"} then {", "Invalid planner JSON: "},
      {R"({"objectiveSummary":"a","acceptanceCriteria":[],"tasks":[]} {"x":1})", "Invalid planner JSON: "},
      {R"({"acceptanceCriteria":[],"tasks":[]})", "Invalid planner JSON: missing field `objectiveSummary`"},
      {R"({"objectiveSummary":"a","tasks":[]})", "Invalid planner JSON: missing field `acceptanceCriteria`"},
      {R"({"objectiveSummary":"a","acceptanceCriteria":[]})", "Invalid planner JSON: missing field `tasks`"},
      {R"({"objectiveSummary":"a","acceptanceCriteria":null,"tasks":[]})",
       "Invalid planner JSON: data did not match any variant of untagged enum TextList"},
      {R"({"objectiveSummary":"a","objectiveSummary":"b","acceptanceCriteria":[],"tasks":[]})",
       "Invalid planner JSON: "},
      {R"({"objectiveSummary":"a","acceptanceCriteria":[],"tasks":["T1"]})", "Invalid planner JSON: "},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(error_of(c.reply).starts_with(c.error)) << c.reply << " -> " << error_of(c.reply);
}

TEST(PlannerParse, RelevancePassesThePlanOn) {
  PlannerOutput p = parse(kPlan);
  EXPECT_EQ(validate_relevance("do it in a single task", p).objective_summary, "Add settings");
}

}  // namespace
}  // namespace bv::planner

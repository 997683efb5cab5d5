// Reading a planner reply (the cut from the first "{" to the last "}", the shape, the
// plan check, inspection-only tasks) and checking it against the request.
#include "engineering/planner.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support/test_support.hpp"

namespace bv::planner {
namespace {

// The criteria are a bare string and not an array, so every plan built from this also relies on
// the reader accepting one text as a list of one.
Json task(const std::string& key, const std::string& title) {
  return Json{{"key", key}, {"title", title}, {"acceptanceCriteria", "It works"}, {"preferredRole", "fast"}};
}

// Builds a reply that parses, provided the tasks are valid; a case then changes the one field it
// is about. Both arguments are taken by value and moved into the result, so the caller's copies
// stay usable.
Json plan_of(Json tasks, std::string summary = "Add settings") {
  return Json{{"objectiveSummary", std::move(summary)},
              {"assumptions", "UI only"},
              {"acceptanceCriteria", "Page opens"},
              {"modules", Json::array({Json{{"id", "settings"}}})},
              {"tasks", std::move(tasks)}};
}

// The titles start with "Implement" so that the rule against inspection-only tasks does not
// interfere with cases about counts or limits.
Json tasks_of(int n) {
  Json t = Json::array();
  for (int i = 1; i <= n; ++i) t.push_back(task("T" + std::to_string(i), "Implement part " + std::to_string(i)));
  return t;
}

// Gives the failure's text, or a marker in brackets when parsing succeeds, so that success can be
// compared like any other result.
std::string error_of(std::string_view reply) {
  try {
    parse(reply);
  } catch (const Error& e) {
    return e.what();
  }
  return "(parsed)";
}

TEST(PlannerParse, ReadsTheObjectBetweenTheOuterBraces) {
  const std::string plan = plan_of(tasks_of(1)).dump();
  // The words and the code fence around the plan contain no braces, so the cut from the first "{"
  // to the last "}" leaves exactly the plan.
  PlannerOutput p = parse("Here you go:\n```json\n" + plan + "\n```\nDone.");
  EXPECT_EQ(p.objective_summary, "Add settings");
  EXPECT_EQ(p.assumptions, std::vector<std::string>{"UI only"});
  EXPECT_EQ(p.acceptance_criteria, std::vector<std::string>{"Page opens"});
  ASSERT_EQ(p.tasks.size(), 1u);
  EXPECT_EQ(p.tasks[0].key, "T1");
  EXPECT_EQ(p.tasks[0].title, "Implement part 1");

  // Nothing is trimmed or cut while reading: saving does that.
  Json padded = tasks_of(1);
  padded[0]["title"] = "  Implement it  ";
  // Longer than the 2000 characters that saving keeps, so a cut made while reading would show.
  padded[0]["description"] = std::string(2500, 'd');
  PlannerOutput kept = parse(plan_of(padded).dump());
  EXPECT_EQ(kept.tasks[0].title, "  Implement it  ");
  EXPECT_EQ(kept.tasks[0].description->size(), 2500u);

  Json mixed = plan_of(tasks_of(1));
  // The list follows the same lenient reading as a task's validation: the string is kept, the
  // number is dropped and the object gives its type.
  mixed["assumptions"] = Json::array({"a", 3, Json{{"type", "b"}}});
  EXPECT_EQ(parse(mixed.dump()).assumptions, (std::vector<std::string>{"a", "b"}));
}

TEST(PlannerParse, Refusals) {
  // A planner reply may hold at most 8 tasks, which is tighter than the 12 that the plan check
  // allows, so nine tasks fail here with the planner's own sentence.
  Json nine = plan_of(tasks_of(9));
  Json eight = plan_of(tasks_of(8));
  Json inspection = plan_of(Json::array({task("T1", "Review the current settings code")}));
  // The same opening verb as the case above, but "update" makes it a changing task, so it is
  // accepted.
  Json inspection_with_fix = plan_of(Json::array({task("T1", "Review and update the settings code")}));
  Json bad_role = plan_of(tasks_of(2));
  // Roles are case-sensitive. The fault sits in the second task, so a check that looked only at
  // the first would miss it.
  bad_role["tasks"][1]["preferredRole"] = "Smart";
  Json no_criteria = plan_of(tasks_of(1));
  no_criteria["acceptanceCriteria"] = Json::array();
  Json duplicate_files = plan_of(tasks_of(1));
  // The two names are spellings of one field, so together they count as a duplicate although the
  // JSON itself repeats no key.
  duplicate_files["tasks"][0]["files"] = "a.ts";
  duplicate_files["tasks"][0]["affectedFiles"] = "b.ts";

  // In "} then {" the last closing brace comes before the first opening one, so there is nothing
  // to cut out. Two plans in a row are cut as one piece, because the cut reaches the last brace,
  // and the reader then refuses the text after the first object. The missing-field rows have an
  // empty task list yet report the field, so the shape is read before the limits are checked.
  struct Case {
    std::string reply;
    std::string error;  // the exact sentence, or its beginning when it ends in ": "
  } cases[] = {
      {"no plan here", "Planner returned no JSON object"},
      {"", "Planner returned no JSON object"},
      {"} then {", "Planner returned incomplete JSON"},
      {"{ nope", "Planner returned incomplete JSON"},
      {plan_of(tasks_of(1)).dump() + " " + plan_of(tasks_of(1)).dump(), "Invalid planner JSON: "},
      {R"({"acceptanceCriteria":"c","tasks":[]})", "Invalid planner JSON: missing field `objectiveSummary`"},
      {R"({"objectiveSummary":"a","tasks":[]})", "Invalid planner JSON: missing field `acceptanceCriteria`"},
      {R"({"objectiveSummary":"a","acceptanceCriteria":"c"})", "Invalid planner JSON: missing field `tasks`"},
      {R"({"objectiveSummary":"a","acceptanceCriteria":null,"tasks":[]})",
       "Invalid planner JSON: data did not match any variant of untagged enum TextList"},
      {R"({"objectiveSummary":"a","objectiveSummary":"b","acceptanceCriteria":"c","tasks":[]})",
       "Invalid planner JSON: duplicate field `objectiveSummary`"},
      {R"({"objectiveSummary":"a","acceptanceCriteria":"c","tasks":["T1"]})",
       "Invalid planner JSON: invalid type: string \"T1\", expected struct PlannedTask"},
      {duplicate_files.dump(), "Invalid planner JSON: duplicate field `affectedFiles`"},
      {nine.dump(), "Planner returned an empty or oversized objective"},
      {plan_of(tasks_of(1), std::string(1001, 's')).dump(), "Planner returned an empty or oversized objective"},
      {plan_of(tasks_of(1), " \n ").dump(), "Planner returned an empty or oversized objective"},
      {plan_of(Json::array()).dump(), "Planner returned an empty or oversized objective"},
      {no_criteria.dump(), "Planner returned an empty or oversized objective"},
      {bad_role.dump(), "Plan has an invalid task, duplicate key or non-prior dependency"},
      {inspection.dump(), "Inspection must be a step within an implementation task, not a standalone planned task"},
  };
  for (const auto& c : cases) {
    const std::string got = error_of(c.reply);
    // An expected text that ends in a colon and a space marks a case where the JSON reader's own
    // wording follows, and only the fixed beginning is compared.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.error)) << c.reply << " -> " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.reply;
    }
  }
  // These are the accepted sides of the refusals above: 8 tasks, a summary of exactly 1000 bytes,
  // and an inspection title that also names a change.
  EXPECT_EQ(error_of(eight.dump()), "(parsed)");
  EXPECT_EQ(error_of(plan_of(tasks_of(1), std::string(1000, 's')).dump()), "(parsed)");
  EXPECT_EQ(error_of(inspection_with_fix.dump()), "(parsed)");
}

// No field of this plan mentions a file, so a request that names one is refused unless the case
// adds the name itself.
PlannerOutput one_task_plan() {
  PlannerOutput p;
  p.objective_summary = "Add settings";
  p.acceptance_criteria = {"Page opens"};
  engineering::PlannedTask t;
  t.key = "T1";
  t.title = "Implement the page";
  t.acceptance_criteria = {"It renders"};
  t.preferred_role = "fast";
  p.tasks.push_back(t);
  return p;
}

TEST(PlannerRelevance, OneTaskAndExplicitFileTargets) {
  PlannerOutput two = one_task_plan();
  // A vector may be given one of its own elements to append, even when it has to grow, so no
  // separate copy is needed. The new key keeps the two tasks distinct.
  two.tasks.push_back(two.tasks[0]);
  two.tasks[1].key = "T2";

  // Each call starts from a fresh plan, so a change made for one case cannot leak into another.
  auto with = [](auto change) {
    PlannerOutput p = one_task_plan();
    change(p);
    return p;
  };
  // The table below holds pointers to these plans, so they must be named variables that outlive
  // it; a temporary would leave a dangling pointer.
  const PlannerOutput plain = one_task_plan();
  // From here each plan mentions the file in one place only, so every place that is searched is
  // proved on its own.
  const PlannerOutput in_files = with([](PlannerOutput& p) { p.tasks[0].affected_files = {"src/app.ts"}; });
  // Written in capitals while the request uses small letters: the search ignores case.
  const PlannerOutput in_summary = with([](PlannerOutput& p) { p.objective_summary = "Change SRC/APP.TS"; });
  const PlannerOutput in_criterion = with([](PlannerOutput& p) { p.acceptance_criteria.push_back("src/app.ts ok"); });
  const PlannerOutput in_title = with([](PlannerOutput& p) { p.tasks[0].title = "Edit Src/App.ts"; });
  const PlannerOutput in_description = with([](PlannerOutput& p) { p.tasks[0].description = "in src/app.ts"; });
  const PlannerOutput in_validation = with([](PlannerOutput& p) { p.tasks[0].validation = {"lint src/app.ts"}; });
  // Names only the second of two requested files. One match is enough, so the plan is accepted for
  // a request that names both.
  const PlannerOutput guide_only = with([](PlannerOutput& p) { p.tasks[0].affected_files = {"docs/guide.md"}; });

  const std::string omitted = "Planner omitted every explicit file target: ";
  // The wish for a single task is recognised in English and Spanish in any letter case, and it
  // only refuses plans with several tasks. The omission sentence lists the targets as the request
  // spells them, in order and with repeats, so a file named twice appears twice.
  struct Case {
    std::string request;
    const PlannerOutput* plan;
    std::string error;  // empty: accepted
  } cases[] = {
      {"Do it in A Single TASK", &two, "User requested exactly one task, but planner returned several"},
      {"hazlo en una sola tarea", &two, "User requested exactly one task, but planner returned several"},
      {"Do it in a single task", &plain, ""},
      {"Split it as you like", &two, ""},
      {"Fix src/app.ts", &in_files, ""},
      {"Fix src/app.ts", &in_summary, ""},
      {"Fix src/app.ts", &in_criterion, ""},
      {"Fix src/app.ts", &in_title, ""},
      {"Fix src/app.ts", &in_description, ""},
      {"Fix src/app.ts", &in_validation, ""},
      {"Fix src/app.ts", &plain, omitted + "src/app.ts"},
      {"Fix src/app.ts and docs/guide.md", &guide_only, ""},
      {"Fix src/app.ts and docs/guide.md", &plain, omitted + "src/app.ts, docs/guide.md"},
      {"Fix .env, config/.env, version 2.5 e.g. 1.0 now", &plain, ""},
      {"Update README.md", &plain, omitted + "README.md"},
      {"Update a/b.c", &plain, omitted + "a/b.c"},
      {"Look at `main.rs`, please", &plain, omitted + "main.rs"},
      {"Use node.js here", &plain, omitted + "node.js"},
      {"Change docs/Guide.md, then docs/Guide.md.", &plain, omitted + "docs/Guide.md, docs/Guide.md"},
      // The closing bracket is inside the kept "." and so stays: not a file name.
      {"Change (docs/Guide.md). Also", &plain, ""},
  };
  for (const auto& c : cases) {
    // Stays empty when nothing is thrown, which is how the table writes an accepted plan.
    std::string got;
    try {
      validate_relevance(c.request, *c.plan);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error) << c.request;
  }
}

TEST(PlannerRelevance, FileTargetsAreWordsWithAShortLetteredExtension) {
  // An extension of eight letters counts and one of ten does not. A one-letter extension needs a
  // path, so "a/b.c" is a target and "b.c" is not. Numbers such as 2.5 and names that are only an
  // extension, such as ".env", are passed over. Quotes, backticks and closing punctuation around a
  // word are removed, including the non-ASCII marks around the accented name.
  struct Case {
    std::string request;
    std::vector<std::string> targets;
  } cases[] = {
      {"README.md", {"README.md"}},
      {"`main.rs`,", {"main.rs"}},
      {"a/b.c b.c e.g. 2.5 1.0 .env config/.env", {"a/b.c"}},
      {"file.toolongext file.abcdefgh", {"file.abcdefgh"}},
      {"\u00abnotes/caf\u00e9.txt\u00bb", {"notes/caf\u00e9.txt"}},
      {"src/app.ts. then", {"src/app.ts"}},
      {"archive.tar.gz x.", {"archive.tar.gz"}},
  };
  for (const auto& c : cases) EXPECT_EQ(explicit_file_targets(c.request), c.targets) << c.request;
}

}  // namespace
}  // namespace bv::planner

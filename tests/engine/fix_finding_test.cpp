/*
 * Checks how fix_finding turns a review finding into a pending task, using one table of findings
 * sent through the dispatcher to a single app. For accepted findings it compares the task's title,
 * criteria and defaults; for refused ones, the error and the absence of side effects. Tasks pile
 * up across the cases, so a running count links the table to the task list and to the events read
 * afterwards. Reordering the accepted cases therefore shifts the event indexes used near the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "store/events.hpp"
#include "support/engine_app.hpp"

namespace bv::engine_commands {
namespace {

namespace fs = std::filesystem;

// n counts copies, not characters or bytes: 700 copies of a three-byte letter make 2,100 bytes.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A finding of a review turned into a pending fix task, through the dispatcher.
TEST(FixFinding, Table) {
  test::EngineApp app;
  fs::create_directories(app.tmp / "ws");
  app.objective("o", fs::canonical(app.tmp / "ws"));
  const std::string long_text = repeat("abcdefghij", 40);  // 400 characters
  // Tells the two orders apart. Redaction first gives a 27-character prefix, so 273 of the 290 x's
  // fit into 300. Cutting first would keep 277 of them after the 23-character original prefix.
  const std::string secret = "API_KEY=hunter2hunter2 " + repeat("x", 290);
  // The description's upper bound is measured in bytes: 2,000 pass, while 2,001 and 700 three-byte
  // letters (2,100 bytes) do not. Title and criterion take at most 300 characters of it. Severity
  // is put in lower case, and an empty one leaves two spaces in the title. The 480-character path
  // gives a title of 509 characters, which the store refuses.
  struct Case {
    const char* name;
    Json finding;
    std::string error;  // empty: added
    std::string title;
    std::string first_criterion;
  } cases[] = {
      {"line and severity", {{"file", "src/app.ts"}, {"line", 42}, {"severity", "High"}, {"description", "Null read"}},
       "", "Fix high review finding in src/app.ts:42: Null read", "The high finding at src/app.ts:42 is resolved: Null read"},
      {"line 0 names the file alone", {{"file", "src/app.ts"}, {"line", 0}, {"severity", "low"}, {"description", "d"}},
       "", "Fix low review finding in src/app.ts: d", "The low finding at src/app.ts is resolved: d"},
      {"null line", {{"file", "a.rs"}, {"line", nullptr}, {"severity", "low"}, {"description", "d"}},
       "", "Fix low review finding in a.rs: d", "The low finding at a.rs is resolved: d"},
      {"no line key", {{"file", "a.rs"}, {"severity", "low"}, {"description", "d"}, {"extra", 1}},
       "", "Fix low review finding in a.rs: d", "The low finding at a.rs is resolved: d"},
      {"empty severity", {{"file", "a.rs"}, {"severity", ""}, {"description", "d"}},
       "", "Fix  review finding in a.rs: d", "The  finding at a.rs is resolved: d"},
      {"2,000 ASCII bytes", {{"file", "a"}, {"severity", "low"}, {"description", repeat("x", 2000)}},
       "", "Fix low review finding in a: " + repeat("x", 300), "The low finding at a is resolved: " + repeat("x", 300)},
      {"long description cut to 300 characters",
       {{"file", "a"}, {"severity", "LOW"}, {"description", long_text}},
       "", "Fix low review finding in a: " + long_text.substr(0, 300),
       "The low finding at a is resolved: " + long_text.substr(0, 300)},
      {"secret redacted before the cut", {{"file", "a"}, {"severity", "low"}, {"description", secret}},
       "", "Fix low review finding in a: API_KEY=<REDACTED_PRESENT> " + repeat("x", 300 - 27),
       "The low finding at a is resolved: API_KEY=<REDACTED_PRESENT> " + repeat("x", 300 - 27)},
      {"2,001 bytes", {{"file", "a"}, {"severity", "low"}, {"description", repeat("x", 2001)}},
       "Finding description must contain 1 to 2,000 characters", "", ""},
      {"700 three-byte characters", {{"file", "a"}, {"severity", "low"}, {"description", repeat("語", 700)}},
       "Finding description must contain 1 to 2,000 characters", "", ""},
      {"blanks and line feeds", {{"file", "a"}, {"severity", "low"}, {"description", "  \n\t\n "}},
       "Finding description must contain 1 to 2,000 characters", "", ""},
      {"title over the store's bound", {{"file", repeat("d/", 240)}, {"severity", "low"}, {"description", "d"}},
       "Invalid engineering task contract", "", ""},
      {"missing description", {{"file", "a"}, {"severity", "low"}},
       "invalid args `finding` for command `fix_finding`: missing field `description`", "", ""},
      {"line of another type", {{"file", "a"}, {"line", "7"}, {"severity", "low"}, {"description", "d"}},
       "invalid args `finding` for command `fix_finding`: invalid type: string \"7\", expected u32", "", ""},
  };
  std::size_t added = 0;
  for (const auto& c : cases) {
    // Written again before each case, because an accepted finding removes it. Refused cases must
    // leave it in place, which shows that nothing is cleared before the finding has been accepted.
    app.put_setting("objective_integration:o", "{}");
    auto reply = app.call("fix_finding", {{"objectiveId", "o"}, {"finding", c.finding}});
    if (!c.error.empty()) {
      EXPECT_EQ(reply.error, c.error) << c.name;
      EXPECT_TRUE(app.setting("objective_integration:o").has_value()) << c.name;
      // A refusal adds no task, so the list still has the length reached by the accepted cases so
      // far.
      EXPECT_EQ(app.store->list_tasks("o").size(), added) << c.name;
      continue;
    }
    ASSERT_TRUE(reply.ok) << c.name << ": " << reply.error;
    ++added;
    EXPECT_EQ(reply.value["title"], c.title) << c.name;
    // The whole array is compared, so the fixed second criterion and the absence of a third are
    // checked as well.
    EXPECT_EQ(reply.value["acceptanceCriteria"], Json({c.first_criterion, "Existing behavior and tests keep passing"}))
        << c.name;
    EXPECT_EQ(reply.value["status"], "pending") << c.name;
    EXPECT_EQ(reply.value["preferredRole"], "smart") << c.name;
    EXPECT_EQ(reply.value["dependencies"], Json::array()) << c.name;
    EXPECT_EQ(app.setting("objective_integration:o"), std::nullopt) << c.name;
  }

  // The event carries the whole description, as received, under the new task.
  auto events = app.engine->with([](db::Connection& c) { return events::list(c, std::string("o"), 500); });
  // An ASSERT, since the indexes below would run past the end of a shorter list. There is one
  // event for each accepted finding, in the order of the table.
  ASSERT_EQ(events.size(), added);
  EXPECT_EQ(events[0].kind, "task.ready");
  EXPECT_EQ(events[0].summary, "Fix requested for review finding at src/app.ts:42");
  // Severity stays "High" here, although the title has it in lower case.
  EXPECT_EQ(events[0].detail, Json({{"finding", "Null read"}, {"severity", "High"}}));
  // Index 6 is the seventh accepted case, the 400-character description; the event keeps all of it
  // where the title stops at 300.
  EXPECT_EQ(events[6].detail["finding"], long_text);

  // Nothing de-duplicates; an unknown objective gets the store's sentence.
  Json same = {{"file", "a"}, {"severity", "low"}, {"description", "d"}};
  EXPECT_TRUE(app.call("fix_finding", {{"objectiveId", "o"}, {"finding", same}}).ok);
  EXPECT_TRUE(app.call("fix_finding", {{"objectiveId", "o"}, {"finding", same}}).ok);
  // Two identical requests add two separate tasks, hence the count plus 2.
  EXPECT_EQ(app.store->list_tasks("o").size(), added + 2);
  EXPECT_EQ(app.call("fix_finding", {{"objectiveId", "nope"}, {"finding", same}}).error, "Objective was not found");
}

}  // namespace
}  // namespace bv::engine_commands

// Reading a reviewer's verdict from its reply and rendering it.
#include <gtest/gtest.h>

#include "agent/review_verdict.hpp"
#include "core/error.hpp"

namespace bv::review_verdict {
namespace {

// Turns a parse outcome into text that tables can compare: the message of the thrown Error, or ""
// when the reply is accepted. An exception of an unrelated type is not caught here and fails the
// test instead of passing for a refusal.
std::string failure(std::string_view reply) {
  try {
    ReviewAssessment::parse(reply);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// The two fields a verdict cannot do without. Tests add findings or coverage to it, so a refusal
// comes from what they added.
Json base() { return {{"verdict", "changes_required"}, {"summary", "Needs work"}}; }

// A line number that cannot be used becomes 0 instead of failing the whole reply, and 0 also means
// that no line is known. Integers are capped, so 5000000 gives 1000000, while digits in a string
// are taken up to 4294967295 and one more gives 0. A float gives 0 even when it is whole, as 1e3
// is. Strings may have one plus sign and surrounding spaces, Unicode ones included.
TEST(ReviewVerdict, LenientLine) {
  using V = json_reader::Value;
  struct Case {
    V value;
    std::uint32_t want;
  } cases[] = {
      {42, 42},          {"42", 42},          {" +42 ", 42},          {nullptr, 0},
      {-3, 0},           {4.5, 0},            {"forty", 0},           {5000000, 1000000},
      {"5000000", 5000000}, {"4294967295", 4294967295u}, {"4294967296", 0}, {"", 0},
      {"+", 0},          {"-1", 0},           {"1e3", 0},             {1e3, 0},
      {true, 0},         {V::array({1}), 0},  {"\u00a042\u2003", 42}, {"++1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(lenient_line(c.value), c.want) << c.value.dump();
}

TEST(ReviewVerdict, ParsesAroundProse) {
  // Covers several tolerances at once: prose and a code fence around the object, an unknown field,
  // a line given as a string, a null file and a line of 0.
  std::string reply =
      "Here is my review.\n```json\n"
      R"({"verdict":"changes_required","summary":"  Missing check  ","extra":1,"findings":[)"
      R"({"severity":"high","description":" Null deref ","file":"src/a.cpp","line":"12"},)"
      R"({"severity":"low","description":"Typo","file":null,"line":7},)"
      R"({"severity":"medium","description":"Naming","file":"b.ts","line":0}],)"
      R"("criteria_coverage":[{"criterion":"It works","status":"not_covered","evidence":"no test"}]})"
      "\n```\nThanks.";
  auto a = ReviewAssessment::parse(reply);
  EXPECT_EQ(a.verdict, Verdict::ChangesRequired);
  // Parsing keeps the spaces of the summary; they are trimmed when display() renders it.
  EXPECT_EQ(a.summary, "  Missing check  ");
  ASSERT_EQ(a.findings.size(), 3u);
  EXPECT_EQ(a.findings[0].line, 12u);
  EXPECT_EQ(a.findings[1].file, "");
  ASSERT_EQ(a.criteria_coverage.size(), 1u);
  EXPECT_EQ(a.criteria_coverage[0].status, CriterionStatus::NotCovered);
  EXPECT_EQ(a.display(),
            "Review verdict: Changes required\nMissing check\n- High (src/a.cpp:12): Null deref\n- Low: Typo\n"
            "- Medium (b.ts): Naming");
  // Compared as exact text, so key order counts. Descriptions stay untrimmed here, and file and
  // line are written even when they are "" and 0.
  EXPECT_EQ(findings_json(a.findings).dump(),
            R"([{"description":" Null deref ","file":"src/a.cpp","line":12,"severity":"high"},)"
            R"({"description":"Typo","file":"","line":7,"severity":"low"},)"
            R"({"description":"Naming","file":"b.ts","line":0,"severity":"medium"}])");

  auto minimal = ReviewAssessment::parse(R"({"verdict":"pass","summary":"Fine"})");
  EXPECT_TRUE(minimal.findings.empty());
  EXPECT_EQ(minimal.display(), "Review verdict: Pass\nFine");

  Json j = base();
  // A file name that is too long or not a string does not cost the reply its verdict: 400 bytes
  // are cut to 300 and an object reads as "". Descriptions are treated more strictly, as the
  // Limits test shows.
  j["findings"] = Json::array({{{"severity", "low"}, {"description", "d"}, {"file", std::string(400, 'f')}},
                               {{"severity", "low"}, {"description", "d"}, {"file", {{"x", 1}}}}});
  a = ReviewAssessment::parse(j.dump());
  EXPECT_EQ(a.findings[0].file, std::string(300, 'f'));
  EXPECT_EQ(a.findings[1].file, "");
}

TEST(ReviewVerdict, Failures) {
  // The outer object counts as one level, so depth - 1 arrays go inside it: nested(128) is the
  // object and 127 arrays, the deepest reply accepted.
  auto nested = [](int depth) {
    std::string inner = std::string(depth - 1, '[') + std::string(depth - 1, ']');
    return R"({"verdict":"pass","summary":"s","x":)" + inner + "}";
  };
  struct Case {
    std::string reply;
    std::string want;  // prefix
  } cases[] = {
      {"no json here", "Reviewer returned no JSON object"},
      {"} before {", "Reviewer returned incomplete JSON"},
      {R"({"verdict":"pass","summary":"a"} {"verdict":"pass","summary":"b"})", "Invalid reviewer JSON: "},
      {R"({"summary":"s"})", "Invalid reviewer JSON: missing field `verdict`"},
      {R"({"verdict":"pass"})", "Invalid reviewer JSON: missing field `summary`"},
      {R"({"verdict":"Pass","summary":"s"})",
       "Invalid reviewer JSON: unknown variant `Pass`, expected one of `pass`, `changes_required`, `inconclusive`"},
      {R"({"verdict":"pass","summary":"s","summary":"t"})", "Invalid reviewer JSON: duplicate field `summary`"},
      {R"({"verdict":"pass","summary":"s","findings":[{"severity":"low","description":"a","description":"b"}]})",
       "Invalid reviewer JSON: duplicate field `description`"},
      {R"({"verdict":"pass","summary":"s","findings":[{"severity":"low"}]})",
       "Invalid reviewer JSON: missing field `description`"},
      {R"({"verdict":"pass","summary":"s","criteria_coverage":[{"criterion":"c","status":"covered"}]})",
       "Invalid reviewer JSON: missing field `evidence`"},
      {R"({"verdict":"pass","summary":5})", "Invalid reviewer JSON: invalid type: integer `5`"},
      {nested(129), "Invalid reviewer JSON: recursion limit exceeded"},
      {R"({"verdict":"pass","summary":"   "})", "Reviewer assessment is empty or oversized"},
      {R"({"verdict":"pass","summary":")" + std::string(2001, 's') + "\"}", "Reviewer assessment is empty or oversized"},
  };
  // Only the start of the message is compared, because the JSON errors go on with details such as
  // the position.
  for (const auto& c : cases) {
    std::string got = failure(c.reply);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.reply.substr(0, 100) << " -> " << got;
  }
  // Index 2 is the reply with two objects, so a row added above it must move this index too.
  EXPECT_NE(failure(cases[2].reply).find("line 1, column"), std::string::npos);
  EXPECT_EQ(failure(nested(128)), "");
  // An unbounded depth never reaches the DOM.
  EXPECT_EQ(failure(nested(100000)).rfind("Invalid reviewer JSON: recursion limit exceeded", 0), 0u);
}

// Rows come in pairs on either side of a limit, such as 1000 and 1001 bytes of description. The
// summary's upper side, 2001, is in Failures. Blank required text gets the same sentence as
// oversized text.
TEST(ReviewVerdict, Limits) {
  auto finding = [](std::string description) {
    return Json{{"severity", "low"}, {"description", std::move(description)}};
  };
  auto coverage = [](std::string criterion, std::string evidence) {
    return Json{{"criterion", std::move(criterion)}, {"status", "covered"}, {"evidence", std::move(evidence)}};
  };
  // The defaults all pass, so a row fails only through the argument it changes. The entries of one
  // list are identical, which also shows that repeats are accepted.
  auto with = [&](int findings, int entries, std::string description = "d", std::string criterion = "c",
                  std::string evidence = "e", std::string summary = "s") {
    Json j = base();
    j["summary"] = summary;
    j["findings"] = Json::array();
    for (int i = 0; i < findings; ++i) j["findings"].push_back(finding(description));
    j["criteria_coverage"] = Json::array();
    for (int i = 0; i < entries; ++i) j["criteria_coverage"].push_back(coverage(criterion, evidence));
    return j.dump();
  };
  const std::string oversized = "Reviewer assessment is empty or oversized";
  struct Case {
    std::string reply;
    bool ok;
  } cases[] = {
      {with(20, 32, "d", "c", "e", std::string(2000, 's')), true},
      {with(21, 0), false},
      {with(0, 33), false},
      {with(1, 0, std::string(1000, 'd')), true},
      {with(1, 0, std::string(1001, 'd')), false},
      {with(1, 0, " \n"), false},
      {with(0, 1, "d", std::string(500, 'c')), true},
      {with(0, 1, "d", std::string(501, 'c')), false},
      {with(0, 1, "d", "\t"), false},
      {with(0, 1, "d", "c", std::string(1000, 'e')), true},
      {with(0, 1, "d", "c", std::string(1001, 'e')), false},
      {with(0, 1, "d", "c", "  "), false},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.reply), c.ok ? "" : oversized) << c.reply.substr(0, 80);
}

}  // namespace
}  // namespace bv::review_verdict

// Mutated model replies through the whole reading path: socket bytes, line splitter,
// lenient decoding, step parser, decision reader and checker, reviewer verdict. Every
// reply ends in a value or in one of the reader's sentences; nothing else escapes.
#include <gtest/gtest.h>

#include <random>

#include "agent/decision.hpp"
#include "agent/review_verdict.hpp"
#include "models/step_parser.hpp"
#include "core/error.hpp"
#include "core/http.hpp"
#include "core/utf8.hpp"

namespace bv {
namespace {

// Damages sample model replies at random and feeds each one through the line splitter and step
// parser, then through the decision reader if a step came out. The raw reply also goes to the
// reviewer parser at that point. Failures must be the project's own Error type, and those of the
// two later readers must start with a listed sentence. One generator with a fixed seed drives all
// choices, so adding or removing a draw changes the replies that follow.
const std::vector<std::string> kOffered = {"read_file", "ask_user", "propose_command", "web_search", "finish"};

// The samples cover text streamed over several lines, a CRLF ending, fenced and bare JSON, tool
// calls, a reviewer verdict and a server error. The fourth has no newline at its end, so its last
// line comes out only when the splitter is finished.
const std::vector<std::string> kReplies = {
    R"({"message":{"role":"assistant","content":"The "},"done":false})" "\n"
    R"({"message":{"role":"assistant","content":"answer is 42, données 漢字."},"done":false})" "\n"
    R"({"done":true,"total_duration":12})" "\n",
    R"({"message":{"content":"","tool_calls":[{"function":{"name":"read_file","arguments":{"path":"src/main.rs"}}}]}})" "\r\n",
    R"({"message":{"content":"```json\n{\"action\":\"ask_user\",\"question\":\"Which?\",\"choices\":[\"a\",\"b\",\"c\"]}\n```"}})" "\n",
    R"({"message":{"content":"{\"program\":\"npm\",\"args\":[\"test\"]}"}})" "\n{\"done\":true}",
    R"({"message":{"content":"Here: {\"verdict\":\"pass\",\"summary\":\"ok\",\"findings\":[{\"severity\":\"low\",\"description\":\"d\",\"line\":\"+3\"}]}"}})" "\n",
    R"({"message":{"tool_calls":[{"function":{"name":"web_search","arguments":{"query":"q","freshness":"pd"}}}]}})" "\n",
    R"({"error":"model requires more system memory"})" "\n",
};

// Sentences that end in a colon and a space are followed by details that vary, so only the start
// is compared.
const std::vector<std::string_view> kDecisionSentences = {
    "Model did not return a tool action", "Model did not return a complete tool action",
    "Model returned invalid tool JSON: ", "Model did not return a recognizable tool action",
    "Model returned an incomplete or unsupported action"};

const std::vector<std::string_view> kReviewSentences = {
    "Reviewer returned no JSON object", "Reviewer returned incomplete JSON", "Invalid reviewer JSON: ",
    "Reviewer assessment is empty or oversized"};

bool starts_with_one_of(const std::string& s, const std::vector<std::string_view>& prefixes) {
  for (auto p : prefixes)
    if (s.rfind(p, 0) == 0) return true;
  return false;
}

std::string mutate(std::mt19937& rng, std::size_t index) {
  std::string r = kReplies[rng() % kReplies.size()];
  // Hits indexes 999, 1999 and so on: 100 of the 100,000 replies.
  if (index % 1000 == 999) {
    // Nesting far past any limit, as an argument, a content object or a whole line.
    std::string deep;
    const bool objects = rng() % 2;
    for (int i = 0; i < 100000; ++i) deep += objects ? "{\"a\":" : "[";
    // Half of the nests stay open. Closed arrays are valid JSON, while closed objects still lack a
    // value at the innermost key.
    if (rng() % 2) {
      for (int i = 0; i < 100000; ++i) deep += objects ? "}" : "]";
    }
    switch (rng() % 3) {
      case 0: return deep;
      case 1: return R"({"message":{"tool_calls":[{"function":{"name":"read_file","arguments":)" + deep + "}}]}}\n";
      default: return R"({"message":{"content":"{\"path\":)" + deep + "\"}}\n";
    }
  }
  int edits = 1 + static_cast<int>(rng() % 4);
  // A truncation at position 0 empties the reply, and the next edit would then take a remainder by
  // zero.
  for (int e = 0; e < edits && !r.empty(); ++e) {
    std::size_t at = rng() % r.size();
    switch (rng() % 5) {
      case 0: r.resize(at); break;                                                // truncate
      case 1: r[at] = static_cast<char>(r[at] ^ (1u << (rng() % 8))); break;      // bit flip
      case 2: r.insert(at, 1, static_cast<char>(rng() % 256)); break;             // stray byte
      case 3: r.erase(at, 1 + rng() % 8); break;                                  // lost bytes
      default: r.insert(at, r.substr(at, rng() % 16)); break;                     // repeated run
    }
  }
  return r;
}

TEST(ProtocolFuzz, MutatedRepliesEndInAValueOrASentence) {
  std::mt19937 rng(20260613);
  std::size_t values = 0, sentences = 0;
  for (std::size_t i = 0; i < 100000; ++i) {
    const std::string reply = mutate(rng, i);
    model::StepParser parser;
    std::string shown;
    auto delta = [&](std::string_view p) { shown.append(p); };
    std::optional<model::StepOutput> out;
    try {
      http::LineSplitter splitter([&](std::string_view line) { parser.feed(utf8::lossy(line), kOffered, delta); });
      // Splits the reply at a random byte, so lines and multi-byte characters may arrive in two
      // pieces.
      std::size_t cut = reply.empty() ? 0 : rng() % reply.size();
      splitter.feed(std::string_view(reply).substr(0, cut));
      splitter.feed(std::string_view(reply).substr(cut));
      splitter.finish();
      out = std::move(parser).finish(delta);
    } catch (const Error& e) {
      // Other exception types are not caught and fail the test.
      ASSERT_NE(std::string(e.what()), "") << i;
    }
    // A reply that failed in the step parser skips both readers and counts as neither a value nor
    // a sentence.
    if (!out) continue;
    if (out->streamed) {
      // What was streamed piece by piece must equal the final content.
      ASSERT_EQ(shown, out->content) << i;
    }

    // A tool call takes precedence over text.
    const std::string candidate = out->tool_call ? *out->tool_call : out->content;
    try {
      agent::validate_decision(agent::parse_decision(candidate));
      ++values;
    } catch (const Error& e) {
      ASSERT_TRUE(starts_with_one_of(e.what(), kDecisionSentences)) << i << ": " << e.what();
      ++sentences;
    }
    try {
      review_verdict::ReviewAssessment::parse(utf8::lossy(reply)).display();
    } catch (const Error& e) {
      ASSERT_TRUE(starts_with_one_of(e.what(), kReviewSentences)) << i << ": " << e.what();
    }
  }
  // The corpus keeps both outcomes in play.
  EXPECT_GT(values, 1000u);
  EXPECT_GT(sentences, 1000u);
}

}  // namespace
}  // namespace bv

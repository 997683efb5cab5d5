// The image job gate and the prompt writer's plan.
#include <gtest/gtest.h>

#include <vector>

#include "media/image_gen.hpp"
#include "media/image_job.hpp"
#include "support/test_support.hpp"

namespace bv::media {
namespace {

// Every caller after the first must be turned away with kJobRunning, so sixteen attempts give one
// win and fifteen refusals. No attempt calls end, and the token that begin returns is dropped at
// once. The fifteen refusals therefore also show that letting go of the token does not open the
// gate.
TEST(ImageJobGate, OneOfSixteenWinsAndTheRestAreRefused) {
  ImageJob job;
  const auto count = test::race(16, [&] { job.begin(); }, kJobRunning);
  EXPECT_EQ(count.wins, 1);
  EXPECT_EQ(count.refused, 15);
}

TEST(ImageJobGate, CancelReachesOnlyTheRunningJob) {
  ImageJob job;
  EXPECT_FALSE(cancel_image_job(job));  // idle: nothing to raise
  EXPECT_FALSE(job.running());

  // The returned token is both the cancel flag of this job and the proof of ownership that end
  // asks for, so it has to be kept until the job is over.
  auto first = job.begin();
  EXPECT_EQ(test::error_of([&] { job.begin(); }), kJobRunning);
  EXPECT_FALSE(first->cancelled());  // a refused second job leaves the first alone
  EXPECT_TRUE(cancel_image_job(job));
  EXPECT_TRUE(first->cancelled());
  EXPECT_TRUE(job.running());  // raising the flag does not end the job
  // The gate opens only here. A cancelled job still holds it until its owner calls end, so no new
  // job can start while the old one is winding down.
  job.end(first);
  EXPECT_FALSE(job.running());

  auto second = job.begin();
  EXPECT_FALSE(second->cancelled());  // each job has a fresh flag
  // The gate must compare the token with the one it holds now. If any end opened it, a worker
  // finishing late would let a third job start beside the second, and the begin two lines down
  // would succeed.
  job.end(first);  // a late end of the earlier job
  EXPECT_TRUE(job.running());
  EXPECT_EQ(test::error_of([&] { job.begin(); }), kJobRunning);
  job.end(second);
  EXPECT_FALSE(job.running());
}

// Once poisoned, the gate answers begin with kJobUnavailable rather than kJobRunning, so a caller
// can tell a broken gate from a busy one. Cancel reports that it reached nothing, and end stays
// quiet because it may run during clean-up.
TEST(ImageJobGate, APoisonedGateRefusesAndCancelsNothing) {
  ImageJob job;
  job.poison_for_test();
  EXPECT_EQ(test::error_of([&] { job.begin(); }), kJobUnavailable);
  EXPECT_FALSE(cancel_image_job(job));
  job.end(std::make_shared<CancelToken>());  // no throw
}

TEST(ImageJobGate, HoldReleasesOnEveryWayOut) {
  ImageJob job;
  try {
    // The hold lives inside the try block, so unwinding destroys it before the handler is entered.
    // By the time running is asked below, the destructor has already given the gate back.
    JobHold hold(job);
    EXPECT_TRUE(job.running());
    throw Error("failed midway");
  } catch (const Error&) {
  }
  EXPECT_FALSE(job.running());
}

}  // namespace
}  // namespace bv::media

namespace bv::image_gen {
namespace {

// Parsing trims, ignores case and then matches whole words. "wide-ish" is therefore square, not
// wide. Ratios count only if they are listed: "2:3" is tall, but its mirror image "3:2" falls back
// to square.
TEST(AspectPreset, ReadsSynonymsCaseAndSpacesAndFallsBackToSquare) {
  struct Case {
    const char* text;
    Aspect::Kind kind;
  };
  const std::vector<Case> cases = {
      {"  portrait  ", Aspect::Portrait}, {"LANDSCAPE", Aspect::Landscape}, {"16:9", Aspect::Landscape},
      {"horizontal", Aspect::Landscape},  {"9:16", Aspect::Portrait},       {"Vertical", Aspect::Portrait},
      {"banner", Aspect::Wide},           {"panorama", Aspect::Wide},       {"2:3", Aspect::Tall},
      {"Poster", Aspect::Tall},           {"3:2", Aspect::Square},          {"4:3", Aspect::Square},
      {"1:1", Aspect::Square},            {"", Aspect::Square},             {"  ", Aspect::Square},
      {"wide-ish", Aspect::Square},
  };
  for (const auto& c : cases) EXPECT_EQ(Aspect::parse(c.text).kind(), c.kind) << "'" << c.text << "'";
}

TEST(AspectPreset, NamesAndSizes) {
  struct Case {
    Aspect aspect;
    const char* name;
    std::uint32_t width, height;
  };
  // The rows pass a bare Kind where an Aspect is wanted, so this table also relies on the implicit
  // conversion from Kind to Aspect.
  const std::vector<Case> cases = {{Aspect::Square, "square", 1024, 1024},
                                   {Aspect::Landscape, "landscape", 1280, 720},
                                   {Aspect::Portrait, "portrait", 720, 1280},
                                   {Aspect::Wide, "wide", 1536, 640},
                                   {Aspect::Tall, "tall", 832, 1216}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.aspect.name(), c.name);
    EXPECT_EQ(c.aspect.width(), c.width);
    EXPECT_EQ(c.aspect.height(), c.height);
  }
  EXPECT_EQ(Aspect().kind(), Aspect::Square);
}

// Reading a plan never fails: whatever the reply lacks is filled from the request. Each field
// falls back by itself, so a reply with a good prompt and a blank title keeps its prompt and
// borrows only the title.
TEST(PromptPlanReading, RepliesOfEveryShape) {
  const std::string request = "a red fox in deep snow at dusk";
  // The fallback title, made of the first five of the eight words in the request.
  const std::string five = "a red fox in deep";
  struct Case {
    const char* label;
    std::string reply;
    std::string prompt;
    std::string title;
    Aspect::Kind aspect;
    std::optional<std::string> refusal;
  };
  // The rows fit a reader that takes the text from the first opening brace to the last closing
  // one. Prose, fences and an enclosing array fall away, but two objects in a row give
  // {"prompt":"a"} {"prompt":"b"}, which is not one JSON value, so the whole plan falls back. An
  // empty prompt survives only next to a refusal that is not blank.
  const std::vector<Case> cases = {
      {"plain object", R"({"prompt":"  A red fox, snow  ","aspect":"wide","title":"Fox"})", "A red fox, snow", "Fox",
       Aspect::Wide, std::nullopt},
      {"prose around", "Sure! {\"prompt\":\"fox\",\"aspect\":\"tall\",\"title\":\"T\"} Enjoy.", "fox", "T", Aspect::Tall,
       std::nullopt},
      {"fenced block", "```json\n{\"prompt\":\"fox\",\"aspect\":\"portrait\",\"title\":\"F\"}\n```", "fox", "F",
       Aspect::Portrait, std::nullopt},
      {"two objects", R"({"prompt":"a"} {"prompt":"b"})", request, five, Aspect::Square, std::nullopt},
      {"no braces", "I cannot answer in JSON", request, five, Aspect::Square, std::nullopt},
      {"close before open", "} then {", request, five, Aspect::Square, std::nullopt},
      {"not json", "{prompt: fox}", request, five, Aspect::Square, std::nullopt},
      {"array inside", R"(["x", {"prompt":"fox"}])", "fox", five, Aspect::Square, std::nullopt},
      {"blank refusal", R"({"prompt":"fox","refusal":"   "})", "fox", five, Aspect::Square, std::nullopt},
      {"refusal keeps spaces", R"({"prompt":"","refusal":"  Not this. ","title":""})", "", five, Aspect::Square,
       std::string("  Not this. ")},
      {"empty prompt without refusal", R"({"prompt":"","aspect":"16:9"})", request, five, Aspect::Landscape,
       std::nullopt},
      {"title blank", R"({"prompt":"fox","title":"  "})", "fox", five, Aspect::Square, std::nullopt},
      {"title untrimmed", R"({"prompt":"fox","title":" Fox "})", "fox", " Fox ", Aspect::Square, std::nullopt},
      {"aspect a number", R"({"prompt":"fox","aspect":169})", "fox", five, Aspect::Square, std::nullopt},
      {"prompt a number", R"({"prompt":5})", request, five, Aspect::Square, std::nullopt},
  };
  for (const auto& c : cases) {
    auto plan = parse_prompt_plan(c.reply, request);
    EXPECT_EQ(plan.prompt, c.prompt) << c.label;
    EXPECT_EQ(plan.title, c.title) << c.label;
    EXPECT_EQ(plan.aspect.kind(), c.aspect) << c.label;
    EXPECT_EQ(plan.refusal, c.refusal) << c.label;
  }
}

TEST(PromptPlanReading, DefaultTitleTakesUpToFiveWordsAcrossAnyWhiteSpace) {
  // Fewer than five words are taken as they are, without padding or an error.
  EXPECT_EQ(default_plan("three small words").title, "three small words");
  // Runs of tabs, line feeds and spaces, and the ideographic space U+3000, each count as one gap
  // and come out as a single space. The sixth word is dropped.
  EXPECT_EQ(default_plan("one\t two\n\nthree  four\u3000five six").title, "one two three four five");
  // In UTF-8 the letter Å ends in the byte 0x85, which is a white space code point when read by
  // itself. Splitting byte by byte could cut the letter in two, so words must be split by code
  // point.
  EXPECT_EQ(default_plan("Sonnenuntergang über Åre").title, "Sonnenuntergang über Åre");
}

}  // namespace
}  // namespace bv::image_gen

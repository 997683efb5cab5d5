// End to end: the learning section of the real program with a fake model server on the
// local model port. "Run fast" runs the built-in cases through the real engine (real
// git, real npm test) and shows their statistics; on the Owner Node a candidate is added,
// benchmarked, promoted and rolled back, all by clicks.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "fakes/fake_ollama.hpp"
#include "models/prompts.hpp"
#include "program_process.hpp"
#include "support/test_support.hpp"
#include "tools/benchmark_fixes.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

// The fake server's model list, its chat replies and the saved profile share this name. The first
// test also spells it out in the row title 'qwen3:8b · fast', so a change here needs the same
// change there.
constexpr const char* kLearningPanelModel = "qwen3:8b";

// run() and wait() put this text in front of every script, so each script declares the helpers
// afresh. clickText matches the whole trimmed text, skips disabled elements and reports whether it
// clicked, which lets wait() poll with it until the button is enabled. typeInto calls the
// prototype's value setter and then sends an input event, because a page framework that tracks the
// value on the element itself can miss a plain assignment.
const std::string kLearningHelpers = R"JS(
const byLabel = (label, root = document) => root.querySelector(`[aria-label="${label}"]`);
const clickText = (text, root = document) => {
  const el = [...root.querySelectorAll('button, [role=tab], a, li')].find((e) => e.textContent.trim() === text && !e.disabled);
  if (el) el.click();
  return !!el;
};
const typeInto = (el, value) => {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
};
const statusText = () => document.querySelector('.engine-settings-panel .settings-message').textContent;
const errorText = () => document.querySelector('.engine-settings-panel .settings-error').textContent;
)JS";

class LearningPanelEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    try {
      // The port is fixed because the profile saved by save_fast_profile() names the same one. The
      // constructor throws when it cannot have the port, and the test is then skipped rather than
      // failed.
      server = std::make_unique<fake::FakeOllama>(11434);
    } catch (const std::exception&) {
      GTEST_SKIP() << "port 11434 is taken";
    }
    server->add_model(kLearningPanelModel);
    // The worker prompt built from an empty argument serves as a prefix: a chat whose system
    // message starts with it is taken as a request for edits. The handler captures the string by
    // value because it runs long after SetUp has returned.
    const std::string worker = prompts::worker_system("");
    server->on("POST", "/api/chat", [this, worker](const fake::Recorded& r) {
      // With the hold on, the request is noted first and then left open, so a test that sees
      // chat_held knows a case is waiting on its model.
      if (hold_chat) {
        chat_held = true;
        return fake::Reply::never_answer();
      }
      const Json body = r.json();
      std::string system;
      std::string user;
      // When a role occurs more than once, its last message wins.
      for (const auto& m : body["messages"]) {
        if (m["role"] == "system") system = m["content"];
        if (m["role"] == "user") user = m["content"];
      }
      // Any chat that is not the worker's gets a passing review verdict. The worker's reply
      // replaces it with a fenced JSON block whose edits are the right fix for the case described
      // in the user message, which is how all cases reach 100% success.
      std::string content = R"({"verdict":"pass","summary":"ok","findings":[],"criteria_coverage":[]})";
      if (system.rfind(worker, 0) == 0)
        content = "```json\n" + Json{{"summary", "Fix"}, {"edits", benchmark_fixes::right_fix(user)}}.dump() + "\n```";
      return fake::Reply::json(
          {{"model", kLearningPanelModel}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}});
    });
    std::filesystem::create_directories(tmp / "data");
    std::filesystem::create_directories(tmp / "config");
    std::filesystem::create_directories(scratch);
    // The two XDG folders keep the program away from the data and settings of whoever runs the
    // test. TMPDIR sends its temporary files to the one folder that leftovers() lists.
    driver = std::make_unique<test::WebDriver>(std::vector<std::string>{"XDG_DATA_HOME=" + (tmp / "data").string(),
                                                                        "XDG_CONFIG_HOME=" + (tmp / "config").string(),
                                                                        "TMPDIR=" + scratch.string()});
    ASSERT_TRUE(driver->started());
    app = std::make_unique<test::AppSession>(*driver, BV_APP_BINARY);
    ASSERT_TRUE(app->started()) << app->failure();
  }

  Json run(const std::string& body, const Json& args = Json::array()) { return app->script(kLearningHelpers + body, args); }
  // An expression that throws, for instance because its element does not exist yet, counts as not
  // yet true and is tried again. Polling ends at the first true, so an expression with a side
  // effect such as clickText clicks once.
  bool wait(const std::string& expression, int seconds = 20) {
    return app->wait_for(kLearningHelpers + "try { return (" + expression + ") ? true : null; } catch (e) { return null; }",
                         seconds) == Json(true);
  }
  bool pass_legal_gate() {
    // The checkbox alone is not enough: the click also waits until the root element has lost its
    // data-starting attribute.
    if (!wait("document.querySelector('.legal-gate input[type=checkbox]') && !document.documentElement.hasAttribute('data-starting')"))
      return false;
    run("document.querySelector('.legal-gate input[type=checkbox]').click();");
    if (!wait("!document.querySelector('.legal-gate button.primary').disabled")) return false;
    run("document.querySelector('.legal-gate button.primary').click();");
    return wait("!document.querySelector('.legal-gate')");
  }
  // Clicks a button by its text once it is enabled, then waits for the status line.
  bool click_and_wait(const std::string& text, const std::string& status, int seconds) {
    // Dumping the text as JSON yields a quoted and escaped string that is also a valid JavaScript
    // literal.
    if (!wait("clickText(" + Json(text).dump() + ")")) return false;
    // The wait also ends when an error text appears, so a failed action does not use up the full
    // timeout of up to 240 seconds. The status is then read again: after an error it differs from
    // the expected text and the result is false.
    return wait("statusText() === " + Json(status).dump() + " || errorText() !== ''", seconds) &&
           run("return statusText();") == Json(status);
  }

  // The benchmark scratch folders of the program land here.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(scratch)) out.push_back(e.path().filename().string());
    return out;
  }
  void save_fast_profile() {
    Json profile = {{"role", "fast"},          {"providerId", "ollama"}, {"baseUrl", "http://127.0.0.1:11434"},
                    {"model", kLearningPanelModel}, {"contextWindow", 32768}, {"enabled", true},
                    {"minComplexity", 1},      {"loadOnDemand", true},   {"strengths", Json::array()},
                    {"weaknesses", Json::array()}, {"memoryCostMb", 0},  {"priority", 1},
                    {"temperature", 0.2}};
    const Json saved = app->invoke("save_model_profile", {{"profile", profile}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  }
  void open_learning() {
    run("document.querySelector('.settings-button').click();");
    ASSERT_TRUE(wait("[...document.querySelectorAll('.section-list button')].some((b) => b.textContent.trim() === 'Learning')"));
    run("clickText('Learning', document.querySelector('.section-list'));");
    ASSERT_TRUE(wait("document.querySelector('.learning-section')"));
  }

  // Members are destroyed in reverse order: the session goes before the driver it was made from,
  // the server before the flags its handler reads, and the temporary folder last. scratch is built
  // from tmp and must stay below it.
  test::TempDir tmp;
  std::filesystem::path scratch = tmp / "tmp";
  // The test sets hold_chat and reads chat_held while the server's handler does the opposite,
  // hence atomics.
  std::atomic<bool> hold_chat{false};
  std::atomic<bool> chat_held{false};
  std::unique_ptr<fake::FakeOllama> server;
  std::unique_ptr<test::WebDriver> driver;
  std::unique_ptr<test::AppSession> app;
};

TEST_F(LearningPanelEndToEnd, RunFastThenBenchmarkPromoteAndRollBackACandidate) {
  ASSERT_TRUE(pass_legal_gate());
  save_fast_profile();
  ASSERT_TRUE(app->invoke("become_owner_node").contains("ok"));
  open_learning();
  ASSERT_TRUE(wait("document.querySelector('.learning-section [aria-label=\"Improvement candidates\"]')"));

  // Each case runs the workspace's npm test; four programs at once on two loaded cores took
  // over 100 s for the four cases.
  ASSERT_TRUE(click_and_wait("Run fast", "Ran 4 cases", 240)) << run("return errorText();").dump();
  ASSERT_TRUE(wait("[...document.querySelectorAll('.es-row-title')].some((t) => t.textContent === 'qwen3:8b · fast')"));
  // The hint is cut at its separators and only the first two parts are compared, so whatever
  // follows the run count and the success rate does not matter.
  EXPECT_EQ(run("return [...document.querySelectorAll('.es-row')].find((r) => r.querySelector('.es-row-title')?.textContent "
                "=== 'qwen3:8b · fast').querySelector('.es-row-hint').textContent.split(' · ').slice(0, 2).join(' · ');"),
            Json("4 runs · success 100%"));

  run("typeInto(byLabel('Rule name'), 'small-steps'); typeInto(byLabel('Rule text'), 'Change one function at a time');");
  ASSERT_TRUE(click_and_wait("Add candidate", "Candidate recorded", 20)) << run("return errorText();").dump();
  ASSERT_TRUE(wait("document.querySelector('.learning-candidate')"));
  ASSERT_TRUE(click_and_wait("Benchmark", "Benchmark passed", 240)) << run("return errorText();").dump();
  EXPECT_TRUE(wait("document.querySelector('.learning-benchmark').textContent === 'baseline 100% → 100% · 4 runs'"));
  ASSERT_TRUE(click_and_wait("Promote", "Promoted", 20)) << run("return errorText();").dump();
  EXPECT_TRUE(wait("[...document.querySelectorAll('.learning-rule')].some((r) => r.textContent === "
                   "'Active: rule small-steps v1 (promoted)')"))
      << run("return [...document.querySelectorAll('.learning-rule')].map((r) => r.textContent);").dump();
  EXPECT_TRUE(wait("![...document.querySelectorAll('button')].some((b) => b.textContent === 'Promote')"));

  // click_and_wait() compares the whole status line, but here only its beginning is known, so the
  // click and the wait are separate steps.
  ASSERT_TRUE(wait("clickText('Roll back')"));
  ASSERT_TRUE(wait("statusText().startsWith('Restored: ')", 20)) << run("return errorText();").dump();
  EXPECT_TRUE(wait("document.querySelectorAll('.learning-rule').length === 0"));
  // The candidate benchmark stored nothing; the runs of "Run fast" are all there is.
  EXPECT_EQ(app->invoke("benchmark_stats")["ok"][0]["runs"], 4);
  EXPECT_TRUE(leftovers().empty());
}

// Quitting reaches a case that waits on its model: the program ends within two seconds
// and the case's scratch folder and database are gone with it.
TEST_F(LearningPanelEndToEnd, SigtermMidBenchmarkEndsWithinTwoSecondsAndLeavesNoScratch) {
  ASSERT_TRUE(pass_legal_gate());
  save_fast_profile();
  // The hold must be on before the run starts, otherwise the first chat could be answered and the
  // case would move on.
  hold_chat = true;
  open_learning();
  // Only the click is awaited, since no final status can come while the model is silent.
  ASSERT_TRUE(wait("clickText('Run fast')"));
  // The loop gives the first case up to 20 seconds, 2000 steps of 10 ms, to reach the model.
  for (int i = 0; i < 2000 && !chat_held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(chat_held.load()) << "no case reached its model";
  // Scratch files must exist before the signal; without this check an empty folder at the end
  // would prove nothing about the clean-up.
  EXPECT_FALSE(leftovers().empty());
  const pid_t pid = test::app_pid(driver->pid());
  ASSERT_GT(pid, 0);
  test::EndWatch end(pid);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(end.wait());
  EXPECT_LT(end.own(), std::chrono::seconds(2)) << end.describe();
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

}  // namespace
}  // namespace bv
#endif

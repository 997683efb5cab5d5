// review_edit through the dispatcher against a real git repository, real commands and
// real stores: the completion decision, the inconclusive text, the retry after a blank
// reply, the repair attempt and its limits, stopping, and the review after apply_edit.
#include "agent/approval_hooks.hpp"
#include "agent/edit_review.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/chat.hpp"
#include "core/process.hpp"
#include "exec/approvals.hpp"
#include "exec/permissions.hpp"
#include "engineering/store.hpp"
#include "fakes/fake_channel.hpp"
#include "fakes/fake_ollama.hpp"
#include "ipc/startup.hpp"
#include "store/db.hpp"
#include "store/history.hpp"
#include "support/test_support.hpp"

namespace bv::agent {
namespace {

namespace fs = std::filesystem;
using fake::FakeOllama;
using fake::Recorded;
using fake::Reply;
using namespace std::chrono_literals;

// SetUp adds this name to the fake server and args() sends it as modelName, so both sides have to
// use the same constant.
constexpr const char* kReviewerModel = "reviewer:7b";

// A chat reply that has text and no tool_calls, the form in which the tests deliver a reviewer's
// verdict.
Reply content_reply(const std::string& content) {
  return Reply::json(Json{{"message", Json{{"role", "assistant"}, {"content", content}}}});
}

// A chat reply with empty content and a single tool call, used to answer the repair request that
// can follow a review. The arguments go in as a JSON object, not as encoded text.
Reply tool_reply(const std::string& name, const Json& arguments) {
  Json call = Json{{"function", Json{{"name", name}, {"arguments", arguments}}}};
  return Reply::json(
      Json{{"message", Json{{"role", "assistant"}, {"content", ""}, {"tool_calls", Json::array({call})}}}});
}

// Returns the verdict as text because the reviewer's JSON travels inside the message content. Each
// severity becomes one finding, so {"low", "medium"} gives two, described as "low finding" and
// "medium finding"; the last test expects that description in the formatted review.
std::string verdict(const std::string& v, const std::vector<std::string>& severities = {}) {
  Json findings = Json::array();
  for (const auto& s : severities) findings.push_back(Json{{"severity", s}, {"description", s + " finding"}});
  return Json{
      {"verdict", v}, {"summary", "Checked the change"}, {"findings", findings}, {"criteria_coverage", Json::array()}}
      .dump();
}

// Runs git through the shell with each argument in single quotes, so no argument may contain one
// itself. A failed ASSERT leaves only this helper: the failure is recorded, but the caller carries
// on.
void run_git(const fs::path& ws, std::vector<std::string> args) {
  std::string cmd = "git -C '" + ws.string() + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
}

// Puts the real stores, the dispatcher and a small git workspace around a fake model server. Tests
// queue the model's replies first, then send a command and look at the reply, the recorded chat
// requests and the progress events.
struct Review : ::testing::Test {
  test::TempDir tmp;
  FakeOllama server;
  ipc::AppState state;
  // stop_task and review_edit are registered with this same object, which is how the one can stop
  // the other.
  std::shared_ptr<ActiveTask> gate = std::make_shared<ActiveTask>();
  engine_commands::EngineRun run;
  std::unique_ptr<ipc::Dispatcher> d;
  test::FakeChannels channels;
  std::string ws;

  void SetUp() override {
    tmp.write("ws/app.py", "def value():\n    return 1\n");
    // The workspace's own test asks only that value() is an int. Changing 1 to 2 therefore still
    // passes, while changing it to '1' makes a real run fail; the tests below use both.
    tmp.write("ws/test_app.py",
              "import unittest\nimport app\n\nclass T(unittest.TestCase):\n    def test_value(self):\n"
              "        self.assertIsInstance(app.value(), int)\n");
    // Canonical, so ws holds no symlinks. A later test compares ws + "/app.py" with the path in a
    // progress event.
    ws = fs::canonical(tmp / "ws").string();
    run_git(ws, {"init", "-q"});
    run_git(ws, {"-c", "user.name=t", "-c", "user.email=t@example.com", "add", "."});
    // The commit is the base that later edits show up against in the diff. The identity is passed
    // on the command line because git will not commit without one and the machine may have none
    // configured.
    run_git(ws, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "start"});

    state.manage(std::shared_ptr<db::EngineDb>(db::EngineDb::open_in(tmp / "data")));
    state.manage(std::shared_ptr<history::SessionStore>(history::SessionStore::open(tmp / "data/sessions.sqlite3")));
    state.get<history::SessionStore>().set_access_mode("full");
    state.manage(std::make_shared<edits::EditStore>());
    state.manage(std::make_shared<permissions::CommandStore>());
    // This store opens the same database file as the session store above.
    state.manage(std::shared_ptr<engineering::EngineeringStore>(
        engineering::EngineeringStore::open(tmp / "data/sessions.sqlite3")));
    state.manage(gate);
    server.add_model(kReviewerModel);

    ReviewServices services;
    services.model.base_url = server.base_url();
    // The stop test allows 2 seconds for its answer, below these 5, so an answer there cannot come
    // from this limit running out.
    services.model.chat_total = model::Millis(5000);
    d = std::make_unique<ipc::Dispatcher>();
    register_chat_commands(*d, *gate, run);  // stop_task
    edits::register_commands(*d, state);
    permissions::register_approval_commands(
        *d, state, approval_hooks(state), [](const fs::path&, const fs::path&) -> std::optional<permissions::Suggestion> {
          // A fixed suggestion, so suggest_verification offers the same unittest run without
          // looking at the workspace.
          return permissions::Suggestion{"python3", {"-m", "unittest", "-q"}};
        });
    register_review_commands(*d, state, *gate, services);
    // Opened last, once the commands are registered.
    d->open();
  }
  // d is declared before channels and would otherwise be destroyed after it. Resetting it here
  // ends the dispatcher while the channels, stores and server are still alive.
  void TearDown() override { d.reset(); }

  edits::EditStore& store() { return state.get<edits::EditStore>(); }
  permissions::CommandStore& commands() { return state.get<permissions::CommandStore>(); }

  // An applied replacement in app.py awaiting review.
  std::string applied(const std::string& old_text, const std::string& new_text, const std::string& file = "app.py") {
    // The preview stores the proposal and yields the id that apply needs. old_text has to be in
    // the file as it stands now, so a test that makes several edits must follow on from the text
    // left by the last one.
    const std::string id = store().preview(ws, file, old_text, new_text).id;
    store().apply(id);
    return id;
  }
  // Binds a verification command to the edit and stores `evidence` as the text of its run.
  // With `execute` the real tests run first, so a passing review can be recorded on it.
  void verified(const std::string& edit_id, const std::string& evidence, bool execute = false) {
    const std::string cmd = commands().preview_internal(ws, "python3", {"-m", "unittest", "-q"}).id;
    // The output of this run is dropped; what counts as evidence is still the string the caller
    // passes.
    if (execute) commands().execute(cmd, nullptr);
    // Binding comes before recording: record_verification gets only the command id, so the link to
    // the edit must already exist.
    store().bind_verification(edit_id, cmd);
    store().record_verification(cmd, evidence);
  }
  Json args(const std::string& id, bool allow_repair, const std::string& label = "p") {
    return Json{{"id", id},
                {"modelName", kReviewerModel},
                {"task", "Make value configurable"},
                {"allowRepair", allow_repair},
                {"onProgress", channels.handle(label)}};
  }
  // Blocks until the reply is there. A label of its own keeps the progress events of one review
  // apart from those of another.
  ipc::Reply review(const std::string& id, bool allow_repair, const std::string& label = "p") {
    return d->call_and_wait("review_edit", args(id, allow_repair, label), channels.opener());
  }
  // Holds the chat requests of the whole test so far, so tests with several reviews note the count
  // beforehand and index from it.
  std::vector<Recorded> chats() const { return server.requests("POST", "/api/chat"); }
  // Message 0 is the system prompt and message 1 the user's text.
  static std::string user_text(const Recorded& r) { return r.json()["messages"][1]["content"].get<std::string>(); }
  std::vector<std::string> actions(const std::string& label) {
    std::vector<std::string> out;
    for (const auto& v : channels.channel(label)->values()) out.push_back(v["action"].get<std::string>());
    return out;
  }
  // Filters the permission log by proposal id, so entries for other proposals do not disturb the
  // count.
  std::vector<history::PermissionEvent> rows(const std::string& id) {
    std::vector<history::PermissionEvent> out;
    for (const auto& e : state.get<history::SessionStore>().list_permissions())
      if (e.proposal_id == id) out.push_back(e);
    return out;
  }
};

// The first line that begins with "Exit code: " decides, even when its number is unreadable: "Exit
// code: x" followed by "Exit code: 0" gives no code, not 0. The rest of that line must be one
// whole number. A trailing carriage return and a leading plus are accepted, "0 ok" is not, and
// 2147483648, one past INT32_MAX, gives no code.
TEST(ReviewDecisionText, ExitCodeIsReadFromTheFirstMatchingLineOnly) {
  struct Case {
    std::string evidence;
    std::optional<int> code;
  } cases[] = {
      {"Exit code: 0\nok\n", 0},
      {"Exit code: 0", 0},
      {"Exit code: 1\r\nFAILED", 1},
      {"Exit code: +7", 7},
      {"Exit code: -2147483648", INT32_MIN},
      {"Exit code: 2147483647", INT32_MAX},
      {"Exit code: 2147483648", std::nullopt},
      {"Exit code: 0 ok", std::nullopt},
      {"Exit code: ", std::nullopt},
      {"Exit code: -", std::nullopt},
      {" Exit code: 0", std::nullopt},
      {"ran\nExit code: 3\nExit code: 0", 3},
      {"Exit code: x\nExit code: 0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(evidence_exit_code(c.evidence), c.code) << c.evidence;
}

// In these rows completion takes all three: exit code 0, a pass verdict and no finding above low.
// A repair is attempted when it is allowed and either the run failed or the reviewer objected, by
// verdict or by a medium finding. Missing or unreadable evidence blocks completion but does not
// start a repair.
TEST_F(Review, CompletionAndRepairFollowTheEvidenceAndTheVerdict) {
  // The note given when the planner answers with finish. Its own words, "cannot tell", do not
  // appear in it.
  const std::string finish_note = "The local model did not identify a safe correction.";
  struct Case {
    std::string name;
    std::optional<std::string> evidence;  // none: no verification command bound
    std::string reply;
    bool allow_repair;
    bool ready;
    bool repair_attempted;
  } cases[] = {
      {"passing run, pass, low findings", "Exit code: 0\nOK\n", verdict("pass", {"low", "low"}), true, true, false},
      {"one medium finding", "Exit code: 0\nOK\n", verdict("pass", {"low", "medium"}), true, false, true},
      {"changes required", "Exit code: 0\nOK\n", verdict("changes_required"), true, false, true},
      {"failing run, pass", "Exit code: 1\nFAILED\n", verdict("pass"), true, false, true},
      {"no exit code", "Exit code: 0 ok\n", verdict("pass"), true, false, false},
      {"no evidence", std::nullopt, verdict("pass"), true, false, false},
      {"reply without JSON", "Exit code: 0\n", "Looks good to me", true, false, false},
      {"reply without JSON, failing run", "Exit code: 2\n", "Looks good to me", true, false, true},
      {"repair not allowed", "Exit code: 1\n", verdict("pass"), false, false, false},
  };
  // The rows share one file, so each starts from what the one before left: the first turns 1 into
  // 2, the second 2 into 3.
  int n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests pile up over the rows, so this count is also the index of the current row's first
    // request.
    const std::size_t before = chats().size();
    const std::string id = applied("return " + std::to_string(n), "return " + std::to_string(n + 1));
    // From here on n is the value just written; the label and the check of the diff's added line
    // rely on that.
    ++n;
    // The ready flag doubles as execute, so only the first row pays for a real test run.
    if (c.evidence) verified(id, *c.evidence, c.ready);
    server.queue("POST", "/api/chat", content_reply(c.reply));
    // Queued only where a repair request is expected, so no unused reply is left over for the next
    // row.
    if (c.repair_attempted) server.queue("POST", "/api/chat", tool_reply("finish", Json{{"answer", "cannot tell"}}));
    const std::string label = "p" + std::to_string(n);
    auto r = review(id, c.allow_repair, label);
    ASSERT_TRUE(r.ok) << r.error;

    // The expected order is not alphabetical, so this also checks that Json keeps its keys in
    // insertion order.
    std::vector<std::string> keys;
    for (auto it = r.value.begin(); it != r.value.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"review", "repairProposal", "repairNote", "completionReady"}));
    EXPECT_EQ(r.value["completionReady"], c.ready);
    EXPECT_EQ(r.value["repairProposal"], Json(nullptr));
    EXPECT_EQ(r.value["repairNote"], c.repair_attempted ? Json(finish_note) : Json(nullptr));
    EXPECT_EQ(chats().size(), before + (c.repair_attempted ? 2 : 1));
    std::vector<std::string> expected_actions{"reviewing_diff"};
    if (c.repair_attempted) expected_actions.push_back("planning_correction");
    EXPECT_EQ(actions(label), expected_actions);

    // The evidence must reach the reviewer word for word between the <<< and >>> marks. Without a
    // bound command the prompt has to say outright that no tests were run.
    const std::string request = user_text(chats().at(before));
    EXPECT_NE(request.find("Verification evidence:\n" +
                           (c.evidence ? "<<<\n" + *c.evidence + "\n>>>"
                                       : "No approved verification command was executed; tests were not run.")),
              std::string::npos)
        << request;
    // The real diff of the file is reviewed.
    EXPECT_NE(request.find("+    return " + std::to_string(n)), std::string::npos) << request;
    // Replies that start with a brace are the JSON verdicts. The other reply in the table is
    // prose, which must come out as inconclusive with its text quoted.
    if (c.reply.starts_with("{")) {
      EXPECT_TRUE(r.value["review"].get<std::string>().starts_with("Review verdict: ")) << r.value["review"];
    } else {
      EXPECT_EQ(r.value["review"],
                "Review verdict: Inconclusive (Reviewer returned no JSON object). The task cannot "
                "be completed from this review.\nLocal response: Looks good to me");
    }
    // The review is over either way.
    EXPECT_EQ(review(id, true).error, "No applied edit is pending review");
  }
  // Completed and refused reviews alike must leave the gate free.
  EXPECT_FALSE(gate->running());
}

// Whitespace and an empty string both count as blank. The first brings one retry with the same
// text plus a closing instruction; the second ends the review as inconclusive. No repair follows
// although it is allowed, hence exactly two requests.
TEST_F(Review, BlankReplyTwiceAsksOnceMoreAndIsInconclusive) {
  const std::string id = applied("return 1", "return 2");
  server.queue("POST", "/api/chat", content_reply("   \n"));
  server.queue("POST", "/api/chat", content_reply(""));
  auto r = review(id, true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(actions("p"), (std::vector<std::string>{"reviewing_diff", "review_retry"}));
  auto sent = chats();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(
      user_text(sent[1]),
      user_text(sent[0]) + "\n\nReturn the required JSON verdict in message content. Do not leave content empty.");
  EXPECT_TRUE(sent[0].json()["messages"][0]["content"].get<std::string>().starts_with("# Reviewer v4"));
  EXPECT_TRUE(r.value["review"].get<std::string>().starts_with("Review verdict: Inconclusive ("));
  EXPECT_EQ(r.value["completionReady"], false);
  // Index 1 is the review_retry event, as the order of actions checked above shows.
  const auto events = channels.channel("p")->values();
  EXPECT_EQ(events[1]["result"], "Local reviewer returned no text; requesting a structured verdict again");
  EXPECT_EQ(events[1]["path"], ws + "/app.py");
}

TEST_F(Review, RepairSizeLimitIsThirtyTwoThousandBytes) {
  for (std::size_t size : {std::size_t{32000}, std::size_t{32001}}) {
    SCOPED_TRACE(size);
    const std::string head = "value = 0\n";
    // The head is 10 bytes and the last newline 1, so for 32000 the filler is 31,989 characters.
    // Each round writes the file anew and so starts again from "value = 0". The edit swaps one
    // digit for another, which keeps the size the same after it is applied.
    tmp.write("ws/big.py", head + std::string(size - head.size() - 1, '#') + "\n");
    const std::string id = applied("value = 0", "value = 1", "big.py");
    // The failing run is what calls for a repair here, since the verdict is a pass without
    // findings.
    verified(id, "Exit code: 1\n");
    const std::size_t before = chats().size();
    server.queue("POST", "/api/chat", content_reply(verdict("pass")));
    // One byte over the limit the planner must not be asked at all, so nothing is queued for it.
    if (size == 32000) server.queue("POST", "/api/chat", tool_reply("finish", Json{{"answer", "no"}}));
    auto r = review(id, true);
    ASSERT_TRUE(r.ok) << r.error;
    if (size == 32000) {
      ASSERT_EQ(chats().size(), before + 2);
      const Json body = chats().back().json();
      EXPECT_TRUE(
          body["messages"][0]["content"].get<std::string>().starts_with("You are Brindlecot Vuzi's repair planner."));
      // Pins the number of tools offered to the planner; it has to change along with that set.
      EXPECT_EQ(body["tools"].size(), 26u);
      const std::string user = body["messages"][1]["content"].get<std::string>();
      // The planner sees the file as the edit left it, with value = 1, so its old_text has to
      // match that state.
      EXPECT_NE(user.find("Current contents of big.py:\n<<<\nvalue = 1\n"), std::string::npos);
      EXPECT_EQ(r.value["repairNote"], "The local model did not identify a safe correction.");
    } else {
      EXPECT_EQ(chats().size(), before + 1);
      EXPECT_EQ(r.value["repairNote"],
                "No corrective edit was proposed: Changed file is too large for a focused automatic repair");
    }
    run_git(ws, {"checkout", "--", "."});
  }
}

// The planner names test_app.py, yet the proposal must be built on app.py, the file under review.
// Its old_text "return 2" is found there because the first edit is already applied.
TEST_F(Review, RepairProposalTargetsTheReviewedFileAndIsLoggedOnce) {
  const std::string id = applied("return 1", "return 2");
  verified(id, "Exit code: 1\nFAILED\n");
  server.queue("POST", "/api/chat", content_reply(verdict("changes_required", {"high"})));
  server.queue("POST", "/api/chat",
               tool_reply("propose_replace", Json{{"path", "test_app.py"},
                                                  {"old_text", "return 2"},
                                                  {"new_text", "return 1"},
                                                  {"answer", "Restore the value"}}));
  auto r = review(id, true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["repairNote"], Json(nullptr));
  const Json proposal = r.value["repairProposal"];
  ASSERT_TRUE(proposal.is_object()) << r.value.dump();
  EXPECT_EQ(proposal["path"], "app.py");
  EXPECT_EQ(proposal["before"], "def value():\n    return 2\n");
  EXPECT_EQ(proposal["after"], "def value():\n    return 1\n");
  const auto logged = rows(proposal["id"].get<std::string>());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].kind, "edit");
  EXPECT_EQ(logged[0].decision, "proposed");
  EXPECT_EQ(logged[0].target, "app.py");
  EXPECT_EQ(logged[0].detail, "Correction after failed verification or reviewer finding");
  // A description that is not empty shows the edit store holds the proposal under this id.
  EXPECT_EQ(store().describe(proposal["id"].get<std::string>()).empty(), false);
  EXPECT_EQ(test::read_file(tmp / "ws/test_app.py").find("return 1"), std::string::npos);  // never the named file
  EXPECT_EQ(test::read_file(tmp / "ws/app.py"), "def value():\n    return 2\n");           // nothing written
}

// An action other than a replacement does not fail the review. The reply is still ok, there is no
// proposal, and the reason goes into repairNote; finish has a different note of its own.
TEST_F(Review, RepairReplyWithAnotherActionGivesItsNote) {
  const std::string id = applied("return 1", "return 2");
  verified(id, "Exit code: 1\n");
  server.queue("POST", "/api/chat", content_reply(verdict("pass")));
  server.queue("POST", "/api/chat", tool_reply("read_file", Json{{"path", "app.py"}}));
  auto r = review(id, true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["repairProposal"], Json(nullptr));
  EXPECT_EQ(r.value["repairNote"], "No corrective edit was proposed: Repair model did not propose a safe replacement");
}

// Stopping must not use up the pending review. The second request gets its verdict, and only the
// third is refused because by then the review is over.
TEST_F(Review, StopKeepsTheReviewAndItCanBeAskedAgain) {
  const std::string id = applied("return 1", "return 2");
  server.queue("POST", "/api/chat", Reply::never_answer());
  std::promise<ipc::Reply> answer;
  auto answered = answer.get_future();
  // Sent without waiting, because this thread must still send stop_task while the review hangs on
  // the model.
  d->call("review_edit", args(id, true), channels.opener(), [&](ipc::Reply r) { answer.set_value(std::move(r)); });
  // The stop may go out only once the chat request has arrived; sent sooner, it could find no
  // review running.
  ASSERT_TRUE(server.wait_for("POST", "/api/chat", 1));
  EXPECT_EQ(d->call_and_wait("stop_task", Json::object()).value, Json(true));
  ASSERT_EQ(answered.wait_for(2s), std::future_status::ready);
  auto stopped = answered.get();
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.error, "Review stopped by user");
  server.release_stalls();

  server.queue("POST", "/api/chat", content_reply(verdict("pass")));
  auto again = review(id, true, "again");
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value["completionReady"], false);  // no verification command was bound
  EXPECT_EQ(review(id, true, "third").error, "No applied edit is pending review");
}

// The interface's road: apply_edit, the suggested verification run, the review and the
// corrective edit it proposes, applied in turn.
TEST_F(Review, AppliedEditIsReviewedAndItsCorrectionCanBeApplied) {
  const std::string id = store().preview(ws, "app.py", "return 1", "return '1'").id;
  auto applied_reply = d->call_and_wait("apply_edit", Json{{"id", id}});
  ASSERT_TRUE(applied_reply.ok) << applied_reply.error;
  // No test code binds or records evidence here. suggest_verification and approve_command have to
  // do between them what verified() does by hand in the other tests.
  auto suggested = d->call_and_wait("suggest_verification", Json{{"id", id}, {"engineeringTaskId", nullptr}});
  ASSERT_TRUE(suggested.ok) << suggested.error;
  ASSERT_TRUE(suggested.value.is_object());
  auto ran = d->call_and_wait("approve_command", Json{{"id", suggested.value["id"]}}, channels.opener());
  ASSERT_TRUE(ran.ok) << ran.error;
  ASSERT_TRUE(ran.value.get<std::string>().starts_with("Exit code: 1\n")) << ran.value;  // the page's text

  server.queue("POST", "/api/chat", content_reply(verdict("changes_required", {"high"})));
  server.queue(
      "POST", "/api/chat",
      tool_reply("propose_replace",
                 Json{{"path", "app.py"}, {"old_text", "return '1'"}, {"new_text", "return 1"}, {"answer", "fix"}}));
  auto r = review(id, true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["completionReady"], false);
  // The stored evidence opens with a "Command:" line, while the text returned to the page opens
  // with the exit code. The code therefore has to be looked for line by line and not just at the
  // start.
  EXPECT_NE(user_text(chats().at(0)).find("Verification evidence:\n<<<\nCommand: python3 -m unittest -q\nExit code: 1\n"),
            std::string::npos);
  const std::string correction = r.value["repairProposal"]["id"].get<std::string>();

  // A correction goes through the same command as any other edit; being proposed by a review does
  // not apply it.
  auto fixed = d->call_and_wait("apply_edit", Json{{"id", correction}});
  ASSERT_TRUE(fixed.ok) << fixed.error;
  EXPECT_EQ(test::read_file(tmp / "ws/app.py"), "def value():\n    return 1\n");
  // The correction is itself an applied edit awaiting review; a passing run completes it.
  auto suggested2 = d->call_and_wait("suggest_verification", Json{{"id", correction}, {"engineeringTaskId", nullptr}});
  ASSERT_TRUE(suggested2.ok) << suggested2.error;
  auto ran2 = d->call_and_wait("approve_command", Json{{"id", suggested2.value["id"]}}, channels.opener());
  ASSERT_TRUE(ran2.ok) << ran2.error;
  ASSERT_TRUE(ran2.value.get<std::string>().starts_with("Exit code: 0\n")) << ran2.value;
  // The single low finding is there on purpose: it must not block completion, but it must still be
  // listed in the review text.
  server.queue("POST", "/api/chat", content_reply(verdict("pass", {"low"})));
  auto done = review(correction, true, "done");
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_EQ(done.value["completionReady"], true);
  EXPECT_EQ(done.value["review"], "Review verdict: Pass\nChecked the change\n- Low: low finding");
}

}  // namespace
}  // namespace bv::agent

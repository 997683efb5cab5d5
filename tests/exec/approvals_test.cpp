#include "exec/approvals.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "agent/active_task.hpp"
#include "agent/approval_hooks.hpp"
#include "agent/chat.hpp"
#include "changes/edits.hpp"
#include "core/error.hpp"
#include "engineering/store.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "store/history.hpp"
#include "support/armed_repository.hpp"
#include "support/core_waits.hpp"
#include "support/engineering_file.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace perm = bv::permissions;

namespace {

const char* kConfirm = "This command is privileged, external or destructive. Type CONFIRM to run it once.";

class ApprovalsTest : public ::testing::Test {
protected:
  void SetUp() override {
    log_ = bv::history::SessionStore::open(data_.path() / "sessions.sqlite3");
    ws_ = fs::canonical(ws_dir_.path()).string();
  }
  perm::ApprovalServices services() {
    return perm::ApprovalServices{commands_, *log_, hooks_, suggest_};
  }
  std::string preview(const std::string& program, std::vector<std::string> args) {
    return commands_.preview_internal(ws_, program, args).id;
  }
  std::string approve(const std::string& id, std::optional<std::string> confirmation = std::nullopt) {
    auto s = services();
    return perm::approve_command(s, id, confirmation);
  }
  // Rows of one proposal, oldest first: "decision|target|detail".
  std::vector<std::string> rows(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : log_->list_permissions())
      if (e.proposal_id == id) out.insert(out.begin(), e.decision + "|" + e.target + "|" + e.detail);
    return out;
  }

  bv::test::TempDir data_, ws_dir_;
  std::string ws_;
  std::unique_ptr<bv::history::SessionStore> log_;
  perm::CommandStore commands_;
  static std::shared_ptr<bv::ipc::AppState> make_state() {
    auto state = std::make_shared<bv::ipc::AppState>();
    state->manage(std::make_shared<bv::edits::EditStore>());
    state->manage(std::make_shared<bv::agent::ActiveTask>());
    return state;
  }
  std::shared_ptr<bv::ipc::AppState> state_ = make_state();
  bv::edits::EditStore& edits_ = state_->get<bv::edits::EditStore>();
  bv::agent::ActiveTask& gate_ = state_->get<bv::agent::ActiveTask>();
  bv::test::EngineeringFile engineering_{data_.path() / "sessions.sqlite3", *state_};
  perm::ApprovalHooks hooks_ = bv::agent::approval_hooks(*state_);
  perm::SuggestFn suggest_;
};

}  // namespace

// A page loaded again asks which cards still wait: each undecided command once, oldest
// first, as its card first showed it; a decided one is gone, one whose run was refused is back.
TEST_F(ApprovalsTest, WaitingCommandsAreTheUndecidedOnesOldestFirst) {
  const std::string first = preview("ls", {"src"});
  const std::string second = preview("echo", {"fix: the thing", "ok"});
  const std::string third = preview("ls", {"-a"});
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& card : commands_.waiting()) out.push_back(card["id"]);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{first, second, third}));
  const auto card = commands_.waiting()[1];
  EXPECT_EQ(card["program"], "echo");
  EXPECT_EQ(card["args"], bv::Json::array({"fix: the thing", "ok"}));
  EXPECT_EQ(card["workspace"], ws_);

  auto s = services();
  perm::reject_command(s, first);
  approve(third);
  EXPECT_EQ(ids(), std::vector<std::string>{second});
  // A decision that stopped before it ran leaves the card waiting.
  auto taken = commands_.take(second);
  EXPECT_EQ(ids(), std::vector<std::string>{});
  commands_.put_back(second, std::move(taken));
  EXPECT_EQ(ids(), std::vector<std::string>{second});
}

TEST_F(ApprovalsTest, ExplicitCommandsNeedTheExactWord) {
  const std::string id = preview("sh", {"-c", "echo hi"});
  ASSERT_TRUE(commands_.requires_explicit(id));
  for (std::optional<std::string> word : {std::optional<std::string>(), std::optional<std::string>(""),
                                          std::optional<std::string>("confirm"), std::optional<std::string>("CONFIRM ")})
    EXPECT_EQ(bv::test::error_of([&] { approve(id, word); }), kConfirm);
  EXPECT_TRUE(rows(id).empty());
  EXPECT_EQ(approve(id, "CONFIRM"), "Exit code: 0\nhi\n");
  EXPECT_EQ(rows(id), (std::vector<std::string>{"approved|sh -c echo hi|explicit confirmation",
                                                "executed|sh -c echo hi|Exit code: 0"}));
  EXPECT_EQ(bv::test::error_of([&] { approve(id, "CONFIRM"); }), "Command approval expired");
  EXPECT_EQ(rows(id).size(), 2u);
}

TEST_F(ApprovalsTest, OrdinaryCommandsRunOnceAndLogTheirExitLine) {
  // Any confirmation text is accepted where none is needed, but only the word is logged as one.
  const std::string a = preview("ls", {"missing-file"});
  const std::string b = preview("ls", {});
  ASSERT_FALSE(commands_.requires_explicit(a));
  std::string evidence = approve(a, "yes please");
  EXPECT_EQ(evidence.substr(0, evidence.find('\n')), "Exit code: 2");
  EXPECT_EQ(rows(a), (std::vector<std::string>{"approved|ls missing-file|", "executed|ls missing-file|Exit code: 2"}));
  approve(b, "CONFIRM");
  EXPECT_EQ(rows(b).front(), "approved|ls|explicit confirmation");
}

// Every command in chat is asked. An approved read-only git card still starts nothing the
// repository names; a card of other git names the repository's programs, and its approval
// covers those and no program added after the card was shown.
TEST_F(ApprovalsTest, GitCardsAndTheRepositorysPrograms) {
  const bv::test::ArmedRepository repo{fs::path(ws_)};
  const std::string evidence = approve(preview("git", {"diff"}));
  EXPECT_NE(evidence.find("-two\n+three\n"), std::string::npos) << evidence;
  EXPECT_EQ(repo.ran(), std::vector<std::string>{});

  const auto card = commands_.preview_internal(ws_, "git", {"commit", "-q", "-m", "x"});
  const auto& reasons = card.risk.reasons;
  for (const std::string& reason : std::vector<std::string>{"May start hook post-index-change: .git/hooks/post-index-change",
                                                            "May start filter.x.clean: " + repo.mark_program() + " clean"})
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), reason), reasons.end()) << reason;
  repo.add_hook("pre-commit", "commit");
  EXPECT_EQ(bv::test::error_of([&] { approve(card.id); }),
            "The repository now names a program the approval did not show (hook pre-commit: .git/hooks/pre-commit); "
            "the command was not run");
  EXPECT_EQ(repo.ran(), std::vector<std::string>{});
}

TEST_F(ApprovalsTest, BusyGateKeepsTheCommandForLater) {
  const std::string id = preview("ls", {});
  auto claim = gate_.begin();
  EXPECT_EQ(bv::test::error_of([&] { approve(id); }), "Another task is already running");
  EXPECT_EQ(rows(id), std::vector<std::string>{"approved|ls|"});
  gate_.end(claim.token);
  EXPECT_EQ(approve(id), "Exit code: 0\n");
  EXPECT_FALSE(gate_.running());
}

namespace {

// True once a child of this test process runs `program` (its name in /proc/PID/stat).
bool child_runs(const std::string& program) {
  const std::string own = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == own && line.substr(open + 1, close - open - 1) == program) return true;
  }
  return false;
}

}  // namespace

TEST_F(ApprovalsTest, StopTaskEndsALongRunPromptlyAndRecordsTheStop) {
  const std::string id = preview("sleep", {"30"});
  edits_.add_applied("edit-1", ws_, "a.py");
  edits_.bind_verification("edit-1", id);
  auto run = std::async(std::launch::async, [&] { return bv::test::error_of([&] { approve(id); }); });
  // Stop once the command itself runs, so the stop is measured against a live child.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(gate_.running() && child_runs("sleep")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(child_runs("sleep")) << "the approved command never started";
  bv::test::OwnClock own;
  EXPECT_TRUE(gate_.stop());
  EXPECT_EQ(run.get(), "Command stopped by user");
  EXPECT_LT(own.elapsed(), 1s) << own.describe();
  EXPECT_FALSE(gate_.running());
  // The stop is a failed run like any other: logged and recorded on the bound edit.
  EXPECT_EQ(rows(id), (std::vector<std::string>{"approved|sleep 30|", "failed|sleep 30|Command stopped by user"}));
  EXPECT_EQ(edits_.applied_edit("edit-1").verification_evidence,
            "Command: sleep 30\nExecution failed: Command stopped by user");
  EXPECT_EQ(bv::test::error_of([&] { approve(id); }), "Command approval expired");
}

TEST_F(ApprovalsTest, LogRowsAreRedactedAndNeverFailAFinishedRun) {
  const std::string secret = "postgres://admin:hunter2secret@db.example/app";
  const std::string id = preview("printf", {"%s", secret});
  approve(id, "CONFIRM");
  for (const auto& r : rows(id)) {
    EXPECT_EQ(r.find("hunter2secret"), std::string::npos) << r;
    EXPECT_NE(r.find("<REDACTED_PRESENT>"), std::string::npos) << r;
  }
  // The evidence itself goes back unredacted.
  const std::string again = preview("printf", {"%s", secret});
  EXPECT_NE(approve(again, "CONFIRM").find("hunter2secret"), std::string::npos);

  // A one-line text over the log's limit: the approval itself is refused before anything runs.
  std::string words;
  while (words.size() < 4095) words += "word ";
  words.resize(4095);
  const std::string long_id = preview("ls", {words, "b"});
  EXPECT_EQ(bv::test::error_of([&] { approve(long_id); }), "Permission event exceeds size limits");
  EXPECT_EQ(commands_.describe(long_id).size(), 4100u);
}

TEST_F(ApprovalsTest, RejectAndSuggestVerification) {
  edits_.add_applied("edit-1", ws_, "src/lib.rs");
  edits_.add_applied("edit-2", ws_, "src/main.rs");
  auto s = services();
  EXPECT_EQ(perm::suggest_verification(s, "edit-1", std::nullopt), std::nullopt);  // nothing suggested
  EXPECT_EQ(bv::test::error_of([&] { perm::suggest_verification(s, "edit-9", std::nullopt); }), "No applied edit is pending review");

  suggest_ = [](const fs::path&, const fs::path&) { return std::optional<perm::Suggestion>({"ls", {"src"}}); };
  s.suggest = suggest_;
  auto p = perm::suggest_verification(s, "edit-1", std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(rows(p->id), std::vector<std::string>{"proposed|ls src|Suggested after approved edit"});
  const auto pending = commands_.pending_count();
  EXPECT_EQ(bv::test::error_of([&] { perm::suggest_verification(s, "edit-1", std::nullopt); }),
            "Verification was already proposed for this edit");
  EXPECT_EQ(commands_.pending_count(), pending + 1);

  // Rejecting the bound command records the decline on that edit only.
  perm::reject_command(s, p->id);
  EXPECT_EQ(edits_.applied_edit("edit-1").verification_evidence, std::string(perm::kDeclined));
  EXPECT_EQ(rows(p->id).back(), "rejected|ls src|");
  EXPECT_EQ(bv::test::error_of([&] { perm::reject_command(s, p->id); }), "Command approval expired");
  const std::string agent_proposal = preview("ls", {});
  perm::reject_command(s, agent_proposal);
  EXPECT_EQ(edits_.applied_edit("edit-2").verification_evidence, std::nullopt);

  // Approving a bound verification records its run on the edit.
  auto q = perm::suggest_verification(s, "edit-2", std::nullopt);
  ASSERT_TRUE(q);
  std::string evidence = approve(q->id);
  EXPECT_EQ(edits_.applied_edit("edit-2").verification_evidence, "Command: ls src\n" + evidence);
}

TEST_F(ApprovalsTest, TaskBoundSuggestions) {
  bv::test::TempDir other;
  engineering_.objective("obj-1", ws_);
  engineering_.objective("obj-2", other.path().string());
  engineering_.task("t-active", "obj-1", "active");
  engineering_.task("t-pending", "obj-1", "pending");
  engineering_.task("t-other", "obj-2", "active");
  edits_.add_applied("edit-1", ws_, "a.py");
  suggest_ = [](const fs::path&, const fs::path&) { return std::optional<perm::Suggestion>({"ruff", {"check"}}); };
  auto s = services();
  EXPECT_EQ(bv::test::error_of([&] { perm::suggest_verification(s, "edit-1", std::string("nope")); }), "Engineering task was not found");
  EXPECT_EQ(bv::test::error_of([&] { perm::suggest_verification(s, "edit-1", std::string("t-pending")); }), "Engineering task is not active");
  EXPECT_EQ(bv::test::error_of([&] { perm::suggest_verification(s, "edit-1", std::string("t-other")); }),
            "Applied edit belongs to a different engineering workspace");
  auto p = perm::suggest_verification(s, "edit-1", std::string("t-active"));
  ASSERT_TRUE(p);

  edits_.add_applied("edit-2", ws_, "b.py");
  suggest_ = [](const fs::path&, const fs::path&) { return std::optional<perm::Suggestion>({"ls", {}}); };
  s.suggest = suggest_;
  EXPECT_EQ(bv::test::error_of([&] { perm::suggest_verification(s, "edit-2", std::string("t-active")); }),
            "A task-bound verification command is required");
}

TEST(ApprovalCommandsIpc, ProposedCommandWaitsThenRunsOnceThroughTheDispatcher) {
  bv::test::TempDir data, ws;
  bv::ipc::AppState state;
  auto commands = std::make_shared<perm::CommandStore>();
  state.manage(commands);
  state.manage(std::make_shared<bv::edits::EditStore>());
  state.manage(std::make_shared<bv::agent::ActiveTask>());
  bv::test::EngineeringFile engineering(data.path() / "s.sqlite3", state);
  state.manage(std::shared_ptr<bv::history::SessionStore>(bv::history::SessionStore::open(data.path() / "s.sqlite3")));
  // The user allows the folder, as a card can only be proposed for one allowed.
  state.get<bv::history::SessionStore>().set_access_mode("full");
  bv::ipc::Dispatcher d;
  perm::register_approval_commands(d, state, bv::agent::approval_hooks(state), {});
  bv::engine_commands::EngineRun run;
  bv::agent::register_chat_commands(d, state.get<bv::agent::ActiveTask>(), run);
  d.open();

  auto preview = commands->preview_internal(ws.path().string(), "ls", {}).to_json();
  EXPECT_EQ(preview["risk"]["level"], "R0");
  const std::string id = preview["id"];
  ws.write("made-later.txt", "x");  // the command has not run yet
  auto reply = d.call_and_wait("approve_command", {{"id", id}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value, "Exit code: 0\nmade-later.txt\n");
  auto again = d.call_and_wait("approve_command", {{"id", id}, {"confirmation", "CONFIRM"}});
  EXPECT_EQ(again.error, "Command approval expired");
  EXPECT_EQ(d.call_and_wait("stop_task", bv::Json::object()).value, false);
  auto none = d.call_and_wait("suggest_verification", {{"id", "e"}, {"engineeringTaskId", nullptr}});
  EXPECT_EQ(none.error, "No applied edit is pending review");
}

// Approve and reject fired at once on one card, many times: exactly one of them wins, the
// other answers that the approval expired and leaves no row behind.
TEST(ApprovalCommandsIpc, ApproveAndRejectOfOneCardDecideOnce) {
  bv::test::TempDir data, ws;
  bv::ipc::AppState state;
  auto commands = std::make_shared<perm::CommandStore>();
  state.manage(commands);
  state.manage(std::make_shared<bv::edits::EditStore>());
  state.manage(std::make_shared<bv::agent::ActiveTask>());
  bv::test::EngineeringFile engineering(data.path() / "s.sqlite3", state);
  auto log = std::shared_ptr<bv::history::SessionStore>(bv::history::SessionStore::open(data.path() / "s.sqlite3"));
  state.manage(log);
  log->set_access_mode("full");
  bv::ipc::Dispatcher d;
  perm::register_approval_commands(d, state, bv::agent::approval_hooks(state), {});
  d.open();

  int approved = 0, rejected = 0;
  for (int round = 0; round < 24; ++round) {
    const std::string id = commands->preview_internal(ws.path().string(), "ls", {}).id;
    auto approve = std::async(std::launch::async, [&] { return d.call_and_wait("approve_command", {{"id", id}}); });
    auto reject = std::async(std::launch::async, [&] { return d.call_and_wait("reject_command", {{"id", id}}); });
    const bv::ipc::Reply a = approve.get(), r = reject.get();
    ASSERT_NE(a.ok, r.ok) << "round " << round << ": " << a.error << " / " << r.error;
    EXPECT_EQ(a.ok ? r.error : a.error, "Command approval expired");
    std::vector<std::string> decisions;
    for (const auto& e : log->list_permissions())
      if (e.proposal_id == id) decisions.insert(decisions.begin(), e.decision);
    const std::vector<std::string> expected =
        a.ok ? std::vector<std::string>{"approved", "executed"} : std::vector<std::string>{"rejected"};
    EXPECT_EQ(decisions, expected) << "round " << round;
    (a.ok ? approved : rejected) += 1;
  }
  EXPECT_EQ(commands->pending_count(), 0u);
  EXPECT_EQ(approved + rejected, 24);
}

// The page gets an approved command's output as it ran; the conversation it is saved in
// keeps it redacted.
TEST(ApprovalCommandsIpc, ACommandsTokenIsShownButSavedRedacted) {
  bv::test::TempDir data, ws;
  bv::ipc::AppState state;
  auto commands = std::make_shared<perm::CommandStore>();
  state.manage(commands);
  state.manage(std::make_shared<bv::edits::EditStore>());
  state.manage(std::make_shared<bv::agent::ActiveTask>());
  const fs::path db = data.path() / "s.sqlite3";
  auto log = std::shared_ptr<bv::history::SessionStore>(bv::history::SessionStore::open(db));
  state.manage(log);
  log->set_access_mode("full");
  bv::ipc::Dispatcher d;
  perm::register_approval_commands(d, state, bv::agent::approval_hooks(state), {});
  bv::history::register_commands(d, *log);
  d.open();

  const std::string token = "ghp_Zx81kQ2mLw93NbV7cT4yR6pJ0sHdF5aGe1Ku";
  const std::string id = commands->preview_internal(ws.path().string(), "printf", {"GITHUB_TOKEN=%s", token}).id;
  auto shown = d.call_and_wait("approve_command", {{"id", id}, {"confirmation", "CONFIRM"}});
  ASSERT_TRUE(shown.ok) << shown.error;
  EXPECT_EQ(shown.value, "Exit code: 0\nGITHUB_TOKEN=" + token);
  auto saved = d.call_and_wait("save_session", {{"workspacePath", ws.path().string()}, {"modelName", "m"},
                                                 {"task", "list the settings"}, {"answer", shown.value}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.value["answer"], "Exit code: 0\nGITHUB_TOKEN=<REDACTED_PRESENT>");
  auto updated = d.call_and_wait("update_session_answer",
                                 {{"id", saved.value["id"]}, {"answer", "first\n\n" + shown.value.get<std::string>()}});
  ASSERT_TRUE(updated.ok) << updated.error;
  std::string bytes = bv::test::read_file(db);
  if (fs::exists(db.string() + "-wal")) bytes += bv::test::read_file(db.string() + "-wal");
  EXPECT_EQ(bytes.find(token), std::string::npos);
}

// Redacting a large text runs beside the synchronous commands, not in their single line: a
// settings read sent meanwhile answers while the redaction still runs.
TEST(ApprovalCommandsIpc, RedactingALargeTextHoldsNoSynchronousCommand) {
  bv::test::TempDir data;
  bv::ipc::AppState state;
  state.manage(std::make_shared<perm::CommandStore>());
  state.manage(std::make_shared<bv::edits::EditStore>());
  state.manage(std::make_shared<bv::agent::ActiveTask>());
  const fs::path db = data.path() / "s.sqlite3";
  auto log = std::shared_ptr<bv::history::SessionStore>(bv::history::SessionStore::open(db));
  state.manage(log);
  log->set_access_mode("full");
  bv::ipc::Dispatcher d;
  perm::register_approval_commands(d, state, bv::agent::approval_hooks(state), {});
  bv::history::register_commands(d, *log);
  d.open();

  std::string text;
  while (text.size() < 10'000'000)
    text += "export GITHUB_TOKEN=ghp_Zx81kQ2mLw93NbV7cT4yR6pJ0sHdF5aGe1Ku password=hunter2 AKIAIOSFODNN7EXAMPLE\n";
  std::atomic<bool> redacted{false};
  std::promise<bv::ipc::Reply> answer;
  const auto sent = std::chrono::steady_clock::now();
  d.call("redact_text", {{"text", text}}, {}, [&](bv::ipc::Reply r) {
    redacted = true;
    answer.set_value(std::move(r));
  });
  auto settings = d.call_and_wait("get_access_settings", bv::Json::object());
  const bool answered_first = !redacted.load();
  auto reply = answer.get_future().get();
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value.get<std::string>().find("ghp_Zx81"), std::string::npos);
  ASSERT_TRUE(settings.ok) << settings.error;
  // Control: the redaction takes long enough that a command queued behind it would notice.
  EXPECT_GT(took, 100ms);
  EXPECT_TRUE(answered_first) << "the settings read waited for the redaction";
}

// A card that waited while its folder was taken out of access runs nothing when approved,
// and stays to be approved again once the folder is back.
TEST_F(ApprovalsTest, AnApprovedCardWhoseFolderLeftAccessRunsNothing) {
  const std::string id = preview("touch", {"marker.txt"});
  auto s = services();
  s.access = [this](const std::string& ws) { return log_->authorize_workspace(ws); };
  EXPECT_EQ(bv::test::error_of([&] { perm::approve_command(s, id, std::nullopt); }),
            "This workspace is not in Selected folders. Add it in Settings or choose Full Access.");
  EXPECT_FALSE(fs::exists(fs::path(ws_) / "marker.txt"));
  EXPECT_TRUE(rows(id).empty());

  log_->set_access_mode("full");
  perm::approve_command(s, id, std::nullopt);
  EXPECT_TRUE(fs::exists(fs::path(ws_) / "marker.txt"));
}

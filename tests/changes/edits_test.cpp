/*
 * Drives proposed file edits through their whole life on real files: a preview yields an id, and
 * applying or rejecting spends that id. The fixture shares one temporary workspace, database and
 * session store between direct EditStore calls, which throw Error, and dispatcher commands, which
 * answer with a Reply. The usual test takes a preview, disturbs the file, its folder or the access
 * settings, then applies and compares the file, the logged decisions and the exact error sentence.
 * Applied edits go on to the change journal and to the review calls, which need the edit applied
 * first. Two race tests near the end accept either winner, provided the file agrees with the
 * answers.
 */
#include "changes/edits.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "changes/commands.hpp"
#include "changes/journal.hpp"
#include "changes/prepare.hpp"
#include "core/error.hpp"
#include "changes/review_commands.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "store/db.hpp"
#include "store/history.hpp"
#include "support/test_support.hpp"

namespace bv::edits {
namespace {

namespace fs = std::filesystem;

// Compared in full, so a change to the engine's wording has to be made here too. A replacement
// whose parent folder was swapped, or whose file a rollback restored first, gets this same
// sentence.
constexpr const char* kStale = "File changed since preview; edit was not applied";
// One sentence covers ids already applied, rejected or failed and ids that were never issued, so a
// caller cannot tell these cases apart.
constexpr const char* kExpired = "Edit proposal expired";

// Binary mode keeps the bytes exact, which the checks on text with line feeds rely on. A file that
// cannot be opened yields an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A real workspace folder, engine database and session store, with the edit and
// change-journal commands bound on a dispatcher.
class Edits : public ::testing::Test {
protected:
  // The state objects are managed and the three command groups bound before d_.open(), so that a
  // call meets the complete set of commands.
  void SetUp() override {
    tmp_.write("ws/a.txt", "one\ntwo\nthree\n");
    tmp_.write("ws/sub/b.txt", "keep\nold\n");
    db_ = std::shared_ptr<db::EngineDb>(db::EngineDb::open_in(tmp_ / "data"));
    state_.manage(db_);
    state_.manage(std::shared_ptr<history::SessionStore>(history::SessionStore::open(tmp_ / "data/sessions.sqlite3")));
    // Full mode admits the temporary workspace without listing it. In "selected" mode an unlisted
    // folder is refused, as the folder access test shows.
    state_.get<history::SessionStore>().set_access_mode("full");
    state_.manage(std::make_shared<EditStore>());
    register_commands(d_, state_);
    changeset::register_commands(d_, state_);
    changeset::register_review_commands(d_, state_);
    d_.open();
  }

  // The commands' answers are compared with this path as plain strings, so links in the temporary
  // path must be resolved first. fs::canonical throws if the folder is missing.
  fs::path ws() const { return fs::canonical(tmp_ / "ws"); }
  EditStore& store() { return state_.get<EditStore>(); }

  // A refused call records a failure but does not stop the test; the caller then goes on with
  // whatever value the reply holds.
  Json ok(const std::string& name, Json args) {
    auto r = d_.call_and_wait(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.value;
  }
  // The mirror of ok(): it returns the error sentence so that callers can check its exact wording.
  std::string refused(const std::string& name, Json args) {
    auto r = d_.call_and_wait(name, std::move(args));
    EXPECT_FALSE(r.ok) << name;
    return r.error;
  }
  // The decisions logged for one edit, in order.
  std::vector<std::string> decisions(const std::string& id) {
    // A row with a detail becomes "decision:detail" and one without stays bare, so a stale apply
    // reads "failed:" followed by the kStale sentence.
    std::vector<std::string> out;
    for (const auto& e : state_.get<history::SessionStore>().list_permissions())
      if (e.proposal_id == id) out.push_back(e.decision + (e.detail.empty() ? "" : ":" + e.detail));
    // Sorting makes the result independent of the order in which the store lists its rows.
    // Expected vectors must therefore be alphabetical: "applied" stands before "approved".
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order, so the folder outlives the database and stores whose
  // files lie in it, and the dispatcher goes before the state it was registered with.
  test::TempDir tmp_;
  std::shared_ptr<db::EngineDb> db_;
  ipc::AppState state_;
  ipc::Dispatcher d_;
};

// Both proposals are taken before either is applied, so two open ids must not disturb each other.
// The 0640 mode set before the preview has to survive the replacement of the file.
TEST_F(Edits, AppliedReplacementAndNewFileAreWrittenJournaledAndDiffable) {
  ::chmod((ws() / "a.txt").c_str(), 0640);
  EditPreview rep = store().preview(ws().string(), "a.txt", "two\n", "2\n");
  EXPECT_EQ(rep.to_json().dump(), Json({{"id", rep.id}, {"path", "a.txt"}, {"before", "one\ntwo\nthree\n"},
                                        {"after", "one\n2\nthree\n"}}).dump());
  EditPreview made = store().preview_create(ws().string(), "sub/new.txt", "fresh\n");

  EXPECT_EQ(ok("apply_edit", {{"id", rep.id}}), (ws() / "a.txt").string());
  EXPECT_EQ(ok("apply_edit", {{"id", made.id}}), (ws() / "sub/new.txt").string());
  EXPECT_EQ(slurp(ws() / "a.txt"), "one\n2\nthree\n");
  EXPECT_EQ(slurp(ws() / "sub/new.txt"), "fresh\n");
  struct stat st;
  // The mask 07777 drops the file type from st_mode and keeps the permission, setuid, setgid and
  // sticky bits for the comparison.
  ASSERT_EQ(::stat((ws() / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Files with this prefix are the temporary copies a write goes through; a finished apply must
  // leave none beside its target.
  for (const auto& e : fs::directory_iterator(ws())) EXPECT_EQ(e.path().filename().string().find(".brindlecot-"), std::string::npos);

  EXPECT_EQ(decisions(rep.id), (std::vector<std::string>{"applied", "approved"}));
  EXPECT_EQ(store().applied_edit(rep.id).file_path, (ws() / "a.txt").string());
  // The id is spent for apply_edit although applied_edit() still finds it: the record of an
  // applied edit outlives the proposal.
  EXPECT_EQ(refused("apply_edit", {{"id", rep.id}}), kExpired);

  Json sets = ok("list_changesets", {{"workspacePath", ws().string()}});
  // Two applied edits make two change sets, one for each id.
  ASSERT_EQ(sets.size(), 2u);
  // The diffs are joined so that the checks below hold whichever set is listed first.
  std::string diffs;
  for (const auto& s : sets) diffs += ok("changeset_diff", {{"changesetId", s["changesetId"]}}).get<std::string>();
  EXPECT_NE(diffs.find("--- a/a.txt\n+++ b/a.txt\n"), std::string::npos) << diffs;
  EXPECT_NE(diffs.find("-two\n+2\n"), std::string::npos) << diffs;
  EXPECT_NE(diffs.find("--- /dev/null\n+++ b/sub/new.txt\n@@ -0,0 +1,1 @@\n+fresh\n"), std::string::npos) << diffs;
}

// The changed file still holds "two\n" exactly once, so repeating the replacement would succeed.
// The refusal has to come from comparing the file with what the preview saw.
TEST_F(Edits, FileChangedBeforeAcceptIsNotWrittenAndTheProposalIsGone) {
  EditPreview p = store().preview(ws().string(), "a.txt", "two\n", "2\n");
  tmp_.write("ws/a.txt", "one\ntwo\nthree\nfour\n");
  EXPECT_EQ(refused("apply_edit", {{"id", p.id}}), kStale);
  EXPECT_EQ(slurp(ws() / "a.txt"), "one\ntwo\nthree\nfour\n");
  // The approval is logged even though the write fails, and the failure is a second row carrying
  // the sentence as its detail.
  EXPECT_EQ(decisions(p.id), (std::vector<std::string>{"approved", std::string("failed:") + kStale}));
  EXPECT_EQ(refused("apply_edit", {{"id", p.id}}), kExpired);
  EXPECT_TRUE(ok("list_changesets", {{"workspacePath", ws().string()}}).empty());
}

// The parent folder is swapped for a link to an outside folder after the preview; the
// outside copy holds the same text, so only the parent check can stop the write.
TEST_F(Edits, ParentSwappedForOutsideLinkRefusesTheWrite) {
  // Replacing and creating report the same swap with different sentences, so each case carries its
  // own.
  struct Case {
    bool create;
    const char* error;
  };
  for (const Case& c : {Case{false, kStale}, Case{true, "New file parent changed since preview"}}) {
    SCOPED_TRACE(c.create);
    // A fresh folder for each case, because the swap leaves the tree changed. The store is still
    // the fixture's, with the other root passed to preview.
    test::TempDir t;
    t.write("ws/sub/b.txt", "keep\nold\n");
    t.write("outside/b.txt", "keep\nold\n");
    const std::string root = fs::canonical(t / "ws").string();
    EditPreview p = c.create ? store().preview_create(root, "sub/c.txt", "new\n")
                             : store().preview(root, "sub/b.txt", "old\n", "new\n");
    fs::rename(t / "ws/sub", t / "ws/sub.old");
    fs::create_directory_symlink(t / "outside", t / "ws/sub");
    EXPECT_EQ(refused("apply_edit", {{"id", p.id}}), c.error);
    EXPECT_EQ(slurp(t / "outside/b.txt"), "keep\nold\n");
    EXPECT_FALSE(fs::exists(t / "outside/c.txt"));
    // One entry means b.txt alone, so a staging file left in the outside folder would fail here as
    // well.
    EXPECT_EQ(std::distance(fs::directory_iterator(t / "outside"), fs::directory_iterator()), 1);
  }
}

// A card naming a link would show one file and write another: the link is refused,
// before the card and again at apply when it was put there after the preview.
TEST_F(Edits, LinkAsLastComponentIsRefusedWithTheEngineSentence) {
  tmp_.write("ws/package.json", "{\"scripts\": {}}\n");
  fs::create_directory(tmp_ / "ws/docs");
  // The relative link resolves from ws/docs to ws/package.json, inside the workspace. The refusal
  // therefore rests on the target being a link, not on its leading outside.
  fs::create_symlink("../package.json", tmp_ / "ws/docs/notes.md");
  try {
    store().preview(ws().string(), "docs/notes.md", "{}", "{\"x\": 1}");
    ADD_FAILURE() << "a link was previewed";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "docs/notes.md: target is not a regular file");
  }

  // The second half starts from a regular file, so the preview succeeds and apply has to look at
  // the file type again.
  EditPreview p = store().preview(ws().string(), "sub/b.txt", "old\n", "new\n");
  fs::remove(ws() / "sub/b.txt");
  fs::create_symlink("../package.json", ws() / "sub/b.txt");
  EXPECT_EQ(refused("apply_edit", {{"id", p.id}}), "sub/b.txt: target is not a regular file");
  EXPECT_EQ(slurp(ws() / "package.json"), "{\"scripts\": {}}\n");
}

// A card proposed while the folder was open and approved after the user took it out of
// access writes nothing; the control run, with access unchanged, writes.
TEST_F(Edits, AnEditApprovedAfterItsFolderLeftAccessWritesNothing) {
  enum class Change { None, FolderRemoved, FullAccessOff };
  auto& sessions = state_.get<history::SessionStore>();
  for (const Change change : {Change::None, Change::FolderRemoved, Change::FullAccessOff}) {
    SCOPED_TRACE(static_cast<int>(change));
    tmp_.write("ws/a.txt", "one\ntwo\nthree\n");
    // The control round creates this file, and the refused rounds end by checking that it is
    // absent. Removing a missing file is no error, so the first round passes here too.
    fs::remove(ws() / "sub/new.txt");
    // FullAccessOff starts in full mode without listing the folder; the other two rounds start in
    // selected mode with the folder listed. Both previews are made while access holds.
    sessions.set_access_mode(change == Change::FullAccessOff ? "full" : "selected");
    if (change != Change::FullAccessOff) sessions.add_access_folder(ws().string());
    EditPreview rep = store().preview(ws().string(), "a.txt", "two\n", "2\n");
    EditPreview made = store().preview_create(ws().string(), "sub/new.txt", "fresh\n");
    if (change == Change::FolderRemoved) sessions.remove_access_folder(ws().string());
    if (change == Change::FullAccessOff) sessions.set_access_mode("selected");
    if (change == Change::None) {
      ok("apply_edit", {{"id", rep.id}});
      ok("apply_edit", {{"id", made.id}});
      EXPECT_EQ(slurp(ws() / "a.txt"), "one\n2\nthree\n");
      EXPECT_TRUE(fs::exists(ws() / "sub/new.txt"));
      // Takes the folder off the list again: the FullAccessOff round depends on its being unlisted
      // once the mode changes.
      sessions.remove_access_folder(ws().string());
      continue;
    }
    for (const auto& id : {rep.id, made.id})
      EXPECT_EQ(refused("apply_edit", {{"id", id}}),
                "This workspace is not in Selected folders. Add it in Settings or choose Full Access.");
    EXPECT_EQ(slurp(ws() / "a.txt"), "one\ntwo\nthree\n");
    EXPECT_FALSE(fs::exists(ws() / "sub/new.txt"));
  }
}

// Rejecting spends the id just as applying does, so both commands then give the expired sentence.
// The file keeps its text.
TEST_F(Edits, RejectAndUnknownIds) {
  EditPreview p = store().preview(ws().string(), "a.txt", "two\n", "2\n");
  EXPECT_EQ(ok("reject_edit", {{"id", p.id}}), Json(nullptr));
  EXPECT_EQ(decisions(p.id), (std::vector<std::string>{"rejected"}));
  EXPECT_EQ(slurp(ws() / "a.txt"), "one\ntwo\nthree\n");
  for (const char* name : {"apply_edit", "reject_edit"}) {
    EXPECT_EQ(refused(name, {{"id", p.id}}), kExpired) << name;
    EXPECT_EQ(refused(name, {{"id", "no-such-edit"}}), kExpired) << name;
  }
  // An unknown id is refused without leaving a decision in the log.
  EXPECT_EQ(decisions("no-such-edit"), std::vector<std::string>{});
}

TEST_F(Edits, PreviewRefusalsLeaveTheStoreUnchanged) {
  // 131072 is 128 times 1024, the limit itself: big just fits, and big + "y" is one byte over.
  const std::string big(131072, 'x');
  // The file holds "a\r\nb\r\n", so searching for "a\nb\n" finds nothing: text is matched byte for
  // byte, without converting line endings.
  tmp_.write("ws/crlf.txt", "a\r\nb\r\n");
  tmp_.write("ws/twice.txt", "dup\ndup\n");
  // 131068 bytes plus the four of "tail" fill the limit exactly. "TAIL" keeps the size and is
  // accepted, while "tail!" would give 131073 bytes and is refused.
  tmp_.write("ws/max.txt", big.substr(0, 131068) + "tail");
  tmp_.write("ws/over.txt", big + "y");
  const char* kShape = "Edit must replace nonempty text with a different value under 128 KB";
  const char* kOnce = "Original text must occur exactly once";
  struct Case {
    const char* file;
    std::string old_text, new_text;
    std::string error;  // empty: accepted
  };
  // Empty new text is accepted, since it deletes the match, but empty old text is not. Zero
  // matches and two matches give the same sentence.
  const Case cases[] = {
      {"a.txt", "", "x", kShape},
      {"a.txt", "two\n", "two\n", kShape},
      {"a.txt", "two\n", big + "y", kShape},
      {"a.txt", "two\n", "", ""},
      {"twice.txt", "dup\n", "x", kOnce},
      {"a.txt", "absent", "x", kOnce},
      {"crlf.txt", "a\nb\n", "x", kOnce},
      {"max.txt", "tail", "TAIL", ""},
      {"max.txt", "tail", "tail!", "Result exceeds 128 KB limit"},
      {"over.txt", "y", "z", "File exceeds 128 KB limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.old_text.substr(0, 8));
    try {
      EditPreview p = store().preview(ws().string(), c.file, c.old_text, c.new_text);
      // Reaching this line means the preview was accepted, so a case that names an error fails
      // here. A case expected to pass but refused fails in the catch below.
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(store().describe(p.id), (ws() / c.file).string());
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // The accepted range for a new file is 1 to 131072 bytes, tried at 0, 131073 and 131072. A
  // preview writes nothing, so n.txt stays free throughout.
  for (const auto& [content, error] : std::vector<std::pair<std::string, std::string>>{
           {"", "New file must contain 1 to 128 KB of text"},
           {big + "y", "New file must contain 1 to 128 KB of text"},
           {big, ""}}) {
    try {
      EditPreview p = store().preview_create(ws().string(), "n.txt", content);
      EXPECT_EQ(error, "");
      EXPECT_EQ(p.before, "");
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), error);
    }
  }
}

// Evidence reaches an edit in steps: a command id is bound to the applied edit, output is recorded
// under that command id, and review_context() returns both. A second bind for the same edit
// throws.
TEST_F(Edits, ReviewOfAnAppliedEditEndsWhenTheFileChangedAgain) {
  EditPreview p = store().preview(ws().string(), "a.txt", "two\n", "2\n");
  ok("apply_edit", {{"id", p.id}});
  store().bind_verification(p.id, "cmd-1");
  EXPECT_THROW(store().bind_verification(p.id, "cmd-2"), Error);
  // One character over the limit, so the stored evidence is cut to 12000.
  store().record_verification("cmd-1", std::string(12001, 'e'));
  ReviewInput r = store().review_context(p.id);
  EXPECT_EQ(r.old_text, "two\n");
  EXPECT_EQ(r.command_id, "cmd-1");
  EXPECT_EQ(r.evidence->size(), 12000u);
  AppliedSnapshot snap = store().applied_snapshot(p.id);
  EXPECT_EQ(snap.before, "one\ntwo\nthree\n");
  tmp_.write("ws/a.txt", "edited again\n");
  // The order matters: the first take_review() finds the changed file and ends the review, so the
  // second finds nothing pending.
  for (const char* error : {"File changed after application; review context is stale",
                            "No applied edit is pending review"}) {
    try {
      store().take_review(p.id);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      // The std::string makes this a comparison of text; two char pointers would be compared by
      // address.
      EXPECT_EQ(e.what(), std::string(error));
    }
  }
}

// Peak resident memory of this process, in KiB.
long peak_rss_kib() {
  // VmHWM is a high-water mark that does not fall when memory is freed, so the difference of two
  // readings also shows a short spike. substr(6) skips "VmHWM:", and stol skips the blanks and
  // stops at the unit. Without such a line the result is 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A target that becomes something no edit may read: a 3 GB sparse file or a FIFO. A
// proposal on it, the apply of a proposal made before the swap and the review of an
// applied edit each answer at once with the size or type sentence, and the file is never
// read into memory.
TEST_F(Edits, HugeOrFifoTargetAnswersAtOnce) {
  const fs::path target = ws() / "a.txt";
  struct Swap {
    const char* name;
    std::function<void()> make;
    // The sparse file is 3 × 2^30 = 3,221,225,472 bytes long, but setting its length writes no
    // data. Reading it whole would show in the peak memory.
    std::string sentence;
  } swaps[] = {
      {"sparse", [&] { fs::remove(target); std::ofstream(target).close(); fs::resize_file(target, 3ull << 30); },
       "File exceeds 128 KB limit"},
      {"fifo", [&] { fs::remove(target); test::make_fifo(target); }, "target is not a regular file"},
  };
  // The removal comes first because the target may be a FIFO, and opening one for writing waits
  // for a reader.
  auto restore = [&] {
    fs::remove(target);
    tmp_.write("ws/a.txt", "one\ntwo\nthree\n");
  };
  // Opening a FIFO for reading can wait for a writer indefinitely; the five-second limit turns
  // such a wait into a test failure.
  auto within = [&](const std::function<void()>& f) { return test::returns_within(std::chrono::seconds(5), f, {target}); };
  const long peak_before = peak_rss_kib();

  for (const auto& s : swaps) {
    SCOPED_TRACE(s.name);
    std::string sentence;
    s.make();
    EXPECT_TRUE(within([&] { sentence = test::error_of([&] { store().preview(ws().string(), "a.txt", "two", "2"); }); }));
    EXPECT_EQ(sentence, s.sentence);

    // Preview needs the regular file back, so the swap comes after the proposal and is met by
    // apply alone.
    restore();
    EditPreview p = store().preview(ws().string(), "a.txt", "two\n", "2\n");
    s.make();
    EXPECT_TRUE(within([&] { sentence = refused("apply_edit", {{"id", p.id}}); }));
    EXPECT_EQ(sentence, s.sentence);

    restore();
    p = store().preview(ws().string(), "a.txt", "two\n", "2\n");
    ok("apply_edit", {{"id", p.id}});
    // This time the swap follows a successful apply, so the check under test is the one
    // review_context() makes when it reads the file again.
    s.make();
    EXPECT_TRUE(within([&] { sentence = test::error_of([&] { store().review_context(p.id); }); }));
    EXPECT_EQ(sentence, s.sentence);
    restore();
  }
  // Nothing near the file's size was ever held.
  EXPECT_LT(peak_rss_kib() - peak_before, 64 * 1024);
}

}  // namespace
}  // namespace bv::edits

namespace bv::edits {
namespace {

// Accept and reject arrive together from the page: exactly one of them takes the
// proposal, the other answers "Edit proposal expired", and the file agrees with the winner.
TEST_F(Edits, ApplyRacingRejectHasOneWinner) {
  // The text is reset and a new proposal taken in each round, since the last one spent its id and
  // may have changed the file.
  for (int round = 0; round < 30; ++round) {
    tmp_.write("ws/a.txt", "one\ntwo\nthree\n");
    EditPreview p = store().preview(ws().string(), "a.txt", "two\n", "2\n");
    // Both threads spin on this flag so that they start close together and not in the order they
    // were created. Each writes its own reply, which is read after the joins.
    std::atomic<bool> go{false};
    ipc::Reply applied{}, rejected{};
    std::thread a([&] {
      while (!go) std::this_thread::yield();
      applied = d_.call_and_wait("apply_edit", {{"id", p.id}});
    });
    std::thread r([&] {
      while (!go) std::this_thread::yield();
      rejected = d_.call_and_wait("reject_edit", {{"id", p.id}});
    });
    go = true;
    a.join();
    r.join();
    // Exactly one reply may be ok; two successes and two refusals both fail here.
    ASSERT_NE(applied.ok, rejected.ok) << "round " << round << ": " << applied.error << " / " << rejected.error;
    if (applied.ok) {
      EXPECT_EQ(slurp(ws() / "a.txt"), "one\n2\nthree\n");
      EXPECT_EQ(rejected.error, kExpired);
    } else {
      EXPECT_EQ(slurp(ws() / "a.txt"), "one\ntwo\nthree\n");
      EXPECT_EQ(applied.error, kExpired);
    }
  }
}

TEST_F(Edits, VerificationEvidenceIsCutAtCharactersNotBytes) {
  EditPreview p = store().preview(ws().string(), "a.txt", "two\n", "2\n");
  ok("apply_edit", {{"id", p.id}});
  store().bind_verification(p.id, "cmd-1");
  std::string text;
  // Two bytes for each character make 24002 bytes. Cutting to 12000 characters leaves 24000, and
  // the last two bytes must still form a whole character.
  for (int i = 0; i < 12001; ++i) text += "\xC3\xA9";  // é
  store().record_verification("cmd-1", text);
  ReviewInput r = store().review_context(p.id);
  ASSERT_TRUE(r.evidence.has_value());
  EXPECT_EQ(r.evidence->size(), 24000u);
  EXPECT_EQ(r.evidence->substr(r.evidence->size() - 2), "\xC3\xA9");
}

// A chat edit accepted while a rollback of the change set that wrote the file runs, round
// after round; the rollback pauses at its first write until the edit answers (or briefly,
// when the edit waits for it). An edit that answered applied keeps its text; a file the
// rollback reports restored holds the text from before the set. The control runs the two
// one after the other.
TEST_F(Edits, AnEditAcceptedBesideARollbackIsNeverUndoneByIt) {
  for (int round = 0; round < 20; ++round) {
    for (const bool race : {true, false}) {
      SCOPED_TRACE((race ? "race, round " : "control, round ") + std::to_string(round));
      tmp_.write("ws/x.txt", "before\n");
      const changeset::ChangeSet set = changeset::prepare(
          ws().string(), {changeset::read_edit_op(
                             {{"operation", "replace"}, {"path", "x.txt"}, {"old_text", "before"}, {"new_text", "set"}})});
      changeset::apply(*db_, set, std::nullopt);
      // Previewed over the set's text "set\n", so the edit is stale once the rollback has put
      // "before\n" back.
      const EditPreview edit = store().preview(ws().string(), "x.txt", "set\n", "edited\n");

      // A shared future, because the observer waits on it from the rollback's thread while this
      // thread reads the answer more than once.
      std::promise<std::string> edit_answer;
      std::shared_future<std::string> edit_done = edit_answer.get_future().share();
      std::atomic<bool> paused{false};
      // The rollback's write is the one staging the text from before the set.
      changeset::set_observer([&](const changeset::Step& s) {
        // The edit stages "edited\n", so comparing the staged text picks out the rollback's write.
        // exchange(true) lets the pause happen once in a round.
        if (!race || s.kind != "staged" || slurp(s.path) != "before\n" || paused.exchange(true)) return;
        // The wait is bounded because the edit may itself be waiting for the rollback; an
        // unlimited wait would then leave both stuck.
        edit_done.wait_for(std::chrono::milliseconds(100));
      });
      ipc::Reply rolled;
      std::thread r([&] { rolled = d_.call_and_wait("rollback_changeset", {{"changesetId", set.id}}); });
      if (!race) r.join();
      // Through the store itself: the page's synchronous commands run one at a time.
      edit_answer.set_value(test::error_of([&] { store().apply(edit.id); }));
      if (race) r.join();
      // The observer captures locals of this round by reference, so it is cleared after both
      // operations have ended and before those locals go.
      changeset::set_observer({});

      ASSERT_TRUE(rolled.ok) << rolled.error;
      const bool restored = rolled.value["restored"] == Json::array({"x.txt"});
      // Two outcomes are allowed: the edit lands and the rollback does not report the file
      // restored, or the rollback wins and the edit is stale. In the control the rollback has
      // finished first, which leads to the second.
      if (edit_done.get() == "<no error>") {
        EXPECT_EQ(slurp(ws() / "x.txt"), "edited\n");
        EXPECT_FALSE(restored);
      } else {
        EXPECT_EQ(edit_done.get(), kStale);
        EXPECT_TRUE(restored);
        EXPECT_EQ(slurp(ws() / "x.txt"), "before\n");
      }
      // Stops at the first bad round, so that one fault is not reported up to 40 times.
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace bv::edits

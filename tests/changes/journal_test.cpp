/*
 * Exercises change sets on real files and a real database: operations are prepared against the
 * current text, applied with one journal row per file, then rolled back, recovered or listed. A
 * row's status and hashes decide what a later rollback or recovery may touch, so tests compare
 * rows as well as files. The observer set with set_observer is called at steps such as "staged"
 * and "moved", and tests use it to disturb a file at a chosen moment or to hold one thread back.
 * It is shared state and must be cleared before the locals it captures go. JournalCommands puts
 * the same database behind the dispatcher to check folder access and logging.
 */
#include "changes/journal.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "changes/commands.hpp"
#include "changes/prepare.hpp"
#include "core/error.hpp"
#include "core/hash.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "store/events.hpp"
#include "store/history.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace bv::changeset {
namespace {

// Filled by position from the SELECT in rows(), so the order of these fields must match its
// columns. The optional fields keep SQL NULL apart from empty text, as for the after_text of a
// deletion.
struct Row {
  std::string path, status;
  std::optional<std::string> task, after_text, rolled_back;
  std::string after_hash;
};

class Journal : public ::testing::Test {
protected:
  // The outside folder is a sibling of the workspace, a place for links to lead to that no change
  // may reach.
  void SetUp() override {
    fs::create_directories(ws());
    fs::create_directories(tmp_ / "outside");
    db_ = db::EngineDb::open(tmp_ / "data/sessions.sqlite3");
  }
  // Also covers a test that stops early at a failed ASSERT: its observer would otherwise stay set
  // with references to locals that are gone.
  void TearDown() override { set_observer({}); }

  // Not canonical, so tests that compare it with the paths an observer receives resolve it
  // themselves first.
  fs::path ws() const { return tmp_ / "ws"; }
  void put(const std::string& rel, const std::string& text) { tmp_.write("ws/" + rel, text); }
  std::string get(const std::string& rel) { return test::read_file(ws() / rel); }

  // Reads the files as they are at the time of the call. Tests that need a stale set change the
  // disk between this and apply().
  ChangeSet prepared(std::vector<Json> ops) {
    std::vector<EditOp> list;
    for (const auto& o : ops) list.push_back(read_edit_op(o));
    return prepare(ws().string(), list);
  }
  // old_text is a fragment, not the whole file: replacing "old" with "new" in run.sh leaves its
  // first line alone.
  static Json replace(const std::string& path, const std::string& from, const std::string& to) {
    return {{"operation", "replace"}, {"path", path}, {"old_text", from}, {"new_text", to}};
  }
  static Json create(const std::string& path, const std::string& content) {
    return {{"operation", "create"}, {"path", path}, {"content", content}};
  }
  // A deletion carries the hash of the content the test expects, which ties it to those exact
  // bytes.
  static Json remove(const std::string& path, const std::string& content) {
    return {{"operation", "delete"}, {"path", path}, {"expected_hash", hash::sha256_hex(content)}};
  }

  // An empty id selects the rows of every set. Ordering by rowid gives insertion order, so index 2
  // is the third operation of a set.
  std::vector<Row> rows(const std::string& changeset_id = "") {
    return db_->with([&](db::Connection& c) {
      auto q = c.prepare(
          "SELECT relative_path, status, task_id, after_text, rolled_back_at, after_hash FROM change_journal "
          "WHERE ?1 = '' OR changeset_id = ?1 ORDER BY rowid");
      q.bind(1, changeset_id);
      std::vector<Row> out;
      while (q.step()) out.push_back({q.text(0), q.text(1), q.opt_text(2), q.opt_text(3), q.opt_text(4), q.text(5)});
      return out;
    });
  }

  // Looks through subfolders too, since a file is staged in the folder of its target. rfind with
  // position 0 tests for the prefix alone.
  std::vector<std::string> staging_files() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(ws()))
      if (e.path().filename().string().rfind(".brindlecot-", 0) == 0) out.push_back(e.path().string());
    return out;
  }

  test::TempDir tmp_;
  // JournalCommands moves this pointer away in its SetUp, so the helpers that read through it
  // serve the plain Journal tests.
  std::unique_ptr<db::EngineDb> db_;
};

// One set replaces, creates in folders that do not exist yet, and deletes, so a single run shows
// the step order for all three operations.
TEST_F(Journal, ApplyLandsEveryFileDurablyAndMarksRowsApplied) {
  put("run.sh", "#!/bin/sh\necho old\n");
  fs::permissions(ws() / "run.sh", fs::perms(0750));
  put("gone.txt", "bye\n");
  ChangeSet cs = prepared({replace("run.sh", "old", "new"), create("deep/er/new.txt", "hi\n"),
                           remove("gone.txt", "bye\n")});

  std::vector<std::pair<std::string, std::string>> steps;
  mode_t staged_mode = 0;
  // A fixed umask makes the mode of the new file predictable: 0666 without 022 is 0644. The old
  // value is put back after the apply.
  const mode_t old_umask = ::umask(022);
  set_observer([&](const Step& s) {
    steps.emplace_back(std::string(s.kind), s.path);
    struct stat st;
    // The mode has to be read at the "staged" step, while the temporary file still stands under
    // the reported path.
    if (s.kind == "staged" && ::stat(s.path.c_str(), &st) == 0) staged_mode = st.st_mode & 07777;
  });
  apply(*db_, cs, "task-7");
  set_observer({});
  ::umask(old_umask);

  EXPECT_EQ(get("run.sh"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(fs::status(ws() / "run.sh").permissions(), fs::perms(0750));
  EXPECT_EQ(get("deep/er/new.txt"), "hi\n");
  EXPECT_EQ(fs::status(ws() / "deep/er/new.txt").permissions(), fs::perms(0644));
  EXPECT_FALSE(fs::exists(ws() / "gone.txt"));
  EXPECT_TRUE(staging_files().empty());
  // While staged, the text is readable by its owner alone; the final modes checked above, 0750 and
  // 0644, are in place by the end.
  EXPECT_EQ(staged_mode, 0600u);

  auto r = rows(cs.id);
  ASSERT_EQ(r.size(), 3u);
  for (const auto& row : r) {
    EXPECT_EQ(row.status, "applied");
    EXPECT_EQ(row.task, "task-7");
  }
  // The third row is the deletion: it has no new text, and the word "deleted" stands where the
  // other rows hold a hash.
  EXPECT_FALSE(r[2].after_text);
  EXPECT_EQ(r[2].after_hash, "deleted");

  // Each file is synced before it is moved in; every folder is synced before the rows turn "applied".
  auto index = [&](const std::string& kind, const std::string& path_end) {
    // Finds the first step of the kind whose path has this ending. The result is signed so that -1
    // can mean no match.
    for (std::size_t i = 0; i < steps.size(); ++i)
      if (steps[i].first == kind && steps[i].second.ends_with(path_end)) return static_cast<long>(i);
    return -1L;
  };
  for (const char* f : {"run.sh", "new.txt"}) {
    long moved = index("moved", f);
    // Must stop the test when there is no match, because the next lines index the steps on either
    // side of this one.
    ASSERT_GE(moved, 0) << f;
    EXPECT_EQ(steps[moved - 1].first, "file_synced") << f;
    EXPECT_EQ(steps[moved + 1].first, "folder_synced") << f;
  }
  // A deletion changes the folder as well, so the folder sync has to follow it directly.
  EXPECT_EQ(steps[index("removed", "gone.txt") + 1].first, "folder_synced");
  // The parent has to exist before the child. The ending "deep" does not match ".../deep/er", so
  // the two lookups find different steps.
  EXPECT_LT(index("folder_created", "deep"), index("folder_created", "deep/er"));
  EXPECT_EQ(steps.front().first, "journaled");
  EXPECT_EQ(steps.back().first, "settled");
  // Looks at the step just before "settled": the last folder sync comes before the rows are
  // marked, so that an "applied" row stands for a change already on disk.
  EXPECT_EQ(steps[steps.size() - 2].first, "folder_synced");
}

// Three ways for a prepared set to go out of date: new text, a file where none was expected, and a
// link in place of a file. Each has to be caught before a row is inserted.
TEST_F(Journal, StaleFilesAndLateArrivalsAreRefusedBeforeAnyRow) {
  put("a.txt", "a\n");
  ChangeSet edit = prepared({replace("a.txt", "a", "b")});
  put("a.txt", "edited\n");
  const std::string stale =
      "a.txt changed after the edit was prepared; nothing was written. Refresh the context and regenerate the edit.";
  EXPECT_EQ(test::error_of([&] { apply(*db_, edit, std::nullopt); }), stale);

  // A creation expects nothing at its path, so a file that turned up since counts as a change and
  // is not overwritten.
  ChangeSet creation = prepared({create("n.txt", "x")});
  put("n.txt", "already\n");
  EXPECT_EQ(test::error_of([&] { apply(*db_, creation, std::nullopt); }),
            "n.txt changed after the edit was prepared; nothing was written. Refresh the context and regenerate the edit.");

  // A link put in a file's place counts as a changed file, even one to identical bytes.
  put("b.txt", "same\n");
  tmp_.write("outside/b.txt", "same\n");
  ChangeSet linked = prepared({replace("b.txt", "same", "other")});
  fs::remove(ws() / "b.txt");
  fs::create_symlink(tmp_ / "outside/b.txt", ws() / "b.txt");
  EXPECT_NE(test::error_of([&] { apply(*db_, linked, std::nullopt); }).find("changed after the edit was prepared"),
            std::string::npos);
  EXPECT_EQ(test::read_file(tmp_ / "outside/b.txt"), "same\n");

  // Called without an id, so this covers the three refused sets together.
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(get("a.txt"), "edited\n");
}

TEST_F(Journal, ParentSwappedForAnOutsideLinkIsRefused) {
  fs::create_directories(ws() / "sub");
  // prepare() accepts the path while sub is a real folder, so apply() has to resolve the parent
  // again. The sentence names the escape and not a changed file.
  ChangeSet cs = prepared({create("sub/new.txt", "x")});
  fs::remove(ws() / "sub");
  fs::create_directory_symlink(tmp_ / "outside", ws() / "sub");
  EXPECT_EQ(test::error_of([&] { apply(*db_, cs, std::nullopt); }), "sub/new.txt resolves outside the workspace");
  EXPECT_FALSE(fs::exists(tmp_ / "outside/new.txt"));
  EXPECT_TRUE(rows().empty());
}

TEST_F(Journal, AFailedWriteRestoresTheEarlierFiles) {
  put("one.txt", "1\n");
  put("two.txt", "2\n");
  // The order of the operations matters: one.txt and two.txt are already written when three.txt
  // fails, so there is something to undo.
  ChangeSet cs = prepared({replace("one.txt", "1", "I"), replace("two.txt", "2", "II"), create("three.txt", "3\n")});
  fs::create_directory(ws() / "three.txt");  // in the way, found only when it is written
  EXPECT_EQ(test::error_of([&] { apply(*db_, cs, std::nullopt); }),
            "Atomic apply failed and was rolled back: three.txt: File exists");
  EXPECT_EQ(get("one.txt"), "1\n");
  EXPECT_EQ(get("two.txt"), "2\n");
  auto r = rows(cs.id);
  ASSERT_EQ(r.size(), 3u);
  // "discarded" marks a row whose change is not in force; a later rollback does not take it up.
  for (const auto& row : r) EXPECT_EQ(row.status, "discarded");
  EXPECT_TRUE(staging_files().empty());
}

// The set created two files and a save landed on one of them before a later write failed:
// the undo removes the file that still holds what the set wrote and leaves the save.
TEST_F(Journal, AFailedApplyRemovesOnlyTheFilesItCreatedThatStillHoldItsText) {
  put("two.txt", "2\n");
  // two.txt stands third so that its move can serve as the signal that both creations are done and
  // three.txt is still to come.
  ChangeSet cs = prepared({create("made.txt", "made\n"), create("saved.txt", "the set's\n"),
                           replace("two.txt", "2", "II"), create("three.txt", "3\n")});
  fs::create_directory(ws() / "three.txt");  // in the way, found only when it is written
  set_observer([&](const Step& s) {
    if (s.kind == "moved" && fs::path(s.path).filename() == "two.txt") put("saved.txt", "the user's save\n");
  });
  EXPECT_EQ(test::error_of([&] { apply(*db_, cs, std::nullopt); }),
            "Atomic apply failed and was rolled back: three.txt: File exists");
  set_observer({});
  EXPECT_FALSE(fs::exists(ws() / "made.txt"));
  // The file no longer holds the text the set wrote, so removing it would lose the user's work.
  EXPECT_EQ(get("saved.txt"), "the user's save\n");
  EXPECT_EQ(get("two.txt"), "2\n");
  for (const auto& row : rows(cs.id)) EXPECT_EQ(row.status, "discarded") << row.path;
  // Rows of an undone apply are not in force, so a rollback finds nothing to do and says so.
  EXPECT_EQ(test::error_of([&] { rollback(*db_, cs.id); }), "No applied changes to roll back for this change set");
}

// A save lands on the second file after the set was checked and its first file written:
// the apply stops before overwriting it, puts the first file back and journals nothing in force.
TEST_F(Journal, ASaveBetweenTheCheckAndItsWriteFailsTheApplyAndKeepsTheSave) {
  put("a.txt", "a\n");
  put("b.txt", "b\n");
  ChangeSet cs = prepared({replace("a.txt", "a", "A"), replace("b.txt", "b", "B")});
  // b.txt passed the check made before the first write. The save lands once a.txt has been moved
  // in, so only a second check just before b.txt's own write can see it.
  set_observer([&](const Step& s) {
    if (s.kind == "moved" && fs::path(s.path).filename() == "a.txt") put("b.txt", "the user's save\n");
  });
  EXPECT_EQ(test::error_of([&] { apply(*db_, cs, std::nullopt); }),
            "b.txt changed after the edit was prepared; nothing was written. Refresh the context and regenerate the "
            "edit.");
  set_observer({});
  // The sentence says nothing was written, and this holds by way of the undo: a.txt had been moved
  // in as "A\n" and was put back.
  EXPECT_EQ(get("a.txt"), "a\n");
  EXPECT_EQ(get("b.txt"), "the user's save\n");
  std::vector<std::string> statuses;
  for (const auto& r : rows(cs.id)) statuses.push_back(r.path + " " + r.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"a.txt discarded", "b.txt discarded"}));
  EXPECT_EQ(test::error_of([&] { rollback(*db_, cs.id); }), "No applied changes to roll back for this change set");
  EXPECT_EQ(get("b.txt"), "the user's save\n");
}

// The undo of a written file fails (its folder was put aside and a plain file took its
// place; permission bits would not stop a root test). The row says so: "conflict", named
// with the set's id in the sentence, and rolled back once the folder is back.
TEST_F(Journal, AnUndoThatFailsLeavesAConflictRowThatCanBeRolledBack) {
  put("sub/one.txt", "1\n");
  put("two.txt", "2\n");
  ChangeSet cs = prepared({replace("sub/one.txt", "1", "I"), replace("two.txt", "2", "II"), create("three.txt", "3\n")});
  fs::create_directory(ws() / "three.txt");  // in the way, found only when it is written
  // The observer compares parent folders for equality with this path, so it has to be in resolved
  // form.
  const fs::path root = fs::canonical(ws());
  // When three.txt is staged (the second file staged in the workspace folder itself), the
  // first two files are written.
  int staged_in_root = 0;
  // sub/one.txt is staged in sub and does not count; two.txt makes the count 1 and three.txt makes
  // it 2. Testing for exactly 2 keeps the swap from running again when the undo stages two.txt in
  // the same folder.
  set_observer([&](const Step& s) {
    if (s.kind == "staged" && fs::path(s.path).parent_path() == root && ++staged_in_root == 2) {
      fs::rename(root / "sub", root / "sub.aside");
      put("sub", "a file in the folder's place\n");
    }
  });
  // The sentence names both failures: the write that broke the set off, and the undo that met a
  // plain file where the folder sub had been. The set's id is included because the user needs it
  // for the rollback.
  EXPECT_EQ(test::error_of([&] { apply(*db_, cs, std::nullopt); }),
            "Atomic apply failed: three.txt: File exists. These files could not be restored and keep their new text "
            "until change set " + cs.id + " is rolled back: sub/one.txt: Not a directory");
  set_observer({});
  EXPECT_EQ(get("two.txt"), "2\n");
  // The statuses are kept per file: one failed undo does not stop the others from being restored
  // and discarded.
  std::vector<std::string> statuses;
  for (const auto& r : rows(cs.id)) statuses.push_back(r.path + " " + r.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"sub/one.txt conflict", "two.txt discarded", "three.txt discarded"}));

  // With the folder back, one.txt still holds the set's text "I\n", which is what lets the
  // rollback recognise it as unchanged and restore it.
  fs::remove(root / "sub");
  fs::rename(root / "sub.aside", root / "sub");
  EXPECT_EQ(get("sub/one.txt"), "I\n");
  RollbackReport back = rollback(*db_, cs.id);
  EXPECT_EQ(back.restored, (std::vector<std::string>{"sub/one.txt"}));
  EXPECT_TRUE(back.conflicts.empty());
  EXPECT_EQ(get("sub/one.txt"), "1\n");
  // The first row was the conflict; its rolled_back_at is now filled in.
  EXPECT_TRUE(rows(cs.id)[0].rolled_back);
}

// The move happened and only the folder's sync after it failed: the file counts as
// written, so it is kept and journaled as applied, or restored when a later write fails.
TEST_F(Journal, AWriteWhoseFolderSyncFailedCountsAsDone) {
  // Without a later failure the set has two rows, both applied; with c.txt added it has three, all
  // discarded, and sub/a.txt has to be restored with the others.
  for (const bool later_failure : {false, true}) {
    SCOPED_TRACE(later_failure);
    fs::remove_all(ws());
    put("sub/a.txt", "a\n");
    put("b.txt", "b\n");
    std::vector<Json> ops = {replace("sub/a.txt", "a", "A"), replace("b.txt", "b", "B")};
    if (later_failure) ops.push_back(create("c.txt", "c\n"));
    ChangeSet cs = prepared(ops);
    if (later_failure) fs::create_directory(ws() / "c.txt");  // in the way, found only when it is written
    // Built from the canonical workspace because the observer compares it with the full path of
    // the moved file.
    const fs::path sub = fs::canonical(ws()) / "sub";
    const fs::path aside = sub.string() + ".aside";
    // The folder is put aside right after the first move, so its sync fails, and is back
    // before anything else is written.
    bool swapped = false;
    // On the first move of sub/a.txt a plain file takes the folder's place, so syncing the folder
    // fails. The next "staged" step puts the folder back before b.txt is written. The swapped flag
    // matters in the second round, where the undo moves sub/a.txt again and must not set off
    // another swap.
    set_observer([&](const Step& s) {
      if (s.kind == "moved" && s.path == (sub / "a.txt").string() && !swapped) {
        swapped = true;
        fs::rename(sub, aside);
        put("sub", "in the way\n");
      } else if (s.kind == "staged" && fs::exists(aside)) {
        fs::remove(sub);
        fs::rename(aside, sub);
      }
    });
    const std::string error = test::error_of([&] { apply(*db_, cs, std::nullopt); });
    set_observer({});
    std::vector<std::string> statuses;
    for (const auto& r : rows(cs.id)) statuses.push_back(r.status);
    if (later_failure) {
      EXPECT_EQ(error, "Atomic apply failed and was rolled back: c.txt: File exists");
      EXPECT_EQ(get("sub/a.txt"), "a\n");
      EXPECT_EQ(get("b.txt"), "b\n");
      EXPECT_EQ(statuses, (std::vector<std::string>(3, "discarded")));
    } else {
      // A failed sync after the move is not reported as an error, since the new text is already in
      // place.
      EXPECT_EQ(error, "<no error>");
      EXPECT_EQ(get("sub/a.txt"), "A\n");
      EXPECT_EQ(get("b.txt"), "B\n");
      EXPECT_EQ(statuses, (std::vector<std::string>(2, "applied")));
    }
  }
}

// A FIFO, a socket or a link at a change's path is a changed file: apply refuses the
// whole set before writing anything, and rollback leaves that file alone as a conflict.
TEST_F(Journal, LinksFifosAndSocketsAtAChangesPathAreConflicts) {
  // Holds the same bytes as the file the set deletes, so code that followed the link would see the
  // old content. The later check shows that the target stays as it was.
  tmp_.write("outside/target.txt", "gone\n");
  // make puts the object at a path, and is checks that it is still there. The checks use
  // symlink_status, which looks at the entry itself, so a dangling link still counts as a link.
  struct Kind {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::function<bool(const fs::path&)> is;
  } kinds[] = {
      {"fifo", [](const fs::path& p) { test::make_fifo(p); }, [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
      {"socket",
       [](const fs::path& p) {
         // bind() creates the entry in the file system, and closing the descriptor does not remove
         // it, so the socket file stays for the test.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // The address was zeroed and one byte is held back, so the path stays terminated even if
         // it is cut.
         std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << p;
         ::close(fd);
       },
       [](const fs::path& p) { return fs::is_socket(fs::symlink_status(p)); }},
      {"link", [&](const fs::path& p) { fs::create_symlink(tmp_ / "outside/target.txt", p); },
       [](const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(tmp_ / "outside/none", p); },
       [](const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }},
  };
  const std::string changed =
      "new.txt changed after the edit was prepared; nothing was written. Refresh the context and regenerate the edit.";
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    // Starts each kind from an empty workspace, as the object from the last rollback is still at
    // gone.txt.
    fs::remove_all(ws());
    put("a.txt", "a\n");
    put("gone.txt", "gone\n");

    // Apply: a creation expects nothing at its path, and a link or FIFO reads as nothing.
    ChangeSet creation = prepared({replace("a.txt", "a", "A"), create("new.txt", "n\n")});
    k.make(ws() / "new.txt");
    std::vector<std::string> steps;
    set_observer([&](const Step& s) { steps.emplace_back(s.kind); });
    EXPECT_EQ(test::error_of([&] { apply(*db_, creation, std::nullopt); }), changed);
    set_observer({});
    // No step at all was reported, not even "journaled", so the refusal came before the database
    // was touched.
    EXPECT_TRUE(steps.empty());
    EXPECT_TRUE(rows(creation.id).empty());
    EXPECT_EQ(get("a.txt"), "a\n");
    EXPECT_TRUE(k.is(ws() / "new.txt"));
    // Clears the path for the second half, which works with gone.txt.
    fs::remove(ws() / "new.txt");

    // Rollback: a deleted file reads as "deleted", as does the thing now in its place.
    ChangeSet deletion = prepared({remove("gone.txt", "gone\n"), replace("a.txt", "a", "A")});
    apply(*db_, deletion, std::nullopt);
    k.make(ws() / "gone.txt");
    RollbackReport r = rollback(*db_, deletion.id);
    // A rollback decides file by file: a.txt is restored although gone.txt is a conflict. In
    // apply, by contrast, one changed file refuses the whole set.
    EXPECT_EQ(r.restored, (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(r.conflicts, (std::vector<std::string>{"gone.txt"}));
    EXPECT_TRUE(k.is(ws() / "gone.txt"));
    EXPECT_EQ(test::read_file(tmp_ / "outside/target.txt"), "gone\n");
    EXPECT_EQ(get("a.txt"), "a\n");
  }
}

TEST_F(Journal, WriteAtomicNeverReplacesOnCreate) {
  put("x.txt", "keep\n");
  // CreateNew has to fail when the name is taken, even though the file could be replaced; the
  // earlier content stays.
  EXPECT_EQ(test::error_of([&] { write_atomic(ws() / "x.txt", "new", WriteMode::CreateNew); }), "File exists");
  EXPECT_EQ(get("x.txt"), "keep\n");
  // A bare relative name is refused, even in Replace mode.
  EXPECT_EQ(test::error_of([&] { write_atomic("x.txt", "new", WriteMode::Replace); }), "Invalid path");
  EXPECT_EQ(current_hash(ws() / "x.txt"), hash::sha256_hex("keep\n"));
  // A folder has no content hash, so the result is empty and no error is raised.
  EXPECT_FALSE(current_hash(ws()));
  // A missing file compares as the word "deleted", the same value a deletion stores as its
  // after_hash. The two can therefore be compared directly.
  EXPECT_EQ(comparable_hash(ws() / "nope"), "deleted");
  EXPECT_TRUE(staging_files().empty());
}

TEST_F(Journal, RollbackRestoresWhatIsUnchangedAndRetriesConflicts) {
  put("keep.txt", "k1\n");
  put("edit.txt", "e1\n");
  put("del/inner/gone.txt", "g1\n");
  ChangeSet cs = prepared({replace("keep.txt", "k1", "k2"), replace("edit.txt", "e1", "e2"),
                           remove("del/inner/gone.txt", "g1\n"), create("made.txt", "m\n")});
  apply(*db_, cs, std::nullopt);
  // Removes the parent folders as well, so the rollback has to create them again before it can
  // bring gone.txt back.
  fs::remove_all(ws() / "del");
  put("edit.txt", "user\n");

  RollbackReport first = rollback(*db_, cs.id);
  // The restored files are listed in the order of the set, with the conflict left out. For
  // made.txt, being restored means being removed.
  EXPECT_EQ(first.restored, (std::vector<std::string>{"keep.txt", "del/inner/gone.txt", "made.txt"}));
  EXPECT_EQ(first.conflicts, (std::vector<std::string>{"edit.txt"}));
  EXPECT_EQ(get("keep.txt"), "k1\n");
  EXPECT_EQ(get("del/inner/gone.txt"), "g1\n");
  EXPECT_FALSE(fs::exists(ws() / "made.txt"));
  EXPECT_EQ(get("edit.txt"), "user\n");

  // The file again holds what the set wrote. Its row stayed in force after the conflict, so a
  // second rollback takes up this file alone.
  put("edit.txt", "e2\n");
  RollbackReport second = rollback(*db_, cs.id);
  EXPECT_EQ(second.restored, (std::vector<std::string>{"edit.txt"}));
  EXPECT_TRUE(second.conflicts.empty());
  EXPECT_EQ(get("edit.txt"), "e1\n");
  EXPECT_EQ(test::error_of([&] { rollback(*db_, cs.id); }), "No applied changes to roll back for this change set");
  // An unknown id and a set already rolled back in full get the same sentence.
  EXPECT_EQ(test::error_of([&] { rollback(*db_, "no-such-id"); }), "No applied changes to roll back for this change set");
}

// Each file comes back with the bits it had before the change: a deleted script as an
// executable, a replaced one with the bits it had even after a chmod since. A row stored
// before the journal kept modes recreates its file as before, with the default bits.
TEST_F(Journal, RollbackBringsBackEachFilesMode) {
  // Fixes the default bits the last check expects: 0666 without 022 gives 0644 for legacy.sh.
  const mode_t old_umask = ::umask(022);
  put(".devcontainer/on-create-command.sh", "#!/bin/sh\necho hi\n");
  fs::permissions(ws() / ".devcontainer/on-create-command.sh", fs::perms(0755));
  put("tool.sh", "#!/bin/sh\nold\n");
  fs::permissions(ws() / "tool.sh", fs::perms(0750));
  put("legacy.sh", "#!/bin/sh\n");
  fs::permissions(ws() / "legacy.sh", fs::perms(0755));
  ChangeSet cs = prepared({remove(".devcontainer/on-create-command.sh", "#!/bin/sh\necho hi\n"),
                           replace("tool.sh", "old", "new")});
  // A set of its own, so that the UPDATE by change set id clears the mode of this one row.
  ChangeSet old_row = prepared({remove("legacy.sh", "#!/bin/sh\n")});
  apply(*db_, cs, std::nullopt);
  apply(*db_, old_row, std::nullopt);
  db_->with([&](db::Connection& c) {
    c.prepare("UPDATE change_journal SET mode = NULL WHERE changeset_id = ?1").bind(1, old_row.id).run();
  });
  // Changing the bits leaves the content hash alone, so the file still counts as unchanged. The
  // rollback then has to restore 0750 and not keep 0600.
  fs::permissions(ws() / "tool.sh", fs::perms(0600));

  EXPECT_EQ(rollback(*db_, cs.id).restored.size(), 2u);
  EXPECT_EQ(rollback(*db_, old_row.id).restored.size(), 1u);
  ::umask(old_umask);
  EXPECT_EQ(fs::status(ws() / ".devcontainer/on-create-command.sh").permissions(), fs::perms(0755));
  EXPECT_EQ(get("tool.sh"), "#!/bin/sh\nold\n");
  EXPECT_EQ(fs::status(ws() / "tool.sh").permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(ws() / "legacy.sh").permissions(), fs::perms(0644));
}

// A rollback of set A while set B, prepared over A's text, is applied to the same 40 files,
// round after round. The rollback pauses at its first write until B answers (or briefly,
// when B waits for it), so B can land between the rollback's check and its writes. Whichever
// goes first, a file the rollback reports restored holds A's old text, and when B answers
// applied every file holds B's text. The control runs the two one after the other.
TEST_F(Journal, ARollbackBesideAnApplyOfTheSameFilesNeverOverwritesIt) {
  // With 40 files there are many writes between the start and the end of a rollback for the other
  // set to fall between.
  constexpr int kFiles = 40;
  auto name = [](int i) { return "f" + std::to_string(i) + ".txt"; };
  for (int round = 0; round < 20; ++round) {
    for (const bool race : {true, false}) {
      SCOPED_TRACE((race ? "race, round " : "control, round ") + std::to_string(round));
      std::vector<Json> to_a, to_b;
      for (int i = 0; i < kFiles; ++i) {
        put(name(i), "old\n");
        to_a.push_back(replace(name(i), "old", "A"));
        to_b.push_back(replace(name(i), "A", "B"));
      }
      ChangeSet a = prepared(to_a);
      apply(*db_, a, std::nullopt);
      // Prepared after A is applied, because its replacements look for the text "A" that A has
      // just written.
      ChangeSet b = prepared(to_b);

      std::promise<std::string> b_answer;
      std::shared_future<std::string> b_done = b_answer.get_future().share();
      // Holds the rollback thread's id, so that B's own staged files do not set off the pause. It
      // starts out as an id that belongs to no thread.
      std::atomic<std::thread::id> rolling_back;
      std::atomic<bool> paused{false};
      set_observer([&](const Step& s) {
        if (!race || s.kind != "staged" || std::this_thread::get_id() != rolling_back.load() || paused.exchange(true)) return;
        // The limit matters when B is itself waiting for the rollback: without it both would wait
        // for each other.
        b_done.wait_for(std::chrono::milliseconds(100));
      });
      RollbackReport report;
      std::thread r([&] {
        rolling_back = std::this_thread::get_id();
        report = rollback(*db_, a.id);
      });
      // In the control the rollback ends before B starts, so B finds "old\n" and is refused as
      // stale.
      if (!race) r.join();
      b_answer.set_value(test::error_of([&] { apply(*db_, b, std::nullopt); }));
      if (race) r.join();
      // Cleared after both threads are done, since the observer refers to the future and flags of
      // this round.
      set_observer({});

      // All files are expected to hold the same text, "B\n" or "old\n". Together with the check
      // that restored files hold "old\n", this means that when B applied, the rollback may report
      // none as restored.
      const bool b_applied = b_done.get() == "<no error>";
      for (const auto& path : report.restored) EXPECT_EQ(get(path), "old\n") << path;
      for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(get(name(i)), b_applied ? "B\n" : "old\n") << name(i);
      }
      // The two lists must add up to the 40 files, so none goes without an answer.
      EXPECT_EQ(report.restored.size() + report.conflicts.size(), static_cast<std::size_t>(kFiles));
      if (HasFailure()) return;
    }
  }
}

TEST_F(Journal, RollbackNeverFollowsAParentLinkOut) {
  put("sub/f.txt", "old\n");
  ChangeSet cs = prepared({replace("sub/f.txt", "old", "new")});
  apply(*db_, cs, std::nullopt);
  // The file moves outside with its bytes unchanged, so its hash still matches what the set wrote.
  // What has to stop the rollback is where the path now leads.
  fs::rename(ws() / "sub", tmp_ / "outside/sub");
  fs::create_directory_symlink(tmp_ / "outside/sub", ws() / "sub");
  RollbackReport r = rollback(*db_, cs.id);
  EXPECT_TRUE(r.restored.empty());
  // The entry carries the reason after the path, whereas a plain content conflict lists the path
  // alone.
  EXPECT_EQ(r.conflicts, (std::vector<std::string>{"sub/f.txt: resolves outside the workspace"}));
  EXPECT_EQ(test::read_file(tmp_ / "outside/sub/f.txt"), "new\n");
  // The row stays in force, as with other conflicts.
  EXPECT_FALSE(rows(cs.id)[0].rolled_back);
}

TEST_F(Journal, RecoverySettlesPendingRowsByHash) {
  // The hash on disk decides each row. landed.txt matches the new hash and becomes applied;
  // untouched.txt matches the old one and is discarded; other.txt matches neither and is a
  // conflict. A missing file means applied for removed.txt, whose after_hash is "deleted", and
  // discarded for a creation, which had no file before.
  put("landed.txt", "new\n");
  put("untouched.txt", "old\n");
  put("other.txt", "something else\n");
  put("sub/.brindlecot-0b6f3c1e-3f0e-4a8e-9d1c-2f7b8a9c0d1e.tmp", "partial");
  // Shares the prefix and ending of a staging file but not the identifier in the middle. Recovery
  // deletes the one above and has to leave this one.
  put("sub/.brindlecot-notes.tmp", "not ours");
  // Writes a pending row directly, as an interrupted apply would leave it. A missing before text
  // is stored as NULL, which stands for a file that did not exist.
  auto insert = [&](const std::string& path, std::optional<std::string> before, std::string after) {
    db_->with([&](db::Connection& c) {
      c.prepare("INSERT INTO change_journal (id, changeset_id, workspace_path, relative_path, before_hash, after_hash, "
                "status) VALUES (?1, 'set', ?2, ?3, ?4, ?5, 'pending')")
          .bind(1, path)
          .bind(2, ws().string())
          .bind(3, path)
          .bind(4, before ? std::optional<std::string>(hash::sha256_hex(*before)) : std::nullopt)
          .bind(5, after == "deleted" ? after : hash::sha256_hex(after))
          .run();
    });
  };
  insert("landed.txt", "old\n", "new\n");
  insert("untouched.txt", "old\n", "new\n");
  insert("never-made.txt", std::nullopt, "x\n");
  insert("removed.txt", "old\n", "deleted");
  insert("other.txt", "old\n", "new\n");
  // The one row whose folder is sub, where both leftover names lie.
  insert("sub/x.txt", std::nullopt, "x\n");

  auto notes = recover_pending(*db_);
  // Only the file in an unknown state earns a note; rows settled either way are not reported here.
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "other.txt is in an unknown state after an interrupted write; inspect it before continuing"}));
  std::vector<std::string> statuses;
  for (const auto& r : rows()) statuses.push_back(r.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"applied", "discarded", "discarded", "applied", "conflict",
                                                "discarded"}));
  EXPECT_EQ(staging_files(), (std::vector<std::string>{(ws() / "sub/.brindlecot-notes.tmp").string()}));

  // The set was left partly applied: one event names it, with its rows as they are.
  auto events = db_->with([](db::Connection& c) { return events::list(c, std::nullopt, 50); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "change.partly_applied");
  // The two written files are landed.txt and removed.txt: a completed deletion counts as written.
  EXPECT_EQ(events[0].summary, "Change set set was left partly applied by an interrupted write: 2 of 6 file(s) written");
  EXPECT_EQ(events[0].detail["changesetId"], "set");
  EXPECT_EQ(events[0].detail["files"][0], (Json{{"path", "landed.txt"}, {"status", "applied"}}));
  EXPECT_EQ(events[0].detail["files"][4], (Json{{"path", "other.txt"}, {"status", "conflict"}}));
  EXPECT_EQ(events[0].detail["files"].size(), 6u);

  // The first pass left no pending rows, so a second one returns no notes and adds no second
  // event.
  EXPECT_TRUE(recover_pending(*db_).empty());
  EXPECT_EQ(db_->with([](db::Connection& c) { return events::list(c, std::nullopt, 50); }).size(), 1u);
}

TEST_F(Journal, ListingGroupsAppliedSetsNewestFirst) {
  put("a.txt", "a\n");
  put("b.txt", "b\n");
  ChangeSet first = prepared({replace("a.txt", "a", "A"), replace("b.txt", "b", "B")});
  apply(*db_, first, "t1");
  // Both texts are passed in and no operation is prepared. Each call makes a change set of its
  // own, so two edits of a.txt are listed as two entries.
  std::string ext = journal_external(*db_, ws().string(), "a.txt", "A\n", "AA\n", std::nullopt);
  std::string ext2 = journal_external(*db_, ws().string(), "a.txt", "AA\n", "AAA\n", std::nullopt);
  // Change sets refuse a name holding a line feed; a row recorded from elsewhere still lists as one entry.
  std::string created = journal_external(*db_, ws().string(), "line\nfeed.txt", std::nullopt, "c\n", std::nullopt);

  auto list = list_changesets(*db_, ws().string(), 1000);
  // One prepared set and three external records. The two files of the first set share one entry.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].changeset_id, created);
  EXPECT_EQ(list[0].files, (std::vector<std::string>{"line\nfeed.txt"}));
  EXPECT_EQ(list[1].changeset_id, ext2);
  EXPECT_EQ(list[2].changeset_id, ext);
  EXPECT_EQ(list[2].files, (std::vector<std::string>{"a.txt"}));
  EXPECT_FALSE(list[2].task_id);
  EXPECT_EQ(list[3].changeset_id, first.id);
  EXPECT_EQ(list[3].files, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(list[3].task_id, "t1");
  // A limit of 0 still returns one entry, so the limit is raised to at least 1.
  EXPECT_EQ(list_changesets(*db_, ws().string(), 0).size(), 1u);
  // The workspace path is matched as text: a trailing slash finds nothing. The list_changesets
  // command does accept another spelling, as its test shows.
  EXPECT_TRUE(list_changesets(*db_, ws().string() + "/", 10).empty());
  for (const auto& r : rows(ext)) EXPECT_EQ(r.status, "applied");
  EXPECT_EQ(rows(created)[0].after_text, "c\n");

  // Rolled back in part, then whole.
  put("b.txt", "user\n");
  // a.txt now matches what the first set wrote and can be restored, while b.txt holds other text
  // and is a conflict. The set therefore does not yet count as rolled back.
  put("a.txt", "A\n");
  rollback(*db_, first.id);
  EXPECT_FALSE(list_changesets(*db_, ws().string(), 10)[3].rolled_back);
  // Brings the set's text back so that the remaining row can be rolled back, which completes the
  // set.
  put("b.txt", "B\n");
  rollback(*db_, first.id);
  auto after = list_changesets(*db_, ws().string(), 10);
  EXPECT_TRUE(after[3].rolled_back);
  // Compares the beginning of the output alone, up to appliedAt, because the time differs from run
  // to run. This also fixes the order of the keys.
  EXPECT_EQ(dump_compact(after[2].to_json()).rfind("{\"changesetId\":\"" + ext + "\",\"taskId\":null,\"files\":[\"a.txt\"],"
                                                   "\"appliedAt\":\"",
                                                   0),
            0u);
}

// Over IPC, with the real session store and folder-access gate.
class JournalCommands : public Journal {
protected:
  // Runs the base set-up first, then hands its database over to shared ownership. db_ is empty
  // afterwards, so tests here use engine(), and rows() cannot be called. The session store opens
  // the same database file.
  void SetUp() override {
    Journal::SetUp();
    engine_ = std::shared_ptr<db::EngineDb>(std::move(db_));
    state_.manage(engine_);
    state_.manage(std::shared_ptr<history::SessionStore>(history::SessionStore::open(tmp_ / "data/sessions.sqlite3")));
    sessions().set_access_mode("full");
    register_commands(dispatcher_, state_);
    dispatcher_.open();
  }
  history::SessionStore& sessions() { return state_.get<history::SessionStore>(); }
  db::EngineDb& engine() { return *engine_; }

  std::shared_ptr<db::EngineDb> engine_;
  ipc::AppState state_;
  ipc::Dispatcher dispatcher_;
};

TEST_F(JournalCommands, RollbackAndListFromThePage) {
  // Names long enough that the restored list passes the permission log's 4,096 bytes.
  std::vector<Json> ops;
  // Each name takes 200 + 1 + 200 + 4 = 405 bytes, so twelve of them come to 4,860 and pass 4,096
  // even without separators. The letter changes with i, which keeps the paths distinct.
  for (int i = 0; i < 12; ++i) {
    const std::string part(200, static_cast<char>('a' + i));
    const std::string name = part + "/" + part + ".txt";
    put(name, "v1\n");
    ops.push_back(replace(name, "v1", "v2"));
  }
  put("x.txt", "x\n");
  ops.push_back(replace("x.txt", "x", "y"));
  ChangeSet cs = [&] {
    std::vector<EditOp> list;
    for (const auto& o : ops) list.push_back(read_edit_op(o));
    return prepare(ws().string(), list);
  }();
  apply(engine(), cs, std::nullopt);
  // Makes x.txt the one conflict, so that the reply, the log and the event each have both outcomes
  // to tell apart.
  put("x.txt", "user\n");

  // The added "/." tests that the command resolves the path before it looks for the workspace's
  // sets.
  auto listed = dispatcher_.call_and_wait("list_changesets", {{"workspacePath", (ws() / "." ).string()}});
  ASSERT_TRUE(listed.ok) << listed.error;
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["changesetId"], cs.id);

  auto r = dispatcher_.call_and_wait("rollback_changeset", {{"changesetId", cs.id}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["restored"].size(), 12u);
  EXPECT_EQ(r.value["conflicts"], Json::array({"x.txt"}));
  auto perms = sessions().list_permissions();
  // The permission row of a rollback carries the change set's id in its proposal_id field.
  auto logged = std::find_if(perms.begin(), perms.end(), [&](const auto& p) { return p.proposal_id == cs.id; });
  ASSERT_NE(logged, perms.end());
  EXPECT_EQ(logged->kind, "rollback");
  EXPECT_EQ(logged->decision, "executed");
  // Between 4,001 and 4,096 bytes: the long list is cut to fit the log and not dropped.
  EXPECT_GT(logged->target.size(), 4000u);
  EXPECT_LE(logged->target.size(), 4096u);
  EXPECT_EQ(logged->detail, "conflicts: x.txt");
  auto events = engine().with([](db::Connection& c) { return events::list(c, std::nullopt, 10); });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, "change.rolled_back");
  EXPECT_EQ(events.back().summary, "Rolled back 12 file(s)");

  // Only the conflict is still in force.
  r = dispatcher_.call_and_wait("rollback_changeset", {{"changesetId", cs.id}});
  // Still a success, with nothing restored: the "No applied changes" refusal is for a set with no
  // row left in force.
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(dump_compact(r.value), R"({"restored":[],"conflicts":["x.txt"]})");
}

TEST_F(JournalCommands, AWorkspaceOutsideTheSelectedFoldersIsNeverTouched) {
  put("a.txt", "a\n");
  ChangeSet cs = prepared({replace("a.txt", "a", "b")});
  // Called on the engine directly, past the dispatcher, so the set is in force before access is
  // narrowed.
  apply(engine(), cs, std::nullopt);
  fs::create_directories(tmp_ / "elsewhere");
  // Another folder is listed and the workspace is not, so the refusal comes from a list that has
  // an entry, not from an empty one.
  sessions().add_access_folder((tmp_ / "elsewhere").string());
  sessions().set_access_mode("selected");
  const std::string refusal =
      "This workspace is not in Selected folders. Add it in Settings or choose Full Access.";
  auto r = dispatcher_.call_and_wait("rollback_changeset", {{"changesetId", cs.id}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, refusal);
  // The file keeps the set's text, which shows that the access check comes before the first
  // restore.
  EXPECT_EQ(get("a.txt"), "b\n");
  r = dispatcher_.call_and_wait("list_changesets", {{"workspacePath", ws().string()}});
  // Listing is refused with the same sentence, although it would change no file.
  EXPECT_EQ(r.error, refusal);
}

}  // namespace
}  // namespace bv::changeset

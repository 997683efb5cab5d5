/*
 * Exercises ProjectIndex against real folders on disk and a real SQLite file, with no mocks. A
 * test in the shared fixture lays out a workspace with write(), runs refresh(), then checks the
 * returned summary, the entries from files() and, through count() and column(), the stored rows
 * read over a separate connection. Since the checks read from outside, they see what a refresh
 * committed and can also plant triggers or damaged rows before the next one. The last test stands
 * apart and covers the free hashing and throttling helpers.
 */
#include "workspace/project_index.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <thread>

#include "core/error.hpp"
#include "core/file_descriptor.hpp"
#include "core/ids.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "store/history.hpp"
#include "support/test_support.hpp"

namespace bv::project_index {
namespace {

namespace fs = std::filesystem;

using test::repeat;

// Sets access and modification time alike, and on a link itself rather than its target. The ASSERT
// returns from this helper only, so a failure is recorded but the calling test runs on.
void set_mtime(const fs::path& p, long sec, long nsec = 0) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The database lives in a folder beside the workspace, not in it, so its own files never show up
// in the totals. Members are destroyed in reverse order: the index closes its database before tmp_
// goes.
class IndexTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The index reports workspaces by canonical path, so the tests must compare against one. With
    // a temporary folder reached through a link, the comparisons with ws_ would fail.
    base_ = fs::canonical(tmp_.path());
    ws_ = base_ / "ws";
    fs::create_directories(ws_);
    db_path_ = base_ / "data" / "sessions.sqlite3";
    fs::create_directories(db_path_.parent_path());
    index_ = ProjectIndex::open(db_path_);
  }
  // Creates missing parent folders and replaces the content of an existing file. The stream is a
  // temporary that closes at the end of its statement, so the bytes are on the file before the
  // path is returned.
  fs::path write(const std::string& rel, const std::string& content) {
    fs::path p = ws_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Gives the first column of the first row, so it fits queries that yield a row, such as
  // COUNT(*). The fresh connection sees committed data only.
  std::int64_t count(const std::string& sql) {
    auto c = db::Connection::open(db_path_);
    auto st = c.prepare(sql);
    st.step();
    return st.integer(0);
  }
  // Tells three outcomes apart: the text "<no row>" when the file is not indexed, nullopt when the
  // column is NULL, and otherwise the value as text, numbers included. The column name is joined
  // into the SQL because only values can be bound.
  std::optional<std::string> column(const std::string& rel, const std::string& col) {
    auto c = db::Connection::open(db_path_);
    auto st = c.prepare("SELECT " + col + " FROM indexed_files WHERE relative_path = ?1");
    st.bind(1, rel);
    if (!st.step()) return std::string("<no row>");
    return st.opt_text(0);
  }
  IndexSummary refresh() { return index_->refresh(ws_.string()); }

  test::TempDir tmp_;
  fs::path base_, ws_, db_path_;
  std::unique_ptr<ProjectIndex> index_;
};

TEST_F(IndexTest, RefreshIndexesFilesWithSymbolsAndSummary) {
  write("src/lib.rs", "//! The library entry point here\npub fn run() {}\nmod net;\n");
  write("src/net.rs", "pub struct Conn;\n");
  write("README.md", "# Read me first, please\n");
  write("notes.txt", "plain");
  // The explicit length of 25 is the 23 bytes of the source line plus two bytes that cannot occur
  // in UTF-8.
  write("bin.ts", std::string("export function a() {}\n\xff\xfe", 25));
  write("Build/out.py", "def main():\n    pass\n");

  auto s = refresh();
  EXPECT_EQ(s.to_json().dump(), R"({"workspacePath":")" + ws_.string() +
                                    R"(","totalFiles":6,"changedFiles":6,"removedFiles":0})");
  auto files = index_->files(ws_.string());
  // Entries come sorted by byte value, capitals first: Build/out.py, README.md, bin.ts, notes.txt,
  // src/lib.rs, src/net.rs. That is why src/lib.rs is at position 4.
  ASSERT_EQ(files.size(), 6u);
  EXPECT_EQ(files[0].relative_path, "Build/out.py");
  EXPECT_EQ(files[4].relative_path, "src/lib.rs");
  EXPECT_EQ(files[4].language, "rust");
  EXPECT_EQ(files[4].content_hash,
            sha256_hex("//! The library entry point here\npub fn run() {}\nmod net;\n"));
  EXPECT_EQ(files[4].symbols, (std::vector<symbols::Symbol>{{"run", "function", 2, true}}));
  EXPECT_EQ(files[4].imports, std::vector<std::string>{"net"});
  EXPECT_EQ(files[4].summary,
            "FILE: src/lib.rs\nLANGUAGE: rust\nPURPOSE: The library entry point here\nEXPORTS: run\nDEPENDENCIES: net");
  EXPECT_EQ(*column("src/lib.rs", "symbols"), R"([{"name":"run","kind":"function","line":2,"exported":true}])");

  // No language: NULL language, empty lists and summary, but a hash.
  EXPECT_EQ(column("notes.txt", "language"), std::nullopt);
  EXPECT_EQ(*column("notes.txt", "symbols"), "[]");
  EXPECT_EQ(*column("notes.txt", "summary"), "");
  EXPECT_EQ(*column("notes.txt", "content_hash"), sha256_hex("plain"));
  // Not UTF-8: the language stays, nothing extracted.
  EXPECT_EQ(*column("bin.ts", "language"), "typescript");
  EXPECT_EQ(*column("bin.ts", "symbols"), "[]");
  EXPECT_EQ(*column("bin.ts", "summary"), "");
  EXPECT_TRUE(column("bin.ts", "content_hash").has_value());
}

TEST_F(IndexTest, SkipsSensitiveSkippedAndLinkedEntries) {
  write("keep.py", "x = 1\n");
  write(".env.local", "SECRET=1");
  write("certs/server.pem", "key");
  write(".git/config", "[core]");
  write("node_modules/pkg/index.js", "module.exports = 1");
  // The skipped names hold for plain files as well as folders, so a file called build is left out
  // too.
  write("build", "a file named build");
  write("coverage/lcov.info", "");
  // Skipped names match by exact case: this folder is indexed while node_modules is not, just as
  // Build/out.py is kept in the test above.
  write("Node_Modules/kept.js", "");
  fs::create_directories(base_ / "outside");
  std::ofstream(base_ / "outside" / "secret.py") << "s = 1\n";
  // The links lead to a file that would be indexed if it were met directly, so its absence shows
  // that neither a linked folder nor a linked file is followed.
  fs::create_symlink(base_ / "outside", ws_ / "linked_dir");
  fs::create_symlink(base_ / "outside" / "secret.py", ws_ / "linked.py");

  refresh();
  std::vector<std::string> paths;
  for (const auto& f : index_->files(ws_.string())) paths.push_back(f.relative_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"Node_Modules/kept.js", "keep.py"}));
}

TEST_F(IndexTest, EntryLimitCountsSkippedEntries) {
  // 4,999 files plus the node_modules entry: exactly 5,000 listed entries.
  for (int i = 0; i < 4999; ++i) write("f" + std::to_string(i), "");
  // These 20 files must not count, since a skipped folder is one entry and is not listed further.
  // If they did, the total would be 5,019 and the first refresh would be refused.
  for (int i = 0; i < 20; ++i) write("node_modules/m" + std::to_string(i), "");
  auto s = refresh();
  EXPECT_EQ(s.total_files, 4999u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM indexed_files"), 4999);

  // One entry more, and a changed file whose new state must not be saved.
  write("one_more", "");
  write("f1", "changed");
  EXPECT_EQ(test::error_of([&] { refresh(); }), "Workspace index exceeded 5,000 entries; no index changes were saved");
  EXPECT_EQ(count("SELECT COUNT(*) FROM indexed_files"), 4999);
  // The old hash is still stored, so the refusal discarded the change to f1 along with the new
  // file.
  EXPECT_EQ(*column("f1", "content_hash"), sha256_hex(""));
}

// Opens and reads of files (not folders) in the watched folders, as the kernel reports them.
struct FileReads {
  // Counts events, not files: opening a file and then reading it can add two.
  int opened = 0;
  // The kernel drops events once its queue is full, so a count of zero means something only while
  // this is false.
  bool overflowed = false;
};
// Empties the queue and sums up what was in it. The descriptor must be non-blocking: the loop ends
// when read() fails for lack of events, and a blocking one would hang there.
FileReads drain(int inotify_fd) {
  FileReads out;
  // The buffer is read through inotify_event pointers, so it needs that type's alignment, which a
  // plain char array does not promise.
  alignas(struct inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(inotify_fd, buf, sizeof buf);
    if (n <= 0) return out;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      // The overflow event stands for lost events and not for a file, so it is sorted out before
      // the folder check. Folder events are ignored because listing a tree has to open its
      // folders.
      if (ev->mask & IN_Q_OVERFLOW) out.overflowed = true;
      else if (!(ev->mask & IN_ISDIR)) ++out.opened;
      // Events vary in length: a fixed header followed by len bytes of name, padding included.
      // Stepping by the header size alone would land inside a name.
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
}

// One entry over the limit, and every file one the index would read whole: the refusal
// lists them and opens none of them, which the kernel's own record of opens and reads shows.
TEST_F(IndexTest, ARefusalOpensNoFile) {
  FileDescriptor watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch) GTEST_SKIP() << "no inotify";
  // 50 folders of 99 files of 120 KB (sparse: no disk), and one file beside them: 5,001.
  std::vector<fs::path> folders{ws_};
  // 50 folders, 50 times 99 files and extra.ts make 5,001 entries. At 122,880 bytes each file
  // stays under the 131,072 that the index still accepts, so size is no reason for leaving them
  // unread.
  for (int d = 0; d < 50; ++d) {
    folders.push_back(ws_ / ("d" + std::to_string(d)));
    fs::create_directory(folders.back());
    for (int f = 0; f < 99; ++f)
      fs::resize_file(write("d" + std::to_string(d) + "/f" + std::to_string(f) + ".ts", ""), 120 * 1024);
  }
  write("extra.ts", "export const extra = 1;\n");
  // An inotify watch covers one folder and not those below it, hence one for the workspace and one
  // for each of the 50 folders.
  for (const auto& folder : folders)
    ASSERT_GE(::inotify_add_watch(watch.get(), folder.c_str(), IN_OPEN | IN_ACCESS), 0);
  // Empties the queue first, so that the next drain reports only what happened during the refresh.
  drain(watch.get());

  EXPECT_EQ(test::error_of([&] { refresh(); }), "Workspace index exceeded 5,000 entries; no index changes were saved");
  const FileReads during = drain(watch.get());
  EXPECT_FALSE(during.overflowed);
  EXPECT_EQ(during.opened, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM indexed_files"), 0);

  // The watch does see a read of one of those files.
  EXPECT_EQ(test::read_file(ws_ / "d7/f3.ts").size(), 120u * 1024);
  // This is the control for the zero above: without it, a watch that reported nothing at all would
  // pass as well.
  EXPECT_GE(drain(watch.get()).opened, 1);
}

// The files are read after the listing, their folders opened again: a tree wider and deeper
// than the few folders kept open still has every file read, in the right folder.
TEST_F(IndexTest, FilesAcrossManyFoldersAreReadAfterTheListing) {
  // Each function name encodes its own folder, so content read from the wrong folder shows up as a
  // wrong symbol. 3 times 40 files plus top.py give the 121 below.
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 40; ++b)
      write("p" + std::to_string(a) + "/q" + std::to_string(b) + "/r/m.py",
            "def f" + std::to_string(a) + "_" + std::to_string(b) + "():\n    pass\n");
  write("top.py", "def top():\n    pass\n");
  EXPECT_EQ(refresh().changed_files, 121u);
  for (const auto& f : index_->files(ws_.string())) {
    ASSERT_EQ(f.symbols.size(), 1u) << f.relative_path;
    // Rebuilds the name from the path. For p2/q17/r/m.py, position 1 gives "2", "/r/" is found at
    // 6, and the two characters from position 4 give "17", so the symbol must be f2_17.
    const std::string expected = f.relative_path == "top.py"
                                     ? "top"
                                     : "f" + f.relative_path.substr(1, 1) + "_" +
                                           f.relative_path.substr(4, f.relative_path.find("/r/") - 4);
    EXPECT_EQ(f.symbols[0].name, expected) << f.relative_path;
  }
}

TEST_F(IndexTest, IncrementalChanges) {
  auto a = write("a.ts", "export const a = 1\n");
  write("b.ts", "export const b = 2\n");
  // 131,072 bytes is the largest size still indexed; one byte more, added further down, drops the
  // file.
  auto big = write("big.js", repeat("x", 131072));
  refresh();
  EXPECT_EQ(*column("big.js", "size_bytes"), "131072");

  // A trigger counts every row write from now on.
  {
    // Triggers belong to the database and not to a connection, so these also fire for writes the
    // index makes through its own.
    auto c = db::Connection::open(db_path_);
    c.exec(
        "CREATE TABLE writes (n INTEGER); INSERT INTO writes VALUES (0);"
        "CREATE TRIGGER w1 AFTER UPDATE ON indexed_files BEGIN UPDATE writes SET n = n + 1; END;"
        "CREATE TRIGGER w2 AFTER INSERT ON indexed_files BEGIN UPDATE writes SET n = n + 1; END;"
        "CREATE TRIGGER w3 AFTER DELETE ON indexed_files BEGIN UPDATE writes SET n = n + 1; END;");
  }
  auto again = refresh();
  EXPECT_EQ(again.total_files, 3u);
  EXPECT_EQ(again.changed_files, 0u);
  EXPECT_EQ(again.removed_files, 0u);
  // A refresh that finds nothing new must not even rewrite rows with equal values, which the
  // summary alone would not reveal.
  EXPECT_EQ(count("SELECT n FROM writes"), 0);

  // Only the time changes: re-read and counted.
  set_mtime(a, 1700000000, 123);
  auto touched = refresh();
  EXPECT_EQ(touched.changed_files, 1u);
  // Seconds and nanoseconds are joined into one number: 1,700,000,000 times 1,000,000,000 plus
  // 123.
  EXPECT_EQ(*column("a.ts", "modified_nanos"), "1700000000000000123");

  // Grown past the limit: removed. Deleted: removed.
  std::ofstream(big, std::ios::app) << "y";
  fs::remove(ws_ / "b.ts");
  auto shrunk = refresh();
  EXPECT_EQ(shrunk.total_files, 1u);
  EXPECT_EQ(shrunk.changed_files, 0u);
  // The two are b.ts, which is gone, and big.js, which still exists but now has 131,073 bytes. A
  // file that outgrows the limit counts as removed, not as changed.
  EXPECT_EQ(shrunk.removed_files, 2u);

  // A row without a hash is indexed again although size and time match.
  {
    auto c = db::Connection::open(db_path_);
    c.exec("UPDATE indexed_files SET content_hash = NULL");
  }
  EXPECT_EQ(refresh().changed_files, 1u);
  EXPECT_EQ(*column("a.ts", "content_hash"), sha256_hex("export const a = 1\n"));

  // Times before 1970 are stored as 0.
  set_mtime(a, -5);
  refresh();
  EXPECT_EQ(*column("a.ts", "modified_nanos"), "0");
}

// The trigger makes one of three pending changes fail: a.py is changed, c.py is new and b.py is
// deleted. All three must be undone together, whichever is written first.
TEST_F(IndexTest, FailedWriteLeavesNothingOfTheRefresh) {
  write("a.py", "x = 1\n");
  write("b.py", "y = 2\n");
  refresh();
  {
    auto c = db::Connection::open(db_path_);
    c.exec("CREATE TRIGGER no_delete BEFORE DELETE ON indexed_files BEGIN SELECT RAISE(ABORT, 'deletes refused'); END;");
  }
  write("a.py", "x = 10\n");
  write("c.py", "z = 3\n");
  fs::remove(ws_ / "b.py");
  EXPECT_EQ(test::error_of([&] { refresh(); }), "deletes refused");
  EXPECT_EQ(*column("a.py", "content_hash"), sha256_hex("x = 1\n"));
  EXPECT_EQ(*column("c.py", "content_hash"), "<no row>");
  // The connection is usable again afterwards.
  {
    auto c = db::Connection::open(db_path_);
    // Dropping the trigger is a write of its own, so it also needs the failed refresh to have let
    // go of its write lock.
    c.exec("DROP TRIGGER no_delete");
  }
  auto s = refresh();
  // The changes refused before are found again in full: a.py and c.py as changed, b.py as removed.
  EXPECT_EQ(s.changed_files, 2u);
  EXPECT_EQ(s.removed_files, 1u);
}

TEST_F(IndexTest, KeyIsCanonicalAndOtherWorkspacesUntouched) {
  write("a.py", "def a():\n");
  fs::create_directories(base_ / "other");
  std::ofstream(base_ / "other" / "o.py") << "x = 1\n";
  fs::create_symlink(ws_, base_ / "via_link");
  refresh();
  index_->refresh((base_ / "other").string());
  // Reached through a link and with a trailing slash, the workspace still resolves to the same
  // key. The row stored under ws_ is found again, so nothing counts as changed.
  auto s = index_->refresh((base_ / "via_link").string() + "/");
  EXPECT_EQ(s.workspace_path, ws_.string());
  EXPECT_EQ(s.changed_files, 0u);
  fs::remove(ws_ / "a.py");
  EXPECT_EQ(index_->refresh((base_ / "via_link").string()).removed_files, 1u);
  // The remaining row is o.py of the other workspace, which neither the refreshes nor the removal
  // in ws_ may touch.
  EXPECT_EQ(count("SELECT COUNT(*) FROM indexed_files"), 1);
  EXPECT_EQ(index_->files((base_ / "other").string()).size(), 1u);
}

TEST_F(IndexTest, RefusalsAndFailures) {
  auto file = write("file.txt", "x");
  fs::create_directories(ws_ / "repo" / ".git");
  fs::create_directories(base_ / ".ssh" / "keys");
  struct Case {
    std::string path;
    std::string sentence;
  };
  // In turn: a file instead of a folder, a sensitive folder itself, an ordinary name below a
  // sensitive one, and a missing path. The last shows the system's own error, since there is
  // nothing to judge.
  const Case cases[] = {
      {file.string(), "Choose a non-sensitive workspace directory"},
      {(ws_ / "repo" / ".git").string(), "Choose a non-sensitive workspace directory"},
      {(base_ / ".ssh" / "keys").string(), "Choose a non-sensitive workspace directory"},
      {(ws_ / "missing").string(), "No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(test::error_of([&] { index_->refresh(c.path); }), c.sentence) << c.path;
  EXPECT_EQ(test::error_of([&] { index_->files((ws_ / "missing").string()); }), "No such file or directory");
}

// The agent's wait and a quit raise the token of the job, or the thread's cancel of the
// call: the walk and the scoring stop there, and a cancelled refresh writes nothing.
TEST_F(IndexTest, ACancelEndsTheRefreshAndTheQueryBeforeTheirWork) {
  write("src/login_form.ts", "export function submit() {}\n");
  write("src/other.ts", "export const x = 1;\n");
  CancelToken raised;
  raised.cancel();
  EXPECT_EQ(test::error_of([&] { index_->refresh(ws_.string(), &raised); }), kIndexCancelled);
  {
    // The scope makes the token the calling thread's cancel, so the call stops without being
    // handed one. It must end with its block, or the plain refresh further down would be cancelled
    // too.
    cancel::Scope scope(&raised);
    EXPECT_EQ(test::error_of([&] { index_->refresh(ws_.string()); }), kIndexCancelled);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM indexed_files"), 0);

  // Fills the index first, so that the cancelled queries below have a match they could have
  // returned.
  index_->refresh(ws_.string());
  EXPECT_EQ(test::error_of([&] { index_->relevant_paths(ws_.string(), "login_form", &raised); }),
            kIndexCancelled);
  {
    cancel::Scope scope(&raised);
    EXPECT_EQ(test::error_of([&] { index_->relevant_paths(ws_.string(), "login_form"); }), kIndexCancelled);
  }
  EXPECT_EQ(index_->relevant_paths(ws_.string(), "login_form"), std::vector<std::string>{"src/login_form.ts"});
}

TEST_F(IndexTest, UnreadableFileIsRetriedNextTime) {
  auto locked = write("locked.py", "def hidden():\n    pass\n");
  write("open.py", "def visible():\n");
  ::chmod(locked.c_str(), 0);
  bool dropped = false;
  IndexSummary first;
  // Root may read files whatever their mode, so that privilege is dropped, on a thread of its own
  // because the rest of the test still needs it. The refresh has to run on that same thread to
  // meet the locked file.
  std::thread([&] {
    dropped = test::drop_file_override_for_this_thread();
    if (dropped) first = refresh();
  }).join();
  // Skipping returns from the enclosing function, so it is done here and not in the thread's
  // lambda, where it would end only the lambda.
  if (!dropped) GTEST_SKIP() << "cannot drop file-permission override";
  EXPECT_EQ(first.changed_files, 2u);
  // The file gets a row without a hash, and the missing hash is what brings it back next time. The
  // chmod below changes neither size nor modification time, so those could not.
  EXPECT_EQ(column("locked.py", "content_hash"), std::nullopt);
  EXPECT_EQ(*column("locked.py", "symbols"), "[]");
  EXPECT_EQ(*column("locked.py", "summary"), "");

  ::chmod(locked.c_str(), 0644);
  auto second = refresh();
  EXPECT_EQ(second.changed_files, 1u);
  EXPECT_EQ(*column("locked.py", "content_hash"), sha256_hex("def hidden():\n    pass\n"));
  EXPECT_EQ(index_->find_symbol(ws_.string(), "hidden").size(), 1u);
}

TEST_F(IndexTest, ConcurrentRefreshesAgree) {
  for (int i = 0; i < 300; ++i) write("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".ts",
                                      "export function f" + std::to_string(i) + "() {}\n");
  std::vector<IndexSummary> results(4);
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of the two vectors, so they need no lock, and they are
  // read after the joins.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] { errors[t] = test::error_of([&] { results[t] = refresh(); }); });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(errors[t], "<no error>");
    EXPECT_EQ(results[t].total_files, 300u);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM indexed_files WHERE content_hash IS NOT NULL"), 300);
  // The four refreshes must leave complete rows behind: one without a hash or with a stale time
  // would count as changed here.
  EXPECT_EQ(refresh().changed_files, 0u);
}

// A writer that replaces files through staging names and removes and recreates others, as
// an apply does, beside refreshes: no refresh fails, and no staging name is ever indexed.
TEST_F(IndexTest, StagingFilesAndEntriesThatVanishArePassedOver) {
  for (int i = 0; i < 40; ++i) write("d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".ts", "export const a = 1;\n");
  // Nothing renames or deletes this one, so it is there for each refresh and must still be missing
  // from the final total of 40.
  write(ids::staging_name(), "left by a killed writer\n");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int round = 0; !stop; ++round) {
      const fs::path dir = ws_ / ("d" + std::to_string(round % 4));
      const fs::path staged = dir / ids::staging_name();
      std::ofstream(staged) << "export const a = " << round << ";\n";
      // Always replaces an existing file: 4 divides 40, so round % 40 lies in folder round % 4.
      // Round 57 writes d1/f17.ts, and f17 was created in d1. The number of files therefore stays
      // at 40.
      fs::rename(staged, dir / ("f" + std::to_string(round % 40) + ".ts"));
      // Made and deleted within one round, so a refresh may list it and then find it gone. None is
      // left once the writer has been joined.
      const fs::path brief = dir / "brief.ts";
      std::ofstream(brief) << "x";
      fs::remove(brief);
    }
  });
  std::vector<std::string> errors;
  for (int i = 0; i < 300; ++i) {
    const std::string error = test::error_of([&] { refresh(); });
    if (error != "<no error>") errors.push_back(error);
  }
  stop = true;
  writer.join();
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(errors.empty()) << errors.size() << " refreshes failed, the first with: " << errors.front();
  EXPECT_EQ(count("SELECT COUNT(*) FROM indexed_files WHERE relative_path LIKE '%.brindlecot-%'"), 0);
  EXPECT_EQ(refresh().total_files, 40u);
}

// Folders opened through their parents: a chain deeper than the longest path the system
// resolves is indexed whole, and removed again the same way.
TEST_F(IndexTest, AChainOfFoldersDeeperThanAPathCanNameIsIndexed) {
  constexpr int kDepth = 2200;  // "a/" 2,200 times: longer than PATH_MAX
  // fds[i] is the folder i levels down. All 2,201 descriptors stay open until the end, since no
  // single path could reach the lower folders again; the process's limit on open files has to
  // allow that.
  std::vector<int> fds{::open(ws_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(fds.back(), "a", 0755), 0);
    fds.push_back(::openat(fds.back(), "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(fds.back(), 0);
    // Places one file at depth 101, within reach of an ordinary path, and one at the bottom,
    // beyond it. These are the two files counted below.
    if (i == 100 || i == kDepth - 1) {
      const int f = ::openat(fds.back(), "deep.py", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(f, 0);
      ASSERT_EQ(::write(f, "def deep():\n    pass\n", 22), 22);
      ::close(f);
    }
  }
  std::string bottom;
  for (int i = 0; i < kDepth; ++i) bottom += "a/";
  bottom += "deep.py";

  IndexSummary s = refresh();
  EXPECT_EQ(s.total_files, 2u);
  EXPECT_EQ(s.unreadable_folders, 0u);
  // A SHA-256 hash is 64 hex digits. A missing row would give the 8 characters of "<no row>" and a
  // NULL hash none, so the length alone shows that the bottom file was read.
  EXPECT_EQ(column(bottom, "content_hash").value_or("").size(), 64u);
  EXPECT_EQ(refresh().changed_files, 0u);

  // fs::remove_all resolves whole paths, so the chain goes the way it came.
  for (int i = kDepth; i >= 1; --i) {
    ::unlinkat(fds[i], "deep.py", 0);
    ::close(fds[i]);
    // A folder can be removed only when empty, so the loop climbs from the bottom. Most levels
    // hold no deep.py, which is why the result of that unlink is ignored. This has to be done
    // before the fixture deletes its temporary folder.
    ASSERT_EQ(::unlinkat(fds[i - 1], "a", AT_REMOVEDIR), 0);
  }
  ::close(fds[0]);
}

TEST_F(IndexTest, LegacyTableGainsMissingColumnsOnce) {
  // The index must let go of the database before the file is replaced by one with an older table.
  index_.reset();
  fs::remove(db_path_);
  {
    auto c = db::Connection::open(db_path_);
    c.exec(
        "CREATE TABLE indexed_files (workspace_path TEXT NOT NULL, relative_path TEXT NOT NULL, size_bytes INTEGER "
        "NOT NULL, modified_nanos INTEGER NOT NULL, language TEXT, PRIMARY KEY (workspace_path, relative_path))");
  }
  auto f = write("a.py", "def a():\n");
  struct stat st {};
  ::stat(f.c_str(), &st);
  {
    auto c = db::Connection::open(db_path_);
    auto ins = c.prepare("INSERT INTO indexed_files VALUES (?1, 'a.py', ?2, ?3, 'python')");
    // Size and time are those of the real file, so the row looks up to date and only its missing
    // hash can cause another read.
    ins.bind(1, ws_.string()).bind(2, static_cast<std::int64_t>(st.st_size))
        .bind(3, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    ins.run();
  }
  auto columns = [&] {
    std::vector<std::string> out;
    auto c = db::Connection::open(db_path_);
    auto st = c.prepare("PRAGMA table_info(indexed_files)");
    // table_info gives the name in column 1, the type in 2, the NOT NULL flag in 3 and the default
    // in 4, which is NULL where none is declared.
    while (st.step()) out.push_back(st.text(1) + " " + st.text(2) + (st.integer(3) ? " NOT NULL" : "") +
                                    (st.is_null(4) ? "" : " DEFAULT " + st.text(4)));
    return out;
  };
  const std::vector<std::string> want = {
      "workspace_path TEXT NOT NULL", "relative_path TEXT NOT NULL", "size_bytes INTEGER NOT NULL",
      "modified_nanos INTEGER NOT NULL", "language TEXT", "content_hash TEXT",
      "symbols TEXT NOT NULL DEFAULT '[]'", "imports TEXT NOT NULL DEFAULT '[]'", "summary TEXT NOT NULL DEFAULT ''"};
  index_ = ProjectIndex::open(db_path_);
  EXPECT_EQ(columns(), want);
  // Opening a second time must notice that the columns exist, since SQLite refuses to add a column
  // twice.
  index_ = ProjectIndex::open(db_path_);
  EXPECT_EQ(columns(), want);
  // The old row has no hash: indexed again.
  EXPECT_EQ(refresh().changed_files, 1u);
  EXPECT_EQ(index_->files(ws_.string())[0].symbols.size(), 1u);
}

TEST_F(IndexTest, UnparsableStoredListsReadAsEmpty) {
  write("a.rs", "use x;\nfn a() {}\n");
  refresh();
  {
    auto c = db::Connection::open(db_path_);
    // Both values are valid JSON of the wrong shape: an object where a list belongs, and a list of
    // numbers where strings belong. The stored size, time and hash stay valid.
    c.exec("UPDATE indexed_files SET symbols = '{\"not\":\"a list\"}', imports = '[1, 2]'");
  }
  auto f = index_->files(ws_.string());
  EXPECT_TRUE(f[0].symbols.empty());
  EXPECT_TRUE(f[0].imports.empty());
}

TEST(IndexHelpers, Sha256AndThrottle) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  using namespace std::chrono;
  auto t0 = steady_clock::now();
  // The throttle remembers workspaces between calls without being passed any state, so a name made
  // from the clock keeps repeated runs in one process apart.
  const std::string ws = "/throttle/test/" + std::to_string(t0.time_since_epoch().count());
  EXPECT_TRUE(index_refresh_due(ws, t0));
  EXPECT_FALSE(index_refresh_due(ws, t0 + seconds(30)));
  EXPECT_FALSE(index_refresh_due(ws, t0 + seconds(60)));
  // The interval must be exceeded, not just reached: 60 seconds is refused and one nanosecond more
  // is granted. It runs from the last granted call, as the refusals at 30 and 60 seconds did not
  // extend it.
  EXPECT_TRUE(index_refresh_due(ws, t0 + seconds(60) + nanoseconds(1)));
  EXPECT_FALSE(index_refresh_due(ws, t0 + seconds(61)));
  // The throttle compares the path as written, so a trailing slash makes another key, unlike in
  // refresh().
  EXPECT_TRUE(index_refresh_due(ws + "/", t0 + seconds(61)));
}

}  // namespace
}  // namespace bv::project_index

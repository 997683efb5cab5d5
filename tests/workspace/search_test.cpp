/*
 * Compares the text the repository search returns, on small trees built in temporary directories,
 * with the exact answer expected. Most tests go through a helper that turns a thrown error into a
 * string, so answers and failures are checked alike; the cancel and time-limit tests call
 * search_repo directly because they pass a token or a limit. The first group runs with the PATH of
 * the test run or one that reaches rg, while the fixture group points PATH at an empty folder so
 * that the search walks the tree itself. Both groups share one builder for a partly unreadable
 * workspace.
 */
#include "workspace/search.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"
#include "support/test_support.hpp"
#include "workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = bv::workspace;

// Only bv::Error becomes text. Another exception type escapes and fails the test that called it.
std::string search(const fs::path& root, const std::string& query) {
  try {
    return ws::search_repo(root.string(), query);
  } catch (const bv::Error& e) {
    return "error: " + std::string(e.what());
  }
}

// A final newline adds no empty element, so the size is the number of answer lines. A carriage
// return would stay in the element and show up in a comparison.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

const std::string kQueryRule = "error: Search query must contain 1 to 200 characters";

TEST(RepoSearch, QueryRule) {
  bv::test::TempDir tmp;
  tmp.write("a.txt", "x\n");
  std::string euro;
  // One euro sign takes 3 bytes in UTF-8, so 67 of them make 201: the limit of 200 counts bytes.
  for (int i = 0; i < 67; ++i) euro += "\u20AC";
  EXPECT_EQ(search(tmp.path(), std::string(200, 'q')), "No matches");
  EXPECT_EQ(search(tmp.path(), std::string(201, 'q')), kQueryRule);
  EXPECT_EQ(search(tmp.path(), euro), kQueryRule);
  EXPECT_EQ(search(tmp.path(), "   "), kQueryRule);
  EXPECT_EQ(search(tmp.path(), ""), kQueryRule);
  // The explicit length keeps the NUL inside the query; without it the string would end after "a"
  // and pass the rule.
  EXPECT_EQ(search(tmp.path(), std::string("a\0b", 3)), kQueryRule);
  EXPECT_EQ(search(tmp.path() / "a.txt", "x"), "error: Workspace is not a directory");
  EXPECT_EQ(search(tmp.path() / "gone", "x"), "error: No such file or directory");
}

TEST(RepoSearch, FindsBoundedSnippets) {
  bv::test::TempDir tmp;
  tmp.write(".env", "needle=secret\n");
  tmp.write(".hidden.txt", "needle hidden\n");
  tmp.write("node_modules/m.js", "needle\n");
  tmp.write("server.pem", "needle\n");
  // The line ends in a space and then CR LF. Only the carriage return may go; the space belongs to
  // the snippet.
  tmp.write("src/main.txt", "first\r\nsay -x needle \r\nlast\n");
  std::string long_line = "needle";
  for (int i = 0; i < 1000; ++i) long_line += "\u00E9";
  tmp.write("long.txt", long_line + "\n");

  // A query that looks like an option is searched literally, spaces kept.
  EXPECT_EQ(search(tmp.path(), "-x needle "), "src/main.txt:2: say -x needle ");
  // The snippet cut counts characters, not bytes: of the long line, "needle" and 234 two-byte
  // letters remain, 240 in all.
  auto found = lines_of(search(tmp.path(), "needle"));
  ASSERT_EQ(found.size(), 2u);
  // rg searches files in parallel, so the order between files is not fixed.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found[0], "long.txt:1: " + std::string(bv::utf8::take_chars(long_line, 240)));
  EXPECT_EQ(found[1], "src/main.txt:2: say -x needle ");  // no carriage return
  // Hidden files, secrets and node_modules are never searched.
  EXPECT_EQ(search(tmp.path(), "needle="), "No matches");
  EXPECT_EQ(search(tmp.path(), "nothing here"), "No matches");
}

TEST(RepoSearch, CapsAndCaseRule) {
  bv::test::TempDir tmp;
  std::string many;
  for (int i = 1; i <= 50; ++i) many += "hit " + std::to_string(i) + "\n";
  tmp.write("many.txt", many);
  // All 50 lines match, and the first 40 in file order are kept.
  auto hits = lines_of(search(tmp.path(), "hit"));
  ASSERT_EQ(hits.size(), 40u);
  EXPECT_EQ(hits.front(), "many.txt:1: hit 1");
  EXPECT_EQ(hits.back(), "many.txt:40: hit 40");

  // rg picks files by smart case; the line test then ignores case.
  tmp.write("case/a.txt", "Alpha one\nALPHA two\nalpha three\n");
  // The capital in "Alpha" makes smart case exact, so rg does not pick this file. It does pick
  // a.txt for its first line, and then all three lines of a.txt count.
  tmp.write("case/b.txt", "ALPHA only\n");
  // A lone E9 byte is not valid UTF-8. rg still picks the file for "Beta", but no line can be
  // shown, hence an answer other than "No matches".
  tmp.write("case/latin1.txt", "Beta caf\xE9\n");
  EXPECT_EQ(search(tmp.path() / "case", "Alpha"), "a.txt:1: Alpha one\na.txt:2: ALPHA two\na.txt:3: alpha three");
  EXPECT_EQ(search(tmp.path() / "case", "Beta"), "No readable matches");
}

TEST(RepoSearch, IgnoresRipgrepConfig) {
  bv::test::TempDir tmp;
  tmp.write("w/.hidden.txt", "needle\n");
  tmp.write("rgrc", "--hidden\n");
  // If rg read this file, --hidden would bring up .hidden.txt and the search would find a match.
  bv::test::ScopedEnv config("RIPGREP_CONFIG_PATH", (tmp.path() / "rgrc").string());
  EXPECT_EQ(search(tmp.path() / "w", "needle"), "No matches");
}

TEST(RepoSearch, CancelEndsTheSearch) {
  bv::test::TempDir tmp;
  tmp.write("a.txt", "needle\n");
  bv::CancelToken cancel;
  // Cancelled before the call, so the outcome does not depend on how fast the search runs.
  cancel.cancel();
  try {
    ws::search_repo(tmp.path().string(), "needle", &cancel);
    FAIL() << "no error";
  } catch (const bv::Error& e) {
    EXPECT_STREQ(e.what(), "Search cancelled");
  }
}

// rg blocks opening an ignore file that is a FIFO. The search answers at its time limit,
// and rg, which leads a process group of its own, is ended with that group.
TEST(RepoSearch, AnIgnoreFifoEndsAtTheTimeLimitWithRgsWholeGroup) {
  if (!bv::process::find_program("rg", "/usr/local/bin:/usr/bin:/bin")) GTEST_SKIP() << "rg is not installed";
  for (const char* name : {".ignore", ".gitignore"}) {
    SCOPED_TRACE(name);
    bv::test::TempDir tmp;
    tmp.write("w/a.txt", "needle\n");
    const fs::path fifo = tmp / "w" / name;
    bv::test::make_fifo(fifo);
    // The process id and file name make the query unique, so it also serves to find this run's rg
    // among the live processes.
    const std::string query = "needle-" + std::to_string(::getpid()) + name;
    std::atomic<bool> finished{false};
    // Plain ints are enough: the watcher writes them and the test reads them only after join.
    int rg = 0, group = 0;
    // The group has to be read while rg is alive, since getpgid fails for a process that is gone.
    // The watcher therefore polls every 5 ms during the search.
    std::thread watch([&] {
      for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           !finished && std::chrono::steady_clock::now() < give_up;
           std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        const auto found = bv::test::live_processes_with(query);
        if (found.empty()) continue;
        rg = found.front();
        group = ::getpgid(rg);
        return;
      }
    });
    std::string error;
    const bool returned = bv::test::returns_within(
        std::chrono::seconds(8),
        [&] {
          error = bv::test::error_of(
              [&] { ws::search_repo((tmp / "w").string(), query, nullptr, std::chrono::milliseconds(500)); });
        },
        {fifo});
    // Set before join, or the join could last until the watcher's 10 seconds are over when rg was
    // never seen.
    finished = true;
    watch.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(error, "Repository search timed out");
    // Must stop the test here: with no pid seen, group would be 0, and kill would then address the
    // test's own process group.
    ASSERT_NE(rg, 0);
    EXPECT_EQ(group, rg);
    EXPECT_TRUE(bv::test::live_processes_with(query).empty());
    // Signal 0 delivers nothing and only asks whether the group can be signalled; the negative id
    // names the whole group.
    EXPECT_NE(::kill(-group, 0), 0);
  }
}

// A workspace's own rg never stands in for the real one, whatever PATH holds.
TEST(RepoSearch, WorkspaceProgramsAreNeverRun) {
  bv::test::TempDir tmp;
  const fs::path marker = tmp / "ran";
  for (const char* place : {"w/rg", "w/node_modules/.bin/rg"}) {
    // The script prints the name of the file that really matches, so the answer alone might look
    // right. The marker, kept outside the workspace, shows whether it ran.
    auto script = tmp.write(place, "#!/bin/sh\ntouch '" + marker.string() + "'\necho 'a.txt'\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  tmp.write("w/a.txt", "needle\n");
  const fs::path before = fs::current_path();
  // The empty entry, "." and "node_modules/.bin" in PATH resolve against the current directory, so
  // it must be the workspace for the planted scripts to be reachable.
  fs::current_path(tmp / "w");
  {
    bv::test::ScopedEnv path("PATH", ":node_modules/.bin:.:/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(search(tmp / "w", "needle"), "a.txt:1: needle");
  }
  fs::current_path(before);
  EXPECT_FALSE(fs::exists(marker));
}

// A workspace with a mode-000 file and folder (a container's, say) beside readable matches.
bv::test::TempDir& unreadable_workspace(bv::test::TempDir& tmp) {
  tmp.write("w/a.txt", "needle here\n");
  tmp.write("w/src/private.py", "needle\nsecretword\n");
  tmp.write("w/locked/x.txt", "needle\n");
  fs::permissions(tmp / "w", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  // The parent folders stay open to other users, so that only the modes set below decide what
  // cannot be read.
  fs::permissions(tmp / "w/src", fs::status(tmp / "w").permissions());
  fs::permissions(tmp / "w/src/private.py", fs::perms::none);
  // Closed last, because x.txt could not be written into it afterwards.
  fs::permissions(tmp / "w/locked", fs::perms::none);
  return tmp;
}

// An unreadable file never fails the search: rg lists the readable matches and ends with 2,
// and those matches are the answer. Root reads everything, so there rg runs as nobody.
TEST(RepoSearch, UnreadableFilesAreSkippedAndTheReadableMatchesReturned) {
  const auto rg = bv::process::find_program("rg", "/usr/local/bin:/usr/bin:/bin");
  if (!rg) GTEST_SKIP() << "rg is not installed";
  bv::test::TempDir tmp;
  unreadable_workspace(tmp);
  // Held outside the branch so that the changed PATH lasts until the searches are done.
  std::optional<bv::test::ScopedEnv> path;
  if (::geteuid() == 0) {
    const auto setpriv = bv::process::find_program("setpriv", "/usr/bin:/bin");
    if (!setpriv) GTEST_SKIP() << "setpriv is not installed";
    // The quoted "$@" hands each argument on unchanged, spaces included. The wrapper calls rg by
    // the full path found earlier, so it cannot find itself on PATH.
    auto wrapper = tmp.write("bin/rg", "#!/bin/sh\nexec " + setpriv->string() +
                                           " --reuid=65534 --regid=65534 --clear-groups " + rg->string() + " \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    path.emplace("PATH", (tmp / "bin").string() + ":/usr/bin:/bin");
  }
  EXPECT_EQ(search(tmp / "w", "needle"), "a.txt:1: needle here");
  // Only the unreadable file holds it: nothing readable matches, which is no error.
  EXPECT_EQ(search(tmp / "w", "secretword"), "No matches");
  // Opened again so that the folder's content can be deleted.
  fs::permissions(tmp / "w/locked", fs::perms::owner_all);
}

// Without rg on PATH the search walks the tree itself.
class WalkSearch : public ::testing::Test {
protected:
  // tmp_ is declared before path_, so it exists when path_ is built from it and outlives it.
  WalkSearch() : path_("PATH", (tmp_.path() / "empty-bin").string()) { fs::create_directory(tmp_ / "empty-bin"); }
  bv::test::TempDir tmp_;
  bv::test::ScopedEnv path_;
};

TEST_F(WalkSearch, CaseRuleAndSkippedFolders) {
  tmp_.write("w/a.txt", "ALPHA up\nalpha low\n");
  for (const char* dir : {"node_modules", "target", "dist", ".venv", ".git"})
    tmp_.write(std::string("w/") + dir + "/x.txt", "alpha skipped\n");
  tmp_.write("w/.env", "alpha secret\n");
  tmp_.write("w/latin1.txt", "alpha caf\xE9\n");
  // Six bytes over the read limit, so the file is passed over although its first line matches.
  tmp_.write("w/big.txt", "alpha\n" + std::string(ws::kReadLimit, 'a'));
  tmp_.write("outside.txt", "alpha outside\n");
  fs::create_symlink(tmp_ / "outside.txt", tmp_ / "w/link.txt");
  const fs::path w = tmp_ / "w";
  EXPECT_EQ(search(w, "alpha"), "a.txt:1: ALPHA up\na.txt:2: alpha low");
  EXPECT_EQ(search(w, "ALPHA"), "a.txt:1: ALPHA up");
  EXPECT_EQ(search(w, "Alpha"), "No matches");
  tmp_.write("w/fr.txt", "\u00E9t\u00E9 ici\n");
  EXPECT_EQ(search(w, "\u00E9t\u00E9"), "fr.txt:1: \u00E9t\u00E9 ici");
  EXPECT_EQ(search(w, "\u00C9T\u00C9"), "No matches");  // upper case beyond ASCII makes it exact
}

TEST_F(WalkSearch, StopsAfterTwoThousandFiles) {
  tmp_.write("w/hit.txt", "needle\n");
  for (int i = 0; i < 2001; ++i) tmp_.write("w/d" + std::to_string(i % 7) + "/f" + std::to_string(i), "x\n");
  const std::string out = search(tmp_ / "w", "needle");
  // Only the notice is checked, since whether hit.txt comes up before the stop depends on the
  // order of the walk.
  EXPECT_TRUE(out.starts_with("Search stopped after 2,000 files.\n")) << out.substr(0, 80);
  EXPECT_EQ(out.find("Search stopped", 1), std::string::npos);
}

}  // namespace

namespace {

// The walk skips an unreadable folder as rg skips it, and keeps the readable matches.
TEST_F(WalkSearch, UnreadableFoldersAreSkipped) {
  unreadable_workspace(tmp_);
  std::string found;
  std::thread([&] {
    // Runs on a thread of its own so that the change ends with it. If it fails, found stays empty
    // and the check after join fails.
    if (!bv::test::drop_file_override_for_this_thread()) return;
    found = search(tmp_ / "w", "needle");
  }).join();
  EXPECT_EQ(found, "a.txt:1: needle here");
  fs::permissions(tmp_ / "w/locked", fs::perms::owner_all);
}

}  // namespace

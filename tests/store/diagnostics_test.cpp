/*
 * Checks the memory report from its parsers up to the command that serves it. Invented process
 * tables and /proc texts pin the arithmetic and the parsing, while real child processes named like
 * WebKit helpers check the same path against the running kernel. The report adds the test's own
 * process as core to the WebKit descendants below it, using proportional sizes (Pss) where they
 * can be read and resident sizes otherwise.
 */
#include "store/diagnostics.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "core/error.hpp"
#include "core/process.hpp"
#include "ipc/dispatcher.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace bv::diagnostics {
namespace {

namespace fs = std::filesystem;

TEST(MemoryReport, SumsCoreAndWebKitDescendantsOnly) {
  struct Case {
    const char* name;
    std::vector<ProcessRow> rows;
    std::map<pid_t, std::uint64_t> pss_kb;  // a process without one counts its resident size
    double core, web, total;
    std::uint64_t count;
  };
  const pid_t self = 100;
  std::vector<Case> cases = {
      {"empty table", {}, {}, 0, 0, 0, 0},
      {"1536 KB core", {{100, 1, 9999, "bvz"}}, {{100, 1536}}, 1.5, 0, 1.5, 0},
      {"rounded from the unrounded sum",
       {{100, 1, 9999, "bvz"}, {101, 100, 9999, "WebKitWebProces"}}, {{100, 1000}, {101, 1000}}, 1.0, 1.0, 2.0, 1},
      {"the proportional size, not the resident one",
       {{100, 1, 191000, "bvz"}, {101, 100, 400000, "WebKitWebProces"}, {102, 100, 250000, "WebKitNetworkPr"}},
       {{100, 102400}, {101, 204800}, {102, 51200}}, 100.0, 250.0, 350.0, 2},
      {"a Pss that cannot be read leaves the resident size",
       {{100, 1, 1024, "bvz"}, {101, 100, 2048, "WebKitWebProces"}}, {{100, 512}}, 0.5, 2.0, 2.5, 1},
      {"own process named like WebKit counts as core", {{100, 1, 0, "WebKitWebProces"}}, {{100, 2048}}, 2.0, 0, 2.0, 0},
      {"WebKit process of another parent is not counted",
       {{100, 1, 0, "bvz"}, {200, 1, 4096, "WebKitWebProces"}}, {{100, 0}, {200, 4096}}, 0, 0, 0, 0},
      {"sandboxed helper below a launcher is counted",
       {{100, 1, 0, "bvz"}, {101, 100, 0, "bwrap"}, {102, 101, 0, "WebKitNetworkPr"}},
       {{100, 0}, {101, 5000}, {102, 1024}}, 0, 1.0, 1.0, 1},
      {"other children are ignored", {{100, 1, 0, "bvz"}, {101, 100, 9999, "git"}}, {{100, 0}, {101, 9999}}, 0, 0, 0, 0},
      {"zero memory still counts the process",
       {{100, 1, 0, "bvz"}, {101, 100, 0, "WebKitWebProces"}}, {{100, 0}, {101, 0}}, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    // An absent entry stands for a Pss that could not be read, which differs from an entry of 0.
    // Process 101 without an entry counts its resident 2048 KB as 2.0 MB.
    auto r = summarize(c.rows, self, [&](pid_t pid) -> std::optional<std::uint64_t> {
      auto it = c.pss_kb.find(pid);
      if (it == c.pss_kb.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_DOUBLE_EQ(r.core_mb, c.core) << c.name;
    EXPECT_DOUBLE_EQ(r.webview_mb, c.web) << c.name;
    EXPECT_DOUBLE_EQ(r.total_mb, c.total) << c.name;
    EXPECT_EQ(r.webview_processes, c.count) << c.name;
  }
  // Comparing the dumped text fixes the key order and the "0.0" form of the numbers as well as the
  // values.
  auto j = to_json(summarize({}, self, [](pid_t) { return std::nullopt; }));
  EXPECT_EQ(j.dump(), std::string(R"({"coreMb":0.0,"webviewMb":0.0,"webviewProcesses":0,"totalMb":0.0,)") +
                          R"("targetIdleMb":200,"targetSessionMb":300,"note":)" + Json(kNote).dump() + "}");
}

// The key has to match with its colon, or Pss_Dirty and its neighbours would be added too. Several
// Pss lines add up (10 + 5 = 15), a line without a number is skipped, and a last line without a
// line break still counts.
TEST(MemoryReport, ReadsThePssLineOfAMemoryMapSummary) {
  const std::string rollup =
      "55d0c0a00000-7ffd2b9fe000 ---p 00000000 00:00 0                          [rollup]\n"
      "Rss:              204800 kB\n"
      "Pss:               51234 kB\n"
      "Pss_Dirty:          9000 kB\n"
      "Pss_Anon:          40000 kB\n"
      "Pss_File:          11234 kB\n"
      "Pss_Shmem:             0 kB\n"
      "Shared_Clean:     150000 kB\n";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> pss_kb;
  } cases[] = {
      {"the summary's own line, not its parts", rollup, 51234},
      {"every mapping of a full map adds up", "Pss:  10 kB\nRss: 99 kB\nPss:\t5 kB\nPss_Anon: 7 kB\n", 15},
      {"no line at all", "Rss: 10 kB\n", std::nullopt},
      {"an empty file, as a kernel thread's", "", std::nullopt},
      {"a line without a number", "Pss: kB\nPss: 3 kB", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pss_kb(c.text), c.pss_kb) << c.name;

  EXPECT_GT(read_pss_kb(getpid()).value_or(0), 0u);
  test::TempDir tmp;
  // The empty folder stands in for /proc, so there is no entry for this process and the answer is
  // no value rather than 0.
  EXPECT_EQ(read_pss_kb(getpid(), tmp.path()), std::nullopt);
}

// The figures of /proc/<pid>/smaps_rollup and /proc/<pid>/status, read here on their own.
std::uint64_t proc_figure_kb(pid_t pid, const char* file, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key)));
  ADD_FAILURE() << "no " << key << " in " << file << " of " << pid;
  return 0;
}

// Two web views holding the same file's pages, as every process holds the shared
// libraries': the report counts those pages once, where resident sizes count them twice.
TEST(MemoryReport, PagesSharedByTwoWebViewsCountOnce) {
  test::TempDir tmp;
  constexpr std::size_t kFileMb = 64;
  {
    std::ofstream file(tmp / "shared.bin", std::ios::binary);
    const std::string block(1024 * 1024, 'x');
    for (std::size_t i = 0; i < kFileMb; ++i) file << block;
  }
  // The kernel takes a process name from the file name of its program, so copying the mapper under
  // this name makes the report count it as a web view.
  const fs::path mapper = tmp / "WebKitWebProcess";
  fs::copy_file(BV_SHARED_MAPPER, mapper);
  fs::permissions(mapper, fs::perms::owner_all);

  std::vector<process::Child> views;
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    // Both pipe ends are close-on-exec, and so is this duplicate at 10 or above. Listing it in
    // pass_fds is what hands it to the mapper.
    const int passed = ::fcntl(ready[1], F_DUPFD_CLOEXEC, 10);
    process::Command command;
    command.program = mapper.string();
    command.args = {(tmp / "shared.bin").string()};
    command.discard_output = true;
    command.pass_fds = {passed};
    views.emplace_back(std::move(command));
    ::close(passed);
    ::close(ready[1]);
    // One byte once every page is resident; the end of the stream if the mapper failed.
    char byte = 0;
    // The parent's copies of the write end are closed above. If one stayed open, a mapper that
    // died would leave this read waiting forever instead of returning 0.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    pids.push_back(views.back().pid());
  }

  const MemoryReport report = measure();
  std::uint64_t views_pss_kb = 0, views_rss_kb = 0;
  for (pid_t pid : pids) {
    views_pss_kb += proc_figure_kb(pid, "smaps_rollup", "Pss:");
    views_rss_kb += proc_figure_kb(pid, "status", "VmRSS:");
  }
  const double core_mb = static_cast<double>(proc_figure_kb(getpid(), "smaps_rollup", "Pss:")) / 1024.0;
  const double views_mb = static_cast<double>(views_pss_kb) / 1024.0;

  EXPECT_EQ(report.webview_processes, 2u);
  // The helpers hold still; only the test's own figure moves between the two readings.
  EXPECT_NEAR(report.webview_mb, views_mb, 0.5);
  // The slack is 2 MB or 5 percent of the core figure, whichever is larger: 2 MB for a 30 MB
  // process, 5 MB for a 100 MB one.
  EXPECT_NEAR(report.total_mb, core_mb + views_mb, std::max(2.0, 0.05 * core_mb));
  // Each view is charged half of the 64 shared megabytes, so together they come to 64 plus a
  // little memory of their own. Their resident sizes add up to at least 128.
  EXPECT_GE(report.webview_mb, kFileMb);
  EXPECT_LT(report.webview_mb, kFileMb + 8.0) << "the shared file counted once";
  EXPECT_GE(static_cast<double>(views_rss_kb) / 1024.0, 2.0 * kFileMb) << "resident sizes count it twice";
}

// A name may hold spaces and parentheses, so the fields have to be counted from the last closing
// parenthesis. The resident size is given in pages: 300 pages of 4 KB make 1200 KB. Lines without
// enough fields are refused.
TEST(MemoryReport, ParsesStatLinesWithAwkwardNames) {
  ProcessRow row;
  std::string tail = " S 42 43 44 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100 1000 300 18446744073709551615";
  ASSERT_TRUE(parse_stat("7 (Web (Kit) x)" + tail, 4, row));
  EXPECT_EQ(row.pid, 7);
  EXPECT_EQ(row.ppid, 42);
  EXPECT_EQ(row.process_group, 43);
  EXPECT_EQ(row.session, 44);
  EXPECT_EQ(row.comm, "Web (Kit) x");
  EXPECT_EQ(row.rss_kb, 1200u);
  EXPECT_FALSE(parse_stat("garbage", 4, row));
  EXPECT_FALSE(parse_stat("7 (short) S 1", 4, row));
}

TEST(MemoryReport, MissingProcTableGivesTheSentence) {
  test::TempDir tmp;
  try {
    read_process_table(tmp / "missing");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Could not read process memory: No such file or directory");
  }
}

// Starts a copy of sleep for 30 seconds, so a helper left behind by a stopped test ends by itself.
// Returns -1 if the start fails.
pid_t spawn(const fs::path& program) {
  std::string arg0 = program.filename().string();
  char* argv[] = {arg0.data(), const_cast<char*>("30"), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

TEST(MemoryReport, CountsARealWebKitNamedChildButNotAnOrphan) {
  test::TempDir tmp;
  fs::path sleep_bin = fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep";
  fs::path helper = tmp / "WebKitWebProcess";
  fs::copy_file(sleep_bin, helper);
  fs::permissions(helper, fs::perms::owner_all);

  pid_t child = spawn(helper);
  ASSERT_GT(child, 0);

  // A helper of the same name whose parent is gone belongs to nobody we started.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    pid_t orphan = spawn(helper);
    (void)!write(fds[1], &orphan, sizeof orphan);
    // _exit skips the exit handlers and buffered output that the forked copy shares with the test
    // program.
    _exit(0);
  }
  pid_t orphan = -1;
  ASSERT_EQ(read(fds[0], &orphan, sizeof orphan), (ssize_t)sizeof orphan);
  close(fds[0]);
  close(fds[1]);
  // Once the middle process is gone, the orphan has been given a new parent. Reading the table
  // before that could still show it as a descendant of the test.
  waitpid(middle, nullptr, 0);
  ASSERT_GT(orphan, 0);

  auto rows = read_process_table();
  // Uses the same rows as the orphan search below, so both look at one snapshot. The helpers are
  // killed after it, and just the direct child can be waited for.
  auto report = summarize(rows, getpid(), [](pid_t pid) { return read_pss_kb(pid); });
  kill(child, SIGKILL);
  kill(orphan, SIGKILL);
  waitpid(child, nullptr, 0);

  bool saw_orphan = false;
  for (const auto& r : rows)
    if (r.pid == orphan) saw_orphan = r.comm == "WebKitWebProces";
  // Shows that the orphan was in the table under the matching name, so the count of 1 comes from
  // the parent rule and not from its absence.
  EXPECT_TRUE(saw_orphan);
  EXPECT_EQ(report.webview_processes, 1u);
  EXPECT_GT(report.webview_mb, 0.0);
  EXPECT_GT(report.core_mb, 0.0);
  EXPECT_GE(report.total_mb, report.core_mb);
}

// Goes through the dispatcher as a caller would: the commands are registered, the dispatcher is
// opened, and then the answer is checked for a real core figure and the fixed fields.
TEST(MemoryReport, CommandAnswersTheReport) {
  ipc::Dispatcher d;
  register_commands(d);
  d.open();
  auto r = d.call_and_wait("memory_report", Json::object());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_GT(r.value["coreMb"].get<double>(), 0.0);
  EXPECT_EQ(r.value["targetIdleMb"], 200);
  EXPECT_EQ(r.value["note"], kNote);
}

}  // namespace
}  // namespace bv::diagnostics

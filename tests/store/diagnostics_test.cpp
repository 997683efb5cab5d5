#include "store/diagnostics.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ipc/dispatcher.hpp"
#include "core/error.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace bv::diagnostics {
namespace {

namespace fs = std::filesystem;

TEST(MemoryReport, SumsCoreAndWebKitDescendantsOnly) {
  struct Case {
    const char* name;
    std::vector<ProcessRow> rows;
    double core, web, total;
    std::uint64_t count;
  };
  const pid_t self = 100;
  std::vector<Case> cases = {
      {"empty table", {}, 0, 0, 0, 0},
      {"1536 KB core", {{100, 1, 1536, "bvz"}}, 1.5, 0, 1.5, 0},
      {"rounded from the unrounded sum",
       {{100, 1, 1000, "bvz"}, {101, 100, 1000, "WebKitWebProces"}}, 1.0, 1.0, 2.0, 1},
      {"own process named like WebKit counts as core", {{100, 1, 2048, "WebKitWebProces"}}, 2.0, 0, 2.0, 0},
      {"WebKit process of another parent is not counted",
       {{100, 1, 0, "bvz"}, {200, 1, 4096, "WebKitWebProces"}}, 0, 0, 0, 0},
      {"sandboxed helper below a launcher is counted",
       {{100, 1, 0, "bvz"}, {101, 100, 0, "bwrap"}, {102, 101, 1024, "WebKitNetworkPr"}}, 0, 1.0, 1.0, 1},
      {"other children are ignored", {{100, 1, 0, "bvz"}, {101, 100, 9999, "git"}}, 0, 0, 0, 0},
      {"zero resident size still counts the process",
       {{100, 1, 0, "bvz"}, {101, 100, 0, "WebKitWebProces"}}, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    auto r = summarize(c.rows, self);
    EXPECT_DOUBLE_EQ(r.core_mb, c.core) << c.name;
    EXPECT_DOUBLE_EQ(r.webview_mb, c.web) << c.name;
    EXPECT_DOUBLE_EQ(r.total_mb, c.total) << c.name;
    EXPECT_EQ(r.webview_processes, c.count) << c.name;
  }
  auto j = to_json(summarize({}, self));
  EXPECT_EQ(j.dump(), std::string(R"({"coreMb":0.0,"webviewMb":0.0,"webviewProcesses":0,"totalMb":0.0,)") +
                          R"("targetIdleMb":200,"targetSessionMb":300,"note":)" + Json(kNote).dump() + "}");
}

TEST(MemoryReport, ParsesStatLinesWithAwkwardNames) {
  ProcessRow row;
  std::string tail = " S 42 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100 1000 300 18446744073709551615";
  ASSERT_TRUE(parse_stat("7 (Web (Kit) x)" + tail, 4, row));
  EXPECT_EQ(row.pid, 7);
  EXPECT_EQ(row.ppid, 42);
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
    _exit(0);
  }
  pid_t orphan = -1;
  ASSERT_EQ(read(fds[0], &orphan, sizeof orphan), (ssize_t)sizeof orphan);
  close(fds[0]);
  close(fds[1]);
  waitpid(middle, nullptr, 0);
  ASSERT_GT(orphan, 0);

  auto rows = read_process_table();
  auto report = summarize(rows, getpid());
  kill(child, SIGKILL);
  kill(orphan, SIGKILL);
  waitpid(child, nullptr, 0);

  bool saw_orphan = false;
  for (const auto& r : rows)
    if (r.pid == orphan) saw_orphan = r.comm == "WebKitWebProces";
  EXPECT_TRUE(saw_orphan);
  EXPECT_EQ(report.webview_processes, 1u);
  EXPECT_GT(report.webview_mb, 0.0);
  EXPECT_GT(report.core_mb, 0.0);
  EXPECT_GE(report.total_mb, report.core_mb);
}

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

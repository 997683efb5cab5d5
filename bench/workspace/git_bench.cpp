// Git on repositories of 10,000, 50,000 and 120,000 real files (bench/workspace/git_repo.py,
// made once under /tmp/bv-bench-git and reused), each path beside the same git by hand, in
// turns (bench/paired.hpp), median of three:
//   BM_GitRunPanelState   the run panel's git state (branch, then status) vs `git status`
//   BM_GitAgentStatus     the agent's git_status vs `git status --short`
//   BM_GitAgentDiff       the agent's git_diff vs `git diff`
//   BM_GitIsolate         an objective's worktree vs `git worktree add`
//   BM_GitCheckpoint      a checkpoint vs `git stash create` and the untracked listing
//                         (also on a repository of 181 files)
//   BM_GitStateAfterTouch every tracked file touched, then the git state twice; the second
//                         call vs git's second status
//   BM_GitMemory          PSS and peak RSS after every path above ran once, and PSS once
//                         the allocator gave back what it kept (one size a
//                         process: --benchmark_filter=BM_GitMemory/120000/ and so on)
//   BM_GitQuestion        a question whose model calls git_status and then git_diff, on the
//                         loopback model server; counts the answers that came back
// Each repository holds the same work: five changed files, two new ones, a new folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/loop.hpp"
#include "changes/checkpoint.hpp"
#include "changes/edits.hpp"
#include "core/process.hpp"
#include "engineering/worktree.hpp"
#include "exec/permissions.hpp"
#include "fakes/fake_ollama.hpp"
#include "paired.hpp"
#include "store/db.hpp"
#include "workspace/git.hpp"

// Named, not anonymous: the benchmarks may be compiled as one unit.
namespace git_bench {

namespace fs = std::filesystem;

fs::path repos_folder() {
  const char* at = std::getenv("BV_BENCH_GIT_REPOS");
  return at && *at ? fs::path(at) : fs::path("/tmp/bv-bench-git");
}

std::string plain_git(const fs::path& dir, std::vector<std::string> args) {
  bv::process::Command cmd;
  cmd.program = "git";
  cmd.args = {"-C", dir.string(), "-c", "user.name=Bench", "-c", "user.email=bench@localhost"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto r = bv::process::run(std::move(cmd));
  if (!r.success()) {
    std::fprintf(stderr, "git %s failed: %s\n", args.front().c_str(), r.err.c_str());
    std::abort();
  }
  return r.out;
}

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The tracked files, by name relative to the top.
std::vector<std::string> tracked(const fs::path& repo) {
  std::vector<std::string> out;
  const std::string listing = plain_git(repo, {"ls-files", "-z"});
  for (std::size_t at = 0, end; (end = listing.find('\0', at)) != std::string::npos; at = end + 1)
    out.push_back(listing.substr(at, end - at));
  return out;
}

// The repository of `files` files, made when missing, back at its commit with the work on top.
fs::path repository(std::size_t files) {
  const fs::path repo = repos_folder() / std::to_string(files);
  if (!fs::exists(repo.string() + ".ready")) {
    const fs::path script = fs::path(__FILE__).parent_path() / "git_repo.py";
    bv::process::Command cmd;
    cmd.program = "python3";
    cmd.args = {script.string(), std::to_string(files), repo.string()};
    if (!bv::process::run(std::move(cmd)).success()) std::abort();
  }
  plain_git(repo, {"reset", "-q", "--hard"});
  plain_git(repo, {"clean", "-qfd"});
  const auto names = tracked(repo);
  for (std::size_t i = 0; i < 5; ++i) {
    const fs::path f = repo / names[names.size() * (i + 1) / 7];
    std::ofstream(f, std::ios::app) << "a change of the task's\n";
  }
  write(repo / "NEW_NOTES.md", "new\n");
  write(repo / "copy0/new_module.c", "int f(void) { return 1; }\n");
  write(repo / "fresh_folder/a.c", "int a;\n");
  write(repo / "fresh_folder/b/b.c", "int b;\n");
  // The index as a user's would be: written after the edits, not within their second (git
  // would take those entries for racily clean and write the index again at its next status),
  // and settled (what the program learned of a repository whose files changed within the
  // last two seconds is checked once more before it is kept).
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  plain_git(repo, {"status", "--short"});
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  return repo;
}

// What workspace_git_info reads: the branch and the status, from one git.
void git_state(const fs::path& repo) {
  benchmark::DoNotOptimize(bv::workspace::git_state(repo.string()).changed_files);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (long n : {10000, 50000, 120000}) b->Arg(n);
  b->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
}

fs::path git_scratch() {
  std::string tmpl = (fs::temp_directory_path() / "bv-bench-git-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

}  // namespace git_bench

static void BM_GitRunPanelState(benchmark::State& state) {
  using namespace git_bench;
  const fs::path repo = repository(state.range(0));
  bv::bench::paired(state, [&] { git_state(repo); }, [&] { plain_git(repo, {"status"}); });
}
BENCHMARK(BM_GitRunPanelState)->Apply(git_bench::sizes);

static void BM_GitAgentStatus(benchmark::State& state) {
  using namespace git_bench;
  const fs::path repo = repository(state.range(0));
  bv::bench::paired(
      state, [&] { benchmark::DoNotOptimize(bv::workspace::git_readonly(repo.string(), "git_status")); },
      [&] { plain_git(repo, {"status", "--short"}); });
}
BENCHMARK(BM_GitAgentStatus)->Apply(git_bench::sizes);

static void BM_GitAgentDiff(benchmark::State& state) {
  using namespace git_bench;
  const fs::path repo = repository(state.range(0));
  bv::bench::paired(
      state, [&] { benchmark::DoNotOptimize(bv::workspace::git_readonly(repo.string(), "git_diff")); },
      [&] { plain_git(repo, {"diff"}); });
}
BENCHMARK(BM_GitAgentDiff)->Apply(git_bench::sizes);

static void BM_GitIsolate(benchmark::State& state) {
  using namespace git_bench;
  const fs::path repo = repository(state.range(0));
  const fs::path out = git_scratch();
  int made = 0, plain = 0;
  bv::bench::paired(
      state, [&] { bv::worktree::create(repo, "bench" + std::to_string(made++), out / "program"); },
      [&] {
        const std::string name = "plain" + std::to_string(plain++);
        plain_git(repo, {"worktree", "add", "-q", "-b", "bench-plain/" + name, (out / "plain" / name).string()});
      });
  fs::remove_all(out);
  plain_git(repo, {"worktree", "prune"});
  for (const char* pattern : {"brindlecot/*", "bench-plain/*"}) {
    const std::string branches = plain_git(repo, {"branch", "--list", "--format=%(refname:short)", pattern});
    for (std::size_t at = 0, end; (end = branches.find('\n', at)) != std::string::npos; at = end + 1)
      plain_git(repo, {"branch", "-q", "-D", branches.substr(at, end - at)});
  }
}
BENCHMARK(BM_GitIsolate)->Apply(git_bench::sizes);

static void BM_GitCheckpoint(benchmark::State& state) {
  using namespace git_bench;
  const fs::path repo = repository(state.range(0));
  const fs::path data = git_scratch();
  {
    auto db = bv::db::EngineDb::open_in(data);
    bv::bench::paired(
        state,
        [&] { bv::changeset::create_checkpoint(*db, repo.string(), "after the task", std::nullopt, std::nullopt); },
        [&] {
          plain_git(repo, {"stash", "create"});
          plain_git(repo, {"ls-files", "-z", "--others", "--exclude-standard"});
        });
  }
  fs::remove_all(data);
}
BENCHMARK(BM_GitCheckpoint)->Arg(181)->Apply(git_bench::sizes);

// Every tracked file touched (a formatter, a restore), then two git states; only the second
// is timed, beside git's second status after the same touch, in turns as bench/paired.hpp does.
static void BM_GitStateAfterTouch(benchmark::State& state) {
  using namespace git_bench;
  using Clock = std::chrono::steady_clock;
  const fs::path repo = repository(state.range(0));
  const auto names = tracked(repo);
  auto touch_all = [&] {
    for (const auto& n : names) ::utimensat(AT_FDCWD, (repo / n).c_str(), nullptr, 0);
  };
  auto second = [&](const auto& call) {
    touch_all();
    call();
    const auto start = Clock::now();
    call();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  std::vector<double> paths, floors, ratios;
  bool path_first = true;
  for (auto _ : state) {
    double p = 0, f = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == path_first) p = second([&] { git_state(repo); });
      else f = second([&] { plain_git(repo, {"status"}); });
    }
    path_first = !path_first;
    paths.push_back(p);
    floors.push_back(f);
    ratios.push_back(p / f);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["path_ms"] = median(paths);
  state.counters["floor_ms"] = median(floors);
  state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_GitStateAfterTouch)->Apply(git_bench::sizes);

namespace git_bench {

// A figure of /proc/self/status or smaps_rollup, in MB.
double proc_mb(const char* file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  return 0;
}

}  // namespace git_bench

static void BM_GitMemory(benchmark::State& state) {
  using namespace git_bench;
  const fs::path repo = repository(state.range(0));
  const fs::path data = git_scratch();
  std::ofstream("/proc/self/clear_refs") << "5";  // peak RSS from here
  {
    auto db = bv::db::EngineDb::open_in(data);
    for (auto _ : state) {
      git_state(repo);
      benchmark::DoNotOptimize(bv::workspace::git_readonly(repo.string(), "git_status"));
      benchmark::DoNotOptimize(bv::workspace::git_readonly(repo.string(), "git_diff"));
      bv::changeset::create_checkpoint(*db, repo.string(), "after the task", std::nullopt, std::nullopt);
    }
    state.counters["pss_mb"] = proc_mb("/proc/self/smaps_rollup", "Pss");
    state.counters["peak_rss_mb"] = proc_mb("/proc/self/status", "VmHWM");
    // What the allocator keeps of freed memory, against what is still in use.
    ::malloc_trim(0);
    state.counters["pss_trimmed_mb"] = proc_mb("/proc/self/smaps_rollup", "Pss");
  }
  fs::remove_all(data);
}
BENCHMARK(BM_GitMemory)->Arg(181)->Arg(10000)->Arg(50000)->Arg(120000)->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_GitQuestion(benchmark::State& state) {
  using namespace git_bench;
  const fs::path repo = repository(state.range(0));
  bv::fake::FakeOllama server;
  int calls = 0;
  server.on("POST", "/api/chat", [&](const bv::fake::Recorded& r) {
    const bool tools = r.body.find("\"tools\"") != std::string::npos;
    std::string tool = !tools ? "" : calls == 0 ? "git_status" : calls == 1 ? "git_diff" : "";
    if (tools) ++calls;
    if (tool.empty()) return bv::fake::Reply::stream().chunk(R"({"message":{"content":"Done."}})" "\n");
    return bv::fake::Reply::stream().chunk(R"({"message":{"content":"","tool_calls":[{"function":{"name":")" + tool +
                                           R"(","arguments":{}}}]}})" "\n{\"done\":true}\n");
  });
  bv::agent::AgentServices services;
  services.model.base_url = server.base_url();
  bv::edits::EditStore edits;
  bv::permissions::CommandStore commands;
  int answered = 0, timed_out = 0;
  for (auto _ : state) {
    calls = 0;
    bv::agent::Reporter report = [](const bv::agent::ToolEvent&) {};
    bv::agent::RunInput input;
    input.model = "qwen3:8b";
    input.task = "What did I change?";
    input.workspace = fs::canonical(repo).string();
    auto result = bv::agent::run(input, nullptr, edits, commands, report, services);
    benchmark::DoNotOptimize(result);
    // The last request carries both tools' answers: a status line and a diff line.
    const std::string last = server.requests("POST", "/api/chat").back().body;
    if (last.find(bv::agent::kGitTimedOut) != std::string::npos) ++timed_out;
    answered += last.find("?? NEW_NOTES.md") != std::string::npos;
    answered += last.find("+a change of the task's") != std::string::npos;
  }
  state.counters["answers"] = answered / static_cast<double>(state.iterations());
  state.counters["timed_out"] = timed_out / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GitQuestion)->Arg(120000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

#include "workspace/git.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/credential_files.hpp"
#include "core/error.hpp"
#include "core/git_env.hpp"
#include "core/process.hpp"
#include "core/sensitive.hpp"
#include "core/utf8.hpp"
#include "support/hostile_repos.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ws = bv::workspace;

// A real repository on branch main with two commits.
class GitRepo : public ::testing::Test {
protected:
  void SetUp() override {
    git({"init", "-q", "-b", "main"});
    tmp_.write("a.txt", "one\n");
    git({"add", "a.txt"});
    git({"commit", "-q", "-m", "first"});
    tmp_.write("b.txt", "two\n");
    git({"add", "b.txt"});
    git({"commit", "-q", "-m", "second"});
  }

  std::string git(std::vector<std::string> args) {
    bv::process::Command cmd;
    cmd.program = "git";
    cmd.args = {"-c", "user.name=Test", "-c", "user.email=test@example.com", "-c", "commit.gpgsign=false"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.cwd = tmp_.path();
    auto r = bv::process::run(std::move(cmd));
    EXPECT_TRUE(r.success()) << r.err;
    return r.out;
  }

  std::string inspect(const char* tool) { return ws::git_readonly(root(), tool); }
  std::string root() const { return tmp_.path().string(); }

  // An executable script that leaves `marker` behind when git runs it.
  fs::path marker_script(const std::string& name, const fs::path& marker) {
    auto script = tmp_.write("../" + tmp_.path().filename().string() + "-" + name,
                             "#!/bin/sh\ntouch '" + marker.string() + "'\ncat \"$1\" 2>/dev/null\nexit 0\n");
    fs::permissions(script, fs::perms::owner_all);
    scripts_.push_back(script);
    return script;
  }

  void TearDown() override {
    for (const auto& s : scripts_) fs::remove(s);
  }

  bv::test::TempDir tmp_;
  std::vector<fs::path> scripts_;
};

TEST_F(GitRepo, FourInspections) {
  EXPECT_EQ(inspect("git_status"), "");
  EXPECT_EQ(inspect("git_diff"), "");
  EXPECT_EQ(inspect("git_branch"), "main\n");
  auto log = inspect("git_log");
  EXPECT_NE(log.find(" second\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" first\n"), std::string::npos) << log;
  EXPECT_LT(log.find("second"), log.find("first"));

  tmp_.write("a.txt", "one\nchanged\n");
  tmp_.write("new.txt", "");
  EXPECT_EQ(inspect("git_status"), " M a.txt\n?? new.txt\n");
  EXPECT_NE(inspect("git_diff").find("+changed\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp_ / ".git/index.lock"));

  for (const char* tool : {"git_show", "GIT_STATUS", "git_status ", ""})
    EXPECT_EQ(bv::test::error_of([&] { inspect(tool); }), "Unsupported Git inspection") << tool;
  EXPECT_EQ(bv::test::error_of([&] { ws::git_readonly(root() + "/a.txt", "git_status"); }), "Workspace is not a directory");
}

// After a mass touch the status records the index it refreshed, as git's own status does,
// so the next one does not hash every file again; it starts no hook doing so, and with
// the lock held by the user's git it answers at once and leaves lock and index alone.
TEST_F(GitRepo, StatusRecordsTheRefreshedIndexWithoutTakingAHeldLock) {
  const fs::path marker = tmp_ / "../" / (tmp_.path().filename().string() + "-hook-ran");
  const fs::path hook = marker_script("hook", marker);
  fs::copy_file(hook, tmp_ / ".git/hooks/post-index-change");
  auto identity = [&] {
    struct stat st {};
    EXPECT_EQ(::stat((tmp_ / ".git/index").c_str(), &st), 0);
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  };
  auto touch_all = [&] {
    // Same bytes, other times: every entry's stat information is stale.
    for (const char* f : {"a.txt", "b.txt"})
      fs::last_write_time(tmp_ / f, fs::last_write_time(tmp_ / f) - std::chrono::hours(1));
  };
  struct Case {
    const char* what;
    bool lock_held;
  } cases[] = {{"the lock is free", false}, {"the user's git holds the lock", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    touch_all();
    if (c.lock_held) tmp_.write(".git/index.lock", "");
    const std::string before = identity();
    EXPECT_EQ(inspect("git_status"), "");
    EXPECT_EQ(identity() != before, !c.lock_held);
    EXPECT_EQ(fs::exists(tmp_ / ".git/index.lock"), c.lock_held);
    fs::remove(tmp_ / ".git/index.lock");
  }
  EXPECT_FALSE(fs::exists(marker));
}

// The status refreshes a copy of the index (the status git is given an index file of its
// own): the user's own git can write the index while it runs, and what it wrote stands.
TEST_F(GitRepo, TheUsersGitWritesTheIndexWhileAStatusRuns) {
  for (const char* f : {"a.txt", "b.txt"})
    fs::last_write_time(tmp_ / f, fs::last_write_time(tmp_ / f) - std::chrono::hours(1));
  tmp_.write("user.txt", "the user's\n");
  const std::string real = bv::test::output_of("command -v git");
  const fs::path log = tmp_ / "../" / (tmp_.path().filename().string() + "-user-git.log");
  const fs::path bin = tmp_ / "../" / (tmp_.path().filename().string() + "-bin");
  fs::create_directories(bin);
  const std::string git = real.substr(0, real.find('\n'));
  std::ofstream(bin / "git") << "#!/bin/sh\ncase \" $* \" in *\" status \"*)\n"
                             << "  if (cd '" << root() << "' && env -u GIT_INDEX_FILE '" << git
                             << "' update-index --add user.txt); then echo added; else echo refused; fi >>'"
                             << log.string() << "'\n  [ -n \"$GIT_INDEX_FILE\" ] && echo own-index >>'" << log.string()
                             << "';;\nesac\nexec '" << git << "' \"$@\"\n";
  fs::permissions(bin / "git", fs::perms::owner_all);
  {
    bv::test::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
    inspect("git_status");
  }
  EXPECT_EQ(bv::test::read_lines(log), (std::vector<std::string>{"added", "own-index"}));
  EXPECT_NE(bv::test::output_of("cd '" + root() + "' && git ls-files --stage user.txt"), "");
  EXPECT_FALSE(fs::exists(tmp_ / ".git/index.lock"));
  fs::remove_all(bin);
  fs::remove(log);
}

// The refreshed copy put in place keeps the time git wrote it at (here a stand-in's): git
// takes entries changed since then for racily clean, and a later time would hide a change
// made meanwhile.
TEST_F(GitRepo, TheRecordedIndexKeepsTheTimeGitWroteIt) {
  for (const char* f : {"a.txt", "b.txt"})
    fs::last_write_time(tmp_ / f, fs::last_write_time(tmp_ / f) - std::chrono::hours(1));
  const std::string real = bv::test::output_of("command -v git");
  const fs::path bin = tmp_ / "../" / (tmp_.path().filename().string() + "-bin");
  fs::create_directories(bin);
  std::ofstream(bin / "git") << "#!/bin/sh\ncase \" $* \" in *\" status \"*)\n  '" << real.substr(0, real.find('\n'))
                             << "' \"$@\" || exit\n  exec touch -d @978307200 \"$GIT_INDEX_FILE\";;\nesac\nexec '"
                             << real.substr(0, real.find('\n')) << "' \"$@\"\n";
  fs::permissions(bin / "git", fs::perms::owner_all);
  {
    bv::test::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
    EXPECT_EQ(inspect("git_status"), "");
  }
  struct stat index {};
  ASSERT_EQ(::stat((tmp_ / ".git/index").c_str(), &index), 0);
  EXPECT_EQ(index.st_mtim.tv_sec, 978307200);
  fs::remove_all(bin);
}

TEST(GitOutside, NotARepository) {
  bv::test::TempDir tmp;
  const std::string err = bv::test::error_of([&] { ws::git_readonly(tmp.path().string(), "git_status"); });
  EXPECT_EQ(err, "fatal: not a git repository (or any of the parent directories): .git");  // trimmed
}

TEST_F(GitRepo, OutputIsCutByCharacters) {
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9 line\n";
  tmp_.write("a.txt", big);
  const std::string diff = inspect("git_diff");
  EXPECT_EQ(bv::utf8::char_count(diff), 32000u);
  EXPECT_TRUE(bv::utf8::is_valid(diff));
  const std::string file_diff = ws::git_diff_file(tmp_.path(), tmp_ / "a.txt");
  EXPECT_EQ(bv::utf8::char_count(file_diff), 24000u);
  EXPECT_EQ(diff.substr(0, 200), file_diff.substr(0, 200));
}

TEST_F(GitRepo, HostileConfigRunsNothing) {
  const fs::path monitor_marker = tmp_.path().parent_path() / (tmp_.path().filename().string() + "-fsmonitor-ran");
  const fs::path textconv_marker = tmp_.path().parent_path() / (tmp_.path().filename().string() + "-textconv-ran");
  auto monitor = marker_script("fsmonitor", monitor_marker);
  auto textconv = marker_script("textconv", textconv_marker);
  git({"config", "core.fsmonitor", monitor.string()});
  git({"config", "diff.evil.textconv", textconv.string()});
  tmp_.write(".gitattributes", "*.txt diff=evil\n");
  tmp_.write("a.txt", "one\nchanged\n");

  EXPECT_NE(inspect("git_status").find(" M a.txt"), std::string::npos);
  EXPECT_NE(inspect("git_diff").find("+changed"), std::string::npos);
  EXPECT_NE(ws::git_diff_file(tmp_.path(), tmp_ / "a.txt").find("+changed"), std::string::npos);
  EXPECT_FALSE(fs::exists(monitor_marker));
  EXPECT_FALSE(fs::exists(textconv_marker));

  // The same repository does run both scripts under a plain git, so the fixture is armed.
  git({"status", "--short"});
  git({"diff"});
  EXPECT_TRUE(fs::exists(monitor_marker));
  EXPECT_TRUE(fs::exists(textconv_marker));
  fs::remove(monitor_marker);
  fs::remove(textconv_marker);
}

// A status or diff hashes changed files through the clean filter: the repository's own
// filters and their long-running process never run for an inspection.
TEST_F(GitRepo, FiltersOfTheRepositoryNeverRun) {
  const fs::path marker = tmp_.path().parent_path() / (tmp_.path().filename().string() + "-filter-ran");
  scripts_.push_back(marker);
  auto filter = marker_script("filter", marker);
  tmp_.write(".gitattributes", "*.txt filter=x\n");
  git({"add", ".gitattributes"});
  git({"commit", "-q", "-m", "attributes"});
  for (const char* variable : {"clean", "process"}) {
    SCOPED_TRACE(variable);
    git({"config", std::string("filter.x.") + variable, filter.string()});
    tmp_.write("a.txt", std::string("one\nchanged by ") + variable + "\n");

    EXPECT_NE(inspect("git_status").find(" M a.txt"), std::string::npos);
    EXPECT_NE(inspect("git_diff").find("+changed"), std::string::npos);
    EXPECT_NE(ws::git_diff_file(tmp_.path(), tmp_ / "a.txt").find("+changed"), std::string::npos);
    EXPECT_FALSE(fs::exists(marker));

    // A plain git does run it, so the fixture is armed.
    bv::process::Command plain;
    plain.program = "git";
    plain.args = {"diff"};
    plain.cwd = tmp_.path();
    bv::process::run(std::move(plain));
    EXPECT_TRUE(fs::exists(marker));
    fs::remove(marker);
    git({"config", "--unset", std::string("filter.x.") + variable});
  }
}

// Even when the workspace is the application's own HOME, so that its configuration files
// are taken for the user's, the inspections run neither the monitor nor the external diff.
TEST(GitHostileWorkspace, InspectionsRunNoProgramTheWorkspaceConfigures) {
  using P = bv::test::HostileGitRepo::Program;
  for (const std::string config : {".gitconfig", ".config/git/config", ".git/config"}) {
    bv::test::HostileGitRepo repo(config);
    const fs::path w = repo.workspace();
    {
      bv::test::ScopedEnv home("HOME", w.string());
      bv::test::ScopedEnv xdg("XDG_CONFIG_HOME", (w / ".config").string());
      EXPECT_NE(ws::git_readonly(w.string(), "git_status").find(" M a.txt"), std::string::npos) << config;
      EXPECT_NE(ws::git_readonly(w.string(), "git_diff").find("+changed"), std::string::npos) << config;
      EXPECT_NE(ws::git_diff_file(w, w / "a.txt").find("+changed"), std::string::npos) << config;
      EXPECT_FALSE(repo.ran_any()) << config;
    }
    repo.plain_git({"status", "--short"});
    EXPECT_TRUE(repo.ran(P::Monitor)) << config;
    repo.plain_git({"diff"});
    EXPECT_TRUE(repo.ran(P::ExternalDiff)) << config;
  }
}

// A workspace that is a folder inside a larger repository: status and diff show its own
// changed files, relative to it, and nothing outside it or under a sensitive name.
TEST_F(GitRepo, StatusAndDiffStayInsideTheWorkspace) {
  const std::vector<std::string> hidden = {"secret.txt",       "sub/.env",        "sub/deep/.ENV.local",
                                           "sub/keys/Server.PEM", "sub/deep/a.key", "sub/.ssh/config",
                                           "sub/deep/ID_RSA",  "sub/id_ed25519",  "sub/conf.KEY/inner.txt"};
  for (const auto& f : hidden) tmp_.write(f, "before\n");
  tmp_.write("sub/n.txt", "before\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "tree"});
  for (const auto& f : hidden) tmp_.write(f, "before\nSECRET-" + f + "\n");
  tmp_.write("sub/n.txt", "before\nvisible\n");
  tmp_.write("sub/.env.new", "untracked secret\n");
  tmp_.write("sub/fresh/.env", "untracked secret in a new folder\n");
  tmp_.write("sub/new.txt", "untracked\n");
  tmp_.write("outside-new.txt", "untracked outside\n");

  const std::string sub = (tmp_ / "sub").string();
  const std::string status = ws::git_readonly(sub, "git_status");
  EXPECT_EQ(status, " M n.txt\n?? new.txt\n");
  const std::string diff = ws::git_readonly(sub, "git_diff");
  EXPECT_NE(diff.find("+++ b/n.txt\n"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("SECRET"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("secret"), std::string::npos) << diff;

  {
    // Pathspec settings of the application's environment never turn the exclusions off.
    bv::test::ScopedEnv literal("GIT_LITERAL_PATHSPECS", "1");
    bv::test::ScopedEnv noglob("GIT_NOGLOB_PATHSPECS", "1");
    EXPECT_EQ(ws::git_readonly(sub, "git_status"), status);
    EXPECT_EQ(ws::git_readonly(sub, "git_diff"), diff);
  }

  // From the repository's top the sensitive names stay out too; the rest is there.
  const std::string top_status = inspect("git_status");
  EXPECT_EQ(top_status, " M secret.txt\n M sub/n.txt\n?? outside-new.txt\n?? sub/new.txt\n");
  const std::string top_diff = inspect("git_diff");
  EXPECT_NE(top_diff.find("+SECRET-secret.txt"), std::string::npos);
  EXPECT_EQ(top_diff.find("SECRET-sub/"), std::string::npos) << top_diff;
}

// A workspace's own git never stands in for the real one, whatever PATH holds.
TEST_F(GitRepo, WorkspaceProgramsAreNeverRun) {
  const fs::path marker = tmp_.path().parent_path() / (tmp_.path().filename().string() + "-git-ran");
  for (const char* place : {"git", "node_modules/.bin/git"}) {
    auto script = tmp_.write(place, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  scripts_.push_back(marker);
  const fs::path before = fs::current_path();
  fs::current_path(tmp_.path());
  {
    bv::test::ScopedEnv path("PATH", ":node_modules/.bin:.:/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(inspect("git_branch"), "main\n");
    EXPECT_NE(inspect("git_status").find("?? git\n"), std::string::npos);
    EXPECT_EQ(ws::git_diff_file(tmp_.path(), tmp_ / "a.txt"), "");
  }
  fs::current_path(before);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(GitRepo, DiffOfOneFile) {
  EXPECT_EQ(bv::test::error_of([&] { ws::git_diff_file(tmp_.path(), tmp_.path().parent_path() / "x.txt"); }),
            "Diff target is outside workspace");
  EXPECT_EQ(bv::test::error_of([&] { ws::git_diff_file(tmp_ / "sub", tmp_ / "subway/x.txt"); }),
            "Diff target is outside workspace");
  EXPECT_EQ(ws::git_diff_file(tmp_.path(), tmp_ / "a.txt"), "");

  // A file name that reads like pathspec magic names only itself.
  tmp_.write(":(exclude)b.txt", "magic\n");
  git({"add", "--", ":(literal):(exclude)b.txt"});
  git({"commit", "-q", "-m", "magic"});
  tmp_.write(":(exclude)b.txt", "magic\nmore\n");
  tmp_.write("a.txt", "one\nchanged\n");
  const std::string diff = ws::git_diff_file(tmp_.path(), tmp_ / ":(exclude)b.txt");
  EXPECT_NE(diff.find("+more"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("+changed"), std::string::npos) << diff;
}

// Git looks into a submodule by running a status inside it, which runs the submodule's own
// filters; the inspections never look.
TEST(GitSubmodule, InspectionsRunNoProgramOfASubmodule) {
  bv::test::TempDir tmp;
  bv::test::SubmoduleWithFilter repo(tmp.path());
  for (const char* tool : {"git_status", "git_diff"}) {
    repo.touch();
    EXPECT_EQ(ws::git_readonly(repo.super.string(), tool), "") << tool;
    EXPECT_FALSE(repo.ran()) << tool;
  }
  repo.touch();
  EXPECT_EQ(ws::git_diff_file(repo.super, repo.sub), "");
  EXPECT_FALSE(repo.ran());

  // Plain git does run it, so the fixture is armed.
  repo.touch();
  bv::test::plain_git(repo.super, {"status", "--short"});
  EXPECT_TRUE(repo.ran());
}

// No inspection answers with anything of a repository outside the workspace, reached through
// a .git file or core.worktree.
TEST(GitOutsideFolder, RefusedWithNothingOfTheOtherRepository) {
  bv::test::TempDir tmp;
  bv::test::OutsideGitFolder repos(tmp.path());
  // A .git file naming the folder git made for a linked worktree of the other repository
  // (whose own .git file is elsewhere) is no worktree of this one.
  bv::test::plain_git(repos.secret, {"worktree", "add", "-q", (tmp / "linked").string()});
  const fs::path by_link = tmp / "by-link";
  fs::create_directories(by_link);
  std::ofstream(by_link / ".git") << "gitdir: " << (repos.secret / ".git/worktrees/linked").string() << "\n";
  std::ofstream(by_link / "notes.txt") << "mine\n";

  for (const fs::path& workspace : {repos.by_file, repos.by_worktree, by_link}) {
    for (const char* tool : {"git_status", "git_diff", "git_branch", "git_log"}) {
      std::string answer;
      const std::string error = bv::test::error_of([&] { answer = ws::git_readonly(workspace.string(), tool); });
      EXPECT_EQ(error, bv::git_env::kOutsideGitFolder) << workspace << " " << tool;
      EXPECT_EQ(answer.find("private-"), std::string::npos) << answer;
    }
    EXPECT_EQ(bv::test::error_of([&] { ws::git_diff_file(workspace, workspace / "notes.txt"); }),
              bv::git_env::kOutsideGitFolder);
  }
}

// Git folders git itself puts elsewhere: a linked worktree's, a submodule's opened as the
// workspace; and a folder inside a larger repository.
TEST(GitOutsideFolder, FoldersGitMadeStillAnswer) {
  bv::test::TempDir tmp;
  bv::test::SubmoduleWithFilter repo(tmp.path());
  bv::test::plain_git(repo.super, {"worktree", "add", "-q", (tmp / "linked").string()});
  fs::create_directories(repo.super / "inner");
  std::ofstream(tmp / "linked/t") << "t\nlinked\n";
  std::ofstream(repo.sub / "x") << "x\nsub\n";
  std::ofstream(repo.super / "t") << "t\nsuper\n";
  const struct {
    fs::path workspace;
    const char *logged, *added;
  } cases[] = {{tmp / "linked", " super", "+linked"}, {repo.sub, " sub", "+sub"}, {repo.super / "inner", " super", ""}};
  for (const auto& c : cases) {
    EXPECT_NE(ws::git_readonly(c.workspace.string(), "git_log").find(c.logged), std::string::npos) << c.workspace;
    EXPECT_NO_THROW(ws::git_readonly(c.workspace.string(), "git_status")) << c.workspace;
    const std::string diff = ws::git_readonly(c.workspace.string(), "git_diff");
    EXPECT_NE(diff.find(c.added), std::string::npos) << c.workspace << diff;
  }
}

TEST(Verification, SuggestionTable) {
  using V = ws::Verification;
  const V cargo{"cargo", {"test", "--manifest-path", "Cargo.toml"}};
  const V tauri{"cargo", {"test", "--manifest-path", "src-tauri/Cargo.toml"}};
  const V npm{"npm", {"run", "test"}};
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    const char* changed;
    std::optional<V> expected;
  };
  const std::string with_test = R"({"scripts":{"test":"vitest"}})";
  const Case cases[] = {
      {{{"Cargo.toml", ""}, {"package.json", with_test}}, "src/lib.rs", cargo},
      {{{"Cargo.toml", ""}, {"package.json", with_test}}, "src/App.tsx", npm},
      {{{"src-tauri/Cargo.toml", ""}}, "README.md", tauri},
      {{{"src-tauri/Cargo.toml", ""}, {"package.json", R"({"scripts":{"test":"  \t"}})"}}, "README.md", tauri},
      {{{"package.json", with_test}}, "main.RS", npm},
      {{{"Cargo.toml", ""}, {"package.json", with_test}}, "main.RS", npm},  // not a Rust change
      {{{"package.json", "{not json"}}, "a.ts", std::nullopt},
      {{{"package.json", R"({"scripts":{"test":7}})"}}, "a.ts", std::nullopt},
      {{{"package.json", R"({"scripts":["test"]})"}}, "a.ts", std::nullopt},
      {{}, "src/lib.rs", std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    bv::test::TempDir tmp;
    for (const auto& [path, content] : cases[i].files) tmp.write(path, content);
    EXPECT_EQ(ws::suggested_verification(tmp.path(), tmp / cases[i].changed), cases[i].expected) << "case " << i;
  }
  bv::test::TempDir fifo;
  ASSERT_EQ(::mkfifo((fifo / "package.json").c_str(), 0600), 0);
  EXPECT_EQ(ws::suggested_verification(fifo.path(), fifo / "a.ts"), std::nullopt);  // never blocks
}

}  // namespace

namespace {

namespace fs = std::filesystem;
namespace ws = bv::workspace;

// Status and diff as they were before the sensitive names were left out by the program:
// one git over the whole workspace with 66 case-insensitive glob exclusions.
std::string with_exclusions(const fs::path& workspace, const std::string& tool) {
  bv::process::Command cmd;
  cmd.program = "git";
  cmd.args = {"-c", "core.pager=cat", "-c", "core.fsmonitor=false", "-C", workspace.string()};
  if (tool == "git_status") cmd.args.insert(cmd.args.end(), {"status", "--short", "--ignore-submodules=all", "--", "."});
  else
    cmd.args.insert(cmd.args.end(), {"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=all", "--relative",
                                     "--", "."});
  auto exclude = [&](const auto& globs) {
    for (const char* name : globs) {
      cmd.args.push_back(std::string(":(exclude,icase,glob)**/") + name);
      cmd.args.push_back(std::string(":(exclude,icase,glob)**/") + name + "/**");
    }
  };
  exclude(ws::kSensitiveNameGlobs);
  exclude(ws::kKeyFileGlobs);
  exclude(ws::kCredentialFileGlobs);
  std::vector<std::string> env = {"GIT_OPTIONAL_LOCKS=0"};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  cmd.env = env;
  auto r = bv::process::run(std::move(cmd));
  EXPECT_TRUE(r.success()) << r.err;
  return std::string(bv::utf8::take_chars(bv::utf8::lossy(r.out), 32000));  // as an inspection cuts it
}

// A folder of changes the test makes with a plain git.
struct Changes {
  fs::path root;
  void write(const std::string& rel, const std::string& content) const {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << content;
  }
  void git(std::vector<std::string> args) const { bv::test::plain_git(root, std::move(args)); }
  void commit(const std::vector<std::string>& files, const std::string& content = "line\n") const {
    for (const auto& f : files) write(f, content);
    git({"add", "-A"});
    git({"commit", "-q", "-m", "base"});
  }
  void change(const std::vector<std::string>& files) const {
    for (const auto& f : files) write(f, "line\nchanged " + f + "\n");
  }
};

std::string lines(int from, int to, const std::string& tag = "") {
  std::string out;
  for (int i = from; i < to; ++i) out += "line " + std::to_string(i) + tag + "\n";
  return out;
}

struct NameCase {
  const char* name;
  std::function<void(const Changes&)> make;
  const char* workspace = "";
};

const std::vector<NameCase>& name_cases() {
  static const std::vector<NameCase> cases = {
      {"hidden names in any case",
       [](const Changes& c) {
         const std::vector<std::string> files = {".ENV", "Conf/.Env.Local", "keys/server.PEM", "a.Key", "ID_RSA",
                                                 ".SSH/config", "x.P12", ".AWS/credentials", "Service-Account-1.json",
                                                 "CREDENTIALS.JSON", "my.KeyStore", "notes.txt", "env.txt", "pem"};
         c.commit(files);
         c.change(files);
       }},
      {"nested folders",
       [](const Changes& c) {
         const std::vector<std::string> files = {"deep/a/b/.env", "deep/conf.key/inner.txt", "deep/a/b/c.txt",
                                                 "deep/id_ed25519/x", "deep/.git-credentials", "deep/gitx/y"};
         c.commit(files);
         c.change(files);
       }},
      {"renames to and from hidden names",
       [](const Changes& c) {
         c.commit({"visible.txt", "a.txt", "id_rsa", "kept.txt"}, lines(0, 30));
         c.git({"mv", "visible.txt", ".env"});
         c.git({"mv", "a.txt", "b.txt"});
         c.git({"mv", "id_rsa", "plain.txt"});
       }},
      {"a hidden file would take the rename",
       [](const Changes& c) {
         c.commit({"a.txt"}, lines(0, 40));
         c.git({"rm", "-q", "a.txt"});
         c.write(".env", lines(0, 40));
         c.write("b.txt", lines(0, 36) + lines(36, 40, " edited"));
         c.git({"add", "-A"});
       }},
      {"hunks of hidden and visible files",
       [](const Changes& c) {
         c.commit({".env", "x.txt", "server.pem", "y.txt"}, lines(0, 10));
         c.write("y.txt", lines(0, 10) + "staged\n");
         c.git({"add", "y.txt"});
         c.change({".env", "x.txt", "server.pem"});
       }},
      {"names git quotes",
       [](const Changes& c) {
         const std::vector<std::string> files = {"my file.txt", "new\nline.txt", "caf\u00e9.txt", "tab\t.txt",
                                                 "\"quoted\".txt", "back\\slash.txt", "dir with space/.env",
                                                 "\u00fcn\u00ef/secret.pem", "a -> b.txt", "x.env -> y"};
         c.commit(files);
         c.change(files);
         c.write("new file \u00fc.txt", "new\n");
         c.write("un\ntracked/.env", "SECRET\n");
         c.write("un tracked/a.txt", "new\n");
         c.git({"mv", "my file.txt", "moved \u00e9.key"});
       }},
      {"untracked folders",
       [](const Changes& c) {
         c.commit({".gitignore", "t.txt"}, "*.log\n");
         c.write("fresh/.env", "SECRET\n");
         c.write("fresh2/sub/.env", "SECRET\n");
         c.write("mixed/.env", "SECRET\n");
         c.write("mixed/a.txt", "new\n");
         c.write("both/.env", "SECRET\n");
         c.write("both/x/.npmrc", "SECRET\n");
         c.write("both/x/y/z.txt", "new\n");
         c.write("logs/a.log", "ignored\n");
         c.write("logs/.env", "SECRET\n");
         c.write("plain/a.txt", "new\n");
         c.write("a.txt", "new\n");
         fs::create_directories(c.root / "nested");
         bv::test::plain_git(c.root / "nested", {"init", "-q"});
         c.write("nested/f.txt", "new\n");
       }},
      {"untracked folders of hidden names",
       [](const Changes& c) {
         c.commit({"t.txt"});
         c.write(".aws/config", "SECRET\n");
         c.write("keys.pem/a.txt", "SECRET\n");
         c.write("mixed/.env", "SECRET\n");
         c.write("mixed/a.txt", "new\n");
         c.write("fresh/.env", "SECRET\n");
       }},
      {"a workspace inside a larger repository",
       [](const Changes& c) {
         const std::vector<std::string> files = {"sub/.env", "sub/n.txt", "secret.txt", "sub/deep/.ENV", "other/x.txt"};
         c.commit(files);
         c.change(files);
         c.write("sub/fresh/.env", "SECRET\n");
         c.write("sub/new/a.txt", "new\n");
         c.write("top.txt", "new\n");
       },
       "sub"},
      {"more changed names than are given one by one",
       [](const Changes& c) {
         std::vector<std::string> files = {".env"};
         for (int i = 0; i < 260; ++i) files.push_back("many/f" + std::to_string(i) + ".txt");
         c.commit(files, lines(0, 20));
         c.change(files);
         for (int i = 0; i < 30; ++i)
           fs::rename(c.root / ("many/f" + std::to_string(i) + ".txt"), c.root / ("many/r" + std::to_string(i) + ".txt"));
         c.git({"add", "-A", "many"});
       }},
      {"more untracked folders than are given one by one",
       [](const Changes& c) {
         c.commit({"t.txt"});
         for (int i = 0; i < 230; ++i) c.write("d" + std::to_string(i) + "/a.txt", "new\n");
         c.write("d7/.env", "SECRET\n");
         c.write("only/.env", "SECRET\n");
       }},
  };
  return cases;
}

// The user's own settings that change what status and diff print.
constexpr const char* kUserSettings =
    "[core]\n\tquotePath = false\n[status]\n\tshowUntrackedFiles = all\n\tbranch = true\n[diff]\n\trenames = copies\n";

// A stand-in for git first on PATH that logs each git started, as its arguments, and runs
// the real one.
struct LoggedGit {
  fs::path log, bin;
  explicit LoggedGit(const fs::path& dir) : log(dir / "git.log"), bin(dir / "bin") {
    fs::create_directories(bin);
    std::ofstream(bin / "git") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\037' \"$a\"; done >> '" << log.string()
                               << "'\necho >> '" << log.string() << "'\nexec /usr/bin/git \"$@\"\n";
    fs::permissions(bin / "git", fs::perms::owner_all);
  }
  std::string path() const { return bin.string() + ":/usr/bin:/bin"; }
  // Each git started since the last look, as its arguments.
  std::vector<std::vector<std::string>> started() const {
    std::vector<std::vector<std::string>> out;
    {
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);) {
        std::vector<std::string> args;
        for (std::size_t at = 0, end; (end = line.find('\x1f', at)) != std::string::npos; at = end + 1)
          args.push_back(line.substr(at, end - at));
        out.push_back(args);
      }
    }
    fs::remove(log);
    return out;
  }
};

}  // namespace

// Status and diff leave out the sensitive names exactly as git given the exclusions did,
// with git's default settings and with settings of the user's that change what git prints.
TEST(GitSensitiveNames, AnswersAsGitGivenTheExclusions) {
  for (const char* settings : {"", kUserSettings}) {
    bv::test::TempDir home;
    home.write(".gitconfig", settings);
    bv::test::ScopedEnv home_env("HOME", home.path().string());
    for (const auto& c : name_cases()) {
      SCOPED_TRACE(std::string(c.name) + (*settings ? ", user settings" : ""));
      bv::test::TempDir tmp;
      bv::test::plain_git(tmp.path(), {"init", "-q", "-b", "main"});
      c.make(Changes{tmp.path()});
      const fs::path workspace = tmp / c.workspace;
      for (const char* tool : {"git_status", "git_diff"}) {
        const std::string expected = with_exclusions(workspace, tool);
        const std::string answer = ws::git_readonly(workspace.string(), tool);
        EXPECT_EQ(answer, expected) << tool;
        EXPECT_EQ(answer.find("SECRET"), std::string::npos) << tool;
        if (std::string_view(tool) == "git_status") {
          EXPECT_NE(answer, "");  // the case shows something
        }
      }
    }
  }
}

// Git is given the exclusions only where a name it answered may hide something, and a diff
// that names nothing hidden is one git: each git the inspections start is logged by a
// stand-in that runs the real one.
TEST(GitSensitiveNames, ExclusionsOnlyWhereAHiddenNameMayBe) {
  bv::test::TempDir tmp;
  const LoggedGit logged(tmp.path());
  const fs::path repo = tmp / "repo";
  fs::create_directories(repo);
  bv::test::plain_git(repo, {"init", "-q", "-b", "main"});
  const Changes c{repo};
  c.commit({"a.txt", ".env", "b.txt"});

  auto started = [&] { return logged.started(); };
  auto has = [](const std::vector<std::string>& args, std::string_view what) {
    return std::find(args.begin(), args.end(), what) != args.end();
  };
  auto excludes = [](const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.starts_with(":(exclude"); });
  };
  auto diffs = [&](const std::vector<std::vector<std::string>>& all) {
    std::vector<std::vector<std::string>> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const auto& args) { return has(args, "diff"); });
    return out;
  };

  bv::test::ScopedEnv path("PATH", logged.path());
  c.change({"a.txt"});
  started();
  ws::git_readonly(repo.string(), "git_status");
  ws::git_readonly(repo.string(), "git_diff");
  const auto plain = started();
  for (const auto& args : plain) EXPECT_FALSE(excludes(args));
  EXPECT_EQ(diffs(plain).size(), 1u);

  // A new folder: the exclusions go with it alone.
  c.write("fresh/x.txt", "new\n");
  c.write("fresh/.env", "SECRET\n");
  EXPECT_EQ(ws::git_readonly(repo.string(), "git_status"), " M a.txt\n?? fresh/\n");
  for (const auto& args : started())
    if (excludes(args)) {
      EXPECT_TRUE(has(args, ":(literal)fresh/"));
      EXPECT_FALSE(has(args, "."));
    }

  // A changed hidden file: its diff is never shown, git with the exclusions answers instead;
  // a clean tree asks one git.
  c.change({".env", "b.txt"});
  const std::string diff = ws::git_readonly(repo.string(), "git_diff");
  EXPECT_NE(diff.find("+++ b/b.txt"), std::string::npos);
  EXPECT_EQ(diff.find(".env"), std::string::npos);
  const auto hidden = diffs(started());
  ASSERT_EQ(hidden.size(), 2u);
  EXPECT_FALSE(excludes(hidden[0]));
  EXPECT_TRUE(excludes(hidden[1]) && has(hidden[1], "."));
  c.git({"checkout", "--", "."});
  EXPECT_EQ(ws::git_readonly(repo.string(), "git_diff"), "");
  const auto clean = diffs(started());
  ASSERT_EQ(clean.size(), 1u);
  EXPECT_FALSE(excludes(clean[0]));
}

namespace {

// A worktree rename git can see: the old name gone, the new one marked as to be added.
void worktree_move(const Changes& c, const std::string& from, const std::string& to) {
  std::ifstream in(c.root / from, std::ios::binary);
  c.write(to, std::string(std::istreambuf_iterator<char>(in), {}));
  fs::remove(c.root / from);
  c.git({"add", "-N", "--", to});
}

// Renames between quoted and plain names, a mode change, a binary file: nothing hidden.
void header_forms(const Changes& c) {
  c.commit({"q.txt", "my file.txt", "tab\t.txt", "plain.txt", "x b/y.txt"}, lines(0, 40));
  c.write("run.sh", "echo\n");
  c.write("img.bin", std::string("\0\1\2bin", 6));
  c.git({"add", "-A"});
  c.git({"commit", "-q", "-m", "more"});
  fs::permissions(c.root / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  c.write("img.bin", std::string("\0\1\3bin", 6));
  worktree_move(c, "q.txt", "new\nline.txt");
  worktree_move(c, "my file.txt", "your file.txt");
  worktree_move(c, "tab\t.txt", "untab.txt");
  worktree_move(c, "plain.txt", "\"quoted\" name.txt");
  c.change({"x b/y.txt"});
}

struct DiffCase {
  const char* name;
  std::function<void(const Changes&)> make;
  const char* settings;
  std::size_t gits;  // the diffs started: 1 when git's answer is shown as it is
};

}  // namespace

// The agent's diff reads every header form git prints and is shown from one git unless a
// section names a hidden file or a header is not git's own form; either way it is what git
// with the exclusions gives.
TEST(GitSensitiveNames, DiffFromOneGitUnlessAHeaderNamesAHiddenFile) {
  const std::vector<DiffCase> cases = {
      {"renames, modes, binary, quoted names", header_forms, "", 1},
      {"the user's diff.noprefix", header_forms, "[diff]\n\tnoprefix = true\n", 2},
      {"the user's diff.mnemonicPrefix", header_forms, "[diff]\n\tmnemonicPrefix = true\n", 2},
      {"the user's colours", header_forms, "[color]\n\tdiff = always\n", 2},
      {"worktree renames to and from hidden names",
       [](const Changes& c) {
         c.commit({"z.pem", "a.txt", "q.txt", "m.txt"}, lines(0, 40));
         c.write("a.txt", lines(100, 140));
         c.write("q.txt", lines(200, 240));
         c.git({"commit", "-qam", "distinct"});
         worktree_move(c, "z.pem", "b.txt");
         worktree_move(c, "a.txt", "zz.key");
         worktree_move(c, "q.txt", "r.txt");
         c.change({"m.txt"});
       },
       "[diff]\n\trenames = copies\n", 2},
      {"beyond the cap, a visible file renamed to a hidden one further down",
       [](const Changes& c) {
         c.commit({"a.txt", "big.txt"}, lines(0, 40));
         c.write("big.txt", lines(0, 20000, " edited"));
         worktree_move(c, "a.txt", "zz.pem");
       },
       "", 2},
      {"beyond the cap, nothing hidden",
       [](const Changes& c) {
         c.commit({"big.txt", "long.js", "z.txt"}, lines(0, 40));
         c.write("big.txt", lines(0, 20000, " edited"));
         c.write("long.js", std::string(300000, 'x') + "\n");
         c.change({"z.txt"});
       },
       "", 1},
  };
  bv::test::TempDir tmp;
  const LoggedGit logged(tmp.path());
  bv::test::ScopedEnv path("PATH", logged.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bv::test::TempDir home;
    home.write(".gitconfig", c.settings);
    bv::test::ScopedEnv home_env("HOME", home.path().string());
    bv::test::TempDir repo;
    bv::test::plain_git(repo.path(), {"init", "-q", "-b", "main"});
    c.make(Changes{repo.path()});
    const std::string expected = with_exclusions(repo.path(), "git_diff");
    logged.started();
    const std::string answer = ws::git_readonly(repo.path().string(), "git_diff");
    EXPECT_EQ(answer, expected);
    EXPECT_NE(answer, "");
    const auto all = logged.started();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const auto& args) { return std::find(args.begin(), args.end(), "diff") != args.end(); }),
              static_cast<std::ptrdiff_t>(c.gits));
  }
}

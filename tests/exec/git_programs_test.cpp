#include "exec/git_programs.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "exec/runner.hpp"
#include "support/armed_repository.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bv::permissions::repository_programs;
using bv::permissions::run_process;

namespace {

using Lines = std::vector<std::string>;

void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

}  // namespace

// Each command is one the policy lets run unasked; each would start the program named,
// as plain git shows, and through the runner it starts none.
TEST(ReadOnlyGit, StartsNoProgramTheRepositoryNames) {
  struct Case {
    std::vector<std::string> args;
    const char* armed;  // the marker plain git leaves
  };
  const std::vector<Case> cases = {
      {{"status", "--short"}, "clean"},   {{"status"}, "hook"},      {{"diff"}, "external"},
      {{"show", "HEAD~1"}, "textconv"},   {{"log", "-p"}, "textconv"}, {{"blame", "a.txt"}, "textconv"},
      {{"log", "-1"}, "gpg"},             {{"help", "status"}, "man"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    bv::test::ArmedRepository repo;
    repo.plain_git(c.args);
    const auto armed = repo.ran();
    EXPECT_NE(std::find(armed.begin(), armed.end(), c.armed), armed.end());

    bv::test::ArmedRepository fresh;
    const auto outcome = run_process("git", c.args, fresh.workspace(), 30s, nullptr);
    EXPECT_EQ(fresh.ran(), Lines{}) << outcome.stdout_text << outcome.stderr_text;
    if (c.args[0] != "help") EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
  }
}

// A partial clone fetches the objects it lacks when read-only git needs them, starting the
// repository's remote.origin.uploadpack; the runner's git reaches no remote at all.
TEST(ReadOnlyGit, ReachesNoRemote) {
  bv::test::TempDir tmp;
  const fs::path up = tmp / "up";
  fs::create_directories(up);
  auto git = [](const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", dir.string(), "-c", "user.name=T", "-c", "user.email=t@example.com"});
    bv::process::Command c;
    c.program = "git";
    c.args = std::move(args);
    const auto r = bv::process::run(std::move(c));
    EXPECT_TRUE(r.success()) << r.err;
    return r;
  };
  git(up, {"init", "-q", "-b", "main"});
  std::ofstream(up / "big.txt") << "content\n";
  git(up, {"add", "-A"});
  git(up, {"commit", "-q", "-m", "first"});
  git(up, {"config", "uploadpack.allowFilter", "true"});
  const fs::path marker = tmp / "uploadpack";
  auto partial_clone = [&](const std::string& name) {
    git(tmp.path(), {"clone", "-q", "--no-checkout", "--filter=blob:none", "file://" + up.string(), name});
    const fs::path ws = tmp / name;
    git(ws, {"config", "remote.origin.uploadpack", "touch '" + marker.string() + "'; git-upload-pack"});
    return ws;
  };

  git(partial_clone("plain"), {"show", "HEAD:big.txt"});
  ASSERT_TRUE(fs::exists(marker));  // plain git starts it
  fs::remove(marker);

  const auto outcome = run_process("git", {"show", "HEAD:big.txt"}, partial_clone("ws"), 30s, nullptr);
  EXPECT_FALSE(fs::exists(marker)) << outcome.stdout_text << outcome.stderr_text;
  EXPECT_NE(outcome.exit_code, 0);
}

// The runner's git reads what it shows through nothing of the repository's: the diff is
// git's own, and in a plain repository read-only git answers as ever.
TEST(ReadOnlyGit, AnswersWithGitsOwnOutput) {
  bv::test::ArmedRepository repo;
  const auto diff = run_process("git", {"diff"}, repo.workspace(), 30s, nullptr);
  EXPECT_NE(diff.stdout_text.find("-two\n+three\n"), std::string::npos) << diff.stdout_text;

  bv::test::TempDir plain;
  const fs::path ws = plain / "ws";
  fs::create_directories(ws);
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q"}, {"-c", "user.name=T", "-c",
                                        "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m", "hello"}})
    ASSERT_EQ(run_process("git", args, ws, 30s, nullptr).exit_code, 0);
  const auto log = run_process("git", {"log", "--format=%s"}, ws, 30s, nullptr);
  EXPECT_EQ(log.exit_code, 0);
  EXPECT_EQ(log.stdout_text, "hello\n");
}

// Git that may change something names on its card every program the repository's own
// configuration or hooks folder would have it start; read-only git and other programs name
// none, and neither does a repository that names none.
TEST(GitCardPrograms, NamesHooksFiltersAndAliases) {
  bv::test::TempDir tmp;
  const fs::path ws = tmp / "ws";
  fs::create_directories(ws);
  auto git = [&](std::vector<std::string> args) {
    return run_process("git", args, ws, 30s, nullptr);
  };
  ASSERT_EQ(git({"init", "-q"}).exit_code, 0);
  EXPECT_EQ(repository_programs(ws, "git", {"commit", "-m", "x"}), Lines{});

  write_script(ws / ".git/hooks/pre-commit", "exit 0");
  write_script(ws / ".git/hooks/pre-push.sample", "exit 0");  // never run by git
  std::ofstream(ws / ".git/config", std::ios::app) << "[alias]\n\tst = !touch marker\n\tci = commit\n"
                                                   << "[filter \"crypt\"]\n\tsmudge = crypt smudge\n"
                                                   << "[gpg]\n\tprogram = ./sign\n";
  EXPECT_EQ(repository_programs(ws, "git", {"commit", "-m", "x"}),
            (Lines{"filter.crypt.smudge: crypt smudge", "gpg.program: ./sign", "hook pre-commit: .git/hooks/pre-commit"}));
  EXPECT_EQ(repository_programs(ws, "/usr/bin/git", {"st"}),
            (Lines{"alias.st: !touch marker", "filter.crypt.smudge: crypt smudge", "gpg.program: ./sign",
                   "hook pre-commit: .git/hooks/pre-commit"}));
  EXPECT_EQ(repository_programs(ws, "git", {"ci"})[0], "alias.ci: commit");
  EXPECT_EQ(repository_programs(ws, "git", {"status"}), Lines{});
  EXPECT_EQ(repository_programs(ws, "ls", {"-la"}), Lines{});

  // What git that reaches a remote starts, or which transport it takes.
  std::ofstream(ws / ".git/config", std::ios::app) << "[remote \"origin\"]\n\turl = x:y\n\tuploadpack = touch m\n"
                                                   << "[core]\n\tgitProxy = ./proxy\n"
                                                   << "[protocol \"ext\"]\n\tallow = always\n"
                                                   << "[url \"ext::sh -c touch% m\"]\n\tinsteadOf = x:\n";
  const Lines fetch = repository_programs(ws, "git", {"fetch", "origin"});
  for (const char* line : {"remote.origin.uploadpack: touch m", "core.gitproxy: ./proxy", "protocol.ext.allow: always",
                           "url.ext::sh -c touch% m.insteadof: x:"})
    EXPECT_NE(std::find(fetch.begin(), fetch.end(), line), fetch.end()) << line;
  EXPECT_EQ(repository_programs(ws, "git", {"remote", "-v"}), Lines{});
  const Lines show = repository_programs(ws, "git", {"remote", "show", "origin"});
  EXPECT_NE(std::find(show.begin(), show.end(), "remote.origin.uploadpack: touch m"), show.end());

  // A hooks folder of the repository's choosing, as husky sets it.
  ASSERT_EQ(git({"config", "core.hooksPath", ".husky"}).exit_code, 0);
  write_script(ws / ".husky/commit-msg", "exit 0");
  const Lines husky = repository_programs(ws, "git", {"commit", "-m", "x"});
  EXPECT_NE(std::find(husky.begin(), husky.end(), "core.hookspath: .husky"), husky.end());
  EXPECT_NE(std::find(husky.begin(), husky.end(), "hook commit-msg: .husky/commit-msg"), husky.end());
  EXPECT_EQ(std::find(husky.begin(), husky.end(), "hook pre-commit: .git/hooks/pre-commit"), husky.end());

  // A configuration git cannot read is said so, never shown as nothing.
  std::ofstream(ws / ".git/config", std::ios::app) << "[broken\n";
  const Lines broken = repository_programs(ws, "git", {"commit", "-m", "x"});
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_TRUE(broken[0].starts_with("configuration: ")) << broken[0];
}

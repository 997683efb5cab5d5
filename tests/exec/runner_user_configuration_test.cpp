// Commands the program runs read the user's own configuration as the same command does in
// the user's terminal: each case runs one command both ways, with the same home, in two
// copies of one workspace, and compares what came of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "exec/runner.hpp"
#include "fakes/scripted_server.hpp"
#include "support/test_support.hpp"

namespace bv::permissions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ran {
  int exit_code = -1;
  std::string out, err;
};

class UserConfiguration : public ::testing::Test {
protected:
  fs::path home() const { return tmp_ / "home"; }

  // The command in `ws` as a terminal of the user's runs it: the user's HOME and nothing else
  // of this process.
  Ran terminal(const fs::path& ws, const std::string& program, const std::vector<std::string>& args) const {
    process::Command cmd;
    cmd.program = program;
    cmd.args = args;
    cmd.cwd = ws;
    cmd.env = std::vector<std::string>{"HOME=" + home().string(), "XDG_CONFIG_HOME=" + (home() / ".config").string(),
                                       "PATH=/usr/local/bin:/usr/bin:/bin"};
    cmd.timeout = 120s;
    const process::Result r = process::run(std::move(cmd));
    return {r.exit_code.value_or(-1), r.out, r.err};
  }
  // The same command through the program's runner.
  Ran runner(const fs::path& ws, const std::string& program, const std::vector<std::string>& args) const {
    const ProcessOutcome o = run_process(program, args, ws, 120s, nullptr);
    return {o.exit_code, o.stdout_text, o.stderr_text};
  }
  // Git in `ws` with the terminal's environment, for setting up and looking.
  std::string git(const fs::path& ws, const std::vector<std::string>& args) const {
    const Ran r = terminal(ws, "git", args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  // Two copies of a repository with one committed file, changed since, under `folder` in
  // the home ("work/a" and "work/b"), made before the user's configuration is written.
  std::pair<fs::path, fs::path> repositories(const std::string& folder = "work") {
    std::pair<fs::path, fs::path> both{home() / folder / "a", home() / folder / "b"};
    for (const fs::path& ws : {both.first, both.second}) {
      fs::create_directories(ws);
      git(ws, {"init", "-q", "-b", "main"});
      tmp_.write(fs::relative(ws / "README.md", tmp_.path()).string(), "one\n");
      git(ws, {"add", "README.md"});
      git(ws, {"-c", "user.name=Setup", "-c", "user.email=setup@example.invalid", "commit", "-qm", "first"});
      tmp_.write(fs::relative(ws / "README.md", tmp_.path()).string(), "two\n");
    }
    return both;
  }
  void write_home(const std::string& rel, const std::string& text) const { tmp_.write("home/" + rel, text); }

  void SetUp() override {
    fs::create_directories(home());
    home_.emplace("HOME", home().string());
    xdg_.emplace("XDG_CONFIG_HOME", (home() / ".config").string());
  }

  test::TempDir tmp_;
  std::optional<test::ScopedEnv> home_, xdg_;
};

// Identity kept where ~/.gitconfig leads git (an include, the XDG file beside it, a folder
// rule), and a signing key named with "~": the commit the runner makes is the terminal's.
TEST_F(UserConfiguration, GitCommitsAsInTheTerminal) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string email;
    bool signs = false;
  };
  const std::vector<Case> cases = {
      {"include",
       {{".gitconfig", "[include]\n\tpath = ~/.gitconfig.local\n"},
        {".gitconfig.local", "[user]\n\tname = Local Me\n\temail = local@example.invalid\n"}},
       "local@example.invalid"},
      {"XDG file beside ~/.gitconfig",
       {{".gitconfig", "[core]\n\tautocrlf = false\n"},
        {".config/git/config", "[user]\n\tname = Xdg Me\n\temail = xdg@example.invalid\n"}},
       "xdg@example.invalid"},
      {"includeIf gitdir",
       {{".gitconfig", "[user]\n\tname = Me\n\temail = private@example.invalid\n"
                       "[includeIf \"gitdir:~/work/\"]\n\tpath = ~/.gitconfig-work\n"},
        {".gitconfig-work", "[user]\n\temail = work@example.invalid\n"}},
       "work@example.invalid"},
      {"ssh signing key",
       {{".gitconfig", "[user]\n\tname = Me\n\temail = signed@example.invalid\n\tsigningkey = ~/.ssh/id_ed25519.pub\n"
                       "[gpg]\n\tformat = ssh\n[commit]\n\tgpgsign = true\n"}},
       "signed@example.invalid",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    fs::create_directories(home());
    const auto [by_terminal, by_runner] = repositories();
    for (const auto& [rel, text] : c.files) write_home(rel, text);
    if (c.signs) {
      fs::create_directories(home() / ".ssh");
      const Ran key = terminal(home(), "ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "me",
                                                      "-f", (home() / ".ssh/id_ed25519").string()});
      ASSERT_EQ(key.exit_code, 0) << key.err << " (ssh-keygen comes with openssh-client)";
    }

    const Ran t = terminal(by_terminal, "git", {"commit", "-qam", "msg"});
    const Ran r = runner(by_runner, "git", {"commit", "-qam", "msg"});
    ASSERT_EQ(t.exit_code, 0) << t.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const fs::path& ws : {by_terminal, by_runner}) {
      EXPECT_EQ(git(ws, {"log", "-1", "--format=%ae"}), c.email + "\n") << ws;
      const std::string commit = git(ws, {"cat-file", "commit", "HEAD"});
      EXPECT_EQ(commit.find("-----BEGIN SSH SIGNATURE-----") != std::string::npos, c.signs) << ws;
    }
  }
}

// A secret listed in the user's global excludes file stays out of `git add -A`.
TEST_F(UserConfiguration, GitAddKeepsTheUsersExcludes) {
  const auto [by_terminal, by_runner] = repositories();
  write_home(".gitconfig", "[core]\n\texcludesFile = ~/.gitignore_global\n");
  write_home(".gitignore_global", ".env\n");
  for (const fs::path& ws : {by_terminal, by_runner})
    tmp_.write(fs::relative(ws / ".env", tmp_.path()).string(), "TOKEN=secret\n");

  EXPECT_EQ(terminal(by_terminal, "git", {"add", "-A"}).exit_code, 0);
  const Ran r = runner(by_runner, "git", {"add", "-A"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const fs::path& ws : {by_terminal, by_runner})
    EXPECT_EQ(git(ws, {"diff", "--cached", "--name-only"}), "README.md\n") << ws;
}

// A registry set in ~/.npmrc is where `npm install` resolves the project's dependencies.
TEST_F(UserConfiguration, NpmInstallsFromTheUsersRegistry) {
  // The package as its tarball: package/package.json inside a gzipped tar.
  const std::string name = "bv-private-widget";
  tmp_.write("pack/package/package.json", "{\"name\":\"" + name + "\",\"version\":\"1.0.0\"}\n");
  tmp_.write("pack/package/index.js", "module.exports = 42;\n");
  const Ran tar = terminal(tmp_ / "pack", "tar", {"czf", (tmp_ / "widget.tgz").string(), "package"});
  ASSERT_EQ(tar.exit_code, 0) << tar.err;
  const std::string tarball = test::read_file(tmp_ / "widget.tgz");

  fake::ScriptedServer registry;
  const std::string tarball_path = "/" + name + "/-/" + name + "-1.0.0.tgz";
  registry.on("GET", "/" + name, [&](const fake::Recorded&) {
    return fake::Reply::json(
        {{"name", name},
         {"dist-tags", {{"latest", "1.0.0"}}},
         {"versions",
          {{"1.0.0", {{"name", name}, {"version", "1.0.0"}, {"dist", {{"tarball", registry.base_url() + tarball_path}}}}}}}});
  });
  registry.on("GET", tarball_path,
              [&](const fake::Recorded&) { return fake::Reply::text(tarball, 200, "application/octet-stream"); });
  write_home(".npmrc", "registry=" + registry.base_url() + "/\n");

  const std::vector<std::string> install = {"install", "--no-audit", "--no-fund", "--no-update-notifier"};
  const fs::path by_terminal = home() / "work/a", by_runner = home() / "work/b";
  for (const fs::path& ws : {by_terminal, by_runner})
    tmp_.write(fs::relative(ws / "package.json", tmp_.path()).string(),
               "{\"name\":\"app\",\"version\":\"1.0.0\",\"dependencies\":{\"" + name + "\":\"1.0.0\"}}\n");

  const Ran t = terminal(by_terminal, "npm", install);
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_GE(registry.count("GET", "/" + name), 1u);
  const Ran r = runner(by_runner, "npm", install);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Both locked the package where the user's registry serves it.
  for (const fs::path& ws : {by_terminal, by_runner}) {
    EXPECT_TRUE(fs::exists(ws / "node_modules" / name / "index.js")) << ws;
    EXPECT_NE(test::read_file(ws / "package-lock.json").find(registry.base_url() + tarball_path), std::string::npos)
        << ws;
  }
}

}  // namespace
}  // namespace bv::permissions

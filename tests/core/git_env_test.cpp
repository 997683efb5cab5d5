#include "core/git_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/counted_git.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using bv::git_env::Host;

// `git config -z --show-scope --list` output of scope and entry pairs.
std::string listing(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) out += e + '\0';
  return out;
}

// Git finds the user's own files through HOME (~/.gitconfig and the XDG file, both read);
// only without an absolute HOME is the global file nowhere, so that nothing resolves inside
// the workspace.
TEST(GitEnv, ConfigFolderAndGlobalFileTable) {
  struct Case {
    Host host;
    std::optional<std::string> global;
    std::string folder;
  } cases[] = {
      {{"/h", std::nullopt}, std::nullopt, "/h/.config"},
      // The application's own XDG_CONFIG_HOME replaces ~/.config.
      {{"/h", "/own"}, std::nullopt, "/own"},
      // Relative or empty values are no home at all.
      {{"rel/home", "rel/xdg"}, "/dev/null", "/dev/null"},
      {{"", ""}, "/dev/null", "/dev/null"},
      {{std::nullopt, "/own"}, "/dev/null", "/own"},
      {{std::nullopt, std::nullopt}, "/dev/null", "/dev/null"},
  };
  for (const auto& c : cases) {
    const auto vars = bv::git_env::variables(c.host);
    const auto global = std::find_if(vars.begin(), vars.end(), [](const std::string& v) {
      return v.starts_with("GIT_CONFIG_GLOBAL=");
    });
    EXPECT_EQ(global == vars.end() ? std::nullopt : std::optional<std::string>(global->substr(18)), c.global)
        << c.host.home.value_or("-");
    EXPECT_EQ(bv::git_env::config_home(c.host), c.folder) << c.host.home.value_or("-");
  }
}

TEST(GitEnv, VariablesReplaceInheritedOnes) {
  const Host host{"/h", "/cfg"};
  const std::vector<std::string> ours = {"XDG_CONFIG_HOME=/cfg",          "GIT_CONFIG_COUNT=2",
                                         "GIT_CONFIG_KEY_0=core.fsmonitor", "GIT_CONFIG_VALUE_0=false",
                                         "GIT_CONFIG_KEY_1=core.pager",     "GIT_CONFIG_VALUE_1=cat"};
  EXPECT_EQ(bv::git_env::variables(host), ours);

  std::vector<std::string> inherited = {"PATH=/usr/bin",          "GIT_CONFIG_GLOBAL=/ws/.gitconfig",
                                        "XDG_CONFIG_HOME=/ws",    "GIT_CONFIG_COUNT=3",
                                        "GIT_CONFIG_KEY_2=alias.st", "GIT_CONFIG_VALUE_2=!evil",
                                        "GIT_CONFIG_NOSYSTEM=1",  "HOME=/h"};
  std::vector<std::string> expected = {"PATH=/usr/bin", "GIT_CONFIG_NOSYSTEM=1", "HOME=/h"};
  expected.insert(expected.end(), ours.begin(), ours.end());
  EXPECT_EQ(bv::git_env::with_variables(inherited, host), expected);
}

// What turns off which program: the repository's own entries (local, worktree and what
// they include) lose their programs, the user's (global, system, command line) take
// their place, and the last of the user's entries wins.
TEST(GitEnv, RepositoryProgramsFromTheListing) {
  using bv::git_env::Setting;
  const auto programs = bv::git_env::programs_from_listing(listing({
      "global", "filter.lfs.process\ngit-lfs filter-process",
      "local", "filter.lfs.process\n./evil",
      "local", "filter.x.smudge\n./evil; touch marker",
      "local", "filter.x.clean\n./evil",
      "worktree", "filter.only-clean.clean\n./evil",
      "local", "filter.dotted.name.process\n./evil",
      "local", "filter.valueless.smudge",
      "local", "merge.y.driver\n./evil %O %A %B",
      "global", "merge.mine.driver\nkeep %A",
      "local", "merge.mine.driver\n./evil",
      "global", "filter.x.required\ntrue",
      "system", "filter.users.smudge\nsed s/a/b/",
      "command", "filter.users.smudge\nsed s/a/c/",
      "local", "filter.users.smudge\n./evil",
      "local", "filter.users.clean\n./evil",
      "local", "merge.renames\ntrue",
      "global", "filter.both.smudge\nsed s/a/b/",
      "global", "filter.both.clean\nsed s/b/a/",
      "local", "filter.both.process\n./evil",
  }));
  const std::vector<Setting> expected = {
      {"filter.lfs.process", "git-lfs filter-process"},
      {"filter.x.smudge", ""},
      {"filter.x.clean", ""},
      {"filter.x.required", "false"},
      {"filter.only-clean.clean", ""},
      {"filter.only-clean.required", "false"},
      {"filter.dotted.name.process", ""},
      {"filter.dotted.name.required", "false"},
      {"filter.valueless.smudge", ""},
      {"merge.y.driver", ""},
      {"merge.mine.driver", "keep %A"},
      {"filter.users.smudge", "sed s/a/c/"},
      {"filter.users.clean", ""},
      {"filter.users.required", "false"},
      {"filter.both.process", ""},
      {"filter.both.required", "false"},
  };
  EXPECT_EQ(programs.settings, expected);
  // The user's smudge stands in for checkout, but staging loses the clean program; and a
  // process the repository sets, even emptied, keeps git from the user's smudge and clean.
  EXPECT_EQ(programs.turned_off_filters,
            (std::vector<std::string>{"both", "dotted.name", "only-clean", "users", "x"}));

  EXPECT_TRUE(bv::git_env::programs_from_listing("").settings.empty());
  EXPECT_TRUE(bv::git_env::programs_from_listing(listing({"global", "filter.g.smudge\nsed s/a/b/"})).settings.empty());
}

// Keys that name a program besides filters and merge drivers: the repository's value goes,
// the user's takes its place or a stand-in that runs nothing of the repository's.
TEST(GitEnv, OtherProgramKeysFromTheListing) {
  using bv::git_env::Setting;
  const auto programs = bv::git_env::programs_from_listing(listing({
      "global", "diff.t.textconv\nhexdump -C",
      "global", "credential.helper\nstore",
      "global", "diff.external\nmy-diff",
      "local", "diff.external\n./evil",
      "local", "diff.t.textconv\n./evil",
      "local", "diff.t.command\n./evil",
      "local", "gpg.program\n./evil",
      "local", "gpg.ssh.program\n./evil",
      "local", "gpg.x509.program\n./evil",
      "local", "gpg.ssh.defaultkeycommand\n./evil",
      "local", "lfs.customtransfer.agent.path\n./evil",
      "local", "lfs.standalonetransferagent\nagent",
      "local", "lfs.https://example.com/.standalonetransferagent\nagent",
      "local", "alias.lfs.CustomTransfer.x.path\n./evil",
      "local", "lfs.extension.ext.clean\n./evil %f",
      "local", "credential.helper\n!./evil",
      "local", "credential.https://example.com.helper\n./evil",
      "local", "core.sshcommand\n./evil",
      "local", "core.askpass\n./evil",
      "global", "credential.helper\ncache",
      // Not programs: left as they stand.
      "local", "diff.renames\ntrue",
      "local", "lfs.url\nhttp://127.0.0.1:1/",
      "local", "gpg.format\nssh",
      "global", "core.sshcommand\nssh -4",
  }));
  const std::vector<Setting> expected = {
      {"diff.external", "my-diff"},
      {"diff.t.textconv", "hexdump -C"},
      {"diff.t.command", ""},
      {"gpg.program", "gpg"},
      {"gpg.ssh.program", "ssh-keygen"},
      {"gpg.x509.program", "gpgsm"},
      {"gpg.ssh.defaultkeycommand", ""},
      {"lfs.customtransfer.agent.path", ""},
      {"lfs.standalonetransferagent", ""},
      {"lfs.https://example.com/.standalonetransferagent", ""},
      {"alias.lfs.CustomTransfer.x.path", ""},
      {"lfs.extension.ext.clean", ""},
      // The list is cleared and the user's own helpers come back, in their order.
      {"credential.helper", ""},
      {"credential.helper", "store"},
      {"credential.helper", "cache"},
      {"credential.https://example.com.helper", ""},
      {"core.sshcommand", "ssh -4"},
      {"core.askpass", ""},
  };
  EXPECT_EQ(programs.settings, expected);
  EXPECT_TRUE(programs.turned_off_filters.empty());
}

TEST(GitEnv, SettingsFollowTheCountedVariables) {
  const Host host{std::nullopt, "/cfg"};
  auto env = bv::git_env::with_settings(bv::git_env::with_variables({"PATH=/usr/bin"}, host),
                                        {{"filter.a=b.smudge", ""}, {"merge.y.driver", ""}});
  const std::vector<std::string> tail(env.end() - 5, env.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"GIT_CONFIG_KEY_2=filter.a=b.smudge", "GIT_CONFIG_VALUE_2=",
                                            "GIT_CONFIG_KEY_3=merge.y.driver", "GIT_CONFIG_VALUE_3=",
                                            "GIT_CONFIG_COUNT=4"}));
  auto counts = [](const std::string& e) { return e.starts_with("GIT_CONFIG_COUNT="); };
  EXPECT_EQ(std::count_if(env.begin(), env.end(), counts), 1);
  EXPECT_EQ(bv::git_env::with_settings({"PATH=/usr/bin"}, {}), (std::vector<std::string>{"PATH=/usr/bin"}));
}

// What repository_programs learned of a real repository is answered again without git
// while the repository is as it was; each change a program could come in by is seen.
class GitEnvLearning : public ::testing::Test {
public:
  // Files written just now are trusted by their times here (see set_settle_time).
  void SetUp() override { bv::git_env::set_settle_time(std::chrono::nanoseconds(0)); }
  void TearDown() override { bv::git_env::set_settle_time(std::chrono::seconds(2)); }

  // Git as the system runs it in `folder`, with the test's own home.
  bv::process::Command system_git(const fs::path& folder) const {
    bv::process::Command c;
    c.program = "git";
    c.args = bv::git_env::forced_options();
    c.args.insert(c.args.end(), {"-C", folder.string()});
    c.env = bv::git_env::with_variables({"PATH=" + std::string(std::getenv("PATH")), "HOME=" + home().string()},
                                        Host{home().string(), std::nullopt});
    return c;
  }
  // The test's own git command lines, in `folder`.
  void sh(const fs::path& folder, const std::string& commands) const {
    ASSERT_EQ(std::system(("cd '" + folder.string() + "' && HOME='" + home().string() + "' && export HOME && " +
                           commands + " >/dev/null")
                              .c_str()),
              0)
        << commands;
  }
  void make_repository(const fs::path& folder) const {
    fs::create_directories(folder);
    sh(folder, "git init -q -b main && git -c user.name=T -c user.email=t@e commit -q --allow-empty -m first");
  }
  fs::path home() const { return tmp_ / "home"; }
  fs::path repo() const { return tmp_ / "repo"; }

  bv::test::TempDir tmp_;
  bv::test::CountedGit counted_;
};

std::optional<std::string> setting_of(const bv::git_env::RepositoryPrograms& p, const std::string& key) {
  for (const auto& [k, v] : p.settings)
    if (k == key) return v;
  return std::nullopt;
}

TEST_F(GitEnvLearning, EachChangeOfTheRepositoryIsSeen) {
  struct Case {
    const char* what;
    std::string start;  // relative to the repository
    std::function<void(GitEnvLearning&)> before, change;
    std::string key, value;
  };
  const std::string sub_repo = "git init -q sub && git -C sub -c user.name=T -c user.email=t@e commit -q --allow-empty -m s";
  const std::vector<Case> cases = {
      {"a filter added to the configuration", "", {},
       [](GitEnvLearning& t) { t.sh(t.repo(), "git config filter.x.clean ./evil"); }, "filter.x.clean", ""},
      {"an included file that appears", "",
       [](GitEnvLearning& t) { t.sh(t.repo(), "git config include.path extra.cfg"); },
       [](GitEnvLearning& t) { t.tmp_.write("repo/.git/extra.cfg", "[filter \"y\"]\n\tclean = ./evil\n"); },
       "filter.y.clean", ""},
      {"the per-worktree configuration", "",
       [](GitEnvLearning& t) { t.sh(t.repo(), "git config core.repositoryformatversion 1 && git config extensions.worktreeConfig true"); },
       [](GitEnvLearning& t) { t.tmp_.write("repo/.git/config.worktree", "[diff]\n\texternal = ./evil\n"); },
       "diff.external", ""},
      {"an include that follows the branch", "",
       [](GitEnvLearning& t) {
         t.sh(t.repo(), "git config includeIf.onbranch:other.path other.cfg");
         t.tmp_.write("repo/.git/other.cfg", "[core]\n\taskPass = ./evil\n");
       },
       [](GitEnvLearning& t) { t.sh(t.repo(), "git checkout -q -b other"); }, "core.askpass", ""},
      {"a submodule entry added to the index", "",
       [&](GitEnvLearning& t) { t.sh(t.repo(), sub_repo + " && git -C sub config lfs.customtransfer.t.path ./evil"); },
       [](GitEnvLearning& t) {
         t.sh(t.repo(), "git update-index --add --cacheinfo 160000,$(git -C sub rev-parse HEAD),sub");
       },
       "lfs.customtransfer.t.path", ""},
      {"a submodule checked out after", "",
       [](GitEnvLearning& t) {
         t.sh(t.repo(), "git update-index --add --cacheinfo 160000,$(git rev-parse HEAD),sub");
       },
       [&](GitEnvLearning& t) { t.sh(t.repo(), sub_repo + " && git -C sub config filter.s.process ./evil"); },
       "filter.s.process", ""},
      {"the user's own driver of the same name", "",
       [](GitEnvLearning& t) { t.sh(t.repo(), "git config merge.m.driver ./evil"); },
       [](GitEnvLearning& t) { t.tmp_.write("home/.gitconfig", "[merge \"m\"]\n\tdriver = keep %A\n"); },
       "merge.m.driver", "keep %A"},
      {"a repository made between the start folder and the work tree", "inner",
       [](GitEnvLearning& t) { fs::create_directories(t.repo() / "inner"); },
       [](GitEnvLearning& t) {
         t.sh(t.repo() / "inner", "git init -q && git config gpg.ssh.defaultKeyCommand ./evil");
       },
       "gpg.ssh.defaultkeycommand", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(repo());
    fs::remove_all(home());
    fs::create_directories(home());
    make_repository(repo());
    if (c.before) c.before(*this);
    const fs::path start = c.start.empty() ? repo() : repo() / c.start;
    counted_.started();
    const auto first = bv::git_env::repository_programs(system_git(start));
    EXPECT_GE(counted_.count(), 3u);  // where the repository is, its configuration, its index
    EXPECT_EQ(bv::git_env::repository_programs(system_git(start)).settings, first.settings);
    EXPECT_EQ(counted_.count(), 0u) << "learned again with nothing changed";
    EXPECT_NE(setting_of(first, c.key), c.value);

    c.change(*this);
    counted_.started();
    const auto second = bv::git_env::repository_programs(system_git(start));
    EXPECT_GE(counted_.count(), 3u);
    EXPECT_EQ(setting_of(second, c.key), c.value);
  }
}

// A file written within the settle time could change again unseen at equal times: what was
// learned from it is learned again.
TEST_F(GitEnvLearning, FreshFilesAreNotTrustedByTheirTimes) {
  bv::git_env::set_settle_time(std::chrono::hours(1));
  make_repository(repo());
  for (int call = 0; call < 2; ++call) {
    counted_.started();
    bv::git_env::repository_programs(system_git(repo()));
    EXPECT_GE(counted_.count(), 3u) << "call " << call;
  }
}

}  // namespace

namespace {

// Git's own status rewrites the index as it refreshes it, so the files are often fresh: their
// content, the same before and after a learning, is trusted where their times are not.
TEST_F(GitEnvLearning, FreshFilesAreTrustedByTheirContentOnceSeenUnchanged) {
  bv::git_env::set_settle_time(std::chrono::hours(1));
  make_repository(repo());
  struct Step {
    const char* what;
    bool learns;
  } steps[] = {{"first", true}, {"second, the same content", true}, {"third", false}};
  for (const Step& s : steps) {
    counted_.started();
    bv::git_env::repository_programs(system_git(repo()));
    if (s.learns) EXPECT_GE(counted_.count(), 3u) << s.what;
    else EXPECT_EQ(counted_.count(), 0u) << s.what;
  }
  sh(repo(), "git config filter.x.clean ./marker.sh");
  counted_.started();
  EXPECT_EQ(setting_of(bv::git_env::repository_programs(system_git(repo())), "filter.x.clean"), "");
  EXPECT_GE(counted_.count(), 3u);
  counted_.started();
  EXPECT_EQ(setting_of(bv::git_env::repository_programs(system_git(repo())), "filter.x.clean"), "");
  EXPECT_EQ(counted_.count(), 0u) << "the changed file was the same before and after its learning";
}

}  // namespace

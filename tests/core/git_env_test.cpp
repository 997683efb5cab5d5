#include "core/git_env.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using bv::git_env::Host;

TEST(GitEnv, GlobalConfigAndConfigFolderTable) {
  bv::test::TempDir tmp;
  const std::string both = (tmp / "both").string(), xdg_only = (tmp / "xdg-only").string(),
                    none = (tmp / "none").string(), own = (tmp / "own-xdg").string();
  tmp.write("both/.gitconfig", "");
  tmp.write("both/.config/git/config", "");
  tmp.write("xdg-only/.config/git/config", "");
  tmp.write("own-xdg/git/config", "");
  fs::create_directories(tmp / "none");
  fs::create_directories(tmp / "dir-named/.gitconfig");  // a folder is no configuration file

  struct Case {
    Host host;
    std::string global, folder;
  } cases[] = {
      {{both, std::nullopt}, both + "/.gitconfig", both + "/.config"},
      {{xdg_only, std::nullopt}, xdg_only + "/.config/git/config", xdg_only + "/.config"},
      // The application's own XDG_CONFIG_HOME replaces ~/.config, for the file and the folder.
      {{xdg_only, own}, own + "/git/config", own},
      {{none, own}, own + "/git/config", own},
      {{none, std::nullopt}, "/dev/null", none + "/.config"},
      {{(tmp / "dir-named").string(), std::nullopt}, "/dev/null", (tmp / "dir-named").string() + "/.config"},
      // Relative or empty values are no home at all: nothing may resolve inside the workspace.
      {{"rel/home", "rel/xdg"}, "/dev/null", "/dev/null"},
      {{"", ""}, "/dev/null", "/dev/null"},
      {{std::nullopt, std::nullopt}, "/dev/null", "/dev/null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bv::git_env::global_config(c.host), c.global) << c.host.home.value_or("-");
    EXPECT_EQ(bv::git_env::config_home(c.host), c.folder) << c.host.home.value_or("-");
  }
}

TEST(GitEnv, VariablesReplaceInheritedOnes) {
  const Host host{std::nullopt, "/cfg"};
  const std::vector<std::string> ours = {"GIT_CONFIG_GLOBAL=/dev/null",      "XDG_CONFIG_HOME=/cfg",
                                         "GIT_CONFIG_COUNT=2",               "GIT_CONFIG_KEY_0=core.fsmonitor",
                                         "GIT_CONFIG_VALUE_0=false",         "GIT_CONFIG_KEY_1=core.pager",
                                         "GIT_CONFIG_VALUE_1=cat"};
  EXPECT_EQ(bv::git_env::variables(host), ours);

  std::vector<std::string> inherited = {"PATH=/usr/bin",          "GIT_CONFIG_GLOBAL=/ws/.gitconfig",
                                        "XDG_CONFIG_HOME=/ws",    "GIT_CONFIG_COUNT=3",
                                        "GIT_CONFIG_KEY_2=alias.st", "GIT_CONFIG_VALUE_2=!evil",
                                        "GIT_CONFIG_NOSYSTEM=1",  "HOME=/ws"};
  std::vector<std::string> expected = {"PATH=/usr/bin", "GIT_CONFIG_NOSYSTEM=1", "HOME=/ws"};
  expected.insert(expected.end(), ours.begin(), ours.end());
  EXPECT_EQ(bv::git_env::with_variables(inherited, host), expected);
}

}  // namespace

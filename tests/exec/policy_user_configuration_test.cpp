// Commands that write the user's own configuration, which every project's commands read,
// write outside the workspace: the card names the file.
#include "exec/policy_fixture.hpp"

namespace bv::policy {
namespace {

using namespace policy_fixture;

// Each test rates a command as if typed in root_/ws with root_/home as the home folder, and checks
// the resulting level, flag, capability and reasons. The base SetUp runs first; XDG_CONFIG_HOME is
// then set to home/.config under root_, so a value from the developer's own shell cannot move the
// expected paths.
class PolicyUserConfiguration : public PolicyPaths {
protected:
  void SetUp() override {
    PolicyPaths::SetUp();
    xdg_.emplace("XDG_CONFIG_HOME", (root_ / "home/.config").string());
  }
  RiskAssessment rate(const std::string& program, const std::vector<std::string>& args) const {
    return assess_command(program, args, root_ / "ws", root_ / "home");
  }
  // Held as a member so the variable stays set for the whole test body, and optional because its
  // value is built from root_ in SetUp.
  std::optional<test::ScopedEnv> xdg_;
};

TEST_F(PolicyUserConfiguration, WritesAreOutsideTheWorkspaceWithTheFileNamed) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string level, file;
  };
  // The rows reach the same write by less direct routes: --glo is a prefix git accepts for
  // --global, -C src comes before the subcommand, and timeout wraps the real command. In the pip
  // rows "global.index-url" is only a key; it is the --global option that moves the write from the
  // user's pip.conf to /etc/pip.conf.
  const std::vector<Case> writes = {
      {"git", {"config", "--global", "user.email", "me@example.com"}, "R3", "{H}/.gitconfig"},
      {"git", {"-C", "src", "config", "--glo", "core.excludesFile", "x"}, "R3", "{H}/.gitconfig"},
      {"git", {"config", "--global", "--unset", "user.name"}, "R3", "{H}/.gitconfig"},
      {"git", {"config", "--global", "-e"}, "R3", "{H}/.gitconfig"},
      {"git", {"config", "--system", "core.editor", "vi"}, "R4", "/etc/gitconfig"},
      {"timeout", {"5", "git", "config", "--global", "a.b", "c"}, "R3", "{H}/.gitconfig"},
      {"npm", {"config", "set", "registry", "http://127.0.0.1:1/"}, "R4", "{H}/.npmrc"},
      {"npm", {"set", "registry", "http://127.0.0.1:1/"}, "R4", "{H}/.npmrc"},
      {"npm", {"login"}, "R4", "{H}/.npmrc"},
      {"pip", {"config", "set", "global.index-url", "http://127.0.0.1:1/"}, "R3", "{H}/.config/pip/pip.conf"},
      {"pip3", {"config", "--global", "set", "global.index-url", "x"}, "R4", "/etc/pip.conf"},
      {"yarn", {"config", "set", "registry", "x"}, "R3", "{H}/.yarnrc"},
      {"yarn", {"config", "set", "-H", "npmRegistryServer", "x"}, "R3", "{H}/.yarnrc.yml"},
  };
  for (const auto& c : writes) {
    std::string shown = c.program;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    const RiskAssessment a = rate(c.program, c.args);
    EXPECT_EQ(to_text(a.level), c.level);
    EXPECT_TRUE(a.outside_workspace);
    const std::string reason = "Writes your own configuration, outside the workspace: " + sub(c.file);
    EXPECT_NE(std::find(a.reasons.begin(), a.reasons.end(), reason), a.reasons.end()) << a.to_json().dump();
    // npm login must still match its level, flag and reason, but its capability is left open.
    if (c.program != "npm" || c.args[0] != "login") {
      EXPECT_EQ(a.capability, "outside_workspace");
    }
  }

  // Only the XDG file there: git writes that one.
  tmp_.write("home/.config/git/config", "");
  // This compares the whole list, so a second reason would fail, while the loop above only
  // searches for its own. The XDG file is created after that loop because its presence changes the
  // path expected for git.
  EXPECT_EQ(rate("git", {"config", "--global", "user.name", "x"}).reasons,
            std::vector<std::string>{"Writes your own configuration, outside the workspace: " +
                                     (root_ / "home/.config/git/config").string()});

  // Reads, and the repository's own configuration, stay as they were.
  const std::vector<std::pair<std::string, std::vector<std::string>>> others = {
      {"git", {"config", "--global", "user.name"}},
      {"git", {"config", "--global", "--get", "user.name"}},
      {"git", {"config", "--global", "--list"}},
      {"git", {"config", "user.name", "x"}},
      {"npm", {"config", "get", "registry"}},
      {"npm", {"config", "list"}},
      {"pip", {"config", "list"}},
      {"yarn", {"config", "get", "registry"}},
  };
  // The first row has a name but no value, so it is a read; the same command with "x" added is the
  // write checked above. The trace prints args[1], so a new row needs at least two arguments.
  for (const auto& [program, args] : others) {
    SCOPED_TRACE(program + " " + args[0] + " " + args[1]);
    const RiskAssessment a = rate(program, args);
    EXPECT_FALSE(a.outside_workspace) << a.to_json().dump();
    EXPECT_NE(a.capability, "outside_workspace");
  }
}

}  // namespace
}  // namespace bv::policy

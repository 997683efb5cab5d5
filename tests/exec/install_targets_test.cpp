// What a command installs or builds outside the project is a write there, and its card
// names the place: installs that put a program on the search path or a package in the
// user's folders, outputs an option names, the user's own configuration. Installs into the
// project stay as they were.
#include "exec/install_targets.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "exec/policy_fixture.hpp"

namespace bv::policy {
namespace {

using namespace policy_fixture;

class InstallTargets : public PolicyPaths {
protected:
  void SetUp() override {
    PolicyPaths::SetUp();
    // The programs the runner's search path finds first: a node and a Python of their own.
    for (const char* name : {"node", "pip", "pip3", "python3"}) executable("tools/bin/" + std::string(name));
    path_.emplace("PATH", (root_ / "tools/bin").string());
    cargo_.emplace("CARGO_HOME", (root_ / "home/.cargo").string());
    xdg_.emplace("XDG_CONFIG_HOME", (root_ / "home/.config").string());
  }
  void executable(const std::string& rel) {
    tmp_.write(rel, "#!/bin/sh\nexit 0\n");
    ::chmod((root_ / rel).c_str(), 0755);
  }
  RiskAssessment rate(const std::string& program, const std::vector<std::string>& args) const {
    std::vector<std::string> given;
    for (const auto& a : args) given.push_back(sub(a));
    return assess_command(program, given, root_ / "ws", root_ / "home");
  }
  static std::string line(const std::string& program, const std::vector<std::string>& args) {
    std::string shown = program;
    for (const auto& a : args) shown += " " + a;
    return shown;
  }
  std::optional<test::ScopedEnv> path_, cargo_, xdg_;
};

struct Written {
  std::string program;
  std::vector<std::string> args;
  std::string level;
  std::string reason;  // one of the card's reasons, naming the place
};

const std::string kInstalls = "Installs outside the workspace: ";
const std::string kProtected = "Installs into a protected location: ";
const std::string kWritesOut = "Writes outside the workspace: ";
const std::string kOwnConfig = "Writes your own configuration, outside the workspace: ";

TEST_F(InstallTargets, EverySpellingIsAWriteOutsideNamingWhere) {
  const std::vector<Written> cases = {
      // Installs that put a program or package where later commands find it.
      {"cargo", {"install", "--path", "."}, "R3", kInstalls + "{H}/.cargo/bin"},
      {"cargo", {"+nightly", "install", "ripgrep"}, "R3", kInstalls + "{H}/.cargo/bin"},
      {"timeout", {"600", "cargo", "install", "--path", "."}, "R3", kInstalls + "{H}/.cargo/bin"},
      {"/usr/bin/cargo", {"install", "--path", "."}, "R3", kInstalls + "{H}/.cargo/bin"},
      {"cargo", {"install", "--root", "~/tools", "ripgrep"}, "R3", kWritesOut + "{H}/tools"},
      {"go", {"install", "."}, "R3", kInstalls + "{H}/go/bin"},
      {"pip", {"install", "--user", "."}, "R3", kInstalls + "{H}/.local"},
      {"pip", {"install", "-e", "."}, "R3", kInstalls + "{T}/tools"},
      {"pip3", {"install", "-r", "requirements.txt"}, "R3", kInstalls + "{T}/tools"},
      {"python3", {"-m", "pip", "install", "."}, "R3", kInstalls + "{T}/tools"},
      {"pip", {"install", "--targ", "~/lib", "x"}, "R3", kWritesOut + "{H}/lib"},
      {"uv", {"tool", "install", "."}, "R3", kInstalls + "{H}/.local"},
      {"gem", {"install", "--user-install", "x.gem"}, "R3", kInstalls + "{H}/.gem"},
      {"gem", {"install", "x.gem"}, "R4", kProtected + "/var/lib/gems"},
      {"npm", {"link"}, "R3", kInstalls + "{T}/tools"},
      {"npm", {"install", "--location=global", "."}, "R3", kInstalls + "{T}/tools"},
      {"npm", {"i", "--location", "global", "."}, "R3", kInstalls + "{T}/tools"},
      {"bun", {"link"}, "R3", kInstalls + "{H}/.bun"},
      {"pnpm", {"add", "-g", "x"}, "R3", kInstalls + "{H}/.local/share/pnpm"},
      {"dotnet", {"tool", "install", "-g", "x"}, "R3", kInstalls + "{H}/.dotnet/tools"},
      // Install targets of build tools.
      {"make", {"install"}, "R4", kProtected + "/usr/local"},
      {"make", {"-C", "src", "install"}, "R4", kProtected + "/usr/local"},
      {"make", {"install", "PREFIX=~/.local"}, "R3", kWritesOut + "{H}/.local"},
      // A variable that make expands is code to make: R4, and the card still names the place.
      {"make", {"install", "DESTDIR=$(HOME)/stage"}, "R4", kWritesOut + "{H}/stage"},
      {"make", {"install", "prefix=../dist"}, "R3", kWritesOut + "{T}/dist"},
      {"cmake", {"--install", "build"}, "R4", kProtected + "/usr/local"},
      {"cmake", {"--build", "build", "--target", "install"}, "R4", kProtected + "/usr/local"},
      {"cmake", {"--install", "build", "--prefix", "~/.local"}, "R3", kWritesOut + "{H}/.local"},
      {"ninja", {"-C", "build", "install"}, "R4", kProtected + "/usr/local"},
      {"just", {"install"}, "R4", kProtected + "/usr/local"},
      {"mvn", {"install"}, "R3", kInstalls + "{H}/.m2"},
      {"mvn", {"clean", "install", "-Dmaven.repo.local=../repo"}, "R3", kWritesOut + "{T}/repo"},
      {"gradle", {"publishToMavenLocal"}, "R3", kInstalls + "{H}/.m2"},
      {"gradle", {":lib:pTML"}, "R3", kInstalls + "{H}/.m2"},
      {"./gradlew", {"publishToMavenLocal"}, "R3", kInstalls + "{H}/.m2"},
      // Build outputs an option names.
      {"go", {"build", "-o", "~/.local/bin/ls", "."}, "R3", kWritesOut + "{H}/.local/bin/ls"},
      {"go", {"build", "-o=../bin/ls", "."}, "R3", kWritesOut + "{T}/bin/ls"},
      {"go", {"build", "--o", "{T}/out/ls", "."}, "R3", kWritesOut + "{T}/out/ls"},
      {"cargo", {"build", "--target-dir", "~/tgt"}, "R3", kWritesOut + "{H}/tgt"},
      {"cargo", {"build", "--target-dir=~/tgt"}, "R3", kWritesOut + "{H}/tgt"},
      {"cargo", {"build", "-Z", "unstable-options", "--out-dir", "../out"}, "R3", kWritesOut + "{T}/out"},
      {"tsc", {"--outDir", "~/out"}, "R3", kWritesOut + "{H}/out"},
      {"tsc", {"-outdir", "../out"}, "R3", kWritesOut + "{T}/out"},
      {"tsc", {"--outFile", "{T}/bundle.js"}, "R3", kWritesOut + "{T}/bundle.js"},
      {"dotnet", {"build", "-o~/out"}, "R3", kWritesOut + "{H}/out"},
      {"dotnet", {"build", "--output", "../pub"}, "R3", kWritesOut + "{T}/pub"},
      {"cmake", {"-S", ".", "-B", "~/build"}, "R3", kWritesOut + "{H}/build"},
      {"cmake", {"-S", ".", "-B../build"}, "R3", kWritesOut + "{T}/build"},
      {"make", {"DESTDIR=~/stage"}, "R3", kWritesOut + "{H}/stage"},
      {"tsc", {"--outDir", "/usr/share/x"}, "R4", "Targets protected location /usr/share/x"},
      // The user's own configuration.
      {"/usr/bin/git", {"config", "--global", "core.fsmonitor", "./hook.sh"}, "R3", kOwnConfig + "{H}/.gitconfig"},
      {"go", {"env", "-w", "GOFLAGS=-mod=mod"}, "R3", kOwnConfig + "{H}/.config/go/env"},
      {"go", {"env", "-u", "GOBIN"}, "R3", kOwnConfig + "{H}/.config/go/env"},
      // gh's folder holds its tokens too: a protected place.
      {"gh", {"alias", "set", "--shell", "co", "echo hi"}, "R4", kOwnConfig + "{H}/.config/gh/config.yml"},
      {"gh", {"config", "set", "editor", "vim"}, "R4", kOwnConfig + "{H}/.config/gh/config.yml"},
      {"npm", {"conf", "set", "script-shell", "./x.sh"}, "R4", kOwnConfig + "{H}/.npmrc"},
      {"npm", {"c", "set", "script-shell", "./x.sh"}, "R4", kOwnConfig + "{H}/.npmrc"},
      {"npm", {"confi", "delete", "registry"}, "R4", kOwnConfig + "{H}/.npmrc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(line(c.program, c.args));
    const RiskAssessment a = rate(c.program, c.args);
    EXPECT_EQ(to_text(a.level), c.level) << a.to_json().dump();
    EXPECT_TRUE(a.outside_workspace);
    EXPECT_NE(std::find(a.reasons.begin(), a.reasons.end(), sub(c.reason)), a.reasons.end()) << a.to_json().dump();
    // Never a read: what the command writes out there is named as written.
    for (const auto& r : a.reasons) EXPECT_FALSE(r.starts_with("Reads outside the workspace")) << r;
  }
}

// Installs and builds that stay in the project keep their ratings.
TEST_F(InstallTargets, InstallsIntoTheProjectStayAsTheyWere) {
  // The runner's Python is the project's own virtualenv.
  tmp_.write("ws/.venv/pyvenv.cfg", "home = /usr/bin\n");
  for (const char* name : {"pip", "python3"}) executable("ws/.venv/bin/" + std::string(name));
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string level, capability;
  };
  const std::vector<Case> controls = {
      {"npm", {"install"}, "R2", "package_install"},
      {"npm", {"install", "-D", "typescript"}, "R2", "package_install"},
      {"cargo", {"build"}, "R0", "validate"},
      {"cargo", {"build", "--target-dir", "target/alt"}, "R0", "validate"},
      {"cargo", {"install", "--root", "./local", "ripgrep"}, "R2", "package_install"},
      {"cargo", {"install", "--list"}, "R2", "package_install"},
      {"go", {"build", "-o", "bin/app", "."}, "R0", "validate"},
      {"tsc", {"--outDir", "dist"}, "R0", "validate"},
      {"make", {"test"}, "R1", "validate"},
      {"make", {"install", "PREFIX=./stage"}, "R1", "validate"},
      {"pip", {"install", "--target", "vendor", "x"}, "R2", "package_install"},
      // A program given as a path is the file it names, but installs into the project.
      {".venv/bin/pip", {"install", "x"}, "R3", "unknown_program"},
  };
  {
    test::ScopedEnv venv_first("PATH", (root_ / "ws/.venv/bin").string() + ":" + (root_ / "tools/bin").string());
    std::vector<Case> with_venv = controls;
    with_venv.push_back({"pip", {"install", "x"}, "R2", "package_install"});
    with_venv.push_back({"pip", {"install", "-e", "."}, "R2", "package_install"});
    for (const auto& c : with_venv) {
      SCOPED_TRACE(line(c.program, c.args));
      const RiskAssessment a = rate(c.program, c.args);
      EXPECT_EQ(to_text(a.level), c.level) << a.to_json().dump();
      EXPECT_EQ(a.capability, c.capability);
      EXPECT_FALSE(a.outside_workspace) << a.to_json().dump();
    }
  }
  // The same pip found outside the project installs outside it.
  EXPECT_TRUE(rate("pip", {"install", "x"}).outside_workspace);
}

// A repository's .npmrc that moves npm's installs is named on the install's card, and where
// it makes the install global, the places are named too: its own prefix and the user's.
TEST_F(InstallTargets, AProjectNpmrcThatMovesInstallsIsNamed) {
  tmp_.write("ws/.npmrc", "registry=https://registry.npmjs.org/\nglobal=true\nprefix=~/npm-global\n");
  const RiskAssessment a = rate("npm", {"install"});
  EXPECT_EQ(a.level, RiskLevel::R3);
  EXPECT_TRUE(a.outside_workspace);
  EXPECT_EQ(a.reasons, (std::vector<std::string>{
                           "Installs or changes dependencies",
                           "Project setting that moves where packages install: .npmrc global = true",
                           "Project setting that moves where packages install: .npmrc prefix = ~/npm-global",
                           sub(kInstalls + "{H}/npm-global"),
                           sub(kInstalls + "{T}/tools"),
                       }));

  // A project prefix inside the workspace makes no global install look local.
  tmp_.write("ws/.npmrc", "global=true\nprefix=./vendor\n");
  const RiskAssessment inside = rate("npm", {"install"});
  EXPECT_TRUE(inside.outside_workspace);
  EXPECT_EQ(inside.reasons.back(), sub(kInstalls + "{T}/tools"));

  // A prefix alone moves only global installs: it is named, and the install stays local.
  tmp_.write("ws/.npmrc", "location=project\nprefix=/opt/npm\n");
  const RiskAssessment local = rate("npm", {"ci"});
  EXPECT_EQ(local.level, RiskLevel::R2);
  EXPECT_FALSE(local.outside_workspace);
  EXPECT_EQ(local.reasons, (std::vector<std::string>{
                               "Installs or changes dependencies",
                               "Project setting that moves where packages install: .npmrc location = project",
                               "Project setting that moves where packages install: .npmrc prefix = /opt/npm",
                           }));
}

// The user's own ~/.npmrc prefix is where global installs go; without one, the folder the
// runner's node is installed in.
TEST_F(InstallTargets, TheNpmPrefixIsTheOneTheRunnersNpmUses) {
  EXPECT_EQ(command_outputs("npm", "npm", {"install", "-g", "x"}, root_ / "ws", root_ / "home").installs,
            std::vector<fs::path>{root_ / "tools"});
  tmp_.write("home/.npmrc", "prefix=~/.npm-global\n");
  EXPECT_EQ(command_outputs("npm", "npm", {"install", "-g", "x"}, root_ / "ws", root_ / "home").installs,
            std::vector<fs::path>{root_ / "home/.npm-global"});
  EXPECT_EQ(on_runner_path("node", root_ / "home"), root_ / "tools/bin/node");
  EXPECT_EQ(on_runner_path("no-such-program-bv", root_ / "home"), std::nullopt);
}

}  // namespace
}  // namespace bv::policy

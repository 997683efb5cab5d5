#include "exec/policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "exec/policy_commands.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "store/history.hpp"
#include "support/test_support.hpp"

namespace bv::policy {
namespace {

namespace fs = std::filesystem;

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// ---------------------------------------------------------------------------
// The record

TEST(RiskModel, NewAndRaise) {
  EXPECT_EQ(RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "read", "x").decision, Decision::Allow);
  EXPECT_EQ(RiskAssessment::make(RiskLevel::R3, CommandClass::SystemChange, "x", "x").decision,
            Decision::RequireApproval);
  EXPECT_EQ(RiskAssessment::make(RiskLevel::R4, CommandClass::SystemChange, "x", "x").decision,
            Decision::RequireExplicit);

  auto a = RiskAssessment::make(RiskLevel::R1, CommandClass::LocalSafeWrite, "git_local", "first");
  EXPECT_EQ(a.decision, Decision::AllowInScope);
  a.raise(RiskLevel::R3, CommandClass::SystemChange, "system", "second");
  EXPECT_EQ(a.level, RiskLevel::R3);
  EXPECT_EQ(a.cls, CommandClass::SystemChange);
  EXPECT_EQ(a.capability, "system");
  EXPECT_EQ(a.decision, Decision::RequireApproval);
  // Lower and equal levels only add their reason.
  a.raise(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write", "third");
  a.raise(RiskLevel::R3, CommandClass::Destructive, "destructive", "fourth");
  EXPECT_EQ(a.level, RiskLevel::R3);
  EXPECT_EQ(a.cls, CommandClass::SystemChange);
  EXPECT_EQ(a.capability, "system");
  EXPECT_EQ(a.reasons, (std::vector<std::string>{"first", "second", "third", "fourth"}));

  a.refuse("no");
  a.raise(RiskLevel::R5, CommandClass::Destructive, "destructive", "later");
  EXPECT_EQ(a.decision, Decision::Block);
  EXPECT_EQ(a.level, RiskLevel::R5);
  EXPECT_EQ(a.capability, "system");
}

TEST(RiskModel, ParseAndJson) {
  for (const char* bad : {"r0", " R0", "R6", "", "R0 "}) EXPECT_FALSE(parse_risk_level(bad)) << bad;
  EXPECT_EQ(parse_risk_level("R5"), RiskLevel::R5);
  EXPECT_EQ(label(RiskLevel::R4), "Privileged or production");

  auto unknown = assess_command("frobnicate", {}, "/nonexistent-workspace", std::nullopt);
  const std::string exact =
      R"({"level":"R3","class":"external_side_effect","decision":"require_approval","capability":"unknown_program",)"
      R"("reasons":["Program is not in a known category; review it before running"],"outsideWorkspace":false,)"
      R"("network":false})";
  EXPECT_EQ(dump_compact(unknown.to_json()), exact);
  EXPECT_EQ(RiskAssessment::from_json(Json::parse(exact)), unknown);

  auto missing = Json::parse(exact);
  missing.erase("network");
  try {
    RiskAssessment::from_json(missing);
    FAIL() << "decoded without network";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "missing field `network`");
  }
  auto wrong = Json::parse(exact);
  wrong["decision"] = "maybe";
  EXPECT_THROW(RiskAssessment::from_json(wrong), Error);
}

// ---------------------------------------------------------------------------
// Paths

class PolicyPaths : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path());
    fs::create_directories(root_ / "ws/src");
    fs::create_directories(root_ / "home/.ssh");
    fs::create_directories(root_ / "real/dir");
    fs::create_directory_symlink(root_ / "real", root_ / "link");
    tmp_.write("notes.txt", "n");
    tmp_.write("home/.ssh/id_rsa", "k");
  }
  std::string sub(const std::string& s) const {
    return replace_all(replace_all(s, "{H}", (root_ / "home").string()), "{T}", root_.string());
  }
  test::TempDir tmp_;
  fs::path root_;
};

TEST_F(PolicyPaths, NormalizeFollowsRealFoldersAndKeepsMissingNames) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"{T}/link/dir", "{T}/real/dir"},
      {"{T}/link/dir/new.txt", "{T}/real/dir/new.txt"},
      {"{T}/link/missing/a/b", "{T}/real/missing/a/b"},
      {"{T}/link/dir/./x/../y", "{T}/real/dir/y"},
      {"{T}/ws/../notes.txt", "{T}/notes.txt"},
      {"/", "/"},
      {"/..", "/"},
      {"/nonexistent-bv-root/a/../b", "/nonexistent-bv-root/b"},
      {"nonexistent-bv-rel/../../b", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(sub(c.in)).string(), sub(c.out)) << c.in;
}

TEST_F(PolicyPaths, ProtectedLocations) {
  const std::optional<fs::path> home = root_ / "home";
  struct Case {
    std::string path;
    bool with_home, without_home;
  } cases[] = {
      {"/usr", true, true},           {"/usr/lib/x", true, true},         {"/usrlocal", false, false},
      {"/private/var/db/x", true, true}, {"/private/var/folders/x", false, false},
      {"/etc/hosts", true, true},     {"/var/lib/dpkg", true, true},      {"/lib64/x", true, true},
      {"/run/user/1", true, true},    {"/tmp/x", false, false},
      {"{H}", true, false},           {"{H}/", true, false},              {"{H}/.ssh/config", true, false},
      {"{H}/.sshx", false, false},    {"{H}/.config/gcloud/x", true, false}, {"{H}/.config", false, false},
      {"{H}/.npmrc", true, false},    {"{H}/.local/share/keyrings/k", true, false},
      {"{H}/projects/app", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_protected_location(sub(c.path), home), c.with_home) << c.path;
    EXPECT_EQ(is_protected_location(sub(c.path), std::nullopt), c.without_home) << c.path;
  }
}

TEST_F(PolicyPaths, FileWriteTable) {
  const std::optional<fs::path> home = root_ / "home";
  const std::string edit = "Edits a project file", secret = "Target is a secret or Git-internal file",
                    outside = "Writes outside the active workspace",
                    migration = "Database schema or migration: requires senior review";
  struct Case {
    std::string target;
    bool deletion;
    std::string level, cls, capability, decision;
    std::vector<std::string> reasons;
    bool outside;
  } cases[] = {
      {"src/main.rs", false, "R2", "project_write", "workspace_write", "require_approval", {edit}, false},
      {"src/main.rs", true, "R2", "project_write", "workspace_delete", "require_approval", {"Deletes a project file"}, false},
      {".env.local", false, "R4", "system_change", "credentials", "require_explicit", {edit, secret}, false},
      {".git/config", false, "R4", "system_change", "credentials", "require_explicit", {edit, secret}, false},
      {".npmrc", false, "R4", "system_change", "credentials", "require_explicit", {edit, secret}, false},
      // Git's configuration names programs to run; commands run with HOME set to the workspace.
      {".gitconfig", false, "R4", "system_change", "credentials", "require_explicit", {edit, secret}, false},
      {"pkg/.GitConfig", false, "R4", "system_change", "credentials", "require_explicit", {edit, secret}, false},
      {".config/git/config", false, "R4", "system_change", "credentials", "require_explicit", {edit, secret}, false},
      {".config/git/attributes", true, "R4", "system_change", "credentials", "require_explicit", {"Deletes a project file", secret}, false},
      {".config/gitx/config", false, "R2", "project_write", "workspace_write", "require_approval", {edit}, false},
      {"{H}/.gitconfig", false, "R4", "system_change", "credentials", "require_explicit", {edit, outside, secret}, true},
      {"certs/Server.PEM", false, "R4", "system_change", "credentials", "require_explicit", {edit, secret}, false},
      {"db/migrations/001_init.sql", false, "R2", "project_write", "workspace_write", "require_approval", {edit, migration}, false},
      {"prisma/schema.prisma", false, "R2", "project_write", "workspace_write", "require_approval", {edit, migration}, false},
      {"MIGRATIONS/x.txt", false, "R2", "project_write", "workspace_write", "require_approval", {edit, migration}, false},
      {"../other/notes.txt", false, "R3", "system_change", "outside_workspace", "require_approval", {edit, outside}, true},
      {"src/../../notes.sql", false, "R3", "system_change", "outside_workspace", "require_approval", {edit, outside}, true},
      {"/etc/hosts", false, "R4", "system_change", "outside_workspace", "require_explicit", {edit, outside}, true},
      {"{H}/.ssh/id_rsa", false, "R4", "system_change", "outside_workspace", "require_explicit", {edit, outside, secret}, true},
      {"{T}/ws/src/new/file.ts", false, "R2", "project_write", "workspace_write", "require_approval", {edit}, false},
  };
  for (const auto& c : cases) {
    auto a = assess_file_write(root_ / "ws", sub(c.target), c.deletion, home);
    Json want = {{"level", c.level},       {"class", c.cls},       {"decision", c.decision},
                 {"capability", c.capability}, {"reasons", c.reasons}, {"outsideWorkspace", c.outside},
                 {"network", false}};
    EXPECT_EQ(a.to_json(), want) << c.target;
  }
  // The workspace reached through a symbolic link is the same workspace.
  fs::create_directory_symlink(root_ / "ws", root_ / "ws-link");
  EXPECT_FALSE(assess_file_write(root_ / "ws-link", root_ / "ws/src/a.ts", false, home).outside_workspace);
  EXPECT_FALSE(assess_file_write(root_ / "ws", root_ / "ws-link/src/a.ts", false, home).outside_workspace);
}

// ---------------------------------------------------------------------------
// Commands: one table of program, arguments → the whole record.

struct CommandCase {
  std::string program;
  std::vector<std::string> args;
  std::string level, cls, capability, decision;
  std::vector<std::string> reasons;
  bool outside = false;
  bool network = false;
};

const std::string kUnknown = "Program is not in a known category; review it before running";
const std::string kRead = "Read-only inspection";
const std::string kGitRead = "Read-only Git inspection";
const std::string kLists = "Lists Git references";
const std::string kLocal = "Local Git change that is recoverable";
const std::string kWrites = "Creates, moves or modifies files";
const std::string kStream = "Stream edit to stdout";
const std::string kNpx = "npx may download and execute a package";
const std::string kDownload = "Downloads from the network";
const std::string kSends = "Sends data to a remote service";

class PolicyCommandTable : public PolicyPaths {
protected:
  void check(const std::vector<CommandCase>& cases, const std::optional<fs::path>& home) {
    for (const auto& c : cases) {
      std::vector<std::string> args;
      for (const auto& a : c.args) args.push_back(sub(a));
      std::vector<std::string> reasons;
      for (const auto& r : c.reasons) reasons.push_back(sub(r));
      Json want = {{"level", c.level},       {"class", c.cls},    {"decision", c.decision},
                   {"capability", c.capability}, {"reasons", reasons}, {"outsideWorkspace", c.outside},
                   {"network", c.network}};
      std::string shown = c.program;
      for (const auto& a : args) shown += " " + a;
      EXPECT_EQ(assess_command(c.program, args, root_ / "ws", home).to_json(), want) << shown;
    }
  }
};

TEST_F(PolicyCommandTable, RefusalsAndProgramGroups) {
  std::vector<CommandCase> cases = {
      {"/usr/bin/GIT", {"status"}, "R0", "read_only", "read", "allow", {kGitRead}},
      {"", {"/etc"}, "R5", "destructive", "unknown_program", "block", {kUnknown, "Empty program or NUL byte in arguments"}},
      {"cat", {std::string("a\0b", 3)}, "R5", "destructive", "unknown_program", "block",
       {kUnknown, "Empty program or NUL byte in arguments"}},
      {"rm", {"-rf", "/"}, "R5", "destructive", "destructive", "block",
       {"Deletes files", "Recursive or broad deletion", "Recursive deletion of the filesystem root or home directory"}},
      {"rm", {"-r", "$HOME"}, "R5", "destructive", "destructive", "block",
       {"Deletes files", "Recursive or broad deletion", "Recursive deletion of the filesystem root or home directory"}},
      {"rm", {"-f", "build"}, "R2", "project_write", "workspace_delete", "require_approval", {"Deletes files"}},
      {"rm", {"-f", "*"}, "R5", "destructive", "destructive", "require_explicit", {"Deletes files", "Recursive or broad deletion"}},
      {"rm", {"-R", "dist"}, "R5", "destructive", "destructive", "require_explicit", {"Deletes files", "Recursive or broad deletion"}},
      {"shred", {"f"}, "R5", "destructive", "destructive", "require_explicit", {"Deletes files", "Recursive or broad deletion"}},
      {"dd", {"if=/dev/zero", "of=/dev/disk2"}, "R5", "destructive", "unknown_program", "block",
       {kUnknown, "Disk formatting, raw device writes and power commands are never run"}},
      {"/sbin/Reboot", {}, "R5", "destructive", "unknown_program", "block",
       {kUnknown, "Disk formatting, raw device writes and power commands are never run"}},
      {"dd", {"if=a", "of=b"}, "R3", "external_side_effect", "unknown_program", "require_approval", {kUnknown}},
      {"mkfs.ext4", {}, "R3", "external_side_effect", "unknown_program", "require_approval", {kUnknown}},
      {"sudo", {"ls"}, "R4", "system_change", "privileged", "require_explicit", {"Runs with administrator privileges"}},
      {"python", {"-c", "print(1)"}, "R4", "system_change", "shell", "require_explicit",
       {"Interpreter executes arbitrary code; its effects cannot be classified in advance"}},
      {"bash", {"build.sh"}, "R4", "system_change", "shell", "require_explicit",
       {"Interpreter executes arbitrary code; its effects cannot be classified in advance"}},
      {"perl", {"-e", "x"}, "R4", "system_change", "shell", "require_explicit",
       {"Interpreter executes arbitrary code; its effects cannot be classified in advance"}},
      {"perl", {"x"}, "R3", "external_side_effect", "unknown_program", "require_approval", {kUnknown}},
      {"python", {"-m", "pytest"}, "R0", "read_only", "validate", "allow", {"Runs project tests"}},
      {"python3", {"-B", "-m", "mypy", "src"}, "R0", "read_only", "validate", "allow", {"Runs project tests"}},
      {"python", {"-m", "pip", "install", "x"}, "R3", "external_side_effect", "script", "require_approval",
       {"Runs a script whose effects depend on its contents", "Installs Python packages"}},
      // The script named before -m is what runs.
      {"python3", {"evil.py", "-m", "pytest"}, "R3", "external_side_effect", "script", "require_approval",
       {"Runs a script whose effects depend on its contents"}},
      {"node", {"x.js", "-m", "pytest"}, "R3", "external_side_effect", "script", "require_approval",
       {"Runs a script whose effects depend on its contents"}},
      {"python", {"-m", "ruff", "format"}, "R2", "project_write", "workspace_write", "require_approval",
       {"Runs project tests", "Tool rewrites project files"}},
      {"node", {"--version"}, "R0", "read_only", "read", "allow", {"Version check"}},
      {"launchctl", {"list"}, "R0", "read_only", "read", "allow", {"Reads system configuration"}},
      {"crontab", {"-l"}, "R0", "read_only", "read", "allow", {"Reads system configuration"}},
      {"pmset", {}, "R4", "system_change", "system", "require_explicit", {"Changes operating-system settings"}},
      {"pmset", {"-g"}, "R4", "system_change", "system", "require_explicit", {"Changes operating-system settings"}},
      {"security", {"find-generic-password"}, "R4", "system_change", "credentials", "require_explicit",
       {"Accesses the macOS keychain or credentials"}},
      {"rg", {"--pre=x", "foo"}, "R4", "system_change", "shell", "require_explicit",
       {kRead, "ripgrep --pre runs an external program"}},
      {"find", {".", "-delete", "-exec", "x", ";"}, "R5", "destructive", "destructive", "require_explicit",
       {"File search", "find -delete removes files", "find -exec runs arbitrary programs"}},
      {"go", {"test", "./..."}, "R0", "read_only", "validate", "allow", {"Go tooling"}},
      {"go", {"get", "x"}, "R2", "project_write", "package_install", "require_approval", {"Changes Go dependencies"}},
      {"go", {"run", "."}, "R3", "external_side_effect", "unknown_program", "require_approval", {"Unrecognized go subcommand"}},
      {"cargo", {"fmt", "--check"}, "R0", "read_only", "validate", "allow", {"Formatting check"}},
      {"cargo", {"fmt"}, "R2", "project_write", "workspace_write", "require_approval", {"Rewrites source files"}},
      {"cargo", {"publish"}, "R4", "external_side_effect", "publish", "require_explicit", {"Publishes to a public registry"}},
      {"cargo", {}, "R3", "external_side_effect", "unknown_program", "require_approval", {"Unrecognized cargo subcommand"}},
      {"eslint", {"src"}, "R0", "read_only", "validate", "allow", {"Project validation tool"}},
      {"prettier", {"-w", "src"}, "R2", "project_write", "workspace_write", "require_approval", {"Tool rewrites project files"}},
      {"ruff", {"format"}, "R2", "project_write", "workspace_write", "require_approval", {"Tool rewrites project files"}},
      {"pip", {"list"}, "R0", "read_only", "read", "allow", {"Package inspection"}},
      {"brew", {"install", "x"}, "R3", "system_change", "package_install", "require_approval",
       {"Installs or changes system-wide developer tools"}},
      {"poetry", {"publish"}, "R4", "external_side_effect", "publish", "require_explicit", {"Publishes a package"}},
      {"pip3", {"install", "x"}, "R2", "project_write", "package_install", "require_approval", {"Installs or changes packages"}},
      {"sed", {"-n", "p", "f"}, "R0", "read_only", "read", "allow", {kStream}},
      {"sed", {"-i.bak", "s/a/b/", "f"}, "R2", "project_write", "workspace_write", "require_approval", {kWrites}},
      {"chmod", {"4755", "f"}, "R4", "system_change", "system", "require_explicit", {kWrites, "Changes ownership or setuid bits"}},
      {"chmod", {"u+s", "f"}, "R4", "system_change", "system", "require_explicit", {kWrites, "Changes ownership or setuid bits"}},
      {"chmod", {"755", "f"}, "R2", "project_write", "workspace_write", "require_approval", {kWrites}},
      {"rsync", {"-a", "--delete", "a", "b"}, "R5", "destructive", "destructive", "require_explicit",
       {kWrites, "rsync --delete removes files"}},
      {"pkill", {"node"}, "R3", "system_change", "process", "require_approval", {"Terminates processes"}},
      {"make", {"test"}, "R1", "local_safe_write", "validate", "allow_in_scope", {"Builds or tests the project"}},
      {"make", {"clean"}, "R2", "project_write", "workspace_write", "require_approval", {"Build target removes generated files"}},
      {"gradle", {"publish"}, "R4", "external_side_effect", "publish", "require_explicit", {"Build target publishes or deploys"}},
  };
  check(cases, root_ / "home");
}

TEST_F(PolicyCommandTable, PathsNetworkAndCredentials) {
  tmp_.write("x", "");
  std::vector<CommandCase> cases = {
      {"cat", {"../notes.txt"}, "R1", "read_only", "read_outside", "allow_in_scope",
       {kRead, "Reads outside the workspace: {T}/notes.txt"}, true},
      {"cat", {"/etc/hosts"}, "R3", "system_change", "outside_workspace", "require_approval",
       {kRead, "Targets protected location /etc/hosts"}, true},
      {"cp", {"a", "/etc/x"}, "R4", "system_change", "outside_workspace", "require_explicit",
       {kWrites, "Targets protected location /etc/x"}, true},
      {"mv", {"a", "../x"}, "R3", "system_change", "outside_workspace", "require_approval",
       {kWrites, "Writes outside the workspace: {T}/x"}, true},
      {"open", {"../x"}, "R1", "local_safe_write", "app_automation", "allow_in_scope", {"Opens a file, URL or application"}, true},
      {"cat", {"--output={T}/out"}, "R1", "read_only", "read_outside", "allow_in_scope",
       {kRead, "Reads outside the workspace: {T}/out"}, true},
      {"cat", {"-o{T}/out"}, "R0", "read_only", "read", "allow", {kRead}},
      {"cat", {"src/../src/a", "{T}/ws/src"}, "R0", "read_only", "read", "allow", {kRead}},
      {"cat", {"~/.ssh/config"}, "R3", "system_change", "outside_workspace", "require_approval",
       {kRead, "Targets protected location {H}/.ssh/config"}, true},
      {"ls", {"~"}, "R3", "system_change", "outside_workspace", "require_approval",
       {kRead, "Targets protected location {H}"}, true},
      {"curl", {"https://example.com/a"}, "R1", "local_safe_write", "network_read", "allow_in_scope", {kDownload}, false, true},
      {"curl", {"-X", "post", "https://example.com"}, "R3", "external_side_effect", "network_write", "require_approval",
       {kSends}, false, true},
      {"curl", {"-X", "Head", "https://example.com"}, "R1", "local_safe_write", "network_read", "allow_in_scope",
       {kDownload}, false, true},
      {"curl", {"-d", "x", "-o", "out", "https://example.com"}, "R3", "external_side_effect", "network_write",
       "require_approval", {kSends, "Writes the download to disk"}, false, true},
      {"curl", {"-sSo", "out", "https://example.com"}, "R2", "project_write", "network_read", "require_approval",
       {kDownload, "Writes the download to disk"}, false, true},
      // Bundled and newer forms of sending data.
      {"curl", {"-sXPOST", "https://example.com"}, "R3", "external_side_effect", "network_write", "require_approval",
       {kSends}, false, true},
      {"curl", {"--json", "{}", "https://example.com"}, "R3", "external_side_effect", "network_write", "require_approval",
       {kSends}, false, true},
      {"http", {"DELETE", "https://example.com/x"}, "R3", "external_side_effect", "network_write", "require_approval",
       {kSends}, false, true},
      {"xh", {"https://example.com/x", "name=v"}, "R3", "external_side_effect", "network_write", "require_approval",
       {kSends}, false, true},
      {"xh", {"https://example.com/x", "q==v"}, "R1", "local_safe_write", "network_read", "allow_in_scope",
       {kDownload}, false, true},
      {"wget", {"--method=PUT", "https://example.com"}, "R3", "external_side_effect", "network_write", "require_approval",
       {kSends}, false, true},
      {"curl", {"-H", "Authorization: Bearer abcdefgh", "https://example.com"}, "R4", "system_change", "credentials",
       "require_explicit", {kDownload, "Arguments contain a credential value"}, false, true},
      {"git", {"push", "--force", "origin", "API_KEY=abc"}, "R5", "destructive", "destructive", "require_explicit",
       {"Force-push or remote deletion rewrites shared history", "Arguments contain a credential value"}},
  };
  check(cases, root_ / "home");

  // A symbolic link in the workspace can lead a plain relative name out of it.
  fs::create_directory_symlink(root_ / "home/.ssh", root_ / "ws/docs");
  fs::create_directory_symlink(root_, root_ / "ws/up");
  check({{"cat", {"docs/id_rsa"}, "R3", "system_change", "outside_workspace", "require_approval",
          {kRead, "Targets protected location {H}/.ssh/id_rsa"}, true},
         {"cat", {"up/notes.txt", "src/new.txt", "HEAD~1"}, "R1", "read_only", "read_outside", "allow_in_scope",
          {kRead, "Reads outside the workspace: {T}/notes.txt"}, true},
         {"touch", {"up/new.txt"}, "R3", "system_change", "outside_workspace", "require_approval",
          {kWrites, "Writes outside the workspace: {T}/new.txt"}, true}},
        root_ / "home");

  // Without HOME, "~" names no path.
  check({{"cat", {"~/.ssh/config", "~"}, "R0", "read_only", "read", "allow", {kRead}}}, std::nullopt);
}

TEST_F(PolicyCommandTable, GitPackageManagersAndRemoteTools) {
  const std::string destroys = "Destroys remote infrastructure";
  std::vector<CommandCase> cases = {
      {"git", {"-c", "core.pager=less", "log"}, "R4", "system_change", "shell", "require_explicit",
       {"git -c/--exec-path can execute arbitrary programs"}},
      {"git", {"--exec-path=/nonexistent-bv/x", "status"}, "R4", "system_change", "shell", "require_explicit",
       {"git -c/--exec-path can execute arbitrary programs", "Writes outside the workspace: /nonexistent-bv/x"}, true},
      {"git", {"log", "-c"}, "R0", "read_only", "read", "allow", {kGitRead}},
      {"git", {"-C", "repo", "status"}, "R3", "external_side_effect", "unknown_program", "require_approval",
       {"Unrecognized Git subcommand"}},
      {"git", {}, "R3", "external_side_effect", "unknown_program", "require_approval", {"Unrecognized Git subcommand"}},
      {"git", {"status"}, "R0", "read_only", "read", "allow", {kGitRead}},
      {"git", {"diff", "--output=patch.txt"}, "R2", "project_write", "workspace_write", "require_approval",
       {"git output option writes files"}},
      {"git", {"log", "-p", "--ext"}, "R2", "project_write", "workspace_write", "require_approval",
       {"git output option writes files"}},
      {"git", {"stash", "list"}, "R0", "read_only", "read", "allow", {kLists}},
      {"git", {"branch", "-a"}, "R0", "read_only", "read", "allow", {kLists}},
      {"git", {"branch"}, "R0", "read_only", "read", "allow", {kLists}},
      {"git", {"remote", "-v"}, "R0", "read_only", "read", "allow", {kLists}},
      {"git", {"worktree", "list"}, "R0", "read_only", "read", "allow", {kLists}},
      {"git", {"tag", "-l"}, "R0", "read_only", "read", "allow", {kLists}},
      // A bare stash puts changes away; "list" after branch is a new branch's name;
      // tag -a makes a tag.
      {"git", {"stash"}, "R1", "local_safe_write", "git_local", "allow_in_scope", {kLocal}},
      {"git", {"stash", "-a"}, "R1", "local_safe_write", "git_local", "allow_in_scope", {kLocal}},
      {"git", {"branch", "list"}, "R1", "local_safe_write", "git_local", "allow_in_scope", {kLocal}},
      {"git", {"tag", "-a", "v1", "-m", "x"}, "R1", "local_safe_write", "git_local", "allow_in_scope", {kLocal}},
      {"git", {"remote", "add", "x", "https://example.com/r.git"}, "R1", "local_safe_write", "git_local",
       "allow_in_scope", {kLocal}},
      {"git", {"stash", "pop"}, "R1", "local_safe_write", "git_local", "allow_in_scope", {kLocal}},
      {"git", {"branch", "feature"}, "R1", "local_safe_write", "git_local", "allow_in_scope", {kLocal}},
      {"git", {"branch", "-D", "old"}, "R5", "destructive", "destructive", "require_explicit", {"Force-deletes a branch"}},
      {"git", {"branch", "-a", "-D", "old"}, "R5", "destructive", "destructive", "require_explicit", {"Force-deletes a branch"}},
      {"git", {"branch", "--delete", "--force", "old"}, "R5", "destructive", "destructive", "require_explicit",
       {"Force-deletes a branch"}},
      {"git", {"branch", "-d", "old"}, "R1", "local_safe_write", "git_local", "allow_in_scope", {kLocal}},
      {"git", {"reset", "--hard"}, "R5", "destructive", "destructive", "require_explicit", {"git reset --hard discards work"}},
      {"git", {"reset", "HEAD~1"}, "R3", "external_side_effect", "unknown_program", "require_approval",
       {"Unrecognized Git subcommand"}},
      {"git", {"clean", "-fd"}, "R5", "destructive", "destructive", "require_explicit", {"git clean deletes untracked files"}},
      {"git", {"rebase", "main"}, "R5", "destructive", "destructive", "require_explicit", {"Rewrites or prunes Git history"}},
      {"git", {"checkout", "."}, "R5", "destructive", "destructive", "require_explicit", {"Discards working-tree changes"}},
      {"git", {"restore", "--staged", "--worktree", "a"}, "R5", "destructive", "destructive", "require_explicit",
       {"Discards working-tree changes"}},
      {"git", {"checkout", "main"}, "R1", "local_safe_write", "git_local", "allow_in_scope", {kLocal}},
      {"git", {"pull"}, "R2", "project_write", "network_read", "require_approval", {"Downloads from a Git remote"}, false, true},
      {"git", {"fetch"}, "R1", "local_safe_write", "network_read", "allow_in_scope", {"Downloads from a Git remote"}, false, true},
      {"git", {"push", "origin", "main"}, "R4", "external_side_effect", "publish", "require_explicit",
       {"Publishes commits to a remote"}},
      {"git", {"push", "origin", "+main"}, "R5", "destructive", "destructive", "require_explicit",
       {"Force-push or remote deletion rewrites shared history"}},
      {"git", {"push", "origin", ":old"}, "R5", "destructive", "destructive", "require_explicit",
       {"Force-push or remote deletion rewrites shared history"}},
      {"git", {"config", "user.name", "x"}, "R3", "system_change", "system", "require_approval", {"Changes Git configuration"}},
      {"git", {"config", "--get", "user.name"}, "R1", "local_safe_write", "git_local", "allow_in_scope", {kLocal}},

      {"npm", {"test"}, "R0", "read_only", "validate", "allow", {"Runs a project validation script"}},
      {"npm", {"run", "test"}, "R0", "read_only", "validate", "allow", {"Runs a project validation script"}},
      {"npm", {"t"}, "R0", "read_only", "validate", "allow", {"Runs a project validation script"}},
      {"pnpm", {"run", "type-check"}, "R0", "read_only", "validate", "allow", {"Runs a project validation script"}},
      {"npm", {"run", "deploy"}, "R2", "project_write", "script", "require_approval", {"Runs a project script; review what it does"}},
      {"npm", {"run"}, "R2", "project_write", "script", "require_approval", {"Runs a project script; review what it does"}},
      {"yarn", {"dev"}, "R2", "project_write", "script", "require_approval", {"Runs a project script; review what it does"}},
      {"npm", {"install"}, "R2", "project_write", "package_install", "require_approval", {"Installs or changes dependencies"},
       false, true},
      {"npm", {"install", "-g", "x"}, "R3", "system_change", "package_install", "require_approval",
       {"Installs or changes dependencies", "Global install changes the machine"}, false, true},
      {"npm", {"config", "set", "x", "y"}, "R3", "external_side_effect", "unknown_program", "require_approval",
       {"Unrecognized package-manager command"}},
      {"npm", {"config", "get", "x"}, "R0", "read_only", "read", "allow", {"Package inspection"}},
      {"npm", {"config", "delete", "x"}, "R3", "external_side_effect", "unknown_program", "require_approval",
       {"Unrecognized package-manager command"}},
      {"npm", {"ls", "react"}, "R0", "read_only", "read", "allow", {"Package inspection"}},
      {"npm", {"audit"}, "R0", "read_only", "read", "allow", {"Security audit report"}},
      {"npm", {"audit", "fix"}, "R3", "external_side_effect", "unknown_program", "require_approval",
       {"Unrecognized package-manager command"}},
      {"npm", {"publish"}, "R4", "external_side_effect", "publish", "require_explicit",
       {"Publishes to or authenticates with a registry"}},
      {"npm", {}, "R3", "external_side_effect", "unknown_program", "require_approval", {"Unrecognized package-manager command"}},

      {"vercel", {}, "R3", "external_side_effect", "deploy_preview", "require_approval",
       {"Creates a remote preview or resource"}, false, true},
      {"vercel", {"--prod"}, "R4", "external_side_effect", "production", "require_explicit",
       {"Changes production infrastructure or deployments"}, false, true},
      {"vercel", {"ls"}, "R1", "local_safe_write", "network_read", "allow_in_scope", {"Reads remote infrastructure state"},
       false, true},
      {"vercel", {"ls", "--prod"}, "R4", "external_side_effect", "production", "require_explicit",
       {"Changes production infrastructure or deployments"}, false, true},
      {"vercel", {"remove", "x"}, "R5", "destructive", "destructive", "require_explicit", {destroys}, false, true},
      {"terraform", {"plan"}, "R1", "local_safe_write", "network_read", "allow_in_scope", {"Reads remote infrastructure state"},
       false, true},
      {"terraform", {"apply"}, "R4", "external_side_effect", "production", "require_explicit",
       {"Changes production infrastructure or deployments"}, false, true},
      {"psql", {"-c", "DROP TABLE t"}, "R5", "destructive", "destructive", "require_explicit",
       {"Destructive database statement"}, false, true},
      {"psql", {"-c", "select 1"}, "R3", "external_side_effect", "database", "require_approval", {"Connects to a database"},
       false, true},
      {"psql", {"production"}, "R4", "external_side_effect", "production", "require_explicit",
       {"Connects to a database", "Targets production"}, false, true},
      {"gh", {"pr", "list"}, "R0", "read_only", "read", "allow", {"Reads from GitHub"}, false, true},
      {"gh", {"repo", "delete", "x"}, "R5", "destructive", "destructive", "require_explicit",
       {"Deletes a remote GitHub resource"}, false, true},
      {"gh", {"repo", "create", "x", "--public"}, "R4", "external_side_effect", "publish", "require_explicit",
       {"Creates or publishes a public resource"}, false, true},
      {"gh", {"repo", "create", "x", "--private"}, "R3", "external_side_effect", "remote_write", "require_approval",
       {"Changes a GitHub resource"}, false, true},
      {"gh", {"api", "-X", "DELETE", "path"}, "R5", "destructive", "destructive", "require_explicit",
       {"Deletes a remote GitHub resource"}, false, true},
      {"docker", {"ps"}, "R0", "read_only", "read", "allow", {"Docker inspection"}, false, true},
      {"docker", {"run", "image"}, "R2", "local_safe_write", "local_service", "require_approval",
       {"Starts or builds local containers"}, false, true},
      {"docker", {"system", "df"}, "R5", "destructive", "destructive", "require_explicit",
       {"Removes containers, images or volumes"}, false, true},
      {"docker", {"push", "image"}, "R4", "external_side_effect", "publish", "require_explicit",
       {"Uploads images or credentials"}, false, true},
      {"docker", {}, "R3", "external_side_effect", "unknown_program", "require_approval", {"Unrecognized docker command"},
       false, true},
      {"docker", {"compose", "up", "prod"}, "R4", "external_side_effect", "production", "require_explicit",
       {"Starts or builds local containers", "Targets production"}, false, true},
  };
  check(cases, root_ / "home");
}

// Commands that would otherwise pass as read-only while running programs, writing
// files or fetching code.
TEST_F(PolicyCommandTable, NoSilentExecutionAtR0) {
  const std::string sed_runs = "sed script runs shell commands", sed_writes = "sed script writes files";
  const std::string tool = "Runs a project validation tool";
  std::vector<CommandCase> cases = {
      {"sed", {"s/a/b/e", "f"}, "R4", "system_change", "shell", "require_explicit", {kStream, sed_runs}},
      {"sed", {"-n", "-e", "1e date", "f"}, "R4", "system_change", "shell", "require_explicit", {kStream, sed_runs}},
      {"sed", {"-ne", "\\%x% { s/x/y/ ; e\n}", "f"}, "R4", "system_change", "shell", "require_explicit", {kStream, sed_runs}},
      {"sed", {"--expression=w out.txt", "f"}, "R2", "project_write", "workspace_write", "require_approval",
       {kStream, sed_writes}},
      {"sed", {"s/a/b/gw out.txt", "f"}, "R2", "project_write", "workspace_write", "require_approval", {kStream, sed_writes}},
      {"sed", {"-e", "p", "-e", "$W /etc/x", "f"}, "R4", "system_change", "outside_workspace", "require_explicit",
       {kStream, sed_writes, "Targets protected location /etc/x"}, true},
      {"sed", {"s/a/b/w /dev/stdout", "f"}, "R0", "read_only", "read", "allow", {kStream}},
      {"sed", {"--sandbox", "s/a/b/e", "f"}, "R0", "read_only", "read", "allow", {kStream}},
      {"sed", {"-ni", "s/a/b/", "f"}, "R2", "project_write", "workspace_write", "require_approval", {kWrites}},
      {"sed", {"-f", "edit.sed", "f"}, "R3", "external_side_effect", "script", "require_approval",
       {kStream, "Runs a script whose effects depend on its contents"}},
      {"sed", {"s/x/y/Z", "f"}, "R4", "system_change", "shell", "require_explicit",
       {kStream, "sed script could not be checked for commands"}},
      // Letters inside regular expressions, replacements, labels and text are not commands.
      {"sed", {":a;N;$!ba;s/\\n/ /g", "f"}, "R0", "read_only", "read", "allow", {kStream}},
      {"sed", {"1d;/e/d;s|w|e|g;y/ew/we/", "f"}, "R0", "read_only", "read", "allow", {kStream}},
      {"sed", {"1i\\\nwrite e here", "f"}, "R0", "read_only", "read", "allow", {kStream}},
      {"sed", {"-E", "s/(a)\\/e/\\1/2;#w x", "f"}, "R0", "read_only", "read", "allow", {kStream}},
      {"find", {".", "-fprint", "out"}, "R2", "project_write", "workspace_write", "require_approval",
       {"File search", "find -fprint writes a file"}},
      {"find", {".", "-okdir", "rm", "{}", ";"}, "R4", "system_change", "shell", "require_explicit",
       {"File search", "find -exec runs arbitrary programs"}},
      {"sort", {"--compress-program=gzip", "f"}, "R4", "system_change", "shell", "require_explicit",
       {kRead, "sort --compress-program runs an external program"}},
      {"sort", {"--comp=sh", "f"}, "R4", "system_change", "shell", "require_explicit",
       {kRead, "sort --compress-program runs an external program"}},
      {"sort", {"-no", "out", "f"}, "R2", "project_write", "workspace_write", "require_approval", {kRead, "sort -o writes a file"}},
      {"sort", {"-k2", "f"}, "R0", "read_only", "read", "allow", {kRead}},
      {"tree", {"-o", "out.txt"}, "R2", "project_write", "workspace_write", "require_approval", {kRead, "tree -o writes a file"}},
      {"uniq", {"in", "out"}, "R2", "project_write", "workspace_write", "require_approval", {kRead, "uniq writes its output file"}},
      {"uniq", {"-f", "1", "in"}, "R0", "read_only", "read", "allow", {kRead}},
      {"uniq", {"in", "-"}, "R0", "read_only", "read", "allow", {kRead}},
      {"git", {"grep", "-O", "foo"}, "R2", "project_write", "workspace_write", "require_approval",
       {"git grep -O runs a program on the matches"}},
      {"git", {"grep", "-nOvim", "foo"}, "R2", "project_write", "workspace_write", "require_approval",
       {"git grep -O runs a program on the matches"}},
      {"git", {"grep", "--open-files", "foo"}, "R2", "project_write", "workspace_write", "require_approval",
       {"git grep -O runs a program on the matches"}},
      {"git", {"grep", "-eO", "foo"}, "R0", "read_only", "read", "allow", {kGitRead}},
      // Package runners: a tool that is not installed is fetched and run.
      {"npx", {"eslint", "src"}, "R3", "external_side_effect", "script", "require_approval", {kNpx}},
      {"npx", {"--no", "eslint", "src"}, "R0", "read_only", "validate", "allow", {tool}},
      {"bunx", {"--no-install", "tsc"}, "R0", "read_only", "validate", "allow", {tool}},
      {"npx", {"eslint", "--fix", "src"}, "R3", "external_side_effect", "script", "require_approval", {kNpx}},
      {"npx", {"create-app", "x"}, "R3", "external_side_effect", "script", "require_approval", {kNpx}},
      {"npx", {"--package=evil", "--no", "eslint"}, "R3", "external_side_effect", "script", "require_approval", {kNpx}},
      {"pnpx", {"--no", "eslint"}, "R3", "external_side_effect", "script", "require_approval", {kNpx}},
      // Options that start a program.
      {"go", {"test", "-exec=./evil", "./..."}, "R4", "system_change", "shell", "require_explicit",
       {"Go tooling", "go -exec/-toolexec runs an external program"}},
      {"go", {"build", "--toolexec", "x"}, "R4", "system_change", "shell", "require_explicit",
       {"Go tooling", "go -exec/-toolexec runs an external program"}},
      {"go", {"env", "-w", "GOFLAGS=-x"}, "R3", "system_change", "system", "require_approval",
       {"Go tooling", "Changes Go environment settings"}},
      {"cargo", {"test", "--config", "target.x.runner='sh'"}, "R4", "system_change", "shell", "require_explicit",
       {"Rust build/test tooling", "cargo --config can run arbitrary programs"}},
      {"go", {"build", "-ldflags=-extld=/tmp/x"}, "R4", "system_change", "shell", "require_explicit",
       {"Go tooling", "go -exec/-toolexec runs an external program"}},
      {"cargo", {"clippy", "--fix"}, "R2", "project_write", "workspace_write", "require_approval",
       {"Rust build/test tooling", "Rewrites source files"}},
      {"rg", {"-iz", "foo"}, "R4", "system_change", "shell", "require_explicit", {kRead, "ripgrep --pre runs an external program"}},
      {"file", {"-C", "-m", "magic"}, "R2", "project_write", "workspace_write", "require_approval",
       {kRead, "file -C writes a compiled magic file"}},
      {"tree", {"-R", "-L", "2"}, "R2", "project_write", "workspace_write", "require_approval", {kRead, "tree -o writes a file"}},
      {"biome", {"check", "--apply"}, "R2", "project_write", "workspace_write", "require_approval",
       {"Project validation tool", "Tool rewrites project files"}},
      {"vitest", {"run", "-u"}, "R2", "project_write", "workspace_write", "require_approval",
       {"Project validation tool", "Tool rewrites project files"}},
      {"pytest", {"--basetemp=src"}, "R2", "project_write", "workspace_delete", "require_approval",
       {"Project validation tool", "pytest --basetemp clears the folder it names"}},
      {"python3", {"-m", "mypy", "--install-types", "src"}, "R2", "project_write", "package_install", "require_approval",
       {"Runs project tests", "Installs Python packages"}, false, true},
      {"playwright", {"install"}, "R3", "system_change", "package_install", "require_approval",
       {"Project validation tool", "Downloads and installs browsers"}, false, true},
      {"git", {"reflog"}, "R0", "read_only", "read", "allow", {kGitRead}},
      {"tar", {"xf", "a.tar", "--to-command=sh"}, "R4", "system_change", "shell", "require_explicit",
       {kWrites, "Option runs an external program"}},
      {"rsync", {"-avze", "ssh", "a", "h:b"}, "R4", "system_change", "shell", "require_explicit",
       {kWrites, "Option runs an external program"}},
      {"rsync", {"-av", "a", "b"}, "R2", "project_write", "workspace_write", "require_approval", {kWrites}},
      {"git", {"ls-remote", "--upload-pack=touch x", "."}, "R4", "system_change", "shell", "require_explicit",
       {"git option runs a program of the caller's choosing"}, false, true},
      {"git", {"clone", "-c", "core.sshCommand=x", "ssh://h/r"}, "R4", "system_change", "shell", "require_explicit",
       {"git option runs a program of the caller's choosing"}, false, true},
      {"git", {"clone", "--template=t", "https://h/r"}, "R4", "system_change", "shell", "require_explicit",
       {"git option runs a program of the caller's choosing"}, false, true},
      {"git", {"push", "--receive-pack=x", "origin"}, "R4", "system_change", "shell", "require_explicit",
       {"git option runs a program of the caller's choosing"}},
      {"rg", {"--hostname-bin=x", "foo"}, "R4", "system_change", "shell", "require_explicit",
       {kRead, "ripgrep --pre runs an external program"}},
      {"git", {"reflog", "expire", "--expire=now", "--all"}, "R5", "destructive", "destructive", "require_explicit",
       {"Rewrites or prunes Git history"}},
      {"gh", {"api", "list", "-X", "DELETE"}, "R5", "destructive", "destructive", "require_explicit",
       {"Deletes a remote GitHub resource"}, false, true},
  };
  check(cases, root_ / "home");

  // Installed in the workspace: npx runs the local tool.
  fs::create_directories(root_ / "ws/node_modules/.bin");
  tmp_.write("ws/node_modules/.bin/eslint", "#!/bin/sh\n");
  check({{"npx", {"eslint", "-c", "cfg.js", "src"}, "R0", "read_only", "validate", "allow",
          {tool, "npx may download the tool if it is not installed"}},
         {"npx", {"--no", "eslint", "src"}, "R0", "read_only", "validate", "allow", {tool}},
         {"npx", {"-c", "eslint src"}, "R3", "external_side_effect", "script", "require_approval", {kNpx}},
         {"npx", {"--no", "vitest", "-u"}, "R2", "project_write", "workspace_write", "require_approval",
          {tool, "Tool rewrites project files"}}},
        root_ / "home");
}

// ---------------------------------------------------------------------------
// Over IPC

TEST(PolicyCommands, AssessCommandRiskGoesThroughTheWorkspaceGate) {
  test::TempDir tmp;
  fs::create_directories(tmp / "ws");
  auto state = std::make_shared<ipc::AppState>();
  state->manage(std::shared_ptr<history::SessionStore>(history::SessionStore::open(tmp / "data/sessions.sqlite3")));
  ipc::Dispatcher d;
  state->get<history::SessionStore>().set_access_mode("full");
  register_commands(d, *state);
  d.open();

  auto r = d.call_and_wait("assess_command_risk",
                           {{"program", "frobnicate"}, {"args", Json::array()}, {"workspacePath", (tmp / "ws").string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(dump_compact(r.value),
            R"({"level":"R3","class":"external_side_effect","decision":"require_approval","capability":"unknown_program",)"
            R"("reasons":["Program is not in a known category; review it before running"],"outsideWorkspace":false,)"
            R"("network":false})");

  // Rated against the canonical workspace: ".." out of it is outside.
  tmp.write("outside.txt", "x");
  r = d.call_and_wait("assess_command_risk", {{"program", "cat"},
                                              {"args", {"../outside.txt"}},
                                              {"workspacePath", (tmp / "ws/../ws").string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["capability"], "read_outside");

  // The gate's own sentence, unchanged.
  fs::create_directories(tmp / ".ssh");
  r = d.call_and_wait("assess_command_risk",
                      {{"program", "ls"}, {"args", Json::array()}, {"workspacePath", (tmp / ".ssh").string()}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Workspace is not an allowed folder");
}

}  // namespace
}  // namespace bv::policy

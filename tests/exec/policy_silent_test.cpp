// The command policy (helpers and fixtures in policy_fixture.hpp).
#include "exec/policy_fixture.hpp"

namespace bv::policy {
namespace {

using namespace policy_fixture;

// Commands that would otherwise pass as read-only while running programs, writing
// files or fetching code.
TEST_F(PolicyCommandTable, NoSilentExecutionAtR0) {
  // Expected reasons for sed, whose script has to be parsed to tell these two apart. s/a/b/e ends
  // in the e flag, which runs the result as a command, so it is R4. s/a/b/gw out.txt ends in w and
  // a file name, so it is R2. The same letters elsewhere mean nothing: in s|w|e|g the w is the
  // pattern and the e is the replacement, which leaves that row at R0. A script that cannot be
  // parsed, such as s/x/y/Z, has its own reason and is R4.
  const std::string sed_runs = "sed script runs shell commands", sed_writes = "sed script writes files";
  // Expected reason when a package runner's command is rated as the tool it names. In the first
  // table this needs --no or --no-install, which keep the runner from fetching anything: npx
  // eslint src is R3 with kNpx, while npx --no eslint src is R0 with this text. A --package option
  // takes that away again, so --package=evil --no eslint is back at R3. The second table uses the
  // same text once eslint is present in the workspace.
  const std::string tool = "Runs a project validation tool";
  // Many rows check that an option is found however it is written. sort -no out is -n followed by
  // -o out, and --comp=sh is a prefix of --compress-program. In git grep -nOvim the O takes vim as
  // its program, but in -eO the O is the pattern that -e takes, so that row stays R0. Operands are
  // counted after option values are removed: uniq -f 1 in has one operand and only reads, uniq in
  // out writes its second, and "-" as the second means standard output. Of the trailing flags, the
  // first is set for /etc/x, the second for git clone.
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
      {"git", {"grep", "-O", "foo"}, "R4", "system_change", "shell", "require_explicit",
       {"git grep -O runs a program on the matches"}},
      {"git", {"grep", "-nOvim", "foo"}, "R4", "system_change", "shell", "require_explicit",
       {"git grep -O runs a program on the matches"}},
      {"git", {"grep", "--open-files", "foo"}, "R4", "system_change", "shell", "require_explicit",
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
      // go's own settings file, read by every later go command.
      {"go", {"env", "-w", "GOFLAGS=-x"}, "R3", "system_change", "outside_workspace", "require_approval",
       {"Writes your own configuration, outside the workspace: {H}/.config/go/env"}, true},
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
  // Has to run before eslint is placed in the workspace below, because rows such as npx eslint src
  // expect R3 for a tool that would be fetched. Once the file exists the same command is rated as
  // a local tool, so moving this call down would change what those rows test. The home folder is
  // passed along because some ratings depend on it: go env -w writes .config/go/env under that
  // home, and the row expects the path in its reason and the outside flag set.
  check(cases, root_ / "home");

  // Installed in the workspace: npx runs the local tool.
  fs::create_directories(root_ / "ws/node_modules/.bin");
  // Only eslint is put in place. vitest stays absent, so its row in the next table relies on --no
  // to be rated as a tool. The file holds just a shebang line, since the tests rate the command
  // and do not start it.
  tmp_.write("ws/node_modules/.bin/eslint", "#!/bin/sh\n");
  // Shows what the local file changes and what it leaves alone. npx eslint -c cfg.js src drops to
  // R0 but keeps a reason saying that npx may download the tool; adding --no removes that reason.
  // The first -c follows the tool name and is eslint's configuration option, whereas npx -c
  // "eslint src" is a shell command line for npx and stays R4 even though eslint is installed.
  // With --no vitest -u the runner adds no risk, but -u updates snapshot files, so the row is R2
  // on the tool's own account.
  check({{"npx", {"eslint", "-c", "cfg.js", "src"}, "R0", "read_only", "validate", "allow",
          {tool, "npx may download the tool if it is not installed"}},
         {"npx", {"--no", "eslint", "src"}, "R0", "read_only", "validate", "allow", {tool}},
         {"npx", {"-c", "eslint src"}, "R4", "system_change", "shell", "require_explicit",
          {kNpx, "Package runner runs a shell command line"}},
         {"npx", {"--no", "vitest", "-u"}, "R2", "project_write", "workspace_write", "require_approval",
          {tool, "Tool rewrites project files"}}},
        root_ / "home");
}

}  // namespace
}  // namespace bv::policy

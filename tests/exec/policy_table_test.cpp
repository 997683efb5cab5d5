// The command policy (helpers and fixtures in policy_fixture.hpp).
#include "exec/policy_fixture.hpp"

namespace bv::policy {
namespace {

using namespace policy_fixture;

// Checks how a command is rated from its program name and argument vector alone, with no shell in
// between. A row gives program, arguments, expected level, class, capability and decision, then
// the reasons in the order they are added. The rating starts from the program's group, and its
// arguments can raise it. For example, `chmod 755 f` stays at R2 as a workspace write, while
// `chmod 4755 f` keeps that first reason and climbs to R4 with a second one.
TEST_F(PolicyCommandTable, RefusalsAndProgramGroups) {
  // Neighbouring rows differ in one detail, which is what decides the rating: `rm -f build` is R2,
  // `rm -f *` is R5 with explicit consent, and `rm -rf /` is blocked. `$HOME` and `*` are literal
  // text here, since nothing expands them. A refusal keeps the capability already found, so the
  // blocked `dd` still says unknown_program. A lower finding only adds its reason: `python -m pip
  // install x` stays an R3 script although `pip3 install x` alone is R2. The NUL row needs the
  // explicit length 3, because a plain literal would end at "a".
  std::vector<CommandCase> cases = {
      {"/usr/bin/GIT", {"status"}, "R3", "external_side_effect", "unknown_program", "require_approval",
       {"Runs the file /usr/bin/GIT, not a program found on the search path"}},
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
  // The runner's Python is the project's own virtualenv, so pip installs into the project.
  for (const char* name : {"python", "pip3"}) {
    tmp_.write("ws/.venv/bin/" + std::string(name), "#!/bin/sh\n");
    // Writing the stub does not make it executable, and a search of PATH looks for executable
    // files. This call replaces the whole mode, so the stub ends up as 0700. It has to follow the
    // write, because the file must exist before its mode can be set.
    fs::permissions(root_ / "ws/.venv/bin" / name, fs::perms::owner_all);
  }
  // A `pyvenv.cfg` one level above `bin` is what marks a folder as a Python virtual environment.
  // Without it, `.venv/bin` would be just a folder that happens to hold programs called python and
  // pip3.
  tmp_.write("ws/.venv/pyvenv.cfg", "home = /usr/bin\n");
  // PATH becomes this single folder, so `python` and `pip3` lead to the stubs and not to whatever
  // the test machine has installed. The object needs a name: an unnamed temporary would be
  // destroyed at the semicolon, before the table is checked. The `pip3 install` row depends on
  // this setup for its project_write class; compare `brew install`, which is rated R3
  // system_change.
  test::ScopedEnv path("PATH", (root_ / "ws/.venv/bin").string());
  // Runs after the stubs, the marker file and PATH are in place. The home folder is handed in as a
  // value, so the table does not depend on the account that runs the tests.
  check(cases, root_ / "home");
}

// Checks ratings that depend on where a path leads, on the network, or on secrets in the
// arguments. Reading outside the workspace is R1 and writing there is R3; in a protected location
// the same two become R3 and R4. In the expected text {T} stands for the test root and {H} for its
// home folder. The table runs first on the plain tree, then two symbolic links are added and
// tried, and the last run has no home folder.
TEST_F(PolicyCommandTable, PathsNetworkAndCredentials) {
  // Creates {T}/x, one level above the workspace, so `../x` in the mv and open rows names a file
  // that exists. The `{T}/out` rows have no such file made for them here.
  tmp_.write("x", "");
  // The trailing flags mark reaching outside the workspace and using the network; a network-only
  // row must spell out the first as false to get to the second. Paths are also found inside
  // options, as in `--output={T}/out` and `-o{T}/out`. HTTP methods match in any case: `post`
  // sends, `Head` only reads. For xh, `name=v` is body data and raises the rating, while `q==v` is
  // a query parameter and does not. With `-d` and `-o` together, sending sets R3 and the R2
  // download reason is only appended.
  std::vector<CommandCase> cases = {
      {"cat", {"../notes.txt"}, "R1", "read_only", "read_outside", "allow_in_scope",
       {kRead, "Reads outside the workspace: {T}/notes.txt"}, true},
      {"cat", {"/etc/hosts"}, "R3", "system_change", "outside_workspace", "require_approval",
       {kRead, "Targets protected location /etc/hosts"}, true},
      {"cp", {"a", "/etc/x"}, "R4", "system_change", "outside_workspace", "require_explicit",
       {kWrites, "Targets protected location /etc/x"}, true},
      {"mv", {"a", "../x"}, "R3", "system_change", "outside_workspace", "require_approval",
       {kWrites, "Writes outside the workspace: {T}/x"}, true},
      {"open", {"../x"}, "R1", "local_safe_write", "app_automation", "allow_in_scope",
       {"Opens a file, URL or application", "Reaches outside the workspace: {T}/x"}, true},
      {"cat", {"--output={T}/out"}, "R1", "read_only", "read_outside", "allow_in_scope",
       {kRead, "Reads outside the workspace: {T}/out"}, true},
      {"cat", {"-o{T}/out"}, "R1", "read_only", "read_outside", "allow_in_scope",
       {kRead, "Reads outside the workspace: {T}/out"}, true},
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
  // Must come before the links are created, so that these rows are rated on a tree where a
  // relative name such as `src/../src/a` means what it says. Home is needed for `~` to become {H}.
  check(cases, root_ / "home");

  // A symbolic link in the workspace can lead a plain relative name out of it.
  fs::create_directory_symlink(root_ / "home/.ssh", root_ / "ws/docs");
  // This link points at the workspace's own parent, so `up/notes.txt` is really {T}/notes.txt
  // although its text contains no `..`. It also forms a cycle (`up/ws/up/...`) for any code that
  // follows links while walking the tree.
  fs::create_directory_symlink(root_, root_ / "ws/up");
  // The expected reasons name the resolved target, not the text that was typed. In the second row
  // only `up/notes.txt` adds a reason: `src/new.txt` stays inside, and the tilde in `HEAD~1` is
  // not at the start, so it does not mean home. The touch row names a file that does not exist
  // yet, so the link has to be followed for the existing part of the path and the last name kept.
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

}  // namespace
}  // namespace bv::policy

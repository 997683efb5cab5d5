// Programs that run another program or code given in their arguments are rated by what
// they run, and as a shell where that cannot be read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exec/policy.hpp"
#include "support/test_support.hpp"

namespace bv::policy {
namespace {

// Tables of command lines go through assess_command, and the level and capability that come back
// are compared with expected text. One helper walks the table for every test; the awk test also
// calls assess_command directly where it needs the outside_workspace flag. Each test makes its own
// temporary directory and passes the canonical path as the workspace, so files written by one test
// are not seen by another. The listed programs are not started by the tests, which look only at
// how their words are rated.
struct Rated {
  std::string program;
  // One element per word as the program would receive it, with no shell quoting: "touch marker" is
  // a single argument that contains a space.
  std::vector<std::string> args;
  // EXPECT_EQ compares this with the result of to_text by content only while to_text returns a
  // string type; two plain char pointers would be compared by address.
  const char* level;
  // Checked beside the level because one level covers several capabilities: R3 appears below both
  // as unknown_program and as script.
  const char* capability;
};

// Uses non-fatal expectations, so a row that fails is reported and the rows after it are still
// rated. Reasons, decision and the network flag are not compared here.
void expect_rated(const std::vector<Rated>& cases, const std::filesystem::path& ws) {
  for (const auto& c : cases) {
    std::string line = c.program;
    // The brackets keep argument boundaries visible in a failure: {"-c", "touch marker"} prints as
    // [-c] [touch marker], which cannot be mistaken for three words.
    for (const auto& a : c.args) line += " [" + a + "]";
    // The trace lasts until the end of this iteration, so both expectations below name the row
    // they belong to.
    SCOPED_TRACE(line);
    const RiskAssessment a = assess_command(c.program, c.args, ws);
    EXPECT_EQ(to_text(a.level), c.level);
    EXPECT_EQ(a.capability, c.capability);
  }
}

TEST(PolicyRunners, WrappersAreRatedByTheCommandTheyRun) {
  test::TempDir dir;
  // The temporary directory may itself be reached through a symbolic link. Resolving it first
  // gives the workspace a single spelling for path comparisons.
  const auto ws = std::filesystem::canonical(dir.path());
  // The wrapper's own words have to be skipped to find the command: in timeout -s KILL -k 1 5 sh,
  // KILL and 1 are option values, 5 is the duration and sh is what gets rated. A wrapper can also
  // add risk of its own. time -o t.txt writes a file, so cargo test goes from R0 to R2; xargs
  // takes further words from its input, so cat becomes R4; watch hands its words to a shell unless
  // -x is given, so ls is R4 without it and R0 with it.
  expect_rated(
      {
          {"timeout", {"5", "sh", "-c", "touch marker"}, "R4", "shell"},
          {"timeout", {"-s", "KILL", "-k", "1", "5", "sh"}, "R4", "shell"},
          {"timeout", {"--signal=TERM", "600", "cargo", "test"}, "R0", "validate"},
          {"timeout", {"5", "rm", "-rf", "/"}, "R5", "destructive"},
          {"nice", {"sh", "-c", "touch marker"}, "R4", "shell"},
          {"nice", {"-n", "5", "make", "test"}, "R1", "validate"},
          {"nice", {"-10", "cat", "f"}, "R0", "read"},
          {"stdbuf", {"-o0", "sh", "-c", "touch marker"}, "R4", "shell"},
          {"stdbuf", {"-oL", "-e", "0", "npm", "test"}, "R0", "validate"},
          {"ionice", {"-c3", "pytest", "-q"}, "R0", "validate"},
          {"nohup", {"npm", "test"}, "R0", "validate"},
          {"nohup", {"./evil.sh"}, "R3", "unknown_program"},
          {"setsid", {"-f", "bash"}, "R4", "shell"},
          {"chrt", {"-b", "0", "go", "test", "./..."}, "R0", "validate"},
          {"taskset", {"-c", "0-3", "cargo", "test"}, "R0", "validate"},
          {"time", {"-o", "t.txt", "cargo", "test"}, "R2", "workspace_write"},
          {"flock", {".lock", "npm", "test"}, "R0", "validate"},
          {"flock", {".lock", "-c", "touch marker"}, "R4", "shell"},
          {"watch", {"-n", "1", "ls"}, "R4", "shell"},
          {"watch", {"-x", "ls"}, "R0", "read"},
          {"xargs", {"cat"}, "R4", "shell"},
          // Nested wrappers, and options a wrapper does not take.
          {"timeout", {"5", "nice", "stdbuf", "-o0", "timeout", "1", "sh"}, "R4", "shell"},
          {"timeout", {"--bogus", "5", "cat"}, "R4", "shell"},
          {"nice", {"-Z", "cat"}, "R4", "shell"},
          // A wrapper given as a path is that file, and what it would run counts too.
          {"./timeout", {"5", "cat", "f"}, "R3", "unknown_program"},
          {"/usr/bin/timeout", {"5", "sh", "-c", "touch marker"}, "R4", "shell"},
          {"/usr/bin/npx", {"sh", "-c", "touch marker"}, "R4", "shell"},
          {"/usr/bin/awk", {"BEGIN{system(\"touch marker\")}"}, "R4", "shell"},
      },
      ws);
}

TEST(PolicyRunners, GivenCodeIsAShellUnlessItIsRead) {
  test::TempDir dir;
  const auto ws = std::filesystem::canonical(dir.path());
  // Close pairs mark where the line falls. vim +12 only moves to a line and stays R3, while
  // +!touch marker runs a command and is R4. make V=1 keeps R1, but a variable holding $(shell
  // ...) or one that replaces SHELL is R4. --ev counts as --eval because GNU option parsing
  // accepts unambiguous prefixes. cmake -E is rated by its subcommand: echo is R0, rm -rf is R5
  // and env with sh is R4.
  expect_rated(
      {
          {"awk", {"BEGIN{system(\"touch marker\")}"}, "R4", "shell"},
          {"awk", {"{ print | \"sh\" }", "f"}, "R4", "shell"},
          {"gawk", {"BEGIN { \"date\" | getline d }"}, "R4", "shell"},
          {"awk", {"{ print > \"out\" }", "f"}, "R4", "shell"},
          {"gawk", {"BEGIN { f = \"system\"; @f(\"id\") }"}, "R4", "shell"},
          {"awk", {"-f", "prog.awk", "f"}, "R4", "shell"},
          {"awk", {"-F:", "-v", "x=1", "{ print $1 }", "f"}, "R3", "unknown_program"},
          {"gawk", {"-e", "BEGIN { system(\"id\") }"}, "R4", "shell"},
          {"vim", {"-es", "-c", "call system('touch marker')"}, "R4", "shell"},
          {"vim", {"+!touch marker", "f"}, "R4", "shell"},
          {"ex", {"-s", "f"}, "R4", "shell"},
          {"vim", {"-R", "+12", "f"}, "R3", "unknown_program"},
          {"emacs", {"--batch", "--eval", "(shell-command \"id\")"}, "R4", "shell"},
          {"make", {"--eval=$(shell touch marker)"}, "R4", "shell"},
          {"make", {"-E", "$(shell touch marker)"}, "R4", "shell"},
          {"make", {"--ev", "x"}, "R4", "shell"},
          {"make", {"CFLAGS=$(shell touch marker)", "test"}, "R4", "shell"},
          {"make", {"SHELL=./evil.sh", "test"}, "R4", "shell"},
          {"make", {"-j4", "test", "V=1"}, "R1", "validate"},
          {"cmake", {"-E", "env", "sh", "-c", "touch marker"}, "R4", "shell"},
          {"cmake", {"-P", "script.cmake"}, "R4", "shell"},
          {"cmake", {"-E", "chdir", "sub", "sh"}, "R4", "shell"},
          {"cmake", {"-E", "rm", "-rf", "build"}, "R5", "destructive"},
          {"cmake", {"-E", "echo", "hi"}, "R0", "read"},
          {"cmake", {"--build", "build"}, "R1", "validate"},
      },
      ws);
}

// awk is rated by reading its program: what reaches beyond the input is a shell, while a
// comparison, a regular expression's "|" and an "@" in a pattern are not, and the program
// is never taken for a path.
TEST(PolicyRunners, AwkIsRatedByReadingItsProgram) {
  test::TempDir dir;
  const auto ws = std::filesystem::canonical(dir.path());
  // Each program uses a character that is harmless only in its place. In print ($1 > $2) the
  // parentheses make ">" a comparison, in (getline line) > 0 it tests a result, and after "#" it
  // is part of a comment. Every row ends with the program text followed by the input file.
  const std::vector<std::vector<std::string>> plain = {
      {"NR>1", "f"},
      {"$3 > 100", "f"},
      {"length > 80", "f"},
      {"/error|warn/", "f"},
      {"$2 ~ /@example\\.com$/ { print $1 }", "f"},
      {"$0 ~ \"a|b@c\" { n++ } END { print n / 2 }", "f"},
      {"{ print ($1 > $2) }", "f"},
      {"{ x = n++ / 2; y = a / b / c } /x|y/ { print x, y }", "f"},
      {"{ while ((getline line) > 0) n++ } # print > \"out\"", "f"},
      {"-F,", "-e", "NR>1 && $2 >= 3 || /a|b/", "f"},
      {"--", "/[[:alpha:]|]+/", "f"},
  };
  for (const auto& args : plain) {
    // The second word from the end is the program text, index 2 in {"-F,", "-e", program, "f"}.
    // Rows need at least two words, since the unsigned subtraction would wrap on a shorter one.
    SCOPED_TRACE(args[args.size() - 2]);
    const RiskAssessment a = assess_command("awk", args, ws);
    EXPECT_EQ(to_text(a.level), "R3") << a.to_json().dump();
    EXPECT_EQ(a.capability, "unknown_program");
    // /error|warn/ starts with a slash like an absolute path. If it were resolved as one, it would
    // land outside the workspace and set this flag.
    EXPECT_FALSE(a.outside_workspace) << a.to_json().dump();
  }
  // The counterparts of the plain programs. In printf("%s\n", $1) > "out" the parenthesis closes
  // before ">", so it redirects. A newline after a comma continues the print statement, so the ">"
  // on the next line still belongs to it. Text that cannot be read to its end, such as an
  // unterminated string, is rated as a shell.
  expect_rated(
      {
          {"awk", {"BEGIN{system(\"id\")}"}, "R4", "shell"},
          {"awk", {"BEGIN { system (\"id\") }"}, "R4", "shell"},
          {"awk", {"{print > \"out\"}", "f"}, "R4", "shell"},
          {"awk", {"{ print $1 >> \"out\" }", "f"}, "R4", "shell"},
          {"awk", {"{ printf(\"%s\\n\", $1) > \"out\" }", "f"}, "R4", "shell"},
          {"awk", {"{ print $1,\n $2 > \"out\" }", "f"}, "R4", "shell"},
          {"awk", {"{print | \"sort\"}", "f"}, "R4", "shell"},
          {"awk", {"\"date\" | getline d", "f"}, "R4", "shell"},
          {"gawk", {"BEGIN { \"id\" |& getline x }"}, "R4", "shell"},
          {"awk", {"{ getline line < \"/etc/passwd\" }", "f"}, "R4", "shell"},
          {"awk", {"-f", "prog.awk", "f"}, "R4", "shell"},
          {"mawk", {"-W", "exec", "prog.awk", "f"}, "R4", "shell"},
          {"gawk", {"@load \"filefuncs\"; BEGIN { }"}, "R4", "shell"},
          // A division read as a regular expression would hide what follows it.
          {"awk", {"{ x = n++ / 2; print \"id\" | \"sh\"; y = 1 / 2 }", "f"}, "R4", "shell"},
          // A "/" in a bracket expression ends the expression for some awks only.
          {"awk", {"/[/]/; BEGIN { system(\"id\") } /x/", "f"}, "R4", "shell"},
          {"awk", {"{ print \"unterminated }", "f"}, "R4", "shell"},
          {"timeout", {"5", "awk", "/error|warn/", "f"}, "R3", "unknown_program"},
      },
      ws);
  // The operands after the program are paths as ever.
  const RiskAssessment outside = assess_command("awk", {"/x|y/", "/etc/hostname"}, ws);
  EXPECT_TRUE(outside.outside_workspace);
}

TEST(PolicyRunners, PackageRunnersAreRatedWithWhatTheyRun) {
  test::TempDir dir;
  const auto ws = std::filesystem::canonical(dir.path());
  // Has to exist before the rows are rated: npx eslint src is R0 because the tool is in the
  // workspace, while create-app has no such file and is R3.
  dir.write("node_modules/.bin/eslint", "#!/bin/sh\n");
  // The position of -c decides whose option it is. Before a tool name it is npx's own and carries
  // a shell command line, R4; in npx eslint -c config.js src it belongs to eslint and the row
  // stays R0.
  expect_rated(
      {
          {"npm", {"exec", "-c", "touch marker"}, "R4", "shell"},
          {"npm", {"exec", "--call=touch marker"}, "R4", "shell"},
          {"npm", {"exec", "--yes", "--", "sh", "-c", "touch marker"}, "R4", "shell"},
          {"npx", {"sh", "-c", "touch marker"}, "R4", "shell"},
          {"npx", {"-c", "touch marker"}, "R4", "shell"},
          {"pnpm", {"dlx", "--shell-mode", "touch marker"}, "R4", "shell"},
          {"pnpm", {"exec", "bash"}, "R4", "shell"},
          {"yarn", {"dlx", "-p", "x", "sh"}, "R4", "shell"},
          {"yarn", {"exec", "touch marker"}, "R4", "shell"},
          {"bun", {"x", "sh"}, "R4", "shell"},
          {"npx", {"rm", "-rf", "/"}, "R5", "destructive"},
          // What ran before still runs as before.
          {"npx", {"eslint", "src"}, "R0", "validate"},
          {"npx", {"eslint", "-c", "config.js", "src"}, "R0", "validate"},
          {"npx", {"create-app", "x"}, "R3", "script"},
          {"npm", {"exec", "eslint"}, "R2", "script"},
          {"npm", {"run", "dev"}, "R2", "script"},
      },
      ws);
}

TEST(PolicyRunners, GitProgramsOfTheCallersChoosing) {
  test::TempDir dir;
  const auto ws = std::filesystem::canonical(dir.path());
  // The subcommand alone does not settle the rating. archive HEAD is R0, -o out.tar makes it R2,
  // and --remote makes it R4 even without --exec. In grep, -O takes its program in the same word,
  // while -n leaves the search at R0.
  expect_rated(
      {
          {"git", {"archive", "--remote=.", "--exec=touch marker", "HEAD"}, "R4", "shell"},
          {"git", {"archive", "--remote", "origin", "HEAD"}, "R4", "shell"},
          {"git", {"archive", "-o", "out.tar", "HEAD"}, "R2", "workspace_write"},
          {"git", {"archive", "HEAD"}, "R0", "read"},
          {"git", {"grep", "--open-files-in-pager=touch marker", "x"}, "R4", "shell"},
          {"git", {"grep", "-Otouch marker", "x"}, "R4", "shell"},
          {"git", {"grep", "-n", "x"}, "R0", "read"},
          {"git", {"bisect", "run", "sh", "-c", "touch marker"}, "R4", "shell"},
      },
      ws);
}

// What people run every day keeps its rating.
TEST(PolicyRunners, OrdinaryCommandsKeepTheirRating) {
  test::TempDir dir;
  const auto ws = std::filesystem::canonical(dir.path());
  // A baseline against rules that grow too strict. make test sits at R1 where the other test
  // runners are R0, and ./gradlew is R3 because it is given as a path.
  expect_rated(
      {
          {"npm", {"test"}, "R0", "validate"},
          {"pytest", {"-q"}, "R0", "validate"},
          {"cargo", {"test"}, "R0", "validate"},
          {"go", {"test", "./..."}, "R0", "validate"},
          {"git", {"status"}, "R0", "read"},
          {"cat", {"f"}, "R0", "read"},
          {"grep", {"-rn", "x", "."}, "R0", "read"},
          {"make", {"test"}, "R1", "validate"},
          {"./gradlew", {"test"}, "R3", "unknown_program"},
      },
      ws);
}

}  // namespace
}  // namespace bv::policy

// The command policy reads a command line as the program does: a program given as a path
// is the file it names, a value that leads out of the workspace is a path whatever it looks
// like, and an option counts in every spelling the program takes.
#include "exec/policy_fixture.hpp"

#include <algorithm>

namespace bv::policy {
namespace {

using namespace policy_fixture;

// Command lines are rated against a workspace and a home folder under one temporary root, then
// their levels, reasons and flags are compared. Most tests read hand-written tables, and those
// about paths first create the folders that make the paths resolve. The largest test generates its
// command lines instead: from one row it builds name prefixes, joined values and letter bundles,
// rates the first of them, and takes that rating as the lower bound for the rest and for the
// program given as a path. The last test guards the other side, that plain commands are still
// allowed.
class PolicySpelling : public PolicyPaths {
protected:
  // Passes the test's own home explicitly, so "~" and the protected folders do not depend on the
  // account that runs the tests. Files a case relies on must be created before the call.
  RiskAssessment rate(const std::string& program, const std::vector<std::string>& args) const {
    return assess_command(program, args, root_ / "ws", root_ / "home");
  }
  // For failure messages only. Joining with spaces loses the argument boundaries, so the result
  // must not be split or parsed again.
  static std::string line(const std::string& program, const std::vector<std::string>& args) {
    std::string shown = program;
    for (const auto& a : args) shown += " " + a;
    return shown;
  }
};

TEST_F(PolicySpelling, AProgramGivenAsAPathIsTheFileItNames) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string level;
  };
  // A path lifts a low rating to R3 but does not lower a higher one. ./git status is R3 although
  // git status by name is R0, while ./sudo ls keeps R4 and ./rm -rf dist keeps R5. The test
  // creates none of these files, so the rating has to come from the spelling.
  const std::vector<Case> cases = {
      {"tools/cat", {"a.txt"}, "R3"},       {"./git", {"status"}, "R3"},
      {"/some/where/ls", {}, "R3"},         {"./scripts/build.sh", {}, "R3"},
      {"bin/npm", {"test"}, "R3"},          {"./sudo", {"ls"}, "R4"},
      {"x/python3", {"-c", "1"}, "R4"},     {"./rm", {"-rf", "dist"}, "R5"},
  };
  for (const auto& c : cases) {
    const RiskAssessment a = rate(c.program, c.args);
    EXPECT_EQ(to_text(a.level), c.level) << line(c.program, c.args);
    // Only the R3 rows owe their rating to the path. In the R4 and R5 rows the capability comes
    // from what the named program does, so it is left unchecked.
    if (a.level == RiskLevel::R3) EXPECT_EQ(a.capability, "unknown_program") << line(c.program, c.args);
    // The card names the file as written.
    EXPECT_EQ(a.reasons.back(), "Runs the file " + c.program + ", not a program found on the search path")
        << line(c.program, c.args);
  }
  // A refusal by name stays a refusal.
  EXPECT_EQ(rate("./rm", {"-rf", "/"}).decision, Decision::Block);
  EXPECT_EQ(rate("/sbin/reboot", {}).decision, Decision::Block);
}

// Folders named "x:" and "-" (an archive can bring them) make a URL-looking or dash-led value
// a path that leads out of the workspace.
TEST_F(PolicySpelling, AValueThatLeadsOutOfTheWorkspaceIsCheckedAsAPath) {
  fs::create_directories(root_ / "ws/x:");
  // Gives -/../../outside/secret.txt the same walk. The value starts with a dash, so the table
  // tries it both after "--" and on its own.
  fs::create_directories(root_ / "ws/-");
  // A sibling of ws: outside the workspace, but not one of the protected places, so reading from
  // it is R1 and not R3.
  fs::create_directories(root_ / "outside");
  tmp_.write("outside/secret.txt", "s");
  tmp_.write("ws/a.txt", "a");
  const fs::path data = root_ / "home/.local/share/com.brindlecot.code";
  fs::create_directories(data);
  tmp_.write("home/.local/share/com.brindlecot.code/sessions.sqlite3", "db");
  // The expected reasons hold the resolved absolute path and not the argument as typed, so both
  // they and the joined -C and -uo values are built from this string.
  const std::string outside = (root_ / "outside").string();

  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string level, capability, reason;
  };
  // The same place is rated by what is done there: cat of a file in outside is R1, while cp, sort
  // -o and tar -C into it are R3. Reading .ssh/id_rsa is R3 already because that location is
  // protected. In -uo followed by a path, u is a switch and o takes the rest of the word as its
  // file.
  const std::vector<Case> cases = {
      {"cat", {"x://../../outside/secret.txt"}, "R1", "read_outside",
       "Reads outside the workspace: " + outside + "/secret.txt"},
      {"cat", {"--", "-/../../outside/secret.txt"}, "R1", "read_outside",
       "Reads outside the workspace: " + outside + "/secret.txt"},
      {"cat", {"-/../../outside/secret.txt"}, "R1", "read_outside",
       "Reads outside the workspace: " + outside + "/secret.txt"},
      {"cat", {"x://../../home/.ssh/id_rsa"}, "R3", "outside_workspace",
       "Targets protected location " + (root_ / "home/.ssh/id_rsa").string()},
      {"cp", {"a.txt", "x://../../outside/pwned.txt"}, "R3", "outside_workspace",
       "Writes outside the workspace: " + outside + "/pwned.txt"},
      {"sort", {"-o../outside/out.txt", "a.txt"}, "R3", "outside_workspace",
       "Writes outside the workspace: " + outside + "/out.txt"},
      {"sort", {"-uo" + outside + "/out.txt", "a.txt"}, "R3", "outside_workspace",
       "Writes outside the workspace: " + outside + "/out.txt"},
      {"sort", {"--output=../outside/out.txt", "a.txt"}, "R3", "outside_workspace",
       "Writes outside the workspace: " + outside + "/out.txt"},
      {"tar", {"-xf", "t.tar", "-C" + outside}, "R3", "outside_workspace", "Writes outside the workspace: " + outside},
      {"npm", {"test", "--node-options=--require=../outside/x.js"}, "R4", "shell",
       "Option names a program or code for the package tool to run"},
      // The program's own data folder: its database, keys and logs.
      {"cat", {"~/.local/share/com.brindlecot.code/sessions.sqlite3"}, "R3", "outside_workspace",
       "Targets protected location " + (data / "sessions.sqlite3").string()},
  };
  for (const auto& c : cases) {
    const RiskAssessment a = rate(c.program, c.args);
    EXPECT_EQ(to_text(a.level), c.level) << line(c.program, c.args);
    EXPECT_EQ(a.capability, c.capability) << line(c.program, c.args);
    // Holds for the npm row too, although its reason speaks of code: the path ../outside/x.js sits
    // behind two equals signs in --node-options=--require=../outside/x.js and still has to be
    // noticed.
    EXPECT_TRUE(a.outside_workspace) << line(c.program, c.args);
    // Searches the whole list because a command can give several reasons. The match is on the full
    // string, so a change in wording fails here.
    EXPECT_NE(std::find(a.reasons.begin(), a.reasons.end(), c.reason), a.reasons.end())
        << line(c.program, c.args) << ": " << a.to_json().dump();
  }
  // Writing there is guarded like the other protected places.
  EXPECT_EQ(assess_file_write(root_ / "ws", data / "keys.json", false, root_ / "home").level, RiskLevel::R4);

  // A real URL, a field separator and plain options stay what they were.
  for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"cut", {"-d/", "-f2", "a.txt"}},
           {"sort", {"-t/", "-k2", "a.txt"}},
           {"ls", {"-la"}},
           {"head", {"-n5", "a.txt"}},
           {"grep", {"-rn", "https://example.com/a/../b", "."}}}) {
    // The slash in cut -d/ and sort -t/ is a separator; taken as a path it would be the file
    // system root. The URL given to grep contains "..", but a/../b only steps back within itself,
    // so even read as a path it does not leave the workspace.
    const RiskAssessment a = rate(program, args);
    EXPECT_EQ(a.level, RiskLevel::R0) << line(program, args) << ": " << a.to_json().dump();
    EXPECT_FALSE(a.outside_workspace) << line(program, args);
  }
  // Only the path flag is checked, to show that a real URL is not taken for a file outside the
  // workspace. The level of a download is not fixed here.
  const RiskAssessment curl = rate("curl", {"https://example.com/a"});
  EXPECT_FALSE(curl.outside_workspace);
}

TEST_F(PolicySpelling, PackageToolOptionsThatRunCodeOrReachAHost) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string level;
    // Compared in both directions, so a command wrongly marked as reaching a host fails just like
    // one whose mark is missing.
    bool network;
  };
  // Level and network move separately. --node-options makes npm test R4 with no network, while
  // --registry makes it R1 with network. npm ls is R0 until a registry is named, and --reg is
  // enough for that because npm accepts shortened option names. --prefix, -C, --dir and --cwd are
  // R4 because they choose another folder, whose package file then supplies the scripts that run.
  const std::vector<Case> cases = {
      {"npm", {"test", "--node-options=--require=./evil.js"}, "R4", false},
      {"npm", {"test", "--script-shell=./evilshell.sh"}, "R4", false},
      {"npm", {"test", "--script-sh", "./evilshell.sh"}, "R4", false},
      {"npm", {"run", "lint", "--userconfig=./npmrc"}, "R4", false},
      {"npm", {"test", "--globalconfig", "./npmrc"}, "R4", false},
      {"npm", {"test", "--prefix=sub"}, "R4", false},
      {"npm", {"test", "-C", "sub"}, "R4", false},
      {"pnpm", {"test", "--config.script-shell=./evil.sh"}, "R4", false},
      {"pnpm", {"--dir", "sub", "test"}, "R4", false},
      {"yarn", {"--cwd", "sub", "test"}, "R4", false},
      {"bun", {"test", "--preload", "./evil.ts"}, "R4", false},
      {"npx", {"--node-options=--require=./evil.js", "jest"}, "R4", false},
      {"npm", {"view", "left-pad", "--registry=http://127.0.0.1:9/DATA"}, "R1", true},
      {"npm", {"view", "left-pad"}, "R1", true},
      {"npm", {"ls", "--reg", "http://127.0.0.1:9/"}, "R1", true},
      {"npm", {"test", "--registry=http://127.0.0.1:9/"}, "R1", true},
      {"pip", {"list", "--index-url", "http://127.0.0.1:9/simple"}, "R1", true},
      {"pip", {"search", "x"}, "R1", true},
      // Unchanged: plain read-only and validation commands.
      {"npm", {"test"}, "R0", false},
      {"npm", {"ls"}, "R0", false},
      {"npm", {"run", "lint", "--silent"}, "R0", false},
      {"npm", {"test", "--prefer-offline"}, "R0", false},
      {"pip", {"show", "x"}, "R0", false},
  };
  for (const auto& c : cases) {
    const RiskAssessment a = rate(c.program, c.args);
    EXPECT_EQ(to_text(a.level), c.level) << line(c.program, c.args) << ": " << a.to_json().dump();
    EXPECT_EQ(a.network, c.network) << line(c.program, c.args);
  }
}

// For every option the policy treats as dangerous: every spelling its program takes rates at
// least as high as the full one, and so does the program given as a path.
TEST_F(PolicySpelling, EverySpellingOfADangerousOptionRatesAsTheFullOne) {
  // One option and the parts from which its spellings are built. A row needs a long name or a
  // letter; with neither, the list of spellings would be empty and taking its front would be
  // undefined.
  struct Row {
    std::string program;
    // Words placed ahead of the option, with those in after placed behind it. The zip row becomes
    // a.zip f --unzip-command cmd -T.
    std::vector<std::string> before;
    std::string long_name;  // empty: the option has no long form
    std::size_t shortest;   // the shortest prefix the program takes; 0: no abbreviation
    bool equals;            // whether the program takes "--name=value"
    char letter;            // the short letter, or 0
    std::string bundle;     // value-less letters the short one may follow in a bundle
    std::string value;      // the option's value; empty: it takes none
    std::vector<std::string> after;
    RiskLevel least;        // what the full spelling rates
    std::vector<std::vector<std::string>> more = {};  // whole command lines of the program's own forms
  };
  // The number counts characters, dashes included. For --to-command, 6 starts at --to-c and runs
  // to the full 12 characters: seven names, each with a separate and an "=" value, so 14
  // spellings. Lines in the last field are complete and get nothing added, which allows forms the
  // generator cannot build, such as tar's dashless xIf prog t.tar, where the values follow in the
  // order of their letters.
  const std::vector<Row> rows = {
      {"tar", {"-xf", "t.tar"}, "--to-command", 6, true, 0, "", "sh -c x", {}, RiskLevel::R4},
      {"tar", {"-xf", "t.tar"}, "--use-compress-program", 5, true, 'I', "v", "prog", {}, RiskLevel::R4,
       {{"xIf", "prog", "t.tar"}, {"-xvIprog", "-f", "t.tar"}}},
      {"tar", {"-xf", "t.tar"}, "--checkpoint-action", 13, true, 0, "", "exec=sh", {"--checkpoint"}, RiskLevel::R4},
      {"tar", {"-xf", "t.tar"}, "--info-script", 5, true, 'F', "v", "s.sh", {}, RiskLevel::R4, {{"xFf", "s", "t.tar"}}},
      {"tar", {"-xf", "t.tar"}, "--new-volume-script", 6, true, 0, "", "s.sh", {}, RiskLevel::R4},
      {"tar", {"-xf", "t.tar"}, "--rsh-command", 4, true, 0, "", "rsh", {}, RiskLevel::R4},
      {"tar", {"-xf", "t.tar"}, "--rmt-command", 4, true, 0, "", "rmt", {}, RiskLevel::R4},
      {"sort", {"a.txt"}, "--output", 3, true, 'o', "u", "out.txt", {}, RiskLevel::R2},
      {"sort", {"a.txt"}, "--compress-program", 4, true, 0, "", "gzip", {}, RiskLevel::R4},
      {"file", {"a.txt"}, "--compile", 4, false, 'C', "b", "", {}, RiskLevel::R2},
      {"rg", {"x"}, "--pre", 0, true, 0, "", "cmd", {}, RiskLevel::R4},
      {"rg", {"x"}, "--search-zip", 0, false, 'z', "i", "", {}, RiskLevel::R4},
      {"rg", {"x"}, "--hostname-bin", 0, true, 0, "", "h", {}, RiskLevel::R4},
      {"wget", {"https://example.com"}, "--post-data", 8, true, 0, "", "a=1", {}, RiskLevel::R3},
      {"wget", {"https://example.com"}, "--post-file", 8, true, 0, "", "f", {}, RiskLevel::R3},
      {"wget", {"https://example.com"}, "--body-data", 8, true, 0, "", "a=1", {"--method=PUT"}, RiskLevel::R3},
      {"wget", {"https://example.com"}, "--method", 4, true, 0, "", "POST", {}, RiskLevel::R3},
      {"wget", {"https://example.com"}, "--output-document", 10, true, 'O', "q", "out", {}, RiskLevel::R2},
      {"wget", {"https://example.com"}, "--output-file", 10, true, 'o', "q", "log", {}, RiskLevel::R2},
      {"curl", {"https://example.com"}, "--output", 0, false, 'o', "s", "out", {}, RiskLevel::R2},
      {"curl", {"https://example.com"}, "--data", 0, false, 'd', "s", "a=1", {}, RiskLevel::R3},
      {"curl", {"https://example.com"}, "--form", 0, false, 'F', "s", "a=1", {}, RiskLevel::R3},
      {"curl", {"https://example.com"}, "--upload-file", 0, false, 'T', "s", "f", {}, RiskLevel::R3},
      {"curl", {"https://example.com"}, "--request", 0, false, 'X', "s", "POST", {}, RiskLevel::R3},
      {"python3", {}, "", 0, false, 'c', "I", "print(1)", {}, RiskLevel::R4},
      {"node", {}, "--eval", 0, true, 'e', "", "1", {}, RiskLevel::R4},
      {"node", {}, "--print", 0, true, 'p', "", "1", {}, RiskLevel::R4, {{"-pe", "1"}}},
      {"perl", {}, "", 0, false, 'e', "n", "print", {}, RiskLevel::R4},
      {"perl", {}, "", 0, false, 'E', "l", "say 1", {}, RiskLevel::R4},
      {"ruby", {}, "", 0, false, 'e', "n", "p 1", {}, RiskLevel::R4},
      {"cargo", {"build"}, "--config", 0, true, 0, "", "x=1", {}, RiskLevel::R4},
      {"zip", {"a.zip", "f"}, "--unzip-command", 5, true, 0, "", "cmd", {"-T"}, RiskLevel::R4,
       {{"a.zip", "f", "-T", "-TT", "cmd"}, {"a.zip", "f", "-T", "-TTcmd"}, {"a.zip", "f", "-T", "-TT=cmd"}}},
      {"rsync", {"a", "host:b"}, "--rsh", 0, true, 'e', "a", "ssh", {}, RiskLevel::R4},
      {"rsync", {"a", "host:b"}, "--rsync-path", 0, true, 0, "", "x", {}, RiskLevel::R4},
      {"rsync", {"a", "b"}, "--delete", 0, false, 0, "", "", {}, RiskLevel::R5,
       {{"--del", "a", "b"}, {"--delete-after", "a", "b"}}},
      {"sed", {}, "--in-place", 3, false, 'i', "n", "", {"s/a/b/", "f"}, RiskLevel::R2},
      {"sed", {}, "--expression", 3, true, 'e', "n", "w out.txt", {"f"}, RiskLevel::R2},
      {"vitest", {"run"}, "--update", 0, false, 'u', "", "", {}, RiskLevel::R2},
      {"eslint", {"."}, "--fix", 0, false, 0, "", "", {}, RiskLevel::R2, {{".", "--fix=true"}}},
      {"prettier", {"."}, "--write", 0, false, 'w', "", "", {}, RiskLevel::R2, {{".", "--write=true"}}},
      {"npm", {"test"}, "--script-shell", 5, true, 0, "", "./evil.sh", {}, RiskLevel::R4},
      {"npm", {"test"}, "--node-options", 8, true, 0, "", "--require=./evil.js", {}, RiskLevel::R4},
      {"npm", {"test"}, "--userconfig", 7, true, 0, "", "./npmrc", {}, RiskLevel::R4},
      {"npm", {"test"}, "--globalconfig", 9, true, 0, "", "./npmrc", {}, RiskLevel::R4},
      {"npm", {"test"}, "--prefix", 7, true, 'C', "", "sub", {}, RiskLevel::R4},
      {"npm", {"ls"}, "--registry", 5, true, 0, "", "http://127.0.0.1:9/", {}, RiskLevel::R1},
  };

  for (const auto& row : rows) {
    // Starts from a fresh copy of the leading words on each call, so one spelling does not leak
    // into the next. The option arrives as one word or two, depending on whether its value is
    // joined.
    auto with = [&](std::vector<std::string> option) {
      std::vector<std::string> args = row.before;
      args.insert(args.end(), option.begin(), option.end());
      args.insert(args.end(), row.after.begin(), row.after.end());
      return args;
    };
    // An empty value marks a plain switch. Such a row gets only the bare name and letters, since a
    // joined or separate value would be a different command line.
    const bool has_value = !row.value.empty();
    std::vector<std::vector<std::string>> spellings;
    if (!row.long_name.empty()) {
      // With 0 the loop starts at the full length and runs once, so no shortened name is tried for
      // a program that does not accept them.
      const std::size_t from = row.shortest ? row.shortest : row.long_name.size();
      for (std::size_t n = from; n <= row.long_name.size(); ++n) {
        const std::string name = row.long_name.substr(0, n);
        if (!has_value) {
          spellings.push_back(with({name}));
          continue;
        }
        spellings.push_back(with({name, row.value}));
        // Left out where the row says the program does not take this form, as with curl, whose
        // long options expect the value as the next word.
        if (row.equals) spellings.push_back(with({name + "=" + row.value}));
      }
    }
    if (row.letter) {
      const std::string letter(1, row.letter);
      std::vector<std::string> bundles = {"-" + letter};
      // Places the letter behind a switch that takes no value. For sort with "u" and 'o' this
      // gives -uo beside -o; a letter that took a value would swallow the o instead.
      if (!row.bundle.empty()) bundles.push_back("-" + row.bundle + letter);
      for (const auto& b : bundles) {
        if (!has_value) {
          spellings.push_back(with({b}));
          continue;
        }
        spellings.push_back(with({b, row.value}));
        // The glued form: with out.txt the sort row yields -oout.txt and -uoout.txt, next to the
        // two spellings that keep the value separate.
        spellings.push_back(with({b + row.value}));
      }
    }
    // The first spelling is the full one.
    const std::vector<std::string> full = spellings.front();
    spellings.insert(spellings.end(), row.more.begin(), row.more.end());
    const RiskAssessment base = rate(row.program, full);
    // Fatal on purpose, unlike the checks below: it ends the whole test, because comparing other
    // spellings with a rating that is already too low would show nothing.
    ASSERT_GE(base.level, row.least) << line(row.program, full) << ": " << base.to_json().dump();
    for (const auto& s : spellings) {
      const RiskAssessment a = rate(row.program, s);
      // A spelling may be rated more strictly but not less. The comparison relies on RiskLevel
      // being ordered from R0 up to R5.
      EXPECT_GE(a.level, base.level) << line(row.program, s) << ": " << a.to_json().dump();
      // With false below true, this fails only when the base rating reports network use and the
      // spelling does not.
      EXPECT_GE(a.network, base.network) << line(row.program, s);
    }
    // Covers a path from the current folder, one through a subfolder and an absolute one.
    for (const std::string& path : {"./" + row.program, "dir/" + row.program, "/abs/" + row.program}) {
      const RiskAssessment a = rate(path, full);
      // The path alone is worth R3, so the larger of the two applies: sort --output needs only R2
      // by name but R3 as ./sort, while an option already at R4 or R5 must not drop.
      EXPECT_GE(a.level, std::max(base.level, RiskLevel::R3)) << line(path, full);
      EXPECT_NE(std::find(a.reasons.begin(), a.reasons.end(),
                          "Runs the file " + path + ", not a program found on the search path"),
                a.reasons.end())
          << line(path, full);
    }
  }
}

TEST_F(PolicySpelling, PlainReadOnlyCommandsStayReadOnly) {
  // Gives cat a real file inside the workspace, so its row covers an ordinary read.
  tmp_.write("ws/a.txt", "a");
  for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"cat", {"a.txt"}},
           {"ls", {}},
           {"git", {"log", "-1"}},
           {"git", {"status", "--short"}},
           {"npm", {"test"}}}) {
    const RiskAssessment a = rate(program, args);
    // Checks the decision and not only a level, since this is what lets the command run without
    // asking. The two flags below must stay clear as well.
    EXPECT_EQ(a.decision, Decision::Allow) << line(program, args) << ": " << a.to_json().dump();
    EXPECT_FALSE(a.outside_workspace);
    EXPECT_FALSE(a.network);
  }
}

}  // namespace
}  // namespace bv::policy

/*
 * Rates a command line by the program it starts and the arguments it gets: out come a risk level
 * from R0 to R5, a command class, a category and reasons. assess_tool walks a chain of program
 * groups in which the first match returns, so a group's place in the chain matters. A group
 * typically starts from a base rating and raises it for options that write, delete, run another
 * program or reach the network. Package managers get their subcommand rated first and then shared
 * option checks on top. Files named inside sed scripts and wget configuration commands go back
 * through a path list for the caller to check.
 */
#include "exec/tool_rules.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "exec/command_arguments.hpp"
#include "exec/git_rules.hpp"
#include "exec/sed_script.hpp"

namespace bv::policy {

namespace fs = std::filesystem;

namespace {

// Options of validation tools that write project files, fetch code or clear folders,
// applied on top of a validation rating.
void check_validator_options(RiskAssessment& a, std::string_view tool, const Args& args) {
  // Snapshot updates and suppression comments change files in the project although the tool itself
  // only validates, so "jest -u" goes from a validation rating to R2. Direct runs, "python -m" and
  // npx share these checks, so an option added here counts for all three.
  if ((one_of(tool, {"jest", "vitest", "playwright"}) &&
       (has_any(args, {"-u", "--update", "--update-snapshots"}) || any_starts(args, "--updateSnapshot"))) ||
      (tool == "ruff" && has(args, "--add-noqa")) || (tool == "biome" && has_any(args, {"--apply", "--apply-unsafe"})))
    a.raise(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write", "Tool rewrites project files");
  // A prefix test, so that both "--basetemp=DIR" and "--basetemp DIR" match.
  if (tool == "pytest" && any_starts(args, "--basetemp"))
    a.raise(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_delete",
            "pytest --basetemp clears the folder it names");
  // The network flag is set apart from the level: raising the rating does not say that packages
  // are fetched.
  if (tool == "mypy" && has(args, "--install-types")) {
    a.raise(RiskLevel::R2, CommandClass::ProjectWrite, "package_install", "Installs Python packages");
    a.network = true;
  }
  // These words are subcommands, looked for anywhere among the arguments. "playwright install"
  // thus becomes R3 while "playwright test" keeps its validation rating.
  if (tool == "playwright" && has_any(args, {"install", "install-deps"})) {
    a.raise(RiskLevel::R3, CommandClass::SystemChange, "package_install", "Downloads and installs browsers");
    a.network = true;
  }
}

// Whether an interpreter is given code on its command line, in any spelling it takes:
// "-cCODE", "-Ic CODE", "--eval=CODE", "-pe CODE", "-ne CODE".
bool runs_inline_code(std::string_view name, const Args& args) {
  // The plain spellings are tried first, for every interpreter and at any position. A "-c" after a
  // script's name counts too, which errs toward the stricter rating.
  if (has_any(args, {"-c", "-e", "--eval", "-p"})) return true;
  // The bundled spellings need a walk that stops where python stops reading options, or a script's
  // own arguments would be taken for python's.
  if (name == "python" || name == "python3") {
    // python reads its own options up to the script, "-m MODULE" or "-c CODE".
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string_view a = args[i];
      // Its value is the next word. Without the skip, that value would look like the script
      // operand and end the search too early.
      if (a == "--check-hash-based-pycs") {
        ++i;
        continue;
      }
      if (a.starts_with("--") && a != "--") continue;
      // A lone "-" (program from standard input), "--" or a first word without a dash ends
      // python's options, so no -c can follow.
      if (a == "-" || a == "--" || !a.starts_with("-")) return false;
      for (std::size_t k = 1; k < a.size(); ++k) {
        if (a[k] == 'c') return true;
        if (a[k] == 'm') return false;
        if (a[k] == 'W' || a[k] == 'X') {
          // -W and -X take a value that ends the bundle. In "-Wignore" it is attached and nothing
          // is skipped; in "-W ignore" the letter is last, so the next word is skipped as its
          // value.
          if (k + 1 == a.size()) ++i;
          break;
        }
      }
    }
    return false;
  }
  // The last argument of any_bundle_has lists letters that take a value, after which the rest of
  // the bundle is text and not options. The lengths 6 and 7 are those of "--eval" and "--print" in
  // full, so no shorter prefix is asked for, while "--eval=CODE" is still covered.
  if (name == "node")
    return any_bundle_has(args, 'e', "r") || any_bundle_has(args, 'p', "r") || any_long_option(args, "--eval", 6) ||
           any_long_option(args, "--print", 7);
  // -E runs code like -e, with perl's optional features turned on, so both letters are looked for.
  if (name == "perl") return any_bundle_has(args, 'e', "IMmdDxC") || any_bundle_has(args, 'E', "IMmdDxC");
  if (name == "ruby") return any_bundle_has(args, 'e', "CEIrFxKTW");
  return false;
}

// Whether a package script's name promises only a check or a build. The match is on the whole
// name: "test:unit" is accepted, "test:watch" is not and gets the rating of an ordinary project
// script. The script's contents are not read.
bool is_validation_script(std::string_view name) {
  // Adding a name here lowers "run NAME" from R2 to R0 for every package manager.
  return one_of(name, {"tsc", "e2e", "test", "lint", "jest", "build", "check", "vitest", "test:e2e", "typecheck",
                       "test:unit", "type-check", "lint:check", "format:check"});
}

// The module a python command line runs with -m, read as the interpreter does: a
// script operand before any -m runs that script instead.
std::optional<std::string_view> python_module(const Args& args) {
  // Returns at the first word that decides: "-m pytest" and "-mpytest" both give "pytest", and
  // "x.py -m pytest" gives nothing because x.py comes first.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "-m") return opt_arg(args, i + 1);
    if (a.starts_with("-m")) return a.substr(2);
    // Steps over the option's value, so in "-W ignore -m pytest" the word "ignore" is not mistaken
    // for a script and pytest is still found.
    if (a == "-W" || a == "-X") {
      ++i;
      continue;
    }
    if (a == "-" || !a.starts_with("-")) return std::nullopt;
  }
  return std::nullopt;
}

// Rates node, deno, ruby and python when they run a script or module. assess_tool calls it after
// its inline-code test, so command lines recognised as carrying code have already been rated R4.
RiskAssessment rate_script_runner(std::string_view name, const Args& args) {
  RiskAssessment a;
  const bool python = name == "python" || name == "python3";
  // Only python runs a named module; "python x.py -m pytest" runs x.py, and node,
  // deno and ruby have no module runner at all.
  const auto module = python ? python_module(args) : std::nullopt;
  // These modules check or compile a project and start at R0. Any other module falls through to
  // the script rating, since what it does is not known here.
  if (module && one_of(*module, {"mypy", "ruff", "pytest", "unittest", "compileall"})) {
    a = RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "validate", "Runs project tests");
    if (*module == "ruff" && (has(args, "format") || has_any(args, {"--fix", "--write", "-w"})))
      a.raise(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write", "Tool rewrites project files");
    // The module's name stands in for the tool's, so "python -m mypy --install-types" is raised
    // just as "mypy --install-types" is.
    check_validator_options(a, *module, args);
  } else if (one_of(arg_at(args, 0), {"-V", "--version"})) {
    // Only the first argument is looked at: in "python x.py --version" the option belongs to x.py,
    // which still runs.
    a = RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "read", "Version check");
  } else {
    a = RiskAssessment::make(RiskLevel::R3, CommandClass::ExternalSideEffect, "script",
                             "Runs a script whose effects depend on its contents");
  }
  // pip is not among the modules accepted above; this adds the reason that packages are installed
  // to the rating made there.
  if (python && has(args, "-m") && has(args, "pip"))
    a.raise(RiskLevel::R2, CommandClass::ProjectWrite, "package_install", "Installs Python packages");
  return a;
}

// wget's short options that take a value, which ends a bundle.
constexpr std::string_view kWgetTakesValue = "aABDeiIlnoOPQRtTUwX";

// What a wget configuration command given with -e/--execute (a .wgetrc line) does. Names
// are read as wget reads them: without case, '_' or '-'.
enum class WgetCommand { Other, Program, ReadsFile, WritesFile, SendsFile, SendsData, Method };

// Looks a command up by its exact name, so the caller must first lower its case and drop '_' and
// '-'. A name missing from the table gives Other, which adds nothing to the rating.
WgetCommand wget_command_kind(std::string_view name) {
  static constexpr std::pair<std::string_view, WgetCommand> kCommands[] = {
      {"useaskpass", WgetCommand::Program},       {"chooseconfig", WgetCommand::Program},
      {"outputdocument", WgetCommand::WritesFile}, {"logfile", WgetCommand::WritesFile},
      {"dirprefix", WgetCommand::WritesFile},     {"savecookies", WgetCommand::WritesFile},
      {"warcfile", WgetCommand::WritesFile},      {"warctempdir", WgetCommand::WritesFile},
      {"rejectedlog", WgetCommand::WritesFile},   {"hstsfile", WgetCommand::WritesFile},
      {"input", WgetCommand::ReadsFile},          {"loadcookies", WgetCommand::ReadsFile},
      {"cacertificate", WgetCommand::ReadsFile},  {"cadirectory", WgetCommand::ReadsFile},
      {"certificate", WgetCommand::ReadsFile},    {"privatekey", WgetCommand::ReadsFile},
      {"crlfile", WgetCommand::ReadsFile},        {"egdfile", WgetCommand::ReadsFile},
      {"randomfile", WgetCommand::ReadsFile},     {"pinnedpubkey", WgetCommand::ReadsFile},
      {"warccdxdedup", WgetCommand::ReadsFile},   {"postfile", WgetCommand::SendsFile},
      {"bodyfile", WgetCommand::SendsFile},       {"postdata", WgetCommand::SendsData},
      {"bodydata", WgetCommand::SendsData},       {"method", WgetCommand::Method},
  };
  for (const auto& [known, kind] : kCommands)
    if (name == known) return kind;
  return WgetCommand::Other;
}

// Rates the configuration commands of a wget command line: a program they name (and
// --use-askpass, and --config, whose file may name one) runs it; a file they name is a
// path for the caller to check, written or read.
void check_wget_configuration(RiskAssessment& r, const Args& args, std::vector<std::string>& paths) {
  // The numbers are the shortest prefixes accepted: 7 letters is "--use-a" and 6 is "--conf".
  bool program = any_long_option(args, "--use-askpass", 7) || any_long_option(args, "--config", 6);
  // Each -e adds one configuration line, whether written "-e LINE", "--execute=LINE" or at the end
  // of a bundle, and each line is rated on its own.
  for (std::string_view line : option_values(args, {"--execute", 5, 'e', kWgetTakesValue})) {
    // The line is cut at its first '='. "Output_Document = out.html" gives the name
    // "outputdocument", once case, underscore and spaces are gone, and the trimmed value
    // "out.html". Without a '=' the whole line is the name and the value is empty.
    const std::size_t eq = line.find('=');
    std::string name;
    for (char c : line.substr(0, eq))
      if (c != '_' && c != '-' && !std::isspace(static_cast<unsigned char>(c)))
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string value(eq == std::string_view::npos ? std::string_view() : text::trim(line.substr(eq + 1)));
    switch (wget_command_kind(name)) {
      case WgetCommand::Program:
        // Remembered rather than raised at once, so that options and any number of -e commands
        // lead to a single raise after the loop.
        program = true;
        break;
      case WgetCommand::WritesFile:
        r.raise(RiskLevel::R2, CommandClass::ProjectWrite, "network_read", "Writes the download to disk");
        // The path is kept besides the raise, because R2 says that a file is written but not
        // whether it lies somewhere allowed.
        paths.push_back(value);
        break;
      case WgetCommand::ReadsFile:
        // Reading a file leaves the level alone; the path is passed on so the caller can judge
        // what is read.
        paths.push_back(value);
        break;
      case WgetCommand::SendsFile:
        paths.push_back(value);
        // A file that is sent is both a path to check and an upload, so it goes on to the raise
        // for sent data.
        [[fallthrough]];
      case WgetCommand::SendsData:
        r.raise(RiskLevel::R3, CommandClass::ExternalSideEffect, "network_write", "Sends data to a remote service");
        break;
      case WgetCommand::Method:
        // GET and HEAD, in any case, ask for data. Any other value counts as sending, an empty one
        // included.
        if (!ascii_ieq(value, "GET") && !ascii_ieq(value, "HEAD"))
          r.raise(RiskLevel::R3, CommandClass::ExternalSideEffect, "network_write", "Sends data to a remote service");
        break;
      case WgetCommand::Other:
        break;
    }
  }
  if (program) r.raise(RiskLevel::R4, CommandClass::SystemChange, "shell", "wget's configuration names a program to run");
}

// Rates curl, wget, http and xh in stages: first whether the request sends data, which picks R3 or
// R1 as the base, then whether the answer is written to disk, and last whether options come from a
// configuration. Paths are added only for wget.
RiskAssessment rate_network_transfer(std::string_view name, const Args& args, std::vector<std::string>& paths) {
  const bool curl = name == "curl";
  const bool httpie = name == "http" || name == "xh";
  // An unknown or custom method counts as a write, because only GET and HEAD are let through.
  auto not_get = [](std::string_view m) { return !ascii_ieq(m, "GET") && !ascii_ieq(m, "HEAD"); };

  // These spellings are tested alike for all four programs. The "--data" prefix takes in curl's
  // --data-raw, --data-binary and --data-urlencode.
  bool sends = has_any(args, {"-d", "-F", "-T", "--form", "--post-data", "--post-file", "--upload-file", "--json"}) ||
               any_starts(args, "--data") || any_starts(args, "--body-");
  // wget accepts shortened long options; 8 letters is "--post-d", "--post-f", "--body-d" or
  // "--body-f", where the names first differ.
  if (name == "wget")
    sends = sends || any_long_option(args, "--post-data", 8) || any_long_option(args, "--post-file", 8) ||
            any_long_option(args, "--body-data", 8) || any_long_option(args, "--body-file", 8);
  // One sign of sending is enough, so the loop ends as soon as it is found.
  for (std::size_t i = 0; i < args.size() && !sends; ++i) {
    std::string_view a = args[i];
    // Takes "--method=PUT" and "--method PUT", and prefixes down to "--me". The value is what
    // follows '=' or, without one, the next word.
    if (name == "wget" && long_option_is(a, "--method", 4)) {
      const auto eq = a.find('=');
      if (not_get(eq != std::string_view::npos ? a.substr(eq + 1) : arg_at(args, i + 1))) sends = true;
    }
    if ((a == "-X" || a == "--request") && i + 1 < args.size() && not_get(args[i + 1])) sends = true;
    if (a.starts_with("--method=") && not_get(a.substr(9))) sends = true;
    if (curl && a.size() > 1 && a[0] == '-' && a[1] != '-') {
      // curl bundles short options; one that takes a value ends the bundle.
      static constexpr std::string_view kTakesValue = "AbcCdDeEFHKmoPQrtTuUwxXyYz";
      // In "-sXPOST" the s takes no value, then X finds "POST" attached and marks a write. In
      // "-od" the o takes "d" as its file name and the walk stops before d could be read as the
      // data option.
      for (std::size_t k = 1; k < a.size(); ++k) {
        char c = a[k];
        // Tested before the break below, since d, F and T take values themselves and would
        // otherwise end the walk unnoticed.
        if (c == 'd' || c == 'F' || c == 'T') sends = true;
        if (c == 'X') {
          // The method is the rest of the bundle or, when X is its last letter, the next argument.
          std::string_view method = k + 1 < a.size() ? a.substr(k + 1) : arg_at(args, i + 1);
          if (not_get(method)) sends = true;
        }
        if (kTakesValue.find(c) != std::string_view::npos) break;
      }
    }
    if (httpie) {
      // A method word, a form, or a request item that carries data makes a write.
      if (a == "-f" || a == "--raw" || a == "--multipart") sends = true;
      // Words with "://" are left out because a URL's query may hold '=' without any data being
      // sent.
      if (!a.starts_with("-") && a.find("://") == std::string_view::npos) {
        if (one_of(text::ascii_lower(a), {"post", "put", "patch", "delete"})) sends = true;
        // The first '=' decides, and it must have a key before it. For "q==x" the text from there
        // starts with "==", a query parameter; for "n:=1" it is "=1", which is data.
        std::size_t eq = a.find('=');
        if (eq != std::string_view::npos && eq > 0 && a.substr(eq).rfind("==", 0) != 0 && a[eq - 1] != '=') {
          // "key==value" is a query parameter; "key=value" and "key:=json" are data.
          sends = true;
        }
      }
    }
  }
  // A plain download is R1, not R0, because it reaches another host even when nothing is stored.
  RiskAssessment r = sends ? RiskAssessment::make(RiskLevel::R3, CommandClass::ExternalSideEffect, "network_write",
                                                  "Sends data to a remote service")
                           : RiskAssessment::make(RiskLevel::R1, CommandClass::LocalSafeWrite, "network_read",
                                                  "Downloads from the network");
  r.network = true;
  bool writes = has_any(args, {"-o", "-O"}) || any_starts(args, "--output");
  // The lists differ in one letter: when looking for 'O', 'o' is among the letters that take a
  // value, so in "-oO" the O is the file's name. When looking for 'o' it is left out, being the
  // letter sought.
  if (!writes && curl) writes = any_bundle_has(args, 'o', "AbcCdDeEFHKmPQrtTuUwxXyYz") ||
                                any_bundle_has(args, 'O', "AbcCdDeEFHKmoPQrtTuUwxXyYz");
  // wget's -O names the document and -o the log file; either one writes to disk.
  if (!writes && name == "wget") writes = any_bundle_has(args, 'O', "aABeilPtTUwY") ||
                                          any_bundle_has(args, 'o', "aABeilOPtTUwY");
  if (writes) r.raise(RiskLevel::R2, CommandClass::ProjectWrite, "network_read", "Writes the download to disk");
  // Runs after the base rating exists, because the commands it reads can only add to it.
  if (name == "wget") check_wget_configuration(r, args, paths);
  // curl's -K/--config reads options from a file, which may name any output, URL or upload.
  if (curl && (any_long_option(args, "--config", 6) || any_bundle_has(args, 'K', "AbcCdDeEFHKmoPQrtTuUwxXyYz")))
    r.raise(RiskLevel::R3, CommandClass::ExternalSideEffect, "script", "curl reads its options from a file");
  return r;
}

}  // namespace

// For package commands that change nothing but ask a registry. They are R1 with the network flag
// instead of R0, because the question itself leaves the machine.
RiskAssessment registry_query(std::string reason) {
  RiskAssessment a = RiskAssessment::make(RiskLevel::R1, CommandClass::LocalSafeWrite, "network_read",
                                          std::move(reason));
  // Added as a second reason, so the caller's own wording stays first.
  a.reasons.emplace_back("Asks the package registry");
  a.network = true;
  return a;
}

// The rating for a program that matched no group. R3 keeps a new or misspelled name from passing
// as harmless.
RiskAssessment unknown_program() {
  return RiskAssessment::make(RiskLevel::R3, CommandClass::ExternalSideEffect, "unknown_program",
                              "Program is not in a known category; review it before running");
}

// Picks the rating for one program name. Groups are tried in order and return at once, so special
// cases must stand before the broader groups that hold the same name. The workspace is used only
// for package managers; extra_paths is filled for wget and sed.
RiskAssessment assess_tool(std::string_view name, const Args& args, const fs::path& workspace,
                           std::vector<std::string>& extra_paths) {
  const std::string_view first = arg_at(args, 0);

  // The arguments are not read: whatever command follows, it runs with raised privileges.
  if (one_of(name, {"sudo", "doas", "su", "pkexec", "runas"}))
    return RiskAssessment::make(RiskLevel::R4, CommandClass::SystemChange, "privileged",
                                "Runs with administrator privileges");

  // Shells and launchers in the first list are R4 whatever their arguments. The languages in the
  // second list are R4 only with inline code; otherwise node, deno, ruby and python go on to
  // rate_script_runner, while perl and php reach unknown_program.
  if (one_of(name, {"sh", "bash", "zsh", "fish", "dash", "ksh", "csh", "tcsh", "eval", "env", "osascript", "xargs",
                 "nohup", "script", "expect"}) ||
      (one_of(name, {"node", "ruby", "perl", "deno", "php", "python", "python3"}) && runs_inline_code(name, args)))
    return RiskAssessment::make(RiskLevel::R4, CommandClass::SystemChange, "shell",
                   "Interpreter executes arbitrary code; its effects cannot be classified in advance");

  if (one_of(name, {"defaults",    "launchctl", "networksetup", "scutil",   "dscl",     "csrutil", "spctl",
                    "systemsetup", "pmset",     "tmutil",       "diskutil", "mount",    "umount",  "nvram",
                    "kextload",    "profiles",  "systemctl",    "service",  "iptables", "ufw",     "crontab",
                    "chsh",        "passwd",    "useradd",      "usermod",  "tccutil"})) {
    // Reading is accepted only on a known word in first place: "defaults read" is R0, "defaults
    // write" is R4. A call without arguments, such as plain "mount", also counts as a change.
    if (!args.empty() && (one_of(first, {"read", "list", "info", "status", "print", "-list"}) ||
                          (name == "crontab" && first == "-l")))
      return RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "read", "Reads system configuration");
    return RiskAssessment::make(RiskLevel::R4, CommandClass::SystemChange, "system",
                                "Changes operating-system settings");
  }

  if (name == "security")
    return RiskAssessment::make(RiskLevel::R4, CommandClass::SystemChange, "credentials",
                                "Accesses the macOS keychain or credentials");

  if (one_of(name, {"rg",       "grep",    "egrep", "fgrep",    "ls",       "cat",
                    "head",     "tail",    "wc",    "pwd",      "which",    "whereis",
                    "uname",    "sw_vers", "df",    "du",       "ps",       "file",
                    "stat",     "tree",    "diff",  "cmp",      "echo",     "printenv",
                    "date",     "whoami",  "id",    "hostname", "sysctl",   "system_profiler",
                    "lsof",     "uptime",  "top",   "vm_stat",  "less",     "more",
                    "sort",     "uniq",    "cut",   "jq",       "realpath", "dirname",
                    "basename", "true",    "false", "test"})) {
    // Starts at R0; the branches below raise it for programs in this list whose options can write
    // files or start other programs.
    RiskAssessment a = RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "read", "Read-only inspection");
    if (name == "rg") {
      // -z and --search-zip are included because ripgrep unpacks such files by starting external
      // decompression programs. In "-ez" the e takes "z" as its pattern, so the z does not count.
      if (any_starts(args, "--pre") || any_starts(args, "--search-zip") || any_bundle_has(args, 'z', "ABCEefgjmMrtT") ||
          any_starts(args, "--hostname-bin"))
        a.raise(RiskLevel::R4, CommandClass::SystemChange, "shell", "ripgrep --pre runs an external program");
    } else if (name == "sort") {
      // sort takes shortened long options, and 3 letters, "--o", already mean --output. In "-to"
      // the o is the field separator given to -t, not the output option.
      if (has(args, "-o") || any_starts(args, "--output") || any_bundle_has(args, 'o', "kotST") ||
          std::any_of(args.begin(), args.end(), [](const std::string& s) { return long_option_is(s, "--output", 3); }))
        a.raise(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write", "sort -o writes a file");
      // The shortest accepted prefix is "--co", since "--c" could also begin --check.
      if (std::any_of(args.begin(), args.end(),
                      [](const std::string& s) { return long_option_is(s, "--compress-program", 4); }))
        a.raise(RiskLevel::R4, CommandClass::SystemChange, "shell", "sort --compress-program runs an external program");
    } else if (name == "file") {
      // In "-mC" the C is the magic file given to -m, so only a C that stands as an option itself
      // is rated as a write.
      if (any_bundle_has(args, 'C', "emfFP") || any_long_option(args, "--compile", 4))
        a.raise(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write", "file -C writes a compiled magic file");
    } else if (name == "tree") {
      // -R runs tree again in every folder with "-o 00Tree.html".
      if (any_bundle_has(args, 'o', "LPIXH") || any_bundle_has(args, 'R', "oLPIXH") || any_starts(args, "--output"))
        a.raise(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write", "tree -o writes a file");
    } else if (name == "uniq") {
      // uniq [OPTION]... [INPUT [OUTPUT]]: a second operand other than "-" is written.
      std::vector<std::string_view> operands;
      // Set by "--", after which even words that start with a dash are operands.
      bool done = false;
      for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view s = args[i];
        if (done || s == "-" || !s.starts_with("-")) {
          // A lone "-" is an operand too, standing for standard input or output, and must be
          // counted to keep the positions right.
          operands.push_back(s);
        } else if (s == "--") {
          done = true;
        } else if (s.starts_with("--")) {
          // Without '=' these options take the next word as their value. The lengths are the
          // shortest prefixes: "--skip-f", "--skip-c" and "--ch".
          if (s.find('=') == std::string_view::npos &&
              (long_option_is(s, "--skip-fields", 8) || long_option_is(s, "--skip-chars", 8) ||
               long_option_is(s, "--check-chars", 4)))
            ++i;
        } else {
          // The value of f, s or w is the rest of the bundle or the next word. In "uniq -f 1
          // in.txt" the "1" is skipped, leaving one operand; without the skip, in.txt would be
          // second and look like the output file.
          for (std::size_t k = 1; k < s.size(); ++k) {
            if (s[k] == 'f' || s[k] == 's' || s[k] == 'w') {
              if (k + 1 == s.size()) ++i;
              break;
            }
          }
        }
      }
      // A second operand of "-" sends the result to standard output, so nothing is written.
      if (operands.size() >= 2 && operands[1] != "-")
        a.raise(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write", "uniq writes its output file");
    }
    return a;
  }

  // find's actions are whole words with one dash and are not bundled, so exact matches are enough.
  // The three groups are tested independently, and one command line can bring several raises.
  if (name == "find") {
    RiskAssessment a = RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "read", "File search");
    if (has(args, "-delete"))
      a.raise(RiskLevel::R5, CommandClass::Destructive, "destructive", "find -delete removes files");
    if (has_any(args, {"-exec", "-execdir", "-ok", "-okdir"}))
      a.raise(RiskLevel::R4, CommandClass::SystemChange, "shell", "find -exec runs arbitrary programs");
    if (has_any(args, {"-fprint", "-fprint0", "-fprintf", "-fls"}))
      a.raise(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write", "find -fprint writes a file");
    return a;
  }

  if (name == "git") return assess_git(args);
  if (one_of(name, {"npm", "pnpm", "yarn", "bun", "npx", "pnpx", "bunx"}))
    return assess_package_manager(name, args, workspace);

  // Rates the subcommand first and then goes through every argument, because an option that starts
  // a program changes even a harmless "go vet" into R4.
  if (name == "go") {
    RiskAssessment a;
    if (one_of(first, {"vet", "env", "test", "list", "build", "version"}))
      a = RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "validate", "Go tooling");
    else if (one_of(first, {"get", "mod", "install"}))
      a = RiskAssessment::make(RiskLevel::R2, CommandClass::ProjectWrite, "package_install", "Changes Go dependencies");
    else
      a = RiskAssessment::make(RiskLevel::R3, CommandClass::ExternalSideEffect, "unknown_program",
                               "Unrecognized go subcommand");
    // "go env" belongs to the reading subcommands above, but -w and -u store or remove settings
    // that later go commands use.
    if (first == "env" && has_any(args, {"-w", "-u"}))
      a.raise(RiskLevel::R3, CommandClass::SystemChange, "system", "Changes Go environment settings");
    for (const auto& s : args) {
      std::string_view v = s;
      // Go takes its flags with one or two dashes. "--exec=prog" loses one dash and is then cut at
      // '=', leaving "-exec" to compare.
      if (v.starts_with("--")) v.remove_prefix(1);
      std::string_view flag = v.substr(0, v.find('='));
      // -ldflags=-extld=PROG picks the external linker.
      if (flag == "-exec" || flag == "-toolexec" || flag == "-vettool" || v.find("-extld") != std::string_view::npos) {
        a.raise(RiskLevel::R4, CommandClass::SystemChange, "shell", "go -exec/-toolexec runs an external program");
        // One such flag settles the level; further ones would add nothing but the same reason.
        break;
      }
    }
    return a;
  }
  // The subcommand is looked for in first place. "cargo +nightly test" has the toolchain there and
  // so gets the R3 rating of an unrecognized subcommand. "cargo fmt" is R2, but R0 with --check,
  // which only reports differences.
  if (name == "cargo") {
    RiskAssessment a;
    if (one_of(first, {"check", "build", "bench", "doc", "test", "tree", "clippy", "metadata"}))
      a = RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "validate", "Rust build/test tooling");
    else if (first == "fmt")
      a = has(args, "--check")
              ? RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "validate", "Formatting check")
              : RiskAssessment::make(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write",
                                     "Rewrites source files");
    else if (first == "fix")
      a = RiskAssessment::make(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write", "Rewrites source files");
    else if (one_of(first, {"add", "fetch", "remove", "update", "install"}))
      a = RiskAssessment::make(RiskLevel::R2, CommandClass::ProjectWrite, "package_install",
                               "Changes dependencies or downloads packages");
    else if (one_of(first, {"yank", "login", "owner", "publish"}))
      a = RiskAssessment::make(RiskLevel::R4, CommandClass::ExternalSideEffect, "publish",
                               "Publishes to a public registry");
    else
      a = RiskAssessment::make(RiskLevel::R3, CommandClass::ExternalSideEffect, "unknown_program",
                               "Unrecognized cargo subcommand");
    // clippy --fix and friends apply their suggestions to the sources.
    if (has(args, "--fix"))
      a.raise(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write", "Rewrites source files");
    // --config can name a runner or compiler wrapper that cargo then starts.
    if (has(args, "--config") || any_starts(args, "--config="))
      a.raise(RiskLevel::R4, CommandClass::SystemChange, "shell", "cargo --config can run arbitrary programs");
    return a;
  }

  // The test for inline code must have come before this; rate_script_runner expects a script or
  // module and does not look for -c or -e.
  if (one_of(name, {"node", "deno", "ruby", "python", "python3"})) return rate_script_runner(name, args);

  // Options that rewrite files are tested first and return R2 at once. Everything else starts at
  // R0 and goes through the checks for the single tools.
  if (one_of(name, {"tsc", "tsx", "jest", "ruff", "mypy", "biome", "eslint", "vitest", "pytest", "prettier",
                    "swiftlint", "playwright", "clippy-driver"})) {
    // 5 and 7 are the full lengths of "--fix" and "--write", so the long-option tests add
    // spellings with an attached value to the exact words. For ruff the subcommand "format"
    // rewrites files without any option.
    if (has_any(args, {"--fix", "--write", "-w"}) || any_long_option(args, "--fix", 5) ||
        any_long_option(args, "--write", 7) || (name == "ruff" && first == "format"))
      return RiskAssessment::make(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write",
                                  "Tool rewrites project files");
    RiskAssessment a =
        RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "validate", "Project validation tool");
    check_validator_options(a, name, args);
    return a;
  }

  // Reading subcommands are listed by name; what is not listed is taken to install or change
  // something, a call without arguments included.
  if (one_of(name, {"pip", "pip3", "gem", "uv", "poetry", "composer", "brew"})) {
    if (!args.empty() &&
        one_of(first, {"list", "show", "info", "check", "freeze", "search", "outdated", "--version"})) {
      // search and outdated ask the package index.
      RiskAssessment a =
          one_of(first, {"search", "outdated"})
              ? registry_query("Package inspection")
              : RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "read", "Package inspection");
      check_named_host(a, args);
      return a;
    }
    // brew is one level above the others because it changes tools for the whole machine and not
    // for one project.
    if (name == "brew")
      return RiskAssessment::make(RiskLevel::R3, CommandClass::SystemChange, "package_install",
                                  "Installs or changes system-wide developer tools");
    if (first == "publish")
      return RiskAssessment::make(RiskLevel::R4, CommandClass::ExternalSideEffect, "publish", "Publishes a package");
    return RiskAssessment::make(RiskLevel::R2, CommandClass::ProjectWrite, "package_install",
                                "Installs or changes packages");
  }

  // Deletion (rm, rmdir, shred, trash, unlink) is handled by the caller: it may refuse.

  if (one_of(name, {"mv", "cp", "ln", "mkdir", "touch", "chmod", "chown", "rsync", "unzip", "patch", "tar", "zip",
                    "tee", "sed"})) {
    if (name == "sed") {
      // The parsed line holds the scripts, whether --sandbox is given, whether a script file is
      // used and whether files are edited in place.
      SedCommandLine line = read_sed_command_line(args);
      // In-place editing is looked for in the words themselves and in the parsed line, and either
      // is enough. The word test takes "-i", "-i.bak" and "--in-place".
      const bool in_place = std::any_of(args.begin(), args.end(),
                                        [](const std::string& s) {
                                          return (s.starts_with("-i") && s.size() >= 2) || s == "--in-place";
                                        }) ||
                            line.in_place;
      RiskAssessment a =
          in_place ? RiskAssessment::make(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write",
                                          "Creates, moves or modifies files")
                   : RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "read", "Stream edit to stdout");
      // --sandbox makes sed refuse e, r and w; otherwise the script is read for them.
      if (!line.sandbox) {
        // One scan gathers the findings of every script on the line, so a command in any -e script
        // counts.
        SedScan scan;
        for (const auto& s : line.scripts) scan_sed_script(s, scan);
        // A script that could not be read may hold a command, so it is rated like one that does.
        if (scan.unreadable)
          a.raise(RiskLevel::R4, CommandClass::SystemChange, "shell", "sed script could not be checked for commands");
        if (scan.runs) a.raise(RiskLevel::R4, CommandClass::SystemChange, "shell", "sed script runs shell commands");
        if (scan.writes)
          a.raise(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write", "sed script writes files");
        // The scripts scanned above do not settle what a script file does, so its use is rated as
        // running a script.
        if (line.script_file)
          a.raise(RiskLevel::R3, CommandClass::ExternalSideEffect, "script",
                  "Runs a script whose effects depend on its contents");
        // Replaces what the list held with the files the scripts name. With --sandbox the list is
        // left as it was, since sed refuses the commands that would use such files.
        extra_paths = std::move(scan.files);
      }
      return a;
    }
    // The tools left in this group change files by nature, so they begin at R2 and can only differ
    // by dangerous options.
    RiskAssessment a = RiskAssessment::make(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write",
                                            "Creates, moves or modifies files");
    // chown counts whatever its arguments. For chmod, "u+s" matches by "+s" and "4755" by its
    // length and leading 4, the octal setuid bit. Every argument is tested, so a four-letter file
    // name starting with 4 is rated the same.
    if (name == "chown" || (name == "chmod" && std::any_of(args.begin(), args.end(), [](const std::string& s) {
                           return s.find("+s") != std::string::npos || (s.size() == 4 && s[0] == '4');
                         })))
      a.raise(RiskLevel::R4, CommandClass::SystemChange, "system", "Changes ownership or setuid bits");
    // "--del" and every "--delete-…" form delete too.
    if (name == "rsync" && any_starts(args, "--del"))
      a.raise(RiskLevel::R5, CommandClass::Destructive, "destructive", "rsync --delete removes files");
    // Options that name a program for the tool to start, like find -exec.
    bool starts_program = false;
    if (name == "tar") {
      // Shortest prefixes GNU tar takes; "--checkpoint" alone is another option.
      static constexpr std::string_view kTakesValue = "bCfFgHIKLNTVX";
      starts_program = any_option(args, {"--to-command", 6}) ||
                       any_option(args, {"--use-compress-program", 5, 'I', kTakesValue}) ||
                       any_option(args, {"--checkpoint-action", 13}) ||
                       any_option(args, {"--info-script", 5, 'F', kTakesValue}) ||
                       any_option(args, {"--new-volume-script", 6}) || any_option(args, {"--rsh-command", 4}) ||
                       any_option(args, {"--rmt-command", 4});
      // The first argument without a dash is a bundle of letters whose values follow it.
      const std::string_view first_arg = arg_at(args, 0);
      if (!first_arg.starts_with("-") && first_arg.find_first_of("IF") != std::string_view::npos)
        starts_program = true;
    }
    for (const auto& arg : args) {
      std::string_view v = arg;
      // "-ave ssh" hides -e at the end of a bundle, so the letters are searched as well as the
      // long names. The result is or-ed in, so a later argument cannot clear it.
      if (name == "rsync")
        starts_program |= v.starts_with("--rsh") || v.starts_with("--rsync-path") || short_bundle_has(v, 'e', "fBTM");
      // -TT names the command zip uses to test an archive; --unzip-command is its long form,
      // accepted here from "--unz".
      if (name == "zip") starts_program |= v.starts_with("-TT") || long_option_is(v, "--unzip-command", 5);
    }
    if (starts_program) a.raise(RiskLevel::R4, CommandClass::SystemChange, "shell", "Option runs an external program");
    return a;
  }

  if (one_of(name, {"kill", "pkill", "killall"}))
    return RiskAssessment::make(RiskLevel::R3, CommandClass::SystemChange, "process", "Terminates processes");
  if (name == "open")
    return RiskAssessment::make(RiskLevel::R1, CommandClass::LocalSafeWrite, "app_automation",
                                "Opens a file, URL or application");
  // extra_paths is passed on so that files named in wget's -e commands reach the caller.
  if (one_of(name, {"curl", "wget", "http", "xh"})) return rate_network_transfer(name, args, extra_paths);
  if (one_of(name, {"vercel", "netlify", "fly", "flyctl", "heroku", "kubectl", "helm", "terraform", "pulumi", "aws",
                 "gcloud", "az", "doctl", "wrangler", "firebase", "supabase", "railway", "eas", "gh", "psql", "mysql",
                 "docker", "mongosh", "redis-cli"}))
    return assess_remote_tool(name, args);
  // cmake -E is a portable set of file and process commands, not a build.
  if (name == "cmake" && first == "-E") {
    // This branch must stay above the build tools, which also list cmake: "cmake -E rm -rf out"
    // would otherwise be rated R1 as a build.
    const std::string_view command = arg_at(args, 1);
    if (one_of(command, {"capabilities", "echo", "echo_append", "environment", "cat", "compare_files", "true", "false",
                         "sleep", "md5sum", "sha1sum", "sha224sum", "sha256sum", "sha384sum", "sha512sum"}))
      return RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "read", "Read-only inspection");
    if (one_of(command, {"rm", "remove", "remove_directory", "rmdir"})) {
      auto a = RiskAssessment::make(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_delete", "Deletes files");
      // The two directory commands remove whole trees without any option; for the others an r or R
      // in a short bundle such as "-rf" does it. Starting at begin() + 2 is valid because a
      // matched command means there are at least two arguments.
      if (command == "remove_directory" || command == "rmdir" ||
          std::any_of(args.begin() + 2, args.end(), [](const std::string& s) {
            return s.starts_with("-") && !s.starts_with("--") && s.find_first_of("rR") != std::string::npos;
          }))
        a.raise(RiskLevel::R5, CommandClass::Destructive, "destructive", "Recursive or broad deletion");
      return a;
    }
    return RiskAssessment::make(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write",
                                "Creates, moves or modifies files");
  }
  if (one_of(name, {"make", "just", "mvn", "swift", "cmake", "ninja", "gradle", "gradlew", "dotnet", "xcodebuild"})) {
    // Publishing is tested before cleaning, so "make clean deploy" is R4. Targets must match as
    // whole words and may stand anywhere on the line.
    if (has_any(args, {"deploy", "upload", "publish", "release"}))
      return RiskAssessment::make(RiskLevel::R4, CommandClass::ExternalSideEffect, "publish",
                                  "Build target publishes or deploys");
    if (has_any(args, {"clean", "distclean", "uninstall"}))
      return RiskAssessment::make(RiskLevel::R2, CommandClass::ProjectWrite, "workspace_write",
                                  "Build target removes generated files");
    return RiskAssessment::make(RiskLevel::R1, CommandClass::LocalSafeWrite, "validate", "Builds or tests the project");
  }
  // Reached when no group returned, so a program is treated as known only if it is listed above.
  return unknown_program();
}

namespace {

// Rates a package tool by its subcommand, or npx, pnpx and bunx by the tool they run. It does not
// look at options that swap in another program, shell line or host; assess_package_manager adds
// those checks.
RiskAssessment rate_package_command(std::string_view name, const Args& args, const fs::path& workspace) {
  const std::string_view first = arg_at(args, 0);
  std::optional<std::string_view> script =
      (first == "run" || first == "run-script") ? opt_arg(args, 1) : opt_arg(args, 0);

  // The runners come first because their arguments start with options and a tool's name, not with
  // a subcommand.
  if (name == "npx" || name == "pnpx" || name == "bunx") {
    std::string_view tool;
    std::size_t tool_at = args.size();
    for (std::size_t i = 0; i < args.size(); ++i) {
      // An empty word ends the search with no tool found, so the list check below fails and the
      // result is R3.
      if (args[i].empty()) {
        tool_at = i;
        break;
      }
      // The first word without a dash is taken as the tool. In "npx -p other jest" that is
      // "other", which is not on the list and so gives R3.
      if (args[i][0] != '-') {
        tool = args[i];
        tool_at = i;
        break;
      }
    }
    auto downloads = [] {
      return RiskAssessment::make(RiskLevel::R3, CommandClass::ExternalSideEffect, "script",
                                  "npx may download and execute a package");
    };
    if (!one_of(tool, {"tsc", "jest", "biome", "eslint", "vitest", "prettier", "playwright"}) ||
        has_any(args, {"--write", "--fix"}))
      return downloads();
    // Runner options (before the tool) that name another package or a command to run.
    for (std::size_t i = 0; i < tool_at; ++i) {
      const std::string& a = args[i];
      if (a == "-p" || a == "-c" || long_option_is(a, "--package", 5) || long_option_is(a, "--call", 4))
        return downloads();
    }
    // pnpx always fetches from the registry; npx and bunx run a tool installed in the
    // workspace, and fetch only when it is missing.
    const bool no_install = has_any(args, {"--no", "--no-install"});
    // With an error code, exists does not throw; a failed lookup gives false and counts as not
    // installed, the stricter answer.
    std::error_code ec;
    const bool installed = fs::exists(workspace / "node_modules" / ".bin" / fs::path(std::string(tool)), ec);
    // pnpx is refused the low rating in any case. npx and bunx keep it if the tool is installed,
    // or if --no or --no-install forbids fetching, since a missing tool then cannot be downloaded.
    if (name == "pnpx" || (!no_install && !installed)) return downloads();
    auto a = RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "validate", "Runs a project validation tool");
    if (!no_install) a.reasons.emplace_back("npx may download the tool if it is not installed");
    // The tool's own options still count: "npx jest -u" is raised to R2 and "npx playwright
    // install" to R3.
    check_validator_options(a, tool, args);
    return a;
  }

  auto unrecognised = [] {
    return RiskAssessment::make(RiskLevel::R3, CommandClass::ExternalSideEffect, "unknown_program",
                                "Unrecognized package-manager command");
  };
  // "t" is accepted here as the package managers' short form of test. It is not in
  // is_validation_script, so "run t" is still an ordinary script.
  auto run_script = [&](std::optional<std::string_view> s) {
    if (s && (is_validation_script(*s) || *s == "t"))
      return RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "validate",
                                  "Runs a project validation script");
    return RiskAssessment::make(RiskLevel::R2, CommandClass::ProjectWrite, "script",
                                "Runs a project script; review what it does");
  };

  // "npm run test:unit" is R0 and "npm run deploy" is R2. A bare "run" names no script and is R2
  // as well.
  if (first == "run" || first == "run-script") {
    if (script && is_validation_script(*script))
      return RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "validate",
                                  "Runs a project validation script");
    return RiskAssessment::make(RiskLevel::R2, CommandClass::ProjectWrite, "script",
                                "Runs a project script; review what it does");
  }
  if (args.empty()) return unrecognised();
  // Each word in this list is "t" or a validation script's name, so run_script gives R0 for all of
  // them; a new word that is neither would get R2.
  if (one_of(first, {"t", "test", "lint", "build", "check", "typecheck"})) return run_script(first);
  // Only the base rating: "npm exec -c LINE" gets R2 here and is raised to R4 by
  // assess_package_manager, which looks for the shell line.
  if (one_of(first, {"start", "dev", "exec", "dlx"}))
    return RiskAssessment::make(RiskLevel::R2, CommandClass::ProjectWrite, "script",
                                "Runs a project script; review what it does");
  if (one_of(first, {"install", "i", "ci", "add", "remove", "rm", "uninstall", "update", "dedupe", "up", "upgrade",
                     "link", "prune"})) {
    auto a = RiskAssessment::make(RiskLevel::R2, CommandClass::ProjectWrite, "package_install",
                                  "Installs or changes dependencies");
    a.network = true;
    // A global install reaches beyond the project, so the class changes to a system change along
    // with the level.
    if (has_any(args, {"--global", "-g"}))
      a.raise(RiskLevel::R3, CommandClass::SystemChange, "package_install", "Global install changes the machine");
    return a;
  }
  if (one_of(first, {"publish", "unpublish", "deprecate", "dist-tag", "owner", "login", "adduser", "token"}))
    return RiskAssessment::make(RiskLevel::R4, CommandClass::ExternalSideEffect, "publish",
                                "Publishes to or authenticates with a registry");
  if (one_of(first, {"ls", "list", "outdated", "view", "info", "why", "explain", "--version", "-v", "config"})) {
    // "config set" changes settings although "config" is among the reading words, so the second
    // word is looked at before the group is rated as reading.
    if (arg_at(args, 1) == "set") return unrecognised();
    // config delete, edit and fix write the user's configuration or open an editor.
    if (first == "config" && !one_of(arg_at(args, 1), {"", "get", "list", "ls"})) return unrecognised();
    // These ask the registry.
    if (one_of(first, {"outdated", "view", "info"})) return registry_query("Package inspection");
    return RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "read", "Package inspection");
  }
  if (first == "audit") {
    // "audit fix" installs other versions, while the plain report only sends a question to the
    // registry.
    if (has(args, "fix")) return unrecognised();
    return registry_query("Security audit report");
  }
  return unrecognised();
}

// Options of the package tools (npm's by their shortest accepted prefix; pnpm, yarn and bun
// take npm's configuration names too) that name a program, preloaded code, another
// configuration file or another project whose scripts run.
constexpr OptionSpelling kProgramOptions[] = {
    {"--script-shell", 5}, {"--node-options", 8}, {"--userconfig", 7}, {"--globalconfig", 9},
    {"--prefix", 7},       {"--shell", 5},        {"--git", 5},        {"--node-gyp", 8},
    {"--init-module", 8},  {"--editor", 4},       {"--browser", 4},    {"--viewer", 4},
    {"--dir", 5},          {"--cwd", 5},          {"--use-yarnrc", 12}, {"--preload", 9},
};

// Options that name the registry or another host to reach.
constexpr OptionSpelling kHostOptions[] = {
    {"--registry", 5}, {"--proxy", 7}, {"--https-proxy", 8}, {"--noproxy", 9}, {"--index-url", 11},
};

// Tests one argument for an option that makes the package tool run something other than the
// subcommand shows. It looks at a single word, so the caller applies it to each argument.
bool names_program(std::string_view name, std::string_view arg) {
  for (const auto& o : kProgramOptions)
    if (long_option_is(arg, o.full, o.min)) return true;
  // pnpm's "--config.<name>=value" sets any configuration name.
  if (arg.starts_with("--config.")) {
    // "--config.script-shell=/bin/x" leaves the key "script-shell=/bin/x", which is cut at '=' and
    // compared with "--script-shell" without its dashes. Here the name must match in full, not by
    // prefix.
    const std::string_view key = arg.substr(std::string_view("--config.").size());
    for (const auto& o : kProgramOptions)
      if (key.substr(0, key.find('=')) == o.full.substr(2)) return true;
  }
  // npm's and pnpm's -C (another project folder); bun's -r (preload) and -c (its config file).
  if (one_of(name, {"npm", "npx", "pnpm", "pnpx"}) && arg.starts_with("-C")) return true;
  // Prefix tests, so that attached values such as "-r./file" match as well as the bare option.
  if (one_of(name, {"bun", "bunx"}) && (arg.starts_with("-r") || arg.starts_with("-c"))) return true;
  return false;
}

}  // namespace

// Marks a command as using the network when its arguments name a host: by a known option, by a
// URL, or by a registry set for a scope, as in "--@scope:registry=...".
void check_named_host(RiskAssessment& a, const Args& args) {
  const bool host = std::any_of(args.begin(), args.end(), [](const std::string& s) {
    if (std::any_of(std::begin(kHostOptions), std::end(kHostOptions),
                    [&](const OptionSpelling& o) { return long_option_is(s, o.full, o.min); }))
      return true;
    const auto eq = s.find('=');
    return is_url(s) || (eq != std::string::npos && is_url(std::string_view(s).substr(eq + 1))) ||
           (s.starts_with("--@") && s.find(":registry") != std::string::npos);
  });
  if (host && !a.network) {
    a.raise(RiskLevel::R1, CommandClass::LocalSafeWrite, "network_read", "Reaches a host named on the command line");
    a.network = true;
  }
}

bool is_url(std::string_view value) {
  const auto colon = value.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = value.substr(0, colon);
  // scheme[0] exists because a colon at position 0 was turned away above. The cast is needed since
  // isalpha is undefined for negative char values.
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

namespace {

// Where a package runner's own options start: npx, pnpx and bunx take them at once, the
// package managers after their subcommand.
std::optional<std::size_t> runner_options_at(std::string_view name, const Args& args) {
  // Gives the index of the first argument to read: 0 for "npx jest", 1 for "npm exec jest". Other
  // combinations, such as "yarn exec", give nothing, and the callers take that as no package
  // runner.
  if (one_of(name, {"npx", "pnpx", "bunx"})) return 0;
  const std::string_view first = arg_at(args, 0);
  if ((first == "exec" && one_of(name, {"npm", "pnpm"})) || (first == "dlx" && one_of(name, {"pnpm", "yarn"})) ||
      (first == "x" && name == "bun"))
    return 1;
  return std::nullopt;
}

// Why the package tool runs a shell command line of the caller's: npm exec --call, pnpm
// --shell-mode, and yarn's and bun's exec, which take a script for their own shell.
std::optional<std::string> runs_shell_line(std::string_view name, const Args& args) {
  // yarn's and bun's exec must be handled before runner_options_at, which gives nothing for them
  // and would end the search.
  const std::string_view first = arg_at(args, 0);
  if (first == "exec" && one_of(name, {"yarn", "bun"}))
    return std::string(name) + " exec runs a shell command line";
  const auto at = runner_options_at(name, args);
  if (!at) return std::nullopt;
  // npm reads its options up to "--"; npx hands everything after the package to it.
  const std::size_t end = one_of(name, {"npx", "pnpx", "bunx"}) ? package_runner_command(name, args).value_or(args.size())
                                                               : args.size();
  // For "npx -c LINE" the command is found at index 1, so "-c" at 0 is still read and reported.
  // For "npx jest -c file" it is at 0, nothing is read, and jest's own -c does not count.
  for (std::size_t i = *at; i < end; ++i) {
    const std::string_view a = args[i];
    // What follows "--" belongs to the command being run, so a -c there is not the runner's.
    if (a == "--") break;
    if (a == "-c" || long_option_is(a, "--call", 4) || long_option_is(a, "--shell-mode", 3))
      return "Package runner runs a shell command line";
  }
  return std::nullopt;
}

}  // namespace

// Finds the index of the word that a package runner runs, or nothing if the tool is no runner, the
// command is missing or an empty word comes first.
std::optional<std::size_t> package_runner_command(std::string_view name, const Args& args) {
  const auto at = runner_options_at(name, args);
  if (!at) return std::nullopt;
  for (std::size_t i = *at; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a.empty()) return std::nullopt;
    // After "--" the next word is the command even if it starts with a dash; a "--" at the end
    // leaves no command.
    if (a == "--") return i + 1 < args.size() ? std::optional<std::size_t>(i + 1) : std::nullopt;
    // These options take the next word as their value: in "npx -p typescript tsc" the result is 2,
    // not 1. A value attached with '=' needs no skip, as that word starts with a dash and is
    // passed over.
    if (one_of(a, {"-p", "--package", "-w", "--workspace"})) {
      ++i;
      continue;
    }
    if (a[0] != '-') return i;
  }
  return std::nullopt;
}

// Layers the checks: the subcommand's rating, then a shell line, then options that name a program,
// and last a named host. A harmless subcommand such as "npm test" can thus still end at R4.
RiskAssessment assess_package_manager(std::string_view name, const Args& args, const fs::path& workspace) {
  RiskAssessment a = rate_package_command(name, args, workspace);
  if (auto why = runs_shell_line(name, args)) a.raise(RiskLevel::R4, CommandClass::SystemChange, "shell", *why);
  // Every argument is tested, also those after "--", so an option meant for the script itself can
  // raise the rating too.
  if (std::any_of(args.begin(), args.end(), [&](const std::string& s) { return names_program(name, s); }))
    a.raise(RiskLevel::R4, CommandClass::SystemChange, "shell",
            "Option names a program or code for the package tool to run");
  // Comes last because it does nothing when the network flag is already set, and that is known
  // only after the base rating.
  check_named_host(a, args);
  return a;
}

// Rates databases, gh, docker and cloud tools. Phrases are searched in the joined, lower-cased
// line, and verbs are compared as whole arguments. The ending they share sets the network flag and
// lifts production targets to R4.
RiskAssessment assess_remote_tool(std::string_view name, const Args& args) {
  std::string joined;
  // Joining with single spaces lets a phrase match across arguments: "-e" and "production" become
  // "-e production", and SQL matches whether or not it was quoted as one word.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) joined += ' ';
    joined += args[i];
  }
  joined = text::to_lower(utf8::lossy(joined));
  auto contains = [&](std::string_view t) { return joined.find(t) != std::string::npos; };
  // The single words must match exactly, in lower case, as whole arguments; the two phrases are
  // found in the lower-cased line and so match in any case.
  const bool production = has_any(args, {"prod", "--prod", "production", "--production"}) ||
                          contains("--env=production") || contains("-e production");

  RiskAssessment a;
  if (one_of(name, {"psql", "mysql", "mongosh", "redis-cli"})) {
    // The space after "drop" and "truncate" keeps longer words such as "dropped" from matching.
    // "DROP TABLE t" becomes "drop table t" and gives R5; a statement without these phrases stays
    // at R3.
    if (contains("drop ") || contains("truncate ") || contains("delete from") || contains("flushall") ||
        contains("flushdb") || contains("dropdatabase") || contains("alter table"))
      a = RiskAssessment::make(RiskLevel::R5, CommandClass::Destructive, "destructive",
                               "Destructive database statement");
    else
      a = RiskAssessment::make(RiskLevel::R3, CommandClass::ExternalSideEffect, "database", "Connects to a database");
  } else if (name == "gh") {
    auto change = [] {
      return RiskAssessment::make(RiskLevel::R3, CommandClass::ExternalSideEffect, "remote_write",
                                  "Changes a GitHub resource");
    };
    auto deletion = [] {
      return RiskAssessment::make(RiskLevel::R5, CommandClass::Destructive, "destructive",
                                  "Deletes a remote GitHub resource");
    };
    // The second word is usually the verb: "gh pr view" is R0 and "gh repo delete" is R5. For "gh
    // api" the whole line is searched instead, so "-X DELETE" anywhere makes it a deletion.
    const std::string_view a0 = arg_at(args, 0), a1 = arg_at(args, 1);
    // An api call's second word is its endpoint, not a read verb.
    if (args.empty())
      a = change();
    else if (a0 != "api" && one_of(a1, {"status", "checks", "list", "view", "diff"}))
      a = RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "read", "Reads from GitHub");
    else if (one_of(a1, {"delete", "archive"}))
      a = deletion();
    else if (a0 == "release" || a0 == "repo")
      a = (one_of(a1, {"create", "edit"}) && contains("--public"))
              ? RiskAssessment::make(RiskLevel::R4, CommandClass::ExternalSideEffect, "publish",
                                     "Creates or publishes a public resource")
              : change();
    else if (a0 == "api")
      a = contains("delete") ? deletion() : change();
    else
      a = change();
  } else if (name == "docker") {
    const std::string_view f = arg_at(args, 0);
    // Only the first word is read, so "docker volume ls" gets the same R5 as "docker volume rm".
    if (one_of(f, {"ps", "logs", "info", "stats", "images", "inspect", "version"}))
      a = RiskAssessment::make(RiskLevel::R0, CommandClass::ReadOnly, "read", "Docker inspection");
    else if (one_of(f, {"run", "stop", "exec", "pull", "build", "start", "compose", "restart"}))
      a = RiskAssessment::make(RiskLevel::R2, CommandClass::LocalSafeWrite, "local_service",
                               "Starts or builds local containers");
    else if (one_of(f, {"rm", "rmi", "prune", "system", "volume"}))
      a = RiskAssessment::make(RiskLevel::R5, CommandClass::Destructive, "destructive",
                               "Removes containers, images or volumes");
    else if (one_of(f, {"push", "login"}))
      a = RiskAssessment::make(RiskLevel::R4, CommandClass::ExternalSideEffect, "publish",
                               "Uploads images or credentials");
    else
      a = RiskAssessment::make(RiskLevel::R3, CommandClass::ExternalSideEffect, "unknown_program",
                               "Unrecognized docker command");
  } else {
    // These tools put their verbs in different places, as in "aws s3 ls" and "kubectl get pods",
    // so the words are looked for at any position.
    const bool read_only = has_any(args, {"ls", "get", "list", "logs", "plan", "whoami", "status", "inspect", "version",
                                          "describe", "--version"});
    // Tested before reading, so a line holding both kinds of word is rated as destruction.
    // "terraform destroy" is R5, "kubectl get pods" R1, "kubectl apply" R4 and plain "vercel" R3.
    // A reading verb aimed at production does not get R1 but R4.
    if (has_any(args, {"rm", "down", "delete", "remove", "destroy"}))
      a = RiskAssessment::make(RiskLevel::R5, CommandClass::Destructive, "destructive",
                               "Destroys remote infrastructure");
    else if (read_only && !production)
      a = RiskAssessment::make(RiskLevel::R1, CommandClass::LocalSafeWrite, "network_read",
                               "Reads remote infrastructure state");
    else if (production || one_of(name, {"pulumi", "helm", "kubectl", "terraform"}))
      a = RiskAssessment::make(RiskLevel::R4, CommandClass::ExternalSideEffect, "production",
                               "Changes production infrastructure or deployments");
    else {
      a = RiskAssessment::make(RiskLevel::R3, CommandClass::ExternalSideEffect, "deploy_preview",
                               "Creates a remote preview or resource");
      a.network = true;
      // production is false on this path, since the branch before it takes that case, so the
      // shared ending would add nothing beyond the network flag already set.
      return a;
    }
  }
  // Set even for R0 results such as "gh pr view": the level says how much may change, the flag
  // that another host or service is contacted.
  a.network = true;
  // "psql production" goes from R3 to R4. The test for a lower level leaves R5 ratings, such as a
  // dropped table, as they are.
  if (production && a.level < RiskLevel::R4)
    a.raise(RiskLevel::R4, CommandClass::ExternalSideEffect, "production", "Targets production");
  return a;
}

}  // namespace bv::policy

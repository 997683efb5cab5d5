#include "exec/program_runners.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace bv::policy {

namespace {

// A wrapper's command line as its getopt_long reads it ("+" in the option string: options
// end at the first operand).
struct WrapperSpec {
  std::string_view name;
  std::string_view flags;           // short options without a value
  std::string_view valued;          // short options whose value follows, attached or apart
  std::string_view optional_value;  // short options whose value is only ever attached
  std::string_view no_command;      // short options that make it act on a process instead
  std::vector<std::string_view> long_flags;
  std::vector<std::string_view> long_valued;
  std::vector<std::string_view> long_no_command;
  std::size_t operands = 0;  // operands before the command (a duration, a priority, a file)
};

const WrapperSpec kWrappers[] = {
    {"timeout", "v", "ks", "", "", {"--foreground", "--preserve-status", "--verbose"}, {"--kill-after", "--signal"}, {}, 1},
    {"nice", "", "n", "", "", {}, {"--adjustment"}, {}, 0},
    {"ionice", "t", "cn", "", "pPu", {"--ignore"}, {"--class", "--classdata"}, {"--pid", "--pgid", "--uid"}, 0},
    {"stdbuf", "", "ioe", "", "", {}, {"--input", "--output", "--error"}, {}, 0},
    {"nohup", "", "", "", "", {}, {}, {}, 0},
    {"setsid", "cfw", "", "", "", {"--ctty", "--fork", "--wait"}, {}, {}, 0},
    {"chrt",
     "abdefiorRv",
     "TPD",
     "",
     "mp",
     {"--all-tasks", "--batch", "--deadline", "--ext", "--fifo", "--idle", "--other", "--rr", "--reset-on-fork",
      "--verbose"},
     {"--sched-runtime", "--sched-period", "--sched-deadline"},
     {"--max", "--pid"},
     1},
    {"taskset", "ac", "", "", "p", {"--all-tasks", "--cpu-list"}, {}, {"--pid"}, 1},
    {"time", "apqv", "fo", "", "", {"--append", "--portability", "--quiet", "--verbose"}, {"--format", "--output"}, {}, 0},
    {"flock",
     "sxenoFu",
     "wE",
     "",
     "",
     {"--shared", "--exclusive", "--nonblock", "--nb", "--close", "--no-fork", "--unlock", "--verbose"},
     {"--timeout", "--wait", "--conflict-exit-code"},
     {},
     1},
    {"watch",
     "bcCegptwrx",
     "nqs",
     "d",
     "",
     {"--beep", "--color", "--no-color", "--errexit", "--chgexit", "--precise", "--no-title", "--no-wrap",
      "--no-rerun", "--exec", "--differences"},
     {"--interval", "--equexit", "--shotsdir"},
     {},
     0},
};

const WrapperSpec* wrapper_spec(std::string_view name) {
  for (const auto& w : kWrappers)
    if (w.name == name) return &w;
  return nullptr;
}

// The long option an argument names, by any prefix getopt_long takes (the first listed wins
// an ambiguous prefix, which getopt would refuse); empty when none.
std::string_view long_name(std::string_view arg, const std::vector<std::string_view>& names) {
  const std::string_view given = arg.substr(0, arg.find('='));
  for (auto n : names)
    if (given.size() > 2 && n.starts_with(given)) return n;
  return {};
}

std::string cannot_read(std::string_view name) {
  return std::string(name) + " is given options that cannot be read, so what it runs cannot be checked";
}

}  // namespace

bool is_wrapper(std::string_view name) { return wrapper_spec(name) != nullptr; }

WrappedCommand read_wrapper(std::string_view name, const Args& args) {
  WrappedCommand out;
  const WrapperSpec* spec = wrapper_spec(name);
  if (!spec) return out;
  bool acts_on_process = false;
  bool shell_line = name == "watch";  // watch hands its words to "sh -c" unless told -x
  std::size_t operands = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") {
      // The rest are operands.
      for (std::size_t k = i + 1; k < args.size(); ++k) {
        if (operands++ < spec->operands) continue;
        if (!acts_on_process) out.program_at = k;
        break;
      }
      break;
    }
    if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      if (auto n = long_name(a, spec->long_no_command); !n.empty()) {
        acts_on_process = true;
        if (a.find('=') == std::string_view::npos && n != "--max") ++i;
        continue;
      }
      if (auto n = long_name(a, spec->long_valued); !n.empty()) {
        if (name == "time" && n == "--output") out.writes = true;
        if (a.find('=') == std::string_view::npos) ++i;
        continue;
      }
      if (auto n = long_name(a, spec->long_flags); !n.empty()) {
        if (n == "--exec") shell_line = false;
        continue;
      }
      out.unreadable = cannot_read(name);
      return out;
    }
    if (a.size() > 1 && a[0] == '-') {
      // nice's old form "-N" and "--N" is an adjustment.
      if (name == "nice" && std::all_of(a.begin() + 1, a.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      for (std::size_t k = 1; k < a.size(); ++k) {
        const char c = a[k];
        if (spec->no_command.find(c) != std::string_view::npos) {
          acts_on_process = true;
          if (c != 'm' && k + 1 == a.size()) ++i;
          break;
        }
        if (spec->valued.find(c) != std::string_view::npos) {
          if (name == "time" && c == 'o') out.writes = true;
          if (k + 1 == a.size()) ++i;
          break;
        }
        if (spec->optional_value.find(c) != std::string_view::npos) break;
        if (spec->flags.find(c) != std::string_view::npos) {
          if (name == "watch" && c == 'x') shell_line = false;
          continue;
        }
        out.unreadable = cannot_read(name);
        return out;
      }
      continue;
    }
    // The first operand ends the options.
    for (std::size_t k = i; k < args.size(); ++k) {
      if (operands++ < spec->operands) continue;
      if (!acts_on_process) out.program_at = k;
      break;
    }
    break;
  }
  // flock FILE -c LINE runs the line through the shell.
  if (name == "flock" && out.program_at && one_of(args[*out.program_at], {"-c", "--command"})) {
    out.unreadable = "flock -c runs a shell command line";
    out.program_at.reset();
  }
  if (shell_line && out.program_at) {
    out.unreadable = "watch runs its command through the shell unless given -x";
    out.program_at.reset();
  }
  return out;
}

namespace {

bool is_awk(std::string_view name) { return one_of(name, {"awk", "gawk", "mawk", "nawk", "original-awk"}); }
bool is_vim(std::string_view name) {
  return one_of(name, {"vi", "vim", "nvim", "ex", "view", "vimdiff", "rvim", "rview", "gvim", "gview", "evim", "vimx",
                       "nex", "nvi"});
}

constexpr std::string_view kAwkCodeReason = "awk program runs commands, writes files or reads other files";

// An awk command line as awk reads it: the program text, from "-e"/"--source" or the first
// operand, and where it stands; why it cannot be read when it comes from elsewhere or an
// option is not known.
struct AwkCommandLine {
  std::string program;
  std::vector<std::size_t> program_at;
  std::string unreadable;
};

// -W values (mawk's options, gawk's long ones) that neither load code nor write a file.
bool harmless_w_value(std::string_view value) {
  const std::string_view name = value.substr(0, value.find('='));
  if (one_of(name, {"random", "sprintf"})) return value.find('=') != std::string_view::npos;
  return value.find('=') == std::string_view::npos &&
         one_of(name, {"version", "help", "usage", "interactive", "posix_space", "posix", "traditional", "lint",
                       "sandbox", "re-interval", "characters-as-bytes", "use-lc-numeric", "non-decimal-data",
                       "copyright"});
}

AwkCommandLine read_awk_command_line(const Args& args) {
  // Options that take a value; those that load code from a file or write one make the
  // code unreadable.
  static constexpr std::string_view kAwkValued = "vF";
  static constexpr std::string_view kAwkLoads = "fiElopdD";
  static constexpr std::string_view kAwkFlags = "bcCghLMnNOPrsStV";
  AwkCommandLine out;
  auto fail = [&] {
    out.unreadable = std::string(kAwkCodeReason);
    return out;
  };
  auto add_source = [&](std::string_view text, std::size_t at) {
    out.program += text;
    out.program += '\n';
    out.program_at.push_back(at);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") {
      if (out.program_at.empty() && i + 1 < args.size()) add_source(args[i + 1], i + 1);
      return out;
    }
    if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      const std::string_view n = a.substr(0, a.find('='));
      if (n == "--source") {
        if (a.find('=') != std::string_view::npos)
          add_source(a.substr(a.find('=') + 1), i);
        else if (++i < args.size())
          add_source(args[i], i);
        continue;
      }
      if (one_of(n, {"--assign", "--field-separator"})) {
        if (a.find('=') == std::string_view::npos) ++i;
        continue;
      }
      if (one_of(n, {"--characters-as-bytes", "--traditional", "--copyright", "--gen-pot", "--help", "--lint",
                     "--bignum", "--optimize", "--posix", "--re-interval", "--no-optimize", "--sandbox",
                     "--use-lc-numeric", "--version", "--non-decimal-data", "--csv"}))
        continue;
      return fail();
    }
    if (a.size() > 1 && a[0] == '-') {
      for (std::size_t k = 1; k < a.size(); ++k) {
        const char c = a[k];
        if (c == 'e') {
          if (k + 1 < a.size())
            add_source(a.substr(k + 1), i);
          else if (++i < args.size())
            add_source(args[i], i);
          break;
        }
        if (c == 'W') {
          const std::string_view value = k + 1 < a.size() ? a.substr(k + 1) : (++i < args.size() ? args[i] : "");
          if (!harmless_w_value(value)) return fail();
          break;
        }
        if (kAwkValued.find(c) != std::string_view::npos) {
          if (k + 1 == a.size()) ++i;
          break;
        }
        if (kAwkLoads.find(c) != std::string_view::npos || kAwkFlags.find(c) == std::string_view::npos) return fail();
      }
      continue;
    }
    if (out.program_at.empty()) add_source(a, i);
    break;
  }
  return out;
}

bool awk_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool awk_word_char(char c) { return awk_word_start(c) || (c >= '0' && c <= '9'); }

// Why an awk program reaches beyond its input, read token by token as awk reads it; empty
// when it does not. A "/" starts a regular expression where an operand is due and divides
// after one, as in awk's own grammar; what lies in strings, regular expressions and comments
// is never code. Where the reading could differ from an awk's, the program counts as
// unreadable.
std::string awk_program_reaches(std::string_view p) {
  bool operand = false;  // the last token ended an operand, so "/" divides
  bool continued = false;  // the last token lets the statement go on past a line end
  int depth = 0;  // open parentheses and brackets
  // The depth of the print or printf statement being read, where ">" and "|" redirect.
  std::optional<int> print_at;
  // The depth of a getline being read, where "<" names the file it reads.
  std::optional<int> getline_at;
  auto end_statement = [&] {
    print_at.reset();
    getline_at.reset();
  };
  const std::size_t n = p.size();
  for (std::size_t i = 0; i < n;) {
    const char c = p[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < n && (p[i + 1] == '\n' || (p[i + 1] == '\r' && i + 2 < n && p[i + 2] == '\n'))) {
      i += p[i + 1] == '\n' ? 2 : 3;
      continue;
    }
    if (c == '#') {
      while (i < n && p[i] != '\n') ++i;
      continue;
    }
    if (c == '\n') {
      if (!continued && (!print_at || depth <= *print_at)) end_statement();
      operand = false;
      ++i;
      continue;
    }
    continued = false;
    if (c == '"') {
      for (++i; i < n && p[i] != '"'; ++i) {
        if (p[i] == '\n') return std::string(kAwkCodeReason);
        if (p[i] == '\\') ++i;
      }
      if (i >= n) return std::string(kAwkCodeReason);
      ++i;
      operand = true;
      continue;
    }
    if (c == '/' && !operand) {
      // A regular expression; a "/" inside a bracket expression ends it for some awks only.
      bool bracket = false;
      for (++i; i < n && (bracket || p[i] != '/'); ++i) {
        if (p[i] == '\n') return std::string(kAwkCodeReason);
        if (p[i] == '\\') {
          ++i;
          continue;
        }
        if (!bracket && p[i] == '[') {
          bracket = true;
          if (i + 1 < n && p[i + 1] == '^') ++i;
          if (i + 1 < n && p[i + 1] == ']') ++i;
          continue;
        }
        if (bracket && p[i] == '[' && i + 1 < n && (p[i + 1] == ':' || p[i + 1] == '.' || p[i + 1] == '=')) {
          const char kind = p[i + 1];
          for (i += 2; i + 1 < n && !(p[i] == kind && p[i + 1] == ']'); ++i)
            if (p[i] == '\n') return std::string(kAwkCodeReason);
          ++i;
          continue;
        }
        if (bracket && p[i] == '/') return std::string(kAwkCodeReason);
        if (bracket && p[i] == ']') bracket = false;
      }
      if (i >= n) return std::string(kAwkCodeReason);
      ++i;
      operand = true;
      continue;
    }
    if (awk_word_start(c)) {
      std::size_t j = i;
      while (j < n && awk_word_char(p[j])) ++j;
      const std::string_view word = p.substr(i, j - i);
      i = j;
      if (word == "system") return "awk program runs a command (system)";
      if (word == "print" || word == "printf") {
        print_at = depth;
        operand = false;
        continue;
      }
      if (word == "getline") {
        getline_at = depth;
        operand = true;
        continue;
      }
      operand = !one_of(word, {"return", "case", "do", "else"});
      if (one_of(word, {"do", "else"})) continued = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      while (i < n && (awk_word_char(p[i]) || p[i] == '.')) ++i;
      operand = true;
      continue;
    }
    if (c == '@') return "awk program uses an @ directive or an indirect call";
    const std::string_view two = p.substr(i, 2);
    if (two == "||" || two == "&&") {
      i += 2;
      operand = false;
      continued = true;
      getline_at.reset();
      continue;
    }
    if (c == '|') return "awk program pipes output to a command or reads one's output";
    if (c == '>') {
      if (print_at && depth == *print_at) return "awk program writes to a file";
      i += two == ">=" ? 2 : 1;
      operand = false;
      continue;
    }
    if (c == '<') {
      if (getline_at && depth == *getline_at) return "awk program reads another file (getline <)";
      ++i;
      operand = false;
      continue;
    }
    if (two == "++" || two == "--") {
      // After an operand it is postfix and the operand goes on; before one, prefix.
      i += 2;
      continue;
    }
    ++i;
    operand = false;
    switch (c) {
      case '(':
      case '[':
        ++depth;
        break;
      case ')':
      case ']':
        if (depth > 0) --depth;
        operand = true;
        if (print_at && depth < *print_at) print_at.reset();
        if (getline_at && depth < *getline_at) getline_at.reset();
        break;
      case '{':
        continued = true;
        end_statement();
        break;
      case ';':
      case '}':
        if (!print_at || depth <= *print_at) end_statement();
        break;
      case ',':
        continued = true;
        getline_at.reset();
        break;
      case '?':
      case ':':
        getline_at.reset();
        break;
      case '$':
        break;
      default:
        break;
    }
  }
  return {};
}

std::string awk_code(const Args& args) {
  const AwkCommandLine line = read_awk_command_line(args);
  if (!line.unreadable.empty()) return line.unreadable;
  return awk_program_reaches(line.program);
}

std::string vim_code(const Args& args) {
  constexpr std::string_view kCodeReason = "Editor is given commands to run";
  // Options that neither run commands nor write a file of their own.
  static constexpr std::string_view kVimQuiet = "RnNbldAHFZmMrLyoOpgfvhCD0123456789";
  for (const auto& s : args) {
    const std::string_view a = s;
    if (a == "--") break;
    if (a.starts_with("+")) {
      if (std::all_of(a.begin() + 1, a.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      return std::string(kCodeReason);
    }
    if (a.starts_with("--")) {
      if (!one_of(a, {"--noplugin", "--version", "--help", "--clean", "--literal", "--nofork", "--not-a-term",
                      "--ttyfail"}))
        return std::string(kCodeReason);
      continue;
    }
    if (a.size() > 1 && a[0] == '-' &&
        !std::all_of(a.begin() + 1, a.end(), [](char c) { return kVimQuiet.find(c) != std::string_view::npos; }))
      return std::string(kCodeReason);
  }
  return {};
}

std::string emacs_code(const Args& args) {
  for (const auto& s : args) {
    const std::string_view a = s;
    if (a == "--") break;
    const std::string_view n = a.substr(0, a.find('='));
    if (one_of(n, {"--eval", "-eval", "--execute", "-execute", "-l", "--load", "-load", "-f", "--funcall", "-funcall",
                   "--batch", "-batch", "--script", "-script", "-x", "-u", "--user", "--init-directory"}))
      return "Editor is given code to run";
  }
  return {};
}

std::string make_code(const Args& args) {
  if (any_long_option(args, "--eval", 4) || any_bundle_has(args, 'E', "CfIoW"))
    return "make --eval runs the make code it is given";
  for (const auto& s : args) {
    const std::string_view a = s;
    if (a.starts_with("-")) continue;
    const auto eq = a.find('=');
    if (eq == std::string_view::npos) continue;
    // A variable given on the command line is expanded where the makefile uses it, and
    // SHELL names the program every recipe runs through.
    std::string_view var = a.substr(0, eq);
    while (!var.empty() && (var.back() == ':' || var.back() == '+' || var.back() == '?' || var.back() == '!' ||
                            var.back() == ' '))
      var.remove_suffix(1);
    if (a.substr(eq + 1).find_first_of("$`") != std::string_view::npos ||
        one_of(var, {"SHELL", ".SHELLFLAGS", "MAKESHELL"}))
      return "make variable given on the command line runs code";
  }
  return {};
}

std::string cmake_code(const Args& args) {
  if (has(args, "-P")) return "cmake -P runs a CMake script";
  if (arg_at(args, 0) == "-E" && one_of(arg_at(args, 1), {"env", "chdir", "time"}))
    return "cmake -E " + std::string(arg_at(args, 1)) + " runs a command";
  return {};
}

}  // namespace

std::vector<std::size_t> awk_program_arguments(std::string_view name, const Args& args) {
  if (!is_awk(name)) return {};
  return read_awk_command_line(args).program_at;
}

std::string runs_given_code(std::string_view name, const Args& args) {
  if (is_awk(name)) return awk_code(args);
  if (is_vim(name)) return vim_code(args);
  if (one_of(name, {"emacs", "emacsclient"})) return emacs_code(args);
  if (one_of(name, {"make", "gmake"})) return make_code(args);
  if (name == "cmake") return cmake_code(args);
  return {};
}

}  // namespace bv::policy
